// `live list|build|status|rm` and `project status` end to end: fixture
// registries, repository records and manifests in a temporary HOME, build
// status scripted on the fake backend, and the streams and exit codes a
// user sees.

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/cli_harness.hpp"

namespace vellumtide::testing {
namespace {

namespace fs = std::filesystem;
using json::Json;

// Runs the `live` commands against three registered repositories: `repo` has a manifest and a
// current record, `legacy` an older record and no manifest, and `gone` is never created on disk.
// The commands combine the registry in the state directory, each repository's
// `.vellumtide/live.json` and the build status scripted through `script_meta`. Tests start signed
// out and call `sign_in_with_workspaces` when they need the backend. `ProjectStatusE2e` further
// down works the same way for `project status`, with render rows in place of builds.
struct LiveE2e : ::testing::Test {
  CliEnv cli;
  // `cli` has to stay declared above these paths: members are initialized in declaration order,
  // and each path starts from its home directory.
  fs::path repo = cli.home() / "src" / "kit";
  fs::path legacy = cli.home() / "src" / "legacy";
  fs::path gone = cli.home() / "src" / "gone";

  LiveE2e() {
    write_text(repo / "src" / "index.tsx", "export {};\n");
    write_text(repo / "vellumtide.yaml", "build:\n  framework: vue\n  entry: src/index.tsx\n");
    // The sidecar the messages speak of. Its entry matches the registry's on both workspace and
    // slug, which lets `live list` find the manifest and read `vue` from it.
    write_text(repo / ".vellumtide" / "live.json",
               R"({"version": 2, "designSystems": [{"workspaceId": "ws_team", "slug": "ui",
                   "manifestPath": "vellumtide.yaml", "createdAt": 1.0}]})");
    // An older writer's entry: no workspaceId.
    write_text(legacy / ".vellumtide" / "live.json",
               R"({"version": 1, "designSystems": [{"slug": "old", "manifestPath": "vellumtide.yaml",
                   "createdAt": 1.0}]})");
    // The order matters to the tests: `live list` prints its rows in this order.
    write_registry({{"ws_team", "ui", repo}, {"ws_team", "old", legacy}, {"ws_lab", "gone", gone}});
  }

  // Replaces the whole registry, so a test can also use it to restore an entry that a command
  // removed. An empty list still writes a file, holding an empty array.
  void write_registry(const std::vector<std::tuple<std::string, std::string, fs::path>>& entries) {
    Json list = Json::array();
    for (const auto& [workspace, slug, root] : entries)
      list.push_back({{"workspaceId", workspace}, {"slug", slug}, {"repoRoot", root.string()}});
    write_text(cli.state_dir() / "live-sources.json", list.dump());
  }

  // Reads the file again on each call, so it shows what the last command left behind.
  Json registry() { return Json::parse(read_text(cli.state_dir() / "live-sources.json")); }

  // Kept out of the constructor because several tests check what the commands do without a
  // session.
  void sign_in_with_workspaces() {
    cli.sign_in();
    cli.seed(Json::parse(R"({
      "workspaces": [{"_id": "ws_team", "name": "Design Team", "slug": "team", "role": "owner"},
                     {"_id": "ws_lab", "name": "Lab", "slug": "lab", "role": "member"}],
      "designSystems": [{"_id": "ds_ui", "workspaceId": "ws_team", "name": "UI", "slug": "ui", "yaml": "",
                         "updatedAt": 1}]
    })"));
  }

  // Successive polls get the replies in order, and the last one keeps being served: a list holding
  // a single `building` reply makes a wait time out. A null reply stands for a design system the
  // backend does not know.
  void script_meta(const std::string& workspace, const std::string& slug, const Json& replies) {
    cli.backend().control("POST", "/_control/live-builds/meta",
                          {{"workspaceId", workspace}, {"slug", slug}, {"replies", replies}});
  }
};

TEST_F(LiveE2e, ListOfflineAndSignedIn) {
  // Still signed out, so workspace ids are shown in place of slugs, under a line that says so.
  CliResult offline = cli.run({"live", "list"});
  EXPECT_EQ(offline.exit_code, 0) << offline.err;
  const std::string header =
      "WORKSPACE                SLUG                 FW     MANIFEST                     REPO\n";
  // One row for each condition. The record in `legacy` does name `old`, but an entry without a
  // workspace id does not count as a match. `gone` has neither a record nor a directory, so its
  // path is marked as missing.
  EXPECT_EQ(offline.out, "(offline — workspace ids shown for unresolved entries)\n" + header +
                             "ws_team                  ui                   vue    vellumtide.yaml              " +
                             repo.string() + "\n" +
                             "ws_team                  old                  ?      (slug not in sidecar)        " +
                             legacy.string() + "\n" +
                             "ws_lab                   gone                 ?      (no sidecar)                 " +
                             gone.string() + " (missing!)\n");

  sign_in_with_workspaces();
  CliResult online = cli.run({"live", "list"});
  // The header must now be the very first text, which proves that the offline line is gone, and
  // `ws_team` is shown as `team`.
  EXPECT_EQ(online.out.rfind(header + "team                     ui ", 0), 0u) << online.out;

  write_registry({});
  CliResult empty = cli.run({"live", "list"});
  EXPECT_EQ(empty.out,
            "No `kind: live` design systems registered on this machine.\nRun `vellumtide live register` from a repo "
            "to register one.\n");
  // Broken JSON is reported as an error with exit code 1 and not taken for an empty registry.
  write_text(cli.state_dir() / "live-sources.json", "{");
  CliResult broken = cli.run({"live", "list"});
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_EQ(broken.err.rfind("Error: reading local-sources registry\n", 0), 0u) << broken.err;
}

TEST_F(LiveE2e, BuildNudgesTheDaemon) {
  fs::path manifest = repo / "vellumtide.yaml";
  // Moves the manifest's time an hour back so that the touch is sure to give a later one. Without
  // this, both times could fall within the same tick of a coarse file system clock.
  fs::last_write_time(manifest, fs::last_write_time(manifest) - std::chrono::hours(1));
  auto before = fs::last_write_time(manifest);

  CliResult quiet = cli.run({"live", "build", "--slug", "ui", "--json"});
  EXPECT_EQ(quiet.exit_code, 0) << quiet.err;
  // With `--json` and no `--wait` there is no outcome to report, so a successful nudge prints
  // nothing.
  EXPECT_EQ(quiet.out, "");
  EXPECT_GT(fs::last_write_time(manifest), before);
  // Besides touching the manifest, the nudge leaves a request file named from the workspace id and
  // the slug, joined by two underscores.
  EXPECT_TRUE(fs::exists(cli.state_dir() / "live-build-requests" / "ws_team__ui"));

  CliResult human = cli.run({"live", "build", "--slug", "ui", "--workspace", "ws_team"});
  EXPECT_EQ(human.out, "✓ Nudged build for `ui` (touched " + manifest.string() +
                           ").\n  Watch <sync-folder>/<workspace>/_design-systems/_status.md for build progress.\n  If "
                           "nothing happens within a few seconds, the daemon may not be running — start `vellumtide "
                           "sync <folder>` or the tray.\n");

  // Signed out: the nudge happens, then the wait refuses.
  CliResult wait = cli.run({"live", "build", "--slug", "ui", "--wait"});
  EXPECT_EQ(wait.exit_code, 1);
  // The confirmation is already on stdout when the missing session is reported on stderr, so exit
  // code 1 here does not mean that nothing was nudged.
  EXPECT_EQ(wait.out.rfind("✓ Nudged build for `ui`", 0), 0u) << wait.out;
  EXPECT_EQ(wait.err.rfind("Error: `--wait` needs a signed-in session — run `vellumtide login` first\n", 0), 0u)
      << wait.err;

  // `tema` cannot be resolved, so the command falls back to the slug, which is registered once,
  // and succeeds. The note goes to stderr and appears even with `--json`.
  CliResult typo = cli.run({"live", "build", "--slug", "ui", "--workspace", "tema", "--json"});
  EXPECT_EQ(typo.exit_code, 0);
  EXPECT_EQ(typo.err, "Note: workspace `tema` could not be resolved; matching by slug alone.\n");

  // `ws_team` is an id found in the registry, so no fallback happens and the error names the
  // workspace too.
  CliResult none = cli.run({"live", "build", "--slug", "nope", "--workspace", "ws_team"});
  EXPECT_EQ(none.err,
            "Error: No registry entry matches slug `nope` in workspace `ws_team`.\nRun `vellumtide live list` to see "
            "what's registered.\n");
  // With the same slug under two workspaces, the command refuses to choose and lists both ids in
  // registry order.
  write_registry({{"ws_team", "ui", repo}, {"ws_lab", "ui", repo}});
  CliResult twice = cli.run({"live", "build", "--slug", "ui"});
  EXPECT_EQ(twice.err,
            "Error: Slug `ui` is registered against multiple workspaces (ws_team, ws_lab). Pass `--workspace "
            "<id-or-slug>` to disambiguate.\n");
}

TEST_F(LiveE2e, RemoveKeepsOrStripsTheRepositoryRecord) {
  const std::string note =
      "\nNote: the design system `ui` itself still exists on the server. Delete it from the editor UI if you want it "
      "gone for collaborators too — the daemon will no longer publish updates from this machine.\n";
  // Run without signing in: the command changes files on this machine, and its note says that the
  // server's copy stays.
  CliResult kept = cli.run({"live", "rm", "--slug", "ui", "--keep-sidecar"});
  EXPECT_EQ(kept.exit_code, 0) << kept.err;
  EXPECT_EQ(kept.out, "✓ Removed registry entry for slug `ui`.\n" + note);
  // One of the three entries is gone, and the other two are untouched.
  EXPECT_EQ(registry().size(), 2u);
  EXPECT_NE(read_text(repo / ".vellumtide" / "live.json").find("\"ui\""), std::string::npos);

  // The first removal took the entry out of the registry, so it is put back. The sidecar still
  // holds the slug because of `--keep-sidecar`.
  write_registry({{"ws_team", "ui", repo}});
  fs::path sidecar = repo / ".vellumtide" / "live.json";
  CliResult stripped = cli.run({"live", "rm", "--slug", "ui"});
  EXPECT_EQ(stripped.out, "✓ Removed registry entry for slug `ui`.\n✓ Stripped slug from sidecar at " +
                              sidecar.string() + ".\n" + note);
  // The search includes the quotes, so it matches the slug as a complete JSON string and not as
  // part of a longer word.
  EXPECT_EQ(read_text(sidecar).find("\"ui\""), std::string::npos);
  EXPECT_TRUE(registry().empty());

  // Removing a slug that is no longer registered is an error, not a silent success.
  CliResult again = cli.run({"live", "rm", "--slug", "ui"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err,
            "Error: No registry entry matches slug `ui`.\nRun `vellumtide live list` to see what's registered.\n");
}

TEST_F(LiveE2e, StatusSnapshots) {
  sign_in_with_workspaces();
  // All ages are offsets from this one moment. They are printed in whole minutes or hours, so the
  // seconds the test itself takes do not change the text: 120,000 ms stays `2 minutes ago` for
  // almost another minute.
  const double now = now_ms();
  // The detail has four lines, the first ending in `\r\n`. The output shows the first three,
  // without the carriage return.
  Json failed = {{"_id", "ds_ui"},
                 {"slug", "ui"},
                 {"lastBuild",
                  {{"attemptId", "a1"},
                   {"startedAtMs", now - 10'000},
                   {"phase", "bundle"},
                   {"status", "failed"},
                   {"publisherKind", "desktop"},
                   {"error",
                    {{"title", "Vite failed"},
                     {"detail", "one\r\ntwo\nthree\nfour"},
                     {"suggestion", "check the entry"},
                     {"logPath", "/tmp/b.log"}}}}}};
  Json building = {{"_id", "ds_ui"},
                   {"slug", "ui"},
                   {"lastBuild",
                    {{"attemptId", "a2"}, {"startedAtMs", now - 120'000}, {"phase", "install"}, {"status", "building"},
                     {"publisherKind", "desktop"}}}};
  // There is no `completedAtMs`, so the `completed 3 hours ago` in the output is worked out from
  // `startedAtMs`.
  Json ok = {{"_id", "ds_ui"},
             {"slug", "ui"},
             {"publishedAt", 5.0},
             {"lastBuild",
              {{"attemptId", "a3"}, {"startedAtMs", now - 3 * 3'600'000.0}, {"phase", "publish"}, {"status", "ok"},
               {"publisherKind", "desktop"}}}};
  // Without a `lastBuild` the command falls back to the publish time: 7,200,000 ms is two hours.
  // The reply names no publisher, and the output then says `desktop`.
  Json never = {{"_id", "ds_ui"}, {"slug", "ui"}, {"publishedAt", now - 7'200'000}};
  struct Case {
    Json reply;
    std::string out;
  };
  const Case cases[] = {
      {failed,
       "`ui`: failed.\n  Vite failed\n    one\n    two\n    three\n  suggestion: check the entry\n  log: /tmp/b.log\n"},
      {building, "`ui`: building (phase `install`, started 2 minutes ago).\n"},
      {ok, "`ui`: ok (phase `publish`, completed 3 hours ago).\n"},
      {never, "`ui`: no build observed yet.\n   Last publish (pre-lastBuild): 2 hours ago by desktop\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    script_meta("ws_team", "ui", Json::array({c.reply}));
    CliResult r = cli.run({"live", "status", "--slug", "ui"});
    // A snapshot exits with 0 even when the build it describes has failed.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  // Registered once here: no workspace listing needed.
  std::size_t listings = cli.calls("workspaces:list").size();
  script_meta("ws_team", "ui", Json::array({ok}));
  CliResult json = cli.run({"live", "status", "--slug", "ui", "--json"});
  // The count has not moved, so the workspace id came from the registry and not from the backend.
  EXPECT_EQ(cli.calls("workspaces:list").size(), listings);
  // `lastBuild` is passed through as it came. The `publisherKind` at the top level is null because
  // this reply has one only inside `lastBuild`.
  EXPECT_EQ(Json::parse(json.out),
            (Json{{"designSystemId", "ds_ui"},
                  {"lastBuild", ok["lastBuild"]},
                  {"publishedAt", 5.0},
                  {"publisherKind", nullptr},
                  {"slug", "ui"},
                  {"workspaceId", "ws_team"}}));
  // Comparing parsed values does not show how a number was written, so the text is checked for
  // `5.0` as well.
  EXPECT_NE(json.out.find("\"publishedAt\":5.0,"), std::string::npos) << json.out;

  script_meta("ws_team", "ui", Json::array({nullptr}));
  CliResult gone_json = cli.run({"live", "status", "--slug", "ui", "--json"});
  // Exit code 3 means not found. With `--json` the answer goes to stdout as a record; without it a
  // message goes to stderr, naming the workspace by id although the slug `team` was passed.
  EXPECT_EQ(gone_json.exit_code, 3);
  EXPECT_EQ(gone_json.out, "{\"found\":false,\"slug\":\"ui\"}\n");
  CliResult gone = cli.run({"live", "status", "--slug", "ui", "--workspace", "team"});
  EXPECT_EQ(gone.exit_code, 3);
  EXPECT_EQ(gone.err, "Design system `ui` not found in workspace `ws_team`.\n");

  // Not registered here: searched across workspaces.
  CliResult nowhere = cli.run({"live", "status", "--slug", "elsewhere"});
  EXPECT_EQ(nowhere.exit_code, 3);
  EXPECT_EQ(nowhere.err, "Design system `elsewhere` not found in any workspace you can access.\n");
  CliResult unknown = cli.run({"live", "status", "--slug", "ui", "--workspace", "nope"});
  // An unknown workspace is a wrong argument and gives 1, unlike the 3 for a design system that
  // cannot be found.
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.err, "Error: Workspace `nope` not found among your accessible workspaces.\n");
}

TEST_F(LiveE2e, StatusAndBuildWaits) {
  sign_in_with_workspaces();
  const double now = now_ms();
  Json building = {{"_id", "ds_ui"},
                   {"slug", "ui"},
                   {"lastBuild",
                    {{"attemptId", "a1"}, {"startedAtMs", now}, {"phase", "install"}, {"status", "building"}}}};
  // Starts as a copy, so it keeps attempt `a1` and its start time: the same build, now finished
  // 2,500 ms later.
  Json ok = building;
  ok["lastBuild"]["status"] = "ok";
  ok["lastBuild"]["completedAtMs"] = now + 2500;
  ok["publishedAt"] = now + 2500;
  // Two polls see the build running and the third sees it finished, so the command has to keep
  // polling to get its result.
  script_meta("ws_team", "ui", Json::array({building, building, ok}));
  CliResult done = cli.run({"live", "status", "--slug", "ui", "--wait"});
  EXPECT_EQ(done.exit_code, 0) << done.err;
  // After a wait the output gives the build's duration, 2.5 s from start to completion, where a
  // snapshot gives its age.
  EXPECT_EQ(done.out, "`ui`: ok (2.5s).\n");
  EXPECT_EQ(done.err, "");

  // Nothing happens and nothing runs the builds: a new attempt never comes.
  script_meta("ws_team", "ui", Json::array({ok}));
  // The status is already `ok`, but for attempt `a1`, which was there before the nudge. `build
  // --wait` needs a new attempt, so the old result does not count and the two seconds run out with
  // `no-daemon`.
  CliResult no_daemon = cli.run({"live", "build", "--slug", "ui", "--wait", "--timeout", "2", "--json"});
  EXPECT_EQ(no_daemon.exit_code, 124) << no_daemon.err;
  EXPECT_EQ(no_daemon.out.rfind("{\"elapsedSecs\":2,\"outcome\":\"no-daemon\",\"slug\":\"ui\",\"workspaceId\":\"ws_team\"}\n",
                                0),
            0u)
      << no_daemon.out;
  EXPECT_EQ(no_daemon.err, "");

  // Here a build is in progress but never ends, so the wait stops at its limit with 124 and a
  // message on stderr.
  script_meta("ws_team", "ui", Json::array({building}));
  CliResult timeout = cli.run({"live", "status", "--slug", "ui", "--wait", "--timeout", "1"});
  EXPECT_EQ(timeout.exit_code, 124);
  EXPECT_EQ(timeout.err, "Timed out after 1s waiting for `ui` to reach a terminal state.\n");
}

// Signed in from the start with one project, which the commands address as `team/app` and the
// backend as `p_app`.
struct ProjectStatusE2e : ::testing::Test {
  CliEnv cli;

  ProjectStatusE2e() {
    cli.sign_in();
    cli.seed(Json::parse(R"({
      "workspaces": [{"_id": "ws_team", "name": "Design Team", "slug": "team", "role": "owner"}],
      "projects": [{"_id": "p_app", "slug": "app", "name": "App", "workspaceId": "ws_team"}]
    })"));
  }

  // Sends the project's complete set of rows. A state left out of the array is gone afterwards,
  // which the last wait below relies on.
  void rows(const Json& rows) {
    cli.backend().control("POST", "/_control/projects/render-rows", {{"projectId", "p_app"}, {"rows", rows}});
  }
};

TEST_F(ProjectStatusE2e, SnapshotAndWaits) {
  CliResult empty = cli.run({"project", "status", "team/app"});
  EXPECT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_EQ(empty.out,
            "No state-render rows observed yet. Open the project in the editor or save a state file to surface "
            "daemon-side parse status.\n");
  // Asking for a single state changes the message: it speaks about that state instead of the whole
  // project.
  EXPECT_EQ(cli.run({"project", "status", "team/app", "--state", "home"}).out, "state `home`: no errors observed.\n");

  // One state with a parse error, one with a runtime error and a hint, and one without errors. The
  // plain snapshot lists the first two and says nothing about `done`.
  Json broken = Json::parse(R"([
    {"stateId": "home", "reportedAt": 10, "parseError": {"message": "Unexpected token", "line": 3}},
    {"stateId": "cart", "reportedAt": 11,
     "runtimeError": {"message": "useTheme outside provider", "hintTitle": "Wrap it in a frame"}},
    {"stateId": "done", "reportedAt": 12}
  ])");
  rows(broken);
  CliResult snapshot = cli.run({"project", "status", "team/app"});
  EXPECT_EQ(snapshot.exit_code, 0);
  EXPECT_EQ(snapshot.out,
            "state `home`:\n  parse: Unexpected token\nstate `cart`:\n  runtime: useTheme outside provider\n    Wrap it "
            "in a frame\n");
  CliResult json = cli.run({"project", "status", "team/app", "--json", "--state", "home"});
  // `--state` filters the rows. Fields absent from a report are written as null, here `column` and
  // `runtimeError`, and the line number 3 is printed as `3.0`.
  EXPECT_EQ(json.out,
            "{\"hasFreshPresence\":false,\"projectId\":\"p_app\",\"rows\":[{\"parseError\":{\"column\":null,\"line\":3.0,"
            "\"message\":\"Unexpected token\"},\"reportedAt\":10.0,\"runtimeError\":null,\"stateId\":\"home\"}]}\n");

  // Nothing newer than the baseline arrives.
  CliResult timeout = cli.run({"project", "status", "team/app", "--wait", "--timeout", "1"});
  // `home` and `cart` already have errors when the wait begins, yet it times out, since rows that
  // are part of the baseline do not end it.
  EXPECT_EQ(timeout.exit_code, 124);
  EXPECT_EQ(timeout.err,
            "Timed out waiting for state-render signal on project `team/app`. `--wait` blocks for a FRESH report, so a "
            "project nobody has edited produces nothing to wait for.\n\nThe static check is in `<project>/_status.md` "
            "regardless — the daemon rewrites it after every save. To render every state headlessly and see what "
            "throws, run `vellumtide project check team/app`. To make this verb report, open the project in a browser "
            "or save a state file to nudge the daemon.\n");
  CliResult timeout_json = cli.run({"project", "status", "team/app", "--wait", "--timeout", "1", "--json"});
  EXPECT_EQ(timeout_json.out, "{\"outcome\":\"timeout\",\"projectId\":\"p_app\"}\n");

  // A fresh failing report during the wait.
  // Changed once the baseline and a first poll have been read.
  std::size_t before = cli.calls("stateRenderStatus:listForProject").size();
  // Started in the background, so that the test can change the rows while the command is waiting.
  CliProcess waiting({"project", "status", "team/app", "--wait", "--timeout", "30"}, cli.env);
  // The count includes calls from earlier commands, hence `before + 2`. If the rows changed too
  // soon, the new report would become part of the baseline and never end the wait. The loop gives
  // up after 400 pauses of 50 ms, about 20 s, which is below the command's own 30 s.
  for (int i = 0; i < 400 && cli.calls("stateRenderStatus:listForProject").size() < before + 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Raises the report time of `cart` from 11 to 20. `home` stays at 10, so the verdict names
  // `cart` alone although both have errors.
  broken[1]["reportedAt"] = 20;
  rows(broken);
  CliResult failed = waiting.finish();
  EXPECT_EQ(failed.exit_code, 1) << failed.err;
  EXPECT_EQ(failed.out, "state `cart`: failed.\n  runtime: useTheme outside provider\n");

  // A baseline state deleted meanwhile ends the wait clean.
  std::size_t seen = cli.calls("stateRenderStatus:listForProject").size();
  CliProcess clean({"project", "status", "team/app", "--wait", "--json", "--timeout", "30"}, cli.env);
  // The same handshake as above, counted from `seen`. The baseline now holds `home`, `cart` and
  // `done`.
  for (int i = 0; i < 400 && cli.calls("stateRenderStatus:listForProject").size() < seen + 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Index 2 is `done`. The verdict is `ok` although the two remaining rows carry errors, because
  // neither has a newer report than the baseline. No single state decided the result, so `state`
  // is null.
  broken.erase(2);
  rows(broken);
  CliResult verdict = clean.finish();
  EXPECT_EQ(verdict.exit_code, 0) << verdict.err;
  EXPECT_EQ(verdict.out, "{\"outcome\":\"ok\",\"projectId\":\"p_app\",\"state\":null}\n");
}

}  // namespace
}  // namespace vellumtide::testing
