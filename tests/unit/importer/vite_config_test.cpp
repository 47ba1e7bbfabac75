/*
 * Checks the text of the Vite config generated from a `ViteConfigInputs`. `react_inputs` gives a
 * small starting value; tests change some fields and then look for exact pieces of the output,
 * spacing included. `plugin_lines` cuts out the plugin list where its order matters. The tsconfig
 * test needs real files because the generator searches the disk, and the last test writes the
 * result out and has Node parse it.
 */
#include "core/importer/vite_config.hpp"

#include <gtest/gtest.h>

#include "core/base/file_write.hpp"
#include "core/base/text.hpp"
#include "core/platform/process.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::importer::bundler {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;
using Texts = std::vector<std::string>;

using testing::has;

// The lines between "  plugins: [" and "  ],".
Texts plugin_lines(const std::string& config) {
  // 13 is the length of the marker with its newline, so the cut starts at the first plugin line.
  // The config passed in must contain the block.
  const std::size_t begin = config.find("  plugins: [\n") + 13;
  const std::size_t end = config.find("  ],\n", begin);
  Texts out;
  for (std::string_view line : text::lines(std::string_view(config).substr(begin, end - begin)))
    out.emplace_back(line);
  return out;
}

// The framework is left at its default, which yields the React plugin. With `/repo` the tests
// expect the `root:` form of `tsconfigPaths`, so no tsconfig.json may exist there or in its `src`.
ViteConfigInputs react_inputs(const fs::path& root = "/repo") {
  ViteConfigInputs in;
  in.manifest_dir = root;
  in.library_entry = "bundle-entry.tsx";
  in.source_entry = root / "src" / "index.ts";
  return in;
}

TEST(ViteConfig, DefaultExternals) {
  const Texts react = default_externals(Framework::React, {"react", "lodash-es", "lodash-es"});
  // Ten built-in names plus `lodash-es`: `react` is already among the ten, and the repeated peer
  // counts once.
  ASSERT_EQ(react.size(), 11u);
  EXPECT_EQ(react.front(), "react");
  EXPECT_EQ(react[9], "next/router");
  EXPECT_EQ(react.back(), "lodash-es");
  EXPECT_EQ(default_externals(Framework::Vue, {}), (Texts{"vue", "@vue/shared", "@vue/runtime-core", "@vue/runtime-dom"}));
}

TEST(ViteConfig, MinimalReactBuild) {
  const std::string config = synthesise_vite_config_with_peers(react_inputs());
  EXPECT_FALSE(has(config, "  resolve: {"));
  EXPECT_FALSE(has(config, "  css: {"));
  EXPECT_FALSE(has(config, "vtExtraPackageFallback"));
  EXPECT_EQ(plugin_lines(config), (Texts{"    vtMissingExportGuard,",
                                         "   react({ babel: { babelrc: false, configFile: false } }),",
                                         "    tsconfigPaths({ root: \"/repo\", ignoreConfigErrors: true }),"}));
  EXPECT_TRUE(config.starts_with("import { defineConfig } from 'vite';\nimport react from '@vitejs/plugin-react';\n"
                                 "import tsconfigPaths from 'vite-tsconfig-paths';\n"));
  EXPECT_TRUE(has(config, "\n  root: \"/repo\",\n"));
  EXPECT_TRUE(has(config, "      entry: resolve(__dirname, 'bundle-entry.tsx'),\n"));
  EXPECT_TRUE(has(config, "    'process.env.NODE_ENV': '\"production\"',\n  },\n"));
  EXPECT_TRUE(has(config, "      include: [/node_modules/, new RegExp(\"^/repo/\")],\n"));
  EXPECT_TRUE(config.ends_with("  },\n});\n"));
}

TEST(ViteConfig, GuardAndLogHandlerAreVerbatim) {
  const std::string config = synthesise_vite_config_with_peers(react_inputs());
  // The guard fails the build when two things hold: names were recorded as missing, and
  // `_missingExportShim` appears in a rendered chunk. A shim that never reaches the output
  // therefore does not stop the build. This order works because chunks are rendered before
  // `generateBundle` runs.
  EXPECT_TRUE(has(config, R"(const vtMissingExports = new Map();
let vtShimReferenced = false;
let vtMarkerCount = 0;
let vtConflictCount = 0;
const VT_MARKER_CAP = 200;
const vtMissingExportGuard = {
  name: 'vellumtide:missing-export-guard',
  renderChunk(code) {
    if (code.includes('_missingExportShim')) vtShimReferenced = true;
    return null;
  },
  generateBundle() {
    if (!vtShimReferenced || vtMissingExports.size === 0) return;
    const groups = [...vtMissingExports.entries()].map(
      ([exporter, names]) => `  ${exporter}\n    ` + [...names].join(', '),
    );
    this.error(
      'Missing exports were shimmed and then used, so this bundle would throw at runtime.\n' +
      'Every name below is imported by the build but not exported by the module named above it:\n\n' +
      groups.join('\n'),
    );
  },
};

)"));
  // The marker lines are tab-separated and capped at 200. The first missing export past the cap
  // prints the truncation line and moves the counter to 201, so neither branch matches again.
  // Names still go into the map past the cap, so the guard's error can list them all. The shim
  // branch returns early, while a namespace conflict, counted apart, falls through.
  EXPECT_TRUE(has(config, R"(
        if (log && (log.code === 'NAMESPACE_CONFLICT' || log.code === 'AMBIGUOUS_EXTERNAL_NAMESPACES')) {
          if (vtConflictCount < VT_MARKER_CAP) {
            vtConflictCount += 1;
            const sources = (log.ids || []).join(' | ');
            process.stderr.write('VT_NAMESPACE_CONFLICT\t' + (log.reexporter || '<unknown>') + '\t' + log.binding + '\t' + sources + '\n');
          }
        }
        if (log && log.code === 'SHIMMED_EXPORT') {
          const exporter = log.exporter || '<unknown>';
          if (!vtMissingExports.has(exporter)) vtMissingExports.set(exporter, new Set());
          vtMissingExports.get(exporter).add(log.binding);
          if (vtMarkerCount < VT_MARKER_CAP) {
            vtMarkerCount += 1;
            process.stderr.write('VT_MISSING_EXPORT\t' + exporter + '\t' + log.binding + '\n');
          } else if (vtMarkerCount === VT_MARKER_CAP) {
            vtMarkerCount += 1;
            process.stderr.write('VT_MISSING_EXPORT_TRUNCATED\n');
          }
          return;
        }
)"));
}

TEST(ViteConfig, PluginOrderByMode) {
  ViteConfigInputs in = react_inputs();
  in.tailwind_mode = TailwindMode::V4;
  std::string config = synthesise_vite_config_with_peers(in);
  Texts plugins = plugin_lines(config);
  // In V4 mode Tailwind runs from its own Vite plugin, placed after `tsconfigPaths`.
  EXPECT_EQ(plugins.back(), "   tailwindcss(),");
  EXPECT_TRUE(plugins[plugins.size() - 2].starts_with("    tsconfigPaths("));
  EXPECT_TRUE(has(config, "import tailwindcss from '@tailwindcss/vite';\n"));
  EXPECT_FALSE(has(config, "postcss: __dirname"));

  // V3 goes through PostCSS, with its config looked up beside the generated file, so Tailwind is
  // not named in this text at all.
  in.tailwind_mode = TailwindMode::V3;
  config = synthesise_vite_config_with_peers(in);
  EXPECT_TRUE(has(config, "  css: {\n    postcss: __dirname,\n  },\n"));
  EXPECT_FALSE(has(config, "tailwindcss"));

  in.tailwind_mode = TailwindMode::None;
  in.css_engine = css_engines::lookup("panda");
  EXPECT_TRUE(has(synthesise_vite_config_with_peers(in), "    postcss: __dirname,\n"));

  // This engine is wired in through the Babel options of `react()`.
  in.css_engine = css_engines::lookup("compiled");
  EXPECT_TRUE(has(synthesise_vite_config_with_peers(in),
                  "   react({ babel: { babelrc: false, configFile: false, plugins: [\"@compiled/babel-plugin\"] } }),\n"));

  // Several features at once, with Tailwind still off from above, to fix their order: the guard
  // and the fallback first, then UnoCSS and StyleX ahead of React, the plugins module after it and
  // `tsconfigPaths` last.
  in.css_engine = css_engines::lookup("stylex");
  in.plugins_module = "./vellumtide.plugins.ts";
  // Preset names become camel-case imports: `web-fonts` gives `presetWebFonts` from
  // `@unocss/preset-web-fonts`.
  in.unocss = live_source::manifest::ManifestUnocssBuild{.presets = {"uno", "web-fonts"}};
  in.extra_packages = {{"date-fns", "^3"}, {"react", "^18"}};
  config = synthesise_vite_config_with_peers(in);
  EXPECT_EQ(plugin_lines(config), (Texts{"    vtMissingExportGuard,", "    vtExtraPackageFallback,",
                                         "   Unocss({ presets: [presetUno(), presetWebFonts()] }),", "    stylexPlugin(),",
                                         "   react({ babel: { babelrc: false, configFile: false } }),",
                                         "   ...vellumtideExtraPlugins,",
                                         "    tsconfigPaths({ root: \"/repo\", ignoreConfigErrors: true }),"}));
  EXPECT_TRUE(has(config, "import vellumtideExtraPlugins from \"./vellumtide.plugins.ts\";\n"
                          "import tsconfigPaths from 'vite-tsconfig-paths';\n"
                          "import Unocss from 'unocss/vite';\n"
                          "import presetUno from '@unocss/preset-uno';\n"
                          "import presetWebFonts from '@unocss/preset-web-fonts';\n"
                          "import stylexPlugin from 'vite-plugin-stylex-dev';\n"));
  // `react` is already external, so `date-fns` is the one extra package left for the fallback.
  EXPECT_TRUE(has(config, "const VT_EXTRA_PACKAGES = new Set([\"date-fns\"]);\n"));
}

TEST(ViteConfig, UnocssAndExtraPackageEdges) {
  ViteConfigInputs in = react_inputs();
  // A blank config path counts as none, yet the plugin is still added.
  in.unocss = live_source::manifest::ManifestUnocssBuild{.config = "  "};
  std::string config = synthesise_vite_config_with_peers(in);
  EXPECT_TRUE(has(config, "\n   Unocss(),\n"));
  in.unocss = live_source::manifest::ManifestUnocssBuild{.config = "uno.config.ts"};
  EXPECT_TRUE(has(synthesise_vite_config_with_peers(in), "\n   Unocss({ configFile: \"/repo/uno.config.ts\" }),\n"));
  in.unocss = live_source::manifest::ManifestUnocssBuild{.safelist = {"p-4"}};  // a safelist alone adds nothing
  EXPECT_FALSE(has(synthesise_vite_config_with_peers(in), "Unocss"));

  in.unocss.reset();
  // Both extra packages are now external, one as a peer and one built in. The fallback has nothing
  // to serve, so the plugin and its set are left out.
  in.peers = {"lodash-es"};
  in.extra_packages = {{"lodash-es", "^4"}, {"react", "^18"}};
  config = synthesise_vite_config_with_peers(in);
  EXPECT_FALSE(has(config, "vtExtraPackageFallback"));
  EXPECT_FALSE(has(config, "VT_EXTRA_PACKAGES"));
}

TEST(ViteConfig, ResolveAndCssBlocks) {
  ViteConfigInputs in = react_inputs();
  in.framework = Framework::Vue;
  in.library_entry = "bundle-entry.ts";
  std::string config = synthesise_vite_config_with_peers(in);
  EXPECT_TRUE(has(config, "  resolve: {\n    extensions: ['.mjs', '.js', '.mts', '.ts', '.jsx', '.tsx', '.json', '.vue'],\n  },\n"));
  EXPECT_TRUE(has(config, "\n   vue(),\n   vueJsx(),\n"));
  EXPECT_TRUE(has(config, "      external: [\"vue\", \"@vue/shared\", \"@vue/runtime-core\", \"@vue/runtime-dom\"],\n"));

  in = react_inputs();
  // `resolve` drops a trailing slash, so a path alias ending in `/` gets it back: `"@/"` maps to
  // `/repo/src/`, and `@/a` to `/repo/src/a`. A `Source` alias instead points to a file beside the
  // config whose name carries the index, here 1.
  in.aliases = {{BundleAlias::Kind::Path, "./src/", "@/", 0},
                {BundleAlias::Kind::Source, "export default 1", "@/", 1},
                {BundleAlias::Kind::Path, "lib/x", "x", 2}};
  in.resolve_conditions = {"source", "import"};
  in.scss_shared = {"styles/vars.scss"};
  // Written under both `loadPaths` and `includePaths`, the names used by the modern and the legacy
  // Sass API, with the entries joined to the manifest folder.
  in.scss_load_paths = {"styles", "node_modules"};
  // The given defines follow the built-in one. In a JavaScript object literal the last of two
  // equal keys wins, so `"test"` replaces `"production"`.
  in.defines = {{"__APP__", "\"demo\""}, {"process.env.NODE_ENV", "\"test\""}};
  config = synthesise_vite_config_with_peers(in);
  EXPECT_TRUE(has(config, "  resolve: {\n    alias: {\n"
                          "      \"@/\": resolve(\"/repo\", \"./src/\") + '/',\n"
                          "      \"@/\": resolve(__dirname, \"vellumtide.alias..1.ts\"),\n"
                          "      \"x\": resolve(\"/repo\", \"lib/x\"),\n"
                          "    },\n    conditions: [\"source\", \"import\"],\n  },\n"));
  EXPECT_TRUE(has(config, "  css: {\n    preprocessorOptions: {\n      scss: { additionalData: \"@use \\\"/repo/styles/vars.scss\\\" as *;\\n\", "
                          "loadPaths: [\"/repo/styles\", \"/repo/node_modules\"], includePaths: [\"/repo/styles\", "
                          "\"/repo/node_modules\"] },\n    },\n  },\n"));
  EXPECT_TRUE(has(config, "  define: {\n    'process.env.NODE_ENV': '\"production\"',\n"
                          "    \"__APP__\": \"\\\"demo\\\"\",\n    \"process.env.NODE_ENV\": \"\\\"test\\\"\",\n  },\n"));
}

TEST(ViteConfig, TsconfigSearchStopsAtTheManifestFolder) {
  TempDir dir;
  const fs::path root = dir / "repo";
  ViteConfigInputs in = react_inputs(root);
  in.source_entry = root / "packages" / "ui" / "src" / "index.ts";
  fs::create_directories(root / "packages" / "ui" / "src" / "tsconfig.json");  // a folder does not count
  write_text(dir / "tsconfig.json", "{}");  // above the manifest folder: never reached
  // With no tsconfig.json file between the entry and the manifest folder, the generator falls back
  // to naming the root.
  EXPECT_TRUE(has(synthesise_vite_config_with_peers(in), "tsconfigPaths({ root: \"" + root.string() + "\", ignoreConfigErrors: true })"));
  write_text(root / "tsconfig.json", "{}");
  EXPECT_TRUE(has(synthesise_vite_config_with_peers(in),
                  "tsconfigPaths({ projects: [\"" + (root / "tsconfig.json").string() + "\"], ignoreConfigErrors: true })"));
  // The search climbs from the entry, so this nearer file now wins over the one in the root.
  write_text(root / "packages" / "tsconfig.json", "{}");
  EXPECT_TRUE(has(synthesise_vite_config_with_peers(in), "projects: [\"" + (root / "packages" / "tsconfig.json").string() + "\"]"));
  // An entry outside the manifest folder searches up to the file-system root.
  in.source_entry = dir / "elsewhere" / "index.ts";
  // The climb from `elsewhere` finds the file that was out of reach for an entry inside the
  // manifest folder.
  EXPECT_TRUE(has(synthesise_vite_config_with_peers(in), "projects: [\"" + (dir / "tsconfig.json").string() + "\"]"));
}

TEST(ViteConfig, IncludePatternEscapesTheRootForJson) {
  ViteConfigInputs in = react_inputs("/w/my.repo (1)");
  // Two escapes stack. The pattern needs `\.`, `\(` and `\)` so that these characters match
  // themselves, and the string literal that holds it doubles each backslash.
  EXPECT_TRUE(has(synthesise_vite_config_with_peers(in),
                  R"(      include: [/node_modules/, new RegExp("^/w/my\\.repo \\(1\\)/")],)"));
}

// The strongest check: whatever the manifest holds, the file parses.
TEST(ViteConfig, HostileInputsStillParse) {
  fs::path node;
  try {
    node = platform::resolve_program(platform::Command("node"));
  } catch (const platform::ProcessError&) {
    GTEST_SKIP() << "node is not installed: the generated file cannot be parsed here";
  }
  TempDir dir;
  // Holds both quotes, a backslash, a tab, CRLF, a combining accent, U+2028, a control character
  // and a template placeholder; several of these would end or break a literal if written raw. The
  // string is split before `end` because `\x01e` would be read as one longer hex escape.
  const std::string nasty = "q\"uo'te\\back slash\ttab\r\nline\u0301comb\u2028sep\x01" "end`${x}`";
  ViteConfigInputs in = react_inputs(dir / ("root " + nasty));
  in.source_entry = in.manifest_dir / "src" / "index.ts";
  in.peers = {nasty};
  in.aliases = {{BundleAlias::Kind::Path, nasty, nasty + "/", 0}, {BundleAlias::Kind::Source, "x", nasty, 1}};
  in.resolve_conditions = {nasty};
  in.defines = {{nasty, nasty}};
  in.scss_shared = {nasty};
  in.scss_load_paths = {nasty};
  in.unocss = live_source::manifest::ManifestUnocssBuild{.config = nasty};
  in.plugins_module = nasty;
  in.extra_packages = {{nasty, "^1"}};
  in.tailwind_mode = TailwindMode::V4;
  for (Framework framework : {Framework::React, Framework::Vue}) {
    in.framework = framework;
    // The `.mjs` ending makes Node parse the text as an ES module, which its `import` lines need.
    const fs::path file = dir / (framework == Framework::React ? "react.mjs" : "vue.mjs");
    fs_util::write_file(file, synthesise_vite_config_with_peers(in));
    platform::Command check(node.string());
    // `--check` parses without running, so the imported packages need not be installed.
    check.arg("--check").arg(file.string());
    check.stdout_mode = check.stderr_mode = platform::Stdio::Pipe;
    const platform::Output out = platform::run_sync(check, {.timeout = std::chrono::seconds(60)});
    EXPECT_TRUE(out.status.success()) << out.stderr_bytes;
  }
}

}  // namespace
}  // namespace vellumtide::importer::bundler
