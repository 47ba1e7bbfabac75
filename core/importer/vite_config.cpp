/*
 * Renders the Vite configuration as JavaScript text by joining fixed fragments with pieces built
 * from ViteConfigInputs. The renderer first builds each optional piece as a string, left empty
 * when its feature is off, and then appends them to one output in the order the script needs. Some
 * fragments open or close braces that belong to their neighbours, so their order and the lines
 * written between them must change together. The guard and log fragments also share script
 * variables while Vite runs: the log handler records missing exports, and the guard plugin turns
 * them into an error once a shim is used.
 */
#include "core/importer/vite_config.hpp"

#include <algorithm>
#include <system_error>

#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/manifest/js_literal.hpp"

namespace vellumtide::importer::bundler {

namespace fs = std::filesystem;

namespace {

// Rollup compares a string external with the whole import id, so subpaths such as
// react/jsx-runtime need entries of their own beside the package name.
constexpr std::string_view kReactBaseline[] = {"react",
                                               "react-dom",
                                               "react/jsx-runtime",
                                               "react-router-dom",
                                               "wouter",
                                               "wouter/memory-location",
                                               "@tanstack/react-router",
                                               "next/link",
                                               "next/navigation",
                                               "next/router"};
constexpr std::string_view kVueBaseline[] = {"vue", "@vue/shared", "@vue/runtime-core", "@vue/runtime-dom"};

// Declares the map and counters that the log handler in kOnLog writes, so the two fragments must
// go into the script together. The guard fails the build when a rendered chunk contains the shim's
// name and at least one missing export was logged. The marker cap limits the lines written to
// stderr, not the map, so the error still names exports past the 200th.
constexpr std::string_view kGuard = R"(// Rollup stops at the first named import a module does not export, so a
// shim short by five names would take five builds to find. With
// `shimMissingExports` each becomes a SHIMMED_EXPORT log and one build names
// them all. That lets a broken build succeed, so the guard fails it when a
// shim is actually referenced. It sits in the normal plugin order so that
// `renderChunk` sees the shim before the minifier renames it; a missing
// import that is declared but never used still builds.
const vtMissingExports = new Map();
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

)";

// Relies on VT_EXTRA_PACKAGES, which the renderer writes just ahead of it. Imports are matched by
// package name, so a subpath counts as its package: 'd3/array' gives 'd3' and '@scope/kit/button'
// gives '@scope/kit'. Relative, absolute and NUL-prefixed ids give an empty name.
constexpr std::string_view kFallbackBody = R"(// The importer the fallback resolves from may be any path inside the
// scratch folder: only its directory matters, as the start of the upward
// node_modules walk, and this configuration file is such a path.
const VT_SCRATCH_ANCHOR = resolve(__dirname, 'vite.config.mjs');
const vtPackageNameOf = (id) => {
  if (!id || id[0] === '.' || id[0] === '/' || id[0] === '\0') return '';
  const parts = id.split('/');
  return id[0] === '@' ? parts.slice(0, 2).join('/') : parts[0];
};
const vtExtraPackageFallback = {
  name: 'vellumtide:extra-package-fallback',
  async resolveId(source, importer, options) {
    if (!VT_EXTRA_PACKAGES.has(vtPackageNameOf(source))) return null;
    // Normal resolution wins; skipSelf keeps this plugin from recursing
    // into itself.
    const normal = await this.resolve(source, importer, { ...options, skipSelf: true });
    if (normal) return null;
    return this.resolve(source, VT_SCRATCH_ANCHOR, { ...options, skipSelf: true });
  },
};

)";

constexpr std::string_view kRootComment = R"(  // The root is the repository, not the scratch folder: a CSS engine that
  // starts a Vite resolver of its own per file (the vanilla-extract
  // compiler) gets malformed module ids for sources outside the root. The
  // scratch folder lies inside the repository, so its files are under the
  // root as well.
)";

constexpr std::string_view kBaseAndPublic = R"(  // A relative base makes worker and chunk URLs relative to
  // import.meta.url, so they resolve when the bundle is served under a path
  // prefix; inert for single-file design systems.
  base: './',
  // The root is the repository, so Vite would copy its whole public/ folder
  // into the output, where every file would be uploaded and counted against
  // the size and file limits, although nothing in a bundle can reference a
  // public asset: images come through the manifest's `assets:` block by full
  // URL, and only bundle.js and bundle.css become URLs.
  publicDir: false,
)";

constexpr std::string_view kWorker = R"(  // Workers that components spawn are emitted as ES-module chunks so they
  // can code-split (the default IIFE format cannot, and fails the build).
  // Module workers do not inherit the host page's import map: a worker
  // that imports a peer by bare name is not supported.
  worker: {
    format: 'es',
    rollupOptions: {
      output: {
        entryFileNames: 'assets/[name]-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
      },
    },
  },
)";

// Starts inside the lib block opened by the renderer and stops inside commonjsOptions, because the
// include line that follows depends on the root and cannot be fixed text.
constexpr std::string_view kBuildLibTail = R"(      formats: ['es'],
      fileName: () => 'bundle.js',
      // Library mode names the CSS file after the root package.json's `name`
      // and fails when neither that nor cssFileName is set; a private app's
      // repository need not carry a name, and a fixed name keeps the CSS path
      // the same for every repository, as the uploader expects.
      cssFileName: 'bundle',
    },
    // Source maps only for build-only runs that emit the bundle (so a throw
    // during module evaluation maps back to the repository's source), never
    // for a publish.
    sourcemap: process.env.VELLUMTIDE_EMIT_SOURCEMAP === '1',
    cssCodeSplit: false,
    outDir: resolve(__dirname, 'dist'),
    emptyOutDir: true,
    // Every external resolves at render time through the host page's import
    // map to a browser ES module. The CommonJS plugin assumes externals are
    // CommonJS and would import a default export that an ES-module peer built
    // as a lone star re-export does not have, hence esmExternals for every
    // build (output.interop applies only to non-ES output). Its default
    // include covers only node_modules, but a monorepo design system reaches
    // sibling packages through workspace links that resolve to real paths in
    // the repository, and a sibling shipping CommonJS would silently yield no
    // exports. Widening include beats preserveSymlinks, which changes
    // resolution for the whole graph and can load two copies of a package.
    commonjsOptions: {
      esmExternals: true,
)";

// Belongs inside rollupOptions and closes the blocks still open, up to defineConfig itself, so
// nothing may be appended after it. After 200 missing-export markers one truncation line is
// written; that moves the counter to 201, where neither branch matches again.
constexpr std::string_view kOnLog = R"(      // Without this Rollup throws on the first missing named export and the
      // others stay invisible.
      shimMissingExports: true,
      onLog(level, log, handler) {
        // An ambiguous star re-export (a name two `export *` lines both
        // carry) is excluded by the module rules and silently vanishes.
        // Rollup only warns; the build fails later with a missing export
        // naming the re-exporter, or, for external packages Rollup cannot
        // read, succeeds with the wrong module winning. Unlike the
        // SHIMMED_EXPORT branch this one falls through: Rollup's own warning
        // is worth printing.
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
        // Everything else goes to the default handler: Vite turns an
        // unresolved import into an error there, and swallowing it would
        // turn a missing dependency into a silently broken bundle.
        handler(level, log);
      },
      output: {
        // The CSS stays the one predictable bundle.css the host injects;
        // every other asset and code-split chunk goes under assets/ with a
        // content hash, and dynamic imports are not inlined, so a design
        // system without dynamic imports or workers emits exactly bundle.js
        // and bundle.css.
        assetFileNames: (info) =>
          (info.name && info.name.endsWith('.css')) ? 'bundle.css' : 'assets/[name]-[hash][extname]',
        chunkFileNames: 'assets/[name]-[hash].js',
      },
    },
  },
});
)";

std::string quoted_path(const fs::path& path) { return js_quote(path_text(path)); }

std::string joined_quoted(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts)
    out += (out.empty() ? "" : ", ") + js_quote(t);
  return out;
}

// "web-fonts" -> "presetWebFonts".
std::string preset_identifier(std::string_view name) {
  std::string out = "preset";
  for (std::string_view piece : text::split(name, "-")) {
    // A doubled or trailing hyphen yields an empty piece, on which front() would be undefined.
    if (piece.empty())
      continue;
    const char first = piece.front();
    // Just ASCII lower-case letters are raised; a piece that starts with a digit or a capital goes
    // in unchanged.
    out += (first >= 'a' && first <= 'z') ? static_cast<char>(first - 'a' + 'A') : first;
    out.append(piece.substr(1));
  }
  return out;
}

// A unocss block with nothing set counts as absent. One that sets just globals_css still switches
// the plugin on, and the call is then written without options.
bool unocss_applies(const std::optional<live_source::manifest::ManifestUnocssBuild>& unocss) {
  return unocss && (unocss->config || !unocss->globals_css.empty() || !unocss->presets.empty());
}

// The nearest tsconfig.json from the entry's folder up to the manifest
// folder (its own file included).
std::optional<fs::path> find_tsconfig(const fs::path& source_entry, const fs::path& manifest_dir) {
  // Paths are compared component by component as spelled, with no symlinks or ".." resolved, so
  // both inputs must name the folder in the same way.
  const std::vector<fs::path> stop(manifest_dir.begin(), manifest_dir.end());
  for (fs::path dir = source_entry.parent_path();; dir = dir.parent_path()) {
    std::error_code ec;
    if (fs::is_regular_file(dir / "tsconfig.json", ec) && !ec)
      return dir / "tsconfig.json";
    // The stop test comes after the lookup, so the manifest folder is searched too: for
    // /r/src/ui/index.ts and /r the order is /r/src/ui, /r/src, /r. The other two conditions end
    // the loop for an entry outside the manifest folder, at the file-system root for an absolute
    // path or at an empty path for a relative one.
    if (std::vector<fs::path>(dir.begin(), dir.end()) == stop || dir == dir.parent_path() || dir.empty())
      return std::nullopt;
  }
}

// The root as a RegExp source anchored at its start, written as a JSON
// string so the backslashes survive the JavaScript string.
std::string include_pattern(const std::string& root) {
  // These characters have a meaning in a regular expression. For root /work/my.app the result is
  // new RegExp("^/work/my\\.app/"): the dot matches a literal dot, and the closing slash keeps a
  // sibling such as /work/my.app2 from matching.
  constexpr std::string_view kSpecial = "\\^$.|?*+()[]{}";
  std::string escaped;
  for (char c : root) {
    if (kSpecial.find(c) != std::string_view::npos)
      escaped += '\\';
    escaped += c;
  }
  return "new RegExp(" + json::Json("^" + escaped + "/").dump() + ")";
}

}  // namespace

// Keeps the baseline order and appends peers in the order given. The search covers the growing
// list, so a peer repeated in the input is dropped as well: React with peers react, d3, d3 gives
// the ten baseline entries plus one d3. A framework other than React gets the Vue list.
std::vector<std::string> default_externals(Framework framework, const std::vector<std::string>& peers) {
  std::vector<std::string> out;
  if (framework == Framework::React)
    out.assign(std::begin(kReactBaseline), std::end(kReactBaseline));
  else
    out.assign(std::begin(kVueBaseline), std::end(kVueBaseline));
  for (const std::string& peer : peers) {
    if (std::find(out.begin(), out.end(), peer) == out.end())
      out.push_back(peer);
  }
  return out;
}

std::string synthesise_vite_config_with_peers(const ViteConfigInputs& in) {
  const std::string root = path_text(in.manifest_dir);
  const std::vector<std::string> externals = default_externals(in.framework, in.peers);
  // A package that is also external comes from the host page at render time and needs no fallback.
  // The map iterates in name order, so the same input gives the same text. The version range plays
  // no part here.
  std::vector<std::string> extra_set;
  for (const auto& [name, range] : in.extra_packages) {
    if (std::find(externals.begin(), externals.end(), name) == externals.end())
      extra_set.push_back(name);
  }
  const bool react = in.framework == Framework::React;
  const css_engines::CssEngine* engine = in.css_engine;

  std::string framework_import, framework_plugin;
  if (react) {
    framework_import = "import react from '@vitejs/plugin-react';\n";
    std::string babel;
    // The plugin entries are inserted as JavaScript expressions without quoting: entries a and b
    // give ", plugins: [a, b]". The leading comma continues the babel object below, whose babelrc
    // and configFile settings keep Babel from loading configuration files found in the repository.
    if (engine && !engine->babel_plugins.empty()) {
      babel = ", plugins: [";
      for (std::size_t i = 0; i < engine->babel_plugins.size(); ++i)
        babel += (i ? ", " : "") + std::string(engine->babel_plugins[i]);
      babel += "]";
    }
    framework_plugin = "   react({ babel: { babelrc: false, configFile: false" + babel + " } }),\n";
  } else {
    framework_import = "import vue from '@vitejs/plugin-vue';\nimport vueJsx from '@vitejs/plugin-vue-jsx';\n";
    framework_plugin = "   vue(),\n   vueJsx(),\n";
  }

  std::string plugins_import, plugins_entry;
  // The module's default export is spread into the plugin list, so it has to be an iterable such
  // as an array.
  if (in.plugins_module) {
    plugins_import = "import vellumtideExtraPlugins from " + js_quote(*in.plugins_module) + ";\n";
    plugins_entry = "   ...vellumtideExtraPlugins,\n";
  }

  // Version 4 is wired in as a Vite plugin, while version 3 goes through the PostCSS setting
  // further down; the two routes are not combined.
  const bool v4 = in.tailwind_mode == TailwindMode::V4;
  const std::string tailwind_import = v4 ? "import tailwindcss from '@tailwindcss/vite';\n" : "";
  const std::string tailwind_entry = v4 ? "   tailwindcss(),\n" : "";

  std::string unocss_imports, unocss_entry;
  if (unocss_applies(in.unocss)) {
    unocss_imports = "import Unocss from 'unocss/vite';\n";
    std::vector<std::string> options;
    // A blank config is ignored, since joining it would name the manifest folder or a path made of
    // blanks rather than a file.
    if (in.unocss->config && !text::trim(*in.unocss->config).empty())
      options.push_back("configFile: " + quoted_path(in.manifest_dir / *in.unocss->config));
    std::string presets;
    // Each preset needs an import and a call that agree on the identifier: "web-fonts" gives an
    // import of presetWebFonts from '@unocss/preset-web-fonts' and the entry presetWebFonts().
    for (const std::string& preset : in.unocss->presets) {
      const std::string id = preset_identifier(preset);
      unocss_imports += "import " + id + " from '@unocss/preset-" + preset + "';\n";
      presets += (presets.empty() ? "" : ", ") + id + "()";
    }
    if (!in.unocss->presets.empty())
      options.push_back("presets: [" + presets + "]");
    unocss_entry = "   Unocss(" + (options.empty() ? "" : "{ " + text::join(options, ", ") + " }") + "),\n";
  }

  std::string engine_imports, engine_entries;
  if (engine) {
    // Import lines and plugin calls are copied verbatim, so a call may use the names that the
    // engine's own imports bring in.
    for (std::string_view line : engine->imports)
      engine_imports += std::string(line) + "\n";
    for (std::string_view call : engine->plugins)
      engine_entries += "    " + std::string(call) + ",\n";
  }

  // The entry names a constant that is written to the script under the same condition below. If
  // the two conditions differed, the configuration would fail to load with a reference to an
  // undeclared name.
  const std::string fallback_entry = extra_set.empty() ? "" : "    vtExtraPackageFallback,\n";

  // With a tsconfig.json found, the paths plugin is tied to that one project; otherwise it gets
  // the manifest folder as the place to search from. Config errors are ignored in both cases, so a
  // broken tsconfig elsewhere in the repository need not stop the build.
  const std::optional<fs::path> tsconfig = find_tsconfig(in.source_entry, in.manifest_dir);
  const std::string tsconfig_options = tsconfig
                                           ? "{ projects: [" + quoted_path(*tsconfig) + "], ignoreConfigErrors: true }"
                                           : "{ root: " + js_quote(root) + ", ignoreConfigErrors: true }";

  std::string alias_block;
  for (const BundleAlias& alias : in.aliases) {
    // A Source alias points at a shim file in the scratch folder, hence __dirname; the other kind
    // points at a target resolved against the manifest folder.
    if (alias.kind == BundleAlias::Kind::Source) {
      // Every inline alias has a shim name; none would be a program fault.
      alias_block += "      " + js_quote(alias.name) + ": resolve(__dirname, " +
                     js_quote(alias.scratch_filename_if_inline().value()) + "),\n";
    } else {
      // Node's resolve() drops a trailing slash, so a prefix alias needs it put back. With root
      // /r, the alias "@/" and target "src" give "/r/src/", and "@/button" becomes /r/src/button;
      // without the suffix it would become /r/srcbutton.
      const std::string suffix = alias.name.ends_with('/') ? " + '/'" : "";
      alias_block += "      " + js_quote(alias.name) + ": resolve(" + js_quote(root) + ", " + js_quote(alias.target) +
                     ")" + suffix + ",\n";
    }
  }
  if (!alias_block.empty())
    alias_block = "    alias: {\n" + alias_block + "    },\n";
  const std::string conditions =
      in.resolve_conditions.empty() ? "" : "    conditions: [" + joined_quoted(in.resolve_conditions) + "],\n";
  // Setting this option replaces Vite's default list, which has no '.vue', so the defaults are
  // repeated with '.vue' added. React builds keep the default by leaving the option out.
  const std::string extensions =
      react ? "" : "    extensions: ['.mjs', '.js', '.mts', '.ts', '.jsx', '.tsx', '.json', '.vue'],\n";
  std::string resolve_block;
  if (!alias_block.empty() || !conditions.empty() || !extensions.empty())
    resolve_block = "  resolve: {\n" + alias_block + conditions + extensions + "  },\n";

  // A string value here is the folder where Vite looks for a PostCSS configuration, so the scratch
  // folder is searched instead of the repository root. An engine that brings PostCSS plugins needs
  // this as much as Tailwind 3 does.
  const bool postcss = in.tailwind_mode == TailwindMode::V3 || (engine && !engine->postcss_plugins.empty());
  const std::string postcss_line = postcss ? "    postcss: __dirname,\n" : "";
  std::vector<std::string> scss_options;
  if (!in.scss_shared.empty()) {
    std::string data;
    // Quoting happens twice: each path is quoted for the Sass @use rule, and the joined text is
    // then quoted again as a JavaScript string. Vite puts this text ahead of each SCSS source,
    // which suits @use because Sass wants it before other rules; "as *" makes the members
    // available without a prefix.
    for (const std::string& shared : in.scss_shared)
      data += "@use " + quoted_path(in.manifest_dir / shared) + " as *;\n";
    scss_options.push_back("additionalData: " + js_quote(data));
  }
  if (!in.scss_load_paths.empty()) {
    std::string paths;
    for (const std::string& load : in.scss_load_paths)
      paths += (paths.empty() ? "" : ", ") + quoted_path(in.manifest_dir / load);
    // Sass's modern API reads loadPaths and its legacy API reads includePaths, so the same list is
    // given under both names.
    scss_options.push_back("loadPaths: [" + paths + "]");
    scss_options.push_back("includePaths: [" + paths + "]");
  }
  const std::string preprocessor =
      scss_options.empty()
          ? ""
          : "    preprocessorOptions: {\n      scss: { " + text::join(scss_options, ", ") + " },\n    },\n";
  std::string css_block;
  if (!postcss_line.empty() || !preprocessor.empty())
    css_block = "  css: {\n" + postcss_line + preprocessor + "  },\n";

  // Vite inserts a string define as source code, not as a string value. The quoting here just
  // carries the text into the script, so a value meant as a string must bring its own quotes, as
  // '"production"' does for NODE_ENV.
  std::string defines;
  for (const auto& [key, value] : in.defines)
    defines += "    " + js_quote(key) + ": " + js_quote(value) + ",\n";

  // From here on the order is fixed: imports, path constants, plugin constants, then the exported
  // object. The plugins array is evaluated when defineConfig is called, so the constants it names
  // must already be initialised.
  std::string out;
  out += "import { defineConfig } from 'vite';\n";
  out += framework_import + plugins_import;
  out += "import tsconfigPaths from 'vite-tsconfig-paths';\n";
  out += tailwind_import + unocss_imports + engine_imports;
  out += "import { fileURLToPath } from 'node:url';\nimport { dirname, resolve } from 'node:path';\n";
  out += "\nconst __filename = fileURLToPath(import.meta.url);\nconst __dirname = dirname(__filename);\n\n";
  out += kGuard;
  if (!extra_set.empty()) {
    out += "const VT_EXTRA_PACKAGES = new Set([" + joined_quoted(extra_set) + "]);\n";
    out += kFallbackBody;
  }
  out += "export default defineConfig({\n";
  out += kRootComment;
  out += "  root: " + js_quote(root) + ",\n";
  out += kBaseAndPublic;
  // The missing-export guard is always listed, while the pieces after it may be empty strings. The
  // fallback can stand ahead of the other plugins because it asks them through this.resolve before
  // it tries the scratch folder.
  out += "  plugins: [\n    vtMissingExportGuard,\n";
  out += fallback_entry + unocss_entry + engine_entries + framework_plugin + plugins_entry;
  out += "    tsconfigPaths(" + tsconfig_options + "),\n";
  out += tailwind_entry + "  ],\n";
  out += resolve_block + css_block;
  out += "  // The defines given with the registration follow the fixed one.\n";
  // The registration's defines come last in the object literal, where a later duplicate key wins,
  // so a registration that gives process.env.NODE_ENV replaces the fixed value.
  out += "  define: {\n    'process.env.NODE_ENV': '\"production\"',\n" + defines + "  },\n";
  out += kWorker;
  out += "  build: {\n    lib: {\n";
  // The entry is made absolute from the scratch folder, since a relative one would be looked up
  // from the root, which is the repository.
  out += "      entry: resolve(__dirname, '" + in.library_entry + "'),\n";
  out += kBuildLibTail;
  // Setting include replaces the CommonJS plugin's default, so node_modules has to be named again
  // beside the repository root.
  out += "      include: [/node_modules/, " + include_pattern(root) + "],\n";
  out += "    },\n    rollupOptions: {\n";
  out += "      external: [" + joined_quoted(externals) + "],\n";
  out += kOnLog;
  return out;
}

}  // namespace vellumtide::importer::bundler
