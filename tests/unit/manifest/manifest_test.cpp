/*
 * Manifest texts go to disk in a temporary repository, load_manifest reads them, and the outcome
 * is compared with an exact error text or with the fields of the loaded Manifest. Most tests go
 * through Repo::write for the file, load to turn a ManifestError into plain text, and Repo::expand
 * to fill the real paths into an expected message. The last test builds its own deeper tree,
 * because it needs files outside the repository for the path bounds to refuse. Two tests measure
 * cost instead of values, comparing work with other work done in the same run. Each test makes its
 * own temporary tree, but the rows inside a test share one and overwrite the same manifest file.
 */
#include "core/manifest/manifest.hpp"

#include <sys/stat.h>

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "core/base/build_settings.hpp"
#include "core/manifest/manifest_reader.hpp"
#include "tests/support/budget.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::live_source::manifest {
namespace {

namespace fs = std::filesystem;

// A repository with the files the manifests below name.
struct Repo {
  // Tests hand load_manifest paths built from dir but expect messages and resolved fields built
  // from root. The two can differ when the temporary directory is itself reached through a
  // symbolic link, so mixing them up in an expectation can pass on one machine and fail on
  // another.
  testing::TempDir dir;
  fs::path root;

  // Lays out the files the rows refer to. Names such as nope.yaml, src/missing.tsx and
  // packages/nope must stay absent, since the rows about missing paths depend on that. notdir.txt
  // is a plain file at the top level, there to be named where a directory is required.
  Repo() {
    for (const char* file : {"src/index.tsx", "src/frame.tsx", "src/install.ts", "plugins.mjs", "styles/globals.css",
                             "tailwind.config.js", "scss/vars.scss", "notdir.txt"}) {
      fs::create_directories((dir / file).parent_path());
      testing::write_text(dir / file, "x\n");
    }
    fs::create_directories(dir / "packages/ui");
    // A second name for src. Rows use it to show that a linked directory is accepted where a
    // directory is wanted, and that an entry given as ./linked/index.tsx resolves to
    // src/index.tsx.
    fs::create_directory_symlink(dir / "src", dir / "linked");
    root = fs::canonical(dir.path());
  }

  // Replaces any earlier file of the same name, so a test can call it once per row and only the
  // latest text is on disk. The returned path is the one under dir, not the canonical one, which
  // lets callers check that the loader makes it canonical itself.
  fs::path write(const std::string& yaml, const std::string& name = "vellumtide.yaml") const {
    testing::write_text(dir / name, yaml);
    return dir / name;
  }

  // {path} and {root} in an expected text stand for the canonical manifest
  // path and the repository root.
  std::string expand(std::string text) const {
    // The first pair spells out its type because a list made only of nested braces gives the
    // compiler nothing to deduce from; the second pair then converts to it.
    for (auto [key, value] : {std::pair<std::string, std::string>{"{path}", (root / "vellumtide.yaml").string()},
                              {"{root}", root.string()}}) {
      // Searches again from the start after each replacement until the key is gone, so a text may
      // hold {root} several times. It ends only because the inserted path does not contain the
      // key. Other braces in the messages, such as `{ entry: ... }`, are left alone since just the
      // exact keys match.
      for (std::size_t at; (at = text.find(key)) != std::string::npos;)
        text.replace(at, key.size(), value);
    }
    return text;
  }
};

// Holds one of two outcomes: a manifest with an empty error, or no manifest and the error text.
// That is why comparing error with "" is enough to say that a manifest loaded.
struct Loaded {
  std::optional<Manifest> manifest;
  std::string error;
};

// Turns a ManifestError into text so that a table row can hold its expected outcome as a string.
// Any other exception type passes through and makes GoogleTest fail the test, so a loader that
// leaks a YAML or filesystem exception is noticed.
Loaded load(const fs::path& path) {
  Loaded out;
  try {
    out.manifest = load_manifest(path);
  } catch (const ManifestError& e) {
    out.error = e.what();
  }
  return out;
}

// The smallest build block that loads in Repo. It ends inside the block, so text appended with two
// spaces of indent adds another build key, while text appended without indent starts a new
// top-level block. Reordering such a concatenation changes which block a key belongs to.
const std::string kBuild = "build:\n  framework: react\n  entry: src/index.tsx\n";

// One row per validation step, in the order of the load: a manifest text and
// the exact error, or "" for a manifest that loads.
TEST(LoadManifest, ValidationStepsInOrder) {
  // Several rows carry two faults on purpose, and the one reported shows which check runs first.
  // With installCwd packages/nope and packageManager pip, the folder is reported; with a top-level
  // entry and framework nope, the misplaced key is reported. A new check placed earlier in the
  // load can therefore change the expected text of rows that seem unrelated to it.
  Repo repo;
  // Taken from the build settings so that peer urls and the expected message follow the configured
  // prefix instead of repeating it here.
  const std::string cdn(build_settings::kEsmCdnPrefix);
  // Positions in the YAML messages count from one: in `build: {}` the value starts after seven
  // characters, hence column 8. Blank values do not count alike everywhere. A blank entry beside
  // entrySource is treated as absent and loads, but an empty frameSource beside frame still counts
  // as declaring both. An autoImport of `~` is absent too, while `autoImport: {imports: [vue]}` is
  // refused.
  struct {
    // An entry that does not exist yet, dist/index.js, loads when workspaceBuildCommand is set,
    // yet the bare name dist is still refused. The default-export check on frameSource is skipped
    // for Vue templates: framework vue skips it, frameLanguage tsx brings it back, and ' VUE '
    // under react skips it again after trimming and ignoring case, so that row reports
    // pluginsSource instead. For extraPackages, the empty name sorts before ' zod' and is reported
    // first although it is written second.
    std::string yaml, error;
  } cases[] = {
      // parsing
      {"", "manifest at {path} is missing required `build:` block — add `build: { entry: ./src/index.tsx, "
           "framework: react }`"},
      {"# only a comment\n\n", "manifest at {path} is missing required `build:` block — add `build: { entry: "
                               "./src/index.tsx, framework: react }`"},
      {"---\n", "manifest at {path} is missing required `build:` block — add `build: { entry: ./src/index.tsx, "
                "framework: react }`"},
      {"name: [a\n", "manifest at {path} isn't valid YAML: did not find expected ',' or ']' at line 2 column 1, "
                     "while parsing a flow sequence at line 1 column 7"},
      {"build: {}\n", "manifest at {path} isn't valid YAML: build: missing field `framework` at line 1 column 8"},
      // misplaced keys win over every later check
      {"entry: src/index.tsx\nbuild:\n  framework: nope\n",
       "manifest at {path}: `entry` is not read by the build — `entry` is a `build:` key, not a top-level key. Move "
       "it there. A key in the wrong block is dropped without being read: the build succeeds and the bundle silently "
       "lacks whatever `build.entry` configures."},
      // source
      {"source:\n  live: true\n  npm: pkg\n" + kBuild,
       "manifest at {path}: `source:` block is `live, npm: pkg`. Write `source:\n  live: true` — the wire form is the "
       "flag `live: true`, not `kind: live`. (`kind:` is the shape the editor NORMALISES to internally, which is why "
       "every doc calls these \"kind: live\" design systems; the manifest doesn't use it.) The other accepted forms "
       "are `none: true`, `css: true`, `npm: <pkg>` + `version:`, and `host: <name>`, none of which a repo publishes "
       "with."},
      {"source: {live: true}\n" + kBuild, ""},
      {"source: !custom {npm: pkg}\n" + kBuild, ""},
      {"source: {npm: '  '}\n" + kBuild, "BadSource: npm:   "},
      {"source: {live: 'true'}\n" + kBuild, "BadSource: live: true"},
      {"source: {}\n" + kBuild, "BadSource: empty"},
      {"source: live\n" + kBuild, "BadSource: not a block of key/value pairs"},
      {"source: {1: x, live: !t true}\n" + kBuild, ""},  // tags on values are removed first
      {"source: {1: x, live: !t 'true', css: [true]}\n" + kBuild, "BadSource: ?: x, live: true, css"},
      // build
      {"name: x\n", "manifest at {path} is missing required `build:` block — add `build: { entry: ./src/index.tsx, "
                    "framework: react }`"},
      {"build:\n  framework: React\n", "manifest at {path}: build.framework must be `react` or `vue`, got `React`"},
      {"build:\n  framework: react\n  entry: src/index.tsx\n  entrySource: export default 1\n",
       "manifest at {path}: build.entry and build.entrySource are mutually exclusive — declare a path with `entry:` OR "
       "inline source with `entrySource:`, not both"},
      {"build:\n  framework: react\n  entry: '  '\n  entrySource: export default 1\n", ""},
      {"build:\n  framework: react\n  entry: ' '\n",
       "manifest at {path}: build has neither `entry:` nor `entrySource:` — the bundle needs something to re-export"},
      {"build:\n  framework: react\n  entry: ' src/missing.tsx '\n",
       "manifest at {path}: build.entry path `src/missing.tsx` doesn't resolve to an existing file (looked at "
       "{root}/src/missing.tsx)"},
      {"build:\n  framework: react\n  entry: dist/index.js\ninstall:\n  workspaceBuildCommand: pnpm build\n", ""},
      {"build:\n  framework: react\n  entry: dist\ninstall:\n  workspaceBuildCommand: pnpm build\n",
       "manifest at {path}: build.entry path `dist` doesn't resolve to an existing file (looked at {root}/dist)"},
      {kBuild + "  frame: src/frame.tsx\n  frameSource: ''\n",
       "manifest at {path}: build.frame and build.frameSource are mutually exclusive — declare a path with `frame:` OR "
       "inline source with `frameSource:`, not both"},
      {kBuild + "  frame: src/nope.tsx\n",
       "manifest at {path}: build.frame path `src/nope.tsx` doesn't resolve to an existing file (looked at "
       "{root}/src/nope.tsx)"},
      {kBuild + "  frameInstall: a\n  frameInstallSource: b\n",
       "manifest at {path}: build.frameInstall and build.frameInstallSource are mutually exclusive — declare a path "
       "with `frameInstall:` OR inline source with `frameInstallSource:`, not both"},
      {kBuild + "  frameInstall: /nowhere/x.ts\n",
       "manifest at {path}: build.frameInstall path `/nowhere/x.ts` doesn't resolve to an existing file (looked at "
       "/nowhere/x.ts)"},
      {kBuild + "  frame: nope\nautoImport: {}\n", "FrameMissing"},
      {kBuild + "autoImport: ~\n", ""},
      {kBuild + "autoImport: {imports: [vue]}\n",
       "manifest at {path}: `autoImport:` was removed — move the repo's own `AutoImport({…})` / `Components({…})` "
       "calls into `build.pluginsSource` verbatim (a module whose default export is an array of Vite plugins). "
       "Leaving the block in place would build green and drop every identifier those plugins inject."},
      {kBuild + "  plugins: plugins.mjs\n  pluginsSource: export default []\n",
       "manifest at {path}: build.plugins and build.pluginsSource are mutually exclusive — declare a path with "
       "`plugins:` OR inline source with `pluginsSource:`, not both"},
      {kBuild + "  plugins: nope.mjs\n",
       "manifest at {path}: build.plugins `nope.mjs` doesn't exist (resolved to {root}/nope.mjs)"},
      // default exports: frameInstallSource, frameSource (not for vue), pluginsSource
      {kBuild + "  frameInstallSource: export const x = 1\n  pluginsSource: export const y = 1\n",
       "manifest at {path}: build.frameInstallSource has no default export. We write it into the build scratch as "
       "`import-frame-install.ts`, and the generated bundle barrel reads it as `export { default as installFrame } "
       "from './import-frame-install.ts'` — so this module must DEFAULT-export the app-install hook — `export default "
       "(app) => { app.use(…) }`. A named `installFrame` export is not read, and the build fails several minutes later "
       "with `1 name imported but not exported: default`."},
      {kBuild + "  frameSource: export const Frame = 1\n  pluginsSource: export const y = 1\n",
       "manifest at {path}: build.frameSource has no default export. We write it into the build scratch as "
       "`import-frame.tsx`, and the generated bundle barrel reads it as `export { default as frameComponent } from "
       "'./import-frame.tsx'` — so this module must DEFAULT-export the wrapper component — `export default ({ children "
       "}) => <Providers>{children}</Providers>`. A named `frameComponent` export is not read, and the build fails "
       "several minutes later with `1 name imported but not exported: default`."},
      {"build:\n  framework: vue\n  entry: src/index.tsx\n  frameSource: <template/>\n", ""},
      {"build:\n  framework: vue\n  entry: src/index.tsx\n  frameSource: <template/>\n  frameLanguage: tsx\n",
       "MissingDefaultExport: frameSource"},
      {"build:\n  framework: react\n  entry: src/index.tsx\n  frameSource: <template/>\n  frameLanguage: ' VUE '\n"
       "  pluginsSource: '[]'\n",
       "manifest at {path}: build.pluginsSource has no default export. We write it into the build scratch as "
       "`vellumtide.plugins.mjs`, and the generated bundle barrel reads it as `import vellumtideExtraPlugins from "
       "'./vellumtide.plugins.mjs'` — so this module must DEFAULT-export an ARRAY of Vite plugins — `export default "
       "[AutoImport({…}), Components({…})]`. A named `plugins` export is not read, and the build fails several "
       "minutes later with `1 name imported but not exported: default`."},
      // cssEngine
      {kBuild + "cssEngine: ' UnoCSS '\n",
       "manifest at {path}: cssEngine `UnoCSS` is not supported — pick one of vanilla-extract | linaria | pigment-css "
       "| stylex | compiled | macaron | windi-css | panda | kuma-ui | emotion | styled-components | stitches | goober "
       "| jss | theme-ui | fela | aphrodite (UnoCSS uses a dedicated `unocss:\\n  build:\\n    config: <path>` block, "
       "not the flat `cssEngine:` field)"},
      {kBuild + "cssEngine: tailwind\n",
       "manifest at {path}: cssEngine `tailwind` is not supported — pick one of vanilla-extract | linaria | "
       "pigment-css | stylex | compiled | macaron | windi-css | panda | kuma-ui | emotion | styled-components | "
       "stitches | goober | jss | theme-ui | fela | aphrodite"},
      {kBuild + "cssEngine: NONE\n", ""},
      // tailwind
      {kBuild + "tailwind:\n  build:\n    mode: v4\n    globalsCss: [styles/globals.css, styles/nope.css]\n",
       "manifest at {path}: tailwind.build.globalsCss path `styles/nope.css` doesn't resolve to an existing file "
       "(looked at {root}/styles/nope.css)"},
      {kBuild + "tailwind:\n  build:\n    mode: v3\n    config: nope.js\n",
       "manifest at {path}: tailwind.build.config path `nope.js` doesn't resolve to an existing file (looked at "
       "{root}/nope.js)"},
      {kBuild + "tailwind:\n  build:\n    mode: v3\n    config: '  '\n", ""},
      // install
      {kBuild + "install:\n  installCwd: packages/nope\n  packageManager: pip\n",
       "manifest at {path}: install.installCwd `packages/nope` doesn't resolve to an existing directory (looked at "
       "{root}/packages/nope)"},
      {kBuild + "install:\n  installCwd: notdir.txt\n",
       "manifest at {path}: install.installCwd `notdir.txt` doesn't resolve to an existing directory (looked at "
       "{root}/notdir.txt)"},
      {kBuild + "install:\n  installCommand: make deps\n  packageManager: ' Pnpm8 '\n",
       "manifest at {path}: install.packageManager `pnpm8` is not supported — pick one of npm | pnpm | yarn | bun"},
      // aliases
      {kBuild + "aliases:\n  - name: ' a b '\n    path: src\n",
       "manifest at {path}: aliases entry name `a b` is invalid — --alias name `a b` cannot contain whitespace or `=`"},
      {kBuild + "aliases:\n  - name: '@'\n    path: src\n    source: export default 1\n",
       "manifest at {path}: aliases entry `@` sets both `path:` and `source:` — declare a path OR inline source, not "
       "both"},
      {kBuild + "aliases:\n  - name: '@'\n    path: nope\n",
       "manifest at {path}: aliases entry `@` path `nope` doesn't resolve to an existing file or directory (looked at "
       "{root}/nope)"},
      {kBuild + "aliases:\n  - name: '@'\n    path: nope\ninstall:\n  workspaceBuildCommand: make\n", ""},
      {kBuild + "aliases:\n  - name: '@'\n    path: ''\n",
       "manifest at {path}: aliases entry `@` has neither `path:` nor `source:` — an alias needs somewhere to point"},
      // scss
      {kBuild + "scssShared: [scss/vars.scss, ' ', scss/nope.scss]\n",
       "manifest at {path}: scssShared path `scss/nope.scss` doesn't resolve to an existing file (looked at "
       "{root}/scss/nope.scss)"},
      {kBuild + "scssLoadPaths: scss/vars.scss\n",
       "manifest at {path}: scssLoadPaths entry `scss/vars.scss` doesn't resolve to an existing directory (looked at "
       "{root}/scss/vars.scss)"},
      {kBuild + "scssLoadPaths: [linked, scss]\n", ""},
      // vueVersion
      {kBuild + "vueVersion: ^3.4\n",
       "manifest at {path}: vueVersion `^3.4` isn't a valid version — use an exact published version like `3.5.13` "
       "(digits, dots, and -/+ pre-release tags only)"},
      {kBuild + "vueVersion: 2.7.16\n",
       "manifest at {path}: vueVersion `2.7.16` pins Vue 2, but Vellumtide supports Vue 3 only — the canvas runtime "
       "calls `createApp` and the bundler uses `@vitejs/plugin-vue`, neither of which exists for Vue 2. See "
       "VUE_SUPPORT.md."},
      {kBuild + "vueVersion: latest\n", ""},
      // peers
      {kBuild + "peers:\n  - specifier: ' '\n    url: ' '\n",
       "manifest at {path}: `peers` entry has an empty specifier"},
      {kBuild + "peers:\n  - specifier: lodash\n    url: ''\n", "manifest at {path}: `peers` entry has an empty url"},
      {kBuild + "peers:\n  - specifier: react/jsx-runtime\n    url: " + cdn + "react\n",
       "manifest at {path}: `peers` entry `react/jsx-runtime` cannot override a locked host pin — react, react-dom, "
       "scheduler, the routing primitives, vue and the Vue runtime aliases must resolve to the same module as the "
       "host, or the frame gets two copies and stops rendering. Remove the entry; the host pin is the one that "
       "works."},
      {kBuild + "peers:\n  - specifier: lodash\n    url: https://cdn.example/lodash\n",
       "manifest at {path}: `peers` entry `lodash` has url `https://cdn.example/lodash` — a peer url must be on `" +
           cdn + "`, which is the only host the canvas CSP allows scripts from. Anything else is fetched and refused "
                 "at render time, with nothing on this side reporting it."},
      // defines
      {kBuild + "defines:\n  - key: 1x\n    value: '1'\n",
       "manifest at {path}: defines entry key `1x` is invalid — --define key `1x` must start with a letter, `_`, or "
       "`$` (a JS identifier can't start with a digit)"},
      {kBuild + "defines:\n  - key: GREETING\n    value: hello world\n",
       "manifest at {path}: defines entry `GREETING` has value `hello world`, which esbuild rejects. A define value is "
       "embedded VERBATIM into the build config and must be a JSON literal or an entity name — so a STRING needs its "
       "own quotes inside it (value: '\"hello world\"', not value: 'hello world'). Numbers, booleans, null, objects "
       "and dotted names like `globalThis.foo` are fine as they are."},
      // extraPackages, in name order
      {kBuild + "  extraPackages:\n    ' zod': '3'\n    '': '1'\n",
       "manifest at {path}: build.extraPackages entry `` — the package name is empty. Each key is an npm package name "
       "and each value a semver range, e.g. `unplugin-vue-components: \"^32.0.0\"`."},
      {kBuild + "  extraPackages:\n    ' zod': '3'\n", "BadExtraPackage: package names cannot contain whitespace"},
      {kBuild + "  extraPackages:\n    zod: ' '\n", "BadExtraPackage: the version range is empty"},
  };
  for (const auto& c : cases) {
    // Prints the manifest text with any failure inside this iteration; without it a failure would
    // point at the same assertion line for every row.
    SCOPED_TRACE(c.yaml);
    Loaded r = load(repo.write(c.yaml));
    // Only the expected text is expanded. The loader's own message is compared as it came, so a
    // message that held a literal {path} would not match.
    std::string want = repo.expand(c.error);
    // Short rows name the kind and the field that tells the case apart.
    if (want.starts_with("BadSource: ") || want.starts_with("BadExtraPackage: ") || want == "FrameMissing" ||
        want.starts_with("MissingDefaultExport: ")) {
      // Needed before the second load: if the manifest loaded, load_manifest below would not
      // throw, the catch block would not run and the row would check nothing. A failed ASSERT also
      // leaves the whole test, so later rows are not tried.
      ASSERT_FALSE(r.manifest);
      try {
        // Loads the same file a second time because Loaded keeps only the text, while these rows
        // look at the typed details carried by the exception.
        load_manifest(repo.dir / "vellumtide.yaml");
      } catch (const ManifestError& e) {
        const std::string kind(e.kind_name());
        // Stays empty for a kind that none of the branches below reads, such as FrameMissing, and
        // the comparison then uses the kind alone. For `source: {npm: '  '}` the kind is BadSource
        // and the field is "npm:   ", which join to "BadSource: npm:   " with the blanks kept.
        std::string field;
        if (const auto* s = e.get_if<manifest_error::BadSource>())
          field = s->got;
        if (const auto* p = e.get_if<manifest_error::BadExtraPackage>())
          field = p->reason;
        if (const auto* d = e.get_if<manifest_error::MissingDefaultExport>())
          field = d->key;
        EXPECT_EQ(field.empty() ? kind : kind + ": " + field, want);
      }
      continue;
    }
    // Covers both outcomes: a row with an empty error expects a load without exception, the others
    // expect the whole message, character by character.
    EXPECT_EQ(r.error, want);
  }
}

TEST(LoadManifest, FileErrors) {
  Repo repo;
  // A missing file has no canonical form, so this message repeats the path as the caller gave it.
  // The checks that follow are for files that exist and expect the path under root.
  EXPECT_EQ(load(repo.dir / "nope.yaml").error, "manifest not found at " + (repo.dir / "nope.yaml").string());
  fs::create_directory(repo.dir / "dir.yaml");
  EXPECT_EQ(load(repo.dir / "dir.yaml").error,
            "manifest at " + (repo.root / "dir.yaml").string() + " can't be read: is a directory");
  // The byte 0xff does not occur anywhere in valid UTF-8, so this text must be refused while it is
  // being read, before any YAML parsing.
  EXPECT_EQ(load(repo.write("name: \xff\n")).error, repo.expand("manifest at {path} can't be read: stream did not "
                                                                "contain valid UTF-8"));
  // One byte over the limit: 2 * 1024 * 1024 is 2097152, and the file has 2097153. A run of `#` is
  // a single YAML comment, so without the size check the result would be the error about the
  // missing build block instead.
  testing::write_text(repo.dir / "big.yaml", std::string(2 * 1024 * 1024 + 1, '#'));
  EXPECT_EQ(load(repo.dir / "big.yaml").error,
            "manifest at " + (repo.root / "big.yaml").string() +
                " can't be read: manifest is larger than 2097152 bytes (2097153 bytes)");
  // A FIFO in the manifest's place is refused, not waited on.
  ASSERT_EQ(::mkfifo((repo.dir / "fifo.yaml").c_str(), 0600), 0);
  // Nothing opens this FIFO for writing, so a loader that used a plain blocking open would hang
  // the test here instead of failing it. The path appears twice because the message of the file
  // read is placed inside the message about the manifest.
  EXPECT_EQ(load(repo.dir / "fifo.yaml").error, "manifest at " + (repo.root / "fifo.yaml").string() +
                                                    " can't be read: reading " + (repo.root / "fifo.yaml").string() +
                                                    ": not a regular file");
  // A NUL inside a path would name another file to the system: it is missing.
  EXPECT_TRUE(load(repo.write("build:\n  framework: react\n  entry: \"src/index.tsx\\0x\"\n"))
                  .error.starts_with(repo.expand("manifest at {path}: build.entry path `src/index.tsx")));
  // An unclosed flow sequence fails in the YAML parser, and the ManifestError keeps that
  // underlying error reachable through source(). The MissingBuild case after it is decided by the
  // loader itself, so there is no underlying error to return.
  try {
    load_manifest(repo.write("name: [\n"));
  } catch (const ManifestError& e) {
    EXPECT_EQ(e.kind_name(), "Yaml");
    EXPECT_TRUE(e.source());
  }
  try {
    load_manifest(repo.write("name: x\n"));
  } catch (const ManifestError& e) {
    EXPECT_EQ(e.kind_name(), "MissingBuild");
    EXPECT_FALSE(e.source());
    // The path was passed in through repo.dir, so this also shows that the error carries the
    // canonical path.
    EXPECT_EQ(e.path(), repo.root / "vellumtide.yaml");
  }
}

// A manifest is read from its repository only: a link to a file elsewhere
// (a dotfile holding a token) is refused before it is read.
TEST(LoadManifest, LinkLeavingTheRepositoryIsRefused) {
  Repo repo;
  testing::TempDir outside;
  testing::write_text(outside / "npmrc", "//registry.example/:_authToken=secret-token\n");
  fs::create_symlink(outside / "npmrc", repo.dir / "vellumtide.yaml");
  const Loaded r = load(repo.dir / "vellumtide.yaml");
  // The message names the link, not the file it leads to. The expected path comes from dir because
  // the canonical form of the link would be the outside file.
  EXPECT_EQ(r.error, "manifest at " + (repo.dir / "vellumtide.yaml").string() +
                         " can't be read: it is a symbolic link to a file outside its repository");
  // Guards against a parse error that quotes the linked file's text, which would put its content
  // into a message that may be logged or shown.
  EXPECT_EQ(r.error.find("secret"), std::string::npos);
  // A link that stays inside is read as before.
  testing::write_text(repo.dir / "config.yaml", kBuild);
  // Removes the link itself, not the file it points to. It has to go first, since create_symlink
  // fails when the name is already taken.
  fs::remove(repo.dir / "vellumtide.yaml");
  // The relative target is resolved against the folder that holds the link, so it means
  // config.yaml beside it, whatever the working directory of the test is.
  fs::create_symlink("config.yaml", repo.dir / "vellumtide.yaml");
  EXPECT_EQ(load(repo.dir / "vellumtide.yaml").error, "");
}

// Values from the manifest are capped and escaped wherever a message quotes
// them, so a file read as one long string is not repeated back.
TEST(LoadManifest, QuotedValuesAreCappedAndEscaped) {
  Repo repo;
  // Far longer than the 200 characters a message may quote, so the expected texts hold exactly 200
  // of them followed by `…`.
  const std::string long_value(5000, 'v');
  struct {
    std::string why, yaml, error;
  } cases[] = {
      {"control characters", "build:\n  framework: \"re\\e[31mact\\nx\"\n  entry: src/index.tsx\n",
       "manifest at {path}: build.framework must be `react` or `vue`, got `re\\u{1b}[31mact\\nx`"},
      {"a long value", "build:\n  framework: " + long_value + "\n  entry: src/index.tsx\n",
       "manifest at {path}: build.framework must be `react` or `vue`, got `" + std::string(200, 'v') + "…`"},
      {"a long string in a reading error", "build: " + long_value + "\n",
       "manifest at {path} isn't valid YAML: build: invalid type: string \"" + std::string(200, 'v') +
           "…\", expected struct BuildRaw at line 1 column 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(load(repo.write(c.yaml)).error, repo.expand(c.error));
  }
}

// Hostile shapes cost time in proportion to the file: the work at 4n is
// compared with the work at n in the same run.
TEST(LoadManifest, HostileManifestsLoadInLinearTime) {
  Repo repo;
  // Added to the row with the missing entry, because a workspace build command lets an entry that
  // does not exist yet pass the existence check.
  const std::string workspace = "install:\n  workspaceBuildCommand: make\n";
  struct {
    std::string why;
    std::size_t n;
    // A function of the size instead of a fixed text, so the same shape can be produced at each
    // size the measurement asks for.
    std::function<std::string(std::size_t)> yaml;
  } cases[] = {
      {"a missing entry of many components", 1500,
       [&](std::size_t n) {
         // For n = 3 this builds a/a/a/x.tsx. None of the folders exist, so a check that tried
         // every parent in turn, handling the whole text each time, would do quadratic work.
         std::string entry;
         for (std::size_t i = 0; i < n; ++i)
           entry += "a/";
         return "build:\n  framework: react\n  entry: " + entry + "x.tsx\n" + workspace;
       }},
      {"many unknown keys", 20000,
       [&](std::size_t n) {
         // Every key gets its own number. Repeated names would collapse into one path and leave
         // the bookkeeping for distinct unknown keys unmeasured.
         std::string keys;
         for (std::size_t i = 0; i < n; ++i)
           keys += fmt::format("unknownSetting{}: 1\n", i);
         return kBuild + keys;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The timed step writes the file and loads it, and both should grow with the size. What load
    // returns is dropped because only the cost matters here; the values are checked in other
    // tests.
    EXPECT_LT(testing::growth_of([&](std::size_t n) { load(repo.write(c.yaml(n))); }, c.n),
              testing::kLinearGrowth);
  }
  // A missing entry too long for any path is missing without a walk.
  EXPECT_TRUE(load(repo.write(cases[0].yaml(4000)))
                  .error.starts_with(repo.expand("manifest at {path}: build.entry path `a/a/a/")));
}

// A long dotted key reached through many aliases: the key checks cost no
// more than reading the file did (each path was split against the whole
// key table once per prefix).
TEST(LoadManifest, AliasedUnknownKeysAreCheckedOnce) {
  Repo repo;
  // Grows to 1 + 150 * 6 = 901 characters in 151 dotted parts. Each part after the first is
  // `entry`, which is also the name of a real build key, so the check for misplaced keys has
  // something to compare at every depth.
  std::string dotted = "x";
  for (int i = 0; i < 150; ++i)
    dotted += ".entry";
  // Defines one peer under the anchor p and then refers to it from the peers list. The `? ` form
  // marks an explicit key, which has no length limit, unlike the ordinary `key: value` form. The
  // specifier and url are valid, so the unknown key is the only odd thing about the peer.
  std::string yaml = "p: &p {specifier: s, url: '" + std::string(build_settings::kEsmCdnPrefix) + "s', ? " + dotted +
                     " : 1}\npeers: [*p";
  // Together with the first reference this makes 800 uses of the anchor. A short file thus stands
  // for about 720,000 characters of key text, 800 times 901.
  for (int i = 1; i < 800; ++i)  // the recorded paths stay within the reader's copy budget
    yaml += ", *p";
  yaml += "]\n" + kBuild;
  const fs::path path = repo.write(yaml);
  // Keeps the fastest of three runs, since a disturbance can only make a run slower. The large
  // starting value is replaced by the first measurement.
  const auto seconds = [](const std::function<void()>& work) {
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
      const auto start = testing::ThreadCpuClock::now();
      work();
      best = std::min(best, std::chrono::duration<double>(testing::ThreadCpuClock::now() - start).count());
    }
    return best;
  };
  // The yardstick: the same text parsed by the reader alone, with a callback that ignores what it
  // is given. Measuring it in the same run makes the limit below follow the speed of the machine.
  const double reading = seconds([&] { read_manifest(yaml, [](const std::string&) {}); });
  // Declared outside the timed work so that the result of the last run can be checked afterwards.
  Loaded loaded;
  const double loading = seconds([&] { loaded = load(path); });
  // A load that failed early would look fast and pass the time limit without having done the key
  // checks.
  ASSERT_TRUE(loaded.manifest) << loaded.error;
  // The factor leaves room for the work a load does beyond reading, and the fixed allowance keeps
  // small timings from failing on noise. With reading at 10 ms, the limit is 40 ms plus the
  // allowance.
  EXPECT_LT(loading, 4 * reading + testing::time_budget(std::chrono::milliseconds(50)).count());
}

// Warnings stop at 200 distinct paths; one line counts the rest.
TEST(LoadManifest, UnknownKeyWarningsAreCapped) {
  Repo repo;
  std::string keys;
  // Writes 2000 lines but only 1000 distinct names, because the second key repeats one of the
  // first ten. The closing count must be 1000 - 200 = 800; counting the repeats as well would give
  // 1800. The repeats also show that a duplicated unknown key does not stop the load.
  for (int i = 0; i < 1000; ++i)
    keys += fmt::format("unknownSetting{}: 1\nunknownSetting{}: 2\n", i, i % 10);
  const Loaded r = load(repo.write(kBuild + keys));
  ASSERT_TRUE(r.manifest) << r.error;
  // Two hundred listed paths plus the counting line. An ASSERT is needed because the lines after
  // it index elements 199 and 200.
  ASSERT_EQ(r.manifest->warnings.size(), 201u);
  // Warnings follow the order in which names are first seen, so the 200th is number 199; sorting
  // by name would put another key here.
  EXPECT_TRUE(r.manifest->warnings[199].message.starts_with("`vellumtide.yaml` key `unknownSetting199`"));
  EXPECT_EQ(r.manifest->warnings[200].message, "… and 800 more unknown keys in `vellumtide.yaml`, not listed.");
}

TEST(LoadManifest, ReadsEveryBlock) {
  Repo repo;
  const std::string cdn(build_settings::kEsmCdnPrefix);
  // Many values carry surrounding blanks, odd letter case, duplicates or empty items, so one text
  // checks the clean-up of each field as well as its reading. The raw string is closed and
  // reopened around cdn, and the indentation inside it is part of the YAML.
  const fs::path path = repo.write(R"(name: ' Acme '
slug: acme
scopeNamespace: '  '
build:
  framework: vue
  entry: ./linked/index.tsx
  frame: src/frame.tsx
  frameLanguage: ' Vue '
  frameInstallSource: "export default (app) => {}"
  pluginsSource: "export default []"
  extraPackages:
    zod: '3'
    clsx: ^2.0.0
vueVersion: ' 3.5.13 '
peers:
  - specifier: lodash
    url: )" + cdn + R"(lodash@4
  - specifier: dayjs
    url: )" + cdn + R"(dayjs
  - specifier: ' lodash '
    url: )" + cdn + R"(lodash@5
scope: [Button]
cssEngine: ' Panda '
pandaConfig: panda.config.ts
cssEngineImports: [./styled-system/styles.css]
cssEngineImportsReplaceDefaults: true
tailwind:
  render: {anything: [1]}
  build:
    mode: v4
    globalsCss: [styles/globals.css]
    config: tailwind.config.js
    content: ["/abs/**/*.tsx", "src/**/*.tsx"]
unocss:
  build:
    config: ' uno.config.ts '
    safelist: [p-1, i-mdi-home]
install:
  installCwd: ./packages/ui
  packageManager: ' PNPM '
  registry:
    '@acme': ' https://npm.example/ '
    ' @acme ': https://later.example/
    '@empty': ''
aliases:
  - name: ' @ '
    path: ' ./src '
  - name: virtual
    source: export default 1
resolveConditions: [' source ', '', development]
scssShared: scss/vars.scss
scssLoadPaths: [scss]
defines:
  - key: DEBUG
    value: 'false'
  - key: ' process.env.X '
    value: ' "1" '
  - key: DEBUG
    value: 'true'
additionalModules: {}
fonts:
  - family: ' Inter '
  - family: ''
  -
stylesheets: ['', ' ./a.css']
components:
  - snippet: <Icon class="i-carbon-sun i-mdi-home" />
  - name: Button
)");
  Loaded r = load(path);
  ASSERT_TRUE(r.manifest) << r.error;
  // Refers into r, which must stay alive and unchanged for the rest of the test. It is bound only
  // after the assertion that the optional holds a manifest.
  const Manifest& m = *r.manifest;
  EXPECT_EQ(m.path, repo.root / "vellumtide.yaml");
  EXPECT_EQ(m.name, "Acme");
  EXPECT_EQ(m.slug, "acme");
  // A value made only of blanks counts as not given, rather than as an empty name.
  EXPECT_EQ(m.scope_namespace, std::nullopt);
  EXPECT_EQ(m.build.framework, Framework::Vue);
  EXPECT_EQ(m.build.entry, repo.root / "src/index.tsx");  // through the symbolic link
  EXPECT_EQ(m.build.frame, repo.root / "src/frame.tsx");
  // Trimmed but with its case kept, unlike css_engine and package_manager below, where ' Panda '
  // becomes panda and ' PNPM ' becomes pnpm.
  EXPECT_EQ(m.build.frame_language, "Vue");
  EXPECT_EQ(m.build.extra_packages, (std::map<std::string, std::string>{{"clsx", "^2.0.0"}, {"zod", "3"}}));
  EXPECT_EQ(m.vue_version, "3.5.13");
  // ' lodash ' trims to the same specifier as the first entry, so the two are one peer and the
  // later url, lodash@5, wins. It also takes the later place, which puts dayjs first.
  EXPECT_EQ(m.peers, (std::vector<ManifestPeer>{{"dayjs", cdn + "dayjs"}, {"lodash", cdn + "lodash@5"}}));
  EXPECT_EQ(m.css_engine, "panda");
  EXPECT_TRUE(m.css_engine_imports_replace_defaults);
  ASSERT_TRUE(m.tailwind);
  EXPECT_EQ(m.tailwind->globals_css, std::vector<fs::path>{repo.root / "styles/globals.css"});
  EXPECT_EQ(m.tailwind->config, repo.root / "tailwind.config.js");
  // An absolute pattern is kept, while a relative one gets the repository root put in front as
  // text. The wildcards stay as they are, since a pattern names no single file that could be
  // resolved.
  EXPECT_EQ(m.tailwind->content, (std::vector<std::string>{"/abs/**/*.tsx", repo.root.string() + "/src/**/*.tsx"}));
  ASSERT_TRUE(m.unocss);
  EXPECT_EQ(m.unocss->config, "uno.config.ts");
  // Merges the unocss safelist with the icon classes found in the component snippet. i-mdi-home
  // occurs in both and appears once, and the result is sorted, so p-1 comes last although it was
  // written first.
  EXPECT_EQ(m.icon_safelist, (std::vector<std::string>{"i-carbon-sun", "i-mdi-home", "p-1"}));
  // Kept as written, with its leading ./, whereas entry and frame above are turned into absolute
  // paths. Code that uses it has to resolve it against the repository.
  EXPECT_EQ(m.install.install_cwd, "./packages/ui");
  EXPECT_EQ(m.install.package_manager, "pnpm");
  // Both scope names trim to @acme, and here the one written without blanks keeps its place, so
  // the later url does not win as it does for peers. @empty is dropped because its url is empty.
  EXPECT_EQ(m.install.registry, (std::map<std::string, std::string>{{"@acme", "https://npm.example/"}}));
  EXPECT_EQ(m.aliases, (std::vector<ManifestAlias>{{"@", {ManifestAliasTarget::Kind::Path, "./src"}},
                                                   {"virtual", {ManifestAliasTarget::Kind::Source, "export default 1"}}}));
  EXPECT_EQ(m.resolve_conditions, (std::vector<std::string>{"source", "development"}));
  // A single string is accepted where a list is expected and becomes a list of one.
  EXPECT_EQ(m.scss_shared, std::vector<std::string>{"scss/vars.scss"});
  EXPECT_EQ(m.scss_load_paths, std::vector<std::string>{"scss"});
  // DEBUG is given twice. The last value wins and moves to the later place: the input order DEBUG,
  // process.env.X, DEBUG ends as process.env.X, DEBUG. Sorting by name would give the opposite
  // order, so this also pins down that no sorting takes place.
  EXPECT_EQ(m.defines, (std::vector<ManifestDefine>{{"process.env.X", "\"1\""}, {"DEBUG", "true"}}));
  // The font with an empty family and the null list item are both skipped without an error.
  EXPECT_EQ(m.fonts, std::vector<std::string>{"Inter"});
  EXPECT_TRUE(m.has_stylesheets);
  EXPECT_EQ(m.scope, std::vector<std::string>{"Button"});
  // Exactly one warning, which also shows that every other key in the text is known and that the
  // free-form content of tailwind.render is not reported. An empty additionalModules block is
  // enough to cause it.
  ASSERT_EQ(m.warnings.size(), 1u);
  EXPECT_EQ(m.warnings[0].code, "additional_modules_not_shared");
  EXPECT_TRUE(m.warnings[0].message.starts_with("`additionalModules:` loads companion packages from " +
                                                std::string(build_settings::kEsmCdnHost) + " at render time"));
}

TEST(LoadManifest, InstallBlock) {
  Repo repo;
  // Each row lists only the fields that differ from a default ManifestInstall, and the comparison
  // covers the whole struct, so a field filled in by accident fails too. An installCwd of ./ means
  // the repository itself and ends up as no value. With installCommand given, packageManager and
  // skipInstall are dropped but runInstallScripts stays. The blank workspaceBuildCommand in the
  // last row counts as absent.
  struct {
    std::string install;
    ManifestInstall want;
  } cases[] = {
      {"", {}},
      {"install: ~\n", {}},
      {"install:\n", {}},
      {"install: {}\n", {}},
      {"install:\n  installCwd: '  '\n  packageManager: ''\n", {}},
      {"install:\n  installCwd: ./\n", {}},
      {"install:\n  installCwd: linked\n", {.install_cwd = "linked"}},
      {"install:\n  installCommand: make deps\n  packageManager: npm\n  skipInstall: true\n  runInstallScripts: true\n",
       {.install_command = "make deps", .run_install_scripts = true}},
      {"install:\n  packageManager: yarn\n  skipInstall: true\n  workspaceBuildCommand: ' '\n",
       {.package_manager = "yarn", .skip_install = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.install);
    Loaded r = load(repo.write(kBuild + c.install));
    ASSERT_TRUE(r.manifest) << r.error;
    EXPECT_EQ(r.manifest->install, c.want);
  }
}

TEST(LoadManifest, BundleInputs) {
  Repo repo;
  // Uses entrySource in place of entry, so there is no entry file to resolve, and writes the
  // Tailwind mode and the package manager in capitals to compare how the two are matched.
  Loaded r = load(repo.write(R"(build:
  framework: react
  entrySource: export * from './src'
tailwind:
  build:
    mode: V4
    globalsCss: [styles/globals.css]
install:
  packageManager: PNPM
  runInstallScripts: true
aliases:
  - {name: a, path: src}
  - {name: b, source: export default 1}
  - {name: c, path: linked}
peers:
  - {specifier: x, url: )" + std::string(build_settings::kEsmCdnPrefix) + R"(x}
  - {specifier: y, url: )" + std::string(build_settings::kEsmCdnPrefix) + R"(y}
)"));
  ASSERT_TRUE(r.manifest) << r.error;
  const ManifestBundleInputs in = r.manifest->bundle_inputs();
  // With inline source there is no entry file, and the repository root takes its place.
  EXPECT_EQ(in.entry, repo.root);
  EXPECT_EQ(in.entry_source, "export * from './src'");
  EXPECT_EQ(in.tailwind_mode, TailwindMode::None);  // only exact "v3" and "v4" count
  // The stylesheet is passed on even though the mode was not recognised, so a caller cannot take a
  // filled list as a sign that Tailwind is on.
  EXPECT_EQ(in.tailwind_globals_css, std::vector<std::string>{(repo.root / "styles/globals.css").string()});
  // Matching here ignores case, unlike the Tailwind mode above.
  EXPECT_EQ(in.install.package_manager, importer::bundler::PackageManager::Pnpm);
  EXPECT_TRUE(in.install.run_install_scripts);
  using importer::bundler::BundleAlias;
  // The last number is the position in the manifest, counted across path and source aliases
  // together: 0, 1, 2 and not a separate count for each kind.
  EXPECT_EQ(in.aliases, (std::vector<BundleAlias>{{BundleAlias::Kind::Path, "src", "a", 0},
                                                  {BundleAlias::Kind::Source, "export default 1", "b", 1},
                                                  {BundleAlias::Kind::Path, "linked", "c", 2}}));
  EXPECT_EQ(in.peer_specifiers, (std::vector<std::string>{"x", "y"}));
  // A second call must give the same result, so building the inputs may not move values out of the
  // manifest.
  EXPECT_EQ(in, r.manifest->bundle_inputs());

  // Overwrites the manifest file with one that has an exact v3 mode, a real entry and no install
  // block, to check the plain side of the same conversion.
  Loaded plain = load(repo.write(kBuild + "tailwind:\n  build:\n    mode: v3\n"));
  ASSERT_TRUE(plain.manifest) << plain.error;
  const ManifestBundleInputs v3 = plain.manifest->bundle_inputs();
  EXPECT_EQ(v3.tailwind_mode, TailwindMode::V3);
  EXPECT_EQ(v3.install, importer::bundler::InstallOverrides{});
  EXPECT_EQ(v3.entry, repo.root / "src/index.tsx");
}

// A built manifest is a teammate's push: every path it names must stay in
// the repository (the install folder in the workspace that holds it), and a
// link inside that leads out counts where it leads.
TEST(LoadManifest, BoundsKeepEveryPathInsideTheRepository) {
  // Repo is not used here because its root is the temporary directory itself. This tree needs room
  // above the repository: work/repo is the repository, work is its workspace, and outside lies
  // beside work.
  testing::TempDir dir;
  const fs::path top = fs::canonical(dir.path());
  const fs::path repo = top / "work/repo";
  for (const char* file : {"src/index.tsx", "src/frame.tsx", "styles/globals.css", "tailwind.config.js"})
    testing::write_text(repo / file, "x\n");
  testing::write_text(top / "outside/secret.ts", "export const token = 'x';\n");
  testing::write_text(top / "outside/frame.tsx", "x\n");
  testing::write_text(top / "work/outside.css", "x\n");
  // A link whose text stays inside the repository but whose target does not, so comparing path
  // text alone would let out/secret.ts through.
  fs::create_directory_symlink(top / "outside", repo / "out");
  fs::create_directories(repo / "pkg");
  testing::write_text(repo / "vellumtide.yaml", "");
  // The first path bounds what the manifest names and the second bounds the install folder. They
  // are equal here, so installCwd gets no extra room until the workspace check near the end.
  const ManifestBounds bounds{repo, repo};
  const std::string manifest = (repo / "vellumtide.yaml").string();
  // Has no entry, unlike kBuild, because several rows need to supply their own.
  const std::string head = "build:\n  framework: react\n";
  // From top/work/repo, ../../outside/secret.ts climbs to work, then to top, and lands on a file
  // that exists, so the refusal comes from the bound and not from a missing file. Other rows name
  // files that are not created here, such as ../../outside/a.css, and must give the same refusal.
  // ../repo/src/index.tsx climbs once and returns, so it loads.
  struct {
    std::string yaml, error;  // "" for a manifest that loads
  } cases[] = {
      {head + "  entry: ../../outside/secret.ts\n", "build.entry `../../outside/secret.ts`"},
      {head + "  entry: " + (top / "outside/secret.ts").string() + "\n",
       "build.entry `" + (top / "outside/secret.ts").string() + "`"},
      {head + "  entry: /etc/hostname\n", "build.entry `/etc/hostname`"},
      {head + "  entry: out/secret.ts\n", "build.entry `out/secret.ts`"},
      {head + "  entry: src/index.tsx\n  frame: ../../outside/frame.tsx\n", "build.frame `../../outside/frame.tsx`"},
      {head + "  entry: src/index.tsx\ntailwind:\n  build:\n    mode: v4\n    globalsCss: [../outside.css]\n",
       "tailwind.build.globalsCss `../outside.css`"},
      {head + "  entry: src/index.tsx\ntailwind:\n  build:\n    mode: v4\n    content: ['../../**/*.ts']\n",
       "tailwind.build.content `../../**/*.ts`"},
      {head + "  entry: src/index.tsx\ninstall:\n  installCwd: ../../../..\n", "install.installCwd `../../../..`"},
      {head + "  entry: src/index.tsx\nscssShared: [out/secret.ts]\n", "scssShared `out/secret.ts`"},
      {head + "  entry: src/index.tsx\ncssEngineImports: [../../outside/a.css]\n",
       "cssEngineImports `../../outside/a.css`"},
      {head + "  entry: src/index.tsx\npandaConfig: /etc/panda.config.ts\n", "pandaConfig `/etc/panda.config.ts`"},
      // inside, though the text walks out and back, or names a package
      {head + "  entry: ../repo/src/index.tsx\n", ""},
      {head + "  entry: src/index.tsx\ncssEngineImports: ['@scope/tokens/index.css']\n", ""},
      {head + "  entry: src/index.tsx\ninstall:\n  installCwd: pkg\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    testing::write_text(repo / "vellumtide.yaml", c.yaml);
    if (c.error.empty()) {
      EXPECT_NO_THROW(load_manifest(repo / "vellumtide.yaml", bounds));
      continue;
    }
    try {
      (void)load_manifest(repo / "vellumtide.yaml", bounds);
      // Reached only when no exception was thrown; without it a manifest that loaded would pass
      // the row unnoticed.
      ADD_FAILURE() << "loaded";
    } catch (const ManifestError& e) {
      // The message repeats the value as the manifest spells it, not the resolved target, together
      // with the root it had to stay in.
      EXPECT_EQ(e.what(), "manifest at " + manifest + ": " + c.error + " resolves outside the repo root `" +
                              repo.string() + "`");
      EXPECT_EQ(e.kind_name(), "PathOutside");
    }
  }
  // A monorepo package installs from its workspace root above it.
  testing::write_text(repo / "vellumtide.yaml", head + "  entry: src/index.tsx\ninstall:\n  installCwd: ..\n");
  // From work/repo, `..` is work, which lies outside while both bounds are the repository.
  EXPECT_THROW(load_manifest(repo / "vellumtide.yaml", bounds), ManifestError);
  // The same file loads once the second bound is widened to work. The value is still returned as
  // written.
  EXPECT_EQ(load_manifest(repo / "vellumtide.yaml", ManifestBounds{repo, top / "work"}).install.install_cwd, "..");
  // Unbounded readers still see the values.
  testing::write_text(repo / "vellumtide.yaml", head + "  entry: ../../outside/secret.ts\n");
  // Without bounds the entry that was refused above loads and resolves to the file outside, so a
  // caller that needs the restriction has to pass the bounds itself.
  EXPECT_EQ(load_manifest(repo / "vellumtide.yaml").build.entry, top / "outside/secret.ts");
}

}  // namespace
}  // namespace vellumtide::live_source::manifest
