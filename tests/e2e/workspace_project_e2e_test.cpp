// `workspace`, `project` and `tokens` end to end against the fake backend:
// the exact output, the argument objects the backend received, and no call
// at all for an argument fault.

#include <chrono>
#include <regex>

#include <gtest/gtest.h>

#include "tests/e2e/cli_harness.hpp"

namespace vellumtide::testing {
namespace {

namespace fs = std::filesystem;
using json::Json;

// Gives each test a signed-in CLI environment and a fake backend seeded with two workspaces, three
// projects and two design systems. The tests run commands as separate processes, compare their
// output, then look at the calls the backend recorded or at its directory to see what was really
// sent. Commands within a test build on each other: later ones name workspaces and tokens that
// earlier ones created, renamed or removed, so their order matters.
struct DirectoryE2e : ::testing::Test {
  CliEnv cli;

  DirectoryE2e() {
    cli.sign_in();
    cli.seed(Json::parse(R"({
      "workspaces": [
        {"_id": "ws_team", "name": "Design Team", "slug": "team", "role": "owner"},
        {"_id": "ws_a_very_long_identifier_0001", "name": "Lab", "slug": "lab", "role": "member"}
      ],
      "projects": [
        {"_id": "p_site", "slug": "site", "name": "Marketing site", "workspaceId": "ws_team", "statesCount": 2.5},
        {"_id": "p_lab", "slug": "x", "name": "Lab experiment with a long name", "workspaceId": "ws_a_very_long_identifier_0001"},
        {"_id": "p_app", "slug": "app", "name": "App", "workspaceId": "ws_team", "statesCount": 4}
      ],
      "designSystems": [
        {"_id": "ds_core", "workspaceId": "ws_team", "name": "Core", "slug": "core", "yaml": "", "updatedAt": 1},
        {"_id": "ds_vue", "workspaceId": "ws_team", "name": "Vue kit", "slug": "vue-kit", "yaml": "", "updatedAt": 1,
         "framework": "vue"}
      ]
    })"));
  }

  // Runs a command that must fail with `error` before any backend call.
  void expect_no_call(const std::vector<std::string>& args, const std::string& error) {
    // Compared with a count taken just before, not with zero, because earlier commands in the same
    // test may already have reached the backend.
    std::size_t before = cli.called_paths().size();
    CliResult r = cli.run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: " + error + "\n");
    EXPECT_EQ(cli.called_paths().size(), before);
  }
};

TEST_F(DirectoryE2e, WorkspaceCommands) {
  CliResult list = cli.run({"workspace", "list"});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  // The 30-character id is wider than its column: it is printed whole, followed by one space, and
  // pushes the rest of its row to the right instead of being cut.
  EXPECT_EQ(list.out,
            "ID                           SLUG                 NAME\n"
            "ws_team                      team                 Design Team (owner)\n"
            "ws_a_very_long_identifier_0001 lab                  Lab (member)\n");

  expect_no_call({"workspace", "create", "--name", "   "}, "--name cannot be empty");
  expect_no_call({"workspace", "rename", "team", "--name", " \t"}, "--name cannot be empty");

  CliResult create = cli.run({"workspace", "create", "--name", "  New Team  "});
  EXPECT_EQ(create.exit_code, 0) << create.err;
  // The backend assigns the id, so the test reads it from the newest directory row and uses it in
  // the expected texts below.
  std::string id = cli.directory().at("workspaces").back().at("_id");
  EXPECT_EQ(create.out, "Created workspace 'New Team' (slug: new-team, id: " + id + ").\n");
  // Comparing the whole list, not just its last entry, also shows that the blank name above never
  // became a create call. The surrounding spaces are gone from the name sent.
  EXPECT_EQ(cli.calls("workspaces:create"), (std::vector<Json>{Json{{"name", "New Team"}}}));

  CliResult rename = cli.run({"workspace", "rename", "new-team", "--name", " Renamed "});
  EXPECT_EQ(rename.out, "Renamed workspace 'New Team' → 'Renamed'.\n");
  EXPECT_EQ(cli.calls("workspaces:rename").back(), (Json{{"name", "Renamed"}, {"workspaceId", id}}));

  // Without a terminal and without --yes nothing is deleted.
  CliResult refused = cli.run({"workspace", "rm", "team"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "Error: Refusing to delete without confirmation in non-interactive mode. Pass --yes to confirm.\n");

  // Addressed by id this time. The slug in the reply is still new-team, so the rename changed the
  // name alone. This workspace holds no projects and its reply has no sync line, while team, with
  // two projects, gets one below.
  CliResult empty_rm = cli.run({"workspace", "rm", id, "--yes"});
  EXPECT_EQ(empty_rm.out, "Deleted workspace 'Renamed' (slug: new-team).\n");
  CliResult rm = cli.run({"workspace", "delete", "team", "--yes"});
  EXPECT_EQ(rm.out,
            "Deleted workspace 'Design Team' (slug: team).\nSync daemon will remove team/* from disk on next pass.\n");
  // One removal by id and one by slug; the refused attempt added none.
  EXPECT_EQ(cli.calls("workspaces:remove").size(), 2u);

  // `Lab` is the workspace's name, while its slug is `lab`, so a name is not accepted here. The
  // hint lists just `lab` because the other two workspaces are gone by now.
  CliResult missing = cli.run({"workspace", "rm", "Lab", "--yes"});
  EXPECT_EQ(missing.err, "Error: Workspace 'Lab' not found. Available: lab\n");
}

TEST_F(DirectoryE2e, DecliningAWorkspaceRemovalAtTheTerminal) {
  // With the project listing failing, the command can't count what would be lost. It must still
  // ask, and say "an unknown number" instead of giving a figure.
  cli.backend().script({{"match", "projects:listAllAccessible"}, {"status", 500}, {"body", "down"}});
  CliProcess rm({"workspace", "rm", "team"}, cli.env, /*terminal=*/true);
  // Waits for the end of the question so that the key is typed after it has been asked.
  std::string asked = rm.read_until("Cannot be undone.");
  EXPECT_NE(asked.find("Delete workspace 'Design Team' (slug: team)? This will permanently remove an unknown number "
                       "of project(s), all design systems, snapshots, comments, and members. Cannot be undone."),
            std::string::npos)
      << asked;
  rm.type("n");
  CliResult r = rm.finish();
  EXPECT_EQ(r.exit_code, 1);
  // The terminal turns each newline into \r\n, hence the \r in the expected text.
  EXPECT_NE(r.out.find("Aborted. Workspace not deleted.\r\n"), std::string::npos) << r.out;
  EXPECT_TRUE(cli.calls("workspaces:remove").empty());
}

TEST_F(DirectoryE2e, ProjectListAndUpdate) {
  CliResult all = cli.run({"project", "ls"});
  EXPECT_EQ(all.exit_code, 0) << all.err;
  // Rows come out ordered by workspace and slug, not in seeding order. A count of 2.5 shows as 3,
  // and a project without statesCount shows no count but keeps the padding of its name column.
  EXPECT_EQ(all.out,
            "lab/x      Lab experiment with a long name  \n"
            "team/app   App                              (4 states)\n"
            "team/site  Marketing site                   (3 states)\n");
  CliResult team = cli.run({"project", "list", "--workspace", "team"});
  // The name column fits the widest name shown, so it narrows once the long lab name is filtered
  // out.
  EXPECT_EQ(team.out,
            "team/app   App             (4 states)\n"
            "team/site  Marketing site  (3 states)\n");

  expect_no_call({"project", "update", "team/app"},
                 "Nothing to update. Pass at least one of --name, --goal, --description, --design-system.");
  // An empty --goal still counts as an option given: it passes the "nothing to update" check and
  // is sent as an empty string.
  CliResult goal = cli.run({"project", "update", "team/app", "--goal", ""});
  EXPECT_EQ(goal.out, "Updated project 'team/app'.\n");
  EXPECT_EQ(cli.calls("projects:update").back(), (Json{{"goal", ""}, {"projectId", "p_app"}}));
  CliResult ds = cli.run({"project", "update", "p_site", "--name", " Site ", "--design-system", "vue-kit"});
  EXPECT_EQ(ds.exit_code, 0) << ds.err;
  // The slug vue-kit is resolved to the id ds_vue before sending. The name keeps its spaces here,
  // unlike in `project create`, where it is trimmed.
  EXPECT_EQ(cli.calls("projects:update").back(),
            (Json{{"designSystemId", "ds_vue"}, {"name", " Site "}, {"projectId", "p_site"}}));

  // A bare slug is not enough, even though just one project has it; the id p_site was accepted
  // above.
  CliResult bare = cli.run({"project", "update", "app", "--goal", "x"});
  EXPECT_EQ(bare.err,
            "Error: Project 'app' not found. Use `<workspace-slug>/<project-slug>` or a project id. Run `vellumtide "
            "project list` to see available projects.\n");

  CliResult rm = cli.run({"project", "rm", "team/site", "--yes"});
  EXPECT_EQ(rm.out, "Deleted project team/site.\nSync daemon will remove team/site/ on next pass.\n");
  EXPECT_EQ(cli.calls("projects:remove"), (std::vector<Json>{Json{{"projectId", "p_site"}}}));
}

TEST_F(DirectoryE2e, ProjectCreateSeedsTheSyncFolder) {
  TempDir sync_root;
  // Points the CLI's sync folder at a temporary directory, where the create below must write its
  // project.json.
  write_text(cli.state_dir() / "settings.json", Json{{"folder", sync_root.path().string()}}.dump());

  expect_no_call({"project", "create", "--workspace", "team", "--name", "   ", "--design-system", "core"},
                 "--name cannot be empty");
  // The seeded `core` row names no framework and is treated as react, so asking for vue conflicts.
  CliResult conflict =
      cli.run({"project", "create", "--workspace", "team", "--name", "X", "--design-system", "core", "--framework", "vue"});
  EXPECT_EQ(conflict.err,
            "Error: --framework `vue` conflicts with design-system `core` (framework: `react`). A project's framework "
            "must match its design system's framework — the canvas iframe runtime is framework-specific. Either drop "
            "--framework to inherit from the DS, or pick a different design system whose framework matches.\n");
  EXPECT_TRUE(cli.calls("projects:create").empty());

  CliResult created = cli.run({"project", "create", "--workspace", "team", "--name", " Checkout Flow ",
                               "--design-system", "core", "--goal", " g "});
  EXPECT_EQ(created.exit_code, 0) << created.err;
  std::string id = cli.directory().at("projects").back().at("_id");
  EXPECT_EQ(created.out, "Created project 'Checkout Flow' in workspace 'team' (slug: team/checkout-flow, id: " + id +
                             ", framework: react, design system: core).\n");
  Json sent = cli.calls("projects:create").back();
  std::string body = sent.at("body");
  // The body travels as JSON text inside the request, so it is matched as a string, key order
  // included. The state id carries a 13-digit number that differs between runs, which is why this
  // is a pattern.
  EXPECT_TRUE(std::regex_match(
      body, std::regex(R"(\{"comments":\[\],"snapshots":\[\],"states":\[\{"code":"","id":"state-[1-9][0-9]{12}","name":"Initial State","nodes":\[\]\}\],"stickyNotes":\[\],"transitions":\[\]\})")))
      << body;
  // Already checked above; with it removed, the remaining arguments can be compared exactly.
  sent.erase("body");
  // The name is trimmed but the goal keeps its spaces, the missing description becomes an empty
  // string, and the framework comes from the design system.
  EXPECT_EQ(sent, Json::parse(R"({"workspaceId":"ws_team","name":"Checkout Flow","goal":" g ","description":"",
                                  "designSystemId":"ds_core","framework":"react"})"));
  Json seeded = Json::parse(read_text(sync_root / "team" / "checkout-flow" / "project.json"));
  EXPECT_EQ(seeded.dump().find(id) != std::string::npos, true) << seeded.dump();

  // A backend slug that is no safe folder name is never joined into a path.
  cli.seed(Json::parse(R"({"workspaces": [{"_id": "ws_dots", "name": "Dots", "slug": "..", "role": "owner"}],
                           "designSystems": [{"_id": "ds_d", "workspaceId": "ws_dots", "name": "D", "slug": "d",
                                              "yaml": "", "updatedAt": 1}]})"));
  CliResult unsafe = cli.run({"project", "create", "--workspace", "ws_dots", "--name", "Escape", "--design-system", "d"});
  // Failing to write the local file is only reported: the project exists on the backend, so the
  // command still succeeds.
  EXPECT_EQ(unsafe.exit_code, 0) << unsafe.err;
  EXPECT_NE(unsafe.out.find("Couldn't seed project.json at "), std::string::npos) << unsafe.out;
  EXPECT_NE(unsafe.out.find("Created project 'Escape' in workspace '..'"), std::string::npos) << unsafe.out;
  // Joining the slug `..` to the sync root would have put the project here, one level above it.
  EXPECT_FALSE(fs::exists(sync_root.path().parent_path() / "escape"));
}

TEST_F(DirectoryE2e, TokenCommands) {
  expect_no_call({"tokens", "create", "--workspace", "team", "--name", " "}, "--name cannot be empty");

  CliResult review = cli.run({"tokens", "create", "--workspace", "team", "--name", " ci ", "--scope", "pr-review:run",
                              "--scope", "pr-review:run"});
  EXPECT_EQ(review.exit_code, 0) << review.err;
  // The repeated scope is sent once.
  EXPECT_EQ(cli.calls("workspaceApiTokens:create").back(),
            Json::parse(R"({"workspaceId":"ws_team","name":"ci","scopes":["pr-review:run"]})"));
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      review.out, m,
      std::regex("\nAPI token created for workspace 'Design Team' \\(team\\)\\.\nScopes: pr-review:run\nSave this token "
                 "NOW — it can't be shown again:\n\n  (vtk_[0-9a-f]+)\n\nToken id: (tok_[0-9a-z]+)\nSuggested env var: "
                 "VELLUMTIDE_PR_REVIEW_TOKEN\n")))
      << review.out;
  std::string token = m[1];
  // First and last occurrence coincide, so the token appears a single time.
  EXPECT_EQ(review.out.find(token), review.out.rfind(token));  // shown once

  CliResult plain = cli.run({"tokens", "create", "--workspace", "team", "--name", "publish"});
  EXPECT_NE(plain.out.find("Scopes: bundle:publish\n"), std::string::npos);
  EXPECT_NE(plain.out.find("Suggested env var: VELLUMTIDE_TOKEN\n"), std::string::npos);
  // Without --scope the field is left out of the request, although the output names
  // bundle:publish.
  EXPECT_FALSE(cli.calls("workspaceApiTokens:create").back().contains("scopes"));

  // All times below are offsets from this moment in milliseconds: 2 * 3600e3 reads as "2h ago",
  // and 90e3, a minute and a half, as "1m ago".
  double now = now_ms();
  cli.seed({{"tokens", Json::array({
      {{"_id", "tok_old"}, {"workspaceId", "ws_team"}, {"name", "deploy"}, {"createdBy", "u"}, {"createdAt", now},
       {"scopes", Json::array({"bundle:publish", "pr-review:run"})}, {"revokedAt", now - 2 * 3600e3},
       {"expiresAt", now + 1e6}},
      {{"_id", "tok_new"}, {"workspaceId", "ws_team"}, {"name", "deploy"}, {"createdBy", "u"}, {"createdAt", now},
       {"scopes", Json::array()}, {"lastUsedAt", now - 90e3}},
      {{"_id", "tok_exp"}, {"workspaceId", "ws_team"}, {"name", "a-token-name-longer-than-its-column"},
       {"createdBy", "u"}, {"createdAt", now}, {"scopes", Json::array({"bundle:publish"})}, {"expiresAt", now - 1e3}},
  })}});
  CliResult list = cli.run({"tokens", "list", "--workspace", "team"});
  // tok_old is shown as revoked even though its expiry lies ahead.
  EXPECT_EQ(list.out,
            "ID                               NAME                     SCOPES                           LAST USED            STATUS\n"
            "tok_old                          deploy                   bundle:publish,pr-review:run     never                revoked (2h ago)\n"
            "tok_new                          deploy                   (none)                           1m ago               active\n"
            "tok_exp                          a-token-name-longer-than-its-column bundle:publish                   never                expired\n");

  // Two tokens are called deploy, and the name leads to the revoked one. The active one is
  // therefore addressed by its id next.
  CliResult already = cli.run({"tokens", "revoke", "--workspace", "team", "deploy"});
  EXPECT_EQ(already.out, "Token 'deploy' is already revoked.\n");
  CliResult revoked = cli.run({"tokens", "revoke", "--workspace", "team", "tok_new", "--yes"});
  EXPECT_EQ(revoked.out, "Revoked token 'deploy'.\n");
  // The exact list shows that the already revoked token caused no call.
  EXPECT_EQ(cli.calls("workspaceApiTokens:revoke"), (std::vector<Json>{Json{{"tokenId", "tok_new"}}}));
  CliResult missing = cli.run({"tokens", "revoke", "--workspace", "team", "nope", "--yes"});
  // An expired token that was never revoked still counts as active in this hint, and can still be
  // revoked, as the next command does.
  EXPECT_EQ(missing.err, "Error: Token 'nope' not found in workspace 'team'. Active: a-token-name-longer-than-its-column\n");
  cli.run({"tokens", "revoke", "--workspace", "team", "tok_exp", "--yes"});
  CliResult none = cli.run({"tokens", "revoke", "--workspace", "team", "nope", "--yes"});
  EXPECT_EQ(none.err, "Error: No matching token. Workspace 'team' has no active tokens.\n");
  // tok_new and tok_exp; neither failed lookup sent a revocation.
  EXPECT_EQ(cli.calls("workspaceApiTokens:revoke").size(), 2u);

  CliResult empty = cli.run({"tokens", "list", "--workspace", "lab"});
  EXPECT_EQ(empty.out, "No API tokens for workspace 'Lab'. Create one with `vellumtide tokens create --workspace lab "
                       "--name <label>`.\n");
}

}  // namespace
}  // namespace vellumtide::testing
