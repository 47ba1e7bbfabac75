// The command line as the parser and the readers see it: which lines become
// which records, which are usage errors, and the help texts users read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cmd.hpp"
#include "cli/command_tree.hpp"
#include "cli/definitions.hpp"

namespace vellumtide::cli {
namespace {

struct Parsed {
  std::optional<Cli> cli;
  int exit_code = -1;
  std::string text;
  bool to_stderr = false;
};

Parsed parse(const std::vector<std::string>& args) {
  auto tree = cli_command();
  ParseOutcome outcome = tree->parse(args);
  if (outcome.exit_code)
    return {std::nullopt, *outcome.exit_code, outcome.text, outcome.to_stderr};
  return {read_cli(*tree), 0, "", false};
}

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& arg : args)
    out += (out.empty() ? "" : " ") + arg;
  return out;
}

TEST(CliParse, LinesBecomeRecords) {
  struct Case {
    std::vector<std::string> args;
    Cmd expected;
  };
  const Case cases[] = {
      {{"sync", "status"}, Sync{.folder = std::nullopt, .command = SyncStatus{.json = false}}},
      {{"sync", "status", "--json"}, Sync{.folder = std::nullopt, .command = SyncStatus{.json = true}}},
      {{"sync", "./status"}, Sync{.folder = Path("./status"), .command = std::nullopt}},
      {{"sync"}, Sync{}},
      {{"login", "--port", "0"}, Login{.port = 0}},
      {{"login", "--port", "65535"}, Login{.port = 65535}},
      {{"login", "--port", "010"}, Login{.port = 10}},  // decimal, not octal
      {{"login", "--signup"}, Login{.signup = true}},
      {{"login", "--no-browser"}, Login{.no_browser = true}},
      {{"login", "--url", "https://a.example", "--email", "e@x", "--site-url", "https://s.example"},
       Login{.url = "https://a.example", .email = "e@x", .site_url = "https://s.example"}},
      {{"logout"}, Logout{}},
      {{"auth", "status", "--json"}, Auth{AuthStatus{.json = true}}},
      {{"workspace", "ls"}, Workspace{WorkspaceList{}}},
      {{"workspace", "list"}, Workspace{WorkspaceList{}}},
      {{"workspace", "delete", "studio"}, Workspace{WorkspaceRm{.workspace = "studio", .yes = false}}},
      {{"workspace", "rm", "studio", "--yes"}, Workspace{WorkspaceRm{.workspace = "studio", .yes = true}}},
      {{"workspace", "rename", "--name", "Studio", "studio"},
       Workspace{WorkspaceRename{.workspace = "studio", .name = "Studio"}}},
      {{"workspace", "create", "--name", "Studio"}, Workspace{WorkspaceCreate{.name = "Studio"}}},
      {{"project", "create", "--workspace", "w", "--name", "N", "--design-system", "ds"},
       Project{ProjectCreate{.workspace = "w", .name = "N", .design_system = "ds", .goal = "", .description = ""}}},
      {{"project", "create", "--workspace=w", "--name", " N ", "--design-system", "ds", "--framework", "vue", "--goal",
        "g", "--description", "d"},
       Project{ProjectCreate{.workspace = "w", .name = " N ", .design_system = "ds", .goal = "g", .description = "d",
                             .framework = "vue"}}},
      {{"project", "ls"}, Project{ProjectList{}}},
      {{"project", "list", "--workspace", "w"}, Project{ProjectList{.workspace = "w"}}},
      {{"project", "update", "w/p"}, Project{ProjectUpdate{.project = "w/p"}}},
      {{"project", "update", "w/p", "--goal", ""}, Project{ProjectUpdate{.project = "w/p", .goal = ""}}},
      {{"project", "update", "--design-system", "d2", "w/p", "--name", "M", "--description", "x"},
       Project{ProjectUpdate{.project = "w/p", .name = "M", .description = "x", .design_system = "d2"}}},
      {{"project", "delete", "w/p"}, Project{ProjectRm{.project = "w/p", .yes = false}}},
      {{"project", "rm", "w/p", "--yes"}, Project{ProjectRm{.project = "w/p", .yes = true}}},
      {{"project", "status", "w/p", "--timeout", "0"}, Project{ProjectStatus{.project = "w/p", .timeout = 0}}},
      {{"project", "status", "w/p", "--state", "home", "--wait", "--json"},
       Project{ProjectStatus{.project = "w/p", .state = "home", .wait = true, .json = true}}},
      {{"project", "check", "p_1", "--json"}, Project{ProjectCheck{.project = "p_1", .json = true}}},
      {{"project", "resync", "w/p"}, Project{ProjectResync{.project = "w/p"}}},
      {{"ds", "list"}, DesignSystem{DsList{}}},
      {{"design-system", "ls"}, DesignSystem{DsList{}}},
      {{"design-system", "preview", "status"}, DesignSystem{DsPreview{DsPreviewStatus{}}}},
      {{"import"}, Import{}},
      {{"publish", "--manifest", "vellumtide.yaml"}, Publish{.manifest = "vellumtide.yaml"}},
      {{"publish", "--manifest", "m.yaml", "--build-only", "--emit-bundle", "b.js", "--emit-css", "c.css"},
       Publish{.manifest = "m.yaml", .build_only = true, .emit_bundle = Path("b.js"), .emit_css = Path("c.css")}},
      {{"publish", "--emit-css", "c.css", "--manifest", "m.yaml", "--build-only"},
       Publish{.manifest = "m.yaml", .build_only = true, .emit_css = Path("c.css")}},
      {{"publish", "--manifest", "m.yaml", "--dry-run", "--strict-scope", "--skip-install", "--clear-pending-edits"},
       Publish{.manifest = "m.yaml", .dry_run = true, .strict_scope = true, .skip_install = true,
               .clear_pending_edits = true}},
      {{"tokens", "create", "--workspace", "w", "--name", "ci", "--scope", "pr-review:run", "--scope",
        "bundle:publish"},
       Tokens{TokensCreate{.workspace = "w", .name = "ci", .scope = {"pr-review:run", "bundle:publish"}}}},
      {{"tokens", "create", "--workspace", "w", "--name", "ci"},
       Tokens{TokensCreate{.workspace = "w", .name = "ci", .scope = {}}}},
      {{"tokens", "ls", "--workspace", "w"}, Tokens{TokensList{.workspace = "w"}}},
      {{"tokens", "revoke", "--workspace", "w", "ci-production", "--yes"},
       Tokens{TokensRevoke{.workspace = "w", .token = "ci-production", .yes = true}}},
      {{"propose", "--project", "p", "--workspace", "w", "--repo", "o/r"},
       Propose{.project = "p", .workspace = "w", .repo = "o/r", .unit = "project", .destination = "github-issue"}},
      {{"propose", "--project", "p", "--ws", "w", "--repo", "o/r", "--destination", "carrier-pigeon", "--timeout",
        "0", "--wait", "--json", "--out", "plan.md"},
       Propose{.project = "p", .workspace = "w", .repo = "o/r", .unit = "project", .destination = "carrier-pigeon",
               .out = "plan.md", .wait = true, .timeout = 0, .json = true}},
      {{"export", "--project", "p", "--workspace", "w", "--repo", "o/r"},
       Export{.project = "p", .workspace = "w", .repo = "o/r", .base = "main", .unit = "feature"}},
      {{"export", "--project", "p", "--ws", "w", "--repo", "o/r", "--unit", "single", "--verify-cmd", "npm test",
        "--allow-dependency-changes", "--timeout", "18446744073709551615"},
       Export{.project = "p", .workspace = "w", .repo = "o/r", .base = "main", .unit = "single",
              .verify_cmd = "npm test", .allow_dependency_changes = true, .timeout = UINT64_MAX}},
      {{"config", "get", "anything"}, Config{ConfigGet{.key = "anything"}}},
      {{"config", "set", "sync-folder", "~/x"}, Config{ConfigSet{.key = "sync-folder", .value = "~/x"}}},
      {{"config", "unset", "sync-folder"}, Config{ConfigUnset{.key = "sync-folder"}}},
      {{"config", "list"}, Config{ConfigList{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    Parsed parsed = parse(c.args);
    ASSERT_TRUE(parsed.cli) << parsed.text;
    EXPECT_TRUE(parsed.cli->command == c.expected);
    EXPECT_FALSE(parsed.cli->non_interactive);
  }
}

TEST(CliParse, UsageErrorsExitTwoOnStandardError) {
  const std::vector<std::string> cases[] = {
      {"sync", "work", "status"},
      {"login", "--port", "65536"},
      {"login", "--port", "-1"},
      {"login", "--port", "abc"},
      {"login", "--port", "0x10"},
      {"login", "--port", "+1"},
      {"login", "--url"},
      {"logout", "--json"},
      {"auth", "status", "--json=1"},
      {"workspace", "list", "--json"},
      {"workspace", "create"},
      {"workspace", "rename", "studio"},
      {"workspace", "rename", "--name", "Studio"},
      {"workspace", "rm"},
      {"workspace", "--version"},
      {"project", "create", "--workspace", "w", "--name", "N"},
      {"project", "create", "--workspace", "w", "--name", "N", "--design-system", "d", "--framework", "Vue"},
      {"project", "update"},
      {"project", "rm", "w/p", "--yes", "--yes"},
      {"project", "rm", "w/p", "extra"},
      {"project", "status", "w/p", "--timeout", "-1"},
      {"project", "status", "w/p", "--timeout", "1.5"},
      {"project", "check"},
      {"project", "list", "-w", "x"},
      {"publish"},
      {"publish", "--dry-run"},
      {"publish", "--manifest", "m", "--dry-run", "--build-only"},
      {"publish", "--manifest", "m", "--build-only", "--dry-run"},
      {"publish", "--manifest", "m", "--emit-bundle", "b.js"},
      {"publish", "--emit-css", "c.css", "--manifest", "m"},
      {"tokens", "create", "--workspace", "w", "--name", "n", "--scope", "admin"},
      {"tokens", "create", "--name", "n"},
      {"tokens", "revoke", "--workspace", "w"},
      {"propose", "--project", "p", "--workspace", "w"},
      {"propose", "--project", "p", "--workspace", "w", "--repo", "r", "--timeout", "-1"},
      {"propose", "--project", "p", "--workspace", "w", "--repo", "r", "--timeout", "soon"},
      {"propose", "--project", "p", "--workspace", "w", "--repo", "r", "--wait=true"},
      {"export", "--project", "p", "--workspace", "w", "--repo", "r", "--verify_cmd", "x"},
      {"export", "--project", "p", "--workspace", "w", "--repo", "r", "--allow_dependency_changes"},
      {"config", "set", "sync-folder"},
      {"config", "set", "sync-folder", "a", "b"},
      {"config", "list", "extra"},
      {"frobnicate"},
      {"--non-interactive"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(joined(args));
    Parsed parsed = parse(args);
    EXPECT_FALSE(parsed.cli);
    EXPECT_EQ(parsed.exit_code, 2);
    EXPECT_TRUE(parsed.to_stderr);
    EXPECT_EQ(parsed.text.rfind("error: ", 0), 0u) << parsed.text;
  }
}

TEST(CliParse, ErrorsNameWhatIsWrong) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const Case cases[] = {
      {{"tokens", "create", "--workspace", "w", "--name", "n", "--scope", "admin"},
       "[possible values: bundle:publish, pr-review:run]"},
      {{"tokens", "create", "--name", "n"}, "--workspace"},
      {{"project", "create", "--workspace", "w", "--name", "N"}, "--design-system <DESIGN_SYSTEM>"},
      {{"project", "check"}, "the following required arguments were not provided:\n  <PROJECT>"},
      {{"login", "--port", "65536"}, "65536"},
      {{"--non-interactive"}, "requires a subcommand"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    EXPECT_NE(parse(c.args).text.find(c.expected), std::string::npos) << parse(c.args).text;
  }
}

TEST(CliParse, NonInteractiveIsAcceptedAnywhere) {
  const std::vector<std::string> cases[] = {
      {"--non-interactive", "workspace", "rm", "x"},
      {"workspace", "--non-interactive", "rm", "x"},
      {"workspace", "rm", "x", "--non-interactive"},
      {"sync", "status", "--non-interactive"},
      {"config", "list", "--non-interactive"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(joined(args));
    Parsed parsed = parse(args);
    ASSERT_TRUE(parsed.cli) << parsed.text;
    EXPECT_TRUE(parsed.cli->non_interactive);
  }
}

TEST(CliParse, HelpAndVersion) {
  Parsed bare = parse({});
  EXPECT_EQ(bare.exit_code, 2);
  EXPECT_TRUE(bare.to_stderr);
  EXPECT_EQ(bare.text.rfind("Usage: vellumtide [OPTIONS] <COMMAND>", 0), 0u) << bare.text;

  for (const char* flag : {"--version", "-V"}) {
    Parsed version = parse({flag});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_FALSE(version.to_stderr);
    EXPECT_EQ(version.text, "vellumtide 3.7.4\n");
  }

  for (const char* group : {"auth", "workspace", "project", "design-system", "component", "live", "tokens", "journey",
                            "config"}) {
    SCOPED_TRACE(group);
    Parsed parsed = parse({group});
    EXPECT_EQ(parsed.exit_code, 2);
    EXPECT_TRUE(parsed.to_stderr);
    EXPECT_EQ(parsed.text.find("Usage: vellumtide " + std::string(group)), parsed.text.find("Usage:"));
    EXPECT_NE(parsed.text.find("Commands:"), std::string::npos);
  }

  Parsed help_sync = parse({"help", "sync"});
  EXPECT_EQ(help_sync.exit_code, 0);
  EXPECT_EQ(help_sync.text, parse({"sync", "--help"}).text);
  EXPECT_NE(help_sync.text.find("Usage: vellumtide sync [OPTIONS] [FOLDER] [COMMAND]"), std::string::npos);
  EXPECT_EQ(parse({"workspace", "help", "rm"}).text, parse({"workspace", "rm", "--help"}).text);
  EXPECT_EQ(parse({"help", "nothing"}).exit_code, 2);
}

// The names in the first column of a help's "Commands:" section.
std::vector<std::string> listed_commands(const std::string& help) {
  std::size_t begin = help.find("Commands:\n");
  std::string listing = help.substr(begin, help.find("\n\n", begin) - begin);
  std::vector<std::string> names;
  for (std::size_t at = listing.find("\n  "); at != std::string::npos; at = listing.find("\n  ", at + 1))
    names.push_back(listing.substr(at + 3, listing.find_first_of(" \n", at + 3) - at - 3));
  return names;
}

TEST(CliParse, ListingsInOrderWithoutHiddenNames) {
  const std::vector<std::string> top = {"login",   "logout",  "auth",    "sync",   "workspace", "project",
                                        "design-system", "component", "live", "publish", "tokens", "journey",
                                        "propose", "export",  "config",  "help"};
  EXPECT_EQ(listed_commands(parse({"--help"}).text), top);
  EXPECT_EQ(listed_commands(parse({"-h"}).text), top);
  EXPECT_EQ(listed_commands(parse({"workspace", "--help"}).text),
            (std::vector<std::string>{"create", "list", "rename", "rm", "help"}));
  EXPECT_EQ(listed_commands(parse({"tokens", "-h"}).text),
            (std::vector<std::string>{"create", "list", "revoke", "help"}));
  EXPECT_EQ(listed_commands(parse({"project", "-h"}).text),
            (std::vector<std::string>{"create", "list", "update", "rm", "status", "check", "resync", "help"}));
  EXPECT_EQ(listed_commands(parse({"design-system", "-h"}).text),
            (std::vector<std::string>{"create", "list", "rename", "rm", "connect", "preview", "import", "help"}));
  EXPECT_EQ(listed_commands(parse({"journey", "-h"}).text),
            (std::vector<std::string>{"import", "survey", "pick", "refine", "status", "help"}));
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"workspace", "--help"},
                                                                {"design-system", "-h"}, {"tokens", "--help"}}) {
    std::string help = parse(args).text;
    for (const char* alias : {" ds ", " ds,", " ls ", " ls,", " delete ", "(ds)", "aliases"})
      EXPECT_EQ(help.find(alias), std::string::npos) << alias << " in " << joined(args);
  }
  for (const char* command : {"propose", "export"})
    EXPECT_EQ(parse({command, "--help"}).text.find("--ws"), std::string::npos);
}

TEST(CliParse, HelpTextsAppearVerbatim) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  const Case cases[] = {
      {{"-h"}, "Suppress all interactive prompts. Equivalent to setting `VELLUMTIDE_NON_INTERACTIVE=1`."},
      {{"-h"}, "Sign in through your browser and store a session locally"},
      {{"login", "--help"}, "That is also the automatic path when there is no TTY."},
      {{"login", "-h"}, "ssh -L 8976:127.0.0.1:8976 host"},
      {{"auth", "status", "--help"}, "*which* deployment am I pointed at, *which* state directory am I reading"},
      {{"sync", "--help"}, "A folder literally named `status` needs `sync ./status`."},
      {{"sync", "status", "--help"},
       "A dead watcher is invisible otherwise — the menu bar reads \"Synced\" either way."},
      {{"workspace", "-h"}, "Manage workspaces — create, list, rename, delete."},
      {{"publish", "-h"}, "One-shot, non-interactive — pairs with `vellumtide tokens create`"},
      {{"publish", "--help"}, "The semantics changed in 2026-05. Before that, `--dry-run` did what `--build-only`"},
      {{"publish", "--help"}, "`fallbackProps`, …"},
      {{"publish", "--help"}, "Never set it on the desktop daemon's continuous publish"},
      {{"publish", "-h"}, "(install-cwd, package-manager, tailwind, cssEngine, aliases, defines, …)"},
      {{"publish", "-h"}, "Use this in CI to catch \"added a new component, forgot to add it to the manifest\" PR slips"},
      {{"tokens", "create", "-h"}, "- `pr-review:run`  — let the PR-review GitHub Action"},
      {{"tokens", "create", "-h"}, "[possible values: bundle:publish, pr-review:run]"},
      {{"project", "create", "-h"}, "a Vue project can only bind to a Vue design system and vice versa"},
      {{"project", "create", "-h"}, "[possible values: react, vue]"},
      {{"project", "help", "status"}, "Exit codes mirror `live status`: 0 = clean"},
      {{"project", "status", "--help"}, "`--wait` waits for a FRESH report, so on a project nobody is editing"},
      {{"project", "status", "--help"}, "Without this flag that's 60 seconds"},
      {{"project", "check", "--help"}, "Exit codes: 0 = every state rendered, 1 = at least one did not"},
      {{"project", "resync", "-h"}, "appends the full doc state as one update"},
      {{"journey", "--help"}, "Reads any git host. A GitHub repo needs the Vellumtide GitHub App installed"},
      {{"propose", "-h"}, "With --host, --repo is a path on that host and may be a nested group"},
      {{"export", "-h"}, "With --host, the repo argument is a path on that host"},
      {{"export", "-h"}, "[default: main]"},
      {{"config", "-h"}, "Mirrors the tray's \"Choose folder…\" settings.json write"},
      {{"config", "get", "-h"}, "Setting name. Today only `sync-folder` is supported"},
      {{"component", "--help"}, "Edit a design system's components as ordinary Vellumtide projects.\n\nA component"},
      {{"component", "--help"}, "EXAMPLES:\n\n  vellumtide component list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    Parsed parsed = parse(c.args);
    EXPECT_EQ(parsed.exit_code, 0);
    EXPECT_NE(parsed.text.find(c.text), std::string::npos) << parsed.text;
  }
  // The short form keeps the one-liners.
  EXPECT_EQ(parse({"component", "-h"}).text.find("EXAMPLES"), std::string::npos);
  EXPECT_EQ(parse({"publish", "-h"}).text.find("The semantics changed"), std::string::npos);
  EXPECT_EQ(parse({"journey", "-h"}).text.find("Reads any git host"), std::string::npos);
}

// A definition and a reader that disagree: each of the three reader errors.
TEST(CliParse, ReaderErrorsOfAMismatchedDefinition) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{}, "a subcommand is required but one was not provided"},
      {{"other"}, "the subcommand 'other' wasn't recognized"},
      {{"known"}, "the following required argument was not provided: name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    CommandTree tree("toy", "1", "quiet", "");
    tree.root().subcommand("known", "");  // declares no --name
    tree.root().subcommand("other", "");
    ASSERT_FALSE(tree.parse(c.args).exit_code);
    try {
      static constexpr SubcommandReader<std::string> kReaders[] = {
          {"known", [](const Matches& m) { return m.text("name"); }},
      };
      read_subcommand(tree.matches(), kReaders);
      ADD_FAILURE() << "read";
    } catch (const ArgumentError& error) {
      EXPECT_EQ(error.what(), c.error);
      EXPECT_EQ(tree.format_error(error.what()).rfind("error: " + c.error, 0), 0u);
    }
  }
}

}  // namespace
}  // namespace vellumtide::cli
