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

// Outcome of one command line. An accepted line sets cli and leaves text empty; otherwise cli is
// empty and the other three fields carry what the parser decided. Help and version requests also
// leave cli empty, but with exit code 0, so an empty cli alone doesn't mean an error.
struct Parsed {
  std::optional<Cli> cli;
  // Both return paths of parse() overwrite this, so -1 can't be mistaken for a real result.
  int exit_code = -1;
  std::string text;
  bool to_stderr = false;
};

// Builds a new command tree for each call, so nothing set by one line can leak into the next. The
// arguments start after the program name. An exception from read_cli isn't caught here: it ends
// the calling test as a failure, which is right for lines the parser has accepted but the reader
// can't read.
Parsed parse(const std::vector<std::string>& args) {
  auto tree = cli_command();
  ParseOutcome outcome = tree->parse(args);
  // A set exit code means the parser has already settled the line, with 0 for help and version and
  // 2 for usage errors. The matches are handed to read_cli only when it is unset.
  if (outcome.exit_code)
    return {std::nullopt, *outcome.exit_code, outcome.text, outcome.to_stderr};
  return {read_cli(*tree), 0, "", false};
}

// Joins the words with single spaces to label a failing case. Nothing is quoted, so the label is
// for reading and not for pasting into a shell: {"sync", ""} shows as "sync" with a trailing
// space, and "npm test" looks like two words.
std::string joined_words(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& arg : args)
    out += (out.empty() ? "" : " ") + arg;
  return out;
}

// Compares whole records, so a field left out of the expected value checks the default as well. A
// new default in a record therefore has to agree with what the reader produces for a line that
// doesn't mention the option.
TEST(CliParse, LinesBecomeRecords) {
  struct Case {
    std::vector<std::string> args;
    Cmd expected;
  };
  // Several rows pair a name with its alias and expect the same record: ls with list, delete with
  // rm, ds with design-system, --ws with --workspace. A bare status after sync is the subcommand,
  // while ./status is a folder. Numbers are checked at their limits, 65535 for a port and
  // 18446744073709551615 for a timeout, and 0 is accepted for both. A destination such as
  // carrier-pigeon passes here, since the parser holds no list of values for it. Options may come
  // before or after the positional argument.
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
      {{"design-system", "preview", "status", "acme/ui", "--json"},
       DesignSystem{DsPreview{DsPreviewStatus{.design_system = "acme/ui", .json = true}}}},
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
    SCOPED_TRACE(joined_words(c.args));
    Parsed parsed = parse(c.args);
    // Must be an ASSERT: the next checks dereference cli, which is empty when the line was
    // refused. The parser's message is printed so the reason shows up in the failure.
    ASSERT_TRUE(parsed.cli) << parsed.text;
    // A mismatch reports only that the comparison was false, so the trace above is what tells
    // which line failed.
    EXPECT_TRUE(parsed.cli->command == c.expected);
    EXPECT_FALSE(parsed.cli->non_interactive);
  }
}

TEST(CliParse, UsageErrorsExitTwoOnStandardError) {
  // The rows cover different kinds of refusal. A port must be plain decimal digits up to 65535, so
  // 65536, -1, +1 and 0x10 all fail. A flag takes no value, as in --json=1, and may not be
  // repeated, as with --yes --yes. Choices are case-sensitive, so Vue is refused where vue is
  // accepted. Underscores don't stand in for hyphens in option names. --dry-run and --build-only
  // exclude each other in either order, and --emit-bundle and --emit-css are refused without
  // --build-only.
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
    SCOPED_TRACE(joined_words(args));
    Parsed parsed = parse(args);
    EXPECT_FALSE(parsed.cli);
    EXPECT_EQ(parsed.exit_code, 2);
    EXPECT_TRUE(parsed.to_stderr);
    // rfind with position 0 can match only at the start, which makes this a prefix test: the
    // message must begin with "error: ", not merely contain it.
    EXPECT_EQ(parsed.text.rfind("error: ", 0), 0u) << parsed.text;
  }
}

// Looks at the wording, where the test before it checks the exit code and the stream. Each
// expected text is a fragment, so the rest of the message may change freely.
TEST(CliParse, ErrorsNameWhatIsWrong) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  // A missing option is named with its value placeholder, such as --design-system <DESIGN_SYSTEM>,
  // and a missing positional argument stands on an indented line of its own. Rows that include a
  // line break also fix what comes next: "multiple times\n" ends the sentence there, and
  // "\n\nUsage: " requires a blank line before the usage.
  const Case cases[] = {
      {{"tokens", "create", "--workspace", "w", "--name", "n", "--scope", "admin"},
       "[possible values: bundle:publish, pr-review:run]"},
      {{"tokens", "create", "--name", "n"}, "--workspace"},
      {{"project", "create", "--workspace", "w", "--name", "N"}, "--design-system <DESIGN_SYSTEM>"},
      {{"project", "check"}, "the following required arguments were not provided:\n  <PROJECT>"},
      {{"login", "--port", "65536"}, "65536"},
      {{"--non-interactive"}, "requires a subcommand"},
      {{"project", "rm", "w/p", "--yes", "--yes"}, "error: the argument '--yes' cannot be used multiple times\n"},
      {{"workspace", "create", "--name", "a", "--name", "b"},
       "error: the argument '--name <NAME>' cannot be used multiple times\n"},
      // The usage shown is the command's own, not the root's.
      {{"auth", "status", "--json=1"},
       "error: unexpected value '1' for '--json' found; no more were expected\n\nUsage: vellumtide auth status "},
      {{"project", "rm", "w/p", "--yes=true"}, "\n\nUsage: vellumtide project rm "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined_words(c.args));
    // The second parse runs only when the check fails, to show the full message. It gives the same
    // text because each call starts from a new tree.
    EXPECT_NE(parse(c.args).text.find(c.expected), std::string::npos) << parse(c.args).text;
  }
}

TEST(CliParse, NonInteractiveIsAcceptedAnywhere) {
  // The flag is accepted before the group, between group and subcommand, and after the positional
  // arguments. It differs from --yes, which is a usage error when given twice. It doesn't count as
  // a command, though: alone on the line it is still refused.
  const std::vector<std::string> cases[] = {
      {"--non-interactive", "workspace", "rm", "x"},
      {"workspace", "--non-interactive", "rm", "x"},
      {"workspace", "rm", "x", "--non-interactive"},
      {"sync", "status", "--non-interactive"},
      {"config", "list", "--non-interactive"},
      // Said twice, in one place or two, it is still harmless.
      {"workspace", "rm", "x", "--non-interactive", "--non-interactive"},
      {"--non-interactive", "--non-interactive", "config", "list"},
      {"--non-interactive", "config", "list", "--non-interactive"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(joined_words(args));
    Parsed parsed = parse(args);
    ASSERT_TRUE(parsed.cli) << parsed.text;
    EXPECT_TRUE(parsed.cli->non_interactive);
  }
}

TEST(CliParse, HelpAndVersion) {
  // With no arguments the usage text is shown as an error, on standard error with exit code 2, but
  // without the "error: " prefix that other usage errors have.
  Parsed bare = parse({});
  EXPECT_EQ(bare.exit_code, 2);
  EXPECT_TRUE(bare.to_stderr);
  EXPECT_EQ(bare.text.rfind("Usage: vellumtide [OPTIONS] <COMMAND>", 0), 0u) << bare.text;

  // Version output is a successful answer, so it goes to standard output with code 0. The whole
  // text is compared, so a new version number has to be changed here too.
  for (const char* flag : {"--version", "-V"}) {
    Parsed version = parse({flag});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_FALSE(version.to_stderr);
    EXPECT_EQ(version.text, "vellumtide 3.7.4\n");
  }

  // A group named without a subcommand behaves like the bare program: its help is printed to
  // standard error with code 2. Asking for the same help with --help gives code 0.
  for (const char* group : {"auth", "workspace", "project", "design-system", "component", "live", "tokens", "journey",
                            "config"}) {
    SCOPED_TRACE(group);
    Parsed parsed = parse({group});
    EXPECT_EQ(parsed.exit_code, 2);
    EXPECT_TRUE(parsed.to_stderr);
    // Equal positions mean that the first "Usage:" in the text is the group's own. If the root's
    // usage came first, the right-hand search would stop there and the positions would differ.
    EXPECT_EQ(parsed.text.find("Usage: vellumtide " + std::string(group)), parsed.text.find("Usage:"));
    EXPECT_NE(parsed.text.find("Commands:"), std::string::npos);
  }

  // The help subcommand gives the long form, the same text as --help, both at the root and inside
  // a group. An unknown name after help is a usage error and not an empty page.
  Parsed help_sync = parse({"help", "sync"});
  EXPECT_EQ(help_sync.exit_code, 0);
  EXPECT_EQ(help_sync.text, parse({"sync", "--help"}).text);
  EXPECT_NE(help_sync.text.find("Usage: vellumtide sync [OPTIONS] [FOLDER] [COMMAND]"), std::string::npos);
  EXPECT_EQ(parse({"workspace", "help", "rm"}).text, parse({"workspace", "rm", "--help"}).text);
  EXPECT_EQ(parse({"help", "nothing"}).exit_code, 2);
}

// The names in the first column of a help's "Commands:" section.
std::vector<std::string> listed_commands(const std::string& help) {
  // The section runs from its heading to the next blank line, or to the end of the text if there
  // is none. Without a "Commands:" heading begin is npos, and substr throws std::out_of_range,
  // which fails the calling test.
  std::size_t begin = help.find("Commands:\n");
  std::string listing = help.substr(begin, help.find("\n\n", begin) - begin);
  std::vector<std::string> names;
  // Each match is a newline and two spaces, so a name starts at at + 3 and ends at the next space
  // or newline. For "\n  login   Sign in" that gives the 5 characters of login. A line indented
  // deeper than two spaces would have a space at at + 3 and add an empty name, so the helper
  // relies on each command taking a single line in the listing.
  for (std::size_t at = listing.find("\n  "); at != std::string::npos; at = listing.find("\n  ", at + 1))
    names.push_back(listing.substr(at + 3, listing.find_first_of(" \n", at + 3) - at - 3));
  return names;
}

TEST(CliParse, ListingsInOrderWithoutHiddenNames) {
  // The order is part of the expectation, as vectors are compared element by element. The import
  // command works but is hidden, so it is absent here. Adding a visible command means changing
  // this list and the count of 16 in the GroupHelp test.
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
    // Aliases are searched with the blanks or punctuation around them, so that letters inside a
    // longer word don't count: " ds " doesn't match the end of a word like "builds". The bare word
    // "aliases" catches a heading or note that would list them.
    for (const char* alias : {" ds ", " ds,", " ls ", " ls,", " delete ", "(ds)", "aliases"})
      EXPECT_EQ(help.find(alias), std::string::npos) << alias << " in " << joined_words(args);
  }
  // Both commands accept --ws in place of --workspace, as the record table above shows, but their
  // help must not mention it.
  for (const char* command : {"propose", "export"})
    EXPECT_EQ(parse({command, "--help"}).text.find("--ws"), std::string::npos);
}

// A value pasted by mistake is quoted back in part, not whole.
TEST(CliParse, EchoedArgumentsAreCut) {
  const std::string big(100'000, 'x');
  // The long value arrives by different routes: as an unknown command, as a surplus argument, as a
  // value attached to a flag, and as a refused choice. Each route builds its own message, so each
  // has to shorten the value itself or through shared code.
  const std::vector<std::string> cases[] = {
      {"frobnicate" + big},
      {"project", "rm", "w/p", "--yes", big},
      {"sync", "status", "--json=" + big},
      {"tokens", "create", "--workspace", "w", "--name", "n", "--scope", big},
      {"config", "set", "sync-folder", "x", big},
  };
  for (const auto& args : cases) {
    // The trace shows the number of words instead of the words, since joining them would put
    // 100,000 characters into every failure message. The messages below print just the first 300
    // for the same reason.
    SCOPED_TRACE(args.size());
    Parsed parsed = parse(args);
    EXPECT_EQ(parsed.exit_code, 2);
    // The limit covers the whole message, usage included. The next check looks for the "... ("
    // that marks the cut, so dropping the value without a trace would fail as well.
    EXPECT_LT(parsed.text.size(), 1'000u) << parsed.text.substr(0, 300);
    EXPECT_NE(parsed.text.find("... ("), std::string::npos) << parsed.text.substr(0, 300);
  }
}

TEST(CliParse, HelpTextsAppearVerbatim) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  // Each text must appear as one unbroken run, so a line break added inside it by wrapping would
  // fail the row. Rows with \n in them check the layout too, such as the blank line between a
  // summary and the paragraph below it. Which flag is used matters: -h gives the short help and
  // --help the long one, and some texts belong only to the long one.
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
      {{"project", "resync", "--help"}, "but is refused while `vellumtide sync` holds the sync folder"},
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
    SCOPED_TRACE(joined_words(c.args));
    Parsed parsed = parse(c.args);
    EXPECT_EQ(parsed.exit_code, 0);
    EXPECT_NE(parsed.text.find(c.text), std::string::npos) << parsed.text;
  }
  // The short form keeps the one-liners.
  EXPECT_EQ(parse({"component", "-h"}).text.find("EXAMPLES"), std::string::npos);
  // The long help of publish is shown to contain this paragraph in the table above, so finding
  // nothing here proves the two forms differ, not that the text is gone.
  EXPECT_EQ(parse({"publish", "-h"}).text.find("The semantics changed"), std::string::npos);
  EXPECT_EQ(parse({"journey", "-h"}).text.find("Reads any git host"), std::string::npos);
}

// A definition and a reader that disagree: each of the three reader errors.
TEST(CliParse, ReaderErrorsOfAMismatchedDefinition) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Each row gets past the parser and fails in the reader: no subcommand at all, a subcommand
  // without a reader, and a reader that asks for an argument its subcommand doesn't define.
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
    // The toy tree has to accept every row, even the empty line, or there would be no matches to
    // read. This differs from the real command line, where a bare call already ends in the parser
    // with code 2.
    ASSERT_FALSE(tree.parse(c.args).exit_code);
    try {
      // The table has an entry for "known" and none for "other", although the tree defines both.
      // That gap is what produces the unrecognized-subcommand error, while the lambda's request
      // for "name" produces the missing-argument one.
      static constexpr SubcommandReader<std::string> kReaders[] = {
          {"known", [](const Matches& m) { return m.text("name"); }},
      };
      read_subcommand(tree.matches(), kReaders);
      // ADD_FAILURE records the problem and lets the loop go on to the remaining rows; FAIL would
      // leave the test at this point.
      ADD_FAILURE() << "read";
    } catch (const ArgumentError& error) {
      EXPECT_EQ(error.what(), c.error);
      // format_error turns the reader's bare message into the form users see, starting with the
      // same "error: " prefix as the parser's own refusals.
      EXPECT_EQ(tree.format_error(error.what()).rfind("error: " + c.error, 0), 0u);
    }
  }
}


// ---- design-system, journey, live and import ----

TEST(CliParse, DesignSystemAndJourneyLines) {
  struct Case {
    std::vector<std::string> args;
    Cmd expected;
  };
  // Repeated options are collected in the order given, duplicates included: Button, card, Button
  // stays a list of three. For journey pick, the first word is the run and the rest are the
  // journeys, even when a flag stands between them, so "P c a --json b" gives P and then c, a, b.
  // Empty and blank texts reach the record unchanged, as with --name "" and --summary "". The
  // short forms --ws and --ds fill the same fields as --workspace and --design-system.
  const Case cases[] = {
      {{"ds", "create", "--workspace", "w", "--name", "N"},
       DesignSystem{DsCreate{.workspace = "w", .name = "N", .from = DsTemplateArg::None}}},
      // The subcommand's own --version; values kept as typed, components in order.
      {{"design-system", "create", "--workspace", "w", "--name", "", "--from", "npm", "--package", "@mui/material",
        "--version", "^5.15.0", "--framework", "vue"},
       DesignSystem{DsCreate{.workspace = "w", .name = "", .framework = "vue", .from = DsTemplateArg::Npm,
                             .package = "@mui/material", .version = "^5.15.0"}}},
      {{"ds", "create", "--workspace", "w", "--name", "N", "--from=css", "--stylesheet", "s.css", "--component",
        "Button", "--component", "card", "--component", "Button"},
       DesignSystem{DsCreate{.workspace = "w", .name = "N", .from = DsTemplateArg::Css, .stylesheet = "s.css",
                             .components = {"Button", "card", "Button"}}}},
      // The per-template rules are the command's.
      {{"ds", "create", "--workspace", "w", "--name", "N", "--from", "none", "--package", "p"},
       DesignSystem{DsCreate{.workspace = "w", .name = "N", .package = "p"}}},
      {{"ds", "ls", "--workspace", "w"}, DesignSystem{DsList{.workspace = "w"}}},
      {{"ds", "rename", "w/ui", "--name", "New"}, DesignSystem{DsRename{.design_system = "w/ui", .name = "New"}}},
      {{"ds", "delete", "w/ui"}, DesignSystem{DsRm{.design_system = "w/ui"}}},
      {{"ds", "rm", "w/ui", "--yes"}, DesignSystem{DsRm{.design_system = "w/ui", .yes = true}}},
      {{"ds", "connect", "w/ui"}, DesignSystem{DsConnect{.design_system = "w/ui"}}},
      {{"ds", "connect", "w/ui", "--folder", ".", "--manifest", "ds/vellumtide.yaml"},
       DesignSystem{DsConnect{.design_system = "w/ui", .folder = Path("."), .manifest = "ds/vellumtide.yaml"}}},
      {{"ds", "connect", "w/ui", "--repo", "o/r", "--host", "git.example.com", "--ref", "main"},
       DesignSystem{DsConnect{.design_system = "w/ui", .repo = "o/r", .host = "git.example.com", .ref = "main"}}},
      {{"journey", "import", "--folder", ".", "--workspace", "w", "--design-system", "d", "--journey", "j",
        "--summary", "s"},
       Journey{JourneyImport{.folder = Path("."), .workspace = "w", .design_system = "d", .journey = "j",
                             .summary = "s"}}},
      {{"journey", "import", "acme/app", "--host", "h", "--ref", "main", "--ws", "w", "--ds", "d", "--journey", " ",
        "--summary", "", "--wait", "--json"},
       Journey{JourneyImport{.repo = "acme/app", .host = "h", .workspace = "w", .design_system = "d", .journey = " ",
                             .summary = "", .ref = "main", .wait = true, .json = true}}},
      // Neither source: the command refuses it, not the parser.
      {{"journey", "import", "--workspace", "w", "--design-system", "d", "--journey", "j", "--summary", "s"},
       Journey{JourneyImport{.workspace = "w", .design_system = "d", .journey = "j", .summary = "s"}}},
      {{"journey", "survey", "acme/app", "--ws", "w", "--ds", "d", "--wait"},
       Journey{JourneySurvey{.repo = "acme/app", .workspace = "w", .design_system = "d", .wait = true}}},
      {{"journey", "pick", "P"}, Journey{JourneyPick{.parent_run_id = "P"}}},
      {{"journey", "pick", "P", "c", "a", "--json", "b"},
       Journey{JourneyPick{.parent_run_id = "P", .journey_ids = {"c", "a", "b"}, .json = true}}},
      {{"journey", "refine", "R", "   "}, Journey{JourneyRefine{.run_id = "R", .text = "   "}}},
      {{"journey", "status", "R"}, Journey{JourneyStatus{.run_id = "R"}}},
      {{"journey", "status", "R", "--timeout", "0"}, Journey{JourneyStatus{.run_id = "R", .timeout = 0}}},
      {{"journey", "status", "R", "--timeout", "18446744073709551615", "--wait"},
       Journey{JourneyStatus{.run_id = "R", .wait = true, .timeout = UINT64_MAX}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined_words(c.args));
    Parsed parsed = parse(c.args);
    ASSERT_TRUE(parsed.cli) << parsed.text;
    EXPECT_TRUE(parsed.cli->command == c.expected);
  }
}

TEST(CliParse, LiveLines) {
  struct Case {
    std::vector<std::string> args;
    Cmd expected;
  };
  // The last two rows take the same registration arguments but end in different records: live
  // register gives LiveRegister inside Live, and the older top-level import gives Import. Code
  // that handles a registration has to look in both places.
  const Case cases[] = {
      {{"live", "list"}, Live{LiveList{}}},
      {{"live", "build", "--slug", "ui"}, Live{LiveBuild{.slug = "ui"}}},
      {{"live", "build", "--slug", "ui", "--workspace", "w", "--timeout", "0", "--json"},
       Live{LiveBuild{.slug = "ui", .workspace = "w", .timeout = 0, .json = true}}},
      {{"live", "status", "--slug", "ui", "--wait", "--timeout", "18446744073709551615"},
       Live{LiveStatus{.slug = "ui", .wait = true, .timeout = UINT64_MAX}}},
      {{"live", "rm", "--slug", "ui", "--keep-sidecar"}, Live{LiveRm{.slug = "ui", .keep_sidecar = true}}},
      {{"live", "register", "--slug", "ui"}, Live{LiveRegister{LiveRegisterArgs{.slug = "ui"}}}},
      {{"import", "--slug", "ui"}, Import{LiveRegisterArgs{.slug = "ui"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined_words(c.args));
    Parsed parsed = parse(c.args);
    ASSERT_TRUE(parsed.cli) << parsed.text;
    EXPECT_TRUE(parsed.cli->command == c.expected);
  }
}

// Every option of a live registration reaches its field, lists in order and
// never split at commas.
TEST(CliParse, LiveRegisterFillsEveryField) {
  // Several values are picked to show how they are read. " @ = src " loses the blanks around both
  // halves, while "A= 1 " keeps those in its value. "a=b=c" splits at the first equals sign, "B="
  // gives an empty value, and "code,source" remains a single condition. The two --scss-shared
  // files are given as b, then a, so sorting them would be noticed. An empty --install-cwd is kept
  // as an empty string.
  const std::vector<std::string> args = {
      "live", "register", "--repo-root", "r", "--slug", "ui", "--manifest", "m.yaml", "--manifest-out", "o.yaml",
      "--force", "--entry", "e.ts", "--frame", "f.tsx", "--frame-install", "i.ts", "--workspace", "w", "--name", "N",
      "--framework", "vue", "--vue-version", "3.5.13", "--install-cwd", "", "--install-command", "pnpm i",
      "--package-manager", "bun", "--skip-install", "--run-install-scripts", "--workspace-build-cmd", "pnpm -r build",
      "--scss-shared", "b.scss", "--scss-shared", "a.scss", "--scss-load-path", "styles", "--alias", " @ = src ",
      "--alias", "a=b=c", "--resolve-condition", "code,source", "--tailwind", "none", "--tailwind-css", "g.css",
      "--tailwind-config", "t.js", "--css-engine", "none", "--panda-config", "p.ts", "--css-engine-import", "x.css",
      "--css-engine-imports-replace-defaults", "--unocss-config", "u.ts", "--unocss-globals-css", "r.css",
      "--unocss-preset", "icons", "--define", "A= 1 ", "--define", "B=", "--wait", "--timeout", "5", "--json",
      "--non-interactive"};
  // Fields and options don't always share a name: --frame fills frame_component,
  // --workspace-build-cmd fills workspace_build_command, and --alias fills aliases. When an option
  // is added to the registration, give it a value other than its default in both lists; otherwise
  // an option that is never read would still compare equal.
  const LiveRegisterArgs expected{
      .repo_root = Path("r"),
      .slug = "ui",
      .manifest = Path("m.yaml"),
      .manifest_out = Path("o.yaml"),
      .force = true,
      .entry = Path("e.ts"),
      .frame_component = Path("f.tsx"),
      .frame_install = Path("i.ts"),
      .workspace = "w",
      .name = "N",
      .framework = "vue",
      .vue_version = "3.5.13",
      .install_cwd = "",
      .install_command = "pnpm i",
      .package_manager = "bun",
      .skip_install = true,
      .run_install_scripts = true,
      .workspace_build_command = "pnpm -r build",
      .scss_shared = {"b.scss", "a.scss"},
      .scss_load_paths = {"styles"},
      .aliases = {{"@", "src"}, {"a", "b=c"}},
      .resolve_conditions = {"code,source"},
      .tailwind = "none",
      .tailwind_css = {"g.css"},
      .tailwind_config = Path("t.js"),
      .css_engine = "none",
      .panda_config = Path("p.ts"),
      .css_engine_imports = {"x.css"},
      .css_engine_imports_replace_defaults = true,
      .unocss_config = Path("u.ts"),
      .unocss_globals_css = {"r.css"},
      .unocss_presets = {"icons"},
      .defines = {{"A", " 1 "}, {"B", ""}},
      .non_interactive = true,
      .wait = true,
      .timeout = 5,
      .json = true,
  };
  Parsed parsed = parse(args);
  ASSERT_TRUE(parsed.cli) << parsed.text;
  EXPECT_TRUE(parsed.cli->non_interactive);
  // get_if returns null when the record holds another command. Checking each level before going
  // deeper gives a normal test failure, where std::get would throw.
  const auto* live = std::get_if<Live>(&parsed.cli->command);
  ASSERT_NE(live, nullptr);
  const auto* registration = std::get_if<LiveRegister>(&live->command);
  ASSERT_NE(registration, nullptr);
  EXPECT_TRUE(registration->args == expected);
}

// Written at the root or after the subcommand, the global flag reaches the
// registration's own field.
TEST(CliParse, NonInteractiveReachesTheRegistration) {
  // The flag is tried at the root, inside the group, and after the subcommand, and also with the
  // top-level import. In each position two fields must be set: the one on the whole command line
  // and the one in the registration's arguments.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--non-interactive", "live", "register", "--slug", "s"},
                                                                {"live", "register", "--slug", "s", "--non-interactive"},
                                                                {"live", "--non-interactive", "register", "--slug", "s"},
                                                                {"--non-interactive", "import", "--slug", "s"}}) {
    SCOPED_TRACE(joined_words(args));
    Parsed parsed = parse(args);
    ASSERT_TRUE(parsed.cli) << parsed.text;
    EXPECT_TRUE(parsed.cli->non_interactive);
    // Points into parsed, so it is valid only within this round of the loop. For a line that is
    // not under live, std::get throws if the command isn't an Import either, and the test fails.
    const LiveRegisterArgs* record = nullptr;
    if (const auto* live = std::get_if<Live>(&parsed.cli->command))
      record = &std::get<LiveRegister>(live->command).args;
    else
      record = &std::get<Import>(parsed.cli->command).args;
    EXPECT_TRUE(record->non_interactive);
  }
  Parsed plain = parse({"live", "register", "--slug", "s"});
  ASSERT_TRUE(plain.cli);
  // Without the flag the field must stay false. The loop above would also pass if the reader set
  // it every time, so this line is what rules that out.
  EXPECT_FALSE(std::get<LiveRegister>(std::get<Live>(plain.cli->command).command).args.non_interactive);
  // These commands are checked only for the flag on the whole command line. In the pick row it
  // stands between two positional arguments and must not be taken for a journey.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"ds", "list", "--non-interactive"},
           {"--non-interactive", "ds", "preview", "status", "x"},
           {"journey", "pick", "P", "--non-interactive", "a"},
           {"live", "list", "--non-interactive"},
           {"tokens", "ls", "--workspace", "w", "--non-interactive"}}) {
    SCOPED_TRACE(joined_words(args));
    Parsed parsed = parse(args);
    ASSERT_TRUE(parsed.cli) << parsed.text;
    EXPECT_TRUE(parsed.cli->non_interactive);
  }
}

// Usage errors of these groups: exit 2 on standard error, with what the
// message must name.
TEST(CliParse, DesignSystemImportAndComponentLines) {
  struct Case {
    std::vector<std::string> args;
    Cmd expected;  // ignored for a usage error
    std::string error;  // part of a usage error's text (exit 2); "" when the line parses
  };
  // One table serves accepted and refused lines; rows with a third member must fail. For import
  // start, --folder excludes both a repository and --host. The text for refine is a single
  // argument, so the unquoted "use tokens" fails at its second word, while an empty text is
  // accepted. Options belong to single subcommands: --wait is fine for status and refused for
  // cancel, and --publish is fine for start and refused for status.
  const Case cases[] = {
      {{"design-system", "import", "start", "team/widgets", "--workspace", "studio"},
       DesignSystem{DsImport{DsImportStart{.repo = "team/widgets", .workspace = "studio"}}}},
      {{"ds", "import", "start", "--folder", ".", "--ws", "studio", "--framework", "vue", "--publish", "--timeout",
        "0"},
       DesignSystem{DsImport{DsImportStart{.folder = Path("."), .workspace = "studio", .framework = "vue",
                                           .publish = true, .timeout = 0}}}},
      // Neither source: the command decides.
      {{"ds", "import", "start", "--host", "h", "--ref", "main", "--workspace", "studio"},
       DesignSystem{DsImport{DsImportStart{.host = "h", .workspace = "studio", .ref = "main"}}}},
      {{"ds", "import", "status", "R1", "--wait", "--json", "--timeout", "18446744073709551615"},
       DesignSystem{DsImport{DsImportStatus{.run_id = "R1", .wait = true, .json = true, .timeout = UINT64_MAX}}}},
      {{"ds", "import", "publish", "R1", "--folder", "../kit"},
       DesignSystem{DsImport{DsImportPublish{.run_id = "R1", .folder = Path("../kit")}}}},
      {{"ds", "import", "refine", "R1", "", "--wait"},
       DesignSystem{DsImport{DsImportRefine{.run_id = "R1", .text = "", .wait = true}}}},
      {{"ds", "import", "cancel", "R1", "--json"}, DesignSystem{DsImport{DsImportCancel{.run_id = "R1", .json = true}}}},
      {{"component", "ls", "w/ui"}, Component{ComponentList{.design_system = "w/ui"}}},
      {{"component", "edit", "w/ui", "Button", "--repo", "../ui", "--source", "/src/B.tsx"},
       Component{ComponentEdit{.design_system = "w/ui", .component = "Button", .repo = Path("../ui"),
                               .source = "/src/B.tsx"}}},
      {{"component", "revert", "w/ui", "Button", "--yes"},
       Component{ComponentRevert{.design_system = "w/ui", .component = "Button", .yes = true}}},
      {{"ds", "import", "start", "t/w", "--folder", ".", "--workspace", "s"}, {}, "--folder"},
      {{"ds", "import", "start", "--folder", ".", "--host", "h", "--workspace", "s"}, {}, "--folder"},
      {{"ds", "import", "start", "t/w", "--framework", "Vue", "--workspace", "s"}, {}, "[possible values: react, vue]"},
      {{"ds", "import", "start", "t/w", "--timeout", "-5", "--workspace", "s"}, {}, "--timeout"},
      {{"ds", "import", "start", "t/w"}, {}, "--workspace <WORKSPACE>"},
      {{"ds", "import", "refine", "R1", "use", "tokens"}, {}, "tokens"},
      {{"ds", "import", "publish", "R1", "--folder", ""}, {}, "--folder"},
      {{"ds", "import", "cancel", "R1", "--wait"}, {}, "--wait"},
      {{"ds", "import", "status", "R1", "--publish"}, {}, "--publish"},
      {{"component", "edit", "w/ui"}, {}, "<COMPONENT>"},
      {{"component", "list", "w/ui", "--yes"}, {}, "--yes"},
      {{"component", "revert", "w/ui", "B", "--json"}, {}, "--json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined_words(c.args));
    Parsed parsed = parse(c.args);
    // A refused line has no record, so the checks below don't apply, and continue keeps the loop
    // away from the empty cli.
    if (!c.error.empty()) {
      EXPECT_EQ(parsed.exit_code, 2);
      EXPECT_TRUE(parsed.to_stderr);
      EXPECT_NE(parsed.text.find(c.error), std::string::npos) << parsed.text;
      continue;
    }
    ASSERT_TRUE(parsed.cli) << parsed.text;
    EXPECT_TRUE(parsed.cli->command == c.expected);
  }
  // The hidden alias stays out of help.
  EXPECT_EQ(parse({"ds", "import", "start", "--help"}).text.find("--ws"), std::string::npos);
}

TEST(CliParse, GroupUsageErrorsNameTheProblem) {
  struct Case {
    std::vector<std::string> args;
    std::string names;
  };
  // In UTF-8 the byte E9 opens a three-byte sequence, but the string ends right after it, so the
  // value is invalid. The parser must refuse it, not pass broken text on to a command.
  const std::string latin1 = "caf\xe9";
  // Some rows show which options need each other: for ds connect, --manifest requires --folder,
  // while --ref and --host require --repo. The timeout row ending in 616 is one more than the
  // largest 64-bit value, so it must be refused and not wrap around to 0. An empty value is
  // refused where a path is expected, such as --folder or --repo-root, although plain text options
  // accept one. Two scopes joined by a comma count as one unknown scope; the option has to be
  // repeated instead.
  const Case cases[] = {
      {{"ds", "create", "--workspace", "w", "--name", "N", "--from", "NPM"}, "[possible values: none, npm, css]"},
      {{"ds", "create", "--workspace", "w", "--name", "N", "--framework", "React"}, "[possible values: react, vue]"},
      {{"ds", "create", "--workspace", "w"}, "--name <NAME>"},
      {{"ds", "create", "--workspace", "w", "--name", "N", "--components", "B"}, "--components"},
      {{"ds", "create", "--workspace", "w", "--name", "N", "--name", "M"}, "--name"},
      {{"ds", "create", "--workspace", latin1, "--name", "N"}, "invalid UTF-8"},
      {{"ds", "cre"}, "cre"},
      {{"ds", "rename", "w/ui"}, "--name <NAME>"},
      {{"ds", "rm"}, "<DESIGN_SYSTEM>"},
      {{"ds", "rm", "x", "--yes=true"}, "--yes"},
      {{"ds", "connect", "x", "--folder", ".", "--repo", "o/r"}, "--repo"},
      {{"ds", "connect", "x", "--repo", "o/r", "--manifest", "m"}, "--folder"},
      {{"ds", "connect", "x", "--ref", "main"}, "--repo"},
      {{"ds", "connect", "x", "--host", "h"}, "--repo"},
      {{"ds", "connect", "x", "--folder", ""}, "a value is required for '--folder <FOLDER>'"},
      {{"ds", "preview", "status"}, "<DESIGN_SYSTEM>"},
      {{"journey", "import", "acme/app", "--folder", ".", "--workspace", "w", "--design-system", "d", "--journey",
        "j", "--summary", "s"},
       "--folder"},
      {{"journey", "import", "--folder", ".", "--ref", "main", "--workspace", "w", "--design-system", "d",
        "--journey", "j", "--summary", "s"},
       "--folder"},
      {{"journey", "import", "--folder", ".", "--host", "h", "--workspace", "w", "--design-system", "d", "--journey",
        "j", "--summary", "s"},
       "--folder"},
      {{"journey", "import", "--workspace", "w", "--design-system", "d", "--journey", "j"}, "--summary <SUMMARY>"},
      {{"journey", "survey", "--workspace", "w", "--design-system", "d"}, "<REPO>"},
      {{"journey", "survey", "acme/app", "--folder", ".", "--workspace", "w", "--design-system", "d"}, "--folder"},
      {{"journey", "refine", "R"}, "<TEXT>"},
      {{"journey", "status", "R", "--timeout", "-1"}, "-1"},
      {{"journey", "status", "R", "--timeout", "1.5"}, "1.5"},
      {{"journey", "status", "R", "--timeout", "soon"}, "soon"},
      {{"journey", "status", "R", "--timeout", "18446744073709551616"}, "18446744073709551616"},
      {{"journey", "status", "R", "--wait", "--wait"}, "--wait"},
      {{"sync", ""}, "a value is required for '[FOLDER]'"},
      {{"sync", "status", "work"}, "work"},
      {{"tokens", "create", "--workspace", "w", "--name", "n", "--scope", "Bundle:Publish"}, "Bundle:Publish"},
      {{"tokens", "create", "--workspace", "w", "--name", "n", "--scope", "bundle:publish,pr-review:run"},
       "bundle:publish,pr-review:run"},
      {{"tokens", "list"}, "--workspace <WORKSPACE>"},
      {{"config", "ls"}, "ls"},
      {{"live", "list", "--json"}, "--json"},
      {{"live", "build"}, "--slug <SLUG>"},
      {{"live", "status", "--slug", "s", "--timeout", "-1"}, "-1"},
      {{"live", "rm", "--slug", "s", "--slug", "t"}, "--slug"},
      {{"live", "register"}, "--slug <SLUG>"},
      {{"live", "register", "--slug", "s", "--framework", "React"}, "[possible values: react, vue]"},
      {{"live", "register", "--slug", "s", "--package-manager", "NPM"}, "[possible values: npm, pnpm, yarn, bun]"},
      {{"live", "register", "--slug", "s", "--tailwind", "v2"}, "[possible values: v3, v4, none]"},
      {{"live", "register", "--slug", "s", "--css-engine", "unocss"},
       "[possible values: none, vanilla-extract, linaria, pigment-css, stylex, compiled, macaron, windi-css, panda, "
       "kuma-ui, emotion, styled-components, stitches, goober, jss, theme-ui, fela, aphrodite]"},
      {{"live", "register", "--slug", "s", "--repo-root", ""}, "a value is required for '--repo-root <REPO_ROOT>'"},
      {{"live", "register", "--slug", "s", "--scss-shared", ""}, "--scss-shared <SCSS_SHARED>"},
      {{"live", "register", "--slug", "s", "--wait", "--wait"}, "--wait"},
      {{"live", "register", "--slug", "s", "--name", latin1}, "invalid UTF-8"},
      {{"live", "register", "--slug", "s", "--alias", "foo"},
       "invalid value 'foo' for '--alias <ALIASES>': expected `name=path`, got `foo`"},
      {{"live", "register", "--slug", "s", "--alias", " = "}, "alias name is empty in ` = `"},
      {{"live", "register", "--slug", "s", "--define", " =1"},
       "invalid value ' =1' for '--define <DEFINES>': define key is empty in ` =1`"},
      {{"import"}, "--slug <SLUG>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined_words(c.args));
    Parsed parsed = parse(c.args);
    EXPECT_FALSE(parsed.cli);
    EXPECT_EQ(parsed.exit_code, 2);
    EXPECT_TRUE(parsed.to_stderr);
    EXPECT_EQ(parsed.text.rfind("error: ", 0), 0u) << parsed.text;
    // The fragment may stand anywhere in the message. Short ones like "cre" or "ls" therefore say
    // little alone and lean on the exit code and prefix checks above.
    EXPECT_NE(parsed.text.find(c.names), std::string::npos) << parsed.text;
  }
}

TEST(CliParse, AliasAndDefineValues) {
  // Feeds the same text to both flag parsers, so each row shows where they agree and where they
  // differ. An empty error text means that the parser must accept the value.
  struct Case {
    std::string value;
    FlagPair alias;  // empty when refused
    std::string alias_error;
    FlagPair define;
    std::string define_error;
  };
  // Both split at the first equals sign, so "a=b=c" gives a and b=c. An alias is trimmed on both
  // sides and needs a name and a path. A define has only its key trimmed: "A= 1 " keeps " 1 ", and
  // "@=" is accepted with an empty value, although the same text is refused as an alias. A value
  // made only of blanks before the sign counts as an empty name or key, and the message quotes the
  // text as typed, blanks included.
  const Case cases[] = {
      {" @ = src ", {"@", "src"}, "", {"@", " src "}, ""},
      {"@scope/name=packages/name", {"@scope/name", "packages/name"}, "", {"@scope/name", "packages/name"}, ""},
      {"a=b=c", {"a", "b=c"}, "", {"a", "b=c"}, ""},
      {"foo", {}, "expected `name=path`, got `foo`", {}, "expected `KEY=VALUE`, got `foo`"},
      {"=src", {}, "alias name is empty in `=src`", {}, "define key is empty in `=src`"},
      {"@=", {}, "alias path is empty in `@=`", {"@", ""}, ""},
      // Both halves blank: the name is reported.
      {" = ", {}, "alias name is empty in ` = `", {}, "define key is empty in ` = `"},
      {" =1", {}, "alias name is empty in ` =1`", {}, "define key is empty in ` =1`"},
      {"A= 1 ", {"A", "1"}, "", {"A", " 1 "}, ""},
      {"process.env.STATIC_FLAG=true", {"process.env.STATIC_FLAG", "true"}, "",
       {"process.env.STATIC_FLAG", "true"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    if (c.alias_error.empty()) {
      EXPECT_EQ(parse_alias_flag(c.value), c.alias);
    } else {
      // The parsers report a bad value by throwing. Reaching the line after the call means that it
      // was accepted, and that is recorded as a failure without stopping the remaining rows.
      try {
        parse_alias_flag(c.value);
        ADD_FAILURE() << "alias accepted";
      } catch (const Error& error) {
        EXPECT_EQ(error.what(), c.alias_error);
      }
    }
    if (c.define_error.empty()) {
      EXPECT_EQ(parse_define_flag(c.value), c.define);
    } else {
      try {
        parse_define_flag(c.value);
        ADD_FAILURE() << "define accepted";
      } catch (const Error& error) {
        // The whole message is compared here. On the command line the same text follows the
        // option's name, as in "invalid value 'foo' for '--alias <ALIASES>': expected ...", so a
        // new wording has to be changed in both tests.
        EXPECT_EQ(error.what(), c.define_error);
      }
    }
  }
}

TEST(CliParse, GroupHelp) {
  EXPECT_EQ(listed_commands(parse({"live", "-h"}).text),
            (std::vector<std::string>{"register", "list", "build", "status", "rm", "help"}));
  EXPECT_EQ(listed_commands(parse({"ds", "preview", "--help"}).text), (std::vector<std::string>{"status", "help"}));
  EXPECT_EQ(listed_commands(parse({"--help"}).text).size(), 16u);  // no `import`
  // Groups nested inside design-system follow the same rule as the top-level ones: without a
  // subcommand they print their own usage to standard error and end with code 2. The usage spells
  // out the full path, with design-system and not the alias.
  for (const char* group : {"preview", "import"}) {
    SCOPED_TRACE(group);
    Parsed bare = parse({"design-system", group});
    EXPECT_EQ(bare.exit_code, 2);
    EXPECT_TRUE(bare.to_stderr);
    EXPECT_NE(bare.text.find("Usage: vellumtide design-system " + std::string(group)), std::string::npos)
        << bare.text;
  }
  EXPECT_EQ(parse({"ds", "help", "connect"}).text, parse({"ds", "connect", "--help"}).text);
  EXPECT_EQ(parse({"journey", "help", "import"}).text, parse({"journey", "import", "--help"}).text);

  // Options in table order, aliases and long names as written.
  std::string reg = parse({"live", "register", "-h"}).text;
  // Marks where the previous option was found. Each search starts there, so an option that has
  // moved ahead of its predecessor isn't found and the test fails, even though its text is
  // somewhere in the help.
  std::size_t at = 0;
  for (const char* option : {"--repo-root <REPO_ROOT>", "--slug <SLUG>", "--frame <FRAME_COMPONENT>",
                             "--workspace-build-cmd <WORKSPACE_BUILD_COMMAND>", "--scss-load-path <SCSS_LOAD_PATHS>",
                             "--alias <ALIASES>", "--resolve-condition <RESOLVE_CONDITIONS>",
                             "--css-engine-import <CSS_ENGINE_IMPORTS>", "--unocss-preset <UNOCSS_PRESETS>",
                             "--define <DEFINES>", "--non-interactive", "--wait", "--timeout <TIMEOUT>", "--json"}) {
    SCOPED_TRACE(option);
    std::size_t found = reg.find(option, at);
    // Has to stop the test: with found at npos the next search would begin past the end, and every
    // later option would be reported as missing too.
    ASSERT_NE(found, std::string::npos) << reg;
    at = found;
  }
  // The registration's own --non-interactive help, not the root's.
  EXPECT_NE(reg.find("Skip the interactive prompts that ask for the four install fields"), std::string::npos);
  // The registration defines its own help text for a flag that also exists at the root. Finding
  // the root's wording here would mean that the general text had replaced the specific one or was
  // listed beside it.
  EXPECT_EQ(reg.find("Suppress all interactive prompts"), std::string::npos);
  for (const auto& args : std::vector<std::vector<std::string>>{{"journey", "import", "-h"},
                                                                {"journey", "survey", "--help"}}) {
    std::string help = parse(args).text;
    EXPECT_EQ(help.find("--ws"), std::string::npos) << help;
    EXPECT_EQ(help.find("--ds"), std::string::npos) << help;
  }
  // The placeholder is plural where the flag is singular, because --component can be repeated and
  // its values are gathered in a list.
  EXPECT_NE(parse({"ds", "create", "-h"}).text.find("--component <COMPONENTS>"), std::string::npos);
  // Square brackets mark the journey ids as optional, and the dots mean that several may follow.
  // This agrees with the record table, where "journey pick P" alone is accepted.
  EXPECT_NE(parse({"journey", "pick", "-h"}).text.find("Usage: vellumtide journey pick [OPTIONS] <PARENT_RUN_ID> "
                                                       "[JOURNEY_IDS]..."),
            std::string::npos);
}

TEST(CliParse, GroupHelpTexts) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  // Many of these fragments span line breaks and runs of blanks, so they also check that examples
  // and aligned columns come through without being wrapped or having their spaces merged. Rows
  // with -h show what the short help must still say.
  const Case cases[] = {
      {{"live", "register", "--help"},
       "Register a `kind: live` design system in the current repo so the daemon\ncontinuously rebuilds"},
      {{"live", "register", "--help"}, "      --frame ./src/frame.vue \\\n      --workspace acme\n\nUsage:"},
      {{"live", "register", "-h"}, "Register a local design-system repo for continuous publishing."},
      {{"live", "register", "--help"}, "Real setups inject several modules."},
      {{"live", "register", "--help"}, "Three families:\n\n          **Compile-time (plugin-wired):**"},
      {{"import", "--help"}, "Former name of `live register` (issue #247)."},
      {{"live", "status", "-h"}, "Exit codes: 0 = ok, 1 = failed, 3 = slug not found, 4 = foreign publish"},
      {{"live", "build", "--help"}, "Without this flag that's 60 seconds"},
      {{"live", "rm", "-h"}, "Keep the per-repo `.vellumtide/live.json` sidecar intact"},
      {{"ds", "create", "--help"}, "STARTER TEMPLATES (--from):\n\n  none   Empty stub — no runtime module."},
      {{"ds", "create", "-h"}, "Anything esm.sh accepts works (`5.15.0`, `^5.15.0`, `latest`)"},
      {{"ds", "create", "-h"}, "[default: none]"},
      {{"ds", "create", "-h"}, "Pick one of four starter templates"},
      {{"ds", "connect", "--help"}, "TWO ARMS\n\n  --folder <path>   A checkout on this machine. Writes BOTH halves"},
      {{"ds", "connect", "-h"}, "Repository holding these components. `owner/name` on github.com"},
      {{"ds", "import", "--help"}, "NOT THE SAME AS `vellumtide live register`"},
      {{"ds", "preview", "status", "--help"}, "There is deliberately no `build` or `discard` here."},
      {{"journey", "import", "--help"},
       "SOURCES\n\n  <REPO>            `owner/name` on github.com; with --host, a path on that\n"
       "                    host (nested groups allowed, credential required).\n"},
      {{"journey", "import", "--help"},
       "                   --name \"<name>\" --design-system <ds>`, then write state\n"},
      {{"journey", "survey", "-h"}, "Block until the run reaches `awaiting_pick` or a terminal state"},
      {{"sync", "status", "--help"},
       "Answers, without touching the network, the question that used to need a log dive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined_words(c.args));
    Parsed parsed = parse(c.args);
    EXPECT_EQ(parsed.exit_code, 0);
    EXPECT_FALSE(parsed.to_stderr);
    EXPECT_NE(parsed.text.find(c.text), std::string::npos) << parsed.text;
  }
  // The short help leaves out the long examples and source notes. With the --help rows above, this
  // shows that they are held back and not lost.
  EXPECT_EQ(parse({"live", "register", "-h"}).text.find("EXAMPLES"), std::string::npos);
  EXPECT_EQ(parse({"journey", "import", "-h"}).text.find("SOURCES"), std::string::npos);
}

// The group readers handed a parse result their definitions do not match.
TEST(CliParse, GroupReadersReportAMismatchedDefinition) {
  struct Case {
    std::string group;
    std::vector<std::string> args;
    std::string error;
  };
  // The first word of a row is the group itself, and the words after it are parsed inside that
  // group. Reader errors use the argument's internal name, such as design_system, where the parser
  // would print <DESIGN_SYSTEM>. Where several arguments are missing, just one is named: revoke
  // reports the workspace and not the token, and set reports the key and not the value.
  const Case cases[] = {
      {"design-system", {"design-system"}, "a subcommand is required but one was not provided"},
      {"design-system", {"design-system", "frobnicate"}, "the subcommand 'frobnicate' wasn't recognized"},
      {"design-system", {"design-system", "rename"}, "the following required argument was not provided: design_system"},
      {"design-system", {"design-system", "preview"}, "a subcommand is required but one was not provided"},
      {"journey", {"journey", "status"}, "the following required argument was not provided: run_id"},
      {"journey", {"journey", "pick"}, "the following required argument was not provided: parent_run_id"},
      {"live", {"live", "register"}, "the following required argument was not provided: slug"},
      {"live", {"live", "rm"}, "the following required argument was not provided: slug"},
      {"tokens", {"tokens", "revoke"}, "the following required argument was not provided: workspace"},
      {"config", {"config", "set"}, "the following required argument was not provided: key"},
      {"project", {"project", "frobnicate"}, "the subcommand 'frobnicate' wasn't recognized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined_words(c.args));
    // A tree with the group's names and none of its arguments.
    CommandTree tree("toy", "1", "quiet", "");
    Command group = tree.root().subcommand(c.group, "");
    // Every name is defined under whichever group the row uses, without arguments. The parser then
    // accepts "frobnicate", and the group's reader is the one that must refuse it; likewise
    // "rename" gets through without the design system it needs.
    for (const char* name : {"rename", "preview", "status", "pick", "register", "rm", "revoke", "set", "frobnicate"})
      group.subcommand(name, "");
    // If the parser ended the line itself, there would be no matches to hand over, and the test
    // would be checking the parser and not the reader.
    ASSERT_FALSE(tree.parse(c.args).exit_code);
    // The readers expect the matches of their own group, one level below the root. Taking the
    // subcommand without a check works because each row starts with the group's name, even the one
    // that has nothing after it.
    Matches matches = tree.matches().subcommand()->second;
    try {
      // The last branch takes whatever name is left, which is project in this table. A row for a
      // new group needs its own branch, or its matches would be given to read_project.
      if (c.group == "design-system")
        read_design_system(matches);
      else if (c.group == "journey")
        read_journey(matches);
      else if (c.group == "live")
        read_live(matches);
      else if (c.group == "tokens")
        read_tokens(matches);
      else if (c.group == "config")
        read_config(matches);
      else
        read_project(matches);
      ADD_FAILURE() << "read";
    } catch (const ArgumentError& error) {
      EXPECT_EQ(error.what(), c.error);
    }
  }
}

}  // namespace
}  // namespace vellumtide::cli
