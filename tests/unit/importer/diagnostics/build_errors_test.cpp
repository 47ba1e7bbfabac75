/*
 * Checks how the log of a failed bundle is turned into an ImportError that a user can act on. Text
 * helpers pull the specifier and importer out of the log, unresolved_import_error picks the
 * explanation and install command for one specifier, and classify tries its rules on a whole log
 * and returns the first that fits. The last test covers the helpers that strip colour codes and
 * shorten logs. Most cases sit in tables, with SCOPED_TRACE naming the row that failed.
 */
#include "core/importer/diagnostics/build_errors.hpp"
#include "tests/support/temp.hpp"

#include <gtest/gtest.h>

namespace vellumtide::importer::build_errors {
namespace {

namespace fs = std::filesystem;
using bundler::PackageManager;
using workspace::WorkspaceMember;
using workspace::WorkspaceRoot;

using testing::has;

// `@acme/nested` lies inside the folder of `@acme/ui` on purpose, so a file below it belongs to
// two members and the lookup has to choose.
WorkspaceRoot monorepo(PackageManager manager) {
  WorkspaceRoot root{.root = "/repo", .members = {}, .package_manager = manager};
  for (const auto& [name, dir] : std::vector<std::pair<std::string, std::string>>{
           {"@acme/ui", "/repo/packages/ui"}, {"@acme/nested", "/repo/packages/ui/nested"}, {"@acme/site", "/repo/apps/site"}})
    root.members[name] = WorkspaceMember{.name = name, .dir = dir};
  return root;
}

TEST(BuildErrors, TextHelpers) {
  // The closing mark is searched for after the opening one ends, so here it is found at once and
  // the result is an empty string. That differs from nullopt, which means one of the marks is
  // absent.
  EXPECT_EQ(extract_between("a\"\"b", "a\"", "\""), "");
  EXPECT_EQ(extract_between("abc", "x", "c"), std::nullopt);
  EXPECT_EQ(extract_between("abc", "a", "x"), std::nullopt);
  struct {
    std::string_view spec, want;
  } names[] = {{"lodash/fp", "lodash"}, {"@scope/pkg/sub/path", "@scope/pkg"}, {"@scope/pkg", "@scope/pkg"},
               {"@scope/", "@scope/"},   {"@scope", "@scope"},                 {"", ""},
               {"/abs/x", ""},           {"react", "react"}};
  // A scoped name keeps two segments and any other name keeps one. `/abs/x` gives an empty name
  // because nothing stands before its first slash, and an incomplete scope such as `@scope/` comes
  // back unchanged.
  for (const auto& c : names) {
    SCOPED_TRACE(c.spec);
    EXPECT_EQ(package_name_of(c.spec), c.want);
  }
  // This wording also names the importing file, so both fields are filled.
  EXPECT_EQ(extract_unresolved_import("[vite]: Rollup failed to resolve import \"x\" from \"/repo/src/a.tsx\".\n"
                                      "Could not resolve \"y\"\n"),
            (UnresolvedImport{"x", "/repo/src/a.tsx"}));
  // No importer is named here, so that field stays empty. Text before the phrase and CRLF line
  // ends must not get in the way.
  EXPECT_EQ(extract_unresolved_import("noise\r\n\xe2\x9c\x98 [ERROR] Could not resolve \"x\"\r\n"), (UnresolvedImport{"x", std::nullopt}));
  EXPECT_EQ(extract_unresolved_import("nothing here"), std::nullopt);
}

TEST(BuildErrors, UnresolvedImportCases) {
  // Members match on whole path segments: `@acme/ui/button` is a subpath of `@acme/ui`, while
  // `@acme/ui-kit` is a different package and gets ordinary install advice.
  const auto ws = monorepo(PackageManager::Pnpm);
  // Extras are looked up by package name, so `@scope/pkg/deep` matches `@scope/pkg`; `/abs/x` has
  // no package name and stays a path even with `abs` listed. A file extension right after the
  // scope marks an alias: `@ui/Button.vue` is one, but `@ui/Button` could be a real package and
  // `@ui/x/Button.vue` a file inside one.
  struct {
    std::string spec;
    std::optional<std::string> importer;
    std::optional<WorkspaceRoot> root;
    std::set<std::string> extras;
    std::string title;
    std::vector<std::string> detail_has, hint_has;
  } cases[] = {
      {"@scope/pkg/deep", std::nullopt, std::nullopt, {"@scope/pkg"},
       "`@scope/pkg/deep` couldn't be resolved, and it IS in `extraPackages`",
       {"offered to the importer as a fallback", "may simply not ship `/deep`."}, {"spelling of `@scope/pkg`"}},
      {"date-fns", "/r/a.ts", std::nullopt, {"date-fns"}, "`date-fns` couldn't be resolved, and it IS in `extraPackages`",
       {"offered to `/r/a.ts` as a fallback \u2014 and the import still didn't resolve."}, {}},
      {"clsx/lite", std::nullopt, std::nullopt, {}, "`clsx/lite` is no longer supplied by the canvas",
       {"pinned copy of `clsx`"}, {"specifier: \"clsx\"", "url: \"https://esm.sh/clsx@<exact-version>\""}},
      {"@/components/Button", std::nullopt, ws, {}, "Couldn't resolve `@/components/Button` (looks like a Vite alias)",
       {"(`@`)"}, {"name: \"@\"", "--alias @=<repo-relative-path>"}},
      {"~/utils", std::nullopt, std::nullopt, {}, "Couldn't resolve `~/utils` (looks like a Vite alias)", {"(`~`)"}, {}},
      {"~assets/logo.svg", std::nullopt, std::nullopt, {}, "Couldn't resolve `~assets/logo.svg` (looks like a Vite alias)",
       {"(`~assets`)"}, {}},
      {"#imports", std::nullopt, std::nullopt, {}, "Couldn't resolve `#imports` (looks like a Vite alias)", {"(`#imports`)"}, {}},
      {"@ui/Button.vue", std::nullopt, std::nullopt, {}, "Couldn't resolve `@ui/Button.vue` (looks like a Vite alias)",
       {"(`@ui`)"}, {}},
      {"@ui/Button", std::nullopt, std::nullopt, {}, "`@ui/Button` couldn't be resolved", {}, {}},
      {"@ui/x/Button.vue", std::nullopt, std::nullopt, {}, "`@ui/x/Button.vue` couldn't be resolved", {}, {}},
      {"@acme/ui", std::nullopt, ws, {}, "`@acme/ui` couldn't be resolved (workspace sibling)",
       {"That's a workspace package in this monorepo (at `packages/ui`)"},
       {"`pnpm --filter @acme/ui... build`", "`- name: @acme/ui` / `  path: packages/ui/src`"}},
      {"@acme/ui/button", std::nullopt, ws, {}, "`@acme/ui/button` couldn't be resolved (workspace sibling)",
       {"a subpath of the workspace package `@acme/ui` (at `packages/ui`)"}, {}},
      {"@acme/ui-kit", std::nullopt, ws, {}, "`@acme/ui-kit` couldn't be resolved", {}, {"(`pnpm add -w @acme/ui-kit`)"}},
      {"./generated/routes", std::nullopt, ws, {}, "`./generated/routes` couldn't be resolved", {"a relative path"},
       {"--run-install-scripts"}},
      {"/abs/x", std::nullopt, std::nullopt, {"abs"}, "`/abs/x` couldn't be resolved", {"a relative path"}, {}},
      {"left-pad", "/r/a.ts", std::nullopt, {}, "`left-pad` couldn't be resolved", {"dependencies. Imported by `/r/a.ts`."},
       {"Otherwise install `left-pad` with the repo's own package manager and re-run `import`"}},
      {"left-pad", "C:\\repo\\packages\\ui\\src\\a.ts", ws, {}, "`left-pad` couldn't be resolved", {},
       {"install it where it is imported (`pnpm add --filter @acme/ui left-pad`)"}},
      {"left-pad", "/repo/packages/ui/nested/src/a.ts", ws, {}, "`left-pad` couldn't be resolved", {},
       {"(`pnpm add --filter @acme/nested left-pad`)"}},
      {"left-pad", "/elsewhere/a.ts", WorkspaceRoot{.root = "/repo", .members = {}, .package_manager = PackageManager::Yarn},
       {}, "`left-pad` couldn't be resolved", {}, {"install it where it is imported (`yarn add left-pad`)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec + " " + c.importer.value_or(""));
    // The importer path decides where the hint installs. `/repo/packages/ui/nested/src/a.ts` lies
    // in two members and the deepest wins, giving `@acme/nested`. A Windows path with a drive
    // letter and backslashes still finds `@acme/ui`, and a file outside the members gets the plain
    // add command.
    const ImportError e = unresolved_import_error(c.spec, c.importer, c.root, c.extras);
    EXPECT_EQ(e.title(), c.title);
    for (const std::string& part : c.detail_has)
      EXPECT_TRUE(has(e.detail(), part)) << e.detail();
    for (const std::string& part : c.hint_has)
      EXPECT_TRUE(has(*e.hint(), part)) << *e.hint();
    EXPECT_EQ(e.log_path(), std::nullopt);
  }
}

TEST(BuildErrors, PackageManagerCommands) {
  struct {
    PackageManager manager;
    std::string build, add_in_member, add_elsewhere;
  } cases[] = {
      {PackageManager::Npm, "npm run build --workspace @acme/ui", "`npm install x --workspace @acme/site`", "`npm install x`"},
      {PackageManager::Pnpm, "pnpm --filter @acme/ui... build", "`pnpm add --filter @acme/site x`", "`pnpm add -w x`"},
      {PackageManager::Yarn, "yarn workspaces foreach --topological --include @acme/ui run build",
       "`yarn workspace @acme/site add x`", "`yarn add x`"},
      {PackageManager::Bun, "bun run --filter @acme/ui build", "`bun add --filter @acme/site x`", "`bun add x`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.build);
    const auto ws = monorepo(c.manager);
    // The backticks are part of the search, so the whole command must match and not just its
    // beginning.
    EXPECT_TRUE(has(*unresolved_import_error("@acme/ui", std::nullopt, ws, {}).hint(), "`" + c.build + "`"));
    // A path relative to the repo root finds its member just as an absolute one does.
    EXPECT_TRUE(has(*unresolved_import_error("x", "apps/site/a.ts", ws, {}).hint(), c.add_in_member));
    // With no importer known the command targets the root. pnpm needs `-w` for that, since it
    // otherwise refuses to add a dependency to a workspace root.
    EXPECT_TRUE(has(*unresolved_import_error("x", std::nullopt, ws, {}).hint(), c.add_elsewhere));
  }
}

TEST(BuildErrors, RuleOrder) {
  // Rows whose log fits two rules fix their order: an unresolved import followed by a heap failure
  // must report the heap. Other rows are near misses that must stay unclassified. The define
  // value, for one, is read up to a line feed, so the same text without one gives no match, and
  // with one it is trimmed to `hello world`.
  struct {
    std::string log, why;
    std::optional<std::string> title;
  } cases[] = {
      {"Could not resolve \"lucide-react\"\n", "lucide before unresolved", "`lucide-react` not installed"},
      {"Could not resolve \"x\"\nFATAL ERROR: JavaScript heap out of memory\n", "heap before unresolved",
       "Node ran out of memory during bundling"},
      {"Invalid define value (must be an entity name or JS literal):  hello world ", "define without a line feed",
       std::nullopt},
      {"Invalid define value (must be an entity name or JS literal):  hello world \n", "define with a line feed",
       "Invalid `define` value: `hello world`"},
      {"react-native/index.js: Expected 'from', got 'typeof'", "react-native", "React-Native-Web alias missing"},
      {"NODE_MODULE_VERSION 115", "NODE_MODULE_VERSION alone", "Native binding mismatch in scratch toolchain"},
      {"dlopen failed", "dlopen alone", std::nullopt},
      {"Package subpath './internal' is not defined by \"exports\"", "subpath",
       "Subpath `./internal` isn't exposed by its package"},
      {"Undefined mixin.\n  src/a.SCSS 3:1", "SCSS in capitals", "SCSS variable, mixin or function isn't defined"},
      {"Undefined mixin.\n  src/a.less", "no scss or sass", std::nullopt},
      {"Error: Cannot find module 'vite-plugin-stylex-dev'", "stylex row", "StyleX pipeline not configured"},
      {"@pandacss/postcss Cannot find module\npanda codegen error", "panda row before codegen",
       "Panda CSS pipeline not configured"},
      {"panda codegen: Error: bad preset", "codegen", "Panda codegen failed"},
      {"Failed to resolve entry for package \"@acme/ds\". The package may have", "entry", "Couldn't resolve the entry for `@acme/ds`"},
      {"[postcss] CssSyntaxError\nfailed to resolve import \"x\" from \"a.ts\"", "unresolved before PostCSS",
       "`x` couldn't be resolved"},
      {"[postcss] CssSyntaxError: Unknown word", "PostCSS", "Tailwind / PostCSS parse error"},
      {"something else broke", "nothing known", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto e = classify(c.log, std::nullopt, {});
    // Must be ASSERT: if only one side had a value, going on could dereference an empty title
    // below.
    ASSERT_EQ(e.has_value(), c.title.has_value()) << (e ? e->title() : "");
    if (e) {
      EXPECT_EQ(e->title(), *c.title);
    }
  }
  const auto stylex = classify("Cannot find module 'vite-plugin-stylex-dev'", std::nullopt, {});
  EXPECT_TRUE(has(stylex->detail(), "load `vite-plugin-stylex-dev`"));
  EXPECT_TRUE(has(stylex->detail(), "declares `cssEngine: stylex`."));
  // The value found in the log is trimmed and reused, quoted, in the suggested fix.
  const auto define = classify("Invalid define value (must be an entity name or JS literal): v1 \n", std::nullopt, {});
  EXPECT_TRUE(has(*define->hint(), "`define: { __APP_VERSION__: 'v1' }`"));
}

TEST(BuildErrors, StripAnsiExcerptAndTail) {
  // Only sequences that open with ESC and `[` are removed, including one cut off at the end of the
  // text. ESC followed by `]` stays.
  EXPECT_EQ(bundler::strip_ansi("\x1b[31mred\x1b[0m \x1b]x \x1b[1;3"), "red \x1b]x ");
  EXPECT_EQ(bundler::strip_ansi("a\x1b"), "a\x1b");

  // With no error line in the log there is no excerpt, not a fallback to the last lines.
  EXPECT_EQ(bundler::extract_error_excerpt_capped("all good\nbuilt in 2s\n", 60, 8192), "");
  EXPECT_EQ(bundler::extract_error_excerpt_capped("vite v7\n\x1b[31merror\x1b[0m during build:\n"
                                                  "    at run (node:internal/x:1)\n    at f (file:///a.js:1)\n"
                                                  "    at g (/repo/src/a.ts:3)\n\n",
                                                  60, 8192),
            "error during build:\n    at g (/repo/src/a.ts:3)");
  const std::string note = "(log truncated \u2014 see full log file referenced below)";
  // The dash takes three bytes in UTF-8, so the note is 54 bytes long, and the line feed that
  // joins it to the excerpt makes 55.
  EXPECT_EQ(note.size() + 1, 55u);

  std::string log = "Error: first\n";
  // One error line plus 59 more is exactly the limit of 60, so nothing may be cut.
  for (int i = 1; i <= 59; ++i)
    log += "line " + std::to_string(i) + "\n";
  EXPECT_FALSE(has(bundler::extract_error_excerpt_capped(log, 60, 8192), "truncated"));
  EXPECT_TRUE(bundler::extract_error_excerpt_capped(log, 60, 8192).ends_with("line 59"));
  // The 61st line is a frame that would be dropped anyway, yet the note appears: lines count
  // towards the limit before frames are filtered out.
  EXPECT_TRUE(bundler::extract_error_excerpt_capped(log + "    at x (node:fs:1)\n", 60, 8192).ends_with(note));

  // Two lines of 5007 and 5000 bytes exceed 8192 together. The second is dropped whole instead of
  // being cut partway, so the excerpt holds the first line and the note.
  const std::string wide = "Error: " + std::string(5000, 'a') + "\n" + std::string(5000, 'b') + "\n";
  const std::string cut = bundler::extract_error_excerpt_capped(wide, 60, 8192);
  EXPECT_EQ(cut, "Error: " + std::string(5000, 'a') + "\n" + note);

  EXPECT_EQ(bundler::tail_lines("", 40), "");
  // Trailing whitespace is trimmed and doesn't count as a line, but the indentation of `d` is
  // kept.
  EXPECT_EQ(bundler::tail_lines("a\nb\nc\n  d  \n", 2), "c\n  d");
  // CRLF becomes a plain line feed, and a text shorter than the limit is returned in full.
  EXPECT_EQ(bundler::tail_lines("x\r\ny", 40), "x\ny");
}

}  // namespace
}  // namespace vellumtide::importer::build_errors
