// Picking a folder to import and lending it to an import run: only folders
// the user picked in this run are served, compared exactly, never a
// dangerous root, whichever dialog recorded it.

#include "tray/commands/import_commands.hpp"

#include <gtest/gtest.h>

#include "tests/tray/commands/command_fixture.hpp"

namespace vellumtide::tray::commands {
namespace {

namespace fs = std::filesystem;
using json::Json;

// The tests compare this sentence as a whole, so it has to match the command's text to the letter.
// It is not the sentence choose_folder uses for its sync folder.
constexpr std::string_view kDangerous = "Choose a specific project folder, not your home or a system root.";

struct ImportCommandsTest : CommandTest {
  // Must stay declared above project, whose initialiser calls make_dir and so needs the scratch
  // folder to exist.
  vellumtide::testing::TempDir scratch;
  // Two levels below a temporary folder: never a dangerous root.
  fs::path project = make_dir("work/acme");

  // Returns the resolved path, because the commands answer and record resolved paths; a temporary
  // folder that itself lies behind a link would otherwise make equal folders compare unequal.
  fs::path make_dir(const std::string& rel) {
    fs::create_directories(scratch / rel);
    return fs::canonical(scratch / rel);
  }
  // Without a kind the runKind key is left out altogether rather than sent as null, so the
  // command's own default applies.
  Json start(const std::string& run, const fs::path& path, std::optional<std::string> kind = std::nullopt) {
    Json args{{"runId", run}, {"path", path.string()}};
    if (kind)
      args["runKind"] = *kind;
    return args;
  }
};

TEST_F(ImportCommandsTest, TheTableRunsTheseBodies) {
  // These calls go through the command table by name, and each row expects an answer that the
  // right body gives early: the picker has no queued dialog answer, and nobody is signed in for
  // the other two.
  struct {
    const char* command;
    Json args;
    std::string answer;
  } cases[] = {
      {"pick_import_folder", {}, "folder picker closed unexpectedly"},
      {"start_folder_import_serve", {{"runId", "r"}, {"path", "/nowhere"}}, "Not signed in"},
      {"resume_folder_import_serve", {{"runId", "r"}}, "Not signed in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(through_table(c.command, c.args), c.answer);
  }
}

TEST_F(ImportCommandsTest, PickingAFolder) {
  const fs::path file = scratch / "work/notes.txt";
  vellumtide::testing::write_text(file, "n\n");
  fs::create_directory_symlink(project, scratch / "link-to-acme");
  fs::create_directory_symlink(home.path(), scratch / "link-to-home");
  // The refusals come in the order of the command's checks: an absolute path, one that resolves, a
  // folder, and then no dangerous root. A link is judged and answered by its target, so
  // "link-to-home" is refused while "link-to-acme" yields the project path.
  struct {
    const char* why;
    std::optional<fs::path> answer;  // none: the dialog lost its answer
    bool cancel = false;
    json::OrderedJson result = nullptr;
    std::string error;
  } cases[] = {
      {"cancelled", std::nullopt, true},
      {"the answer was lost", std::nullopt, false, nullptr, "folder picker closed unexpectedly"},
      {"not a path of this machine", fs::path("relative/acme"), false, nullptr,
       "unexpected folder path: relative/acme is not an absolute path"},
      {"gone", scratch / "missing", false, nullptr, "resolving folder: No such file or directory"},
      {"a file", file, false, nullptr, "Not a folder: " + fs::canonical(file).string()},
      {"the file-system root", fs::path("/"), false, nullptr, std::string(kDangerous)},
      {"a top-level folder", fs::path("/tmp"), false, nullptr, std::string(kDangerous)},
      {"the home folder", home.path(), false, nullptr, std::string(kDangerous)},
      {"a link to the home folder", scratch / "link-to-home", false, nullptr, std::string(kDangerous)},
      {"a project folder", project, false, project.string()},
      {"a link to it: its target", scratch / "link-to-acme", false, project.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A cancelled dialog is queued as an empty answer. For a lost answer nothing is queued at all,
    // and the command has to report that differently from a cancel.
    if (c.answer || c.cancel)
      dialogs().push_pick(c.answer);
    // A call that returns although an error was expected is caught by the comparison of c.error
    // with the empty text. A call that throws skips both and has its whole chain of causes
    // compared instead.
    try {
      EXPECT_EQ(call(pick_import_folder), c.result);
      EXPECT_EQ(c.error, "");
    } catch (const std::exception& e) {
      EXPECT_EQ(format_chain(e), c.error);
    }
  }
  EXPECT_EQ(dialogs().shown().front(), "pick folder Choose a folder to import");
  EXPECT_TRUE(authorised(project));
}

// A pick that is no folder is refused as such, even where it would also be
// the home folder: the folder test comes first.
TEST_F(ImportCommandsTest, TheFolderTestComesBeforeTheDangerousRootTest) {
  // HOME names this very file, so the pick is at once the home path and not a folder. The text of
  // the error shows which test ran first.
  const fs::path file = scratch / "work/home-file";
  vellumtide::testing::write_text(file, "x");
  vellumtide::testing::ScopedEnv home_is_a_file("HOME", fs::canonical(file).string());
  dialogs().push_pick(file);
  EXPECT_EQ(rejection(pick_import_folder), "Not a folder: " + fs::canonical(file).string());
}

TEST_F(ImportCommandsTest, CancellingAuthorisesNothing) {
  dialogs().push_pick(std::nullopt);
  EXPECT_EQ(call(pick_import_folder), nullptr);
  // Looks at the recorded roots directly, under the state's lock, since the null answer alone
  // would not show that nothing was recorded.
  EXPECT_TRUE(run_task([](AppState& s) -> boost::asio::awaitable<bool> {
    auto inner = co_await s.inner.lock();
    co_return inner->import_roots.empty();
  }(*state)));
}

TEST(IsDangerousImportRoot, RootsTopLevelFoldersAndHome) {
  vellumtide::testing::TempHome home;
  const fs::path real_home = fs::canonical(home.path());
  // The rule goes by depth: the root and anything directly beneath it are refused, as are the
  // empty path and the home folder, while two levels down is allowed. real_home / "" appends a
  // trailing separator, which must not turn the home folder into a different path.
  struct {
    fs::path path;
    bool dangerous;
  } cases[] = {
      {"", true},
      {"/", true},
      {"/home", true},
      {"/tmp", true},
      {"/Volumes/", true},  // a trailing separator names the same folder
      {real_home, true},
      {real_home / "", true},
      {real_home / "project", false},
      {"/Volumes/Disk", false},  // two levels down
      {"/tmp/project", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(is_dangerous_import_root(c.path), c.dangerous);
  }
  // HOME named through a link still names the home folder.
  vellumtide::testing::TempDir links;
  // HOME now goes through a link while the tested path is the resolved one, so comparing the two
  // texts would miss the match.
  fs::create_directory_symlink(real_home, links / "home-link");
  vellumtide::testing::ScopedEnv linked("HOME", (links / "home-link").string());
  EXPECT_TRUE(is_dangerous_import_root(real_home));
}

TEST_F(ImportCommandsTest, StartingToServeAnImportFolder) {
  EXPECT_EQ(rejection(start_folder_import_serve, start("run-1", scratch / "missing")), "Not signed in")
      << "the sign-in comes before the path";
  sign_in();
  authorise(project);
  fs::create_directory_symlink(project, scratch / "link");
  const fs::path sub = make_dir("work/acme/src");
  vellumtide::testing::write_text(scratch / "work/file.txt", "f");
  // Only the project was authorised. Its subfolder src is refused, so a pick does not extend to
  // what lies inside it, and "file.txt" keeps its "./" in the message because errors quote the
  // path as sent. The last three rows are spellings of the one picked folder.
  struct {
    const char* why;
    std::string path;
    std::string error;
  } cases[] = {
      {"missing", (scratch / "missing").string(), "Not a folder: " + (scratch / "missing").string()},
      {"a file, named as sent", (scratch / "work/./file.txt").string(),
       "Not a folder: " + (scratch / "work/./file.txt").string()},
      {"never picked", make_dir("work/other").string(), std::string(kNotPicked)},
      {"inside a picked folder", sub.string(), std::string(kNotPicked)},
      {"the picked folder", project.string(), ""},
      {"with a trailing separator", project.string() + "/", ""},
      {"through a link", (scratch / "link").string(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // An empty text stands for a call that was not refused.
    EXPECT_EQ(rejection(start_folder_import_serve, {{"runId", "run-1"}, {"path", c.path}}), c.error);
  }
  // Each accepted call asked for a journey grant first.
  EXPECT_EQ(grants(), Json::parse(R"([{"path":"journeyImports:authorizeFolderServe","runId":"run-1"},
                                      {"path":"journeyImports:authorizeFolderServe","runId":"run-1"},
                                      {"path":"journeyImports:authorizeFolderServe","runId":"run-1"}])"));
  // The last accepted call named the link, yet the resolved project path is what is recorded for
  // the run.
  EXPECT_EQ(run_task(state->folder_import_path("run-1")), project);
}

// The shell records every folder picked in its dialog, before the command
// has looked at it: a home folder the picker refused must not be lent.
TEST_F(ImportCommandsTest, ARefusedPickIsNeverServed) {
  sign_in();
  dialogs().push_pick(home.path());
  EXPECT_EQ(rejection(pick_import_folder), kDangerous);
  // The same folder just went through the dialog, so the start command cannot rely on the record
  // of picks alone and must test for dangerous roots again.
  EXPECT_EQ(rejection(start_folder_import_serve, start("run-1", home.path())), kNotPicked);
  EXPECT_EQ(grants(), Json::array());
}

TEST_F(ImportCommandsTest, TheRunFolderIsRecordedBeforeServingStarts) {
  sign_in();
  authorise(project);
  // The backend knows no grant for this kind: serving never starts.
  const std::string error = rejection(start_folder_import_serve, start("run-1", project, "noSuchKind"));
  // Matches just the beginning, since the rest of the message comes from the backend's refusal.
  EXPECT_EQ(error.rfind("Could not start serving the folder: ", 0), 0u) << error;
  // The folder survives the failed start, which lets a later resume find it without a new pick.
  EXPECT_EQ(run_task(state->folder_import_path("run-1")), project);
}

TEST_F(ImportCommandsTest, ResumingServesTheRunsFolderAgain) {
  EXPECT_EQ(rejection(resume_folder_import_serve, {{"runId", "run-1"}}), "Not signed in");
  sign_in();
  const fs::path second = make_dir("work/second");
  authorise(project);
  authorise(second);
  EXPECT_EQ(rejection(resume_folder_import_serve, {{"runId", "run-1"}}), kNeedsRepick) << "never started";

  call(start_folder_import_serve, start("run-1", project, "designSystem"));
  // Starting the same run a second time with another folder replaces the record; the resume below
  // must serve that one.
  call(start_folder_import_serve, start("run-1", second, "designSystem"));
  EXPECT_EQ(call(resume_folder_import_serve, {{"runId", "run-1"}}), nullptr);
  EXPECT_EQ(run_task(state->folder_import_path("run-1")), second) << "the later start wins";
  // The defaults of the two commands differ: a start without runKind asks for a journey grant, as
  // the test above shows, whereas a resume without it asks for a design-system grant.
  EXPECT_EQ(grants().back(), Json::parse(R"({"path":"designSystemImports:authorizeFolderServe","runId":"run-1"})"))
      << "designSystem when left out";

  // From here the path stays recorded and picked, but what lies there changes three times:
  // nothing, a file, then a link to another folder. Each resume must look at the disk again, and
  // the link is refused because its target was not picked.
  fs::remove_all(second);
  EXPECT_EQ(rejection(resume_folder_import_serve, {{"runId", "run-1"}}), kNeedsRepick) << "deleted";
  vellumtide::testing::write_text(second, "now a file");
  EXPECT_EQ(rejection(resume_folder_import_serve, {{"runId", "run-1"}}), kNeedsRepick) << "replaced by a file";
  fs::remove(second);
  fs::create_directory_symlink(make_dir("elsewhere"), second);
  EXPECT_EQ(rejection(resume_folder_import_serve, {{"runId", "run-1"}}), kNeedsRepick)
      << "replaced by a link to a folder never picked";
}

// A folder recorded for a run but no longer authorised (a new run of the
// app forgets every pick) is picked again.
TEST_F(ImportCommandsTest, AResumeOfAFolderNoLongerAuthorisedAsksForAPick) {
  sign_in();
  // Writes the record straight into the state, bypassing the start command, so there is a folder
  // for the run but no pick to back it.
  run_task(state->record_folder_import_path("run-1", project));
  EXPECT_EQ(rejection(resume_folder_import_serve, {{"runId", "run-1"}}), kNeedsRepick);
  EXPECT_EQ(grants(), Json::array());
}

}  // namespace
}  // namespace vellumtide::tray::commands
