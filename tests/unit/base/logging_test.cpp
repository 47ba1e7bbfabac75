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
    EXPECT_NE(std::find(messages.begin(), messages.end(), "mine " + std::to_string(i)), messages.end());
  }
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
    init({.console = false});
    EXPECT_EQ(get()->level(), c.global);
    EXPECT_EQ(get("sync")->level(), c.sync);
  }
  init({.console = false, .levels = "info"});
}

// "2026-12-16T07:23:13.123Z" as UTC seconds since the epoch.
std::time_t utc_seconds(const std::string& stamp) {
  std::tm tm{};
  EXPECT_NE(::strptime(stamp.c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr) << stamp;
  return ::timegm(&tm);
}

TEST(Logging, DailyFileSinkWritesLinesInUtc) {
  testing::TempDir dir;
  // Local time five and a half hours off UTC: a local stamp would show.
  struct ResetTz {
    ~ResetTz() { ::tzset(); }  // after the variable is restored
  } reset_tz;
  testing::ScopedEnv tz("TZ", "VT-05:30");
  ::tzset();
  init({.console = false, .daily_file = dir / "Logs" / "daemon.log", .levels = "info"});
  std::time_t before = std::time(nullptr);
  get()->warn("deep-link: ignored");
  get("vellumtide_sync_core::auth")->info("second line");
  get()->flush();
  std::time_t after = std::time(nullptr);
  init({.console = false, .levels = "info"});
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "Logs")) {
    ++files;
    EXPECT_EQ(entry.path().filename().string().rfind("daemon_", 0), 0u);
    std::string text = testing::read_text(entry.path());
    std::regex line(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)\.\d{3}Z warning deep-link: ignored\n)"
                    R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z info second line\n)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(text, match, line)) << text;
    std::time_t stamp = utc_seconds(match[1]);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
  }
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace vellumtide::logging
