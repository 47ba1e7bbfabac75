// The report of a finished live build against the fake backend: the status
// record, the terminal build state and `_status.md`, and what each failing
// step leaves behind.

#include <gtest/gtest.h>

#include "core/live_source/build_loop.hpp"
#include "tests/unit/sync/workspace_engine_fixture.hpp"

namespace vellumtide::workspace_sync_engine {
namespace {

using json::Json;
using live_source::build_loop::BuildFailure;
using live_source::build_loop::publish_build_status;

// Both the backend and the disk take part: `report` sends its calls to the fake backend and then
// the tests read `_status.md` from the pulled workspace.
struct BuildStatusTest : WorkspaceEngineTest {
  void SetUp() override {
    // The row goes in before the pull, because the pull is what brings `kit` into the engine's
    // workspace.
    put_row(ds_row("d1", "kit", 100, kLiveYaml));
    make_engine();
    // A fatal failure in SetUp keeps gtest from running the test body, so no test reports on a
    // workspace that was never pulled.
    ASSERT_TRUE(pull());
  }
  // Callers inspect the backend and the file right after this returns, so `run` has to drive the
  // publish to its end.
  void report(const std::vector<importer::BuildWarning>& warnings, const std::optional<BuildFailure>& failure) {
    run(publish_build_status(*engine, "kit", "d1", warnings, failure, clock));
  }
  // The publish gets the same clock, so timestamps can be compared for equality and need no
  // tolerance. The cast matches the floating-point number the JSON carries.
  double now() const { return static_cast<double>(clock.now_ms()); }
};

TEST_F(BuildStatusTest, APublishedBuildIsReportedOkWithItsWarnings) {
  report({{"w1", "first"}, {"w2", "second"}}, std::nullopt);
  auto statuses = args_of("designSystems:updateStatus");
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0]["designSystemId"], "d1");
  const Json& status = statuses[0]["status"];
  EXPECT_EQ(status["ok"], true);
  EXPECT_EQ(status["phase"], "resolver");
  EXPECT_EQ(status["source"], "daemon-watcher");
  EXPECT_EQ(status["errors"], Json::array());
  EXPECT_EQ(status["warnings"], Json::parse(R"([{"code":"w1","message":"first"},{"code":"w2","message":"second"}])"));
  // The key has to be absent; a null value would fail this check too.
  EXPECT_FALSE(status.contains("writerVersion"));
  EXPECT_EQ(status["checkedAt"].get<double>(), now());

  auto states = args_of("designSystems:recordBuildState");
  ASSERT_EQ(states.size(), 1u);
  // Comparing the whole object also proves that a successful build sends no `error` key.
  EXPECT_EQ(states[0], Json({{"designSystemId", "d1"}, {"update", {{"kind", "ok"}, {"completedAtMs", now()}}}}));
  EXPECT_EQ(testing::read_text(ds_file("_status.md")), "status\nkit ok\n");
}

TEST_F(BuildStatusTest, FailureDetailsShapeTheErrorAndTheBuildState) {
  struct Case {
    const char* name;
    BuildFailure failure;
    std::string message;
    Json state_error;
  };
  // The message is the title, a newline and the detail; a log path adds a blank line and `Full
  // log: ` with the path. The suggestion stays out of the message and travels in its own field.
  const Case cases[] = {
      {"no log path, no suggestion", {"Install failed", "npm exited 1", std::nullopt, std::nullopt},
       "Install failed\nnpm exited 1", {{"title", "Install failed"}, {"detail", "npm exited 1"}}},
      {"both", {"Install failed", "npm exited 1", "Run npm ci", "/r/.vellumtide-live-build/kit/install.log"},
       "Install failed\nnpm exited 1\n\nFull log: /r/.vellumtide-live-build/kit/install.log",
       {{"title", "Install failed"},
        {"detail", "npm exited 1"},
        {"suggestion", "Run npm ci"},
        {"logPath", "/r/.vellumtide-live-build/kit/install.log"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset empties the call log, so `at(0)` below is this case's call and not one from the
    // case before.
    backend.control("POST", "/_control/reset");
    seed_rows();
    report({}, c.failure);
    const Json status = args_of("designSystems:updateStatus").at(0)["status"];
    EXPECT_EQ(status["ok"], false);
    EXPECT_TRUE(!status.contains("warnings") || status["warnings"].empty()) << status;
    ASSERT_EQ(status["errors"].size(), 1u);
    const Json& error = status["errors"][0];
    EXPECT_EQ(error["path"], "source");
    EXPECT_EQ(error["message"], c.message);
    EXPECT_EQ(error["hintTitle"], "Install failed");
    EXPECT_EQ(error.contains("hintSuggestion"), c.failure.suggestion.has_value());
    // In the first case the expected error has only a title and a detail, so optional fields that
    // are not set must be left out, not sent as null.
    EXPECT_EQ(args_of("designSystems:recordBuildState").at(0)["update"],
              Json({{"kind", "failed"}, {"completedAtMs", now()}, {"error", c.state_error}}));
    EXPECT_EQ(testing::read_text(ds_file("_status.md")), "status\nkit failing\n");
  }
}

TEST_F(BuildStatusTest, EachFailingStepIsLoggedAndTheNextStillRuns) {
  logging::ScopedCapture capture;
  backend.script({{"match", "designSystems:updateStatus"}, {"status", 500}, {"body", "down"}});
  backend.script({{"match", "designSystems:recordBuildState"}, {"status", 500}, {"body", "down"}});
  // `_status.md` cannot be written: a folder stands in its place.
  std::filesystem::remove(ds_file("_status.md"));
  // The child keeps the folder from being empty, so a plain remove cannot clear it out of the way.
  std::filesystem::create_directories(ds_file("_status.md") / "blocker");
  report({}, BuildFailure{"Build failed", "boom"});

  // The status call before this one failed, so a recorded call here shows that the failure did not
  // end the report.
  EXPECT_EQ(backend.calls_to("designSystems:recordBuildState").size(), 1u);
  std::vector<std::string> warnings;
  for (const auto& line : capture.sink().lines())
    if (line.level == spdlog::level::warn)
      warnings.push_back(line.message);
  ASSERT_EQ(warnings.size(), 3u) << ::testing::PrintToString(warnings);
  // `rfind(prefix, 0) == 0` is a starts-with test: it can match only at position 0. The cause
  // after the colon is left open.
  EXPECT_EQ(warnings[0].rfind("[ws:ws_1] publishing build status for kit failed: ", 0), 0u) << warnings[0];
  EXPECT_EQ(warnings[1].rfind("[ws:ws_1] recording lastBuild terminal state for kit failed: ", 0), 0u) << warnings[1];
  EXPECT_EQ(warnings[2].rfind("[ws:ws_1] _status.md regen after build status publish failed: ", 0), 0u) << warnings[2];
}

TEST_F(BuildStatusTest, ARefusedStatusLeavesThePreviousOneInTheDocument) {
  report({}, std::nullopt);
  ASSERT_EQ(testing::read_text(ds_file("_status.md")), "status\nkit ok\n");
  backend.script({{"match", "designSystems:updateStatus"}, {"status", 500}, {"body", "down"}});
  report({}, BuildFailure{"Build failed", "boom"});
  // The first report recorded a state as well, so the refused one is the last. The build state
  // moves to failed while the document still says ok, because the two are sent by separate calls.
  EXPECT_EQ(args_of("designSystems:recordBuildState").back()["update"]["kind"], "failed");
  EXPECT_EQ(testing::read_text(ds_file("_status.md")), "status\nkit ok\n");
}

}  // namespace
}  // namespace vellumtide::workspace_sync_engine
