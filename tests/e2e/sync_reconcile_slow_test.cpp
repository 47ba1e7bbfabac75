// `vellumtide sync` through its first reconcile pass, 30 s after start-up: a
// project deleted and another added in the meantime end up archived and
// materialised; then Ctrl-C ends the run cleanly.

#include <csignal>

#include <gtest/gtest.h>

#include "tests/e2e/cli_harness.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::testing {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;

// Runs one live `sync` process against a fake backend and swaps the project directory under it.
// The first seed lists two projects, which the process writes to disk before it prints its ready
// line; the second seed drops one and adds another. The test then waits for the line about the new
// project and checks the printed output and the folder tree.
Json project_row(const std::string& id, const std::string& slug, const std::string& name) {
  return {{"_id", id}, {"slug", slug}, {"name", name}, {"workspaceId", "ws_team"}};
}

TEST(SyncReconcileSlow, FirstPassArchivesTheDeletedProjectAndMaterialisesTheNewOne) {
  CliEnv cli;
  cli.sign_in();
  const Json team = {{"_id", "ws_team"}, {"name", "Design Team"}, {"slug", "team"}, {"role", "owner"}};
  cli.seed({{"workspaces", Json::array({team})},
            {"projects", Json::array({project_row("p_keep", "keep", "Keep"), project_row("p_old", "old", "Old")})}});
  // p_new gets its body now, though no directory row lists it yet, so the content is ready
  // whenever the pass first meets that project.
  for (const char* id : {"p_keep", "p_old", "p_new"}) {
    const Json body = {{"meta", {{"name", id}}},
                       {"states", Json::array({{{"id", "s1"}, {"name", "Hero"}, {"code", "export default () => <div/>;\n"}}})}};
    cli.backend().control("POST", "/_control/projects/body", {{"projectId", id}, {"body", body}});
  }
  const fs::path root = cli.home() / "synced";

  CliProcess sync({"sync", root.string()}, cli.env);
  sync.read_until("Press Ctrl+C to stop.");
  // Fatal on purpose: if `old` never reached the disk, its absence later would prove nothing about
  // archiving.
  ASSERT_TRUE(fs::exists(root / "team" / "old" / "states" / "hero.jsx"));

  // Deleted and added in the browser before the first pass.
  cli.seed({{"workspaces", Json::array({team})},
            {"projects", Json::array({project_row("p_keep", "keep", "Keep"), project_row("p_new", "new", "New")})}});
  // 50 s leaves slack over the 30 s before the pass. The archive line must already be in the text
  // read by then.
  const std::string out = sync.read_until("  ✓ team/new (New)\n", 50s);
  EXPECT_NE(out.find("  ⊟ archived project team/old → " + (root / "_archived" / "team").string() + "/old-"),
            std::string::npos)
      << out;

  EXPECT_FALSE(fs::exists(root / "team" / "old"));
  std::vector<fs::path> archived;
  for (const auto& entry : fs::directory_iterator(root / "_archived" / "team"))
    archived.push_back(entry.path());
  // Guards the archived[0] accesses below.
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_TRUE(archived[0].filename().string().starts_with("old-"));
  EXPECT_TRUE(fs::exists(archived[0] / "states" / "hero.jsx"));
  EXPECT_EQ(read_text(root / "team" / "new" / "states" / "hero.jsx"), "export default () => <div/>;\n");
  EXPECT_TRUE(fs::exists(root / "team" / "keep" / "states" / "hero.jsx"));

  sync.signal(SIGINT);
  CliResult result = sync.finish();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find("Shutting down..."), std::string::npos);
  EXPECT_NE(result.out.find("bye"), std::string::npos);
}

}  // namespace
}  // namespace vellumtide::testing
