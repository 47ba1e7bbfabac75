/*
 * Turns the raw log of a failed bundle build into an error with a title, a cause and a remedy, and
 * cuts readable excerpts out of such logs. classify tests the log against known failure texts and
 * stops at the first rule that fits; its generic rule pulls the first unresolved specifier out of
 * the log and hands it to unresolved_import_error, which explains it from the specifier's shape,
 * the declared extra packages and the workspace's members. The excerpt functions in the bundler
 * namespace work apart from this, on lines of text. Nothing here keeps state between calls.
 */
#include "core/importer/diagnostics/build_errors.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "core/base/build_settings.hpp"
#include "core/base/fs_util.hpp"
#include "core/base/text.hpp"

namespace vellumtide::importer::build_errors {

namespace fs = std::filesystem;
using bundler::PackageManager;

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Ties a plugin's package name, as it appears in a log, to the error title and to the `cssEngine`
// value that the remedy tells the user to set.
struct PluginRow {
  std::string_view package, title, engine;
};

// classify scans this from the top, and the first package found in a log about a missing module
// decides. The array size has to equal the number of rows: a spare row would hold an empty package
// name, which is found in any log, so any missing module that gets this far would be blamed on it.
constexpr std::array<PluginRow, 8> kPluginRows = {{
    {"@vanilla-extract/vite-plugin", "vanilla-extract pipeline not configured", "vanilla-extract"},
    {"@wyw-in-js/vite", "Linaria pipeline not configured", "linaria"},
    {"@pigment-css/vite-plugin", "Pigment CSS pipeline not configured", "pigment-css"},
    {"@stylexjs/babel-plugin", "StyleX pipeline not configured", "stylex"},
    {"vite-plugin-stylex-dev", "StyleX pipeline not configured", "stylex"},
    {"@compiled/babel-plugin", "Compiled pipeline not configured", "compiled"},
    {"@macaron-css/vite", "Macaron pipeline not configured", "macaron"},
    {"@pandacss/postcss", "Panda CSS pipeline not configured", "panda"},
}};

// Compared with the package name alone, so a subpath such as `@emotion/react/jsx-runtime` is
// caught as well. Keep the size equal to the entries: a spare slot would be an empty string and
// would equal the empty name that package_name_of gives for `/src/a.ts`.
constexpr std::array<std::string_view, 12> kFormerCanvasPackages = {
    "clsx",           "@emotion/react",      "@emotion/cache",       "@griffel/react",
    "tailwind-merge", "@emotion/styled",     "styletron-react",      "styled-components",
    "@ant-design/cssinjs", "@radix-ui/react-slot", "styletron-engine-atomic", "class-variance-authority",
};

// Endings that mark `@name/file.ext` as a file under an alias and not as a scoped package. A spare
// slot would be an empty ending, which any name has, and would turn plain scoped packages into
// aliases.
constexpr std::array<std::string_view, 16> kAliasFileExtensions = {
    ".js", ".mjs", ".cjs", ".jsx", ".ts", ".mts", ".cts", ".tsx",
    ".vue", ".svelte", ".json", ".css", ".scss", ".sass", ".less", ".styl",
};

// The alias-looking first segment of a specifier, if it has one.
std::optional<std::string> alias_segment(std::string_view spec) {
  if (spec.starts_with("@/"))
    return "@";
  if (spec.starts_with("~/"))
    return "~";
  if (spec.starts_with('~'))
    return std::string(spec.substr(0, spec.find('/')));
  // Returned whole, `#app/config` and not `#app`, so the suggested alias entry names the exact
  // import.
  if (spec.starts_with('#'))
    return std::string(spec);
  if (spec.starts_with('@')) {
    const std::size_t slash = spec.find('/');
    // `@ui/Button.vue` has one slash and a known ending, so it gives `@ui`. `@scope/pkg/file.css`
    // has a second slash and is left as a package subpath, and `@scope/pkg` has no listed ending
    // and falls through to nullopt.
    if (slash == std::string_view::npos || slash == 1 || spec.find('/', slash + 1) != std::string_view::npos)
      return std::nullopt;
    const std::string_view file = spec.substr(slash + 1);
    if (file.size() <= 2)
      return std::nullopt;
    for (std::string_view extension : kAliasFileExtensions) {
      if (file.ends_with(extension))
        return std::string(spec.substr(0, slash));
    }
  }
  return std::nullopt;
}

// A member's folder as messages show it: relative to the root when below it.
std::string member_dir_text(const workspace::WorkspaceRoot& root, const workspace::WorkspaceMember& member) {
  // lexically_relative works on the text of the paths and does not touch the disk. A member
  // outside the root keeps its own path instead of a chain of `..` steps.
  const fs::path relative = fs_util::has_component_prefix(member.dir, root.root) ? member.dir.lexically_relative(root.root) : member.dir;
  return text::from_utf8_lossy(relative.native());
}

// Gives the command without backticks, because the message template that uses it adds them. For
// pnpm, the `...` after the name also selects the packages the member depends on, so those are
// built too.
std::string build_command(PackageManager manager, std::string_view member) {
  switch (manager) {
    case PackageManager::Npm:
      return fmt::format("npm run build --workspace {}", member);
    case PackageManager::Pnpm:
      return fmt::format("pnpm --filter {}... build", member);
    case PackageManager::Yarn:
      return fmt::format("yarn workspaces foreach --topological --include {} run build", member);
    case PackageManager::Bun:
      return fmt::format("bun run --filter {} build", member);
  }
  return {};
}

// The member whose folder holds the importer; the longest folder wins.
std::optional<std::string> importer_member(const workspace::WorkspaceRoot& root, std::string importer) {
  // Both sides are brought to forward slashes, so a log with Windows separators still matches a
  // member's folder.
  std::replace(importer.begin(), importer.end(), '\\', '/');
  std::optional<std::string> best;
  std::size_t best_length = 0;
  for (const auto& [key, member] : root.members) {
    std::string dir = member_dir_text(root, member);
    std::replace(dir.begin(), dir.end(), '\\', '/');
    const std::size_t first = dir.find_first_not_of('/');
    // An empty folder text, or one made of slashes alone, has to be skipped here: substr would
    // throw on npos.
    if (first == std::string::npos)
      continue;
    dir = dir.substr(first, dir.find_last_not_of('/') - first + 1);
    // The closing slash stops `packages/ui` from claiming `packages/ui-kit/a.ts`. The second test
    // finds the folder in the middle of an absolute importer path, such as
    // `/repo/packages/ui/a.ts`.
    const bool inside = importer.starts_with(dir + "/") || contains(importer, "/" + dir + "/");
    // With members at `packages/ui` and `packages/ui/icons`, the importer `packages/ui/icons/a.ts`
    // lies in both, and the lengths 11 and 17 pick the inner one. On equal lengths the member met
    // earlier stays.
    if (inside && dir.size() > best_length) {
      best = key;
      best_length = dir.size();
    }
  }
  return best;
}

// Unlike build_command, the result carries its own backticks, because the caller sets it in plain
// parentheses. Without a member, pnpm needs `-w`, as it refuses a plain add at a workspace root.
std::string add_command(PackageManager manager, const std::optional<std::string>& member, std::string_view pkg) {
  switch (manager) {
    case PackageManager::Npm:
      return member ? fmt::format("`npm install {} --workspace {}`", pkg, *member) : fmt::format("`npm install {}`", pkg);
    case PackageManager::Pnpm:
      return member ? fmt::format("`pnpm add --filter {} {}`", *member, pkg) : fmt::format("`pnpm add -w {}`", pkg);
    case PackageManager::Yarn:
      return member ? fmt::format("`yarn workspace {} add {}`", *member, pkg) : fmt::format("`yarn add {}`", pkg);
    case PackageManager::Bun:
      return member ? fmt::format("`bun add --filter {} {}`", *member, pkg) : fmt::format("`bun add {}`", pkg);
  }
  return {};
}

std::string lower_ascii(std::string_view text) { return text::ascii_lower(text); }

}  // namespace

// Returns the text between the first start and the first end after it. The search for end begins
// past start, so a quote at the close of start is not taken for the end. If no end follows the
// first start, later starts are not tried. Two marks side by side give an empty view, not nullopt.
// The view points into haystack and must not outlive it.
std::optional<std::string_view> extract_between(std::string_view haystack, std::string_view start, std::string_view end) {
  const std::size_t at = haystack.find(start);
  if (at == std::string_view::npos)
    return std::nullopt;
  const std::size_t from = at + start.size();
  const std::size_t stop = haystack.find(end, from);
  if (stop == std::string_view::npos)
    return std::nullopt;
  return haystack.substr(from, stop - from);
}

// Cuts a specifier down to the name a dependency list would use: `lodash/fp` gives `lodash` and
// `@scope/pkg/sub` gives `@scope/pkg`. Paths are not rejected: `./a` gives `.`, and a leading
// slash gives an empty name, so callers have to recognise paths themselves. The result is a view
// into spec.
std::string_view package_name_of(std::string_view spec) {
  const std::size_t slash = spec.find('/');
  const std::string_view first = spec.substr(0, slash);
  if (first.empty())
    return {};
  if (!first.starts_with('@'))
    return first;
  if (slash == std::string_view::npos)
    return spec;
  // `@scope/pkg` has no second slash; npos as the length then makes substr return the whole
  // specifier.
  const std::size_t second = spec.find('/', slash + 1);
  return spec.substr(0, second);
}

// Works line by line, so that a specifier and its importer come from the same message. The first
// line with a quoted specifier wins and later failures are ignored. Both texts are copied, so the
// result does not depend on the log staying alive.
std::optional<UnresolvedImport> extract_unresolved_import(std::string_view log) {
  for (std::string_view line : text::lines(log)) {
    auto spec = extract_between(line, "Could not resolve \"", "\"");
    if (!spec)
      spec = extract_between(line, "failed to resolve import \"", "\"");
    if (!spec)
      continue;
    UnresolvedImport out{.specifier = std::string(*spec), .importer = std::nullopt};
    // The mark begins with the quote that closes the specifier, so `Could not resolve "a" from
    // "b.ts"` gives `b.ts`. A line without that part leaves importer empty.
    if (const auto importer = extract_between(line, "\" from \"", "\""))
      out.importer = std::string(*importer);
    return out;
  }
  return std::nullopt;
}

// Picks the explanation in a fixed order: declared extra package, package the canvas used to
// supply, alias, workspace member, path, and at last a missing dependency. The order matters
// because one specifier can fit several: a package already listed in extra_packages must not reach
// the last branch, which advises listing it there. Without a root the workspace branch is skipped
// and the install advice names no package manager.
ImportError unresolved_import_error(std::string_view spec, const std::optional<std::string>& importer,
                                    const std::optional<workspace::WorkspaceRoot>& root,
                                    const std::set<std::string>& extra_packages) {
  const std::string pkg(package_name_of(spec));
  const std::string who = importer ? "`" + *importer + "`" : "the importer";

  if (extra_packages.contains(pkg)) {
    // For `lodash/fp` the note names `/fp`, the part after the package name. pkg is always a
    // prefix of spec, so the substr position is in range.
    const std::string note =
        spec == pkg ? ""
                    : fmt::format(" The import is a subpath (`{}`), not the package root, so the installed version may "
                                  "simply not ship `{}`.",
                                  spec, spec.substr(pkg.size()));
    return ImportError(
        fmt::format("`{}` couldn't be resolved, and it IS in `extraPackages`", spec),
        fmt::format("`{}` is declared in `build.extraPackages`, so it was installed into the build scratch and offered "
                    "to {} as a fallback \u2014 and the import still didn't resolve.{}",
                    pkg, who, note),
        fmt::format("The package is installed; something about the specifier or the range is wrong. Check, in order: "
                    "the spelling of `{0}` in `extraPackages`; whether the range you pinned installs a version that "
                    "actually exports `{1}`; and whether `{0}` is one of the build's externals (a peer like `vue` "
                    "resolves through the iframe importmap at render time and is deliberately never served from the "
                    "scratch, so listing it in `extraPackages` has no effect).",
                    pkg, spec));
  }

  if (std::find(kFormerCanvasPackages.begin(), kFormerCanvasPackages.end(), pkg) != kFormerCanvasPackages.end()) {
    const std::string_view cdn = build_settings::kEsmCdnPrefix;
    return ImportError(
        fmt::format("`{}` is no longer supplied by the canvas", spec),
        fmt::format("The canvas used to hand every design system its own pinned copy of `{}`, so a repo could import "
                    "it without depending on it. A `kind: live` design system now uses the version its own repo "
                    "resolved \u2014 which is why {} could not resolve it: nothing in the repo installs it.",
                    pkg, who),
        fmt::format("Add `{0}` to the dependencies of the package the build installs from (the one "
                    "`install.installCwd` points at, or the repo root), then save \u2014 the build re-runs on the "
                    "manifest's next change.\n\nIf you cannot add it, pin it instead and the canvas will supply it "
                    "again:\n\n  peers:\n    - specifier: \"{0}\"\n      url: \"{1}{0}@<exact-version>\"\n\nThe url "
                    "must be on `{1}` \u2014 the canvas CSP allows scripts from nowhere else. Mark the framework "
                    "external (`?external=react,react-dom`) so the peer shares the frame's React rather than loading a "
                    "second copy.",
                    pkg, cdn));
  }

  // Stands before the workspace test, so a specifier of alias shape gets the alias advice even
  // when a member's name fits it too.
  if (const auto seg = alias_segment(spec)) {
    return ImportError(
        fmt::format("Couldn't resolve `{}` (looks like a Vite alias)", spec),
        fmt::format("The bundler couldn't resolve `{}`. The first segment (`{}`) looks like a Vite alias, not an npm "
                    "package \u2014 and the daemon doesn't read your app's `vite.config.ts`, so `resolve.alias` "
                    "entries have to be declared explicitly.",
                    spec, *seg),
        fmt::format("Add it to the `aliases:` block of your `vellumtide.yaml` and save \u2014 the manifest is the edit "
                    "surface, there is no `update` verb:\n\n  aliases:\n    - name: \"{0}\"\n      path: ./src        "
                    "# most commonly `@` -> ./src\n\nIf the target does not exist in the repo \u2014 a framework "
                    "virtual module, or a module that cannot run standalone \u2014 use `source:` instead of `path:` and "
                    "write the module inline; it is synthesised into the build scratch rather than into your working "
                    "tree. On a first registration you can also pass `--alias {0}=<repo-relative-path>`.",
                    *seg));
  }

  if (root) {
    for (const auto& [key, member] : root->members) {
      // The added slash keeps the member `@acme/ui` from matching `@acme/ui-icons`, while
      // `@acme/ui/button` still matches. The first member that fits ends the search.
      if (spec != key && !spec.starts_with(key + "/"))
        continue;
      const std::string dir = member_dir_text(*root, member);
      const std::string detail =
          spec == member.name
              ? fmt::format("The bundler couldn't resolve `{}`. That's a workspace package in this monorepo (at `{}`), "
                            "and its `main` / `exports` map almost certainly points at unbuilt `./dist/...`. The "
                            "daemon ran your install but didn't trigger a workspace build pass.",
                            spec, dir)
              : fmt::format("The bundler couldn't resolve `{}` \u2014 that's a subpath of the workspace package `{}` "
                            "(at `{}`). Workspace packages publish via their `package.json` `exports` map, which often "
                            "points at unbuilt `./dist/...` files. The daemon ran your install but didn't trigger a "
                            "workspace build pass.",
                            spec, member.name, dir);
      return ImportError(
          fmt::format("`{}` couldn't be resolved (workspace sibling)", spec), detail,
          fmt::format("Two options (edit your `vellumtide.yaml` and save):\n1. Build the sibling first by setting "
                      "`install.workspaceBuildCommand` \u2014 example for this repo: `{}`.\n2. Alias `{}` to its "
                      "source by adding to the `aliases:` block: `- name: {}` / `  path: {}/src` (skips the build, but "
                      "only works if the sibling's source is consumable as-is).",
                      build_command(root->package_manager, member.name), member.name, member.name, dir));
    }
  }

  // A path has no package to install, so it must be split off before the install advice below.
  // alias_segment lets these through, since it reacts only to `@`, `~` and `#`.
  if (spec.starts_with("./") || spec.starts_with("../") || spec.starts_with('/')) {
    return ImportError(
        fmt::format("`{}` couldn't be resolved", spec),
        fmt::format("The bundler tried to import `{}` \u2014 a relative path, not an npm package \u2014 but no file "
                    "exists at that location. The most common cause is a build-time generated file: the project's "
                    "`postinstall` (or similar lifecycle script) creates it, and the daemon doesn't run install scripts "
                    "by default for security reasons.",
                    spec),
        fmt::format("If your project has a `postinstall` that generates `{}` (common in codebases using Nuxt's `nuxt "
                    "prepare`, husky, patch-package, or any custom codegen), register the repository again with "
                    "`vellumtide live register --run-install-scripts` (the choice is kept on this machine). "
                    "Otherwise check whether the file is committed to the repo or genuinely missing.",
                    spec));
  }

  const std::string imported = importer ? fmt::format(" Imported by `{}`.", *importer) : "";
  std::string install;
  if (!root) {
    install = fmt::format("install `{}` with the repo's own package manager", pkg);
  } else {
    // An importer that the log did not name, or that lies in no member's folder, leaves member
    // empty, and add_command then prints the form without a member.
    const std::optional<std::string> member = importer ? importer_member(*root, *importer) : std::nullopt;
    install = fmt::format("install it where it is imported ({})", add_command(root->package_manager, member, pkg));
  }
  return ImportError(
      fmt::format("`{}` couldn't be resolved", spec),
      fmt::format("The bundler tried to import `{}` but it isn't in your project's dependencies.{}", spec, imported),
      fmt::format("If the repo depends on `{0}` only TRANSITIVELY, pnpm's strict layout won't resolve it and the package "
                  "is on disk but invisible \u2014 declare it in `build.extraPackages` (`{0}: \"<semver range>\"`), "
                  "which installs it into the build scratch and serves it to any importer the repo can't satisfy. "
                  "Otherwise {1} and re-run `import`, or add `{2}` to the `additionalModules` section of the generated "
                  "YAML.",
                  pkg, install, spec));
}

// Returns the explanation of the first rule that fits. The rules look for texts anywhere in the
// log, so the order is part of the result: a rule for a particular package or tool has to stand
// before the generic unresolved-import rule near the end, which could otherwise claim the same log
// with a vaguer remedy.
std::optional<ImportError> classify(std::string_view log, const std::optional<workspace::WorkspaceRoot>& root,
                                    const std::set<std::string>& extra_packages) {
  const auto has = [&](std::string_view part) { return contains(log, part); };
  // Covers the two wordings that extract_unresolved_import reads, but without the quote after
  // them. It can therefore be true for `Could not resolve entry module`, from which no specifier
  // can be extracted later.
  const bool unresolved = has("Could not resolve") || has("failed to resolve import");

  if (has("lucide-react") && unresolved)
    return ImportError("`lucide-react` not installed",
                       "A component imports `lucide-react` but the package isn't in your dependencies.",
                       "Run `npm install lucide-react` in your project and re-import.");

  // The value runs to the end of its line, so the rule needs a line break after it. For the value
  // `1.2.3` the advice prints `"1.2.3"` with its quotes; the doubled braces in the template come
  // out as single ones.
  if (const auto value = extract_between(log, "Invalid define value (must be an entity name or JS literal): ", "\n")) {
    const std::string v(text::trim(*value));
    return ImportError(
        fmt::format("Invalid `define` value: `{}`", v),
        fmt::format("A build-time `define` was given the value `{0}`, which esbuild refuses. A define value is "
                    "substituted into the source VERBATIM, so it has to be a JS literal or an entity name \u2014 and a "
                    "STRING therefore needs its own quotes INSIDE it. `{0}` is being read as code, where it is a syntax "
                    "error.",
                    v),
        fmt::format("Quote it: `\"{0}\"` (a JSON string), not `{0}`.\n\nCheck BOTH places a define can come from:\n  1. "
                    "The manifest's `defines:` block \u2014 value: '\"{0}\"'\n  2. A `define` injected by your "
                    "`pluginsSource` code, e.g. `define: {{ __APP_VERSION__: '{0}' }}` \u2014 this needs "
                    "`JSON.stringify(...)` around it, or the quotes written by hand.\n\nNumbers, booleans, `null` and "
                    "object literals are fine unquoted; only strings need the extra layer.",
                    v));
  }

  if (has("JavaScript heap out of memory"))
    return ImportError(
        "Node ran out of memory during bundling",
        "V8's default heap limit (~4 GiB on macOS arm64) wasn't enough to bundle this design system. Usually means "
        "the barrel is too broad or pulls in a heavy transitive graph.",
        "Two fixes: (1) trim the barrel \u2014 split into a narrower scope of components \u2014 or (2) launch the "
        "daemon with more heap, e.g. `NODE_OPTIONS=--max-old-space-size=8192 vellumtide sync <folder>` (or set the "
        "env var in the tray's launch agent / shell profile).");

  // The file name is required along with the parser message, because a `typeof` syntax error in
  // some other file would not be cured by this alias. Both spellings are listed since the search
  // is case-sensitive.
  if (has("react-native/index.js") && (has("Expected 'from', got 'typeOf'") || has("Expected 'from', got 'typeof'")))
    return ImportError(
        "React-Native-Web alias missing",
        "The bundler tried to parse `node_modules/react-native/index.js` as JavaScript and hit Flow syntax (`import "
        "typeof ...`). React-Native-Web codebases alias `react-native` to `react-native-web` in the app's "
        "`vite.config.ts`, but the daemon doesn't read that file.",
        "Re-import (or run `vellumtide local update --slug <s>`) with `--alias react-native=react-native-web --alias "
        "react-native/Libraries=react-native-web/dist/cjs/Libraries`. The first alias covers the bare specifier; the "
        "second handles the deeper imports some RN-Web codebases reach for. Make sure `react-native-web` is installed "
        "in your repo's deps (it usually is in any web build of an Expo / RN app).");

  // The first three texts each suffice alone. `dlopen` and `Symbol not found` count only together,
  // as either could come from an unrelated failure.
  if (has("Module did not self-register") || has("was compiled against a different Node.js version") ||
      has("NODE_MODULE_VERSION") || (has("dlopen") && has("Symbol not found")))
    return ImportError(
        "Native binding mismatch in scratch toolchain",
        "A native module in the daemon's per-slug scratch `node_modules` was compiled for a different Node version or "
        "CPU architecture than the one running the daemon right now. Stale scratch dirs survive Node upgrades and "
        "cause this.",
        "Delete the scratch's `node_modules` and save any file in the repo to retrigger \u2014 the daemon reinstalls "
        "from scratch against the current Node binary. The scratch is `.vellumtide-live-build/<slug>/`, next to the "
        "`vellumtide.yaml` that builds this slug \u2014 or inside `install.installCwd` when the manifest sets one, "
        "since the scratch nests there so inline frame/plugin source can resolve the app's own dependencies.");

  // Node words this as `Package subpath './x' is not defined by "exports"`, so the extracted text
  // is the path inside the package with its leading `./`, not a full specifier.
  if (const auto sub = extract_between(log, "Package subpath '", "'"))
    return ImportError(
        fmt::format("Subpath `{}` isn't exposed by its package", *sub),
        fmt::format("The bundler tried to import `{}`, but the package's `exports` map in its package.json doesn't "
                    "list this path as a public entry point. Modern libraries lock their internals down this way.",
                    *sub),
        fmt::format("Either import from a path the package actually exports (check its `exports` block), or list the "
                    "deep import in the YAML's `additionalModules` so the resolver fetches it via {} instead of "
                    "bundling it.",
                    build_settings::kEsmCdnHost));

  // These phrases alone do not prove a Sass problem, so the log must also mention scss or sass in
  // some letter case. If it does not, the block gives no answer and the rules below still get
  // their turn.
  if (has("Undefined variable") || has("Undefined mixin") || has("Undefined function")) {
    const std::string lowered = lower_ascii(log);
    if (contains(lowered, "scss") || contains(lowered, "sass"))
      return ImportError(
          "SCSS variable, mixin or function isn't defined",
          "Your SCSS source references something that wasn't defined when the bundler compiled the file. If you've "
          "configured `css.preprocessorOptions.scss.additionalData` in your app's `vite.config.ts` to inject a shared "
          "variables/mixins file, the daemon won't pick that up automatically \u2014 `vite.config.ts` is not read.",
          "Declare the shared file(s) explicitly in your `vellumtide.yaml`:\n\nscssShared:\n  - "
          "./src/styles/abstracts/_functions.scss\n  - ./src/styles/abstracts/_mixins.scss\nscssLoadPaths:\n  - "
          "./src/styles\n\nMirror what your app's own vite config injects \u2014 it is usually a LIST, and one entry "
          "only satisfies one module (functions defined but mixins undefined, or the reverse, is the signature of a "
          "partial list). Add `scssLoadPaths` when those files themselves `@use 'abstracts/x'` with a bare specifier. "
          "Otherwise the name is genuinely undefined in the component's source \u2014 fix it there.");
  }

  const bool missing_module = has("Cannot find package") || has("Cannot find module") || unresolved;
  // A log with `Cannot find module '@pandacss/postcss'` takes that row's title and advises
  // `cssEngine: panda`. The loop has to run before the generic rule, which for the bundler's own
  // wording would advise adding the plugin as a dependency.
  for (const PluginRow& row : kPluginRows) {
    if (has(row.package) && missing_module)
      return ImportError(
          std::string(row.title),
          fmt::format("The bundler tried to load `{0}` but it isn't in the scratch toolchain. That package is part of "
                      "the {1} CSS-in-JS engine \u2014 the daemon only adds it when the design system's sidecar "
                      "declares `cssEngine: {1}`.",
                      row.package, row.engine),
          fmt::format("Add `cssEngine: {}` to your `vellumtide.yaml` and save. The next build re-installs the scratch "
                      "toolchain with the plugin wired in.",
                      row.engine));
  }

  if (has("panda codegen") && (has("Error:") || has("error")))
    return ImportError(
        "Panda codegen failed",
        "The `panda codegen` step (run before `vite build` to produce the generated `styled-system/` directory) "
        "exited non-zero. Usually a missing preset, malformed theme, or an output-dir conflict in your "
        "`panda.config.*`.",
        "Open the build log for the codegen output. Run `npx panda codegen --config <your-panda-config>` from your "
        "install cwd to reproduce outside the daemon.");

  // This wording is not among those tested for unresolved, so the generic rule below would not
  // catch it by this line.
  if (const auto pkg = extract_between(log, "Failed to resolve entry for package \"", "\""))
    return ImportError(
        fmt::format("Couldn't resolve the entry for `{}`", *pkg),
        fmt::format("The bundle entry re-exports from `{}` \u2014 the design system's own package name \u2014 but that "
                    "package has no resolvable entry in the unbuilt repo (it's built/published from source, or its "
                    "`exports` map doesn't point at source). When a repo's stories import the library by package name, "
                    "the synthetic entry barrel inherits those bare specifiers and can't resolve them.",
                    *pkg),
        fmt::format("Point the build at a real entry instead of the synthetic barrel: re-import with `--entry "
                    "<repo-relative source barrel>` (check `package.json` `main`/`module`/`exports` and `src/index.*`). "
                    "If `{0}` must be compiled first, add `--workspace-build-cmd '<your build>'`, or map the package "
                    "name to its source with `--alias {0}=<repo-relative-path>`.",
                    *pkg));

  // The generic rule, and the only one that uses root and extra_packages; the rules above answer
  // from the log alone.
  if (const auto found = extract_unresolved_import(log))
    return unresolved_import_error(found->specifier, found->importer, root, extra_packages);

  if (has("postcss") && has("CssSyntaxError"))
    return ImportError("Tailwind / PostCSS parse error", "PostCSS couldn't parse one of your CSS files while running Tailwind.",
                       "Open the build log and look for the file + line number \u2014 usually a stray `@apply` against an "
                       "undefined utility or a malformed `@layer` block.");
  // No rule fits. That is no sign of success, only that the log holds none of the known texts.
  return std::nullopt;
}

}  // namespace vellumtide::importer::build_errors

namespace vellumtide::importer::bundler {

namespace {

constexpr std::string_view kTruncated = "(log truncated \u2014 see full log file referenced below)\n";

// Decides where an excerpt starts. Prefixes are tested after the indent is dropped, the last three
// phrases anywhere in the line. It expects text without colour codes, since an escape in front of
// `error` would defeat the prefix tests.
bool is_error_start(std::string_view line) {
  const std::string_view t = text::trim_start(line);
  return t.starts_with("error") || t.starts_with("Error") || t.starts_with("\u2717") || t.starts_with("x Build") ||
         t.find("Build failed") != std::string_view::npos || t.find("failed to resolve") != std::string_view::npos ||
         t.find("Could not resolve") != std::string_view::npos;
}

bool is_internal_frame(std::string_view line) {
  const std::string_view t = text::trim_start(line);
  return t.starts_with("at ") &&
         (t.find("(file://") != std::string_view::npos || t.find("(node:") != std::string_view::npos);
}

}  // namespace

// Drops terminal sequences that start with ESC and `[`. An ESC followed by something else, or
// standing at the very end, is copied like other text.
std::string strip_ansi(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\x1b' && i + 1 < input.size() && input[i + 1] == '[') {
      std::size_t j = i + 2;
      // A sequence ends at a byte from 0x40 to 0x7e. `[` is 0x5b and lies in that range itself, so
      // the scan has to begin after it. In ESC `[31mred` it stops at `m`, and the outer loop's
      // increment then goes on to the `r`.
      while (j < input.size() && !(static_cast<unsigned char>(input[j]) >= 0x40 && static_cast<unsigned char>(input[j]) <= 0x7e))
        ++j;
      if (j >= input.size())
        break;  // unterminated: the rest goes
      i = j;
      continue;
    }
    out += input[i];
  }
  return out;
}

// Collects lines from the first error line on, without internal stack frames, until a limit is
// met. Returns an empty string when no line looks like an error. Skipped frames do not count
// against max_lines. The byte limit covers the log's own lines only; the truncation notice comes
// on top, so the result can be longer than max_bytes.
std::string extract_error_excerpt_capped(std::string_view log, std::size_t max_lines, std::size_t max_bytes) {
  // The entries of lines are views into this string, so it must stay a named variable that
  // outlives them.
  const std::string stripped = strip_ansi(log);
  const std::vector<std::string_view> lines = text::lines(stripped);
  std::size_t i = 0;
  while (i < lines.size() && !is_error_start(lines[i]))
    ++i;
  if (i == lines.size())
    return {};
  std::string out;
  std::size_t taken = 0;
  bool cut = false;
  while (taken < max_lines) {
    while (i < lines.size() && is_internal_frame(lines[i]))
      ++i;
    if (i == lines.size())
      break;
    // The 1 stands for the line break. With max_bytes 10, `error` takes 6 bytes and a next line of
    // 4 would make 11, so it is left out. Lines are not split; a first line that is too long
    // leaves only the notice.
    if (out.size() + lines[i].size() + 1 > max_bytes) {
      out += kTruncated;
      cut = true;
      break;
    }
    out.append(lines[i]);
    out += '\n';
    ++taken;
    ++i;
  }
  // Reaching max_lines is a cut only when lines are left over; a log that ends on exactly that
  // line gets no notice.
  if (!cut && taken == max_lines && i < lines.size())
    out += kTruncated;
  return std::string(text::trim_end(out));
}

// Blank lines use up count as well, but the final trim removes those at either end, so fewer lines
// than asked for can come back.
std::string tail_lines(std::string_view input, std::size_t count) {
  const std::vector<std::string_view> lines = text::lines(input);
  // The subtraction is unsigned: 5 lines with count 2 start at index 3, while 2 lines with count 5
  // would wrap around without the comparison.
  const std::size_t first = lines.size() > count ? lines.size() - count : 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first)
      out += '\n';
    out.append(lines[i]);
  }
  return std::string(text::trim(out));
}

}  // namespace vellumtide::importer::bundler
