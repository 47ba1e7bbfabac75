// `propose` and `export` end to end against the fake backend: the arguments
// the runs are created with, what each stream shows, the plan file, and the
// exit codes of the waits.

#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "tests/e2e/cli_harness.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::testing {
namespace {

namespace fs = std::filesystem;
using json::Json;

// Every test gets a new signed-in CLI environment and an empty scratch folder, because gtest
// builds the fixture again for each one. The seed holds a single workspace and project, which the
// tests name by slug, id or display name while expecting the ids ws_team and p_site in the create
// call.
struct RunsE2e : ::testing::Test {
  CliEnv cli;
  TempDir work;

  RunsE2e() {
    cli.sign_in();
    cli.seed(Json::parse(R"({
      "workspaces": [{"_id": "ws_team", "name": "Design Team", "slug": "team", "role": "owner"}],
      "projects": [{"_id": "p_site", "slug": "site", "name": "Marketing site", "workspaceId": "ws_team"}]
    })"));
  }

  // The next run created in `table` plays these reads.
  void script_next(const std::string& table, const Json& steps) {
    // Post the steps before cli.run, since the run is created inside that call. A test that
    // scripts two runs calls this once before each.
    cli.backend().control("POST", "/_control/runs/next", {{"table", table}, {"steps", steps}});
  }
  std::string only_run_id(const std::string& table) {
    // The table maps run ids to runs, so the first key is the id. This holds only while the test
    // has created exactly one run in that table, so take the id before starting another.
    Json runs = cli.backend().control("GET", "/_control/runs").at(table);
    EXPECT_EQ(runs.size(), 1u);
    return runs.begin().key();
  }
};

// The repeated cloning step checks that progress is printed on a change of phase and not on every
// read. The accented letter and the tick check that the plan reaches the file as unchanged UTF-8.
const Json kPlanSteps = Json::parse(R"([
  {"status": "running", "currentPhase": "cloning"},
  {"status": "running", "currentPhase": "cloning"},
  {"status": "running", "currentPhase": "planning"},
  {"status": "done", "planTitle": "Plan", "planMarkdown": "# Plan\n\n- café ✓\n"}
])");

TEST_F(RunsE2e, ProposeWaitsAndWritesThePlan) {
  script_next("proposalRuns", kPlanSteps);
  fs::path plan = work.path() / "plan.md";
  // The temporary stream closes at the end of this statement, so the old text is on disk before
  // the CLI starts. The new plan is 20 bytes and the old one 57, so a write without truncation
  // would leave a visible tail.
  std::ofstream(plan) << "an older, longer plan that the new one replaces entirely\n";
  CliResult r = cli.run({"propose", "--project", "site", "--workspace", "team", "--repo", "acme/shop", "--destination",
                         "linear", "--team", "T1", "--base", "dev", "--message", "  ship it  ", "--wait", "--out",
                         plan.string(), "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string id = only_run_id("proposalRuns");
  // With --json and --wait, stdout carries one line for the created run and one for its end.
  // Fields the last step did not set appear as null, among them currentPhase, although the run
  // went through planning.
  EXPECT_EQ(out_lines(r.out),
            (std::vector<std::string>{
                R"({"destination":"linear","mode":"propose","repo":"acme/shop","runId":")" + id + R"("})",
                R"({"currentPhase":null,"hasPlan":true,"issueNumber":null,"issueUrl":null,"lastError":null,)"
                R"("planTitle":"Plan","prNumber":null,"prUrl":null,"runId":")" +
                    id + R"(","status":"done"})"}));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_text(plan), "# Plan\n\n- café ✓\n");
  // Names become ids on the way: site turns into p_site and team into ws_team. The message loses
  // its outer spaces, --base becomes ref, and without --unit the export unit is the whole project.
  EXPECT_EQ(cli.calls("proposalRuns:create"), (std::vector<Json>{Json::parse(R"({
    "brief": "ship it", "destination": {"kind": "linear", "teamId": "T1"}, "exportUnit": {"kind": "project"},
    "repoSource": {"kind": "github", "ref": "dev", "repo": "acme/shop"}, "sourceProjectId": "p_site",
    "workspaceId": "ws_team"})")}));
}

// Without --json all progress goes to stderr and stdout stays empty, even when the plan is
// written. The project is found by its display name here.
TEST_F(RunsE2e, ProposeHumanProgressAndPlanLines) {
  script_next("proposalRuns", kPlanSteps);
  fs::path plan = work.path() / "plan.md";
  CliResult r = cli.run({"propose", "--project", "Marketing site", "--workspace", "team", "--repo", "acme/shop",
                         "--unit", "state", "--state", "s1", "--message", " \t ", "--wait", "--out", plan.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string id = only_run_id("proposalRuns");
  EXPECT_EQ(r.out, "");
  // Four reads give three progress lines: cloning once for its two reads, then planning, then
  // done.
  EXPECT_EQ(r.err, "→ proposing Marketing site to acme/shop (github-issue)\n→ run id: " + id +
                       "\n→ open: <editor>/w/team/proposal/" + id + "\n→ cloning\n→ planning\n→ done\n→ proposal done (" +
                       id + ")\n→ wrote plan to " + plan.string() + "\n");
  Json sent = cli.calls("proposalRuns:create").at(0);
  EXPECT_EQ(sent.at("exportUnit"), (Json{{"kind", "state"}, {"stateId", "s1"}}));
  // A message of only blanks trims to nothing, and the key is then left out instead of being sent
  // as an empty string.
  EXPECT_FALSE(sent.contains("brief"));
  // No --base was given, so no ref is sent; the destination likewise falls back to github-issue.
  EXPECT_EQ(sent.at("repoSource"), (Json{{"kind", "github"}, {"repo", "acme/shop"}}));
  EXPECT_EQ(sent.at("destination"), (Json{{"kind", "github-issue"}}));
}

TEST_F(RunsE2e, ProposeWithoutPlanOrIntoAMissingFolder) {
  // An idle status ends the wait just as done does, with exit code 0, but this run carries no
  // plan.
  script_next("proposalRuns", Json::parse(R"([{"status": "idle"}])"));
  CliResult none = cli.run({"propose", "--project", "site", "--workspace", "team", "--repo", "acme/shop", "--wait",
                            "--out", (work.path() / "plan.md").string()});
  EXPECT_EQ(none.exit_code, 0) << none.err;
  EXPECT_NE(none.err.find("→ no plan Markdown to write (the run produced none)\n"), std::string::npos) << none.err;
  EXPECT_FALSE(fs::exists(work.path() / "plan.md"));

  script_next("proposalRuns", kPlanSteps);
  // The run itself succeeds here and only the write fails, because the parent folder does not
  // exist. That alone turns the exit code into 1, and the CLI does not create the folder.
  fs::path nowhere = work.path() / "missing" / "plan.md";
  CliResult failed = cli.run({"propose", "--project", "site", "--workspace", "team", "--repo", "acme/shop",
                              "--wait", "--out", nowhere.string()});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_NE(failed.err.find("Error: writing plan to " + nowhere.string() + "\n"), std::string::npos) << failed.err;
  EXPECT_FALSE(fs::exists(work.path() / "missing"));
}

// Without --wait the command returns once the run is created, so no steps are scripted and stdout
// is a single line.
TEST_F(RunsE2e, ExportToAnotherHost) {
  CliResult r = cli.run({"export", "--project", "p_site", "--workspace", "ws_team", "--repo", "grp/sub/app", "--host",
                         "gitlab.com", "--unit", "single", "--state", "s1", "--verify-cmd", "npm test",
                         "--allow-dependency-changes", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string id = only_run_id("exportRuns");
  EXPECT_EQ(r.out, R"({"mode":"export","repo":"gitlab.com/grp/sub/app","runId":")" + id + "\"}\n");
  // The nested path stays whole in repoPath, while targetRepo puts the host in front. The export
  // unit is a plain string here, unlike the object that propose sends, and the base branch
  // defaults to main.
  EXPECT_EQ(cli.calls("exportRuns:create"), (std::vector<Json>{Json::parse(R"({
    "allowDependencyChanges": true, "baseBranch": "main", "exportUnit": "single",
    "gitSource": {"host": "gitlab.com", "repoPath": "grp/sub/app"}, "projectId": "p_site",
    "selectedStateIds": ["s1"], "targetRepo": "gitlab.com/grp/sub/app", "verifyCommands": ["npm test"],
    "workspaceId": "ws_team"})")}));
}

TEST_F(RunsE2e, ExportWaitEndsWithTheRunsExitCode) {
  script_next("exportRuns", Json::parse(R"([{"status": "running", "currentPhase": "agent"},
                                           {"status": "failed", "currentPhase": "verify", "lastError": "lint failed"}])"));
  CliResult failed = cli.run({"export", "--project", "site", "--workspace", "team", "--repo", "acme/shop", "--state",
                              "s1", "--wait"});
  EXPECT_EQ(failed.exit_code, 1);
  std::string id = only_run_id("exportRuns");
  // The last read changes the phase and the status together, so verify is still printed before the
  // failure and its error.
  EXPECT_EQ(failed.err, "→ exporting Marketing site to acme/shop (base main)\n→ run id: " + id +
                            "\n→ open: <editor>/w/team/export/" + id + "\n→ agent\n→ verify\n→ export failed (" + id +
                            ")\n→ error: lint failed\n");
  Json sent = cli.calls("exportRuns:create").at(0);
  EXPECT_FALSE(sent.contains("selectedStateIds"));  // a feature export takes the whole project
  // For a repo on the default host there is no gitSource, and targetRepo has no host prefix.
  EXPECT_FALSE(sent.contains("gitSource"));
  EXPECT_EQ(sent.at("targetRepo"), "acme/shop");

  // No steps are scripted for this run, and it does not finish within the one second allowed.
  CliResult overdue = cli.run({"export", "--project", "site", "--workspace", "team", "--repo", "acme/shop", "--wait",
                               "--timeout", "1", "--json"});
  // 124 is also what the timeout command returns, and it tells an overdue wait from a failed run,
  // which gives 1.
  EXPECT_EQ(overdue.exit_code, 124);
  std::vector<std::string> lines = out_lines(overdue.out);
  ASSERT_EQ(lines.size(), 2u) << overdue.out;
  // The table now holds two export runs, so only_run_id no longer fits and the id is matched by
  // its shape.
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\{"error":"timeout","runId":"exportRuns_[0-9a-f]+"\})")))
      << lines[1];
}

TEST_F(RunsE2e, OptionFaultsMakeNoBackendCall) {
  struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"propose", "--project", "site", "--workspace", "team", "--repo", "acme/shop", "--out", "plan.md"},
       "--out requires --wait (the plan isn't ready until the run finishes)"},
      {{"export", "--project", "site", "--workspace", "team", "--repo", "acme/shop", "--unit", "single"},
       "--state is required when --unit single"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The number of calls is compared before and after, so calls made earlier in the same
    // environment do not matter.
    std::size_t before = cli.called_paths().size();
    CliResult r = cli.run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: " + c.error + "\n");
    EXPECT_EQ(cli.called_paths().size(), before);
  }
}

}  // namespace
}  // namespace vellumtide::testing
