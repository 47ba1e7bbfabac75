#include "core/importer/scratch_project.hpp"

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "core/backend/build_records.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/importer/scratch_toolchain.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::importer::bundler {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::read_text;
using testing::write_text;
using Texts = std::vector<std::string>;

using testing::has;

// An `npm` first on PATH that answers `npm view -- name@range version` from
// a table: a line "name@range exit stdout stderr" per scripted answer, else
// prints 1.0.0. Records every call.
struct FakeNpm {
  TempDir bin;
  ScopedEnv path{"PATH", bin.path().string() + ":/usr/bin:/bin"};
  explicit FakeNpm(const std::string& cases = "") {
    write_text(bin / "npm", "#!/bin/sh\n"
                            "echo \"$*\" >> \"" + (bin / "calls").string() + "\"\n"
                            "case \"$3\" in\n" + cases +
                            "  *) echo 1.0.0 ;;\n"
                            "esac\n");
    fs::permissions(bin / "npm", fs::perms(0755));
  }
  Texts calls() const {
    Texts out;
    if (!fs::exists(bin / "calls"))
      return out;
    const std::string text = read_text(bin / "calls");
    for (std::string_view line : text::lines(text))
      out.emplace_back(line);
    return out;
  }
};

TEST(ScratchProject, StripModuleExt) {
  struct {
    std::string in, want;
  } cases[] = {
      {"../src/index.tsx", "../src/index"}, {"../lib/index.d.ts", "../lib/index.d"}, {"../src/App.vue", "../src/App.vue"},
      {"../src/mod.mts", "../src/mod.mts"}, {"../src/.ts", "../src/.ts"},           {"a.cjs", "a"},
      {"../src/x.JS", "../src/x.JS"},       {"..", ".."},                           {"../src", "../src"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(strip_module_ext(c.in), fs::path(c.want));
  }
}

TEST(ScratchProject, EntryImportsKeepOrderAndDuplicates) {
  const auto* stylex = css_engines::lookup("stylex");
  live_source::manifest::ManifestUnocssBuild uno{.globals_css = {"./src/uno.css", "./a.css"}};
  EXPECT_EQ(compute_entry_imports(stylex, {"./a.css", "virtual:stylex.css"}, false, uno, true),
            (Texts{"virtual:stylex.css", "./a.css", "virtual:stylex.css", "virtual:uno.css", "./src/uno.css", "./a.css"}));
  EXPECT_EQ(compute_entry_imports(stylex, {"./b.css"}, true, std::nullopt, false), Texts{"./b.css"});
  EXPECT_TRUE(compute_entry_imports(nullptr, {}, false, std::nullopt, false).empty());
}

TEST(ScratchProject, DependencyMapAndPackageJson) {
  LiveBundleSpec spec;
  spec.tailwind_mode = TailwindMode::V3;
  DependencyMap deps = scratch_dependencies(spec);
  Texts names;
  for (const auto& [name, range] : deps)
    names.push_back(name);
  EXPECT_EQ(names,
            (Texts{"@vitejs/plugin-react", "autoprefixer", "postcss", "sass-embedded", "tailwindcss", "vite",
                   "vite-tsconfig-paths"}));
  EXPECT_EQ(deps["@vitejs/plugin-react"], "^5.2.0");
  EXPECT_EQ(deps["tailwindcss"], "^3.4.0");
  EXPECT_EQ(deps["vite"], "^7.3.6");

  spec = {};
  spec.framework = Framework::Vue;
  spec.extra_packages = {{"vite", "^7.4.0"}};
  spec.unocss = live_source::manifest::ManifestUnocssBuild{.presets = {"uno"}};
  spec.css_engine = css_engines::lookup("panda");
  deps = scratch_dependencies(spec);
  EXPECT_EQ(deps["@vue/compiler-sfc"], "3.5.13");
  EXPECT_EQ(deps["vite"], "^7.4.0");
  EXPECT_EQ(deps["unocss"], "^66.9.1");
  EXPECT_EQ(deps["@unocss/preset-uno"], "^66.9.1");
  EXPECT_EQ(deps["@pandacss/dev"], "^1.11.1");
  EXPECT_FALSE(deps.contains("@vitejs/plugin-react"));

  EXPECT_EQ(scratch_package_json({{"a", "^1"}, {"b", "2"}}),
            "{\n  \"name\": \"vellumtide-scratch\",\n  \"type\": \"module\",\n  \"private\": true,\n"
            "  \"devDependencies\": {\n    \"a\": \"^1\",\n    \"b\": \"2\"\n  }\n}\n");
  // A quote in a manifest value stays inside its string.
  const json::Json parsed = json::parse_strict(scratch_package_json({{"x\",\"evil", "^1\"}"}}));
  EXPECT_EQ(parsed["devDependencies"].size(), 1u);
  EXPECT_EQ(parsed["devDependencies"]["x\",\"evil"], "^1\"}");
}

TEST(ScratchProject, PinCheck) {
  runtime::Runtime rt(1);
  const DependencyMap deps = {{"@vue/compiler-sfc", "9.9.9"}, {"left-pad", "^99"}, {"vite", "^7.3.6"}};
  struct {
    std::string script, why;
    std::set<std::string> extras;
    std::optional<std::string> title, detail_start;
    std::size_t calls;
  } cases[] = {
      {"", "all resolve", {}, std::nullopt, std::nullopt, 3},
      // the first failure in name order is the one reported, though all ran
      {"  left-pad@^99) echo nope >&2; exit 1 ;;\n  vite@^7.3.6) exit 1 ;;\n", "two missing", {"left-pad"},
       "Pinned version not available on npm: left-pad@^99", "`left-pad` is one of your", 3},
      {"  left-pad@^99) echo 'npm error code ENOTFOUND' >&2; exit 1 ;;\n", "the registry unreachable", {},
       std::nullopt, std::nullopt, 3},
      {"  @vue/compiler-sfc@9.9.9) echo '  npm ERR! 404 ' >&2; exit 0 ;;\n", "blank output with exit 0",
       {"@vue/compiler-sfc"}, "Pinned version not available on npm: @vue/compiler-sfc@9.9.9",
       "Set `--vue-version` (or `vueVersion:` in your vellumtide.yaml) to a real published Vue version, e.g. `3.5.13`, "
       "or omit it to use Vellumtide's default. npm view stderr: npm ERR! 404", 3},
      {"  left-pad@^99) echo nope >&2; exit 1 ;;\n", "an extra package", {"left-pad"},
       "Pinned version not available on npm: left-pad@^99",
       "`left-pad` is one of your `build.extraPackages` entries and `^99` matches no published version.", 3},
      {"  vite@^7.3.6) printf ' \\t\\n' ; exit 0 ;;\n", "a pin of ours", {}, "Pinned version not available on npm: vite@^7.3.6",
       "Update the pin in css_engines or bundler to a range that resolves. npm view stderr: ", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    FakeNpm npm(c.script);
    try {
      rt.block_on(verify_dependency_pins(deps, c.extras));
      EXPECT_FALSE(c.title);
    } catch (const ImportError& e) {
      ASSERT_TRUE(c.title) << e.what();
      EXPECT_EQ(e.title(), *c.title);
      EXPECT_TRUE(e.detail().starts_with(*c.detail_start)) << e.detail();
      EXPECT_EQ(e.hint(), std::nullopt);
    }
    Texts calls = npm.calls();
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls.size(), c.calls);
    EXPECT_EQ(calls.front(), "view -- @vue/compiler-sfc@9.9.9 version");
  }
  // A registry that never answers costs the time-out once, not once a pin.
  {
    FakeNpm npm("  *) sleep 30 ;;\n");
    const auto start = std::chrono::steady_clock::now();
    rt.block_on(verify_dependency_pins(deps, {}, {.timeout = std::chrono::milliseconds(300)}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  }
  ScopedEnv empty("PATH", "/nonexistent");
  try {
    rt.block_on(verify_dependency_pins(deps, {}));
    FAIL() << "ran without npm";
  } catch (const ImportError& e) {
    EXPECT_EQ(e.title(), "Couldn't run `npm view` to verify devDep pins");
  }
}

TEST(ScratchProject, UnocssInPluginsSource) {
  EXPECT_TRUE(plugins_source_uses_unocss("import Unocss from 'unocss/vite';"));
  EXPECT_TRUE(plugins_source_uses_unocss("import x from \"@unocss/preset-uno\";"));
  EXPECT_TRUE(plugins_source_uses_unocss("const u = require(`unocss`);"));
  EXPECT_FALSE(plugins_source_uses_unocss("// import Unocss from 'unocss/vite';\n/* 'unocss' */"));
  EXPECT_FALSE(plugins_source_uses_unocss("import x from 'unocss-extra';"));
  EXPECT_FALSE(plugins_source_uses_unocss("unocss"));
}

struct Project {
  TempDir dir;
  fs::path root = dir / "repo";
  fs::path scratch = root / ".vellumtide-live-build" / "ds";
  FakeNpm npm;
  runtime::Runtime rt{1};
  LiveBundleSpec spec;
  explicit Project(const std::string& npm_cases = "") : npm(npm_cases) {
    fs::create_directories(scratch);
    write_text(root / "src" / "index.tsx", "export const A = 1;\n");
    spec.scratch_dir = scratch;
    spec.manifest_dir = root;
    spec.entry = root / "src" / "index.tsx";
  }
  void write() { rt.block_on(write_local_scratch_files(spec)); }
  std::string file(const std::string& name) { return read_text(scratch / name); }
};

TEST(ScratchProject, WritesTheMinimalProject) {
  Project p;
  write_text(p.scratch / "vellumtide.alias.old.0.ts", "stale");
  p.write();
  EXPECT_FALSE(fs::exists(p.scratch / "vellumtide.alias.old.0.ts"));
  const std::string entry = p.file("bundle-entry.tsx");
  EXPECT_EQ(entry,
            "// Synthesised by vellumtide — re-exports your kind:local entry.\n"
            "// Do not edit; the daemon overwrites this on every build.\n\n"
            "import './process-shim.js';\n"
            "import './index.css';\n\n"
            "export * from '../../src/index';\n");
  EXPECT_EQ(fs::file_size(p.scratch / "process-shim.js"), 295u);
  EXPECT_TRUE(fs::exists(p.scratch / "vite.config.mjs"));
  EXPECT_EQ(p.file("index.css"), "");
  EXPECT_FALSE(fs::exists(p.scratch / "postcss.config.js"));
  EXPECT_FALSE(fs::exists(p.scratch / "vellumtide-safelist.tsx"));
  EXPECT_EQ(json::parse_strict(p.file("package.json"))["devDependencies"].size(), 4u);
  EXPECT_EQ(p.npm.calls().size(), 4u);
}

TEST(ScratchProject, InlineSourcesFramesAndSafelist) {
  Project p;
  p.spec.aliases = {{BundleAlias::Kind::Source, "export * from './lib';", "@/x", 0},
                    {BundleAlias::Kind::Path, "./src", "@", 1}};
  p.spec.plugins_source = "import Unocss from 'unocss/vite';\nexport default [Unocss()];";
  p.spec.unocss_safelist = {"i-mdi:home"};
  p.spec.frame_install = "src/install.ts";
  p.spec.frame_source = "export default () => null;\n";
  p.spec.frame_language = " jsx ";
  p.spec.css_engine = css_engines::lookup("stylex");
  p.spec.css_engine_imports = {"./src/extra.css"};
  p.write();
  EXPECT_EQ(p.file("vellumtide.alias.x.0.ts"),
            "// Synthesised by vellumtide from the `@/x` entry in aliases[].source.\n"
            "// Do not edit; the daemon overwrites this on every build.\n"
            "export * from '../../lib';\n");
  EXPECT_TRUE(p.file("vellumtide.plugins.mjs").starts_with("// Synthesised by vellumtide from build.pluginsSource.\n"));
  EXPECT_EQ(p.file("bundle-entry.tsx"),
            "// Synthesised by vellumtide — re-exports your kind:local entry.\n"
            "// Do not edit; the daemon overwrites this on every build.\n\n"
            "import './process-shim.js';\n"
            "import './index.css';\n"
            "import \"virtual:stylex.css\";\n"
            "import \"../../src/extra.css\";\n"
            "import \"virtual:uno.css\";\n\n"
            "import './vellumtide-safelist.tsx';\n\n"
            "export { default as installFrame } from '../../src/install';\n"
            "export * from '../../src/index';\n"
            "export { default as frameComponent } from './import-frame.jsx';\n");
  EXPECT_TRUE(fs::exists(p.scratch / "import-frame.jsx"));
  const std::string safelist = p.file("vellumtide-safelist.tsx");
  EXPECT_TRUE(safelist.starts_with("// Synthesised by vellumtide. Do not edit; overwritten on every build.\n         //\n"));
  EXPECT_NE(safelist.find("         export const VELLUMTIDE_SAFELIST = [\n    \"-bottom-0\",\n"), std::string::npos);
  EXPECT_NE(safelist.find("    \"i-mdi:home\",\n"), std::string::npos);
  EXPECT_TRUE(safelist.ends_with("    \"z-auto\",\n];\n"));
  EXPECT_FALSE(json::parse_strict(p.file("package.json"))["devDependencies"].contains("unocss"));
  EXPECT_TRUE(has(p.file("vite.config.mjs"), "import vellumtideExtraPlugins from \"./vellumtide.plugins.mjs\";"));

  // Capitals are not a frame language; the aliases' shims of the last build go.
  p.spec.aliases.clear();
  p.spec.frame_language = "JSX";
  p.write();
  EXPECT_FALSE(fs::exists(p.scratch / "vellumtide.alias.x.0.ts"));
  EXPECT_TRUE(has(p.file("bundle-entry.tsx"), "export { default as frameComponent } from './import-frame.tsx';\n"));
}

TEST(ScratchProject, TailwindV3WritesWrapperAndPostcss) {
  Project p;
  p.spec.tailwind_mode = TailwindMode::V3;
  p.spec.tailwind_config = "tailwind.config.js";
  p.spec.tailwind_globals = {"src/globals.css"};
  write_text(p.root / "src" / "globals.css", ":root{--color-brand:#123}");
  p.write();
  EXPECT_TRUE(has(p.file("_vellumtide_tailwind.config.ts"), "    \"bg-brand\",\n"));
  EXPECT_TRUE(has(p.file("postcss.config.js"),
                  "tailwindcss({ config: \"" + (p.scratch / "_vellumtide_tailwind.config.ts").string() + "\" }),"));
  EXPECT_TRUE(p.file("index.css").starts_with("@tailwind base;\n"));
}

// The pins were checked when the toolchain was installed: a rebuild with
// the same table asks the registry nothing, so it builds offline; a changed
// table is checked again.
TEST(ScratchProject, ARebuildOfTheInstalledToolchainAsksTheRegistryNothing) {
  Project p("  *) echo 'npm error code ENOTFOUND' >&2; exit 1 ;;\n");
  p.write();  // the registry unreachable: checked nothing, and went on
  EXPECT_EQ(p.npm.calls().size(), 4u);
  write_text(p.scratch / "node_modules/.bin/vite", "");
  write_toolchain_marker(p.scratch);
  p.write();
  p.write();
  EXPECT_EQ(p.npm.calls().size(), 4u);
  p.spec.tailwind_mode = TailwindMode::V4;
  p.write();
  EXPECT_EQ(p.npm.calls().size(), 10u);
}

TEST(ScratchProject, AFailedPinCheckWritesNoPackageJson) {
  Project p("  vite@*) exit 1 ;;\n");
  EXPECT_THROW(p.write(), ImportError);
  EXPECT_TRUE(fs::exists(p.scratch / "bundle-entry.tsx"));
  EXPECT_FALSE(fs::exists(p.scratch / "package.json"));
  EXPECT_FALSE(fs::exists(p.scratch / "vite.config.mjs"));
}

}  // namespace
}  // namespace vellumtide::importer::bundler
