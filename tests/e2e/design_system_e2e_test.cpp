// `design-system create|list|rename|rm|connect|preview status` end to end
// against the fake backend: the exact output, the argument objects the
// backend received, no call at all for an argument fault, and the local
// files rm and connect change (the live-source registry, a repository's
// record, folder-sources.json).

#include <gtest/gtest.h>

#include "core/checks/design_system_templates.hpp"
#include "tests/e2e/cli_harness.hpp"

namespace vellumtide::testing {
namespace {

namespace fs = std::filesystem;
using json::Json;

// Runs the command-line program against a seeded fake backend, then checks the exit code, both
// output streams, the argument objects the backend recorded and the files left in the state
// directory. The constructor signs in and seeds one workspace, three design systems and a project
// that uses one of them, so a test can name a system by id (ds_kit) or by slug (team/kit) at once.
// A later seed replaces the tables it names and leaves the others alone. Recorded calls add up
// over a test, so checks on their number or on the last one depend on which commands ran before.
struct DesignSystemE2e : ::testing::Test {
  CliEnv cli;
  TempDir work;

  DesignSystemE2e() {
    cli.sign_in();
    cli.seed(Json::parse(R"({
      "workspaces": [{"_id": "ws_team", "name": "Design Team", "slug": "team", "role": "owner"}],
      "projects": [{"_id": "p_site", "slug": "site", "name": "Site", "workspaceId": "ws_team", "designSystemId": "ds_used"}],
      "designSystems": [
        {"_id": "ds_kit", "workspaceId": "ws_team", "name": "Kit", "slug": "kit", "yaml": "", "updatedAt": 1},
        {"_id": "ds_used", "workspaceId": "ws_team", "name": "Used", "slug": "used", "yaml": "", "updatedAt": 1},
        {"_id": "ds_base", "workspaceId": "ws_team", "name": "Base", "slug": "base", "yaml": "", "updatedAt": 1,
         "builtinKey": "starter"}
      ]
    })"));
  }

  // Runs a command that must fail with `error` before any backend call.
  void expect_no_call(const std::vector<std::string>& args, const std::string& error, int code = 1) {
    // The backend may already have recorded calls from earlier runs in the same test, so only the
    // difference across this one run counts.
    std::size_t before = cli.called_paths().size();
    CliResult r = cli.run(args);
    EXPECT_EQ(r.exit_code, code);
    EXPECT_EQ(r.err, error);
    // Standard output must stay empty, which rules out a fault that is noticed after part of a
    // success message was printed.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(cli.called_paths().size(), before);
  }

  // Gives the path rather than the contents because tests also write this file before running a
  // command.
  fs::path registry_path() { return cli.state_dir() / "live-sources.json"; }
  // Reads the file afresh on each use and needs valid JSON in it; the case with a broken registry
  // compares the raw text instead.
  Json registry() { return Json::parse(read_text(registry_path())); }
  Json folder_sources() { return Json::parse(read_text(cli.state_dir() / "folder-sources.json")); }
};

// The expected YAML is built with the template functions, so this pins which template is picked
// and with which arguments, not the wording of the YAML.
TEST_F(DesignSystemE2e, CreateSendsTheTemplatesYaml) {
  namespace templates = design_system_templates;
  // The blanks around the name must be gone everywhere: " Acme Tokens " gives the name 'Acme
  // Tokens', the slug acme-tokens and the trimmed name inside the YAML.
  CliResult vue = cli.run({"design-system", "create", "--workspace", "team", "--name", " Acme Tokens ", "--framework",
                           "vue"});
  // Stops the test on failure, because the checks below take the last recorded create call and
  // there would be none.
  ASSERT_EQ(vue.exit_code, 0) << vue.err;
  // The backend chooses the id, so it is read from the last row of its table; this relies on new
  // rows being appended.
  std::string id = cli.directory().at("designSystems").back().at("_id");
  EXPECT_EQ(vue.out, "Created design system 'Acme Tokens' in workspace 'team' (slug: team/acme-tokens, id: " + id +
                         ").\n");
  // The whole object is compared, so an additional key fails as surely as a wrong value. With no
  // --from given, the none template is expected.
  EXPECT_EQ(cli.calls("designSystems:create").back(),
            (Json{{"framework", "vue"}, {"name", "Acme Tokens"}, {"workspaceId", "ws_team"},
                  {"yaml", templates::none_template("Acme Tokens", "vue")}}));

  // react sends no framework at all; a blank stylesheet counts as absent.
  CliResult npm = cli.run({"ds", "create", "--workspace", "ws_team", "--name", "MUI", "--framework", "react",
                           "--from", "npm", "--package", " @mui/material ", "--version", "^5.15.0", "--stylesheet",
                           " "});
  ASSERT_EQ(npm.exit_code, 0) << npm.err;
  // There is no framework key here, yet react still reaches the template. The package name arrives
  // trimmed, while the version range is passed on as written.
  EXPECT_EQ(cli.calls("designSystems:create").back(),
            (Json{{"name", "MUI"}, {"workspaceId", "ws_team"},
                  {"yaml", templates::npm_template("@mui/material", "^5.15.0", "MUI", "react")}}));

  CliResult css = cli.run({"ds", "create", "--workspace", "team", "--name", "Sheet", "--framework", "react", "--from",
                           "css", "--stylesheet", "https://cdn.example/kit.css", "--component", "Button",
                           "--component", "card"});
  ASSERT_EQ(css.exit_code, 0) << css.err;
  // The components keep the order and letter case of the command line: Button, then card.
  EXPECT_EQ(cli.calls("designSystems:create").back().at("yaml"),
            templates::css_template("https://cdn.example/kit.css", {"Button", "card"}, "Sheet", "react"));

  CliResult missing = cli.run({"ds", "create", "--workspace", "nowhere", "--name", "X", "--framework", "react"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "Error: Workspace 'nowhere' not found. Available: team\n");
  // Still the three creates from above: an unknown workspace ends the command before anything is
  // created.
  EXPECT_EQ(cli.calls("designSystems:create").size(), 3u);
}

// Covers two kinds of refusal: faults the command finds itself, with exit code 1 and an exact
// message, and faults of the option parser, with exit code 2.
TEST_F(DesignSystemE2e, ArgumentFaultsMakeNoCall) {
  // The messages quote the raw argument where they quote one: the blank host " " gives two spaces
  // in "(got:  )". The rename row uses a space and a tab, so blank means more than spaces.
  struct Case {
    std::vector<std::string> args;
    std::string error;
    int code;
  } cases[] = {
      {{"ds", "create", "--workspace", "team", "--name", "  "}, "Error: --name cannot be empty\n", 1},
      {{"ds", "create", "--workspace", "team", "--name", "X"},
       "Error: --framework is required (off-TTY or --non-interactive). Pass `--framework react` or `--framework "
       "vue`.\n",
       1},
      {{"ds", "create", "--workspace", "team", "--name", "X", "--framework", "vue", "--from", "css"},
       "Error: --stylesheet is required for --from css\n", 1},
      {{"ds", "create", "--workspace", "team", "--name", "X", "--framework", "vue", "--component", "Button"},
       "Error: --component is only valid with --from css\n", 1},
      {{"ds", "rename", "team/kit", "--name", " \t"}, "Error: --name cannot be empty\n", 1},
      {{"ds", "connect", "team/kit", "--repo", "a/b", "--host", " "},
       "Error: --host must be just a hostname (got:  ). Example: `gitlab.com` or `git.example.com`.\n", 1},
      {{"ds", "connect", "team/kit", "--repo", "not a repo"},
       "Error: Repo must be in `owner/name` form (got: not a repo). Example: `vercel/next.js`. For a repo on another "
       "host, pass --host (e.g. --host gitlab.com) and a path on that host.\n",
       1},
  };
  for (const Case& c : cases) {
    // args[1] is the subcommand, such as create or connect; together with the message it tells
    // which row failed.
    SCOPED_TRACE(c.args[1] + " " + c.error);
    expect_no_call(c.args, c.error, c.code);
  }
  // The parser's own refusals: exit 2, nothing sent either.
  std::size_t before = cli.called_paths().size();
  // --folder and --repo exclude each other, and the parser decides that on its own. Its wording is
  // not compared, just the exit code and the call count.
  CliResult both = cli.run({"ds", "connect", "team/kit", "--folder", ".", "--repo", "a/b"});
  EXPECT_EQ(both.exit_code, 2);
  EXPECT_EQ(cli.called_paths().size(), before);
}

TEST_F(DesignSystemE2e, CreateAsksForTheFrameworkOnATerminalOnly) {
  // A blank name fails before the question.
  CliProcess blank({"ds", "create", "--workspace", "team", "--name", " "}, cli.env, /*terminal=*/true);
  // On a terminal the error text is looked for in out, and as a substring, because the prompt and
  // the messages arrive in one stream.
  CliResult refused = blank.finish();
  EXPECT_EQ(refused.exit_code, 1);
  // The question must not show up at all: asking for a framework and then refusing the name would
  // waste the answer.
  EXPECT_EQ(refused.out.find("Authoring framework"), std::string::npos) << refused.out;
  EXPECT_NE(refused.out.find("--name cannot be empty"), std::string::npos) << refused.out;

  // Even on a terminal, a template fault is found only after the answer.
  CliProcess css({"ds", "create", "--workspace", "team", "--name", "Kit", "--from", "css"}, cli.env, true);
  // Waits until the question is on screen before typing, so the key press cannot arrive ahead of
  // the prompt.
  css.read_until("Authoring framework");
  // 2 followed by a carriage return picks vue, as the recorded framework argument at the end of
  // this test shows.
  css.type("2\r");
  CliResult fault = css.finish();
  EXPECT_EQ(fault.exit_code, 1);
  EXPECT_NE(fault.out.find("--stylesheet is required for --from css"), std::string::npos) << fault.out;

  CliProcess asked({"ds", "create", "--workspace", "team", "--name", "Kit Vue"}, cli.env, true);
  asked.read_until("Authoring framework");
  asked.type("2\r");
  CliResult created = asked.finish();
  EXPECT_EQ(created.exit_code, 0) << created.out;
  // One create in all, so neither of the two failed runs above reached the backend's create. It is
  // an assertion because the next line reads element 0.
  ASSERT_EQ(cli.calls("designSystems:create").size(), 1u);
  EXPECT_EQ(cli.calls("designSystems:create").at(0).at("framework"), "vue");
}

// Rows are ordered by workspace slug first: b-team/aaa comes last although aaa sorts before
// bootstrap-5 and kit.
TEST_F(DesignSystemE2e, ListSortsAndAlignsEveryWorkspace) {
  // This replaces the fixture's workspaces and design systems, and neither table is in output
  // order. One name holds a real line break, which would split its row if printed as it is.
  cli.seed(Json::parse(R"({
    "workspaces": [{"_id": "ws_b", "name": "B", "slug": "b-team", "role": "owner"},
                   {"_id": "ws_x", "name": "Broken", "slug": "broken", "role": "owner"},
                   {"_id": "ws_a", "name": "Acme", "slug": "acme", "role": "member"}],
    "designSystems": [
      {"_id": "d1", "workspaceId": "ws_b", "name": "Zed\nline", "slug": "aaa", "yaml": "", "updatedAt": 1,
       "builtinKey": "starter"},
      {"_id": "d2", "workspaceId": "ws_a", "name": "Kit", "slug": "kit", "yaml": "", "updatedAt": 1},
      {"_id": "d3", "workspaceId": "ws_x", "name": "Lost", "slug": "lost", "yaml": "", "updatedAt": 1},
      {"_id": "d4", "workspaceId": "ws_a", "name": "Bootstrap", "slug": "bootstrap-5", "yaml": "", "updatedAt": 1}
    ]
  })"));
  // The second workspace's listing fails: its rows are left out, silently.
  cli.backend().script({{"match", "designSystems:listForWorkspace"}, {"status", 500}, {"body", "down"}, {"after", 1},
                        {"times", 1}});
  // The script lets one matching call through and then fails one. The second workspace in the seed
  // is broken, so its row, Lost, is the one that goes missing.
  CliResult all = cli.run({"ds", "ls"});
  EXPECT_EQ(all.exit_code, 0) << all.err;
  // The failed listing leaves no trace here either: no warning on standard error and exit code 0.
  EXPECT_EQ(all.err, "");
  // Each column is as wide as its longest cell plus two spaces. acme/bootstrap-5 has 16
  // characters, so the name starts at column 18, counted from 0. The line break is shown as a
  // backslash and n, which makes that name 9 wide, the same as Bootstrap; Kit therefore gets 8
  // spaces. Rows without a builtin mark keep their trailing padding.
  EXPECT_EQ(all.out,
            "acme/bootstrap-5  Bootstrap  \n"
            "acme/kit          Kit        \n"
            "b-team/aaa        Zed\\nline  (builtin: starter)\n");

  // The scripted failure was for one call and is used up, so this listing is answered normally.
  CliResult one = cli.run({"design-system", "list", "--workspace", "acme"});
  EXPECT_EQ(one.out,
            "acme/bootstrap-5  Bootstrap  \n"
            "acme/kit          Kit        \n");

  // Only the design systems are emptied. The three workspaces stay, which makes this the case of
  // workspaces with nothing in them.
  cli.seed(Json::parse(R"({"designSystems": []})"));
  CliResult none = cli.run({"ds", "list"});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.out,
            "No design systems found. Use `vellumtide design-system create …`, `vellumtide design-system import …`, "
            "or `vellumtide live register …` to add one.\n");

  // Without workspaces there is nowhere to add a design system, so a different, shorter message is
  // expected.
  cli.seed(Json::parse(R"({"workspaces": []})"));
  CliResult no_workspaces = cli.run({"ds", "list"});
  EXPECT_EQ(no_workspaces.exit_code, 0);
  EXPECT_EQ(no_workspaces.out, "No workspaces found.\n");
}

TEST_F(DesignSystemE2e, RenameSendsOnlyTheName) {
  CliResult r = cli.run({"ds", "rename", "team/kit", "--name", " Kit Two "});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Renamed design system 'Kit' → 'Kit Two' (in workspace 'team').\n");
  // Comparing the whole list proves there was exactly one update and that it carried nothing but
  // the id and the trimmed name, so a rename cannot overwrite the YAML or the slug.
  EXPECT_EQ(cli.calls("designSystems:update"), (std::vector<Json>{{{"designSystemId", "ds_kit"}, {"name", "Kit Two"}}}));

  // ds_base is seeded with a builtinKey. The refusal comes from the backend, which is why the
  // message carries the name of the backend function.
  CliResult builtin = cli.run({"ds", "rename", "ds_base", "--name", "Mine"});
  EXPECT_EQ(builtin.exit_code, 1);
  EXPECT_EQ(builtin.out, "");
  EXPECT_EQ(builtin.err, "Error: Convex designSystems:update error: Built-in design systems can't be renamed\n");
}

// A live source is recorded in two places: the registry in the state directory, and a sidecar
// inside the repository that the registry entry's repoRoot points to. Deleting a design system has
// to take its entry out of both and leave the neighbours alone.
TEST_F(DesignSystemE2e, RemoveTearsDownThisMachinesLiveSource) {
  fs::path repo = work.path() / "kit-repo";
  fs::path sidecar = repo / ".vellumtide" / "live.json";
  // The second record, other, has no registry entry and must survive the delete of kit.
  write_text(sidecar, R"({"version": 2, "designSystems": [
      {"workspaceId": "ws_team", "slug": "kit", "manifestPath": "vellumtide.yaml", "createdAt": 1.0},
      {"workspaceId": "ws_team", "slug": "other", "manifestPath": "other.yaml", "createdAt": 1.0}]})");
  // Both entries share one repository, so matching on repoRoot alone would remove too much;
  // workspace and slug have to decide.
  const Json entries = Json::array({{{"workspaceId", "ws_team"}, {"slug", "kit"}, {"repoRoot", repo.string()}},
                                    {{"workspaceId", "ws_team"}, {"slug", "used"}, {"repoRoot", repo.string()}}});
  write_text(registry_path(), entries.dump());

  // Refused by the backend: nothing printed, nothing local touched.
  CliResult refused = cli.run({"ds", "rm", "team/used", "--yes"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  // The count and the slug come from the fixture's project p_site, whose designSystemId is
  // ds_used.
  EXPECT_EQ(refused.err, "Error: Convex designSystems:remove error: Design system is used by 1 project(s): site\n");
  // Local files may change only after the backend has agreed to the delete. In the other order, a
  // refusal would leave a live design system without its registration.
  EXPECT_EQ(registry(), entries);

  CliResult r = cli.run({"ds", "delete", "team/kit", "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Deleted design system team/kit.\nSync daemon will remove team/_design-systems/kit.yaml on next pass.\n"
            "Removed live-source registration for team/kit (registry + sidecar).\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(cli.calls("designSystems:remove").back(), (Json{{"designSystemId", "ds_kit"}}));
  // Only the entry for used is left, equal to what was written, so the rewrite did not alter it.
  EXPECT_EQ(registry(), Json::array({entries[1]}));
  Json record = Json::parse(read_text(sidecar));
  // Checked as an assertion because the next line reads the first element.
  ASSERT_EQ(record.at("designSystems").size(), 1u);
  EXPECT_EQ(record.at("designSystems")[0].at("slug"), "other");
}

TEST_F(DesignSystemE2e, RemoveWithoutARegistrationOrWithAFaultyOne) {
  // Nothing has been registered here. The system is named by id, but the output still shows
  // team/kit, so the slug comes from the looked-up row.
  CliResult plain = cli.run({"ds", "rm", "ds_kit", "--yes"});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  // The third line of the full teardown, about the removed registration, must be absent when there
  // was none to remove.
  EXPECT_EQ(plain.out,
            "Deleted design system team/kit.\nSync daemon will remove team/_design-systems/kit.yaml on next pass.\n");
  EXPECT_EQ(plain.err, "");

  // A repository record that cannot be read: the registry entry still goes,
  // a note says so, and the exit code stays 0.
  cli.seed(Json::parse(R"({"designSystems": [
      {"_id": "ds_ui", "workspaceId": "ws_team", "name": "UI", "slug": "ui", "yaml": "", "updatedAt": 1}]})"));
  fs::path repo = work.path() / "ui-repo";
  // The sidecar exists but does not parse, which is a different case from a repository without
  // one.
  write_text(repo / ".vellumtide" / "live.json", "{not json");
  write_text(registry_path(),
             Json::array({{{"workspaceId", "ws_team"}, {"slug", "ui"}, {"repoRoot", repo.string()}}}).dump());
  CliResult faulty = cli.run({"ds", "rm", "team/ui", "--yes"});
  EXPECT_EQ(faulty.exit_code, 0) << faulty.err;
  // The success line about registry and sidecar is missing since just one of the two was updated;
  // the note on standard error takes its place.
  EXPECT_EQ(faulty.out,
            "Deleted design system team/ui.\nSync daemon will remove team/_design-systems/ui.yaml on next pass.\n");
  // Only the start is compared, up to the sidecar's path, so the detail that follows is free to
  // vary.
  EXPECT_TRUE(faulty.err.starts_with(
      "Note: cleared the live-source registry entry, but updating the repo sidecar failed: reading sidecar at " +
      (repo / ".vellumtide" / "live.json").string()))
      << faulty.err;
  // The file remains and holds an empty list; it is not deleted with its last entry.
  EXPECT_EQ(registry(), Json::array());

  // An unreadable registry: the teardown stops without a word.
  cli.seed(Json::parse(R"({"designSystems": [
      {"_id": "ds_ui", "workspaceId": "ws_team", "name": "UI", "slug": "ui", "yaml": "", "updatedAt": 1}]})"));
  // The row had to be seeded again, as the previous delete removed it from the backend.
  write_text(registry_path(), "[oops");
  CliResult unreadable = cli.run({"ds", "rm", "team/ui", "--yes"});
  EXPECT_EQ(unreadable.exit_code, 0) << unreadable.err;
  EXPECT_EQ(unreadable.err, "");
  // The broken text must be left exactly as found. Treating it as an empty registry and writing it
  // back would lose whatever entries it still held.
  EXPECT_EQ(read_text(registry_path()), "[oops");
}

TEST_F(DesignSystemE2e, RemoveAsksFirst) {
  // Without a terminal there is nobody to ask, so the command must refuse instead of taking
  // silence for consent.
  CliResult refused = cli.run({"ds", "rm", "team/kit"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err,
            "Error: Refusing to delete without confirmation in non-interactive mode. Pass --yes to confirm.\n");

  CliProcess rm({"ds", "rm", "team/kit"}, cli.env, /*terminal=*/true);
  // Reads up to the last words of the question, so that asked holds the whole of it for the
  // comparison.
  std::string asked = rm.read_until("will block deletion.");
  EXPECT_NE(asked.find("Delete design system 'Kit' (slug: team/kit)? This cannot be undone. Projects using this DS "
                       "will block deletion."),
            std::string::npos)
      << asked;
  // One key is enough: no carriage return follows.
  rm.type("n");
  CliResult declined = rm.finish();
  EXPECT_EQ(declined.exit_code, 1);
  // The terminal turns the line feed into a carriage return and line feed, hence the \r\n.
  EXPECT_NE(declined.out.find("Aborted. Design system not deleted.\r\n"), std::string::npos) << declined.out;
  // Covers both runs above: neither the refusal nor the declined question sent a remove.
  EXPECT_TRUE(cli.calls("designSystems:remove").empty());
}

TEST_F(DesignSystemE2e, ConnectARepository) {
  // The blanks around the repository are trimmed, and a blank --ref counts as not given: the
  // request below has no ref key for this call.
  CliResult github = cli.run({"ds", "connect", "team/kit", "--repo", " acme/kit ", "--ref", " "});
  ASSERT_EQ(github.exit_code, 0) << github.err;
  EXPECT_EQ(github.out,
            "Connected 'team/kit' to github.com/acme/kit.\n"
            "  Its components can now be edited: vellumtide component list team/kit\n");
  // With --host, a path of more than two parts is accepted; without it the owner/name form is
  // required.
  CliResult other = cli.run({"ds", "connect", "ds_kit", "--repo", "group/sub/kit", "--host", "git.example.com ",
                             "--ref", " main "});
  ASSERT_EQ(other.exit_code, 0) << other.err;
  EXPECT_EQ(other.out,
            "Connected 'team/kit' to git.example.com /group/sub/kit.\n"
            "  Its components can now be edited: vellumtide component list team/kit\n");
  // The source takes one of two shapes. Without a host it is kind github with repo; with one it is
  // kind git with host and repoPath, plus the trimmed ref. Comparing the list also fixes the
  // number and order of the calls.
  EXPECT_EQ(cli.calls("designSystems:connectRepoSource"),
            (std::vector<Json>{
                {{"designSystemId", "ds_kit"}, {"source", {{"kind", "github"}, {"repo", "acme/kit"}}},
                 {"workspaceId", "ws_team"}},
                {{"designSystemId", "ds_kit"},
                 {"source", {{"host", "git.example.com "}, {"kind", "git"}, {"ref", "main"}, {"repoPath", "group/sub/kit"}}},
                 {"workspaceId", "ws_team"}}}));

  // Neither arm: only known once the design system is resolved.
  CliResult neither = cli.run({"ds", "connect", "team/kit"});
  EXPECT_EQ(neither.exit_code, 1);
  EXPECT_EQ(neither.err,
            "Error: Pass either --folder <path> (a checkout on this machine) or --repo <path> (a repository; add "
            "--host for a non-GitHub one) to say where 'team/kit's components live.\n");
  // Still the two calls from above, so the missing option was noticed before anything was sent to
  // connect.
  EXPECT_EQ(cli.calls("designSystems:connectRepoSource").size(), 2u);
  // Connecting a repository is recorded by the backend alone; the file of local bindings is not
  // even created.
  EXPECT_FALSE(fs::exists(cli.state_dir() / "folder-sources.json"));
}

TEST_F(DesignSystemE2e, ConnectAFolder) {
  fs::path checkout = work.path() / "kit-repo";
  // Writing the manifest also creates the checkout and its ui folder, which have to exist before
  // the canonical path is taken below.
  write_text(checkout / "ui" / "vellumtide.yaml", "build:\n  framework: react\n");
  fs::create_directory_symlink(checkout, work.path() / "link");
  // The temporary directory's own path may contain links, so the expected text is built from the
  // resolved path.
  fs::path canonical = fs::canonical(checkout);

  // The folder is given through the link, yet the path and the label must come from its target:
  // kit-repo, not link.
  CliResult first = cli.run({"ds", "connect", "team/kit", "--folder", (work.path() / "link").string(), "--manifest",
                             " ui/vellumtide.yaml "});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "Connected 'team/kit' to " + canonical.string() +
                           " (label: kit-repo).\n  Its components can now be edited: vellumtide component list "
                           "team/kit\n");
  // The backend learns just the label. The path on this machine stays in the local file.
  EXPECT_EQ(cli.calls("designSystems:connectRepoSource").back(),
            (Json{{"designSystemId", "ds_kit"}, {"source", {{"kind", "folder"}, {"label", "kit-repo"}}},
                  {"workspaceId", "ws_team"}}));
  Json recorded = folder_sources();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].at("root"), canonical.string());
  // Trimmed, and kept relative to the root stored beside it.
  EXPECT_EQ(recorded[0].at("manifestPath"), "ui/vellumtide.yaml");
  EXPECT_EQ(recorded[0].at("label"), "kit-repo");
  EXPECT_EQ(recorded[0].at("workspaceId"), "ws_team");
  EXPECT_EQ(recorded[0].at("designSystemId"), "ds_kit");

  // Again, without a manifest: the one entry is replaced.
  CliResult again = cli.run({"ds", "connect", "team/kit", "--folder", checkout.string()});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  Json replaced = folder_sources();
  // Workspace and design system are the same as before, so a second entry would leave two bindings
  // for one system.
  ASSERT_EQ(replaced.size(), 1u);
  // The manifest of the first connect is not carried over; leaving out --manifest clears it.
  EXPECT_EQ(replaced[0].at("manifestPath"), "");
  // Strictly later, which proves that the entry was written again and not merely edited.
  EXPECT_GT(replaced[0].at("recordedAt").get<double>(), recorded[0].at("recordedAt").get<double>());

  // The root directory has no last name.
  CliResult root = cli.run({"ds", "connect", "team/kit", "--folder", "/"});
  ASSERT_EQ(root.exit_code, 0) << root.err;
  // With no last path component to use, the label falls back to the fixed word folder.
  EXPECT_EQ(cli.calls("designSystems:connectRepoSource").back().at("source"),
            (Json{{"kind", "folder"}, {"label", "folder"}}));
  EXPECT_EQ(folder_sources().size(), 1u);
}

TEST_F(DesignSystemE2e, ConnectFolderFaultsComeBeforeAnyCall) {
  fs::path checkout = work.path() / "kit-repo";
  write_text(checkout / "vellumtide.yaml", "build: {}\n");
  // This file does exist, next to the checkout. The row with ../outside.yaml therefore fails
  // because the path leaves the checkout, not because nothing is there.
  write_text(work.path() / "outside.yaml", "build: {}\n");
  const fs::path canonical = fs::canonical(checkout);
  // Serves two rows: as --folder it exists but is no directory, and as --manifest it is refused
  // for being absolute although it lies inside the checkout.
  const std::string file = (canonical / "vellumtide.yaml").string();
  // A folder that cannot be resolved is reported as it was typed, while the manifest errors name
  // the resolved checkout.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--folder", (work.path() / "missing").string()},
       "Error: --folder " + (work.path() / "missing").string() + " could not be read\n\nCaused by:\n    No such file or directory\n"},
      {{"--folder", file}, "Error: --folder " + file + " is not a directory.\n"},
      {{"--folder", checkout.string(), "--manifest", "../outside.yaml"},
       "Error: Couldn't find ../outside.yaml in " + canonical.string() + " — is that the right checkout?\n"},
      {{"--folder", checkout.string(), "--manifest", file},
       "Error: Couldn't find " + file + " in " + canonical.string() + " — is that the right checkout?\n"},
      {{"--folder", checkout.string(), "--manifest", "missing.yaml"},
       "Error: Couldn't find missing.yaml in " + canonical.string() + " — is that the right checkout?\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // Built anew for each row, since the row's own options are appended to it.
    std::vector<std::string> args{"ds", "connect", "team/kit"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    expect_no_call(args, c.error);
  }
  // A refused connect must not leave a binding behind either.
  EXPECT_FALSE(fs::exists(cli.state_dir() / "folder-sources.json"));
}

TEST_F(DesignSystemE2e, ConnectFolderWhoseBindingCannotBeWritten) {
  fs::path checkout = work.path() / "kit-repo";
  fs::create_directories(checkout);
  // A folder where the file should be: it can be neither read nor replaced.
  fs::create_directories(cli.state_dir() / "folder-sources.json");
  // The backend is told first and the local file is written second, so a failing write leaves the
  // two sides out of step. The message has to say so and tell the user to run the command again.
  CliResult r = cli.run({"ds", "connect", "team/kit", "--folder", checkout.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // The comparison ends at the first cause, before the path and the system's own error text.
  EXPECT_TRUE(r.err.starts_with("Error: The server now records that 'team/kit' has a folder source, but writing this "
                                "machine's binding failed — component editing will fail to connect until you re-run "
                                "this command.\n\nCaused by:\n    0: reading "))
      << r.err;
  // The connect was sent once: the failed write does not trigger another try.
  EXPECT_EQ(cli.calls("designSystems:connectRepoSource").size(), 1u);
}

TEST_F(DesignSystemE2e, PreviewStatus) {
  // No reply has been set for this design system, so the backend's default answer stands for one
  // that was never built.
  CliResult none = cli.run({"ds", "preview", "status", "team/kit"});
  ASSERT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(none.out, "team/kit\n  pending edits: 0\n  preview:       none built\n");
  EXPECT_EQ(cli.calls("designSystemPreviewRuns:getStatusForDesignSystem").back(), (Json{{"designSystemId", "ds_kit"}}));
  CliResult none_json = cli.run({"ds", "preview", "status", "team/kit", "--json"});
  // The keys stay in place with null values, so a script can read them without testing whether
  // they exist.
  EXPECT_EQ(none_json.out,
            "{\n  \"building\": null,\n  \"designSystem\": \"team/kit\",\n  \"pendingComponentCount\": 0,\n"
            "  \"preview\": null\n}\n");

  // Sets the reply for ds_kit: a run in progress together with an older finished preview, so both
  // parts of the output appear at once.
  cli.backend().control("POST", "/_control/preview-status",
                        {{"designSystemId", "ds_kit"},
                         {"reply", Json::parse(R"({"pendingComponentCount": 2,
                             "activeRun": {"status": "running", "currentPhase": "building"},
                             "preview": {"builtAt": 1700000000000, "coveredComponents": ["Button", "Card"]}})")}});
  CliResult busy = cli.run({"ds", "preview", "status", "ds_kit"});
  ASSERT_EQ(busy.exit_code, 0) << busy.err;
  // The phase follows the status in parentheses, and the note about the snapshot is printed only
  // when there is a preview.
  EXPECT_EQ(busy.out,
            "team/kit\n  pending edits: 2\n  building now:  running (building)\n"
            "  preview:       built, covering Button, Card\n"
            "  note:          a snapshot of those edits at build time, not a live view\n");
  CliResult busy_json = cli.run({"ds", "preview", "status", "ds_kit", "--json"});
  // Compared as parsed JSON, so spacing does not matter. Here building is the bare status, without
  // the phase.
  EXPECT_EQ(Json::parse(busy_json.out),
            Json::parse(R"({"building": "running", "designSystem": "team/kit", "pendingComponentCount": 2,
                "preview": {"builtAt": 1700000000000.0, "coveredComponents": ["Button", "Card"]}})"));

  cli.backend().control("POST", "/_control/preview-status",
                        {{"designSystemId", "ds_kit"}, {"reply", {{"activeRun", {{"status", "queued"}}}}}});
  // The reply now lacks pendingComponentCount. That must be an error naming the field; reading it
  // as zero would report no pending edits without grounds.
  CliResult bad = cli.run({"ds", "preview", "status", "team/kit"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err,
            "Error: parsing designSystemPreviewRuns:getStatusForDesignSystem\n\nCaused by:\n    missing field "
            "`pendingComponentCount`\n");
}

}  // namespace
}  // namespace vellumtide::testing
