/*
 * Checks how logging is routed and filtered, and how its file sinks write. The logger tests go
 * through the process-wide setup: init sets levels and sinks, and ScopedCapture diverts lines for
 * inspection, so tests that call init end by setting plain "info" again. The UtcDailyFileSink
 * tests mostly hand records straight to a sink with a fixed clock. That sink writes in the
 * background, so files are read only after drain succeeds or the sink has been destroyed.
 */
#include "core/base/logging.hpp"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::logging {
namespace {

TEST(Logging, CaptureSinkSeesEveryLogger) {
  ScopedCapture capture;
  get()->info("[convex] adopting refreshed tokens from disk (sibling refreshed)");
  get("sync")->warn("[sync:{}] pull failed", "p1");
  auto lines = capture.sink().lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "[convex] adopting refreshed tokens from disk (sibling refreshed)");
  EXPECT_EQ(lines[1].logger, "sync");
  EXPECT_EQ(lines[1].level, spdlog::level::warn);
}

// Tests sharing a process log at their own levels again once a capture ends.
TEST(Logging, ACaptureGivesBackTheLevels) {
  // Both levels differ from the trace level a capture sets, so a level left behind by the capture
  // would show in the checks below.
  init({.console = false, .levels = "warn,sync=debug"});
  auto sync = get("sync");
  {
    ScopedCapture capture;
    EXPECT_EQ(sync->level(), spdlog::level::trace);
  }
  EXPECT_EQ(get()->level(), spdlog::level::warn);
  EXPECT_EQ(sync->level(), spdlog::level::debug);
  init({.console = false, .levels = "info"});
}

TEST(Logging, CapturesComeAndGoWhileOtherThreadsLog) {
  auto logger = get("busy");
  std::atomic<bool> done{false};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 4; ++t)
    loggers.emplace_back([&] {
      while (!done.load())
        logger->trace("tick");
    });
  // Each capture swaps where every logger's lines go while they are logging.
  for (int i = 0; i < 500; ++i) {
    ScopedCapture capture;
    logger->info("mine {}", i);
    const auto messages = capture.messages();
    // The other threads' "tick" lines may land in the same capture, so the test searches for its
    // own message instead of comparing the whole list. A fatal assertion here would return with
    // the threads still joinable, and destroying those ends the process.
    EXPECT_NE(std::find(messages.begin(), messages.end(), "mine " + std::to_string(i)), messages.end());
  }
  // The loggers loop until they see this flag, so it must be set before the joins.
  done = true;
  for (auto& thread : loggers)
    thread.join();
}

TEST(Logging, LevelListFromEnvironment) {
  struct {
    std::string env;
    spdlog::level::level_enum global, sync;
  } cases[] = {
      {"", spdlog::level::info, spdlog::level::info},
      {"debug", spdlog::level::debug, spdlog::level::debug},
      {"info,sync=debug", spdlog::level::info, spdlog::level::debug},
      {"warn,sync=trace", spdlog::level::warn, spdlog::level::trace},
      {"loud", spdlog::level::info, spdlog::level::info},  // unparsable: default
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    testing::ScopedEnv env(kLevelVariable, c.env);
    // No levels are passed, which leaves the environment variable set above to decide them.
    init({.console = false});
    EXPECT_EQ(get()->level(), c.global);
    EXPECT_EQ(get("sync")->level(), c.sync);
  }
  init({.console = false, .levels = "info"});
}

// "2026-12-16T07:23:13.123Z" as UTC seconds since the epoch.
std::time_t utc_seconds(const std::string& stamp) {
  std::tm tm{};
  // The format ends at the seconds, so strptime stops there and accepts a stamp with or without
  // the fraction and the Z.
  EXPECT_NE(::strptime(stamp.c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr) << stamp;
  // timegm reads the fields as UTC whatever TZ says; mktime would apply the local offset the
  // caller has set.
  return ::timegm(&tm);
}

TEST(Logging, DailyFileSinkWritesLinesInUtc) {
  testing::TempDir dir;
  // Local time five and a half hours off UTC: a local stamp would show.
  struct ResetTz {
    // Locals are destroyed in reverse order, so reset_tz must be declared before tz for this call
    // to see the restored variable.
    ~ResetTz() { ::tzset(); }  // after the variable is restored
  } reset_tz;
  // POSIX writes the offset with its sign reversed: "-05:30" puts local time five and a half hours
  // ahead of UTC.
  testing::ScopedEnv tz("TZ", "VT-05:30");
  ::tzset();
  init({.console = false, .daily_file = dir / "Logs" / "daemon.log", .levels = "info"});
  // Whole seconds, like the stamp taken from the file, so a line written within the same second
  // still satisfies both bounds.
  std::time_t before = std::time(nullptr);
  get()->warn("deep-link: ignored");
  get("vellumtide_sync_core::auth")->info("second line");
  get()->flush();
  std::time_t after = std::time(nullptr);
  // Points logging away from the temporary folder before its files are read and the folder is
  // removed.
  init({.console = false, .levels = "info"});
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "Logs")) {
    ++files;
    EXPECT_EQ(entry.path().filename().string().rfind("daemon_", 0), 0u);
    std::string text = testing::read_text(entry.path());
    std::regex line(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)\.\d{3}Z warning deep-link: ignored\n)"
                    R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z info second line\n)");
    std::smatch match;
    // regex_match must cover the whole text, so an extra line, a swapped order or a logger name in
    // the line fails.
    ASSERT_TRUE(std::regex_match(text, match, line)) << text;
    std::time_t stamp = utc_seconds(match[1]);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
  }
  // Also catches an empty folder, where the loop above would have checked nothing.
  EXPECT_EQ(files, 1u);
}

// A line as a logger hands it to its sinks.
void log_to(spdlog::sinks::sink& sink, spdlog::level::level_enum level, std::string_view text) {
  sink.log(spdlog::details::log_msg("vellumtide_tray", level, spdlog::string_view_t(text.data(), text.size())));
}

std::vector<std::string> file_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  // directory_iterator gives entries in no set order; sorting makes the lists comparable.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(UtcDailyFileSink, StartsTheNextFileAtTheFirstLineAfterUtcMidnight) {
  testing::TempDir dir;
  // Local time five and a half hours ahead: a local date would be the 2nd
  // for both lines.
  struct ResetTz {
    ~ResetTz() { ::tzset(); }
  } reset_tz;
  testing::ScopedEnv tz("TZ", "VT-05:30");
  ::tzset();
  std::tm tm{};
  // tm counts years from 1900 and months from zero, so month 2 is March.
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 1;
  tm.tm_hour = 23;
  tm.tm_min = 59;
  tm.tm_sec = 59;
  // The clock starts at 23:59:59.900 UTC. Advancing it by 200 ms below gives 00:00:00.100 on the
  // next day, which is the stamp expected in the second file.
  FixedClock clock(std::chrono::system_clock::from_time_t(::timegm(&tm)) + std::chrono::milliseconds(900));
  {
    UtcDailyFileSink sink({.folder = dir.path(), .clock = &clock});
    log_to(sink, spdlog::level::info, "before midnight");
    // Waits until the first line is written, so the listing that follows shows the state before
    // the date changes.
    ASSERT_TRUE(sink.drain(std::chrono::seconds(30)));
    EXPECT_EQ(file_names(dir.path()), (std::vector<std::string>{"daemon.log.2026-03-01"}));
    clock.advance(std::chrono::milliseconds(200));
    log_to(sink, spdlog::level::info, "after midnight");
    log_to(sink, spdlog::level::warn, "still the 2nd");
  }  // the sink drains as it goes
  EXPECT_EQ(file_names(dir.path()),
            (std::vector<std::string>{"daemon.log.2026-03-01", "daemon.log.2026-03-02"}));
  EXPECT_EQ(testing::read_text(dir / "daemon.log.2026-03-01"),
            "2026-03-01T23:59:59.900Z info before midnight\n");
  EXPECT_EQ(testing::read_text(dir / "daemon.log.2026-03-02"),
            "2026-03-02T00:00:00.100Z info after midnight\n"
            "2026-03-02T00:00:00.100Z warning still the 2nd\n");
}

TEST(UtcDailyFileSink, AFullQueueDropsNewLinesInsteadOfBlocking) {
  testing::TempDir dir;
  FixedClock clock;
  UtcDailyFileSink sink({.folder = dir.path(), .clock = &clock});
  sink.pause_writer(true);  // a disk that does not answer
  // Returns although nothing is written: a blocking queue would hang here.
  for (int i = 0; i < 200'000; ++i)
    log_to(sink, spdlog::level::info, fmt::format("line {}", i));
  // With the writer paused nothing leaves the queue: it fills at 128,000 lines, and the remaining
  // 200,000 - 128,000 = 72,000 are counted as dropped.
  EXPECT_EQ(sink.queued(), 128'000u);
  EXPECT_EQ(sink.dropped(), 72'000u);
  sink.pause_writer(false);
  ASSERT_TRUE(sink.drain(std::chrono::seconds(60)));
  // The clock is never advanced, so all lines belong to one date and its name can be computed
  // here.
  const std::string name = UtcDailyFileSink::file_name("daemon.log", clock.now());
  const std::string text = testing::read_text(dir / name);
  // The first lines are kept, the newest dropped.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 128'000);
  // Numbering starts at 0, so the last of 128,000 kept lines is 127999. The closing newline keeps
  // a longer number from matching.
  EXPECT_NE(text.find(" info line 127999\n"), std::string::npos);
  EXPECT_EQ(text.find(" info line 128000\n"), std::string::npos);
  EXPECT_EQ(sink.queued(), 0u);
}

TEST(UtcDailyFileSink, AnUnwritableFolderIsAnErrorAtCreation) {
  testing::TempDir dir;
  // The folder is never created, and the error must come from the constructor, not from a later
  // write.
  EXPECT_THROW(UtcDailyFileSink({.folder = dir / "missing"}), Error);
}

TEST(UtcDailyFileSink, FileLinesCarryNoColourCodesBehindAColouredConsole) {
  testing::TempDir dir;
  // Shared ownership lets the test drain the sink itself after handing it to init.
  auto sink = std::make_shared<UtcDailyFileSink>(UtcDailyFileSink::Options{.folder = dir.path()});
  init({.console = false, .console_colours = true, .console_colours_always = true, .targets = true,
        .file_sink = sink, .levels = "info"});
  get("vellumtide_tray")->info("vellumtide-tray build: production");
  get("vellumtide_tray")->debug("not at info");
  ASSERT_TRUE(sink->drain(std::chrono::seconds(30)));
  init({.console = false, .levels = "info"});
  const auto names = file_names(dir.path());
  ASSERT_EQ(names.size(), 1u);
  // With targets on, the logger name stands before the message. The pattern must match the whole
  // file, so an escape sequence or the debug line would fail it.
  std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z info vellumtide_tray: vellumtide-tray build: production\n)");
  const std::string text = testing::read_text(dir / names[0]);
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

}  // namespace
}  // namespace vellumtide::logging
