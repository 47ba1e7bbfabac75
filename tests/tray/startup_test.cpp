// The program's start-up, run as a user runs it: a test build stops it with
// a failure of its own right where the shell would take over, so every
// output of the start-up is there to read and no window is needed.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>

#include "core/base/json.hpp"
#include "core/state/daemon_status.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::tray {
namespace {

namespace fs = std::filesystem;

// Searched for as a substring, so a time, a level or colour codes may stand around it but not
// inside it.
constexpr std::string_view kBuildLine =
    "vellumtide-tray build: production (convex=https://vellumtide.convex.cloud, state=.vellumtide)";

using Outcome = testing::ProgramRun;

// Today's date as the daily log file's name carries it, in UTC and not in local time.
std::string utc_today() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  // `tm_year` counts from 1900 and `tm_mon` from 0, so 125, 0 and 9 give 2025-01-09.
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Gives each test a home of its own, so settings, logs and status records never carry over between
// tests. `logs` is built from `home` and has to be declared after it.
struct StartupTest : ::testing::Test {
  testing::TempDir home;
  fs::path logs = home / "Library" / "Logs" / "Vellumtide";

  void SetUp() override {
    // A skip in `SetUp` keeps the test body from running; without the hooks the program would go
    // on to open its window.
    if (!VELLUMTIDE_TRAY_TEST_HOOKS)
      GTEST_SKIP() << "only a test build stops before the window";
  }

  // Runs the program to its end and returns its exit code and both outputs. `fail` names the point
  // where it stops: "build" where the shell would take over, "context" earlier, in the context
  // builder.
  Outcome start(const std::vector<std::pair<std::string, std::string>>& env, std::string fail = "build") const {
    std::vector<std::pair<std::string, std::string>> all = {{"VELLUMTIDE_TRAY_TEST_FAIL", std::move(fail)}};
    all.insert(all.end(), env.begin(), env.end());
    // Without XDG_RUNTIME_DIR the instance socket lies in the home, so no
    // other launch (a parallel test, the user's own app) takes this one's.
    return testing::run_in_home(VELLUMTIDE_TRAY_PROGRAM, {}, home.path(),
                                {"VELLUMTIDE_LOG", "NO_COLOR", "DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"}, all);
  }
  void set_folder(const fs::path& folder) const {
    testing::write_text(home / ".vellumtide" / "settings.json", json::Json{{"folder", folder.string()}}.dump());
  }
};

TEST_F(StartupTest, TheBuildLineGoesToStandardOutputInColourAndToTheDailyFileWithout) {
  // An unset NO_COLOR and an empty one are different inputs, hence the optional: only a value that
  // is not empty turns the colours off.
  struct Case {
    std::string why;
    std::optional<std::string> no_color;
    bool colours;
  } cases[] = {
      {"NO_COLOR unset", std::nullopt, true},
      {"NO_COLOR empty keeps the colours", "", true},
      {"NO_COLOR set", "1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Otherwise the file of the case before could satisfy the checks on this one.
    fs::remove_all(logs);
    std::vector<std::pair<std::string, std::string>> env;
    if (c.no_color)
      env.emplace_back("NO_COLOR", *c.no_color);
    const Outcome run = start(env);
    // The requested failure ends the process with 101; any other code means that it ended in
    // another way.
    EXPECT_EQ(run.code, 101) << run.err;
    EXPECT_NE(run.out.find(kBuildLine), std::string::npos) << run.out;
    // ESC [ opens a terminal colour sequence. Comparing with `c.colours` checks both directions:
    // present when wanted, absent when not.
    EXPECT_EQ(run.out.find("\x1b[") != std::string::npos, c.colours) << run.out;
    // The shell's failure is the panic that ends the start-up.
    EXPECT_NE((run.out + run.err).find("error building Vellumtide tray: the shell failed as the test asked"),
              std::string::npos)
        << run.out << run.err;

    const fs::path file = logs / ("daemon.log." + utc_today());
    ASSERT_TRUE(fs::exists(file));
    const std::string text = testing::read_text(file);
    // The leading space and the newline pin the level, the logger's name and the end of the line.
    EXPECT_NE(text.find(fmt::format(" info vellumtide_tray: {}\n", kBuildLine)), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_NE(text.find("error building Vellumtide tray"), std::string::npos) << "the panic reached the file";
  }
}

TEST_F(StartupTest, AnUnwritableLogFolderLeavesStandardOutputAlone) {
  // With a regular file in the place of a parent folder, creating the log folder fails whatever
  // rights the user has.
  testing::write_text(home / "Library", "a file where the folder would go");
  const Outcome run = start({});
  EXPECT_EQ(run.code, 101);
  EXPECT_NE(run.out.find(kBuildLine), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("Library"), std::string::npos) << "no word about the log folder: " << run.out;
  EXPECT_EQ(run.err.find("Library"), std::string::npos) << run.err;
}

TEST_F(StartupTest, AFilterThatDoesNotParseIsTheDefaultWithoutAWord) {
  // Shows that a valid filter does bring out debug lines at this stage; without this run, their
  // absence below would prove nothing. NO_COLOR keeps escape codes from coming between the level
  // and its spaces.
  const Outcome debug = start({{"VELLUMTIDE_LOG", "debug"}, {"NO_COLOR", "1"}});
  const Outcome chatty = start({{"VELLUMTIDE_LOG", "chatty=,loud"}, {"NO_COLOR", "1"}});
  EXPECT_NE(debug.out.find(" debug "), std::string::npos) << debug.out;
  EXPECT_EQ(chatty.out.find(" debug "), std::string::npos) << chatty.out;
  EXPECT_NE(chatty.out.find(kBuildLine), std::string::npos);
  EXPECT_EQ(chatty.out.find("chatty"), std::string::npos) << chatty.out;
  EXPECT_EQ(chatty.err.find("chatty"), std::string::npos) << chatty.err;
}

TEST_F(StartupTest, TheFirstStatusRecordSaysStartingWithTheSettingsFolder) {
  struct Case {
    std::string why;
    std::optional<fs::path> folder;
  } cases[] = {
      {"no settings", std::nullopt},
      {"a folder in the settings", home / "Vellumtide"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Removes both the settings and the last case's status record, so the record read below was
    // written by this run.
    fs::remove_all(home / ".vellumtide");
    if (c.folder)
      set_folder(*c.folder);
    const Outcome run = start({});
    EXPECT_EQ(run.code, 101);
    const auto record = daemon_status::parse(testing::read_text(home / ".vellumtide" / "daemon-status.json"));
    EXPECT_EQ(record.startup, daemon_status::StartupPhase::starting());
    // One comparison serves both cases: without settings the record must hold no folder at all.
    EXPECT_EQ(record.sync_root, c.folder);
    EXPECT_EQ(record.variant, "production");
    EXPECT_FALSE(record.signed_in);
  }
}

TEST_F(StartupTest, AContextBuilderThatFailsEndsWithOneLineOnStandardError) {
  const Outcome run = start({}, "context");
  EXPECT_EQ(run.code, 101);
  // Compares the whole of standard error, so a second line or a stray warning fails the test too.
  EXPECT_EQ(run.err,
            "vellumtide-tray: the generated application context panicked during its creation: the context builder "
            "failed as the test asked\n");
  EXPECT_NE(run.out.find(kBuildLine), std::string::npos) << "the process was set up before";
}

}  // namespace
}  // namespace vellumtide::tray
