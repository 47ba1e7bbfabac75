#include "core/base/logging.hpp"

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

TEST(Logging, DailyFileSinkWritesUnderGivenFolder) {
  testing::TempDir dir;
  init({.console = false, .daily_file = dir / "Logs" / "daemon.log", .levels = "info"});
  get()->warn("deep-link: ignored");
  get()->flush();
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "Logs")) {
    ++files;
    EXPECT_EQ(entry.path().filename().string().rfind("daemon_", 0), 0u);
    EXPECT_NE(testing::read_text(entry.path()).find("deep-link: ignored"), std::string::npos);
  }
  EXPECT_EQ(files, 1u);
  init({.console = false, .levels = "info"});
}

}  // namespace
}  // namespace vellumtide::logging
