// The build-settings resolvers of `live register`, driven by a scripted
// terminal: what each takes from flags, what it asks and shows, and the
// error (with what was being read) when a needed answer is missing.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <variant>

#include "cli/live_settings.hpp"
#include "core/base/error.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::cli::live_settings {
namespace {

namespace fs = std::filesystem;

// One scripted answer: a typed line, a key press, or the end of input.
struct EndOfInput {};
using Answer = std::variant<std::string, Key, EndOfInput>;

// These keep the tables short. A key and a line are different answers: enter() is a press in a
// menu or a yes/no question, while "" is an empty line typed at a text question.
Key enter() { return Key{Key::Kind::Enter}; }
Key down() { return Key{Key::Kind::Down}; }
Key ch(char c) { return Key::character(c); }

// Answers are handed out front to back as the resolver asks, and whatever it writes is gathered in
// `shown`. The script therefore fixes the order and the kind of the questions: a line where a key
// is wanted, or the reverse, is reported as a test failure.
class ScriptedTerminal final : public Terminal {
 public:
  explicit ScriptedTerminal(std::deque<Answer> answers = {}) : answers_(std::move(answers)) {}
  void write(std::string_view text) override { shown += text; }
  // An empty optional stands for the end of input, which the resolvers turn into errors such as
  // `reading framework: end of input`. The scripted EndOfInput does this silently, while a
  // scripted line also records a failure.
  std::optional<Key> read_key() override {
    Answer answer = next();
    if (auto* key = std::get_if<Key>(&answer))
      return *key;
    if (std::holds_alternative<EndOfInput>(answer))
      return std::nullopt;
    ADD_FAILURE() << "a key was read where a line was scripted";
    return std::nullopt;
  }
  // The flag is ignored, as the script has no use for it. EndOfInput falls through to the last
  // return without a failure, because a closed input is a legitimate thing to script.
  std::optional<std::string> read_line(bool) override {
    Answer answer = next();
    if (auto* line = std::get_if<std::string>(&answer))
      return *line;
    if (std::holds_alternative<Key>(answer))
      ADD_FAILURE() << "a line was read where a key was scripted";
    return std::nullopt;
  }
  // True means that no scripted answer was left over, so it catches a question that was not asked.
  // A question too many shows up differently, through the end of input that next() supplies.
  bool finished() const { return answers_.empty(); }
  std::string shown;

 private:
  // An exhausted script reads as end of input, so an unexpected extra question gets an answer at
  // once instead of hanging the test. The check must come first, since front() on an empty deque
  // is undefined.
  Answer next() {
    if (answers_.empty())
      return EndOfInput{};
    Answer answer = answers_.front();
    answers_.pop_front();
    return answer;
  }
  std::deque<Answer> answers_;
};

// The result keeps a pointer to the terminal, so the terminal has to outlive it. The three
// switches are separate because the resolvers do not all look at the same one: the framework
// question follows can_prompt, the install questions follow the other two.
Prompting interactive(ScriptedTerminal& terminal) {
  return {.terminal = &terminal, .can_prompt = true, .non_interactive = false, .stdin_terminal = true};
}
Prompting silent(ScriptedTerminal& terminal) {
  return {.terminal = &terminal, .can_prompt = false, .non_interactive = true, .stdin_terminal = false};
}

// Parent folders are created as well, so a name such as `pnpm-workspace.yaml/x` makes a folder
// called pnpm-workspace.yaml. The scan table uses that.
void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

// Turns the outcome into text that can be compared. format_chain joins the context with its cause,
// as in `reading framework: end of input`, so the tests see what was being read as well as why it
// failed. A call that does not throw gives the fixed text `(no error)`.
template <class Fn>
std::string error_of(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return format_chain(e);
  }
  return "(no error)";
}

constexpr std::string_view kFrameworkRequired =
    "--framework is required (off-TTY or --non-interactive). Pass `--framework react` or `--framework vue`.";

// One column holds either the value or the error text, since a call yields one or the other. The
// flag is matched exactly: `React` and ` vue` are refused, whereas the Tailwind mode and the
// engine id are trimmed and lowercased first.
TEST(ResolveFramework, FlagsPromptAndRefusals) {
  struct Case {
    const char* name;
    std::optional<std::string> flag;
    bool can_prompt;
    std::deque<Answer> answers;
    std::string result;  // or the error
  };
  const Case cases[] = {
      {"react flag", "react", false, {}, "react"},
      {"vue flag", "vue", true, {}, "vue"},
      {"capital letter", "React", true, {}, "--framework must be `react` or `vue` (got `React`)"},
      {"surrounding space", " vue", true, {}, "--framework must be `react` or `vue` (got ` vue`)"},
      {"off a terminal", std::nullopt, false, {}, std::string(kFrameworkRequired)},
      {"react preselected", std::nullopt, true, {enter()}, "react"},
      {"vue chosen", std::nullopt, true, {down(), enter()}, "vue"},
      {"prompt fails", std::nullopt, true, {EndOfInput{}}, "reading framework: end of input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTerminal terminal(c.answers);
    Prompting prompting = interactive(terminal);
    // Only can_prompt is changed while the other switches still describe a terminal, so the
    // `--framework is required` case shows that this switch decides by itself.
    prompting.can_prompt = c.can_prompt;
    std::string got;
    std::string error = error_of([&] { got = resolve_framework(prompting, c.flag); });
    EXPECT_EQ(error == "(no error)" ? got : error, c.result);
    if (c.can_prompt && !c.flag) {
      EXPECT_NE(terminal.shown.find("Authoring framework"), std::string::npos);
    }
  }
}

// An expected pair is the manager and the file that pointed to it. The vectors are compared whole,
// so the order of the pairs counts too.
TEST(ScanLockfiles, FixtureTable) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::optional<std::string> install_dir;
    Pairs expected;
  };
  // A pnpm workspace file ends the search, so yarn.lock beside it is not reported, while
  // pnpm-lock.yaml and yarn.lock together give both. bun.lockb and bun.lock belong to one manager
  // and yield a single pair. With an install folder of `app`, the bun.lock found there is reported
  // and the yarn.lock at the root is not.
  const Case cases[] = {
      {"workspace file wins", {"pnpm-workspace.yaml", "yarn.lock"}, {}, {{"pnpm", "pnpm-workspace.yaml"}}},
      {"workspace folder counts too", {"pnpm-workspace.yaml/x", "yarn.lock"}, {}, {{"pnpm", "pnpm-workspace.yaml"}}},
      {"bun.lockb beats bun.lock", {"bun.lock", "bun.lockb"}, {}, {{"bun", "bun.lockb"}}},
      {"npm lock is no signal", {"package-lock.json"}, {}, {}},
      {"several in table order", {"yarn.lock", "pnpm-lock.yaml"}, {}, {{"pnpm", "pnpm-lock.yaml"}, {"yarn", "yarn.lock"}}},
      {"install folder searched", {"yarn.lock", "app/bun.lock"}, "app", {{"bun", "bun.lock"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder per case keeps the lockfiles of one row from being found in the next.
    testing::TempDir root;
    for (const std::string& file : c.files)
      touch(root / file);
    EXPECT_EQ(scan_lockfiles(root.path(), c.install_dir), c.expected);
  }
}

// Covers the path where nothing is asked. The output is compared as a whole, so both a stray
// question and a notice too many would fail.
TEST(CollectInstallConfig, WithoutPromptsTakesFlagsAndReportsTheManager) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    InstallFlags flags;
    bool stdin_terminal;
    std::optional<std::string> manager;
    std::string shown;
  };
  // One lockfile settles the manager, and two leave it unset with a warning. --skip-install alone
  // gives no manager and no notice in spite of yarn.lock. An install command keeps the given
  // manager in the result and warns that the build will ignore it.
  const Case cases[] = {
      {"detected from the lockfile",
       {"pnpm-lock.yaml"},
       {.run_install_scripts = true},
       false,
       "pnpm",
       "  Using package manager 'pnpm' (pnpm-lock.yaml); wrote install.packageManager (override with "
       "--package-manager).\n"},
      {"ambiguous",
       {"yarn.lock", "bun.lock"},
       {},
       false,
       std::nullopt,
       "  ⚠  Ambiguous package manager (multiple lockfiles: yarn.lock, bun.lock) — left install.packageManager unset; "
       "set --package-manager or edit the manifest before building.\n"},
      {"skip install alone, on a terminal", {"yarn.lock"}, {.skip_install = true}, true, std::nullopt, ""},
      {"install command with a manager",
       {},
       {.install_command = "pnpm i --filter ui", .package_manager = "yarn"},
       false,
       "yarn",
       "  ⚠  --install-command was supplied; --package-manager and --skip-install will be ignored at build time.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir root;
    for (const std::string& file : c.files)
      touch(root / file);
    ScriptedTerminal terminal;
    Prompting prompting = silent(terminal);
    prompting.stdin_terminal = c.stdin_terminal;
    // With --non-interactive out of play, questions stay away for one of two reasons: stdin is no
    // terminal, or, in the row where it is one, an install flag was given.
    prompting.non_interactive = false;
    ResolvedInstall install = collect_install_config(prompting, root.path(), c.flags);
    EXPECT_EQ(install.config.package_manager, c.manager);
    EXPECT_EQ(install.config.install_command, c.flags.install_command);
    EXPECT_EQ(install.skip_install, c.flags.skip_install);
    EXPECT_EQ(install.run_install_scripts, c.flags.run_install_scripts);
    EXPECT_EQ(terminal.shown, c.shown);
  }
}

// The questions come in a fixed order: install folder, custom command, package manager, skip
// install, workspace build command. The fourth takes a key and the others a line. A row with fewer
// answers either skips questions or stops at an error.
TEST(CollectInstallConfig, PromptsOnATerminalWithoutInstallFlags) {
  using live_source::init::InstallConfig;
  // An empty `error` means success, and the config is compared in that case alone. An empty
  // `shown_part` is found in any text, so it switches that check off.
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::deque<Answer> answers;
    InstallConfig config;
    bool skip_install;
    std::string error;
    std::string shown_part;
  };
  // In the bun row, ` app ` is trimmed to app, the lockfiles are then looked up inside app, and
  // `BUN` is stored as bun. The custom command row has three answers because the manager and skip
  // questions drop out. With two lockfiles there is no default, so an empty answer is an error.
  // End of input is an error too, except at the skip question, where it counts as No.
  const Case cases[] = {
      {"defaults", {"yarn.lock"}, {"", "", "", ch('n'), ""}, {.package_manager = "yarn"}, false, "",
       "Package manager (yarn.lock → yarn) [yarn]: "},
      {"./ means no install folder; no lockfile means npm",
       {},
       {"./", "", "", enter(), " pnpm -r build "},
       {.package_manager = "npm", .workspace_build_command = "pnpm -r build"},
       false,
       "",
       "Package manager (no lockfile found; defaulting to npm) [npm]: "},
      {"install folder and its lockfiles",
       {"pnpm-lock.yaml", "app/bun.lockb"},
       {" app ", "", "BUN", ch('y'), ""},
       {.install_cwd = "app", .package_manager = "bun"},
       true,
       "",
       "Package manager (bun.lockb → bun) [bun]: "},
      {"a custom command skips the manager and skip questions",
       {"yarn.lock"},
       {".", " make deps ", ""},
       {.install_command = "make deps"},
       false,
       "",
       "Custom install command"},
      {"several lockfiles warn and need an answer",
       {"yarn.lock", "pnpm-lock.yaml"},
       {"", "", ""},
       {},
       false,
       "package manager required — pick one of npm | pnpm | yarn | bun",
       "  ⚠  Multiple lockfiles present (pnpm-lock.yaml, yarn.lock). Vellumtide won't silently pick — enter one of "
       "pnpm|yarn explicitly.\nPackage manager (no default; pick pnpm|yarn): "},
      {"unsupported manager", {}, {"", "", "deno"}, {}, false,
       "package manager `deno` is not supported — pick one of npm | pnpm | yarn | bun", ""},
      {"a failed skip question is a No", {}, {"", "", "", EndOfInput{}, "make"},
       {.package_manager = "npm", .workspace_build_command = "make"}, false, "", ""},
      {"build command fails", {}, {"", "", "", ch('n'), EndOfInput{}}, {}, false,
       "reading workspace build command: end of input", ""},
      {"install folder fails", {}, {EndOfInput{}}, {}, false, "reading install cwd: end of input", ""},
      {"install command fails", {}, {"", EndOfInput{}}, {}, false, "reading install command: end of input", ""},
      {"manager fails", {}, {"", "", EndOfInput{}}, {}, false, "reading package manager: end of input", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir root;
    for (const std::string& file : c.files)
      touch(root / file);
    ScriptedTerminal terminal(c.answers);
    ResolvedInstall install;
    // The flags are left empty because install flags would keep the questions from being asked.
    std::string error = error_of([&] { install = collect_install_config(interactive(terminal), root.path(), {}); });
    EXPECT_EQ(error, c.error.empty() ? "(no error)" : c.error);
    if (c.error.empty()) {
      EXPECT_EQ(install.config.install_cwd, c.config.install_cwd);
      EXPECT_EQ(install.config.install_command, c.config.install_command);
      EXPECT_EQ(install.config.package_manager, c.config.package_manager);
      EXPECT_EQ(install.config.workspace_build_command, c.config.workspace_build_command);
      EXPECT_EQ(install.skip_install, c.skip_install);
      // An answer left over means that a question was skipped. Rows that end in an error are
      // exempt and are held to their message instead.
      EXPECT_TRUE(terminal.finished());
    }
    EXPECT_NE(terminal.shown.find(c.shown_part), std::string::npos) << terminal.shown;
  }
}

// Two runs differ in which switch is off. With can_prompt false the install questions are still
// asked and use up the script; with non_interactive true they are not asked at all.
TEST(CollectInstallConfig, PromptsDependOnTheCommandFlagNotOnTheProgramTest) {
  testing::TempDir root;
  ScriptedTerminal terminal({"", "", "", enter(), ""});
  Prompting prompting = interactive(terminal);
  prompting.can_prompt = false;  // as under VELLUMTIDE_NON_INTERACTIVE=1
  // The third answer is empty and the folder has no lockfile, so npm can only have come from the
  // default of the question.
  EXPECT_EQ(collect_install_config(prompting, root.path(), {}).config.package_manager, "npm");
  EXPECT_TRUE(terminal.finished());

  // This terminal has no answers. Looking for the text of the first question is enough to tell
  // whether the sequence was started.
  ScriptedTerminal untouched;
  prompting = interactive(untouched);
  prompting.non_interactive = true;
  collect_install_config(prompting, root.path(), {});
  EXPECT_EQ(untouched.shown.find("Where to run install"), std::string::npos);
}

// The placeholder takes the mode, because v3 and v4 share this message. The text is a string_view
// passed at run time, hence fmt::runtime at the places that fill it in.
constexpr std::string_view kNoGlobals =
    "--tailwind {} requires at least one --tailwind-css <path>. Point at your Tailwind globals (e.g. "
    "`src/index.css`, `app/globals.css`, or a monorepo subpath like `packages/ui/styles/globals.css`); without it "
    "the build would produce a silently-broken bundle with theme tokens but no utility classes.";

// The inputs are checked in order: mode, then stylesheets, then the config file, which matters to
// v3 alone. A row that tests a later error therefore has to supply the earlier values.
TEST(ResolveTailwind, FlagsPromptsAndErrors) {
  using Strings = std::vector<std::string>;
  struct Case {
    const char* name;
    bool may_prompt;
    std::optional<std::string> mode;
    Strings css;
    std::optional<std::string> config;
    std::deque<Answer> answers;
    ResolvedTailwind result;
    std::string error;
  };
  // No mode off a terminal and an explicit `none` both give an empty result and drop the other
  // flags. ` V4 ` becomes v4, and its config path is dropped too. In the menu, Enter takes none
  // and the key 2 picks v3 directly. The blank-config row has another message than the
  // off-terminal one, since there the user was asked and left it empty.
  const Case cases[] = {
      {"off a terminal, no flag", false, {}, {"a.css"}, "t.js", {}, {}, ""},
      {"none ignores the rest", false, "none", {"a.css"}, "t.js", {}, {}, ""},
      {"mode is normalised", false, " V4 ", {"a.css"}, "t.js", {}, {.mode = "v4", .globals_css = {"a.css"}}, ""},
      {"bad mode", false, "v5", {}, {}, {}, {}, "tailwind mode `v5` is not supported — pick one of v3 | v4 | none"},
      {"v4 without stylesheets", false, "v4", {}, {}, {}, {}, fmt::format(fmt::runtime(kNoGlobals), "v4")},
      {"v3 off a terminal needs the config",
       false,
       "v3",
       {"a.css", "b.css"},
       {},
       {},
       {},
       "--tailwind v3 requires --tailwind-config <path>. Pass it explicitly, or switch to `--tailwind v4` (no config "
       "file) or `--tailwind none`. The previous off-TTY behaviour silently bound to `<repo>/tailwind.config.js`, "
       "which produced working builds in conventional layouts but masked the real path in monorepo subpackages."},
      {"v3 from flags", false, "v3", {"a.css", "b.css"}, "t.js", {},
       {.mode = "v3", .globals_css = {"a.css", "b.css"}, .config = "t.js"}, ""},
      {"none chosen", true, {}, {}, {}, {enter()}, {}, ""},
      {"v3 chosen and typed", true, {}, {}, {}, {ch('2'), " src/index.css ", " tailwind.config.ts "},
       {.mode = "v3", .globals_css = {"src/index.css"}, .config = "tailwind.config.ts"}, ""},
      {"blank stylesheet", true, "v3", {}, {}, {""}, {}, fmt::format(fmt::runtime(kNoGlobals), "v3")},
      {"blank config",
       true,
       "v3",
       {},
       {},
       {"src/index.css", ""},
       {},
       "--tailwind v3 requires a tailwind.config.* path. Re-run with `--tailwind-config <path>` or enter the path at "
       "the prompt — the previous silent fallback to `<repo>/tailwind.config.js` was removed because it masked the "
       "real config location in monorepo subpackages."},
      {"mode prompt fails", true, {}, {}, {}, {EndOfInput{}}, {}, "reading tailwind mode: end of input"},
      {"globals prompt fails", true, "v4", {}, {}, {EndOfInput{}}, {}, "reading globals CSS path: end of input"},
      {"config prompt fails", true, "v3", {"a.css"}, {}, {EndOfInput{}}, {},
       "reading tailwind.config.* path: end of input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir root;
    ScriptedTerminal terminal(c.answers);
    Prompting prompting = c.may_prompt ? interactive(terminal) : silent(terminal);
    ResolvedTailwind result;
    // When the call throws, the assignment does not happen and `result` stays empty, so it is
    // compared only for rows that expect success.
    EXPECT_EQ(error_of([&] { result = resolve_tailwind(prompting, root.path(), c.mode, c.css, c.config); }),
              c.error.empty() ? "(no error)" : c.error);
    if (c.error.empty()) {
      EXPECT_EQ(result, c.result);
    }
  }
}

// Files found on disk are shown as candidates and nothing more. tailwind.config.js exists here,
// yet the empty second answer is still an error, because a guessed path could be the wrong one in
// a monorepo.
TEST(ResolveTailwind, HintsShowFoundFilesButNeverAssumeThem) {
  testing::TempDir root;
  touch(root / "app/globals.css");
  touch(root / "src/index.css");
  touch(root / "tailwind.config.js");
  ScriptedTerminal terminal({"styles/main.css", ""});
  // 44 characters reach the `p` of `path`. That is enough to tell this message from the
  // off-terminal one, which goes on with `--tailwind-config` after `requires`.
  EXPECT_EQ(error_of([&] { resolve_tailwind(interactive(terminal), root.path(), "v3", {}, {}); }).substr(0, 44),
            "--tailwind v3 requires a tailwind.config.* p");
  // app/globals.css was created first but src/index.css is listed first: candidates follow the
  // order of the conventional paths, not that of creation.
  EXPECT_NE(terminal.shown.find("  Globals CSS: found candidates: src/index.css, app/globals.css\n"),
            std::string::npos);
  EXPECT_NE(terminal.shown.find("  tailwind.config.*: found candidates: tailwind.config.js\n"), std::string::npos);

  // With nothing on disk the hint lists the paths it tried instead. Both typed answers are
  // accepted although neither file exists.
  testing::TempDir empty;
  ScriptedTerminal blank({"a.css", "b.js"});
  resolve_tailwind(interactive(blank), empty.path(), "v3", {}, {});
  EXPECT_NE(blank.shown.find("  Globals CSS: no conventional path on disk (checked: src/index.css, "
                             "src/styles/globals.css, src/app/globals.css, app/globals.css, styles/globals.css).\n"),
            std::string::npos);
}

// The headings are ordinary entries in the list and take up a position, so arrow counts have to
// include them: two steps down from none lands on vanilla-extract. The entries are labels, not
// ids: `Linaria (wyw-in-js)` stands for the id linaria. Vue gets the shorter list because engines
// that support only React are left out.
TEST(ResolveCssEngine, SelectionListsPerFramework) {
  const std::string compile = "──── Compile-time / plugin-wired ────";
  const std::string runtime = "──── Runtime CSS-in-JS (no extraction) ────";
  EXPECT_EQ(engine_selection_items("react"),
            (std::vector<std::string>{"none", compile, "vanilla-extract", "Linaria (wyw-in-js)", "Pigment CSS",
                                      "StyleX", "Macaron", "Windi CSS", "Panda CSS", runtime, "Compiled", "Kuma UI",
                                      "Emotion", "styled-components", "Stitches", "Goober", "JSS", "Theme UI", "Fela",
                                      "Aphrodite"}));
  EXPECT_EQ(engine_selection_items("vue"),
            (std::vector<std::string>{"none", compile, "vanilla-extract", "Linaria (wyw-in-js)", "Macaron",
                                      "Windi CSS", "Panda CSS", runtime, "Goober"}));
}

// Panda needs both a config file and an import, and each has its own off-terminal message. The
// config is checked first, so a run without either reports the config.
constexpr std::string_view kPandaConfigOffTty =
    "--css-engine panda requires --panda-config <path> (off-TTY). Pass it explicitly, or switch to `--css-engine "
    "none` (or a different engine).";
constexpr std::string_view kPandaImportsOffTty =
    "--css-engine panda requires at least one --css-engine-import pointing at a CSS file with Panda's `@layer` "
    "directives (off-TTY). Pass e.g. `--css-engine-import ./src/styles/index.css`.";

// Nothing may be asked or printed here, so what the flags lack must become an error or an empty
// result.
TEST(ResolveCssEngine, FlagsAndOffTerminalErrors) {
  using Strings = std::vector<std::string>;
  struct Case {
    const char* name;
    std::optional<std::string> engine;
    std::optional<std::string> panda;
    Strings imports;
    bool replace;
    std::string framework;
    ResolvedCssEngine result;
    std::string error;
  };
  // In the first StyleX row, the id is trimmed and lowercased, the Panda path is dropped because
  // it belongs to another engine, and of `  ` and ` a.css ` only a.css remains. For the same
  // reason the Panda row with an import of one space counts as having none. Emotion is refused for
  // vue, while panda is accepted.
  const Case cases[] = {
      {"none ignores the rest", "none", "p.ts", {"a.css"}, true, "react", {}, ""},
      {"no flag off a terminal", {}, {}, {"a.css"}, false, "react", {}, ""},
      {"unknown id", "tailwind", {}, {}, false, "react", {},
       "css engine `tailwind` is not supported — pick one of vanilla-extract | linaria | pigment-css | stylex | "
       "compiled | macaron | windi-css | panda | kuma-ui | emotion | styled-components | stitches | goober | jss | "
       "theme-ui | fela | aphrodite | none"},
      {"react-only in vue", "emotion", {}, {}, false, "vue", {},
       "--css-engine emotion doesn't support vue projects — it only supports React. Pick a framework-compatible "
       "engine (vanilla-extract / linaria / macaron / panda work for both React and Vue) or run with `--css-engine "
       "none`."},
      {"imports trimmed, blanks dropped", " StyleX ", "p.ts", {"  ", " a.css "}, false, "react",
       {.engine = "stylex", .imports = {"a.css"}}, ""},
      {"replace flag kept", "stylex", {}, {"a.css"}, true, "react",
       {.engine = "stylex", .imports = {"a.css"}, .replace_defaults = true}, ""},
      {"panda needs its config first", "panda", {}, {}, false, "vue", {}, std::string(kPandaConfigOffTty)},
      {"panda needs imports", "panda", "panda.config.ts", {" "}, false, "vue", {}, std::string(kPandaImportsOffTty)},
      {"panda complete", "panda", "panda.config.ts", {"src/index.css"}, false, "vue",
       {.engine = "panda", .imports = {"src/index.css"}, .panda_config = "panda.config.ts"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir root;
    ScriptedTerminal terminal;
    ResolvedCssEngine result;
    EXPECT_EQ(error_of([&] {
                result = resolve_css_engine(silent(terminal), root.path(), c.engine, c.panda, c.imports, c.replace,
                                            c.framework);
              }),
              c.error.empty() ? "(no error)" : c.error);
    if (c.error.empty()) {
      EXPECT_EQ(result, c.result);
    }
    EXPECT_EQ(terminal.shown, "");
  }
}

// The questions run from the engine to the Panda config, then the imports and finally the replace
// confirmation. Giving the engine as a flag skips the first, and the config is asked for panda
// alone.
TEST(ResolveCssEngine, PromptsHintsAndReplaceConfirmation) {
  struct Case {
    const char* name;
    std::optional<std::string> engine;
    std::vector<std::string> files;
    std::deque<Answer> answers;
    ResolvedCssEngine result;
    std::string error;
    std::string hint;  // expected in what was shown; empty: no hint line
    // Whether the replace question must appear. It takes an engine with automatic imports and at
    // least one typed stylesheet: StyleX with a.css asks, Windi with a blank answer does not, and
    // vanilla-extract with x.css does not.
    bool confirmation;
  };
  // ` a.css, ,b.css ` is split at the commas, trimmed and rid of blanks, which leaves a.css and
  // b.css. Choosing a heading counts as none, so that row has no further answers. For panda an
  // empty import line is not accepted and the question comes again, which is why its script has
  // three answers; an empty config line ends in an error instead.
  const Case cases[] = {
      {"stylex: defaults hint and confirmation", "stylex", {}, {" a.css, ,b.css ", ch('y')},
       {.engine = "stylex", .imports = {"a.css", "b.css"}, .replace_defaults = true}, "",
       "  Auto-imported by `--css-engine stylex`: virtual:stylex.css (registered as the engine's CSS glue).\n", true},
      {"windi: blank skips the confirmation", "windi-css", {}, {""}, {.engine = "windi-css"}, "",
       "  Auto-imported by `--css-engine windi-css`: virtual:windi.css (registered as the engine's CSS glue).\n",
       false},
      {"vanilla-extract: self-discovery hint, no confirmation", "vanilla-extract", {}, {"x.css"},
       {.engine = "vanilla-extract", .imports = {"x.css"}}, "",
       "  `--css-engine vanilla-extract` self-discovers styles across the bundled tree (no virtual module). Add extra "
       "CSS files here only if you need resets / globals reachable from the bundle.\n",
       false},
      {"emotion: no hint", "emotion", {}, {""}, {.engine = "emotion"}, "", "", false},
      {"chosen from the list", std::nullopt, {}, {down(), down(), enter(), ""}, {.engine = "vanilla-extract"}, "",
       "self-discovers", false},
      {"a heading means none", std::nullopt, {}, {down(), enter()}, {}, "", "", false},
      {"panda: config typed, empty import asked again", "panda", {"panda.config.mjs"},
       {" panda.config.mjs ", "", " src/index.css "},
       {.engine = "panda", .imports = {"src/index.css"}, .panda_config = "panda.config.mjs"}, "",
       "  panda.config.*: found candidates: panda.config.mjs\n", false},
      {"panda: blank config", "panda", {}, {""}, {},
       "--css-engine panda requires a panda.config.* path. Re-run with `--panda-config <path>` or enter the path at "
       "the prompt.",
       "  panda.config.*: no conventional path on disk (checked: panda.config.ts, panda.config.js, panda.config.mjs, "
       "panda.config.cjs).\n",
       false},
      {"engine prompt fails", std::nullopt, {}, {EndOfInput{}}, {}, "reading css engine: end of input", "", false},
      {"panda config prompt fails", "panda", {}, {EndOfInput{}}, {}, "reading panda.config.* path: end of input", "",
       false},
      {"imports prompt fails", "goober", {}, {EndOfInput{}}, {}, "reading css engine imports: end of input", "", false},
      {"confirmation fails", "stylex", {}, {"a.css", EndOfInput{}}, {}, "reading replaceDefaults flag: end of input",
       "Auto-imported by `--css-engine stylex`", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir root;
    for (const std::string& file : c.files)
      touch(root / file);
    ScriptedTerminal terminal(c.answers);
    ResolvedCssEngine result;
    EXPECT_EQ(error_of([&] {
                // No Panda path, imports or replace flag are passed, so beyond the engine the
                // values in the result have to come from the scripted answers.
                result = resolve_css_engine(interactive(terminal), root.path(), c.engine, {}, {}, false, "react");
              }),
              c.error.empty() ? "(no error)" : c.error);
    if (c.error.empty()) {
      EXPECT_EQ(result, c.result);
      // This also proves the absent questions: for Windi the single blank line is the whole
      // script.
      EXPECT_TRUE(terminal.finished());
    }
    // A row without a hint still checks something: the line about automatic imports must not
    // appear.
    if (!c.hint.empty()) {
      EXPECT_NE(terminal.shown.find(c.hint), std::string::npos) << terminal.shown;
    } else {
      EXPECT_EQ(terminal.shown.find("  Auto-imported"), std::string::npos);
    }
    // Checked for failing rows as well. In `confirmation fails` the question is printed before the
    // input ends, so it has to be there although the call throws.
    EXPECT_EQ(terminal.shown.find("Replace the registry-default imports") != std::string::npos, c.confirmation);
  }
}

}  // namespace
}  // namespace vellumtide::cli::live_settings
