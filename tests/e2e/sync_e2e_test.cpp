// `vellumtide sync` and `project resync` end to end: the built program
// against the fake backend, a real sync folder, Ctrl-C as the user sends it.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/encoding.hpp"
#include "core/base/text.hpp"
#include "core/checks/agent_docs.hpp"
#include "tests/e2e/cli_harness.hpp"

namespace vellumtide::testing {
namespace {

namespace fs = std::filesystem;
using json::Json;

// The tests wait for this exact text before they send a signal. If the program's wording changes,
// this must change with it, or each wait runs into its 60-second limit.
constexpr std::string_view kBanner =
    "\nSync running. Edit files here or in the browser — changes propagate.\n"
    "Deleting a project/workspace in the browser archives its local folder under `_archived/`.\n"
    "Press Ctrl+C to stop.\n\n";

// Signing in and seeding are left to each test, because some check what happens without a session
// or with no projects at all.
struct SyncE2e : ::testing::Test {
  CliEnv cli;
  // Built from cli.home(), so it must stay declared after cli. The space in the name checks that
  // the path is handled as one piece.
  fs::path root = cli.home() / "work" / "sync root";  // missing, parents too

  void seed_directory() {
    cli.seed(Json::parse(R"({
      "workspaces": [
        {"_id": "ws_team", "name": "Design Team", "slug": "team", "role": "owner"},
        {"_id": "ws_lab", "name": "Lab", "slug": "lab", "role": "member"},
        {"_id": "ws_up", "name": "Up", "slug": "..", "role": "member"},
        {"_id": "ws_esc", "name": "Title", "slug": "\u001b]0;owned\u0007", "role": "member"}
      ],
      "projects": [
        {"_id": "p_site", "slug": "site", "name": "Marketing site", "workspaceId": "ws_team"},
        {"_id": "p_app", "slug": "app", "name": "App", "workspaceId": "ws_team"},
        {"_id": "p_x", "slug": "x", "name": "Experiment", "workspaceId": "ws_lab"},
        {"_id": "p_button", "slug": "component-button", "name": "Button", "workspaceId": "ws_team",
         "componentContext": {"designSystemId": "ds_core", "componentName": "Button",
                              "componentSourcePath": "src/Button.tsx"}},
        {"_id": "p_up", "slug": "..", "name": "Up", "workspaceId": "ws_team"},
        {"_id": "p_up_ws", "slug": "y", "name": "Up too", "workspaceId": "ws_up"},
        {"_id": "p_esc", "slug": "red\u001b[31m", "name": "Red", "workspaceId": "ws_team"}
      ],
      "designSystems": [
        {"_id": "ds_core", "workspaceId": "ws_team", "name": "Core", "slug": "core", "yaml": "name: Core\n",
         "updatedAt": 1}
      ]
    })"));
    // Only the projects that can get a folder need a body. Each has one state, such as p_site_s1,
    // whose code becomes a file that later tests edit.
    for (const char* id : {"p_site", "p_app", "p_x", "p_button"}) {
      Json state = {{"id", std::string(id) + "_s1"}, {"name", "Cart"}, {"code", "<div>Cart</div>"}};
      cli.backend().control("POST", "/_control/projects/body",
                            {{"projectId", id}, {"body", {{"meta", {{"name", id}}}, {"states", Json::array({state})}}}});
    }
  }

  // Runs `sync` until its banner, then Ctrl-C.
  CliResult sync_until_banner(const std::vector<std::string>& args) {
    // Waiting for the banner puts the interrupt after the projects are materialised, so callers
    // can check the files once this returns.
    CliProcess process(args, cli.env);
    process.read_until(std::string(kBanner), std::chrono::seconds(60));
    process.signal(SIGINT);
    return process.finish();
  }
};

TEST_F(SyncE2e, ASyncRunMaterialisesEveryWorkspaceAndProjectAndStopsOnCtrlC) {
  cli.sign_in();
  seed_directory();
  CliResult r = sync_until_banner({"sync", root.string()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The path can be resolved only now, since sync itself creates the folder. The program prints
  // and stores this canonical form.
  const fs::path canonical = fs::canonical(root);

  // These lines are looked up without regard to order, so the projects may finish in any sequence.
  // The count of 7 includes the three projects that are refused a folder later.
  const std::string expected_lines[] = {
      "Fetching accessible projects...\n",
      "Found 7 project(s) to materialize into " + canonical.string() + ".\n",
      "  ✓ workspace `team` design-system sync\n",
      "  ✓ workspace `lab` design-system sync\n",
      "Materializing 7 project(s)...\n",
      "  ✓ team/site (Marketing site)\n",
      "  ✓ team/app (App)\n",
      "  ✓ lab/x (Experiment)\n",
      "  ✓ team/component-button (Button)\n",
      std::string(kBanner),
      "\nShutting down...\n",
  };
  std::size_t at = 0;
  for (const std::string& line : expected_lines) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n--- in ---\n" << r.out;
  }
  // The fixed order: the counts, then the workspaces one by one, then the
  // projects, the banner and the shutdown.
  for (const char* in_order : {"Fetching", "Found 7", "workspace `team`", "workspace `lab`", "Materializing",
                               "Sync running", "Shutting down", "bye"}) {
    // Each search starts at the previous hit, so a text that appears only before its predecessor
    // is not found and the test stops there.
    std::size_t next = r.out.find(in_order, at);
    ASSERT_NE(next, std::string::npos) << in_order << " out of order in\n" << r.out;
    at = next;
  }

  EXPECT_EQ(read_text(canonical / "AGENTS.md"), agent_docs::sync_root_agents_md());
  // The local backend serves the record the program expects: no fallback.
  EXPECT_EQ(r.out.find("[agent-docs]"), std::string::npos) << r.out;
  EXPECT_EQ(read_text(canonical / "CLAUDE.md"), "See AGENTS.md.\n");
  EXPECT_EQ(read_text(canonical / "team" / "_design-systems" / "core.yaml"), "name: Core\n");
  EXPECT_TRUE(fs::exists(canonical / "lab" / "_design-systems"));
  for (const char* project : {"team/site", "team/app", "lab/x", "team/component-button"}) {
    SCOPED_TRACE(project);
    EXPECT_TRUE(fs::exists(canonical / project / "project.json"));
    EXPECT_TRUE(fs::exists(canonical / project / "states" / "_order.json"));
  }
  // After this first run the component marker is still pending and names no design system, even
  // though core.yaml is already in the same workspace folder.
  Json marker = Json::parse(read_text(canonical / "team" / "component-button" / "_component.json"));
  EXPECT_EQ(marker.at("designSystemSlug"), nullptr);
  EXPECT_EQ(marker.at("pending"), true);
  EXPECT_FALSE(fs::exists(canonical / "_archived"));
  // Slugs that cannot be folder names get no folder, here or above.
  EXPECT_NE(r.out.find("project p_up has the folder name \"..\", which is not a single file name, so it cannot be a "
                       "folder name"),
            std::string::npos);
  EXPECT_NE(r.out.find("workspace ws_up has the slug \"..\", which is not a single file name, so it cannot be a "
                       "folder name"),
            std::string::npos);
  // Nor do slugs holding terminal controls, named escaped; no raw ESC is printed.
  EXPECT_NE(r.out.find("project p_esc has the folder name \"red\\u{1b}[31m\", which holds control characters"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("workspace ws_esc has the slug \"\\u{1b}]0;owned\\u{7}\", which holds control characters"),
            std::string::npos)
      << r.out;
  // Both streams are searched, since one raw escape character in either would reach the user's
  // terminal.
  EXPECT_EQ((r.out + r.err).find('\x1b'), std::string::npos);
  // Walks the whole tree, so a control character in any file or folder name is caught, not just in
  // the names seeded here.
  for (const auto& entry : fs::recursive_directory_iterator(canonical))
    EXPECT_FALSE(text::has_control_character(entry.path().filename().string())) << entry.path();
  // This one search covers both "(Up)" and "(Up too)", the endings that success lines for p_up and
  // p_up_ws would have.
  EXPECT_EQ(r.out.find("(Up"), std::string::npos);
  // Project y in the workspace with slug ".." would resolve to a folder next to the root. Listing
  // the parent shows such an escape, and the check after it covers y landing inside the root.
  std::vector<std::string> beside_root;
  for (const auto& entry : fs::directory_iterator(canonical.parent_path()))
    beside_root.push_back(entry.path().filename().string());
  EXPECT_EQ(beside_root, std::vector<std::string>{"sync root"});
  EXPECT_FALSE(fs::exists(canonical / "y"));

  // Sync saves its folder in the config, and project resync later depends on that setting.
  CliResult stored = cli.run({"config", "get", "sync-folder"});
  EXPECT_EQ(stored.out, canonical.string() + "\n");
}

// The session is checked first: the command fails before it creates the folder or sends a request.
TEST_F(SyncE2e, WithoutASessionNothingIsTouched) {
  CliResult r = cli.run({"sync", root.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: Not signed in. Run `vellumtide login` first.\n");
  EXPECT_FALSE(fs::exists(root));
  EXPECT_TRUE(cli.called_paths().empty());
}

TEST_F(SyncE2e, TheRemoteAgentsDocumentIsUsedOnlyWhenThisVersionMayUseIt) {
  cli.sign_in();
  struct Case {
    std::string why;
    Json reply;
    bool remote;
  };
  // The first case sits on the boundary, so 3.7.4 has to match the version of the program under
  // test. A reply with no minimum counts as not allowed, and the built-in text is written instead.
  const Case cases[] = {
      {"equal minimum", {{"content", "# Remote\n"}, {"minBinaryVersion", "3.7.4"}}, true},
      {"newer minimum", {{"content", "# Remote\n"}, {"minBinaryVersion", "4.0.0"}}, false},
      {"no minimum", {{"content", "# Remote\n"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Starts each case without files, so AGENTS.md cannot be left over from the case before.
    fs::remove_all(root);
    cli.backend().control("POST", "/_control/sync-root", c.reply);
    CliResult r = sync_until_banner({"sync", root.string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(read_text(root / "AGENTS.md"), c.remote ? "# Remote\n" : agent_docs::sync_root_agents_md());
    EXPECT_EQ(r.out.find("Found 0 project(s)") != std::string::npos, true);
  }
  // A document that already holds the text is left alone.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
  // The last case left the built-in text in place and the backend still gives the same reply, so
  // the next run wants identical content. A date one day back makes even a rewrite of the same
  // bytes show up.
  fs::last_write_time(root / "AGENTS.md", old_time);
  fs::last_write_time(root / "CLAUDE.md", old_time);
  CliResult again = sync_until_banner({"sync", root.string()});
  ASSERT_EQ(again.exit_code, 0);
  EXPECT_EQ(fs::last_write_time(root / "AGENTS.md"), old_time);
  EXPECT_EQ(fs::last_write_time(root / "CLAUDE.md"), old_time);
}

TEST_F(SyncE2e, OneSyncPerFolderAndStatusSeesIt) {
  cli.sign_in();
  seed_directory();
  // Held as a process of its own instead of through sync_until_banner, because it must keep
  // running while the other commands meet its lock.
  CliProcess first({"sync", root.string()}, cli.env);
  first.read_until(std::string(kBanner), std::chrono::seconds(60));
  const fs::path canonical = fs::canonical(root);

  CliResult status = cli.run({"sync", "status"});
  EXPECT_EQ(status.exit_code, 0) << status.out;
  EXPECT_TRUE(status.out.starts_with("Vellumtide daemon: running (pid ")) << status.out;
  EXPECT_NE(status.out.find(", cli "), std::string::npos) << status.out;
  // Only what really has a folder is counted: 4 of the 7 seeded projects, in 2 of the 4
  // workspaces.
  EXPECT_NE(status.out.find("Projects       4 synced in 2 workspaces"), std::string::npos) << status.out;
  // The heartbeat carries what holds edits back: nothing here.
  CliResult status_json = cli.run({"sync", "status", "--json"});
  EXPECT_EQ(Json::parse(status_json.out)["daemon"]["syncTroubles"],
            Json::parse(R"({"badRows":0,"pushStopped":[],"refusedAppends":0})"))
      << status_json.out;

  // The expected text stops before the process id, which differs on each run.
  const std::string refusal = "Error: " + canonical.string() +
                              " is already being synced by another `vellumtide sync` (pid ";
  // The empty stdout shows that the lock is checked before even the first "Fetching" line is
  // printed.
  CliResult second = cli.run({"sync", root.string()});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_TRUE(second.err.starts_with(refusal)) << second.err;
  EXPECT_EQ(second.out, "");
  // Resync takes the same lock as sync, so it is refused too while the first process runs. It
  // finds the folder through the setting that process saved.
  CliResult resync = cli.run({"project", "resync", "team/site"});
  EXPECT_EQ(resync.exit_code, 1);
  EXPECT_TRUE(resync.err.starts_with(refusal)) << resync.err;

  first.signal(SIGINT);
  EXPECT_EQ(first.finish().exit_code, 0);
  // Status reports through its exit code as well: 0 while a sync runs and 1 when there is none.
  CliResult stopped = cli.run({"sync", "status"});
  EXPECT_EQ(stopped.exit_code, 1);
  EXPECT_TRUE(stopped.out.starts_with("Vellumtide daemon: not running (no heartbeat)\n")) << stopped.out;
  // The lock went with the process.
  EXPECT_EQ(sync_until_banner({"sync", root.string()}).exit_code, 0);
}

// `systemctl stop` sends SIGTERM, a closed terminal SIGHUP: each stops sync
// the way Ctrl-C does, with the final rescan and exit code 0.
TEST_F(SyncE2e, SigtermAndSighupStopAsCtrlCDoes) {
  cli.sign_in();
  seed_directory();
  // Both rounds use the same folder, so the second one starts only if the first released its lock.
  for (int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    CliProcess sync({"sync", root.string()}, cli.env);
    sync.read_until(std::string(kBanner), std::chrono::seconds(60));
    sync.signal(signal);
    CliResult r = sync.finish();
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\nShutting down...\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("bye"), std::string::npos) << r.out;
    // The heartbeat went with a clean stop.
    EXPECT_TRUE(cli.run({"sync", "status"}).out.starts_with("Vellumtide daemon: not running (no heartbeat)\n"));
  }
}

// Two kinds of unusable target are tried, a plain file and a folder that cannot be written. Each
// must fail before the setting is saved and before any backend call.
TEST_F(SyncE2e, AFolderThatCannotBeSyncedIsRefusedBeforeItIsSaved) {
  cli.sign_in();
  const fs::path file = cli.home() / "a file";
  write_text(file, "not a folder");
  CliResult on_file = cli.run({"sync", file.string()});
  EXPECT_EQ(on_file.exit_code, 1);
  EXPECT_EQ(on_file.err, "Error: Cannot sync into " + fs::canonical(file).string() + ": it is not a folder.\n");
  EXPECT_EQ(on_file.out, "");

  // Root writes through permissions; the kernel's own folders refuse it too.
  fs::path read_only = "/sys";
  if (::geteuid() != 0) {
    read_only = cli.home() / "read-only";
    fs::create_directories(read_only);
    // Read and execute let the folder be opened and listed, so the failure comes only when the
    // lock file is created in it.
    fs::permissions(read_only, fs::perms::owner_read | fs::perms::owner_exec);
  }
  CliResult on_read_only = cli.run({"sync", read_only.string()});
  EXPECT_EQ(on_read_only.exit_code, 1);
  // Only the start is compared, because the text after "Caused by:" comes from the system and
  // differs between the two folders.
  EXPECT_TRUE(on_read_only.err.starts_with("Error: cannot sync into " + fs::canonical(read_only).string() +
                                           ": creating .vellumtide-sync.lock\n\nCaused by:\n"))
      << on_read_only.err;
  EXPECT_EQ(on_read_only.out, "");
  // Reading a setting that was never stored exits with 1, so this proves that neither attempt
  // saved its folder.
  EXPECT_EQ(cli.run({"config", "get", "sync-folder"}).exit_code, 1);
  EXPECT_TRUE(cli.called_paths().empty());
}

TEST_F(SyncE2e, ASecondCtrlCEndsAShutdownHeldByAHungBackend) {
  cli.sign_in();
  seed_directory();
  CliProcess sync({"sync", root.string()}, cli.env);
  sync.read_until(std::string(kBanner), std::chrono::seconds(60));
  // Every push now hangs, so each engine's last push waits out its bound.
  cli.backend().control("POST", "/_control/script",
                        {{"match", "yjsUpdates:append"}, {"delayMs", 600'000}, {"times", 1000}});
  // Every state file is edited so that each project has something left to push. With a reply delay
  // of 600,000 ms, ten minutes, those pushes cannot finish during the test.
  for (const auto& entry : fs::recursive_directory_iterator(fs::canonical(root))) {
    if (entry.path().extension() == ".jsx")
      write_text(entry.path(), read_text(entry.path()) + "\n// edited before Ctrl-C\n");
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the edits reach the engines
  sync.signal(SIGINT);
  // The second interrupt counts as a second one only after the first was taken up, so the test
  // waits for the shutdown message and then half a second more.
  sync.read_until("Shutting down...");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  sync.signal(SIGINT);
  CliResult r = sync.finish();
  // 130 is the shell convention of 128 plus signal number 2, SIGINT. It sets a forced stop apart
  // from a clean one, which exits with 0.
  EXPECT_EQ(r.exit_code, 130) << r.out;
  EXPECT_NE(r.out.find("Stopping at once. Edits not sent yet stay in the files and go up at the next start.\n"),
            std::string::npos)
      << r.out;
}

// ---- project resync ----

struct ResyncE2e : SyncE2e {
  // The document one update alone gives, decoded by the fake's yjs.
  Json decoded(const std::string& update_base64) {
    // Yjs merges every update it gets for a document, so each call needs a project id of its own,
    // decode-1, decode-2 and so on. Reusing one would mix in earlier updates and hide that a row
    // is incomplete.
    const std::string scratch = "decode-" + std::to_string(++decodes_);
    cli.backend().control("POST", "/_control/yjs/append", {{"projectId", scratch}, {"update", update_base64}});
    return cli.backend().control("POST", "/_control/yjs/doc", {{"projectId", scratch}}).at("json");
  }
  int decodes_ = 0;
  // Returns the stored updates one by one, whereas the doc endpoint gives their merged result.
  Json rows(const std::string& project) {
    return cli.backend().control("POST", "/_control/yjs/rows", {{"projectId", project}});
  }
};

TEST_F(ResyncE2e, ALocalEditGoesUpAsOneWholeStateUpdate) {
  cli.sign_in();
  seed_directory();
  // This run creates the local files, saves the sync folder and then exits, which frees the lock
  // that resync needs.
  ASSERT_EQ(sync_until_banner({"sync", root.string()}).exit_code, 0);
  const fs::path states = fs::canonical(root) / "team" / "site" / "states";
  fs::path source;
  // The file is found by its extension, so the test does not depend on how the program names it.
  // The seed gives this project a single state.
  for (const auto& entry : fs::directory_iterator(states)) {
    if (entry.path().extension() == ".jsx")
      source = entry.path();
  }
  ASSERT_FALSE(source.empty());
  write_text(source, "<div>Cart, edited while no sync ran</div>");
  // Moves the file time five seconds ahead, so the edit is clearly later than anything the first
  // run wrote.
  fs::last_write_time(source, fs::file_time_type::clock::now() + std::chrono::seconds(5));
  // Rows already stored before the resync are skipped below, so that only what it appended can
  // satisfy the check.
  const std::size_t rows_before = rows("p_site").size();

  CliResult r = cli.run({"project", "resync", "team/site"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "→ hydrating team/site and reconciling local files…\n");
  EXPECT_NE(r.out.find("✓ Resynced team/site — local state pushed to the cloud.\n"), std::string::npos) << r.out;

  // One of the new rows (the engine may also flush the edit itself) holds
  // the whole document on its own: what the folder holds now.
  const Json converged = cli.backend().control("POST", "/_control/yjs/doc", {{"projectId", "p_site"}}).at("json");
  EXPECT_NE(converged.dump().find("Cart, edited while no sync ran"), std::string::npos) << converged.dump();
  Json after = rows("p_site");
  ASSERT_GT(after.size(), rows_before);
  bool whole_found = false;
  // Each new row is decoded on its own and compared with the merged document. An update holding
  // just the edit would lack the content it builds on and could not match, while a whole-state
  // update does.
  for (std::size_t i = rows_before; i < after.size(); ++i)
    whole_found = whole_found || decoded(after[i].at("bytes").get<std::string>()) == converged;
  EXPECT_TRUE(whole_found) << "no appended update alone decodes to " << converged.dump();
  EXPECT_EQ(cli.calls("yjsUpdates:append").back().at("projectId"), "p_site");

  // Again, as JSON: the same whole state appended once more.
  CliResult json_run = cli.run({"project", "resync", "p_site", "--json"});
  ASSERT_EQ(json_run.exit_code, 0) << json_run.err;
  EXPECT_EQ(json_run.err, "");
  // The result line is searched for instead of comparing all of stdout, so other output around it
  // does not break the test.
  EXPECT_NE(json_run.out.find("{\"outcome\":\"resynced\",\"projectId\":\"p_site\"}\n"), std::string::npos);
}

TEST_F(ResyncE2e, NothingIsPushedWithoutLocalFiles) {
  cli.sign_in();
  seed_directory();
  CliResult no_folder = cli.run({"project", "resync", "team/site"});
  EXPECT_EQ(no_folder.exit_code, 1);
  EXPECT_EQ(no_folder.err,
            "Error: No sync folder configured. Run `vellumtide sync <folder>` first so there are local files to "
            "push.\n");

  // The setting is accepted before the folder exists. Creating an empty root afterwards leaves the
  // project folder as the only thing missing, which leads to the second error.
  ASSERT_EQ(cli.run({"config", "set", "sync-folder", root.string()}).exit_code, 0);
  fs::create_directories(root);
  CliResult no_project = cli.run({"project", "resync", "team/site"});
  EXPECT_EQ(no_project.exit_code, 1);
  EXPECT_EQ(no_project.err, "Error: Project folder " + (root / "team" / "site").string() +
                                " not found — nothing local to resync. Run `vellumtide sync` and let the project "
                                "materialise first.\n");
  // Covers both failed attempts: neither sent an update, so missing local files cannot overwrite
  // what the cloud holds.
  EXPECT_TRUE(cli.calls("yjsUpdates:append").empty());
}

}  // namespace
}  // namespace vellumtide::testing
