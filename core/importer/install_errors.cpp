/*
 * Recognises known failures in a package manager's output, words them for the user and writes
 * install.log. Repository installs go through classify_install_error, which quotes an excerpt and
 * takes the hint of the first matching rule, or a general hint chosen by manager. Installs of the
 * bundler's own scratch toolchain go through toolchain_install_error, which also weighs the retry
 * already made and the extra packages the user asked for. Some of the output tests serve both as
 * rules here and as the conditions on which install_deps retries, so a change to one of them
 * alters both.
 */
#include "core/importer/install_errors.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <vector>

#include <fmt/format.h>

#include "core/base/build_settings.hpp"
#include "core/base/fs_util.hpp"
#include "core/base/text.hpp"
#include "core/importer/toolchain.hpp"
#include "core/manifest/bundler.hpp"
#include "core/platform/process.hpp"

namespace vellumtide::importer::bundler {

namespace fs = std::filesystem;
using text::contains;

namespace {

// The user-facing texts, exactly as the product words them (runs of spaces
// inside some hints included).
constexpr std::string_view kHint1 =
    "This is a package compiling a native module during install (node-gyp /                  node-pre-gyp), not a problem with the repo's dependency graph. Vellumtide's                  default install passes `--ignore-scripts` and never hits this; a custom                  `install.installCommand` is run VERBATIM, so it opts out. Add                  `--ignore-scripts` (or the equivalent) to your command — a design-system                  build compiles the repo's own source and does not need the native binary.                  If you genuinely need install scripts to run, set `install.runInstallScripts:                  true` and drop `installCommand`, so the flag is managed for you.";
constexpr std::string_view kHint2 =
    "This repo pins Yarn Berry via `yarnPath:` in `.yarnrc.yml`, and the file it names (`.yarn/releases/yarn-<version>.cjs`) wasn't in the tree Vellumtide built against. Do NOT switch package manager — yarn is the correct one here; npm can't resolve this repo's `workspace:` deps and pnpm is blocked by its `packageManager` field. Check that `.yarn/releases/` is committed and not gitignored (Berry repos normally allow-list it: `.yarn/*` followed by `!.yarn/releases`). If you're on a Vellumtide older than 3.6, update the desktop app — older versions pruned `.yarn/` from imported folders.";
// Chosen when npm itself names the protocol as unsupported. kHint6 would not help there, as moving
// to the workspace root does not teach npm the protocol.
constexpr std::string_view kHint3 =
    "`workspace:*` is a pnpm/yarn protocol that npm doesn't implement, so npm can never install this repo. Use the package manager the repo itself uses — check its lockfile (`pnpm-lock.yaml` / `yarn.lock`) and its `package.json` `packageManager` field — and set `install.packageManager` to match (or drop the override entirely and let the lockfile decide). If you also need the workspace root, set `install.installCwd` to the directory holding the lockfile.";
constexpr std::string_view kHint4 =
    "The directory you pointed `--install-cwd` at has no `package.json`. Re-run `import` (or `local update --slug <s> --install-cwd <path>`) with the right relative path. Tip: it should resolve to the directory containing your lockfile (npm/yarn) or `pnpm-workspace.yaml` (pnpm).";
constexpr std::string_view kHint5 =
    "pnpm `catalog:` deps only resolve at the workspace root (where `pnpm-workspace.yaml` lives). Re-run `import` (or `local update`) with --install-cwd pointing at that directory, e.g. --install-cwd .. for a one-level-up monorepo.";
constexpr std::string_view kHint6 =
    "`workspace:*` refs need the install to run at the workspace root. Re-run with --install-cwd pointing there.";
constexpr std::string_view kHint7 =
    "Your manifest forces a package manager that differs from the repo's `packageManager` field, and pnpm's strict check refused to run. Vellumtide normally disables that check automatically (`--config.package-manager-strict=false`); if you're using a custom `install.installCommand`, add that flag to it (or set `package-manager-strict=false` in `.npmrc`). Otherwise update pnpm — versions that enforce the check also understand the flag.";
constexpr std::string_view kHint8 =
    "The failing package (named in the error above) most likely only exists INSIDE this repo's monorepo workspace — internal packages with placeholder versions (`^0.0.x`) are never published, so a standalone subpackage install 404s on them. Re-run with `--install-cwd <workspace-root>` (the directory with `pnpm-workspace.yaml` or the root `package.json`'s `workspaces` field), plus `--workspace-build-cmd` if siblings must build first. If the package is instead on a private registry, configure `.npmrc` auth for its scope.";
// Holds one placeholder for the manager's name and goes through fill.
constexpr std::string_view kHint9 =
    "{} ran, then rejected the command line it was given — this is a syntax problem in `installCommand`, NOT a missing package manager, and switching package manager will not help. Check the subcommand and the flag forms against the usage line above. The common one: Yarn Berry takes `--no-production`, not `--production=false`, and rejects `--ignore-optional` outright (that is Yarn 1 only).";
// Mixes "{}" and "{0}" for the same name, so it needs fill_all; fill would leave each "{0}" in the
// text.
constexpr std::string_view kHint10 =
    "This is NOT a problem with the repo, and NOT a broken {} version — the crash                  is in {0}'s content-addressable store, which every project on this machine                  shares, and it reproduces on every {0} version. Vellumtide's pinned-version                  retry cannot help and neither can any change to the entry, install scoping or                  lockfile flags.\n\n                 Repair the store, then re-run: `{0} store prune` rebuilds it (it is a cache, so                  nothing is lost beyond the download time). If that doesn't clear it, move the                  store directory aside — `{0} store path` prints where it is — and let it                  rebuild from scratch.\n\n                 Do NOT add a `packageManager` field to pin a different version to work around                  this: the next version crashes in the same place.";
// Also a fill_all text, with one name in several places. kHintCrashLastKnownGood follows it when
// Corepack has a version on record.
constexpr std::string_view kHintCrash =
    "This is a broken build of {} itself, not a problem with the repo — the stack trace above is inside {0}'s own code, not in any project file. Vellumtide has already retried once with a pinned known-good version and that failed too, so changing the entry, the install scoping or the lockfile flags will not help.\n\nThe version is chosen by whatever the machine has cached, not by the repo. The durable fix is to name one: add `\"packageManager\": \"{0}@<version>\"` to the repo's package.json, which every package manager and Corepack honour.";
// Takes two different values in order, the recorded version and then the manager's name, hence
// fill and not fill_all. The leading blank line separates it from the text it is added to.
constexpr std::string_view kHintCrashLastKnownGood =
    "\n\nThis machine's Corepack is pinned by its Last Known Good file, currently {}. Corepack consults that file ahead of any registry lookup and never re-checks it, so a version cached once stays pinned indefinitely. `corepack install -g {}@<version>` repoints it; deleting `lastKnownGood.json` resets it.";
constexpr std::string_view kHint12 =
    "The repo's `packageManager` field in `package.json` names a version the local package manager fetched but cannot execute. Vellumtide already chooses the package-manager version itself and passes `--config.manage-package-manager-versions=false` to stop the self-switcher re-fetching, so seeing this means the switcher ran anyway — most likely from a custom `install.installCommand`, which takes over the whole install line. Add the same flag there, or set `install.packageManager` and drop the custom command.";
// Uses both placeholder forms for one name, so it needs fill_all.
constexpr std::string_view kHint13 =
    "Vellumtide tried to provision {} via Corepack and couldn't. Install Corepack once (`npm install -g corepack && corepack enable`) — it supplies yarn/pnpm on demand — or install {0} directly, then re-run. Or register a different package manager via `local update --package-manager npm`.";
// Ends inside the YAML example, right after the key. The public registry's address is appended
// there, so the trailing space is part of the layout.
constexpr std::string_view kHintAuthHead =
    "One of your dependencies lives on a private registry that needs auth. If the same packages are published on public npm at matching versions — which is common for a company design system whose `.npmrc` routes its own scope internally — redirect the scope instead of finding a token:\n\n  install:\n    registry:\n      \"@yourscope\": ";
// The placeholder takes kHintAuthNote for Yarn and Bun and an empty text otherwise. The note
// brings its own blank line at the end, so the sentence after it reads well in both forms.
constexpr std::string_view kHintAuthTail =
    "\n\n{}Otherwise set up `.npmrc` (or `.yarnrc.yml` / `bunfig.toml`) with the right `_authToken` and re-run.";
// Two values in order: the manager's name, then the settings file where it keeps scoped
// registries.
constexpr std::string_view kHintAuthNote =
    "That key takes a scope for npm and pnpm only — {} has no command-line form for it, so a scoped entry would be ignored. Either add `install.packageManager: npm` alongside it, or put the redirect in your repo's own {} instead.\n\n";
constexpr std::string_view kHint15 =
    "Yarn 4's engines.node check rejected the daemon's Node version. The stderr above names both the required and the installed versions. Install the required version via your version manager (`nvm install <v> && nvm alias default <v>`, `fnm install <v>`, or `volta install node@<v>`) and restart the tray so it picks the new Node up. Short-circuit for one-off testing: set `install.installCommand` in your `vellumtide.yaml` to `PATH=\"$HOME/.nvm/versions/node/v<v>/bin:$PATH\" yarn install`.";
// The braces around os and arch are plain text; this hint is passed on as it stands, without fill.
constexpr std::string_view kHint16 =
    "Yarn 1 tried to download a platform-specific optional dep (look for `rollup-{os}-{arch}` or similar in the stderr above) and hit a cache lookup ENOENT — a known Yarn-1 bug. Workaround: set `install.installCommand: yarn install --ignore-optional` in your `vellumtide.yaml` — `--ignore-optional` skips the platform-mismatched deps cleanly. Phase 4B of the round-3 followup auto-applies this for yarn.lock v1 repos.";
constexpr std::string_view kHint17 =
    "This is a known npm 11 bug: arborist's dedup pass crashes on certain dep trees (typically those that pull rollup's platform-optional native binaries). Your repo IS installable — pnpm and yarn don't share arborist and resolve the same package.json cleanly. Switch the package manager Vellumtide uses for THIS design system by setting `install.packageManager: pnpm` (or `yarn`) in your `vellumtide.yaml`. Corepack ships with Node 22+ so `pnpm` works without a separate install. The change only affects Vellumtide's build; your own dev workflow is untouched unless you commit a lockfile.";
// Speaks of a pnpm retry, which install_deps makes on the same is_npm11_ruleset_bug test. Change
// the wording if that retry changes.
constexpr std::string_view kHint18 =
    "This is a known npm 11 arborist bug — npm crashes resolving the dep tree before installing anything. Vellumtide already auto-retries this install with pnpm (which doesn't share npm's resolver); if you're seeing this error, that pnpm retry ALSO failed — so the problem is no longer npm itself. Read the install log linked below for pnpm's actual error (a genuinely missing/unresolvable dependency, a private registry that needs auth, or a Node-version mismatch are the usual culprits).";
constexpr std::string_view kHint19 =
    "An EEXIST symlink error during the install's link step usually means a prior install was aborted partway through and left stale entries in `node_modules/`. Cleanest fix: `rm -rf node_modules` in the repo, then re-trigger the build by touching the entry file. If this keeps happening it indicates two installs racing — file a bug; the per-slug build lock should prevent it.";
constexpr std::string_view kHint20 =
    "A package's postinstall hook errored. Once you've finished install manually, re-run `import` (or `local update`) with --skip-install so the daemon doesn't try again.";
// Shares its title with kHint15. That one answers Yarn's wording of the engine check, this one
// pnpm's error code.
constexpr std::string_view kHint21 =
    "This repo's `engines.node` pins a Node major different from the one the daemon is running on. Install the expected Node version (e.g. via `fnm install <v>` / `nvm install <v>` / `volta install node@<v>`) and restart the tray so it picks the new Node up. The stderr above shows both the expected and actual versions.";
constexpr std::string_view kHint22 =
    "This repo's `packageManager` in package.json pins a modern Yarn (Berry / yarn@4.x) that's only invokable via Corepack — but the daemon ran the system `yarn`, which is yarn 1.x. Run `corepack enable` once on this machine, then restart the tray. The Node distribution ships Corepack since 16.9 / 14.19.";
// For npm output without a sign of a pinned manager, as the advice is to switch to pnpm or yarn.
constexpr std::string_view kFallbackNpm =
    "Install failed but didn't match a known pattern. The first 8 lines of stderr above usually tell you what's wrong; the full log lives at the path printed below.\n\nIf the demo's package.json installs cleanly with pnpm or yarn outside Vellumtide, switch the package manager Vellumtide uses by setting `install.packageManager: pnpm` (or `yarn`) in your `vellumtide.yaml`. npm 11 on Node 22+ has known resolver bugs that pnpm/yarn don't share; switching is the standard workaround and only affects Vellumtide's build.";
// Takes the place of kFallbackNpm when the output mentions the packageManager field or a
// workspace: dependency, where advice to switch would mislead.
constexpr std::string_view kFallbackNpmPinned =
    "Install failed but didn't match a known pattern. The first 8 lines of stderr above usually tell you what's wrong; the full log lives at the path printed below.\n\nNote that this repo pins its own package manager (a `packageManager` field, or `workspace:` deps that only pnpm/yarn understand), so switching package managers is NOT the fix here — match what the repo declares.";
constexpr std::string_view kFallbackOther =
    "Install failed but didn't match a known pattern. The first 8 lines of stderr above usually tell you what's wrong; the full log lives at the path printed below.";
// Completed by kToolchainTA2 or kToolchainTA0, depending on whether the pnpm retry has been made.
constexpr std::string_view kToolchainTA =
    "This is the known npm rollup-native `Invalid Version` bug (npm 11 / Node 22+ arborist mis-resolving rollup's platform-specific optional native packages) — hit while installing Vellumtide's OWN Vite toolchain, NOT your repo's dependencies. It is a Vellumtide-side toolchain issue: it cannot be fixed by editing your `vellumtide.yaml` (`install.packageManager` controls only your repo's install, not the scratch toolchain). Retrying with the same config will fail identically.";
constexpr std::string_view kToolchainTA2 =
    "\n\nNote: the daemon already auto-retried this scratch install with pnpm (via Corepack) and it ALSO failed — so the recovery path is exhausted. Report this build log to Vellumtide.";
constexpr std::string_view kToolchainTA0 =
    "\n\nThe daemon normally auto-recovers this by retrying the scratch install with pnpm; if you're seeing this, that recovery didn't run or didn't apply. Report this build log to Vellumtide.";
constexpr std::string_view kToolchainTB =
    "npm couldn't find a pinned version on the registry (ETARGET / \"No matching version found\") while installing Vellumtide's OWN Vite toolchain. This is usually TRANSIENT: a just-published package whose metadata is still propagating through the registry / npm's cache. The daemon already auto-retried once with refreshed metadata (`--prefer-online`); if it still failed, either the registry is mid- propagation — wait a few minutes and re-run, the same config WILL succeed once it settles — or, if you set an explicit `--vue-version` / `vueVersion:`, double-check it's a real published version (the default is always valid). This is not a `vellumtide.yaml` build-config problem.";
constexpr std::string_view kToolchainTD0 =
    "The bundler couldn't install its OWN Vite toolchain into the build scratch dir — this is Vellumtide's own toolchain (the scratch `package.json` is all plain semver pins, install hardcoded to npm), NOT your repo's dependencies. No `vellumtide.yaml` / `proposed_config` change can fix it (`install.packageManager` governs only the repo install), and re-running with the same config will fail identically — genuine network blips here are rare, so retrying just burns attempts. The stderr above usually pinpoints the real cause; report this build log to Vellumtide.";
// Used instead of kToolchainTD0 once the user has added packages, since one of those may be the
// cause and can be changed in the manifest.
constexpr std::string_view kToolchainTDx =
    "The bundler couldn't install the build scratch — Vellumtide's own Vite toolchain PLUS your `build.extraPackages` entries, which are merged into the same `package.json`. This is NOT your repo's own dependency install (`install.packageManager` governs only that one). Check the stderr above: if it names one of your `extraPackages`, correct or remove that entry, which is a manifest change and will change the outcome. If it names only packages you did not declare, the failure is Vellumtide's — re-running with the same config will fail identically, so report this build log rather than retrying.";
// Added to either of the two general texts above after a wipe and a second run; it starts with its
// own blank line.
constexpr std::string_view kToolchainTD1 =
    "\n\nNote: the daemon already auto-wiped the scratch `node_modules` + `package-lock.json` after the first attempt's ENOTEMPTY error and retried — this is the second failure, not the first.";
// The placeholder takes the list of the user's extra packages with their ranges.
constexpr std::string_view kToolchainTC =
    "npm couldn't reconcile peer dependencies while installing the build scratch. Your `build.extraPackages` entries ({}) are installed into that scratch alongside Vellumtide's own Vite toolchain, so they are the likeliest cause — the conflict named in the stderr above will usually be one of them against our Vite. THIS IS FIXABLE FROM YOUR MANIFEST: widen or correct the offending range, or remove the entry if the package was only needed transitively. Re-running with the same config will fail identically.";

// Replaces each "{}" in turn by the next value.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
  // Walks the pattern once and resumes after each placeholder, so an inserted value is not
  // searched again. Placeholders left when the values run out stay in the text, and surplus values
  // are dropped: "{} and {}" with the single value "pnpm" gives "pnpm and {}".
  std::string out;
  auto value = values.begin();
  std::size_t start = 0;
  while (true) {
    std::size_t at = pattern.find("{}", start);
    if (at == std::string_view::npos || value == values.end()) {
      out.append(pattern.substr(start));
      return out;
    }
    out.append(pattern.substr(start, at - start));
    out.append(*value++);
    start = at + 2;
  }
}

// Replaces every "{}" and "{0}" by the same value.
std::string fill_all(std::string_view pattern, std::string_view value) {
  // Tests both forms at each position and otherwise copies one character, so "{} and {0}" with
  // "pnpm" gives "pnpm and pnpm". substr shortens itself at the end of the pattern, so looking two
  // or three characters ahead cannot run over.
  std::string out;
  std::size_t i = 0;
  while (i < pattern.size()) {
    if (pattern.substr(i, 2) == "{}") {
      out.append(value);
      i += 2;
    } else if (pattern.substr(i, 3) == "{0}") {
      out.append(value);
      i += 3;
    } else {
      out += pattern[i++];
    }
  }
  return out;
}

// Longer runs pass too: "00012" is accepted with a count of 4. The length test comes first so that
// the loop stays within the text.
bool starts_with_digits(std::string_view text, std::size_t count) {
  if (text.size() < count)
    return false;
  for (std::size_t i = 0; i < count; ++i)
    if (text[i] < '0' || text[i] > '9')
      return false;
  return true;
}

// Tells whether the excerpt of a failure should start at this line, that is, whether a tool names
// its error here. What counts is a tool's own format; the word "error" alone is too common in
// progress output and warnings.
bool is_anchor(std::string_view line) {
  const std::string_view trimmed = text::trim_start(line);
  // npm 10 and later prefix its error lines with "npm error", npm 9 and
  // earlier with "npm ERR!".
  std::string_view rest = trimmed;
  // A loop, because the prefix can be repeated when one npm runs inside another: "npm error npm
  // error code E404" comes down to "code E404".
  for (;;) {
    if (rest.starts_with("npm error "))
      rest = text::trim_start(rest.substr(10));
    else if (rest.starts_with("npm ERR! "))
      rest = text::trim_start(rest.substr(9));
    else
      break;
  }
  // Upper-case words of three or more characters count as codes, and so do plain numbers of any
  // length: "code E404" and "code 1" start an excerpt, while "code OK" and "code style" do not.
  if (rest.starts_with("code ")) {
    auto words = text::split_whitespace(rest.substr(5));
    if (!words.empty()) {
      std::string_view word = words.front();
      // ETARGET, E404, TAR_BAD_ARCHIVE
      bool code = word.size() >= 3 && word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") == std::string_view::npos;
      bool number = word.find_first_not_of("0123456789") == std::string_view::npos;
      if (code || number)
        return true;
    }
  }
  // Tested after the npm prefix is gone, so gyp lines that npm passes on under its own prefix
  // match as well.
  if (rest.starts_with("gyp ERR!"))
    return true;
  // A search through the whole line, not a prefix test, so the code is found behind other text
  // too.
  if (contains(line, "ERR_PNPM_"))
    return true;
  if (trimmed.starts_with("error ")) {
    std::string_view after = trimmed.substr(6);
    if (after.starts_with("An unexpected error") || (contains(after, "@") && contains(after, ":")))
      return true;
  }
  constexpr std::string_view kBerry = "\u27a4 YN";
  // Four digits must follow the arrow and the letters, as in YN0001. The next test accepts the
  // same code without the arrow, but then asks for a colon as well.
  if (trimmed.starts_with(kBerry) && starts_with_digits(trimmed.substr(kBerry.size()), 4))
    return true;
  if (trimmed.starts_with("YN") && contains(trimmed, ":") && starts_with_digits(trimmed.substr(2), 4))
    return true;
  return false;
}

// Tool output quoted in an error: a line may be megabytes long.
constexpr std::size_t kMaxExcerptLineBytes = 500;

// Shortens the views in its own copy of the list, not the text behind them. The joined result owns
// its bytes and can outlive the output.
std::string excerpt_of(std::vector<std::string_view> lines) {
  for (std::string_view& line : lines) {
    if (line.size() <= kMaxExcerptLineBytes)
      continue;
    // line[cut] exists because the line is longer than the limit. The cut moves back while it sits
    // on a continuation byte: with a three-byte character in bytes 499 to 501 it goes from 500 to
    // 499, and the whole character is dropped.
    std::size_t cut = kMaxExcerptLineBytes;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80)
      --cut;  // not inside a UTF-8 sequence
    line = line.substr(0, cut);
  }
  return text::join(lines, "\n");
}



// What match_rule found, before the exit code and the excerpt are added.
struct Rule {
  std::string title;
  std::string hint;
  // Leaves the command and exit code out of the detail, so that the excerpt stands alone.
  bool excerpt_only_detail = false;
};

// Returns the first rule that fits, so the order of the tests is part of their meaning: move a
// broad pattern up and it takes over the output of a narrower one. lower has to be the lower-cased
// output, because the needles are written in lower case; the raw text goes to the separate output
// tests, which lower-case it themselves. With no match the caller falls back to a general hint.
std::optional<Rule> match_rule(std::string_view pm, std::string_view output, const std::string& lower) {
  auto has = [&](std::string_view needle) { return contains(lower, needle); };
  const std::string name(pm);
  // Comes first, since a native build's output can also hold words that rules further down look
  // for, such as postinstall.
  if (has("gyp err!") || has("node-pre-gyp") || (has("command failed") && has("node_modules")))
    return Rule{"A dependency's install script failed to build", std::string(kHint1)};
  // Both needles are required, as this path also shows up in stack traces of a Yarn that was found
  // and then crashed.
  if (has(".yarn/releases/") && has("enoent"))
    return Rule{"Yarn's pinned release binary is missing", std::string(kHint2)};
  // Must stand before the general workspace: rule below, whose advice does not help npm.
  if (has("eunsupportedprotocol") && has("workspace:"))
    return Rule{"npm can't install a workspace: dependency", std::string(kHint3)};
  if (has("err_pnpm_no_pkg_manifest") || (has("no package.json") && has("/")))
    return Rule{"No package.json at install-cwd", std::string(kHint4)};
  // A mention of catalog: is enough, so npm's complaint about such a version lands here;
  // is_npm_arborist_invalid_version likewise leaves that case out.
  if (has("catalog:") || has("err_pnpm_workspace_catalog") || has("invalid version: catalog:"))
    return Rule{"Catalog deps detected", std::string(kHint5)};
  if (has("workspace:") && has("not found"))
    return Rule{"workspace:* dep didn't resolve", std::string(kHint6)};
  if (has("this project is configured to use"))
    return Rule{"Repo's `packageManager` field blocks the override", std::string(kHint7)};
  // The bare number 404 could be part of anything, so it counts only together with "not found" and
  // "registry".
  if (has("err_pnpm_fetch_404") || has("err_pnpm_no_matching_version") ||
      (has("404") && has("not found") && has("registry")) || has("no matching version found for"))
    return Rule{"A dependency doesn't exist on the registry", std::string(kHint8)};
  // Before the rule for a missing program: a manager that answers "command not found" with
  // suggestions did start, and merely did not know the subcommand.
  if (has("unknown syntax error") || (has("command not found") && has("did you mean one of")))
    return Rule{"Install command isn't valid for this package manager", fill(kHint9, {name})};
  // Before the general crash rule, which matches everything this one does and would give advice
  // about versions in place of advice about the store.
  if (is_package_manager_store_corruption(output))
    return Rule{fmt::format("{}'s package store is corrupt on this machine", name), fill_all(kHint10, name), true};
  if (is_package_manager_internal_crash(output)) {
    // The note on Corepack's recorded version is added only when there is one, as it quotes that
    // version.
    std::string hint = fill_all(kHintCrash, name);
    if (auto last_known_good = corepack_last_known_good())
      hint += fill(kHintCrashLastKnownGood, {*last_known_good, name});
    return Rule{fmt::format("`{}` crashed inside its own code", name), hint};
  }
  // Here the program was found but could not be executed, which needs different advice from the
  // missing program in the next rule.
  if (has("enoexec") || has("exec format error"))
    return Rule{fmt::format("`{}` could not run the version this repo pins", name), std::string(kHint12)};
  // Output with suggested subcommands has been taken by the syntax rule above, so "command not
  // found" is read here as the manager itself being absent.
  if (has("command not found") || has("no such file or directory (os error 2)") ||
      (has("not recognized") && has("command")))
    return Rule{fmt::format("`{}` not installed on this machine", name), fill_all(kHint13, name)};
  // The note is filled in for Yarn and Bun, whose scoped registries registry_flags does not pass
  // on. Otherwise it stays empty, and the example is followed directly by the sentence on setting
  // up a token.
  if (has("e401") || has("eneedauth") || has("401 unauthorized")) {
    std::string note;
    if (auto manager = PackageManager::from_str_opt(pm);
        manager && (*manager == PackageManager::Yarn || *manager == PackageManager::Bun))
      note = fill(kHintAuthNote, {name, name == "yarn" ? "`.yarnrc.yml`" : "`bunfig.toml`"});
    return Rule{"Registry auth required",
                std::string(kHintAuthHead) + std::string(build_settings::kPublicNpmRegistry) + fill(kHintAuthTail, {note})};
  }
  if (has("does not satisfy the required version"))
    return Rule{"Repo pins a Node version the daemon doesn't have", std::string(kHint15)};
  if (has(".yarn-tarball.tgz") && has("enoent"))
    return Rule{"Yarn 1 cache miss on a platform-optional dep", std::string(kHint16)};
  // This rule and the next are tied to npm, so another manager that prints a similar JavaScript
  // error is not blamed on npm's resolver.
  if (pm == "npm" && has("cannot read properties of null") && has("matches"))
    return Rule{"npm 11 arborist bug (Link.matches null)", std::string(kHint17)};
  if (pm == "npm" && is_npm11_ruleset_bug(output))
    return Rule{"npm 11 resolver bug (ruleset undefined)", std::string(kHint18)};
  if ((has("eexist") && has("symlink")) || (has("while persisting") && has("symlink")))
    return Rule{"Stale workspace symlinks in node_modules", std::string(kHint19)};
  // Late in the list, because lifecycle words can also appear in the output of failures that have
  // a more exact rule above.
  if (has("elifecycle") || has("postinstall"))
    return Rule{"Postinstall script failed", std::string(kHint20)};
  if (has("err_pnpm_unsupported_engine"))
    return Rule{"Repo pins a Node version the daemon doesn't have", std::string(kHint21)};
  if (has("corepack must currently be enabled") || (has("\"packagemanager\"") && has("corepack")))
    return Rule{"Repo's packageManager field needs Corepack", std::string(kHint22)};
  return std::nullopt;
}

// write may take only part of the bytes, so the loop goes on with the rest, and a call interrupted
// by a signal is repeated. After false, some of the bytes may already be in the file.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// Limits the number of lines here and the length of each in excerpt_of, so a single huge line
// cannot flood the error.
std::string output_head(std::string_view output, std::size_t count) {
  auto all = text::lines(output);
  if (all.size() > count)
    all.resize(count);
  return excerpt_of(std::move(all));
}

// Takes the first anchor line and up to four lines after it. With ten lines and the anchor at
// index 7, the end is the smaller of 10 and 12, so three lines come back. Without an anchor the
// first eight lines are used.
std::string install_failure_excerpt(std::string_view output) {
  auto all = text::lines(output);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (!is_anchor(all[i]))
      continue;
    std::vector<std::string_view> part(all.begin() + static_cast<std::ptrdiff_t>(i),
                                       all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), i + 5)));
    return excerpt_of(std::move(part));
  }
  return output_head(output, 8);
}

// Asks match_rule first and otherwise keeps the caller's title with a general hint. The rules see
// the whole output while the user sees the excerpt, so a hint can rest on a line that is not
// quoted.
ImportError classify_install_error(std::string_view package_manager, std::optional<int> exit_code,
                                   std::string_view output, std::string_view fallback_title) {
  const std::string excerpt = install_failure_excerpt(output);
  const std::string lower = text::ascii_lower(output);
  const std::string detail = fmt::format("`{} install` exited {}\n\n{}", package_manager,
                                         platform::format_exit_code(exit_code), text::trim_end(excerpt));
  if (auto rule = match_rule(package_manager, output, lower))
    return ImportError(rule->title, rule->excerpt_only_detail ? excerpt : detail, rule->hint);
  std::string_view hint = kFallbackOther;
  // Advice to try another manager goes to npm users alone, and not when the output shows that the
  // repository is bound to one.
  if (package_manager == "npm")
    hint = contains(lower, "\"packagemanager\"") || contains(lower, "workspace:") ? kFallbackNpmPinned : kFallbackNpm;
  return ImportError(std::string(fallback_title), detail, std::string(hint));
}

ImportError classify_install_error(std::string_view package_manager, std::optional<int> exit_code,
                                   std::string_view output, std::string_view fallback_title,
                                   std::optional<fs::path> log_path) {
  // The path is attached afterwards, so both overloads word the error the same. It is empty when
  // the log could not be written.
  ImportError error = classify_install_error(package_manager, exit_code, output, fallback_title);
  error.set_log_path(std::move(log_path));
  return error;
}

// Decides by stderr and by the retry already made, in this order: npm's rollup trouble, a version
// the registry does not have, a peer conflict while extra packages are present, then the general
// case. After a pnpm or ETARGET retry the matching branch is taken even if the second output no
// longer shows the pattern.
ImportError toolchain_install_error(const fs::path& scratch, std::optional<int> exit_code,
                                    std::string_view stdout_text, std::string_view stderr_text, ScratchRetry retry,
                                    const std::map<std::string, std::string>& extra_packages) {
  // stdout is quoted only when stderr is blank; the tests below still look at stderr alone.
  const std::string_view source = text::trim(stderr_text).empty() ? stdout_text : stderr_text;
  const std::string head(text::trim_end(output_head(source, 8)));
  // Written before the cause is looked for, so that each error made by the lambda carries the
  // path. The scratch directory is both the log folder and the install directory.
  auto log = write_install_log_inner(scratch, scratch, "npm install (scratch toolchain)", stdout_text, stderr_text,
                                     "", false);
  const std::string code = platform::format_exit_code(exit_code);
  auto error = [&](std::string title, std::string detail, std::string hint) {
    return ImportError(std::move(title), std::move(detail), std::move(hint), log);
  };

  if (is_npm_arborist_invalid_version(stderr_text) || retry == ScratchRetry::AfterPnpmRetry)
    return error("Build toolchain install hit npm's rollup-native bug",
                 fmt::format("scratch-toolchain install exited {}\n\n{}", code, head),
                 std::string(kToolchainTA) +
                     std::string(retry == ScratchRetry::AfterPnpmRetry ? kToolchainTA2 : kToolchainTA0));
  if (is_etarget(stderr_text) || retry == ScratchRetry::AfterEtargetRetry)
    return error("Build toolchain install hit a transient registry error",
                 fmt::format("scratch-toolchain install exited {} (npm ETARGET)\n\n{}", code, head),
                 std::string(kToolchainTB));
  // A peer conflict gets its own text only when the user added packages. Without them the manifest
  // has nothing to correct, and the general text applies.
  const std::string lower_err = text::ascii_lower(stderr_text);
  if ((contains(lower_err, "eresolve") || contains(lower_err, "could not resolve dependency")) &&
      !extra_packages.empty()) {
    // The map keeps the names sorted. An entry react with the range ^18.0.0 is listed as react:
    // "^18.0.0", much as it stands in the manifest.
    std::vector<std::string> listed;
    for (const auto& [name, range] : extra_packages)
      listed.push_back(fmt::format("`{}: \"{}\"`", name, range));
    return error("Build toolchain install hit a dependency conflict with your `extraPackages`",
                 fmt::format("scratch-toolchain install exited {} (npm ERESOLVE)\n\n{}", code, head),
                 fill(kToolchainTC, {text::join(listed, ", ")}));
  }
  // The base text depends on whether the user's packages were part of the install; the note about
  // the wipe can follow either one.
  std::string hint(extra_packages.empty() ? kToolchainTD0 : kToolchainTDx);
  if (retry == ScratchRetry::AfterEnotemptyWipe)
    hint += kToolchainTD1;
  return error("Build toolchain install failed",
               fmt::format("`npm install` in the scratch dir exited {}\n\n{}", code, head), hint);
}

// Either the code or the sentence is enough, wherever it stands in the output.
bool is_etarget(std::string_view output) {
  const std::string lower = text::ascii_lower(output);
  return contains(lower, "etarget") || contains(lower, "no matching version found");
}

// ENOTEMPTY by itself is not enough: the output must also name the directory removal or carry the
// error number.
bool is_enotempty_rmdir(std::string_view output) {
  const std::string lower = text::ascii_lower(output);
  return contains(lower, "enotempty") && (contains(lower, "rmdir") || contains(lower, "errno -66"));
}

// The two phrases may stand on different lines, as the whole output is searched. install_deps
// bases its pnpm retry on this test, and that retry deletes node_modules, so loosening the match
// has a cost.
bool is_npm11_ruleset_bug(std::string_view output) {
  const std::string lower = text::ascii_lower(output);
  return !output.empty() && contains(lower, "cannot read properties of undefined") && contains(lower, "ruleset");
}

// Separates npm's own failure from a bad version in a manifest. "Invalid Version" must come with a
// trace of npm's resolver or of rollup's native packages, or be followed by nothing on its line.
bool is_npm_arborist_invalid_version(std::string_view output) {
  const std::string lower = text::ascii_lower(output);
  if (!contains(lower, "invalid version") || contains(lower, "catalog:"))
    return false;
  for (std::string_view marker : {"@rollup/rollup-", "arborist", "idealtree", "reify"})
    if (contains(lower, marker))
      return true;
  // An empty version leaves nothing after the colon. at + 16 steps over "invalid version:", so
  // "npm error Invalid Version:" matches and "npm error Invalid Version: 1.x" does not.
  for (std::string_view line : text::lines(lower)) {
    std::size_t at = line.find("invalid version:");
    if (at != std::string_view::npos && text::trim(line.substr(at + 16)).empty())
      return true;
  }
  return false;
}

// Three tests must hold in turn: no sign that the manager reported the failure itself or that a
// script failed, a JavaScript exception somewhere in the text, and a first stack frame inside the
// manager's own files.
bool is_package_manager_internal_crash(std::string_view output) {
  // The needles are ASCII, so lower-casing A to Z finds every match that a
  // full Unicode lower-casing would.
  const std::string lower = text::ascii_lower(output);
  // With a pnpm error code or a failed script, an exception in the output may come from something
  // the manager ran, so a retry at another version would be pointless.
  for (std::string_view veto : {"err_pnpm_", "elifecycle", "err_pnpm_prepare_package", "failed to run \"postinstall\"",
                                "failed to run \"prepare\"", "`postinstall` script", "`prepare` script",
                                "command failed with exit code"})
    if (contains(lower, veto))
      return false;
  bool thrown = false;
  for (std::string_view sign : {"typeerror", "cannot destructure property", "cannot read properties of undefined",
                                "cannot read properties of null", "is not a function"})
    thrown = thrown || contains(lower, sign);
  if (!thrown)
    return false;
  for (std::string_view line : text::lines(output)) {
    std::string_view trimmed = text::trim(line);
    // Lines before the stack are passed over; Node starts each frame with "at " after some
    // indentation, hence the trim.
    if (!trimmed.starts_with("at "))
      continue;
    const std::string frame = text::ascii_lower(trimmed);
    // Path pieces of pnpm, Yarn and Corepack installations. A frame in
    // /x/node_modules/pnpm/dist/pnpm.cjs counts, while one in /x/vite.config.js does not.
    for (std::string_view inside : {"/corepack/v", "/node_modules/pnpm/dist/", "/libexec/dist/pnpm.",
                                    "/.yarn/releases/yarn-", "/yarn/lib/cli.js"})
      if (contains(frame, inside))
        return true;
    // A later frame in the manager's files proves nothing: it can also be the caller of the
    // project code that threw.
    return false;  // only the first frame counts
  }
  return false;
}

// A narrower case of the internal crash, so that test comes first. On a match install_deps skips
// its pinned retry, and match_rule gives the advice on repairing the store.
bool is_package_manager_store_corruption(std::string_view output) {
  if (!is_package_manager_internal_crash(output))
    return false;
  const std::string lower = text::ascii_lower(output);
  return contains(lower, "dofetchtostore") || (contains(lower, "index.db") && contains(lower, "undefined"));
}

// Writes one section and returns the path only if all of it reached the file. Trouble with the log
// gives an empty result instead of an error, so the install failure remains the one that is
// reported.
std::optional<fs::path> write_install_log_inner(const fs::path& log_folder, const fs::path& install_dir,
                                                std::string_view command, std::string_view stdout_text,
                                                std::string_view stderr_text, std::string_view toolchain_report,
                                                bool append) {
  std::error_code ec;
  fs::create_directories(log_folder, ec);
  if (ec)
    return std::nullopt;
  std::string section;
  // The next heading follows the report directly, so the report has to end with a newline for that
  // heading to start a line. An empty report drops the section.
  if (!toolchain_report.empty())
    section += fmt::format("=== toolchain ===\n{}", toolchain_report);
  section += fmt::format("=== install command ===\n{}\n=== install cwd ===\n{}\n\n=== stdout ===\n{}\n=== stderr ===\n{}",
                         command, install_dir.string(), stdout_text, stderr_text);
  const fs::path path = log_folder / "install.log";
  // Truncating begins the log of a new install; appending puts a retry below the first attempt.
  // O_CLOEXEC keeps the descriptor from leaking into child processes that this program starts
  // meanwhile.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  fs_util::UniqueFd fd(::open(path.c_str(), flags, 0666));
  if (!fd)
    return std::nullopt;
  // An empty line parts the new section from the text before it.
  if (append && !write_all(fd.get(), "\n\n"))
    return std::nullopt;
  // close is checked too, because some file systems report a failed write only then. release gives
  // up ownership first, so fd does not close the descriptor a second time; when the write fails,
  // release is not reached and fd closes it.
  if (!write_all(fd.get(), section) || ::close(fd.release()) != 0)
    return std::nullopt;
  return path;
}

}  // namespace vellumtide::importer::bundler
