// `component list|edit|revert` end to end against the fake backend: the
// table and JSON of pending edits, the checkout an edit reads, the project
// folder it lays down, and the confirmation before a revert.

#include <fstream>

#include <gtest/gtest.h>

#include "tests/e2e/cli_harness.hpp"

namespace vellumtide::testing {
namespace {

namespace fs = std::filesystem;
using json::Json;

std::string read_text(const fs::path& path) {
  // A file that cannot be opened reads as an empty string, which then fails in Json::parse instead
  // of passing unnoticed.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each test starts signed in, with one workspace and one design system, and with a work folder
// apart from the program's HOME.
struct ComponentE2e : ::testing::Test {
  CliEnv cli;
  TempDir work;

  ComponentE2e() {
    cli.sign_in();
    seed("team");
  }
  // Can be called again to swap the workspace slug while the ids stay ws_team and ds_kit. The YAML
  // names Card before Button, so output that shows Button first has been sorted.
  void seed(const std::string& workspace_slug) {
    cli.seed(Json{{"workspaces", Json::array({{{"_id", "ws_team"}, {"name", "Team"}, {"slug", workspace_slug},
                                               {"role", "owner"}}})},
                  {"designSystems",
                   Json::array({{{"_id", "ds_kit"}, {"workspaceId", "ws_team"}, {"name", "Kit"}, {"slug", "kit"},
                                 {"yaml", "components:\n  - label: Card\n  - label: Button\n"}, {"updatedAt", 1}}})}});
  }
  void edits(const Json& rows) { cli.backend().control("POST", "/_control/component-edits", {{"edits", rows}}); }
  // Lays out a small repository with a source file for Button but none for Card. The streams are
  // temporaries, so each file is closed and written out before the program runs.
  fs::path checkout() {
    fs::path root = work.path() / "kit-repo";
    fs::create_directories(root / "src" / "ui");
    std::ofstream(root / "vellumtide.yaml") << "build:\n  framework: react\n  entry: src/index.ts\n";
    // The entry exports nothing, so the path src/ui/Button.tsx expected in the tests cannot come
    // from here.
    std::ofstream(root / "src" / "index.ts") << "export {};\n";
    std::ofstream(root / "src" / "ui" / "Button.tsx") << "export const Button = () => null;\n";
    return root;
  }
};

TEST_F(ComponentE2e, ListShowsPendingEdits) {
  // Card is declared in the seeded YAML, while Gone is not; the second row is an edit of a
  // component that no longer appears there.
  edits(Json::parse(R"([
    {"designSystemId": "ds_kit", "componentName": "Card", "componentSourcePath": "src/ui/Card.tsx",
     "projectId": "p1", "projectSlug": "card-edit", "updatedAt": 1},
    {"designSystemId": "ds_kit", "componentName": "Gone", "componentSourcePath": "src/Gone.tsx",
     "projectId": "p2", "projectSlug": "gone-edit", "updatedAt": 1}])"));
  CliResult list = cli.run({"component", "ls", "team/kit"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  // Gone gets no row of its own, yet the closing line counts it: two edits are pending and one is
  // shown.
  EXPECT_EQ(list.out,
            "Button  live\n"
            "Card    pending edit  card-edit  (src/ui/Card.tsx)\n"
            "\n2 pending edits — shared with everyone in this workspace, and not in the repo until a handoff lands.\n");

  // The design system is addressed by id here and as workspace/slug above; both reach the same
  // one. A live component has null for its slug and path.
  CliResult json = cli.run({"component", "list", "ds_kit", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(json.out,
            "[\n  {\n    \"component\": \"Button\",\n    \"pending\": false,\n    \"projectSlug\": null,\n"
            "    \"sourcePath\": null\n  },\n  {\n    \"component\": \"Card\",\n    \"pending\": true,\n"
            "    \"projectSlug\": \"card-edit\",\n    \"sourcePath\": \"src/ui/Card.tsx\"\n  }\n]\n");
}

TEST_F(ComponentE2e, RevertAsksAndMatchesExactly) {
  edits(Json::parse(R"([{"designSystemId": "ds_kit", "componentName": "Card", "componentSourcePath": "a",
                         "projectId": "p1", "projectSlug": "card-edit", "updatedAt": 1}])"));
  // Lower-case "card" does not match the edit of "Card". Having nothing to revert counts as
  // success, so the exit code is 0.
  CliResult none = cli.run({"component", "revert", "team/kit", "card"});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.out, "'card' has no pending edit — nothing to revert.\n");

  // The program's standard input is empty, so the confirmation gets no answer. That has to end in
  // a refusal, with no call to the backend.
  CliResult refused = cli.run({"component", "revert", "team/kit", "Card"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_TRUE(cli.calls("componentEdits:revertToLive").empty());

  CliResult done = cli.run({"component", "revert", "team/kit", "Card", "--yes"});
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_EQ(done.out, "Reverted 'Card' to Live.\n");
  // The log covers all three runs, so the single entry also shows that the first two sent no
  // revert.
  EXPECT_EQ(cli.calls("componentEdits:revertToLive"),
            (std::vector<Json>{{{"componentName", "Card"}, {"designSystemId", "ds_kit"}}}));
}

TEST_F(ComponentE2e, EditLaysDownTheProjectFolder) {
  fs::path root = checkout();
  // Without a sync folder the project is still created on the backend and the exit code is 0; only
  // the folder on disk is left out.
  CliResult no_sync = cli.run({"component", "edit", "team/kit", "Button", "--repo", root.string()});
  ASSERT_EQ(no_sync.exit_code, 0) << no_sync.err;
  EXPECT_EQ(no_sync.out,
            "Created the component project (button-edit-1), but no sync folder is configured on this machine, so "
            "there's nothing on disk to edit. Run `vellumtide sync <folder>` first.\n");
  EXPECT_EQ(cli.calls("componentImports:createLocalEdit"),
            (std::vector<Json>{{{"componentName", "Button"}, {"componentSourcePath", "src/ui/Button.tsx"},
                                {"designSystemId", "ds_kit"}, {"workspaceId", "ws_team"}}}));

  fs::path sync = work.path() / "sync";
  // The setting is stored under the test's temporary HOME, so the later runs of this test see it.
  ASSERT_EQ(cli.run({"config", "set", "sync-folder", sync.string()}).exit_code, 0);
  // The project from the first run already exists, so this run opens button-edit-1 again instead
  // of making a second one.
  CliResult again = cli.run({"component", "edit", "team/kit", "Button", "--repo", root.string()});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  // The expected output has the path with symbolic links resolved, as a temporary folder may lie
  // behind one. canonical() throws for a missing path, so it is called after the run that creates
  // the folder.
  fs::path folder = fs::canonical(sync) / "team" / "button-edit-1";
  EXPECT_EQ(again.out,
            "'Button' is already being edited — opening that project rather than starting a second one.\n"
            "Component project: " + folder.string() + "\n  source of truth: " + root.string() +
                "/src/ui/Button.tsx\n\nNext: have your coding agent read that file and write `states/*.jsx` — one "
                "frame per meaningful variant. Each frame is a single expression, so inline per-variant rather than "
                "declaring helpers.\n");
  // The marker holds the source path relative to the repository, while the printed message gives
  // the absolute one.
  Json marker = Json::parse(read_text(folder / "_component.json"));
  EXPECT_EQ(marker.at("componentSourcePath"), "src/ui/Button.tsx");
  EXPECT_EQ(marker.at("designSystemSlug"), "kit");

  // Component names are matched by case here too, and the message lists the declared ones in
  // sorted order.
  CliResult undeclared = cli.run({"component", "edit", "team/kit", "button", "--repo", root.string()});
  EXPECT_EQ(undeclared.exit_code, 1);
  EXPECT_EQ(undeclared.err, "Error: 'button' is not a component of team/kit. Declared: Button, Card.\n");
  // The earlier runs with --repo did not register the checkout, so leaving the option out fails.
  CliResult no_checkout = cli.run({"component", "edit", "team/kit", "Button"});
  EXPECT_EQ(no_checkout.err,
            "Error: This machine has no checkout registered for 'kit'. Pass --repo <path> to the repository that "
            "holds the design system's source.\n");
}

TEST_F(ComponentE2e, RegisteredCheckoutIsUsedWithoutRepo) {
  fs::path root = checkout();
  fs::create_directories(cli.state_dir());
  // Another workspace's entry with the same slug comes first and is passed over.
  Json registry = Json::array({{{"workspaceId", "ws_other"}, {"slug", "kit"}, {"repoRoot", "/nowhere"}},
                               {{"workspaceId", "ws_team"}, {"slug", "kit"}, {"repoRoot", root.string()}}});
  // Both entries have the slug kit, so the workspace id has to decide. Picking the first would
  // lead to /nowhere, where no source can be found.
  std::ofstream(cli.state_dir() / "live-sources.json") << registry.dump(2);
  CliResult r = cli.run({"component", "edit", "team/kit", "Button"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(cli.calls("componentImports:createLocalEdit").at(0).at("componentSourcePath"), "src/ui/Button.tsx");

  // An explicit --repo takes precedence over the registered checkout: a bad value is an error and
  // does not fall back to the registry.
  CliResult not_a_folder = cli.run({"component", "edit", "team/kit", "Button", "--repo", (root / "vellumtide.yaml").string()});
  EXPECT_EQ(not_a_folder.err, "Error: --repo " + (root / "vellumtide.yaml").string() + " is not a directory.\n");
}

TEST_F(ComponentE2e, UnsafeWorkspaceSlugMakesNoFolder) {
  // Seeds the same ids again with a workspace slug that would climb out of the sync folder if it
  // were used as a path.
  seed("..");
  fs::path root = checkout();
  fs::path sync = work.path() / "sync";
  ASSERT_EQ(cli.run({"config", "set", "sync-folder", sync.string()}).exit_code, 0);
  // Addressed by id, which keeps the odd slug out of the command line and leaves it to come from
  // the backend.
  CliResult r = cli.run({"component", "edit", "ds_kit", "Button", "--repo", root.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The run still gets as far as reporting the project, so the missing folders below are not the
  // result of an early failure.
  EXPECT_NE(r.out.find("Component project: "), std::string::npos) << r.out;
  // Joining sync, ".." and button-edit-1 would give this folder beside sync; the next check spells
  // the same place the unresolved way.
  EXPECT_FALSE(fs::exists(work.path() / "button-edit-1"));
  EXPECT_FALSE(fs::exists(sync / ".." / "button-edit-1"));
}

}  // namespace
}  // namespace vellumtide::testing
