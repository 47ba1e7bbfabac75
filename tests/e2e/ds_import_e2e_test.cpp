// `design-system import` end to end against the fake backend: what the run
// is created with, the scripted run played through the waits, the folder
// served to the run, and the exit codes.

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/cli_harness.hpp"

namespace vellumtide::testing {
namespace {

namespace fs = std::filesystem;
using json::Json;

// Plays import runs through a fixed list of steps on the fake backend and checks what the command
// sends, prints and returns while it follows them. script_next prepares the run that the next
// start will create, whereas put_run places a run under a known id for the commands that act on an
// existing one. The constructor seeds a single workspace, which every step made by step() refers
// to. After a start, only_run_id fetches the id the backend chose, and the expected output is
// built around it.
struct DsImportE2e : ::testing::Test {
  CliEnv cli;
  TempDir work;

  DsImportE2e() {
    cli.sign_in();
    cli.seed(Json::parse(R"({"workspaces": [{"_id": "ws_team", "name": "Team", "slug": "team", "role": "owner"}]})"));
  }

  // Has to come before the command that creates the run. The ack key is left out unless a value is
  // given, so the backend sees no null.
  void script_next(const Json& steps, const Json& ack = nullptr) {
    Json body = {{"table", "designSystemImports"}, {"steps", steps}};
    if (!ack.is_null())
      body["ack"] = ack;
    cli.backend().control("POST", "/_control/runs/next", body);
  }
  void put_run(const std::string& id, const Json& steps) {
    cli.backend().control("POST", "/_control/runs/put",
                          {{"table", "designSystemImports"}, {"runId", id}, {"steps", steps}});
  }
  // Needs a run to exist and returns the first key of the table, so it is meant for tests that
  // have started exactly one.
  std::string only_run_id() {
    Json runs = cli.backend().control("GET", "/_control/runs").at("designSystemImports");
    return runs.begin().key();
  }
};

// The extra fields are applied last and can replace a default, as when a folder source takes the
// place of the github one.
Json step(const std::string& status, const Json& extra = Json::object()) {
  Json record = {{"status", status}, {"workspaceId", "ws_team"}, {"repoSource", {{"kind", "github"}, {"repo", "a/b"}}}};
  record.update(extra);
  return record;
}

TEST_F(DsImportE2e, StartFromARepositoryWaitsUntilParked) {
  // The two running steps differ only in their phase, which checks that a change of phase is
  // reported even when the status stays the same.
  script_next(Json::array({step("running", {{"currentPhase", "cloning"}}), step("running", {{"currentPhase", "building"}}),
                           step("idle", {{"generatedManifest", {{"vellumtideYaml", "x"}, {"dsYaml", "y"}}}})}));
  CliResult r = cli.run({"ds", "import", "start", "acme/kit", "--host", "gitlab.com", "--ref", "dev", "--workspace",
                         "team", "--framework", "vue", "--wait"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string id = only_run_id();
  // Without --json the progress and the final summary all go to standard error.
  EXPECT_EQ(r.out, "");
  // A step is shown by its phase if it has one, otherwise by its status: cloning, building, then
  // idle. Waiting ends at idle, since from there on it is the user's turn.
  EXPECT_EQ(r.err, "→ importing from acme/kit\n→ run id: " + id + "\n→ open: <editor>/w/team/design-system-import/" + id +
                       "\n→ cloning\n→ building\n→ idle\nRun " + id +
                       "\n  status: idle\n  → staged and waiting for you: `design-system import publish " + id + "`\n");
  // --framework travels as frameworkHint, and --host turns the source into kind git with a
  // repoPath.
  EXPECT_EQ(cli.calls("designSystemImports:create"),
            (std::vector<Json>{Json::parse(R"({"frameworkHint": "vue", "workspaceId": "ws_team",
               "repoSource": {"host": "gitlab.com", "kind": "git", "ref": "dev", "repoPath": "acme/kit"}})")}));
}

TEST_F(DsImportE2e, StartWithPublishPrintsEachStepsRecord) {
  // The run is read several times around the publish, so idle is repeated before done. The staged
  // record must still be printed once, not once per read.
  script_next(Json::array({step("idle", {{"generatedManifest", {{"vellumtideYaml", "x"}, {"dsYaml", "y"}}}}),
                           step("idle", {{"generatedManifest", {{"vellumtideYaml", "x"}, {"dsYaml", "y"}}}}),
                           step("idle", {{"generatedManifest", {{"vellumtideYaml", "x"}, {"dsYaml", "y"}}}}),
                           step("done", {{"finalDesignSystemId", "ds_new"}})}));
  CliResult r = cli.run({"design-system", "import", "start", "acme/kit", "--workspace", "ws_team", "--publish", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string id = only_run_id();
  std::string staged = R"({"runId":")" + id +
                       R"(","sourceKind":"github","staged":true,"status":"idle","updatedAt":0.0,"workspaceId":"ws_team"})";
  // Three lines, one JSON object each: the created run, the staged run, and the published one with
  // its designSystemId. Staged is true for the idle record with a manifest and false once done.
  EXPECT_EQ(r.out, R"({"runId":")" + id + R"(","source":{"host":null,"kind":"repo","repo":"acme/kit"},"workspaceId":"ws_team"})"
                   "\n" + staged + "\n" + R"({"designSystemId":"ds_new","runId":")" + id +
                   R"(","sourceKind":"github","staged":false,"status":"done","updatedAt":0.0,"workspaceId":"ws_team"})" "\n");
  EXPECT_EQ(r.err, "");
  // Exactly one publish, although idle was seen more than once.
  EXPECT_EQ(cli.calls("designSystemImports:publishToWorkspace"), (std::vector<Json>{{{"runId", id}}}));
}

TEST_F(DsImportE2e, StartFromAFolderSendsOnlyItsLabelAndServesIt) {
  fs::create_directories(work.path() / "my-kit" / "src");
  std::ofstream(work.path() / "my-kit" / "src" / "Button.tsx") << "export const Button = 1;\n";
  // Several running steps keep the run open while the folder is being served; the failed step then
  // ends the wait.
  script_next(Json::array({step("running"), step("running"), step("running"), step("running"), step("failed",
                           {{"lastError", "gave up"}})}));
  CliResult r = cli.run({"ds", "import", "start", "--folder", (work.path() / "my-kit").string(), "--ws", "team",
                         "--wait", "--json"});
  // The command itself worked, but a run that ends as failed gives exit code 1.
  EXPECT_EQ(r.exit_code, 1) << r.err;
  std::string id = only_run_id();
  // The label is the last part of the folder's path; the path itself is not sent.
  EXPECT_EQ(cli.calls("designSystemImports:create").at(0).at("repoSource"),
            (Json{{"kind", "folder"}, {"label", "my-kit"}}));
  // The serving task's log lines go to standard error: standard output
  // holds the JSON lines alone.
  std::vector<std::string> lines = out_lines(r.out);
  // One line for the created run and one for its end. It is an assertion because both are indexed
  // below.
  ASSERT_EQ(lines.size(), 2u) << r.out << "\n---\n" << r.err;
  EXPECT_EQ(lines[0], R"({"runId":")" + id + R"(","source":{"kind":"folder","label":"my-kit"},"workspaceId":"ws_team"})");
  EXPECT_NE(lines[1].find(R"("lastError":"gave up")"), std::string::npos);
  // The serving asked for its grant while the run was waited on.
  Json relay = cli.backend().control("GET", "/_control/relay");
  // The grant is asked for once and names this run.
  EXPECT_EQ(relay.at("authorizations"),
            (Json::array({{{"path", "designSystemImports:authorizeFolderServe"}, {"runId", id}}})));
}

TEST_F(DsImportE2e, StatusPublishRefineCancel) {
  // Each run has a single step and so never moves on: r_folder stays idle and r_repo stays
  // running.
  put_run("r_folder", Json::array({step("idle", {{"repoSource", {{"kind", "folder"}, {"label", "kit"}}}})}));
  put_run("r_repo", Json::array({step("running", {{"currentPhase", "x"}})}));

  CliResult missing = cli.run({"ds", "import", "status", "r_nope", "--json"});
  // A run that is not found has its own exit code, 3, and leaves standard output empty even with
  // --json.
  EXPECT_EQ(missing.exit_code, 3);
  EXPECT_EQ(missing.err, "→ run not found: r_nope\n");
  EXPECT_EQ(missing.out, "");

  CliResult overdue = cli.run({"ds", "import", "status", "r_repo", "--wait", "--timeout", "1"});
  // r_repo never leaves running, so the one-second limit ends the wait with 124. The phase is
  // printed once however often the run is read.
  EXPECT_EQ(overdue.exit_code, 124);
  EXPECT_EQ(overdue.err, "→ x\n→ timed out after 1s\n");

  // Taken here so that the count further down covers the next two commands together.
  std::size_t calls_before = cli.called_paths().size();
  // Whether a folder is needed can only be learned from the run, so this costs one read before the
  // refusal.
  CliResult no_folder = cli.run({"ds", "import", "publish", "r_folder"});
  EXPECT_EQ(no_folder.exit_code, 1);
  EXPECT_EQ(no_folder.err,
            "Error: This run imported a local folder, so publishing needs it served again — pass `--folder <path>`.\n");
  EXPECT_TRUE(cli.calls("designSystemImports:publishToWorkspace").empty());

  CliResult blank = cli.run({"ds", "import", "refine", "r_repo", " \t "});
  EXPECT_EQ(blank.err, "Error: Refinement text cannot be empty\n");
  // One more than before means that the blank refinement was refused without any call.
  EXPECT_EQ(cli.called_paths().size(), calls_before + 1);  // the publish's fetch only

  // The run came from a repository, so the folder, which need not exist, does not stop the
  // command. The text is sent trimmed.
  CliResult refine = cli.run({"ds", "import", "refine", "r_repo", "  use the tokens file  ", "--folder", "/ignored"});
  EXPECT_EQ(refine.exit_code, 0) << refine.err;
  EXPECT_EQ(refine.err, "→ refinement submitted\n");
  EXPECT_EQ(cli.calls("designSystemImports:submitRefinement"),
            (std::vector<Json>{{{"runId", "r_repo"}, {"text", "use the tokens file"}}}));

  // No run was put under r_any, and the command still succeeds: it reports that a cancel was
  // requested, not that one took place.
  CliResult cancel = cli.run({"ds", "import", "cancel", "r_any", "--json"});
  EXPECT_EQ(cancel.exit_code, 0) << cancel.err;
  EXPECT_EQ(cancel.out, R"({"runId":"r_any","status":"cancel_requested"})" "\n");
}

TEST_F(DsImportE2e, UsageFaultsMakeNoCall) {
  // Exit code 1 marks the command's own check and 2 the parser's. Vue with a capital letter is
  // refused, so the framework names are case-sensitive.
  struct {
    std::vector<std::string> args;
    int exit;
    std::string err_start;
  } cases[] = {
      {{"ds", "import", "start", "--workspace", "team"}, 1,
       "Error: Give a repository (`acme/bazaar-ui`) or a local checkout (`--folder .`).\n"},
      {{"ds", "import", "start", "acme/kit", "--folder", ".", "--workspace", "team"}, 2, ""},
      {{"ds", "import", "start", "--folder", ".", "--ref", "main", "--workspace", "team"}, 2, ""},
      {{"ds", "import", "start", "acme/kit", "--framework", "Vue", "--workspace", "team"}, 2, ""},
      {{"ds", "import", "cancel", "R1", "--wait"}, 2, ""},
      {{"ds", "import"}, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    std::size_t before = cli.called_paths().size();
    CliResult r = cli.run(c.args);
    EXPECT_EQ(r.exit_code, c.exit) << r.err;
    // rfind with position 0 tests for a prefix. An empty err_start matches any text, so the rows
    // with exit code 2 leave the parser's wording open.
    EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << r.err;
    EXPECT_EQ(cli.called_paths().size(), before);
  }
}

}  // namespace
}  // namespace vellumtide::testing
