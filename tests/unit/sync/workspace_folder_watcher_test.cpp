#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "core/base/fs_util.hpp"
#include "core/base/logging.hpp"
#include "core/platform/inotify_watcher.hpp"
#include "core/sync/workspace_sync_engine.hpp"
#include "core/sync/workspace_watcher.hpp"
#include "tests/support/fake_watcher.hpp"
#include "tests/support/limits.hpp"
#include "tests/unit/sync/workspace_engine_fixture.hpp"

namespace vellumtide::workspace_watcher {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::eventually;
using testing::write_text;
using workspace_sync_engine::count_prefix;
using workspace_sync_engine::ds_row;
using workspace_sync_engine::has_line;
using workspace_sync_engine::kWorkspace;
using workspace_sync_engine::Timings;

TEST(WorkspaceWatcher, ClassifiesByDeepestRootThenByYamlInTheDesignSystemFolder) {
  const LocalRoots roots = {{"/r", "r"}, {"/r/packages/ui", "ui"}, {"/sync/inside", "in"}, {"/home/build/acme", "acme"}};
  const fs::path sync_root = "/sync";
  const fs::path ds_dir = "/sync/acme/_design-systems";
  using Kind = EventClass::Kind;
  struct {
    const char* path;
    bool is_dir;
    EventClass expected;
  } cases[] = {
      {"/r/packages/ui/src/Button.tsx", false, {Kind::LocalSource, "ui"}},
      {"/r/src/x.ts", false, {Kind::LocalSource, "r"}},
      {"/r/src/theme.yaml", false, {Kind::LocalSource, "r"}},
      {"/r/src", true, {}},                                // a directory is never routed
      {"/r/node_modules/react/index.js", false, {}},       // ignored folder
      {"/r/dist/kit.yaml", false, {}},                     // not the design-system folder either
      {"/home/build/acme/src/Button.tsx", false, {}},      // an ignored name above the root
      {"/sync/inside/src/a.ts", false, {}},                // repositories inside the sync folder are not routed
      {"/sync/acme/_design-systems/kit.yaml", false, {Kind::DesignSystemYaml, ""}},
      {"/sync//acme/_design-systems/kit.yaml", false, {Kind::DesignSystemYaml, ""}},
      {"/sync/acme/_design-systems/a.yaml.yaml", false, {Kind::DesignSystemYaml, ""}},
      {"/sync/acme/_design-systems/a.YAML", false, {}},
      {"/sync/acme/_design-systems/sub/kit.yaml", false, {}},
      {"/elsewhere/config.yaml", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(classify_event(roots, sync_root, ds_dir, c.path, c.is_dir), c.expected);
  }
  EXPECT_EQ(classify_event({}, sync_root, ds_dir, "/r/src/x.ts", false), EventClass{});
}

struct FolderWatcherTest : workspace_sync_engine::WorkspaceEngineTest {
  testing::FakeWatchers fakes;
  std::unique_ptr<WorkspaceFolderWatcher> watcher;

  ~FolderWatcherTest() override { watcher.reset(); }

  void start_watcher(file_watcher::Factory factory, milliseconds reconcile = milliseconds(5'000),
                     milliseconds window = milliseconds(20)) {
    watcher = WorkspaceFolderWatcher::start(rt.executor(), engine, sync_root.path(),
                                            WatcherOptions{.factory = std::move(factory),
                                                           .window = window,
                                                           .reconcile_interval = reconcile});
  }
  // The names and texts in `_design-systems/_trash/`, sorted by text.
  std::vector<std::pair<std::string, std::string>> trashed() {
    std::vector<std::pair<std::string, std::string>> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(engine->ds_dir / "_trash", ec))
      out.emplace_back(entry.path().filename().string(), testing::read_text(entry.path()));
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    return out;
  }
  // Hands the paths to the watcher and waits until their task has run.
  void deliver(const std::vector<fs::path>& paths, logging::ScopedCapture& capture, std::string_view until) {
    ASSERT_TRUE(fakes.deliver_paths(paths));
    ASSERT_TRUE(eventually([&] { return count_prefix(capture.messages(), until) > 0; })) << until;
  }
  void settle() { std::this_thread::sleep_for(milliseconds(100)); }
};

TEST_F(FolderWatcherTest, HiddenAndTemporaryFilesProduceNothing) {
  make_engine();
  start_watcher(fakes.factory());
  logging::ScopedCapture capture;
  std::vector<fs::path> paths;
  for (const char* name : {".DS_Store", ".env", "x.tmp", "_tmp_x", "_tmp_", ".hidden.yaml"})
    paths.push_back(engine->ds_dir / name);
  ASSERT_TRUE(fakes.deliver_paths(paths));
  fakes.deliver_paths({engine->ds_dir / "a.YAML"});
  ASSERT_TRUE(eventually([&] { return !capture.messages().empty(); }));
  settle();
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>{"[ws-watcher] dropped event at " + (engine->ds_dir / "a.YAML").string()});
}

TEST_F(FolderWatcherTest, YamlEditsArePushedRecordedAndValidated) {
  put_row(ds_row("d1", "kit", 1, "kit\n"));
  json::Json builtin = ds_row("d2", "starter", 1, "starter\n");
  builtin["builtinKey"] = "starter";
  put_row(builtin);
  put_row(ds_row("d3", "folder", 1, "folder\n"));
  make_engine(Timings{.validate_delay = milliseconds(1)});
  ASSERT_TRUE(pull());
  start_watcher(fakes.factory());
  logging::ScopedCapture capture;
  const fs::path kit = engine->ds_dir / "kit.yaml";
  const fs::path marker = engine->ds_dir / "marker.YAML";
  clock.advance(std::chrono::seconds(5));  // past the pull's own stamps

  // The same text twice pushes once.
  write_text(kit, "kit: v2\n");
  deliver({kit}, capture, "[ws-watcher] pushing local edit for kit (8 bytes)");
  // The push records the text, then stamps the file: the clock moves on only
  // once both are done, or the stamp would fall after the move and hide the
  // later saves.
  ASSERT_TRUE(eventually([&] { return engine->known_for_slug("kit")->yaml == "kit: v2\n" && engine->is_suppressed(kit); }));
  clock.advance(std::chrono::seconds(5));  // past the push's own stamp
  deliver({kit, marker}, capture, "[ws-watcher] dropped event at " + marker.string());
  EXPECT_EQ(args_of("designSystems:update").size(), 1u);
  EXPECT_EQ(args_of("designSystems:update")[0], json::Json({{"designSystemId", "d1"}, {"yaml", "kit: v2\n"}}));
  EXPECT_EQ(engine->known_for_slug("kit")->yaml, "kit: v2\n");
  ASSERT_TRUE(eventually([&] { return args_of("designSystems:updateStatus").size() == 1; }));
  EXPECT_EQ(services->validated_texts(), std::vector<std::string>{"kit: v2\n"});

  // Unknown and built-in slugs are never pushed. kit.yaml.yaml is not the
  // file of kit: only one ".yaml" comes off, and no slug ends in ".yaml".
  write_text(engine->ds_dir / "kit.yaml.yaml", "kit: stolen\n");
  write_text(engine->ds_dir / "starter.yaml", "mine now\n");
  deliver({engine->ds_dir / "kit.yaml.yaml"}, capture,
          "[ws-watcher] kit.yaml.yaml is no design system's file — ignoring (UI is the only path to create rows)");
  deliver({engine->ds_dir / "starter.yaml"}, capture, "[ws-watcher] built-in slug starter — read-only, ignoring");
  EXPECT_EQ(args_of("designSystems:update").size(), 1u);

  // A file deleted before it is read is silent; a folder in its place is an error.
  const fs::path folder = engine->ds_dir / "folder.yaml";
  fs::remove(folder);
  const std::size_t markers = count_prefix(capture.messages(), "[ws-watcher] dropped event at " + marker.string());
  ASSERT_TRUE(fakes.deliver_paths({folder, marker}));
  ASSERT_TRUE(eventually(
      [&] { return count_prefix(capture.messages(), "[ws-watcher] dropped event at " + marker.string()) > markers; }));
  EXPECT_EQ(count_prefix(capture.messages(), "ws watcher handle error"), 0u);
  fs::create_directories(folder);
  deliver({folder}, capture, "ws watcher handle error on");
  EXPECT_TRUE(has_line(capture.messages(), "ws watcher handle error on " + folder.string() + ": reading " +
                                               folder.string() + ": not a regular file"));

  // A failed push keeps the old YAML, so the next event tries again.
  backend.script({{"match", "designSystems:update"}, {"status", 500}, {"body", "nope"}});
  write_text(kit, "kit: v3\n");
  deliver({kit}, capture, "ws watcher handle error on " + kit.string() + ": updating kit: HTTP 500");
  EXPECT_EQ(engine->known_for_slug("kit")->yaml, "kit: v2\n");
  deliver({kit}, capture, "[ws-watcher] pushing local edit for kit (8 bytes)");
  ASSERT_TRUE(eventually([&] { return engine->known_for_slug("kit")->yaml == "kit: v3\n"; }));
  EXPECT_EQ(args_of("designSystems:update").size(), 3u);  // v2, the failed v3, v3
}

TEST_F(FolderWatcherTest, ASaveIsPushedHoweverSoonItFollowsThePullsOwnWrite) {
  put_row(ds_row("d1", "kit", 1, "kit\n"));
  make_engine(Timings{.validate_delay = milliseconds(1)});
  start_watcher(file_watcher::platform_factory());
  logging::ScopedCapture capture;
  const fs::path kit = engine->ds_dir / "kit.yaml";

  // The engine's own pull writes kit.yaml: its text is the engine's, so it
  // is not sent back.
  ASSERT_TRUE(pull());
  ASSERT_TRUE(eventually(
      [&] { return count_prefix(capture.messages(), "[ws-watcher] unchanged (the engine's own text): " + kit.string()) > 0; }));
  // A save at once after it, while the write's stamp still holds (the clock
  // does not move), is an edit all the same: the text decides.
  write_text(kit, "kit: saved\n");
  ASSERT_TRUE(eventually([&] { return args_of("designSystems:update").size() == 1; }));
  EXPECT_EQ(args_of("designSystems:update")[0]["yaml"], "kit: saved\n");
  ASSERT_TRUE(eventually([&] { return args_of("designSystems:updateStatus").size() == 1; }));
}

TEST_F(FolderWatcherTest, AnEditNotYetSentIsKeptBeforeTheServerVersionReplacesIt) {
  put_row(ds_row("d1", "kit", 1, "kit\n"));
  put_row(ds_row("d2", "gone", 1, "gone\n"));
  put_row(ds_row("d3", "same", 1, "same\n"));
  // Left from an earlier run, edited while no engine ran.
  fs::create_directories(ds_file(""));
  write_text(ds_file("same.yaml"), "same: offline\n");
  make_engine();
  ASSERT_TRUE(pull());
  EXPECT_EQ(testing::read_text(ds_file("same.yaml")), "same\n");
  ASSERT_EQ(trashed().size(), 1u);
  EXPECT_EQ(trashed()[0].second, "same: offline\n");

  // Saves still in the watcher's window when the server's versions arrive.
  start_watcher(file_watcher::platform_factory(), milliseconds(5'000), milliseconds(1'500));
  logging::ScopedCapture capture;
  write_text(ds_file("kit.yaml"), "kit: mine\n");
  write_text(ds_file("gone.yaml"), "gone: mine\n");
  put_row(ds_row("d1", "kit", 2, "kit: theirs\n"));
  remove_row("d2");
  ASSERT_TRUE(pull());
  EXPECT_EQ(testing::read_text(ds_file("kit.yaml")), "kit: theirs\n");
  EXPECT_FALSE(fs::exists(ds_file("gone.yaml")));
  const auto kept = trashed();
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].second, "gone: mine\n");
  EXPECT_EQ(kept[1].second, "kit: mine\n");
  EXPECT_TRUE(kept[1].first.starts_with("kit-") && kept[1].first.ends_with(".yaml")) << kept[1].first;
  EXPECT_EQ(count_prefix(capture.messages(), "[ws:ws_1] kit.yaml held an edit not yet sent"), 1u);

  // When the window ends the file holds the server's text: nothing goes back.
  ASSERT_TRUE(eventually([&] {
    return has_line(capture.messages(), "[ws-watcher] unchanged (the engine's own text): " + ds_file("kit.yaml").string());
  }));
  EXPECT_TRUE(args_of("designSystems:update").empty());
}

// Saves into `file` the moment a file whose name starts with `prefix` is
// created beside it (the temporary file of a replacement): the save lands
// between the pass's look at the file and its rename. False when no such
// file appeared within the limit.
bool save_when_created(const fs::path& file, const std::string& prefix, const std::string& text,
                       std::chrono::milliseconds limit, std::promise<void>& watching) {
  fs_util::UniqueFd fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  const bool watched = fd && ::inotify_add_watch(fd.get(), file.parent_path().c_str(), IN_CREATE) >= 0;
  watching.set_value();
  if (!watched)
    return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  alignas(inotify_event) char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{fd.get(), POLLIN, 0};
    if (::poll(&pfd, 1, 10) <= 0)
      continue;
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->len > 0 && std::string_view(event->name).starts_with(prefix)) {
        write_text(file, text);
        return true;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return false;
}

TEST_F(FolderWatcherTest, ASaveRacingTheServersVersionIsNeverLost) {
  // Far past the engine's clock, so every version is newer than a push.
  const double base = 2e12;
  put_row(ds_row("d1", "kit", base, "kit: server 0\n"));
  make_engine(Timings{.validate_delay = milliseconds(1)});
  ASSERT_TRUE(pull());
  start_watcher(file_watcher::platform_factory());
  const fs::path kit = ds_file("kit.yaml");

  constexpr int kRounds = 60;
  std::vector<std::string> saves;
  int aimed = 0;
  for (int i = 1; i <= kRounds; ++i) {
    saves.push_back(fmt::format("kit: save {}\n", i));
    put_row(ds_row("d1", "kit", base + i, fmt::format("kit: server {}\n", i)));
    bool hit = false;
    std::promise<void> watching;
    std::thread saver(
        [&] { hit = save_when_created(kit, "kit.yaml.tmp", saves.back(), std::chrono::seconds(2), watching); });
    watching.get_future().wait();
    pull();
    saver.join();
    if (hit)
      ++aimed;
    else
      saves.pop_back();  // never made
  }
  // A round whose listing shows the last save, which the backend took just
  // after the test's version, writes nothing; most rounds replace the file.
  EXPECT_GE(aimed, kRounds / 2);

  // Every save is in the file, went to the backend, or was kept in _trash.
  auto missing = [&] {
    std::set<std::string> seen;
    for (const json::Json& update : args_of("designSystems:update"))
      seen.insert(update.at("yaml").get<std::string>());
    for (const auto& [name, text] : trashed())
      seen.insert(text);
    std::error_code ec;
    if (fs::exists(kit, ec))
      seen.insert(testing::read_text(kit));
    std::vector<std::string> out;
    for (const std::string& save : saves)
      if (!seen.contains(save))
        out.push_back(save);
    return out;
  };
  EXPECT_TRUE(eventually([&] { return missing().empty(); })) << fmt::format("{}", fmt::join(missing(), ""));
}

TEST_F(FolderWatcherTest, ASaveInAFolderMadeAgainIsPushed) {
  put_row(ds_row("d1", "kit", 1, "kit\n"));
  make_engine(Timings{.validate_delay = milliseconds(1)});
  ASSERT_TRUE(pull());
  start_watcher(file_watcher::platform_factory());
  logging::ScopedCapture capture;

  // A checkout removes the folder and makes it again with the file; the
  // save comes before the watcher has the folder again (about 1 s).
  fs::remove_all(engine->ds_dir);
  fs::create_directories(engine->ds_dir);
  write_text(ds_file("kit.yaml"), "kit\n");
  std::this_thread::sleep_for(milliseconds(200));
  write_text(ds_file("kit.yaml"), "kit: saved in the new folder\n");
  ASSERT_TRUE(eventually([&] { return !args_of("designSystems:update").empty(); }));
  EXPECT_EQ(args_of("designSystems:update").back()["yaml"], "kit: saved in the new folder\n");
  EXPECT_TRUE(eventually(
      [&] { return count_prefix(capture.messages(), "[ws-watcher] " + engine->ds_dir.string() + " appeared") > 0; }));
}

TEST_F(FolderWatcherTest, TouchingTheFolderPullsADesignSystemMadeMeanwhileAtOnce) {
  put_row(ds_row("d1", "kit", 1, "kit\n"));
  // Backed off: by the clock, the next pass is a minute away.
  engine = run(workspace_sync_engine::WorkspaceSyncEngine::start(
      options(Timings{.poll_initial = milliseconds(60'000), .poll_max = milliseconds(60'000)})));
  start_watcher(file_watcher::platform_factory());
  logging::ScopedCapture capture;

  put_row(ds_row("d2", "fresh", 1, "fresh\n"));
  ASSERT_TRUE(ask_for_pull(engine->ds_dir));
  ASSERT_TRUE(eventually([&] { return fs::exists(ds_file("fresh.yaml")); }));
  EXPECT_EQ(testing::read_text(ds_file("fresh.yaml")), "fresh\n");
  EXPECT_TRUE(eventually(
      [&] { return testing::read_text(ds_file("_status.md")) == "status\nfresh unchecked\nkit unchecked\n"; }));
  // The start's pass and the one asked for; nothing pushed back.
  EXPECT_EQ(backend.calls_to("designSystems:listMetaForWorkspace").size(), 2u);
  EXPECT_TRUE(args_of("designSystems:update").empty());
}

TEST(AskForPull, TouchesOnlyAFolderThatIsThere) {
  testing::TempDir dir;
  const fs::path folder = dir.path() / "_design-systems";
  EXPECT_FALSE(ask_for_pull(folder));
  EXPECT_FALSE(fs::exists(folder));  // nothing made

  fs::create_directories(dir.path() / "elsewhere");
  fs::create_directory_symlink(dir.path() / "elsewhere", folder);
  const auto before = fs::last_write_time(dir.path() / "elsewhere");
  EXPECT_FALSE(ask_for_pull(folder));
  EXPECT_EQ(fs::last_write_time(dir.path() / "elsewhere"), before);
  fs::remove(folder);

  fs::create_directories(folder);
  fs::last_write_time(folder, fs::file_time_type::clock::now() - std::chrono::hours(1));
  const auto old = fs::last_write_time(folder);
  EXPECT_TRUE(ask_for_pull(folder));
  EXPECT_GT(fs::last_write_time(folder), old);
}

TEST_F(FolderWatcherTest, AFailedPushIsSentAgainByThePollLoop) {
  put_row(ds_row("d1", "kit", 1, "kit\n"));
  engine = run(workspace_sync_engine::WorkspaceSyncEngine::start(options(Timings{
      .poll_initial = milliseconds(20), .poll_max = milliseconds(20), .validate_delay = milliseconds(1)})));
  start_watcher(file_watcher::platform_factory());
  logging::ScopedCapture capture;

  backend.script({{"match", "designSystems:update"}, {"status", 500}, {"body", "nope"}});
  write_text(ds_file("kit.yaml"), "kit: v2\n");
  ASSERT_TRUE(eventually([&] { return count_prefix(capture.messages(), "ws watcher handle error on") > 0; }));
  // No further save: the loop sends it.
  ASSERT_TRUE(eventually([&] { return args_of("designSystems:update").size() == 2; }));
  ASSERT_TRUE(eventually([&] { return engine->known_for_slug("kit")->yaml == "kit: v2\n"; }));
  EXPECT_EQ(args_of("designSystems:update")[1]["yaml"], "kit: v2\n");
  EXPECT_EQ(testing::read_text(ds_file("kit.yaml")), "kit: v2\n");
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(args_of("designSystems:update").size(), 2u) << "sent once it went through";
}

TEST_F(FolderWatcherTest, RepositoryChangesRequestBuildsUnlessTheyEchoABuild) {
  testing::TempDir repo;
  put_row(ds_row("d1", "kit", 1, "kit\n"));
  services->registry = {{kWorkspace, "kit", repo.path()}};
  make_engine(Timings{.build_settle = milliseconds(1)});
  ASSERT_TRUE(pull());
  start_watcher(fakes.factory());
  logging::ScopedCapture capture;

  const fs::path echo = repo / "src" / "Button.tsx";
  services->echo_paths.insert(echo.string());
  deliver({echo}, capture, "[ws-watcher] suppressed (our own build wrote it): " + echo.string());
  {
    std::lock_guard lock(services->mutex);
    EXPECT_EQ(services->noted, std::vector<std::string>{"kit:" + echo.string()});
  }

  // A claimed manual request overrides the echo and builds as Manual.
  services->manual_requests.insert("kit");
  deliver({echo}, capture, "[ws-watcher] local-source change for slug=kit at " + echo.string() + " (manual=true)");
  ASSERT_TRUE(eventually([&] { return has_line(capture.messages(), "[ws:ws_1] kit waiting for a build slot (Manual)"); }));
  // Done, so the save below is not folded into it as a follow-up.
  ASSERT_TRUE(eventually([&] { return !engine->build_pending("kit"); }));

  const fs::path save = repo / "src" / "Card.tsx";
  deliver({save, repo / "node_modules" / "x.js"}, capture,
          "[ws-watcher] local-source change for slug=kit at " + save.string() + " (manual=false)");
  ASSERT_TRUE(eventually([&] { return has_line(capture.messages(), "[ws:ws_1] kit waiting for a build slot (Watch)"); }));
  ASSERT_TRUE(eventually(
      [&] { return has_line(capture.messages(), "[ws-watcher] dropped event at " + (repo / "node_modules" / "x.js").string()); }));
}

TEST_F(FolderWatcherTest, LostEventsCountAsAChangeOfEverythingWatched) {
  testing::TempDir repo;
  put_row(ds_row("d1", "kit", 1, "kit\n"));
  put_row(ds_row("d2", "same", 1, "same\n"));
  services->registry = {{kWorkspace, "kit", repo.path()}};
  make_engine(Timings{.validate_delay = milliseconds(1), .build_settle = milliseconds(1)});
  ASSERT_TRUE(pull());
  start_watcher(fakes.factory());
  logging::ScopedCapture capture;
  const std::string lost =
      "[ws-watcher] file events were lost — rescanning 2 YAML file(s) of the design-system folder and building every "
      "watched repository (slugs: kit)";
  auto rescan = [&](std::size_t nth) {
    ASSERT_TRUE(fakes.deliver(std::vector<file_watcher::Event>{{.paths = {}, .need_rescan = true}}));
    ASSERT_TRUE(eventually([&] { return count_prefix(capture.messages(), lost) == nth; })) << nth;
    ASSERT_TRUE(eventually([&] { return services->build_count() == nth; })) << nth;
  };
  auto built = [&] {
    std::lock_guard lock(services->mutex);
    std::vector<std::string> slugs;
    for (const auto& build : services->builds)
      slugs.push_back(build.slug);
    return slugs;
  };
  auto unchanged = [&](const std::string& name) {
    return count_prefix(capture.messages(), "[ws-watcher] unchanged (the engine's own text): " + ds_file(name).string());
  };

  // Changes whose events the system dropped: a save in the repository and
  // an edit of kit.yaml. The edit is sent, the untouched file is not.
  write_text(repo / "src" / "Button.tsx", "export {}\n");
  write_text(ds_file("kit.yaml"), "kit: edited\n");
  rescan(1);
  EXPECT_EQ(built(), std::vector<std::string>{"kit"});
  ASSERT_TRUE(eventually([&] { return args_of("designSystems:update").size() == 1 && unchanged("same.yaml") == 1; }));
  EXPECT_EQ(args_of("designSystems:update")[0], json::Json({{"designSystemId", "d1"}, {"yaml", "kit: edited\n"}}));
  ASSERT_TRUE(eventually([&] { return !engine->build_pending("kit"); }));

  // After a quiet spell both files hold what the engine knows: nothing goes.
  rescan(2);
  ASSERT_TRUE(eventually([&] { return unchanged("kit.yaml") == 1 && unchanged("same.yaml") == 2; }));
  EXPECT_EQ(args_of("designSystems:update").size(), 1u);
  EXPECT_EQ(built(), (std::vector<std::string>{"kit", "kit"}));
}

// The platform watcher, with the test keeping a way to look at it.
struct InotifyProbe {
  file_watcher::InotifyWatcher* watcher = nullptr;
  file_watcher::AddWatchFn add_watch = nullptr;
  file_watcher::Factory factory() {
    return [this](file_watcher::Options options, file_watcher::Handler handler) {
      options.root_retry_interval = milliseconds(20);
      auto made = std::make_unique<file_watcher::InotifyWatcher>(std::move(options), std::move(handler), add_watch);
      watcher = made.get();
      return std::unique_ptr<file_watcher::DebouncedWatcher>(std::move(made));
    };
  }
};

TEST_F(FolderWatcherTest, ARealRepositoryIsWatchedWithoutItsDependenciesAndFollowedWhenReplaced) {
  testing::TempDir repos;
  const fs::path repo = repos / "kit";
  fs::create_directories(repo / "src");
  fs::create_directories(repo / "node_modules" / "react" / "lib");
  put_row(ds_row("d1", "kit", 1, "kit\n"));
  services->registry = {{kWorkspace, "kit", repo}};
  make_engine(Timings{.build_settle = milliseconds(1)});
  ASSERT_TRUE(pull());
  InotifyProbe probe;
  start_watcher(probe.factory(), milliseconds(50));
  logging::ScopedCapture capture;
  // The design-system folder, the repository and src: node_modules costs
  // no watch.
  EXPECT_EQ(probe.watcher->watch_count(), 3u);

  // A save requests a build; a change in node_modules is not even seen.
  write_text(repo / "node_modules" / "react" / "lib" / "index.js", "x");
  write_text(repo / "src" / "Button.tsx", "export {}");
  ASSERT_TRUE(eventually([&] { return services->build_count() == 1; }));
  ASSERT_TRUE(eventually([&] { return !engine->build_pending("kit"); }));
  // A busy machine can split the save's events over two debounce windows.
  EXPECT_GE(count_prefix(capture.messages(), "[ws-watcher] local-source change for slug=kit at " +
                                                 (repo / "src" / "Button.tsx").string()),
            1u);
  EXPECT_EQ(count_prefix(capture.messages(), "[ws-watcher] local-source change for slug=kit at " +
                                                 (repo / "node_modules").string()),
            0u);

  // Deleted, then cloned again: watched anew, and a save builds.
  fs::remove_all(repo);
  ASSERT_TRUE(eventually([&] { return probe.watcher->unwatched_folders() == 1u; }));
  fs::create_directories(repo / "src");
  ASSERT_TRUE(eventually([&] { return probe.watcher->unwatched_folders() == 0u; }));
  write_text(repo / "src" / "Card.tsx", "export {}");
  const std::string change = "[ws-watcher] local-source change for slug=kit at ";
  ASSERT_TRUE(eventually([&] { return count_prefix(capture.messages(), change + (repo / "src" / "Card.tsx").string()) > 0; }));

  // Moved away: its saves are no longer this slug's, under any path; a new
  // folder at the path is.
  fs::rename(repo, repos / "old");
  ASSERT_TRUE(eventually([&] { return probe.watcher->unwatched_folders() == 1u; }));
  write_text(repos / "old" / "src" / "Moved.tsx", "export {}");
  fs::create_directories(repo);
  ASSERT_TRUE(eventually([&] { return probe.watcher->unwatched_folders() == 0u; }));
  write_text(repo / "New.tsx", "export {}");
  ASSERT_TRUE(eventually([&] { return count_prefix(capture.messages(), change + (repo / "New.tsx").string()) > 0; }));
  EXPECT_EQ(count_prefix(capture.messages(), change + (repo / "src" / "Moved.tsx").string()), 0u);
  EXPECT_EQ(count_prefix(capture.messages(), change + (repos / "old" / "src" / "Moved.tsx").string()), 0u);
  EXPECT_EQ(probe.watcher->watch_count(), 2u);
}

TEST_F(FolderWatcherTest, StartFailuresAndRepositoriesThatCannotBeWatched) {
  make_engine();
  // No inotify watcher can be made.
  fakes.fail_next_create("no inotify instance left");
  try {
    start_watcher(fakes.factory());
    ADD_FAILURE() << "started";
  } catch (const std::exception& e) {
    EXPECT_EQ(format_chain(e), "creating ws debouncer: no inotify instance left");
  }
  // The design-system folder is missing.
  fs::remove_all(engine->ds_dir);
  try {
    start_watcher(file_watcher::platform_factory());
    ADD_FAILURE() << "started";
  } catch (const std::exception& e) {
    EXPECT_EQ(format_chain(e), "watching " + engine->ds_dir.string() + ": adding an inotify watch on " +
                                   engine->ds_dir.string() + ": No such file or directory");
  }
  EXPECT_EQ(fakes.live(), 0u);

  // A repository that finds the watch budget spent is warned about and tried
  // again at the next pass.
  fs::create_directories(engine->ds_dir);
  testing::TempDir repo;
  services->registry = {{kWorkspace, "kit", repo.path()}};
  InotifyProbe probe;
  probe.add_watch = testing::add_inotify_watch_within_budget;
  testing::inotify_watches_left = 1;  // the design-system folder's
  logging::ScopedCapture capture;
  start_watcher(probe.factory(), milliseconds(50));
  EXPECT_TRUE(watcher->local_roots().empty());
  const std::string failed = "[ws-watcher] watching " + repo.path().string() + " for slug kit failed: adding an inotify "
                             "watch on " + repo.path().string() + ": the inotify watch limit is reached";
  EXPECT_EQ(count_prefix(capture.messages(), failed), 1u);
  testing::inotify_watches_left = 100;
  ASSERT_TRUE(eventually([&] { return watcher->local_roots().size() == 1u; }));
}

TEST_F(FolderWatcherTest, ReconciliationFollowsTheRegistry) {
  testing::TempDir repos;
  for (const char* name : {"one", "two", "three", "late"})
    fs::create_directories(repos / name);
  services->registry = {{kWorkspace, "one", repos / "one"},
                        {kWorkspace, "two", repos / "two"},
                        {kWorkspace, "three", repos / "three"},
                        {kWorkspace, "gone", repos / "missing"},
                        {"ws_other", "theirs", repos / "late"}};
  make_engine(Timings{.build_settle = milliseconds(1)});
  logging::ScopedCapture capture;
  start_watcher(fakes.factory(), milliseconds(50));

  // At start: watched and routed, none built.
  EXPECT_TRUE(has_line(capture.messages(),
                       "[ws-watcher] seeded 3 local repo watch(es) for workspace ws_1; boot builds are the resume "
                       "sweep's call, not ours"));
  EXPECT_TRUE(has_line(capture.messages(), "[ws-watcher] reconcile: +3 watch(es), 0 slug update(s), 0 drop(s)"));
  EXPECT_EQ(fakes.watches().size(), 4u);  // the design-system folder and the three repositories
  EXPECT_EQ(fakes.watches()[0], std::make_pair(engine->ds_dir, file_watcher::Recursion::NonRecursive));
  EXPECT_EQ(fakes.watches()[1].second, file_watcher::Recursion::Recursive);
  EXPECT_EQ(watcher->local_roots().size(), 3u);

  // A root registered later is watched and built; a reslug builds the new
  // slug; an unregistered root leaves the routing map.
  {
    std::lock_guard lock(services->mutex);
    services->registry.push_back({kWorkspace, "late", repos / "late"});
    services->registry[1].slug = "two-renamed";
    services->registry.erase(services->registry.begin() + 2);  // three
  }
  ASSERT_TRUE(eventually([&] { return watcher->local_roots().size() == 3 && watcher->local_roots().contains(repos / "late"); }));
  ASSERT_TRUE(eventually([&] { return services->build_count() == 2; }));
  const auto lines = capture.messages();
  EXPECT_TRUE(has_line(lines, "[ws-watcher] scheduling initial build for newly-watched slug `late`"));
  EXPECT_TRUE(has_line(lines, "[ws-watcher] slug for watched repo " + (repos / "two").string() +
                                  " changed → `two-renamed`; rerouting + scheduling build"));
  EXPECT_EQ(watcher->local_roots().at(repos / "two"), "two-renamed");
  EXPECT_FALSE(watcher->local_roots().contains(repos / "three"));
  {
    std::lock_guard lock(services->mutex);
    std::vector<std::string> built;
    for (const auto& b : services->builds)
      built.push_back(b.slug);
    std::sort(built.begin(), built.end());
    EXPECT_EQ(built, (std::vector<std::string>{"late", "two-renamed"}));
  }

  // The missing root warned once over all these passes.
  EXPECT_EQ(count_prefix(capture.messages(), "[ws-watcher] registered repo " + (repos / "missing").string() +
                                                 " no longer exists — skipping until next init-live"),
            1u);

  // An unreadable registry changes nothing.
  services->registry_fails = true;
  ASSERT_TRUE(eventually([&] {
    return has_line(capture.messages(),
                    "[ws-watcher] reading live-sources registry failed: reading live-sources.json: bad JSON");
  }));
  EXPECT_EQ(watcher->local_roots().size(), 3u);

  // Releasing the watcher ends the passes and the debounced watcher.
  services->registry_fails = false;
  watcher.reset();
  EXPECT_EQ(fakes.live(), 0u);
  fs::create_directories(repos / "missing");
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(count_prefix(capture.messages(), "[ws-watcher] scheduling initial build for newly-watched slug `gone`"), 0u);
}

}  // namespace
}  // namespace vellumtide::workspace_watcher
