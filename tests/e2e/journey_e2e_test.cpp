// `journey` end to end against the fake backend: what each run is created
// with, the scripted runs played through the waits, a folder served to the
// run's agent over the relay, and the exit codes.

#include <fstream>

#include <gtest/gtest.h>

#include "tests/e2e/cli_harness.hpp"

namespace vellumtide::testing {
namespace {

namespace fs = std::filesystem;
using json::Json;

// Runs the `journey` commands as separate programs and checks their exit code, both output streams
// and the calls the fake backend recorded. The constructor signs in and seeds one workspace with
// two design systems. A test scripts a run's successive states before it starts the command:
// `script_next` for a run the command will create, `put_run` for one addressed by an id the test
// picks. With `--wait` the command follows those states until one ends the wait, and `only_run_id`
// then supplies the generated id for the expected text.
struct JourneyE2e : ::testing::Test {
  CliEnv cli;
  TempDir work;

  // `ds_vue` names a framework and `ds_plain` does not, so imports can show both a framework taken
  // from the design system and the fallback. Ids and slugs differ, which lets tests pass either
  // form and check that the id is sent.
  JourneyE2e() {
    cli.sign_in();
    cli.seed(Json::parse(R"({
      "workspaces": [{"_id": "ws_team", "name": "Team", "slug": "team", "role": "owner"}],
      "designSystems": [
        {"_id": "ds_vue", "workspaceId": "ws_team", "name": "Vue Kit", "slug": "vue-kit", "yaml": "", "updatedAt": 1,
         "framework": "vue"},
        {"_id": "ds_plain", "workspaceId": "ws_team", "name": "Plain", "slug": "plain", "yaml": "", "updatedAt": 1}
      ]
    })"));
  }

  // The run has no id yet, so the script is left for the next one created. Call it before the
  // command, because a waiting command starts reading states as soon as its run exists.
  void script_next(const Json& steps) {
    cli.backend().control("POST", "/_control/runs/next", {{"table", "journeyImports"}, {"steps", steps}});
  }
  // Places a run under an id the test chooses, for `refine` and `status`, which take an existing
  // run and create none.
  void put_run(const std::string& id, const Json& steps) {
    cli.backend().control("POST", "/_control/runs/put", {{"table", "journeyImports"}, {"runId", id}, {"steps", steps}});
  }
  // Call this while the test has created exactly one run, so before a second import or survey. It
  // uses EXPECT because ASSERT works only in functions that return void.
  std::string only_run_id() {
    Json runs = cli.backend().control("GET", "/_control/runs").at("journeyImports");
    EXPECT_EQ(runs.size(), 1u);
    return runs.begin().key();
  }
  // Every argument object the backend was called with, as one text.
  std::string all_call_arguments() {
    // Putting the arguments of all recorded calls in one string lets a single search show that a
    // text, such as a local path, was sent in none of them.
    std::string all;
    for (const std::string& path : cli.called_paths())
      for (const Json& args : cli.calls(path))
        all += args.dump() + "\n";
    return all;
  }
  // Two source files that the agent may list and read, plus a `.env` that must stay hidden. The
  // directory name `shop-app` matters: the tests expect it as the folder's label.
  fs::path checkout() {
    fs::path root = work.path() / "shop-app";
    fs::create_directories(root / "src");
    std::ofstream(root / "src" / "Cart.tsx") << "export const Cart = () => null;\n";
    std::ofstream(root / "src" / "index.ts") << "export * from './Cart';\n";
    // The value is a marker: the serving test searches everything the agent received for its
    // `sk_live` prefix.
    std::ofstream(root / ".env") << "API_KEY=sk_live_not_for_agents\n";
    return root;
  }
};

// Builds one scripted state of a run. Keys in `extra` are added to the defaults or replace them,
// so passing a `repoSource` of kind `folder` overrides the GitHub one. The script is independent
// of what the command sent: the record says `vue` even for a run created with `react`.
Json journey_step(const std::string& status, const Json& extra = Json::object()) {
  Json record = {{"status", status},       {"framework", "vue"}, {"hostKind", "server"},
                 {"workspaceId", "ws_team"}, {"updatedAt", 5},   {"repoSource", {{"kind", "github"}, {"repo", "a/b"}}}};
  record.update(extra);
  return record;
}

TEST_F(JourneyE2e, ImportFromARepositoryWaitsForTheRun) {
  // The phase `reading code` comes twice in a row, but the expected output has it once: a progress
  // line is printed when the phase changes, not at each poll.
  script_next(Json::array({journey_step("running", {{"currentPhase", "reading code"}}),
                           journey_step("running", {{"currentPhase", "reading code"}}),
                           journey_step("running", {{"currentPhase", "building states"}}),
                           journey_step("idle", {{"projectId", "p_new"},
                                         {"targetedJourney", {{"name", "Checkout"}, {"summary", "pay"}}}})}));
  // The padding around the name and summary must be gone in the call: `  Checkout\t` is sent as
  // `Checkout`.
  CliResult r = cli.run({"journey", "import", "acme/shop", "--ref", "dev", "--workspace", "team", "--design-system",
                         "vue-kit", "--journey", "  Checkout\t", "--summary", "\n pay for a cart  ", "--wait"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string id = only_run_id();
  // Without `--json`, progress and the final summary both go to stderr, so stdout stays empty.
  EXPECT_EQ(r.out, "");
  // The closing summary is built from the run's record, not from the arguments: it says `pay`, as
  // scripted, while the command was given `pay for a cart`.
  EXPECT_EQ(r.err, "→ starting targeted run on acme/shop\n→ run id: " + id + "\n→ open: <editor>/w/team/journey-import/" +
                       id + "\n→ reading code\n→ building states\n→ idle\nRun " + id +
                       "\n  status: idle\n  journey: Checkout — pay\n  project: p_new\n");
  // Comparing the whole list also proves that create was called once. The slugs `team` and
  // `vue-kit` have become ids, and `vue` was taken from the design system.
  EXPECT_EQ(cli.calls("journeyImports:create"), (std::vector<Json>{Json::parse(R"({
      "workspaceId": "ws_team", "designSystemId": "ds_vue", "framework": "vue", "hostKind": "server",
      "repoSource": {"kind": "github", "repo": "acme/shop", "ref": "dev"},
      "targetedJourney": {"name": "Checkout", "summary": "pay for a cart"}})")}));
}

TEST_F(JourneyE2e, ImportWithJsonAndWaitPrintsTwoRecords) {
  // A run that ends as `failed` ends the wait as well, and turns into exit code 1.
  script_next(Json::array({journey_step("running"), journey_step("failed", {{"lastError", "no routes found"}})}));
  CliResult r = cli.run({"journey", "import", "acme/shop", "--host", "git.example.com", "--workspace", "ws_team",
                         "--design-system", "plain", "--journey", "Sign up", "--summary", "new account", "--wait",
                         "--json"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  std::string id = only_run_id();
  // The first record gives the run id as soon as it is known, and the second the final state. The
  // scripted `repoSource` is left out, and the scripted `updatedAt` of 5 is printed as `5.0`.
  EXPECT_EQ(out_lines(r.out),
            (std::vector<std::string>{
                R"({"mode":"import","repo":"acme/shop","runId":")" + id + R"("})",
                R"({"framework":"vue","hostKind":"server","lastError":"no routes found","runId":")" + id +
                    R"(","status":"failed","updatedAt":5.0,"workspaceId":"ws_team"})"}));
  EXPECT_EQ(r.err, "");
  Json created = cli.calls("journeyImports:create").at(0);
  EXPECT_EQ(created.at("framework"), "react");  // the design system names none
  // Passing `--host` changes the shape of the source: kind `git` with `host` and `repoPath`, where
  // a plain `owner/name` gives kind `github` with `repo`.
  EXPECT_EQ(created.at("repoSource"), (Json{{"kind", "git"}, {"host", "git.example.com"}, {"repoPath", "acme/shop"}}));
}

TEST_F(JourneyE2e, FolderImportWithoutWaitWarnsAndSendsOnlyTheLabel) {
  fs::path folder = checkout();
  // The folder may be served long enough to log its manifest before the
  // command ends; what the command itself prints is checked here.
  cli.env["VELLUMTIDE_LOG"] = "warn";
  CliResult r = cli.run({"journey", "import", "--folder", folder.string(), "--workspace", "team", "--design-system",
                         "ds_vue", "--journey", "Checkout", "--summary", "pay"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Read here because the second import below adds another run, after which the single-run check
  // would fail.
  std::string id = only_run_id();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "→ starting targeted run on folder `shop-app`\n→ run id: " + id +
                       "\n→ open: <editor>/w/team/journey-import/" + id +
                       "\n→ serving folder `shop-app` — keep this command running until the run finishes\n"
                       "→ without --wait this command exits now and the folder stops being served. Re-run with "
                       "--wait for a folder import.\n");
  // The backend learns the folder's last path component and nothing else about where it is.
  EXPECT_EQ(cli.calls("journeyImports:create").at(0).at("repoSource"), (Json{{"kind", "folder"}, {"label", "shop-app"}}));
  // Searches for the parent directory, which an absolute path to the folder would have to contain,
  // so a leak in any argument of any call is caught.
  EXPECT_EQ(all_call_arguments().find(work.path().string()), std::string::npos) << all_call_arguments();

  // With `--json` the same import prints one record on stdout and drops the messages, including
  // the warning about the missing `--wait`.
  CliResult quiet = cli.run({"journey", "import", "--folder", folder.string(), "--workspace", "team",
                             "--design-system", "ds_vue", "--journey", "Checkout", "--summary", "pay", "--json"});
  ASSERT_EQ(quiet.exit_code, 0) << quiet.err;
  ASSERT_EQ(out_lines(quiet.out).size(), 1u) << quiet.out;
  Json record = Json::parse(quiet.out);
  EXPECT_EQ(record.at("folderLabel"), "shop-app");
  EXPECT_EQ(record.at("mode"), "import");
  // Looks for the arrow that opens each message instead of requiring an empty stderr, so a log
  // line without an arrow does not fail the test.
  EXPECT_EQ(quiet.err.find("→"), std::string::npos) << quiet.err;
}

// The relay's agent pairs with the serving command while the run is held in
// progress, and reads the checkout: it sees the listing and the files, never
// a secret file or anything outside, and a write plan gets no answer.
TEST_F(JourneyE2e, FolderImportServesTheCheckoutToTheAgent) {
  fs::path folder = checkout();
  // The plan targets a file that exists in the checkout, so the last expectation of this test can
  // show that its content did not change.
  Json plan = {{"type", "apply_plan"},
               {"id", "plan-1"},
               {"files", Json::array({{{"rel", "src/Cart.tsx"}, {"sha256After", std::string(64, '0')}, {"bytes", 1}}})}};
  // The ids tie replies to requests. The plan sits between reads 1 and 2, so a reply to it would
  // shift the entries checked below. The last path leaves the folder and comes back to a real file
  // inside it, and must be refused all the same.
  Json requests = Json::array({
      {{"type", "read"}, {"id", 1}, {"rel", "src/Cart.tsx"}},
      plan,
      {{"type", "read"}, {"id", 2}, {"rel", ".env"}},
      {{"type", "read"}, {"id", 3}, {"rel", "../shop-app/src/index.ts"}},
  });
  // Four requests but three expected replies, since the plan gets none. This must be set up before
  // the command starts, because the agent acts while the command is serving.
  cli.backend().control("POST", "/_control/relay/agent", {{"requests", requests}, {"expect", 3}});
  // Held while the agent reads; the cap fails the test rather than hang it.
  script_next(Json::array({journey_step("running", {{"currentPhase", "reading code"}, {"holdUntilServed", 120}}),
                           journey_step("idle", {{"repoSource", {{"kind", "folder"}, {"label", "shop-app"}}}})}));
  CliResult r = cli.run({"journey", "import", "--folder", folder.string(), "--workspace", "team", "--design-system",
                         "vue-kit", "--journey", "Checkout", "--summary", "pay", "--wait", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string id = only_run_id();
  ASSERT_EQ(out_lines(r.out).size(), 2u) << r.out;
  EXPECT_EQ(Json::parse(out_lines(r.out)[1]).at("status"), "idle");

  Json relay = cli.backend().control("GET", "/_control/relay");
  // Exact equality: serving was authorized once, and for this run.
  EXPECT_EQ(relay.at("authorizations"),
            (Json::array({{{"path", "journeyImports:authorizeFolderServe"}, {"runId", id}}})));
  // An ASSERT, because the lookups below need this entry to exist.
  ASSERT_TRUE(relay.at("agents").contains(id)) << relay.dump();
  const Json& agent = relay.at("agents").at(id);
  EXPECT_TRUE(agent.at("done").get<bool>()) << agent.dump();
  const Json& received = agent.at("received");
  // One manifest followed by the replies to the three reads.
  ASSERT_EQ(received.size(), 4u) << received.dump();
  EXPECT_EQ(received[0].at("type"), "manifest");
  std::vector<std::string> listed;
  for (const Json& file : received[0].at("files"))
    listed.push_back(file.at("path").get<std::string>());
  // An exact match on the listing, so `.env` showing up in it would fail here even if its content
  // were never sent.
  EXPECT_EQ(listed, (std::vector<std::string>{"src/Cart.tsx", "src/index.ts"}));
  EXPECT_EQ(received[1].at("id"), 1);
  EXPECT_EQ(received[1].at("status"), "ok");
  EXPECT_EQ(received[1].at("content"), "export const Cart = () => null;\n");
  EXPECT_EQ(received[2].at("id"), 2);  // the plan was never answered
  // Checks just that the read was refused and leaves the exact status open.
  EXPECT_NE(received[2].at("status"), "ok");
  EXPECT_EQ(received[3].at("id"), 3);
  EXPECT_NE(received[3].at("status"), "ok");
  // Searches the full exchange, so the marker would also be found inside a manifest or a refusal.
  EXPECT_EQ(received.dump().find("sk_live"), std::string::npos);
  EXPECT_EQ(all_call_arguments().find(work.path().string()), std::string::npos) << all_call_arguments();
  std::ifstream cart(folder / "src" / "Cart.tsx");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(cart), {}), "export const Cart = () => null;\n");
}

TEST_F(JourneyE2e, SurveyWaitsUntilJourneysArePicked) {
  // `awaiting_pick` ends a survey's wait with exit code 0, although the run still needs the user
  // to choose.
  script_next(Json::array(
      {journey_step("running", {{"currentPhase", "surveying"}}),
       journey_step("awaiting_pick", {{"journeys", Json::array({{{"id", "j1"}, {"name", "Checkout"}, {"summary", "pay"},
                                                         {"estStateCount", 4}, {"picked", false}}})}})}));
  CliResult r = cli.run({"journey", "survey", "acme/shop", "--workspace", "team", "--design-system", "vue-kit",
                         "--wait"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string id = only_run_id();
  EXPECT_EQ(r.err, "→ starting survey run on acme/shop\n→ run id: " + id + "\n→ surveying\n→ awaiting_pick\nRun " + id +
                       "\n  status: awaiting_pick\n  proposed journeys (1):\n    j1  Checkout — pay\n");
  Json created = cli.calls("journeyImports:create").at(0);
  // The absence of `targetedJourney` is what sets a survey apart from an import in the create
  // call.
  EXPECT_FALSE(created.contains("targetedJourney"));
  EXPECT_EQ(created.at("repoSource"), (Json{{"kind", "github"}, {"repo", "acme/shop"}}));

  // Without `--wait` the command returns after creating the run, so a script that never gets past
  // `running` does not hold it.
  script_next(Json::array({journey_step("running")}));
  CliResult json = cli.run({"journey", "survey", "acme/shop", "--workspace", "team", "--design-system", "vue-kit",
                            "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  Json record = Json::parse(json.out);
  EXPECT_EQ(record.at("mode"), "survey");
  EXPECT_EQ(record.at("repo"), "acme/shop");
  EXPECT_EQ(json.err, "");
}

TEST_F(JourneyE2e, PickReportsTheChildRuns) {
  struct Case {
    std::string why;
    Json reply;
    std::vector<std::string> args;
    int exit;
    std::string out;
    std::string err;
  };
  // Entries that are not text are dropped: `["c1", 7]` counts as one child, hence the singular
  // `run`, while zero takes the plural. An empty list is a valid answer with exit code 0, but a
  // reply without `childRunIds` is an error.
  const std::vector<Case> cases = {
      {"a text and a number", {{"childRunIds", Json::array({"c1", 7})}}, {"r_parent", "j1", "j2"}, 0, "c1\n",
       "→ spawned 1 child run\n"},
      {"none", {{"childRunIds", Json::array()}}, {"r_parent", "j1"}, 0, "", "→ spawned 0 child runs\n"},
      {"as JSON", {{"childRunIds", Json::array({"c1", "c2"})}}, {"r_parent", "j1", "--json"}, 0,
       R"({"childRunIds":["c1","c2"],"parentRunId":"r_parent"})" "\n", ""},
      {"no ids in the reply", {{"spawned", 2}}, {"r_parent", "j1"}, 1, "",
       "Error: markJourneysPicked did not return childRunIds\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The reply is set again before each command so that no case depends on the one before it.
    cli.backend().control("POST", "/_control/runs/pick", {{"reply", c.reply}});
    std::vector<std::string> args = {"journey", "pick"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CliResult r = cli.run(args);
    EXPECT_EQ(r.exit_code, c.exit) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // Call 0 belongs to the first case, the one with two journey ids, and shows that they are sent
  // in the order given.
  EXPECT_EQ(cli.calls("journeyImports:markJourneysPicked").at(0),
            (Json{{"parentRunId", "r_parent"}, {"journeyIds", Json::array({"j1", "j2"})}}));
}

TEST_F(JourneyE2e, RefineSendsTheTrimmedTextAndWaits) {
  // The capitals in the id check that it reaches the backend and the output unchanged.
  put_run("R_Mixed", Json::array({journey_step("running", {{"currentPhase", "refining"}}), journey_step("idle")}));
  CliResult r = cli.run({"journey", "refine", "R_Mixed", "  make the header sticky \n", "--wait"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The queued message comes before the wait starts, then one line for the phase and one for the
  // final status. The record has no journey or project, so the summary ends after the status.
  EXPECT_EQ(r.err, "→ refinement queued; worker will re-claim on its next poll\n→ refining\n→ idle\nRun R_Mixed\n"
                   "  status: idle\n");
  EXPECT_EQ(cli.calls("journeyImports:submitRefinement"),
            (std::vector<Json>{{{"runId", "R_Mixed"}, {"text", "make the header sticky"}}}));

  CliResult json = cli.run({"journey", "refine", "R_Mixed", "again", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(json.out, R"({"queued":true,"runId":"R_Mixed"})" "\n");
}

TEST_F(JourneyE2e, StatusOfEachKindOfRun) {
  // `r_nope` is deliberately not created here: the cases below use it as the unknown run.
  put_run("r_failed", Json::array({journey_step("failed", {{"lastError", "boom"}})}));
  put_run("r_pick", Json::array({journey_step("awaiting_pick")}));
  put_run("r_slow", Json::array({journey_step("running", {{"currentPhase", "building states"}})}));
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string out;
    std::string err;
  };
  // Exit codes: 0 for a run in a good state, 1 for a failed one, 3 for an unknown id and 124 for a
  // timeout. `r_slow` has a single `running` step, so it can never finish within its one second.
  // The wording for an unknown run differs between a snapshot and a wait.
  const std::vector<Case> cases = {
      {{"r_nope"}, 3, "", "Run not found: r_nope\n"},
      {{"r_nope", "--json"}, 3, R"({"error":"not_found","runId":"r_nope"})" "\n", ""},
      {{"r_failed"}, 1, "", "Run r_failed\n  status: failed\n  error:  boom\n"},
      {{"r_pick", "--json"}, 0,
       R"({"framework":"vue","hostKind":"server","runId":"r_pick","status":"awaiting_pick","updatedAt":5.0,)"
       R"("workspaceId":"ws_team"})" "\n",
       ""},
      {{"r_slow", "--wait", "--timeout", "1"}, 124, "", "→ building states\n→ timed out after 1s\n"},
      {{"r_slow", "--wait", "--timeout", "1", "--json"}, 124, R"({"error":"timeout","runId":"r_slow"})" "\n", ""},
      {{"r_nope", "--wait"}, 3, "", "→ run not found: r_nope\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args.back() : ""));
    std::vector<std::string> args = {"journey", "status"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CliResult r = cli.run(args);
    EXPECT_EQ(r.exit_code, c.exit) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(JourneyE2e, UsageFaultsComeBeforeTheSession) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string err_start;
  };
  // Exit code 1 marks values the command itself rejects, and 2 a repository combined with
  // `--folder`. In the first case both texts are blank, which fixes the order: `--journey` is
  // reported before `--summary`.
  const std::vector<Case> cases = {
      {{"import", "acme/shop", "--workspace", "team", "--design-system", "x", "--journey", " ", "--summary", " "}, 1,
       "Error: --journey cannot be empty\n"},
      {{"import", "acme/shop", "--workspace", "team", "--design-system", "x", "--journey", "J", "--summary", "\t"}, 1,
       "Error: --summary cannot be empty\n"},
      {{"import", "--workspace", "team", "--design-system", "x", "--journey", "J", "--summary", "S"}, 1,
       "Error: pass a repository (`owner/name`) or `--folder <path>`."},
      {{"import", "not a repo", "--workspace", "team", "--design-system", "x", "--journey", "J", "--summary", "S"}, 1,
       "Error: "},
      {{"import", "acme/shop", "--folder", ".", "--workspace", "team", "--design-system", "x", "--journey", "J",
        "--summary", "S"},
       2, ""},
      {{"pick", "r_parent"}, 1, "Error: Provide at least one journey id\n"},
      {{"refine", "r1", " \n "}, 1, "Error: Refinement text cannot be empty\n"},
      {{"survey", "acme/shop", "--folder", ".", "--workspace", "team", "--design-system", "x"}, 2, ""},
  };
  for (const Case& c : cases) {
    // Reads `args[1]`, so each case needs at least two arguments.
    SCOPED_TRACE(c.args.front() + " " + c.args[1]);
    std::vector<std::string> args = {"journey"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Taken before each command. An unchanged count afterwards shows that the fault was found
    // before any backend call.
    std::size_t before = cli.called_paths().size();
    CliResult r = cli.run(args);
    EXPECT_EQ(r.exit_code, c.exit) << r.err;
    // `rfind` with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << r.err;
    EXPECT_EQ(cli.called_paths().size(), before);
  }
}

}  // namespace
}  // namespace vellumtide::testing
