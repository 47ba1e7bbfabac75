// live and the hidden import: the live-registration options (one table that
// both defines them and reads them back, so no option can exist without
// reaching the record) and the live group's subcommands.
#include <fmt/format.h>

#include <variant>

#include "cli/definitions_args.hpp"
#include "cli/definitions.hpp"
#include "core/base/error.hpp"
#include "core/base/text.hpp"
#include "core/manifest/css_engines.hpp"

namespace vellumtide::cli {
namespace {

using Args = LiveRegisterArgs;

// Where one option's value lands in the record.
// A repeatable pair option and the parser of each of its values.
struct PairField {
  // The list this option fills, as a pointer to a member of Args. It names no particular record
  // until ReadField applies it with `args.*pair.field`. The parser beside it is a plain function
  // pointer, so a row just names a function such as parse_alias_flag, which takes one raw flag
  // value and returns one pair or throws Error.
  std::vector<FlagPair> Args::*field;
  FlagPair (*parse)(std::string_view);
};

// Where one option's value lands in the record.
using Field = std::variant<std::optional<Path> Args::*, std::string Args::*, std::optional<std::string> Args::*,
                           bool Args::*, std::optional<std::uint64_t> Args::*, std::vector<Path> Args::*,
                           std::vector<std::string> Args::*, PairField>;

// One row of the option table. `arg` is what define_live_register_args hands to the command, and
// `field` is where read_live_register_args stores the result, with `arg.id` as the key that ties
// the two together. A new option needs only a new row, unless its member has a type the Field
// variant doesn't list. Then Field needs another alternative and ReadField another overload, or
// std::visit won't compile.
struct LiveOption {
  Arg arg;
  Field field;
};

// Used twice by timeout_arg, once as the short help and once as the start of the long help, so
// both forms open with the same words. The register table has its own `timeout` row with separate
// wording, so a change here reaches only `live build` and `live status`.
constexpr std::string_view kTimeoutShortHelp = "Wall-clock timeout in seconds for `--wait`. `0` = forever";
constexpr std::string_view kTimeoutMoreHelp =
    "Also governs how long to wait for the daemon to *start* the build. Without this flag that's 60 seconds, which "
    "is short for a daemon that has just launched and is still materialising projects. Defaults to 900 (15 min).";

// The scss_shared row passes this both as `.help` and as the opening of its long_text, so an edit
// changes the short and the long help together. Anything that belongs in the long form alone goes
// in the paragraph list of that row.
constexpr std::string_view kScssSharedHelp =
    "Repo-relative path to a SCSS file whose contents are prepended to every `<style lang=\"scss\">` block during "
    "bundling. Mirrors Vite's `css.preprocessorOptions.scss.additionalData`. Set this when your app's "
    "`vite.config.ts` injects shared variables / mixins into every component (`$radius`, `@mixin elevation`, etc.) "
    "— without it the daemon's bundle will fail with \"undefined variable\" errors. The file's own relative imports "
    "(`@import \"./_colors\";`) resolve from its directory";
// Shown alone as the short help of css_engine and joined in front of the paragraphs for the long
// help. Unlike its neighbours it goes through plain concatenation with a blank line, not through
// long_text, so the text has to read well when a paragraph follows directly.
constexpr std::string_view kCssEngineHelp =
    "Build-time CSS-in-JS engine to wire into the scratch toolchain. Three families:";
// Shared by the short and long help of the css_engine_imports row, which adds its two further
// paragraphs through long_text.
constexpr std::string_view kCssEngineImportHelp =
    "Repeatable: each `--css-engine-import <spec>` adds a side-effect import the bundler prepends to the scratch "
    "entry alongside the engine's registry-default `entry_imports`";
// Shared by the short and long help of the defines row. The `KEY=VALUE` shape it promises is the
// one parse_define_flag enforces, so the two have to change together.
constexpr std::string_view kDefineHelp =
    "Vite `define:` entry: `KEY=VALUE`, where VALUE is the JSON-encoded replacement Vite substitutes wherever `KEY` "
    "appears as an expression in source. Repeatable. Mirrors Vite's own `define:` config option";

// Builds the accepted values of `--css-engine` from the engine registry, with `none` put first by
// hand because it stands for having no engine. If the registry held the ids `a` and `b`, the
// result would be `none`, `a`, `b`. An engine added to the registry is therefore accepted here
// without an edit, but the paragraphs in the css_engine row that list the engines are plain text
// and have to be updated separately.
std::vector<std::string> css_engine_values() {
  std::vector<std::string> values{"none"};
  // Each id is a view, and the result needs strings that own their text. emplace_back makes the
  // copy by calling the std::string constructor directly. push_back would not compile, since the
  // conversion from std::string_view to std::string is explicit.
  for (std::string_view id : importer::css_engines::engine_ids())
    values.emplace_back(id);
  return values;
}

// Runs the real parser only for its errors and drops the pair it returns. The aliases row uses
// this as value_check and parse_alias_flag again in its PairField, so the check and the later read
// can't disagree about what a valid value is. A change to the accepted form belongs in the parser,
// not here.
void check_alias(const std::string& value) { parse_alias_flag(value); }
// The same arrangement for `--define`: a value passes when parse_define_flag returns and is
// refused when it throws Error. The parsed pair is discarded here and made again when ReadField
// fills the record.
void check_define(const std::string& value) { parse_define_flag(value); }


// The options of a live registration, in help order.
const std::vector<LiveOption>& live_options() {
  using K = Arg::Kind;
  // A function-local static, so the table is built once, on the first call, and css_engine_values
  // and the long_text calls run at that point, not at program start. Each row's id is the key used
  // for reading. `long_name` is set where the flag's spelling differs from the id, as with the id
  // `frame_component` for `--frame`, so a flag can be renamed through `long_name` without touching
  // the reading side, while a changed id also has to suit anything else that looks it up.
  static const std::vector<LiveOption> options = {
      {{.id = "repo_root",
        .kind = K::Path,
        .help = "Path to the repo containing your component library — absolute or relative to the current directory. "
                "Required. When run on a TTY without `--repo-root`, you'll be prompted with the current directory as "
                "the suggested default; off-TTY this errors out so scripts can't accidentally register the wrong "
                "directory"},
       &Args::repo_root},
      {{.id = "slug",
        .help = "Stable id for this design system within the workspace. Lower-case kebab, 3–32 characters. Becomes "
                "the design system's slug on the server and the key in both the sidecar and registry",
        .required = true},
       &Args::slug},
      {{.id = "manifest",
        .kind = K::Path,
        .help = "Register an existing `vellumtide.yaml` as this DS's build source of truth (issue #49). The manifest "
                "carries entry / framework / frame / install / tailwind / cssEngine / aliases / etc.; the sidecar just "
                "points at it and the daemon reads it on every rebuild. Mutually exclusive with the build flags below "
                "(`--entry`, `--framework`, `--tailwind`, …), which belong to the generate path that authors a "
                "`vellumtide.yaml` for you. Per \"ask, don't detect\" this must be an explicit path; the repo is never "
                "auto-walked for a manifest"},
       &Args::manifest},
      {{.id = "manifest_out",
        .kind = K::Path,
        .help = "Where to write the generated `vellumtide.yaml` when `--manifest` is not supplied. Defaults to "
                "`<repo-root>/vellumtide.yaml`. Paths inside the manifest are emitted repo-relative, so keep this at "
                "the repo root"},
       &Args::manifest_out},
      {flag("force", "Overwrite an existing file at the generated manifest path"), &Args::force},
      {{.id = "entry",
        .kind = K::Path,
        .help = "Path to the bundle entry file — typically a barrel that re-exports every component you want "
                "available in the canvas. Either absolute or relative to the current directory. Required in the "
                "generate path; omit it (and pass `--manifest`) to register an existing manifest"},
       &Args::entry},
      {{.id = "frame_component",
        .kind = K::Path,
        .long_name = "frame",
        .help = "Optional provider wrapper module. Default-export a component that wraps its children in your "
                "`<ThemeProvider>`, query client, route mocks, etc. (React: `{children}`; Vue SFC: `<slot/>`.) The "
                "daemon bakes it into the bundle as `frameComponent` and the iframe wraps every rendered state in it. "
                "Also use this when your entry barrel doesn't import any CSS (common for libraries built to consume "
                "host-app Tailwind, such as `@plane/ui`): point `--frame` at a module that imports your `globals.css` "
                "/ `tailwind.css`, otherwise the bundle ships with no CSS chunk and canvas components render "
                "unstyled. Watch `_status.md` after the first build; it flags `bundle has 0 KB CSS` when this "
                "happens. (CI-publish manifests can instead carry the wrapper inline via `build.frameSource:` when no "
                "such file exists in the repo, mutually exclusive with a `build.frame:` path.)"},
       &Args::frame_component},
      {{.id = "frame_install",
        .kind = K::Path,
        .help = "Repo-relative path to a Vue app-install hook: a module whose default export is `(app) => void`. "
                "Called on the frame's Vue app before it mounts, on the canvas and in the agent render harness. Use "
                "this for a library that installs as a plugin rather than as a wrapper component: Vuetify "
                "(`app.use(createVuetify())`), PrimeVue, vue-i18n. `--frame` wraps the template and cannot call "
                "`app.use()`, so the two are complementary. Vuetify wants both: a `<v-app>` wrapper via `--frame` and "
                "`createVuetify()` via `--frame-install`. (CI-publish manifests can carry it inline via "
                "`build.frameInstallSource:`, mutually exclusive with a path.)"},
       &Args::frame_install},
      {{.id = "workspace",
        .help = "Target workspace, id or slug. Required only if you belong to more than one workspace"},
       &Args::workspace},
      {{.id = "name",
        .help = "Display name for the design system. Defaults to a Title-Case rendering of the slug (`acme-ui` → "
                "`Acme Ui`)"},
       &Args::name},
      {{.id = "framework",
        .help = "Authoring framework. Picks the bundler plugin chain (Vite + `@vitejs/plugin-react` for React, "
                "`@vitejs/plugin-vue` for Vue), the externals baseline (`react` / `react-dom` for React, `vue` for "
                "Vue), and the entry-file synthesis shape. Stamped into the sidecar and onto the design system's "
                "`framework` field server-side. Vue projects can only bind to Vue design systems and vice versa, so "
                "pick the framework matching the components in `--entry`. Required: when omitted on a TTY you'll be "
                "prompted; off-TTY this errors rather than defaulting to `react`",
        .possible_values = {"react", "vue"}},
       &Args::framework},
      {{.id = "vue_version",
        .help = "Pin the Vue version (e.g. `3.5.13`) for `--framework vue`. Sets both the scratch `@vue/compiler-sfc` "
                "and the in-iframe runtime in lockstep, so the canvas and the build agree. Omit to use Vellumtide's "
                "default (the host-pinned runtime version), which is the right choice for nearly every repo. Use an "
                "exact published version; the build preflights it against npm and fails fast if it doesn't exist. "
                "Only valid with `--framework vue`"},
       &Args::vue_version},
      {{.id = "install_cwd",
        .help = "Repo-relative directory the daemon should run dependency install from. Defaults to the directory you "
                "ran `import` from. Set this when your `package.json` lives elsewhere. For monorepo subpackages with "
                "pnpm `catalog:` / `workspace:*` deps, point this at the workspace root (e.g. `--install-cwd ..`). "
                "May include `../` segments. When omitted in non-interactive mode (no TTY), today's behaviour is "
                "preserved"},
       &Args::install_cwd},
      {{.id = "install_command",
        .help = "Verbatim install command the daemon shells out to in place of the lockfile-detected package manager "
                "(e.g. `pnpm install --filter directus-app...`). Suppresses `--package-manager` and "
                "`--skip-install`. Use sparingly — most monorepos work with `--install-cwd` alone"},
       &Args::install_command},
      {{.id = "package_manager",
        .help = "Force a specific package manager regardless of which lockfile is present. The daemon's default "
                "heuristic (pnpm-lock → pnpm, yarn.lock → yarn, bun.lockb → bun, else npm) is fine for most repos; "
                "override only when you hit cases like a missing lockfile or a polyglot monorepo",
        .possible_values = {"npm", "pnpm", "yarn", "bun"}},
       &Args::package_manager},
      {flag("skip_install",
            "Skip the daemon's install step entirely. Use when you manage `node_modules` yourself (CI-style flow, or "
            "you run `pnpm dev` continuously and just want Vellumtide to bundle the result). Vite will fail loudly if "
            "dependencies really are missing"),
       &Args::skip_install},
      {flag("run_install_scripts",
            "Run install lifecycle scripts (`postinstall`, `preinstall`, etc.). Off by default — safer for untrusted "
            "repos but breaks projects that need a postinstall to generate files (Nuxt's `nuxt prepare`, husky, "
            "patch-package, native rebuilds). Turn it on for those. The choice is kept in this machine's registration; "
            "a manifest's own `install.runInstallScripts` only draws a warning"),
       &Args::run_install_scripts},
      {{.id = "workspace_build_command",
        .long_name = "workspace-build-cmd",
        .help = "Shell command the daemon runs after dependency install and before `vite build`, from the install "
                "cwd. For monorepos where the entry's tsconfig `extends` an unbuilt workspace config package, or "
                "where workspace siblings have `dist/` exports that don't exist until the workspace builds. "
                "Examples: `--workspace-build-cmd 'pnpm -r build'`, `'turbo run build --filter=@plane/ui...'`, `'nx "
                "run-many --target=build'`. Off by default; opt in per-DS"},
       &Args::workspace_build_command},
      {{.id = "scss_shared",
        .kind = K::PathList,
        .help = std::string(kScssSharedHelp),
        .long_help = long_text(kScssSharedHelp,
                               {"Repeatable, and order matters: one `@import` is emitted per flag, in the order "
                                "given, so a mixins file that uses a functions file must come after it. Real setups "
                                "inject several modules."})},
       &Args::scss_shared},
      {{.id = "scss_load_paths",
        .kind = K::PathList,
        .long_name = "scss-load-path",
        .help = "Repo-relative directory added to Sass's load path, so a shared file's own bare `@use "
                "'abstracts/mixins'` resolves. Repeatable. Mirrors Vite's `css.preprocessorOptions.scss.loadPaths`. "
                "Needed when the files you pass to `--scss-shared` aren't self-contained"},
       &Args::scss_load_paths},
      {{.id = "aliases",
        .kind = K::List,
        .long_name = "alias",
        .help = "Vite `resolve.alias` entry — one `name=path` pair per flag, repeatable. Use when your app's "
                "`vite.config.ts` declares aliases not mirrored in `tsconfig.json`'s `paths` (which we already cover "
                "via `vite-tsconfig-paths`). Co-exists with tsconfig-paths; explicit aliases here win on conflict. "
                "Examples: `--alias @=src --alias @acme=packages/shared --alias @scope/name=packages/name`. "
                "Scoped-package names are supported. Names cannot contain whitespace or `=`. Paths are repo-relative "
                "and must exist as a directory or file",
        .value_check = check_alias},
       PairField{&Args::aliases, parse_alias_flag}},
      {{.id = "resolve_conditions",
        .kind = K::List,
        .long_name = "resolve-condition",
        .help = "Extra Vite `resolve.conditions` to honor when reading package.json `exports` maps. Vite merges these "
                "with its built-in defaults at build time, so pass only the *additional* conditions your dependencies "
                "need. Repeatable. Example: `--resolve-condition code --resolve-condition source`. Required when "
                "consuming libraries whose exports map uses a custom condition pointing at unbuilt source — "
                "Storybook's `code`, MUI's `development`, Tailwind UI kits' `source`, etc. Without the right "
                "condition Vite falls back to `default` which usually points at unbuilt `./dist/...` and the build "
                "fails to resolve subpath imports. Names cannot contain whitespace, `/`, `\\`, `=`, or `,` — Vite "
                "condition names are bare identifiers"},
       &Args::resolve_conditions},
      {{.id = "tailwind",
        .help = "Tailwind setup the daemon should configure the scratch build for — `v3`, `v4`, or `none`. Replaces "
                "the old hardcoded-paths probe that silently mis-classified monorepo layouts and produced bundles "
                "with theme tokens but zero utility classes (Plane regression, 2026-05). When omitted on a TTY you'll "
                "be prompted; off-TTY defaults to `none` (no Tailwind), which matches the silent \"no tailwind "
                "found\" branch the old probe took for most non-Tailwind projects. Pick `v3` if your repo uses "
                "`tailwind.config.{js,ts,mjs,…}` + `@tailwind base / components / utilities` directives; `v4` if your "
                "globals file does `@import \"tailwindcss\"` or declares a `@theme` block",
        .possible_values = {"v3", "v4", "none"}},
       &Args::tailwind},
      {{.id = "tailwind_css",
        .kind = K::PathList,
        .help = "Repo-relative path to your Tailwind globals CSS file — repeatable when you have more than one "
                "(rare). Required when `--tailwind` is `v3` or `v4`; ignored otherwise. The daemon `@import`s this "
                "into the scratch build (v4) or extracts `@tailwind` statements from it (v3). On TTY the prompt "
                "prints a hint line listing the conventional paths it found on disk (`src/index.css`, "
                "`app/globals.css`, etc.) for orientation, but the input itself opens empty — the user types the "
                "path explicitly. Off-TTY with `--tailwind v3|v4` but no `--tailwind-css`, the import hard-errors "
                "rather than producing a silently-broken bundle"},
       &Args::tailwind_css},
      {{.id = "tailwind_config",
        .kind = K::Path,
        .help = "Repo-relative path to your `tailwind.config.{js,ts,mjs,cjs,mts,cts}`. Used only when `--tailwind "
                "v3` — the daemon embeds the path in the scratch `postcss.config.js`. **Required** when `--tailwind "
                "v3` is set: the daemon's previous silent fallback to `<repo>/tailwind.config.js` was removed because "
                "it produced working-but-wrong builds in monorepo subpackages (the config bound to the wrong file). "
                "On TTY the prompt hint lists the conventional paths it found; off-TTY a v3 import without this flag "
                "hard-errors"},
       &Args::tailwind_config},
      {{.id = "css_engine",
        .help = std::string(kCssEngineHelp),
        // The short help ends in a colon, so the paragraphs follow it as they are.
        .long_help = std::string(kCssEngineHelp) + "\n\n" + text::join(std::vector<std::string_view>{
            "**Compile-time (plugin-wired):** `vanilla-extract`, `linaria`, `pigment-css`, `stylex`, `compiled`, "
             "`macaron`, `windi-css`, `panda`. The daemon adds the matching devDeps + Vite plugin (or Babel plugin "
             "nested in `@vitejs/plugin-react` for Compiled / StyleX) + (Panda only) a pre-build `panda codegen` "
             "subprocess. For StyleX / Windi the daemon also prepends the plugin's virtual CSS module "
             "(`virtual:stylex.css` etc.) to the scratch entry so the emitted CSS lands in the bundle.",
             "**Hybrid (defaults to runtime):** `kuma-ui`. Default mode injects styles at render time; static-extract "
             "mode requires declaring the output path via `--css-engine-import`.",
             "**Runtime CSS-in-JS:** `emotion`, `styled-components`, `stitches`, `goober`, `jss`, `theme-ui`, `fela`, "
             "`aphrodite`. No plugin wiring; the engine library's runtime injects `<style>` tags at render time. "
             "Registered so the validator accepts the id and `_status.md` reports \"runtime CSS-in-JS\" instead of "
             "the missing-CSS warning. Use this when your components rely on e.g. `@emotion/styled` and the "
             "published bundle has 0 KB CSS by design.",
             "UnoCSS uses a dedicated `--unocss-config` flag (and the `unocss.build:` YAML block) rather than "
             "`--css-engine unocss` — see `--unocss-config` below.",
             "On TTY you'll be prompted; off-TTY defaults to `none`."}, "\n\n"),
        .possible_values = css_engine_values()},
       &Args::css_engine},
      {{.id = "panda_config",
        .kind = K::Path,
        .help = "Repo-relative path to `panda.config.{ts,js,mjs,cjs}`. Required when `--css-engine panda`; ignored "
                "otherwise. The daemon passes `--config <abs>` to the pre-build `panda codegen` subprocess. On TTY a "
                "prompt lists conventional paths it found; off-TTY with `--css-engine panda` and no `--panda-config`, "
                "the import hard-errors rather than silently falling back to a convention"},
       &Args::panda_config},
      {{.id = "css_engine_imports",
        .kind = K::List,
        .long_name = "css-engine-import",
        .help = std::string(kCssEngineImportHelp),
        .long_help = long_text(
            kCssEngineImportHelp,
            {"**Required for `--css-engine panda`** — Panda's `@layer` directives live in a CSS file at a "
             "user-defined path (typically `src/styles/index.css` or `src/index.css`); the `@pandacss/postcss` plugin "
             "substitutes those layers with generated CSS at build time. Without an explicit import the bundle ships "
             "0 KB CSS and the canvas renders unstyled.",
             "Optional for every other engine. Use cases: extra reset / global stylesheets you want in the bundle, a "
             "remapped virtual-module name for StyleX/Windi/UnoCSS, a non-default Panda `outdir`. Each value is "
             "emitted verbatim as `import '<spec>';` at the top of the scratch bundle entry — relative paths, "
             "virtual modules (`virtual:foo.css`), and bare specifiers all work."})},
       &Args::css_engine_imports},
      {flag("css_engine_imports_replace_defaults",
            "When set, the engine's registry-default `entry_imports` are skipped at bundle time and only the "
            "`--css-engine-import` values are prepended. Escape hatch for non-standard setups (Panda with a custom "
            "`outdir`, StyleX with a remapped virtual-module name, etc.). Without this flag the registry defaults "
            "always apply — required-by-design for the engine's plugin to emit CSS"),
       &Args::css_engine_imports_replace_defaults},
      {{.id = "unocss_config",
        .kind = K::Path,
        .help = "Repo-relative path to `uno.config.{ts,js,mjs,cjs}` — enables the dedicated UnoCSS `unocss.build:` "
                "block in the sidecar. When set, the daemon adds `unocss` to scratch devDeps, wires the `unocss/vite` "
                "plugin before `react()`, and prepends `import 'virtual:uno.css'` to the scratch entry. UnoCSS rides "
                "its own block rather than `--css-engine unocss` (rejected by the validator) because its config "
                "surface — presets, theme tokens, transformers, attributify mode — is rich enough to warrant a "
                "dedicated shape, mirroring how Tailwind has its own `tailwind.build:` block"},
       &Args::unocss_config},
      {{.id = "unocss_globals_css",
        .kind = K::PathList,
        .help = "Repeatable: CSS files the bundler imports alongside `virtual:uno.css` when the UnoCSS block is "
                "active. Optional — most UnoCSS projects need only the virtual module. Use this for app-wide resets / "
                "typography globals"},
       &Args::unocss_globals_css},
      {{.id = "unocss_presets",
        .kind = K::List,
        .long_name = "unocss-preset",
        .help = "Repeatable: UnoCSS preset names (`uno`, `attributify`, `icons`, `web-fonts`, etc.). Each maps to an "
                "`@unocss/preset-<name>` scratch devDep + a `preset<Pascal>()` plugin entry in the synthesised "
                "vite.config.mjs. Empty means \"trust the user's `uno.config.*` to declare its own presets\" — "
                "usually correct when `--unocss-config` points at a real config file"},
       &Args::unocss_presets},
      {{.id = "defines",
        .kind = K::List,
        .long_name = "define",
        .help = std::string(kDefineHelp),
        .long_help = long_text(
            kDefineHelp,
            {"Required when your components read a build-time global at module init. Affine reads `BUILD_CONFIG.foo` "
             "at the top of `packages/frontend/component/src/index.ts`, so without `--define BUILD_CONFIG={...}` the "
             "bundle publishes but the canvas reports `BUILD_CONFIG is not defined` on first import (round-7 trial). "
             "The daemon does not read your `vite.config.ts` (per \"ask, don't detect\"), so copy each entry from "
             "your existing `define:` block.",
             "Examples. VALUE takes the same JSON shape you would write in `vite.config.ts`: `--define "
             "'__APP_VERSION__=\"1.0.0\"'`, `--define 'BUILD_CONFIG={\"branch\":\"main\",\"sha\":\"abc\"}'`, "
             "`--define 'process.env.STATIC_FLAG=true'`.",
             "Keys must be JS identifiers or dotted paths (a-z, A-Z, 0-9, `_`, `$`, `.`). Values are embedded "
             "verbatim, so quoting errors surface at build time rather than at flag-parse time."}),
        .value_check = check_define},
       PairField{&Args::defines, parse_define_flag}},
      // The global flag's id: given at any level, it sets this field.
      {flag(std::string(kNonInteractiveId),
            "Skip the interactive prompts that ask for the four install fields above when stdin is a TTY. Pass this "
            "in scripts where you want today's defaults applied silently (no install_cwd, lockfile-based PM, no "
            "skip)"),
       &Args::non_interactive},
      {flag("wait",
            "Block until the daemon's first build reaches a terminal state (ok / failed) before exiting. Without this "
            "flag, the CLI returns the moment registration completes and the build happens asynchronously inside "
            "the daemon — fine for scripts that don't care about the outcome, but for coding agents and interactive "
            "use the typical follow-up question is \"did it build?\". Exit codes: 0 = built, 1 = build failed, 4 = "
            "foreign publish observed, 124 = timeout"),
       &Args::wait},
      {{.id = "timeout",
        .kind = K::U64,
        .help = "Wall-clock timeout in seconds for `--wait`. `0` = wait forever. Defaults to 900 (15 min) — matches "
                "the daemon's `vite build` 10-minute cap plus install + publish headroom. Ignored without `--wait`"},
       &Args::timeout},
      {flag("json",
            "Emit a single JSON record on stdout instead of streaming phase transitions to stderr. The record carries "
            "`slug`, `designSystemId`, `workspaceId`, and the full `lastBuild` payload. Useful for agents; pairs with "
            "`--wait`. Without `--wait`, `--json` falls back to the legacy human output (registration only — no "
            "build state yet)"),
       &Args::json},
  };
  // Handing out a reference is fine because the static vector lives until the program ends.
  // Defining and reading both walk this one object, so they see the same rows in the same order.
  return options;
}

// The record's field from the option's values, by the field's type.
struct ReadField {
  // The parsed command line that values are taken from. This and the two members below are
  // references, so a ReadField must not outlive what it was built from. read_live_register_args
  // creates one per row, and it lasts just for that std::visit call.
  const Matches& m;
  // The id of the row being read, used as the lookup key in `m`. It is the same string the option
  // was defined with, which is why no id has to be typed a second time for registration.
  const std::string& id;
  // The record being filled. The call operators are const, yet they can write to it, because
  // constness of the visitor doesn't extend to the object a reference member refers to.
  Args& args;

  // The six overloads that take a bare member pointer are told apart by the member's type alone,
  // so giving a field of Args another type also selects another way of reading it. Here the
  // optional type leaves room for an option that was not given, and the result of optional_path is
  // stored unchanged.
  void operator()(std::optional<Path> Args::*field) const { args.*field = m.optional_path(id); }
  // A plain string has no separate state for an option that was left out, so this form suits
  // options marked required. The readers for `build`, `status` and `rm` use the same text call for
  // their required slug.
  void operator()(std::string Args::*field) const { args.*field = m.text(id); }
  // Keeps an omitted option distinct from one given with text, so code that uses the record can
  // still apply a default or prompt for a value.
  void operator()(std::optional<std::string> Args::*field) const { args.*field = m.optional_text(id); }
  // A switch carries no value, so the record simply holds whether it was set. Here `m.flag` is the
  // lookup on Matches, not the free function `flag` that builds rows in the table.
  void operator()(bool Args::*field) const { args.*field = m.flag(id); }
  // The optional matters for `--timeout`, where zero has a meaning of its own. According to its
  // help, `--timeout 0` waits forever while leaving the flag out means 900 seconds, so zero can't
  // double as the mark for an omitted value.
  void operator()(std::optional<std::uint64_t> Args::*field) const { args.*field = m.optional_u64(id); }
  // Matches returns a repeatable option as strings, so the paths are built one by one. The loop
  // appends and does not clear the field first, which is correct only because
  // read_live_register_args starts from a fresh record. Reading twice into the same record would
  // double the entries.
  void operator()(std::vector<Path> Args::*field) const {
    // Keeps the order of the list and any repeats. Order counts for `--scss-shared`, whose help
    // says one import is emitted per flag in the order given: `a.scss` followed by `b.scss` must
    // stay that way if b uses a.
    for (const auto& value : m.list(id))
      (args.*field).emplace_back(value);
  }
  // Here the element types already match, so the whole list is assigned in one step. That replaces
  // the field's earlier contents, unlike the two overloads that append.
  void operator()(std::vector<std::string> Args::*field) const { args.*field = m.list(id); }
  // Handles options whose every value is a pair, with the parser supplied by the row. With
  // `--alias @=src --alias @acme=packages/shared` the list has two strings and the record ends up
  // with the pairs (`@`, `src`) and (`@acme`, `packages/shared`).
  void operator()(PairField pair) const {
    // Pairs are appended in list order and nothing is merged, so the same name given twice yields
    // two entries, and choosing between them is left to whoever uses the record. If a parser
    // throws, the Error leaves through std::visit and read_live_register_args, and no partly
    // filled record is returned.
    for (const auto& value : m.list(id))
      (args.*pair.field).push_back(pair.parse(value));
  }
};

// The brief description, given when the subcommand is created. The fuller text below is attached
// separately through long_about, so a change in behaviour may need an edit in both.
constexpr std::string_view kRegisterAbout =
    "Register a local design-system repo for continuous publishing. The daemon rebuilds and publishes on every save "
    "so collaborators can use the components in the canvas without your repo or daemon running";

// A raw string, so the backslashes in the examples stay literal characters and the shell line
// continuations print as written. Line breaks and indentation are also part of the text, which is
// why it starts right after the opening parenthesis and its lines are not indented to match the
// code. The text may not contain a closing parenthesis directly followed by a double quote, since
// that would end the literal early.
constexpr std::string_view kRegisterLongAbout =
    R"(Register a `kind: live` design system in the current repo so the daemon
continuously rebuilds and publishes on every file change.

Run from inside the repo containing your component library. The CLI writes
two small files:

  <repo>/.vellumtide/live.json    — per-repo sidecar (gitignore this)
  <state-dir>/live-sources.json   — per-machine registry the daemon reads

…and registers the design system on the server with no bundle pointer yet.
The first time the daemon runs (start the tray, or `vellumtide sync …`)
it bundles your entry, uploads it to Vellumtide, and the canvas can render.
From then on, every save triggers a rebuild.

EXAMPLES:
  # Minimal — React components, repo root is the cwd
  vellumtide live register \
      --framework react \
      --repo-root . \
      --slug acme-ui --entry ./src/index.ts

  # With a provider wrapper for theme + query client + route mocks
  vellumtide live register \
      --framework react \
      --repo-root . \
      --slug acme-ui \
      --entry ./src/index.ts \
      --frame ./src/frame.tsx

  # Pin the workspace explicitly (otherwise interactive picker)
  vellumtide live register \
      --framework react --repo-root . \
      --slug acme-ui --entry ./src/index.ts --workspace acme

  # Vue 3 component library — the daemon picks @vitejs/plugin-vue and
  # externalises `vue` instead of `react`. Entry can be a .ts barrel that
  # imports + re-exports SFCs, or a .vue file directly. Frame can be a
  # .vue SFC whose <slot/> wraps every state.
  vellumtide live register \
      --framework vue \
      --repo-root . \
      --slug acme-vue \
      --entry ./src/components/index.ts \
      --frame ./src/frame.vue \
      --workspace acme
)";

// Builds the `timeout` option shared by `live build` and `live status`, so both take the same type
// and show the same help. Each call returns a new Arg that the caller passes on to its own
// subcommand.
Arg timeout_arg() {
  // The id has to stay `timeout`, because the readers in read_live look it up by that literal, and
  // the U64 kind has to go with their optional_u64 call. Nothing ties these together at compile
  // time, unlike the rows of the registration table.
  return {.id = "timeout",
          .kind = Arg::Kind::U64,
          .help = std::string(kTimeoutShortHelp),
          .long_help = long_text(kTimeoutShortHelp, {kTimeoutMoreHelp})};
}

}  // namespace

// Splits one `--alias` value at its first `=` and trims both halves. Neither half may be empty.
// For `@acme=packages/shared` the `=` is at index 5, giving the name `@acme` and the path
// `packages/shared`. Every failure is reported by throwing Error with the whole original value in
// the message, so a user who passed several aliases can tell which one is wrong.
FlagPair parse_alias_flag(std::string_view value) {
  // Only the first `=` separates, so a path may contain further ones: `a=b=c` gives the name `a`
  // and the path `b=c`. A name, on the other hand, can never contain `=`.
  std::size_t equals = value.find('=');
  // This test has to come before the splitting. npos is the largest size_t, so `equals + 1` would
  // wrap to 0 and both halves would become the full text: a bare `src` would turn into an alias
  // named `src` with the path `src` and raise no error.
  if (equals == std::string_view::npos)
    throw Error(fmt::format("expected `name=path`, got `{}`", value));
  // Trimmed before the emptiness tests, so a name made only of spaces is refused like a missing
  // one. The view still points into the caller's text, and nothing is copied until the return.
  std::string_view name = text::trim(value.substr(0, equals));
  // When `=` is the last character, `equals + 1` equals the length. substr accepts that position
  // and returns an empty view, so `@=` reaches the empty path test below and doesn't throw
  // std::out_of_range here.
  std::string_view path = text::trim(value.substr(equals + 1));
  // Catches values such as `=src`, where the separator is present but nothing stands before it.
  if (name.empty())
    throw Error(fmt::format("alias name is empty in `{}`", value));
  // An alias without a target has no use, so `@=` is refused. This is a difference from
  // parse_define_flag, which accepts an empty right-hand side.
  if (path.empty())
    throw Error(fmt::format("alias path is empty in `{}`", value));
  // Copies both halves into strings of their own, so the pair stays valid after the text behind
  // `value` is gone.
  return {std::string(name), std::string(path)};
}

// Splits one `--define` value at its first `=`. The key is trimmed and must not be empty, while
// the value is passed on exactly as typed, since the help promises that it is embedded verbatim.
// For `__APP_VERSION__="1.0.0"` the key is `__APP_VERSION__` and the value is `"1.0.0"` with its
// double quotes, which are part of the JSON and must survive.
FlagPair parse_define_flag(std::string_view value) {
  // Taking the first `=` leaves any later ones in the value, which JSON text may well contain:
  // `URL="x?a=1"` splits into `URL` and `"x?a=1"`.
  std::size_t equals = value.find('=');
  // As with aliases, a missing separator has to be caught before the substr calls, or `DEBUG`
  // alone would become the key `DEBUG` with the value `DEBUG`.
  if (equals == std::string_view::npos)
    throw Error(fmt::format("expected `KEY=VALUE`, got `{}`", value));
  // Spaces around the key are dropped, so `KEY =true` and `KEY=true` define the same name. The
  // characters of the key are not examined here.
  std::string_view key = text::trim(value.substr(0, equals));
  // Refuses `=true` and also a key that is blank once trimmed.
  if (key.empty())
    throw Error(fmt::format("define key is empty in `{}`", value));
  // The right-hand side is neither trimmed nor checked. `KEY=` returns an empty value without an
  // error, and `KEY= 1` keeps its leading space. Whether the text is valid JSON isn't tested here,
  // and the option's help says quoting errors show up at build time.
  return {std::string(key), std::string(value.substr(equals + 1))};
}

// Adds every row of the table to the given command. Both `live register` and the hidden `import`
// are set up through this function, so they accept exactly the same options. The command comes in
// by value and nothing is returned, so this depends on a Command copy still referring to the
// caller's command.
void define_live_register_args(Command command) {
  for (const LiveOption& option : live_options())
    command.arg(option.arg);
}

// Fills a new record by visiting every row of the same table that defined the options. The matches
// should come from a command set up by define_live_register_args, since each id in the table is
// looked up, whether or not the user gave that option. Prompting and checks across several
// options, such as `--manifest` against `--entry`, are not done here.
LiveRegisterArgs read_live_register_args(const Matches& matches) {
  // A fresh record for every call, which the appending overloads of ReadField depend on. A member
  // of LiveRegisterArgs that no table row points to keeps whatever its own default is.
  LiveRegisterArgs args;
  // The variant in each row decides which ReadField overload runs, based on the type of the member
  // it points to. The rows are independent of each other, so their order affects the help but not
  // the resulting record.
  for (const LiveOption& option : live_options())
    std::visit(ReadField{matches, option.arg.id, args}, option.field);
  // Reached only when every row was read without an exception, so a caller gets either the
  // complete record or an Error.
  return args;
}

// Adds the old top-level spelling of registration as a command of its own on the root. It is read
// by read_import, not by read_live, so it yields an Import and never passes through the `live`
// group.
void define_import(Command root) {
  // The variable name is legal, but `import` is a contextual keyword since C++20. A statement that
  // begins with it stays ordinary code only while the next token can't start a module import, as
  // with the dot in the hidden call below. A line starting with `import` and then a name, a quote
  // or `<` would be taken for a module directive.
  Command import =
      root.subcommand("import",
                      "Former name of `live register` (issue #247). It keeps working permanently so existing scripts "
                      "do too. Hidden from help so the docs teach one name, and so `import` can mean the agent verb "
                      "(`design-system import`) without two commands claiming the same word");
  import.hidden();
  // Uses the shared table and not a copy of it, so an option added to `live register` appears here
  // too and old scripts gain it without further work.
  define_live_register_args(import);
}

// Declares the `live` group and its five subcommands. The names and option ids written here have
// to match those used in read_live, because apart from the shared registration table the two are
// linked only by equal strings. Adding a subcommand means a block here, an entry in kSubcommands
// there and a type that LiveCmd can hold.
void define_live(Command root) {
  // Kept in a variable because every subcommand below is attached to it, and because the call at
  // the end applies to the group and not to one of its members.
  Command live = root.subcommand(
      "live", "Inspect or manage the per-machine registry of `kind: live` design systems on this machine");

  // Kept in a variable as well, since the long description and the shared options are added in
  // separate steps and not in one chained expression.
  Command registration = live.subcommand("register", std::string(kRegisterAbout));
  registration.long_about(std::string(kRegisterLongAbout));
  // These options come from the table, so read_live can pass the matches of `register` straight to
  // read_live_register_args without naming a single id.
  define_live_register_args(registration);

  // Takes no options, which is why its reader ignores the matches and returns an empty LiveList.
  live.subcommand("list", "List every `kind: live` design system registered on this machine");

  // Defines slug, workspace, wait, timeout and json, the five ids the LiveBuild reader asks for.
  // Only the slug is required. The workspace can't be marked required, because the need for it
  // depends on whether the slug is registered more than once, which isn't known while arguments
  // are being parsed.
  live.subcommand("build",
                  "Nudge a rebuild of a `kind: live` design system without modifying any source. Bumps the mtime of "
                  "the registered entry file so the running daemon's watcher fires a build within ~150ms. Useful "
                  "when the first-build auto-trigger did not fire, which is rare; when you have edited YAML or scope "
                  "and want to force a republish; or from coding agents that do not want to write to source. A no-op "
                  "if the daemon is not running, though the daemon's resume-on-startup mtime walk picks it up on the "
                  "next start")
      .arg({.id = "slug", .help = "Slug to rebuild", .required = true})
      .arg({.id = "workspace",
            .help = "Restrict the lookup to this workspace (id or slug). Required when the same slug is registered "
                    "against multiple workspaces from this machine"})
      .arg({.id = "wait",
            .kind = Arg::Kind::Flag,
            .help = "Block until the rebuild reaches a terminal state. Without this flag the CLI exits as soon as the "
                    "entry-file mtime is bumped, and the running daemon picks up the change ~150ms later and builds "
                    "asynchronously. Same exit codes as `import --wait`: 0 = ok, 1 = failed, 4 = foreign publish "
                    "observed, 124 = timeout"})
      .arg(timeout_arg())
      .arg({.id = "json",
            .kind = Arg::Kind::Flag,
            .help = "Emit a single JSON record on stdout instead of streaming phase transitions to stderr. Pairs with "
                    "`--wait`"});

  // Has the same five ids as `build`, but with its own help, because `--wait` here watches the row
  // and doesn't trigger anything. It also documents exit code 3 for an unknown slug, which the
  // `build` help doesn't list. Only the timeout option is shared code, so a change to another
  // option has to be made in both places.
  live.subcommand("status",
                  "Query the build status of a `kind: live` design system. With `--wait`, block until the daemon's "
                  "next build reaches a terminal state. The polling target is the `lastBuild` Convex column the "
                  "daemon writes at each phase boundary, so the wait works even when the daemon is on a different "
                  "machine from the CLI, such as in CI. Exit codes: 0 = ok, 1 = failed, 3 = slug not found, 4 = "
                  "foreign publish (someone else published while we waited, so the local daemon may not have "
                  "rebuilt), 124 = timeout")
      .arg({.id = "slug", .help = "Slug to query", .required = true})
      .arg({.id = "workspace",
            .help = "Workspace to scope the lookup to (id or slug). Required when the slug isn't unique across "
                    "workspaces this user can see — the CLI falls back to the per-machine registry for "
                    "disambiguation"})
      .arg({.id = "wait",
            .kind = Arg::Kind::Flag,
            .help = "Block until the row reaches a terminal state. Without this flag, the CLI prints the current "
                    "snapshot once and exits (exit 0 if the row exists, 3 if not — `lastBuild.status` determines "
                    "whether the snapshot is ok / failed / building)"})
      .arg(timeout_arg())
      .arg({.id = "json",
            .kind = Arg::Kind::Flag,
            .help = "Emit a single JSON record on stdout instead of human-readable output. Useful for agents"});

  // The default removes both the registry entry and the slug in the sidecar, so the switch is
  // worded as the exception. Leaving out `--keep-sidecar` gives a false keep_sidecar in LiveRm,
  // which stands for the full removal.
  live.subcommand("rm",
                  "Deregister a `kind: live` design system from the local registry + sidecar. Does NOT delete the "
                  "design system from the server — that's reserved for the editor UI so a stray CLI run can't drop a "
                  "teammate's work. Re-run `live register` to re-register")
      .arg({.id = "slug", .help = "Slug to deregister", .required = true})
      .arg({.id = "workspace",
            .help = "Restrict the lookup to this workspace (id or slug). Useful when the same slug is registered "
                    "against two different workspaces from this machine"})
      .arg({.id = "keep_sidecar",
            .kind = Arg::Kind::Flag,
            .help = "Keep the per-repo `.vellumtide/live.json` sidecar intact — only the per-machine registry entry "
                    "is removed. The default (without this flag) also strips the matching slug from the sidecar so a "
                    "clean re-import starts from a blank slate"});

  // Makes a bare `vellumtide live` a usage matter for the parser. read_live relies on this,
  // because its table has entries for named subcommands only and no result to return when none was
  // chosen.
  live.require_subcommand();
}

// Reads the same record as `live register` but wraps it in its own type, so later code can still
// tell which spelling was used while the contents are identical.
Import read_import(const Matches& matches) { return Import{read_live_register_args(matches)}; }

// Turns the matches of the `live` group into one LiveCmd value, using the reader whose name equals
// the chosen subcommand. For `live build acme-ui --wait`, for example, the `build` entry runs and
// produces a LiveBuild with wait set.
Live read_live(const Matches& matches) {
  // The names must equal those given in define_live. The lambdas capture nothing, so the table can
  // be constexpr and needs no setup at run time. Each spells out LiveCmd as its return type,
  // because otherwise they would deduce different types, such as LiveList and LiveBuild, and no
  // longer share the one signature the table expects.
  static constexpr SubcommandReader<LiveCmd> kSubcommands[] = {
      {"register", [](const Matches& m) -> LiveCmd { return LiveRegister{read_live_register_args(m)}; }},
      {"list", [](const Matches&) -> LiveCmd { return LiveList{}; }},
      {"build",
       [](const Matches& m) -> LiveCmd {
         // Designated initialisers have to follow the order in which LiveBuild declares its
         // members, so reordering that struct breaks this line at compile time. The id strings
         // have no such protection: a misspelled one still compiles and goes wrong only when the
         // command is read.
         return LiveBuild{.slug = m.text("slug"),
                          .workspace = m.optional_text("workspace"),
                          .wait = m.flag("wait"),
                          .timeout = m.optional_u64("timeout"),
                          .json = m.flag("json")};
       }},
      {"status",
       [](const Matches& m) -> LiveCmd {
         // Reads the same ids as `build` into a separate type, which keeps triggering a build and
         // querying one apart for the code that handles the command.
         return LiveStatus{.slug = m.text("slug"),
                           .workspace = m.optional_text("workspace"),
                           .wait = m.flag("wait"),
                           .timeout = m.optional_u64("timeout"),
                           .json = m.flag("json")};
       }},
      {"rm",
       [](const Matches& m) -> LiveCmd {
         // Reads just three ids, because `rm` defines no wait, timeout or json options. Copying
         // one of those lines from the readers above would ask the matches for an option this
         // subcommand never declared.
         return LiveRm{.slug = m.text("slug"),
                       .workspace = m.optional_text("workspace"),
                       .keep_sidecar = m.flag("keep_sidecar")};
       }},
  };
  // read_subcommand receives the whole array, so a new entry above is picked up without a count to
  // maintain. Its result is wrapped in Live, as read_import wraps its record in Import.
  return Live{read_subcommand(matches, kSubcommands)};
}

}  // namespace vellumtide::cli
