// A live build end to end: a registered React repository builds for real
// (its install, the scratch toolchain from the npm registry, Vite), is
// published to the fake backend, and a second build finds it unchanged.
// Slow; run with `ctest -L npm`.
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

}  // namespace
}  // namespace vellumtide::live_source::build_loop
