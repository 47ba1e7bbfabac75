// A live build end to end: a registered React repository builds for real
// (its install, the scratch toolchain from the npm registry, Vite), is
// published to the fake backend, and a second build finds it unchanged.
// Slow; run with `ctest -L npm`.
#include <signal.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/live_source/build_loop.hpp"
#include "core/live_source/registry.hpp"
#include "core/live_source/sidecar.hpp"
#include "core/node/node_manager.hpp"
#include "core/platform/process.hpp"
#include "tests/npm/real_build_tools.hpp"
#include "tests/support/temp.hpp"
#include "tests/unit/sync/workspace_engine_fixture.hpp"

namespace vellumtide::live_source::build_loop {
namespace {

namespace fs = std::filesystem;
namespace wse = workspace_sync_engine;

struct LiveBuildEndToEnd : wse::WorkspaceEngineTest {
  testing::TempHome home;
  testing::TempDir tmp;
  fs::path repo = tmp / "ds-react";

  void SetUp() override {
    if (const auto missing = testing::missing_real_build_tools())
      GTEST_SKIP() << *missing;
    fs::copy(fs::path(VELLUMTIDE_SOURCE_DIR) / "tests/fixtures/ds-react-tw4", repo, fs::copy_options::recursive);
    testing::write_text(repo / "vellumtide.yaml",
                        "name: UI\nsource:\n  live: true\nscope:\n  - Button\n  - Card\nbuild:\n  framework: react\n  entry: src/index.ts\n");
    registry::upsert({wse::kWorkspace, "ui", repo});
    sidecar::upsert_entry(repo, wse::kWorkspace, {.slug = "ui", .manifest_path = "vellumtide.yaml", .created_at = 1});
    put_row(wse::ds_row("d1", "ui", 100, "name: UI\n"));
    make_engine();
    ASSERT_TRUE(pull());
  }
};

TEST_F(LiveBuildEndToEnd, ARegisteredRepositoryPublishesAndThenReportsNoChange) {
  const wse::BuildOutcome first = run(run_live_build(engine, "ui"));
  ASSERT_TRUE(std::holds_alternative<wse::BuildPublished>(first));
  const auto& published = std::get<wse::BuildPublished>(first);
  EXPECT_EQ(published.content_hash.size(), 64u);
  EXPECT_GT(published.js_bytes, 0u);
  const auto publishes = args_of("designSystems:publishLiveBundle");
  ASSERT_EQ(publishes.size(), 1u);
  EXPECT_EQ(publishes[0]["jsHash"], published.content_hash);
  EXPECT_EQ(publishes[0]["bundleExports"], json::Json::array({"Button", "Card"}));
  EXPECT_TRUE(fs::exists(repo / ".vellumtide-live-build/ui/last-built.json"));
  EXPECT_EQ(args_of("designSystems:updateStatus").back()["status"]["ok"], true);

  const wse::BuildOutcome second = run(run_live_build(engine, "ui"));
  ASSERT_TRUE(std::holds_alternative<wse::BuildUnchanged>(second));
  EXPECT_EQ(std::get<wse::BuildUnchanged>(second).content_hash, published.content_hash);
  EXPECT_EQ(args_of("designSystems:publishLiveBundle").size(), 1u);
  EXPECT_EQ(args_of("designSystems:pushLiveManifest").size(), 1u);
}

// Once the toolchain is installed, a rebuild asks the registry nothing: with
// the registry unreachable a save still builds and publishes.
TEST_F(LiveBuildEndToEnd, ARebuildWorksWithTheRegistryUnreachable) {
  ASSERT_TRUE(std::holds_alternative<wse::BuildPublished>(run(run_live_build(engine, "ui"))));
  testing::ScopedEnv offline("npm_config_registry", "http://127.0.0.1:9/");
  testing::write_text(repo / "src/Card.tsx", "export function Card() { return <div className=\"p-2\">offline</div>; }\n");
  const auto start = std::chrono::steady_clock::now();
  wse::BuildOutcome second;
  try {
    second = run(run_live_build(engine, "ui"));
  } catch (const std::exception& e) {
    FAIL() << format_chain(e);
  }
  EXPECT_TRUE(std::holds_alternative<wse::BuildPublished>(second));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_EQ(args_of("designSystems:publishLiveBundle").size(), 2u);
}

// A config that starts a long-lived child keeps the bundler's process up
// after it has written the bundle: the build is taken once it has printed
// its result, and the child ends with it.
TEST_F(LiveBuildEndToEnd, AConfigsLongLivedChildDoesNotHoldTheBuild) {
  const fs::path pid_file = tmp / "server.pid";
  testing::write_text(repo / "vellumtide.yaml",
                      "name: UI\nsource:\n  live: true\nscope:\n  - Button\n  - Card\nbuild:\n  framework: react\n"
                      "  entry: src/index.ts\n  pluginsSource: |\n"
                      "    import { spawn } from 'node:child_process';\n"
                      "    import { writeFileSync } from 'node:fs';\n"
                      "    const server = spawn('sleep', ['600'], { stdio: 'inherit' });\n"
                      "    writeFileSync('" + pid_file.string() + "', String(server.pid));\n"
                      "    export default [];\n");
  const auto start = std::chrono::steady_clock::now();
  const wse::BuildOutcome built = run(run_live_build(engine, "ui"));
  EXPECT_TRUE(std::holds_alternative<wse::BuildPublished>(built));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(300)) << "waited for the child";
  ASSERT_TRUE(fs::exists(pid_file));
  const pid_t server = std::stoi(testing::read_text(pid_file));
  bool gone = false;
  for (int i = 0; i < 300 && !gone; ++i) {
    gone = ::kill(server, 0) != 0;
    if (!gone)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "the config's child outlived the build";
}

}  // namespace
}  // namespace vellumtide::live_source::build_loop
