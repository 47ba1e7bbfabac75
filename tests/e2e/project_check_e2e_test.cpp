// `project check` end to end: a sync folder, a registered design system and
// its live build's bundle in a temporary HOME, the project and the design
// system on the fake backend. The outcome table runs a fake `node` first on
// PATH (it records its input and prints a canned report); one run renders
// with the real embedded script.

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "cli/output.hpp"
#include "tests/e2e/cli_harness.hpp"

namespace vellumtide::testing {
namespace {

namespace fs = std::filesystem;
using json::Json;

// Checks a project's states against a design system bundle on disk and compares exit codes, both
// output forms and what was sent to Node. The constructor lays out a complete arrangement of sync
// folder, project, registered repo and bundle, and each test then breaks or replaces a part of it.
// `fake_node()` puts a stub ahead of the real `node`, and `node_input()` reads back what the stub
// was sent; a test that calls neither uses the real one. All paths derive from `cli`, so it must
// stay the first member.
struct ProjectCheckE2e : ::testing::Test {
  CliEnv cli;
  fs::path sync = cli.home() / "Vellumtide";
  fs::path app = sync / "team" / "app";
  fs::path repo = cli.home() / "src" / "kit";
  fs::path bundle = repo / ".vellumtide-live-build" / "ui" / "dist" / "bundle.js";
  fs::path fake_bin = cli.home() / "fake-bin";

  ProjectCheckE2e() {
    cli.sign_in();
    // `p_up` has a slug that means the parent directory, for the row that must not follow it.
    // `p_vue` exists only on the backend until the Vue test writes its folder.
    cli.seed(Json::parse(R"({
      "workspaces": [{"_id": "ws_team", "name": "Design Team", "slug": "team", "role": "owner"}],
      "projects": [{"_id": "p_app", "slug": "app", "name": "App", "workspaceId": "ws_team"},
                   {"_id": "p_vue", "slug": "shop", "name": "Shop", "workspaceId": "ws_team"},
                   {"_id": "p_up", "slug": "..", "name": "Up", "workspaceId": "ws_team"}],
      "designSystems": [{"_id": "ds_ui", "workspaceId": "ws_team", "name": "UI", "slug": "ui", "yaml": "",
                         "updatedAt": 1}]
    })"));
    write_text(cli.state_dir() / "settings.json", Json{{"folder", sync.string()}}.dump());
    // The second state has an empty id, so the slug must stand in for it. It also uses a component
    // the bundle lacks, which makes it fail in a real render.
    project(app, "react", {{"s_home", "home", "Home", "<Button>Hi</Button>"}, {"", "cart", "Cart", "<Cart />"}});

    write_text(repo / "src" / "index.tsx", "export {};\n");
    write_text(repo / "vellumtide.yaml", "build:\n  framework: react\n  entry: src/index.tsx\n");
    // This file ties the workspace and slug to a manifest inside the repo, and `live-sources.json`
    // below ties them to the repo's place on this machine. The check needs that registration to
    // arrive at `bundle`.
    write_text(repo / ".vellumtide" / "live.json",
               R"({"version": 2, "designSystems": [{"workspaceId": "ws_team", "slug": "ui",
                   "manifestPath": "vellumtide.yaml", "createdAt": 1.0}]})");
    write_text(cli.state_dir() / "live-sources.json",
               Json::array({{{"workspaceId", "ws_team"}, {"slug", "ui"}, {"repoRoot", repo.string()}}}).dump());
    // Exports `Button` and nothing else, so with the real script Home renders and Cart does not.
    write_text(bundle,
               "import { jsx } from 'react/jsx-runtime';\n"
               "export const Button = ({ children }) => jsx('button', { children });\n");
  }

  // `code` becomes the state's own file, named after `slug`; the other three go into
  // `_order.json`.
  struct State {
    std::string id, slug, name, code;
  };
  // Writes a project folder as a sync would leave it. Files from an earlier call are not deleted,
  // but a state that is missing from the new `_order.json` no longer counts, which the test
  // without states relies on.
  void project(const fs::path& folder, const std::string& framework, const std::vector<State>& states) {
    write_text(folder / "project.json", Json{{"designSystemId", "ds_ui"}, {"framework", framework}}.dump());
    Json order = Json::array();
    for (const auto& s : states) {
      order.push_back({{"id", s.id}, {"slug", s.slug}, {"name", s.name}});
      // The framework decides the extension: slug `home` gives `states/home.jsx` for react and
      // `states/home.vue` for vue.
      write_text(folder / "states" / (s.slug + (framework == "vue" ? ".vue" : ".jsx")), s.code);
    }
    write_text(folder / "states" / "_order.json", order.dump());
  }

  // A `node` that keeps its standard input and gives `report` (with the
  // run's key) on descriptor 3, with `exit`; `then` runs before the exit.
  void fake_node(const std::string& report, int exit, const std::string& then = "") {
    // An empty `report` leaves an empty file, and the stub then writes nothing to descriptor 3.
    write_text(fake_bin / "report.json", report);
    // A `--version` probe is answered before standard input is read, so it never overwrites
    // `input.json`. Otherwise the stub takes the key from the input and puts it behind the
    // report's first brace: with key `ab12`, `{"ok":true}` goes out as `{"key":"ab12","ok":true}`.
    // The report must therefore begin with a brace on its first line. Doubled braces are fmt's way
    // to write a single one.
    write_text(fake_bin / "node",
               fmt::format("#!/bin/sh\n"
                           "[ \"$1\" = --version ] && echo v0.0.0 && exit 0\n"
                           "dir=$(dirname \"$0\")\n"
                           "cat > \"$dir/input.json\"\n"
                           "key=$(sed -n 's/.*\"reportKey\":\"\\([0-9a-f]*\\)\".*/\\1/p' \"$dir/input.json\")\n"
                           "[ -s \"$dir/report.json\" ] && sed \"1s/^{{/{{\\\"key\\\":\\\"$key\\\",/\" \"$dir/report.json\" >&3\n"
                           "{}\nexit {}\n",
                           then, exit));
    ::chmod((fake_bin / "node").c_str(), 0755);
    // The stub comes before the real `node`, and the rest of PATH still supplies `sed`, `cat` and
    // `dirname`. Repeated calls only add the same directory again.
    cli.env["PATH"] = fake_bin.string() + ":" + cli.env["PATH"];
  }
  // What the check sent, less the run's key and time budget (checked here).
  Json node_input() {
    Json input = Json::parse(read_text(fake_bin / "input.json"));
    // The stub's `sed` matches lowercase hex digits only, so a key of another form would not reach
    // the report.
    EXPECT_EQ(input["reportKey"].get<std::string>().size(), 32u);
    EXPECT_EQ(input["timeBudgetMs"], 96000);
    input.erase("reportKey");
    input.erase("timeBudgetMs");
    return input;
  }
};

// Each row breaks one thing, runs the command in both output forms and then has the arrangement
// rebuilt, so rows do not depend on each other. A check that could not run exits with 2, a project
// that does not exist with 3.
TEST_F(ProjectCheckE2e, CouldNotRunAndNotFound) {
  fake_node(R"({"ok":true})", 0);
  // The placeholder is filled per row; `fmt::runtime` is needed there because the text is a
  // variable and not a compile-time constant.
  const std::string folder_missing =
      "project folder {} not found. Run `vellumtide sync` and let the project materialise first.";
  // `reason` is the full text expected in both output forms. In the last row the stub exits with 2
  // and prints nothing, so its reason ends right after the colon.
  struct {
    std::string why;
    // Runs just before the two commands and changes files of the fixture in place.
    std::function<void()> arrange;
    std::string project, reason;
    // Whether the JSON answer carries the project's id. Failures up to reading `_order.json` give
    // null; those from `project.json` on give the id.
    bool with_id;
  } cases[] = {
      {"no sync folder", [&] { fs::remove(cli.state_dir() / "settings.json"); }, "team/app",
       "no sync folder is configured. Run `vellumtide sync <folder>` first — the check reads the states from disk.",
       false},
      {"no project folder", [&] { fs::remove_all(app); }, "team/app",
       fmt::format(fmt::runtime(folder_missing), app.string()), false},
      // "..": the folder would be the workspace's; it is never looked at.
      {"a slug that is no folder name", [] {}, "p_up",
       fmt::format(fmt::runtime(folder_missing), (sync / "team" / "..").string()), false},
      {"no order file", [&] { fs::remove(app / "states" / "_order.json"); }, "team/app",
       (app / "states" / "_order.json").string() +
           " not found, so the project's states could not be listed. Run `vellumtide sync` and let the project "
           "materialise first.",
       false},
      {"an order file that is no list", [&] { write_text(app / "states" / "_order.json", "{}"); }, "team/app",
       "reading the project's states from the sync folder: parsing " + (app / "states" / "_order.json").string() +
           ": invalid type: an object, expected an array",
       false},
      {"no design system named",
       [&] { write_text(app / "project.json", R"({"designSystemId": "", "framework": "react"})"); }, "team/app",
       "project.json does not name a design system, so there is nothing to render against.", true},
      {"an array project.json is read positionally", [&] { write_text(app / "project.json", R"(["ds_other"])"); },
       "team/app", "the design system this project points at (ds_other) is not in this workspace.", true},
      {"not registered here", [&] { write_text(cli.state_dir() / "live-sources.json", "[]"); }, "team/app",
       "design system `ui` is not registered on this machine, so there is no local build to render against. "
       "`vellumtide live register` points the daemon at its repo.",
       true},
      {"no bundle built", [&] { fs::remove(bundle); }, "team/app",
       "no locally built bundle at " + bundle.string() +
           ". The check renders against the bundle on disk, so the design system has to have been built on this "
           "machine — `vellumtide live build --wait`, or open the tray and let it rebuild.",
       true},
      {"the script fails", [&] { fake_node("", 2); }, "team/app",
       "render-check reported infra failure (exit 2): ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    c.arrange();
    CliResult human = cli.run({"project", "check", c.project});
    EXPECT_EQ(human.exit_code, 2);
    EXPECT_EQ(human.out, "");
    // Only the end is compared, since a run that gets as far as rendering has already written its
    // progress line to the same stream.
    EXPECT_TRUE(human.err.ends_with("Could not run the render check: " + c.reason + "\n")) << human.err;
    CliResult json = cli.run({"project", "check", c.project, "--json"});
    EXPECT_EQ(json.exit_code, 2);
    // The exact line is compared, so an additional field would fail the row.
    EXPECT_EQ(json.out, vellumtide::cli::json_line(Json{{"outcome", "unavailable"},
                                      {"project", c.project},
                                      {"projectId", c.with_id ? Json(c.project == "p_up" ? "p_up" : "p_app") : Json()},
                                      {"reason", c.reason}}));
    // Restore the fixture for the next row.
    write_text(cli.state_dir() / "settings.json", Json{{"folder", sync.string()}}.dump());
    // Rewrites the whole project, because a row may have removed its folder or only spoiled one
    // file in it.
    project(app, "react", {{"s_home", "home", "Home", "<Button>Hi</Button>"}, {"", "cart", "Cart", "<Cart />"}});
    write_text(cli.state_dir() / "live-sources.json",
               Json::array({{{"workspaceId", "ws_team"}, {"slug", "ui"}, {"repoRoot", repo.string()}}}).dump());
    // Any content will do here: the stub never loads the bundle, it only has to exist.
    write_text(bundle, "export {};\n");
    fake_node(R"({"ok":true})", 0);
  }

  CliResult missing = cli.run({"project", "check", "team/nope"});
  EXPECT_EQ(missing.exit_code, 3);
  EXPECT_EQ(missing.out, "");
  EXPECT_FALSE(missing.err.empty());
  CliResult missing_json = cli.run({"project", "check", "team/nope", "--json"});
  EXPECT_EQ(missing_json.exit_code, 3);
  const Json not_found = Json::parse(missing_json.out);
  EXPECT_EQ(not_found["outcome"], "not_found");
  EXPECT_EQ(not_found["project"], "team/nope");
  // Both forms must give the same reason; comparing them with each other leaves its wording open.
  EXPECT_EQ(missing.err, not_found["reason"].get<std::string>() + "\n");
}

// Follows canned reports through to the text form, the JSON form and the exit code. The stub's own
// exit status agrees with `ok` each time: 0 with true, 1 with false.
TEST_F(ProjectCheckE2e, TheReportAndItsExitCode) {
  // One failed result, but `ok` decides the exit code.
  fake_node(R"({"ok":true,"durationMs":7,"results":[
      {"stateId":"s_home","name":"Home","ok":true},
      {"stateId":"cart","name":"Cart","ok":false,"error":{"message":"Cart is not defined","category":"unknown_component","module":"src/cart.tsx:3:1"}}]})",
            0);
  CliResult mixed = cli.run({"project", "check", "team/app"});
  EXPECT_EQ(mixed.exit_code, 0) << mixed.err;
  // Progress goes to standard error and the results to standard output, so the results can be
  // piped on their own.
  EXPECT_EQ(mixed.err, "→ rendering 2 state(s) against " + bundle.string() + "…\n");
  // The count comes from the single results, one of two, even though the run as a whole passed.
  // The indented line appears only for an error that names a module.
  EXPECT_EQ(mixed.out,
            "  ok    Home\n  FAIL  Cart — Cart is not defined\n        in src/cart.tsx:3:1\n\n"
            "1 of 2 state(s) failed to render.\n");
  // The slug stands in for an empty id; the framework and bundle path as read.
  EXPECT_EQ(node_input(), (Json{{"bundleJsPath", bundle.string()},
                                {"framework", "react"},
                                {"states", Json::array({{{"code", "<Button>Hi</Button>"}, {"name", "Home"}, {"stateId", "s_home"}},
                                                        {{"code", "<Cart />"}, {"name", "Cart"}, {"stateId", "cart"}}})}}));

  CliResult json = cli.run({"project", "check", "team/app", "--json"});
  EXPECT_EQ(json.exit_code, 0);
  // With `--json` the progress line is left out too.
  EXPECT_EQ(json.err, "");
  // Compared as text, which also fixes the alphabetical order of the keys. What the report left
  // out, here Home's error and the fatal error, is written as null.
  EXPECT_EQ(json.out,
            R"({"designSystem":"ui","durationMs":7,"fatal":null,"outcome":"ok","project":"team/app","projectId":"p_app",)"
            R"("states":[{"error":null,"name":"Home","ok":true,"stateId":"s_home"},{"error":{"category":"unknown_component",)"
            R"("message":"Cart is not defined","module":"src/cart.tsx:3:1"},"name":"Cart","ok":false,"stateId":"cart"}]})"
            "\n");

  fake_node(R"json({"ok":false,"results":[{"stateId":"s_home","name":"Home","ok":false,"error":{"message":"m","category":"bundle_load_failed"}},{"stateId":"cart","name":"Cart","ok":false,"error":{"message":"m","category":"bundle_load_failed"}}],"fatal":{"message":"Bundle evaluation threw: boom (in src/a.ts:1:1)","module":"src/a.ts:1:1"}})json",
            1);
  CliResult fatal = cli.run({"project", "check", "team/app"});
  EXPECT_EQ(fatal.exit_code, 1);
  // The module gets a line of its own even when the message already mentions it.
  EXPECT_EQ(fatal.err, "→ rendering 2 state(s) against " + bundle.string() +
                           "…\n\nThe design system's bundle could not be loaded, so no state was rendered.\n"
                           "  Bundle evaluation threw: boom (in src/a.ts:1:1)\n  in src/a.ts:1:1\n");
  // The states are still listed from the report's results, each with its own message, and so all
  // of them count as failed.
  EXPECT_EQ(fatal.out, "  FAIL  Home — m\n  FAIL  Cart — m\n\n2 of 2 state(s) failed to render.\n");
  CliResult fatal_json = cli.run({"project", "check", "team/app", "--json"});
  EXPECT_EQ(fatal_json.exit_code, 1);
  EXPECT_EQ(Json::parse(fatal_json.out)["outcome"], "failed");
  EXPECT_EQ(Json::parse(fatal_json.out)["fatal"],
            (Json{{"message", "Bundle evaluation threw: boom (in src/a.ts:1:1)"}, {"module", "src/a.ts:1:1"}}));
}

TEST_F(ProjectCheckE2e, NoStatesTouchNeitherBundleNorNode) {
  // The stub would fail the check if it were asked to render, and a missing bundle gives exit 2 in
  // the table above. Exit 0 thus shows that neither was needed.
  fake_node(R"({"ok":false})", 1);
  project(app, "react", {});
  fs::remove(bundle);
  CliResult result = cli.run({"project", "check", "team/app"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out,
            "\n0 state(s) rendered. Effects and layout are not covered — this is a server-side render, not a browser.\n");
  // The stub writes this file on every run other than a `--version` probe.
  EXPECT_FALSE(fs::exists(fake_bin / "input.json"));
}

TEST_F(ProjectCheckE2e, AVueProjectSendsItsVueFiles) {
  fake_node(R"({"ok":true,"results":[{"stateId":"s_1","name":"One","ok":true}]})", 0);
  project(sync / "team" / "shop", "vue", {{"s_1", "one", "One", "<template><FancyCard /></template>"}});
  // A decoy with the same slug: if the extension did not follow the framework, this code would be
  // sent instead.
  write_text(sync / "team" / "shop" / "states" / "one.jsx", "<Wrong />");
  // The project is named by its id here, so its folder `shop` has to be found through the slug the
  // backend gives.
  CliResult result = cli.run({"project", "check", "p_vue"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(node_input()["framework"], "vue");
  EXPECT_EQ(node_input()["states"][0]["code"], "<template><FancyCard /></template>");
}

// A report that names other states than were sent is not this run's.
TEST_F(ProjectCheckE2e, AReportOfOtherStatesCouldNotRun) {
  // The stub adds the right key and exits with 0, so the missing second state alone turns this
  // passing report into exit 2.
  fake_node(R"({"ok":true,"results":[{"stateId":"s_home","name":"Home","ok":true}]})", 0);
  CliResult result = cli.run({"project", "check", "team/app"});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_TRUE(result.err.ends_with(
      "Could not run the render check: render-check's report names 1 state(s), not the 2 sent\n"))
      << result.err;
}

// Reads the process's state from Linux's /proc. A process that is gone has no file there, which
// leaves the text empty and the answer false.
bool running(pid_t pid) {
  // A zombie is no longer running: its parent (the program) may be gone.
  const std::string stat = fs::exists(fmt::format("/proc/{}/stat", pid))
                               ? read_text(fmt::format("/proc/{}/stat", pid))
                               : std::string();
  // The state letter stands two places after the parenthesis that closes the process name. In `812
  // (node) S 1` that is index 9, so the state is at 11. The search runs from the end because a
  // name may itself contain a parenthesis.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Ctrl-C ends the command and its checker at once; a command killed
// outright takes its checker along too.
TEST_F(ProjectCheckE2e, AStoppedCommandLeavesNoChecker) {
  // The program can catch SIGINT and clean up after itself, but SIGKILL gives it no such chance,
  // so the checker has to end by other means.
  for (const int sig : {SIGINT, SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig);
    // Without this the wait below would end at once on the previous round's process number.
    fs::remove(fake_bin / "pid");
    // The number is written under another name and then moved, so the file is complete as soon as
    // it appears. `exec` makes the sleep take over the shell's process, and the number stays
    // valid.
    fake_node("", 0, "echo $$ > \"$dir/pid.tmp\" && mv \"$dir/pid.tmp\" \"$dir/pid\" && exec sleep 300");
    CliProcess process({"project", "check", "team/app"}, cli.env);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(fake_bin / "pid") && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(fake_bin / "pid"));
    const pid_t checker = std::stoi(read_text(fake_bin / "pid"));
    // If the checker had never run, the checks after the signal would pass without proving
    // anything.
    ASSERT_TRUE(running(checker));
    process.signal(sig);
    const CliResult result = process.finish(std::chrono::seconds(30));
    if (sig == SIGINT) {
      EXPECT_EQ(result.exit_code, 130) << result.err;
      EXPECT_TRUE(result.err.ends_with("Stopped the render check.\n")) << result.err;
      // No waiting here: by the time the interrupted command has ended, its checker must be gone.
      EXPECT_FALSE(running(checker)) << "the checker outlived the command";
    } else {
      // The harness gives -1 for a command ended by the signal itself, in contrast to the 130 of
      // an orderly stop.
      EXPECT_EQ(result.exit_code, -1);
      // Allows up to 10 seconds, 500 steps of 20 ms, because a killed command cannot wait for its
      // checker to end.
      for (int i = 0; i < 500 && running(checker); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_FALSE(running(checker)) << "the checker outlived the killed command";
    }
  }
}

// No stub is installed, so a real `node` must be on PATH. Cart fails because the bundle has no
// such component, and unlike the canned report above, this one makes the command exit with 1.
TEST_F(ProjectCheckE2e, RendersWithTheEmbeddedScript) {
  CliResult result = cli.run({"project", "check", "team/app"});
  EXPECT_EQ(result.exit_code, 1) << result.err;
  EXPECT_EQ(result.out, "  ok    Home\n  FAIL  Cart — Cart is not defined\n\n1 of 2 state(s) failed to render.\n");

  // Only the state's file changes and `_order.json` still lists it. The second run must read the
  // new code from disk and accept a fragment with two elements.
  write_text(app / "states" / "cart.jsx", "<><Button>A</Button><Button>B</Button></>");
  CliResult json = cli.run({"project", "check", "team/app", "--json"});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  const Json report = Json::parse(json.out);
  EXPECT_EQ(report["outcome"], "ok");
  EXPECT_EQ(report["states"].size(), 2u);
}

}  // namespace
}  // namespace vellumtide::testing
