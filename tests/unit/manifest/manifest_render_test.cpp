/*
 * Tests for rendering a manifest to YAML and loading it back. Two table tests fix how a single
 * scalar and a literal block are written, down to the byte. Two hand-built inputs, one with most
 * fields set and one sparse, are then compared with fixture files and also written to disk, loaded
 * and checked field by field. The last test draws random values from awkward YAML fragments and
 * requires that rendering, reading and rendering again give the same bytes.
 */
#include "core/manifest/manifest_render.hpp"

#include <random>

#include <gtest/gtest.h>

#include "core/base/build_settings.hpp"
#include "core/manifest/manifest_reader.hpp"
#include "core/manifest/manifest_text.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::live_source::manifest {
namespace {

namespace fs = std::filesystem;

// Each row pairs a raw text with the exact YAML expected for it. Plain output is kept where the
// text reads back unchanged, so `1.2.3` and `1e` stay bare while `1.5` and `1e3` are quoted
// because they would read as numbers. A tab alone does not force quotes (`a<tab>b` stays plain),
// but inside a quoted text it is written as `\t`.
TEST(ManifestRender, YamlScalar) {
  struct {
    std::string_view value, want;
  } cases[] = {
      {"yes", "\"yes\""},
      {"Off", "\"Off\""},
      {"NULL", "\"NULL\""},
      {"~", "\"~\""},
      {"1.5", "\"1.5\""},
      {"1e3", "\"1e3\""},
      {"-7", "\"-7\""},
      {"inf", "\"inf\""},
      {"-Infinity", "\"-Infinity\""},
      {"NaN", "\"NaN\""},
      {".5", "\".5\""},
      {"", "\"\""},
      {"@scope/pkg", "\"@scope/pkg\""},
      {"https://esm.example/x", "\"https://esm.example/x\""},
      {" leading", "\" leading\""},
      {"trailing\u00a0", "\"trailing\u00a0\""},
      {"a\"b\\c\td\n", "\"a\\\"b\\\\c\\td\\n\""},
      // YAML refuses raw control characters, so they are written escaped
      {"a\x01", "\"a\\u0001\""},
      {"a\rb", "\"a\\rb\""},
      {"a\x7f", "\"a\\u007f\""},
      {"a\u0085", "\"a\\u0085\""},
      {"a\tb", "a\tb"},
      {"it's", "\"it's\""},
      {"src/index.tsx", "src/index.tsx"},
      {"^18.2.0", "^18.2.0"},
      {"a b-c?d", "a b-c?d"},
      {"1.2.3", "1.2.3"},
      // what the reader itself would resolve to something else than a text
      {"0x10", "\"0x10\""},
      {"0o17", "\"0o17\""},
      {".inf", "\".inf\""},
      {".nan", "\".nan\""},
      // indicators at the start, line breaks the reader sees inside
      {"- foo", "\"- foo\""},
      {"-", "\"-\""},
      {"?", "\"?\""},
      {"?x", "\"?x\""},
      {"a\u2028b", "\"a\\u2028b\""},
      {"a\u2029b", "\"a\\u2029b\""},
      {"1e", "1e"},
      {"trueish", "trueish"},
      {"caf\u00e9", "caf\u00e9"},
  };
  for (const auto& c : cases) {
    // All rows share one assertion, so the trace is what tells which value failed.
    SCOPED_TRACE(c.value);
    EXPECT_EQ(yaml_scalar(c.value), c.want);
  }
}

// The indent counts the spaces before the key, and the block's lines sit two deeper. With indent
// 2, the text `a`, blank line, `  b` gives `a` at column 4 and `b` at column 6, the blank line
// gets no padding, and the surplus line feeds at the end shrink to one. The digit in `|2` is
// relative to the key, so it is 2 at indent 0 and at indent 2 alike.
TEST(ManifestRender, PushBlockScalar) {
  struct {
    std::string_view value;
    std::size_t indent;
    std::string want;
  } cases[] = {
      {"export default 1", 2, "  k: |\n    export default 1\n"},
      {"a\n\n  b\n\n\n", 2, "  k: |\n    a\n\n      b\n"},
      {"", 4, "    k: |\n\n"},
      // the first line sets the block's indentation unless it is written out
      {"  indented\nless", 2, "  k: |2\n      indented\n    less\n"},
      {"\nafter a blank line", 0, "k: |2\n\n  after a blank line\n"},
      // what a literal block cannot carry is written quoted, with the line
      // feed the block would have kept
      {"a\r\nb", 0, "k: \"a\\r\\nb\\n\"\n"},
      {"lone\rcr", 0, "k: \"lone\\rcr\\n\"\n"},
      {"\tindented by a tab", 0, "k: \"\\tindented by a tab\\n\"\n"},
      {"bell\x07", 0, "k: \"bell\\u0007\\n\"\n"},
      {"a\u2028b", 0, "k: \"a\\u2028b\\n\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Starting from existing text shows that the function appends and leaves what is already in
    // the buffer untouched.
    std::string out = "x\n";
    push_block_scalar(out, "k", c.value, c.indent);
    EXPECT_EQ(out, "x\n" + c.want);
  }
}

// The golden test and the round trip share this input. A changed value needs the fixture updated,
// and a changed path may also need the list of files the round trip creates.
ManifestRenderInput rich_input(const std::string& cdn) {
  ManifestRenderInput in;
  in.name = "Acme: UI";
  in.framework = "vue";
  in.vue_version = "3.5.13";
  in.peers = {{"@acme/tokens", cdn + "@acme/tokens@1"}, {"dayjs", cdn + "dayjs"}};
  in.entry = "src/index.ts";
  // Ends in two line feeds on purpose: the rendered block keeps one, and the round trip expects
  // the loaded text to have none.
  in.frame_source = "export default {\n  setup() {}\n}\n\n";
  in.frame_language = "vue";
  in.frame_install = "src/install.ts";
  in.plugins_source = "import Icons from 'unplugin-icons/vite'\n\nexport default [Icons()]\n";
  in.extra_packages = {{"unplugin-icons", "^0.19.0"}, {"@iconify/json", "2"}};
  in.install.install_cwd = "packages/ui";
  in.install.package_manager = "pnpm";
  in.install.skip_install = false;
  in.install.run_install_scripts = true;
  in.install.workspace_build_command = "pnpm -r build";
  in.install.registry = {{"@acme", "https://npm.acme.test/"}};
  in.tailwind_mode = "v4";
  in.tailwind_globals_css = {"src/globals.css"};
  in.tailwind_config = "tailwind.config.js";
  in.tailwind_content = {"src/**/*.vue"};
  in.unocss_config = "uno.config.ts";
  in.unocss_presets = {"wind", "icons"};
  in.css_engine = "panda";
  in.panda_config = "panda.config.ts";
  in.css_engine_imports = {"./styled-system/styles.css"};
  in.css_engine_imports_replace_defaults = true;
  in.aliases = {{"@", {ManifestAliasTarget::Kind::Path, "src"}},
                {"virtual:theme", {ManifestAliasTarget::Kind::Source, "export default { dark: true }\n"}}};
  in.resolve_conditions = {"development"};
  in.scss_shared = {"src/vars.scss", "src/mixins.scss"};
  in.scss_load_paths = {"src"};
  // The inner quotes belong to the second value, so they have to survive rendering and loading as
  // part of the text.
  in.defines = {{"__DEV__", "false"}, {"process.env.NAME", "\"acme\""}};
  return in;
}

// Leaves the framework unset, which the round trip expects to load as React.
ManifestRenderInput minimal_input() {
  ManifestRenderInput in;
  in.name = "Button Kit";
  in.entry = "./src/index.tsx";
  in.scss_shared = {"src/one.scss"};
  in.tailwind_config = "ignored.js";  // without a mode no tailwind block
  in.install.skip_install = true;
  return in;
}

std::string golden(const std::string& name, const std::string& cdn) {
  std::string text = testing::read_text(fs::path(VELLUMTIDE_SOURCE_DIR) / "tests/fixtures/manifest" / name);
  // The search restarts at the beginning after each replacement, so the prefix put in must not
  // itself contain the placeholder, or the loop would never end. The 5 below is the length of
  // `{cdn}`.
  for (std::size_t at; (at = text.find("{cdn}")) != std::string::npos;)
    text.replace(at, 5, cdn);
  return text;
}

TEST(ManifestRender, GoldenFiles) {
  const std::string cdn(build_settings::kEsmCdnPrefix);
  EXPECT_EQ(render_manifest_yaml(rich_input(cdn)), golden("rendered_rich.yaml", cdn));
  EXPECT_EQ(render_manifest_yaml(minimal_input()), golden("rendered_minimal.yaml", cdn));
  // Pins the header's length in bytes, so an edit to its text that changes the length has to
  // update this number too.
  EXPECT_EQ(kLiveManifestHeader.size(), 568u);
}

// What is rendered loads back with the same values.
TEST(ManifestRender, RoundTripsThroughTheLoader) {
  const std::string cdn(build_settings::kEsmCdnPrefix);
  testing::TempDir dir;
  // Empty files are enough here, as the checks below compare paths and never file contents. The
  // list serves both inputs, including `src/index.tsx` and `src/one.scss` for the minimal one.
  for (const char* file : {"src/index.ts", "src/index.tsx", "src/install.ts", "src/globals.css", "tailwind.config.js",
                           "src/vars.scss", "src/mixins.scss", "src/one.scss"}) {
    fs::create_directories((dir / file).parent_path());
    testing::write_text(dir / file, "");
  }
  fs::create_directories(dir / "packages/ui");
  // Expected paths are built on the resolved directory, since the temporary directory may be
  // reached through a symbolic link and the comparisons would then differ in spelling only.
  const fs::path root = fs::canonical(dir.path());

  const ManifestRenderInput rich = rich_input(cdn);
  testing::write_text(dir / "vellumtide.yaml", render_manifest_yaml(rich));
  const Manifest m = load_manifest(dir / "vellumtide.yaml");
  EXPECT_EQ(m.name, rich.name);
  EXPECT_EQ(m.build.framework, Framework::Vue);
  EXPECT_EQ(m.vue_version, rich.vue_version);
  // The size is asserted, not just expected, because the next line indexes the list and must not
  // run when it is empty.
  ASSERT_EQ(m.peers.size(), 2u);
  EXPECT_EQ(m.peers[0].url, rich.peers[0].second);
  EXPECT_EQ(m.build.entry, root / "src/index.ts");
  // The input ended in two line feeds and the loaded text has none, so source blocks are compared
  // with a literal and not with the input's field.
  EXPECT_EQ(m.build.frame_source, "export default {\n  setup() {}\n}");
  EXPECT_EQ(m.build.frame_language, "vue");
  EXPECT_EQ(m.build.frame_install, root / "src/install.ts");
  EXPECT_EQ(m.build.plugins_source, "import Icons from 'unplugin-icons/vite'\n\nexport default [Icons()]");
  EXPECT_EQ(m.build.extra_packages, rich.extra_packages);
  EXPECT_EQ(m.install.install_cwd, "packages/ui");
  EXPECT_EQ(m.install.package_manager, "pnpm");
  EXPECT_TRUE(m.install.run_install_scripts);
  EXPECT_EQ(m.install.workspace_build_command, "pnpm -r build");
  EXPECT_EQ(m.install.registry, rich.install.registry);
  ASSERT_TRUE(m.tailwind);
  EXPECT_EQ(m.tailwind->mode, "v4");
  EXPECT_EQ(m.tailwind->config, root / "tailwind.config.js");
  ASSERT_TRUE(m.unocss);
  EXPECT_EQ(m.unocss->presets, rich.unocss_presets);
  EXPECT_EQ(m.css_engine, "panda");
  // Comes back exactly as written, unlike the Tailwind config above, which is expected as a path
  // under the manifest's directory.
  EXPECT_EQ(m.panda_config, rich.panda_config);
  EXPECT_EQ(m.css_engine_imports, rich.css_engine_imports);
  EXPECT_TRUE(m.css_engine_imports_replace_defaults);
  ASSERT_EQ(m.aliases.size(), 2u);
  EXPECT_EQ(m.aliases[0], rich.aliases[0]);
  EXPECT_EQ(m.aliases[1].target.text, "export default { dark: true }");
  EXPECT_EQ(m.resolve_conditions, rich.resolve_conditions);
  EXPECT_EQ(m.scss_shared, rich.scss_shared);
  EXPECT_EQ(m.scss_load_paths, rich.scss_load_paths);
  ASSERT_EQ(m.defines.size(), 2u);
  EXPECT_EQ(m.defines[1].value, "\"acme\"");
  // The top-level `framework:` line a Vue registration gets is the row's:
  // a manifest the tool wrote never warns.
  EXPECT_TRUE(m.warnings.empty()) << m.warnings[0].message;

  // Overwrites the first manifest in the same directory, so the source files created above serve
  // this load as well.
  testing::write_text(dir / "vellumtide.yaml", render_manifest_yaml(minimal_input()));
  const Manifest small = load_manifest(dir / "vellumtide.yaml");
  EXPECT_EQ(small.name, "Button Kit");
  EXPECT_EQ(small.build.framework, Framework::React);
  EXPECT_EQ(small.scss_shared, std::vector<std::string>{"src/one.scss"});
  EXPECT_TRUE(small.install.skip_install);
  // The minimal input does name a Tailwind config, but with no mode set nothing of it reaches the
  // loaded manifest.
  EXPECT_FALSE(small.tailwind);
  EXPECT_EQ(small.scope, std::vector<std::string>{});
  EXPECT_TRUE(small.warnings.empty());
}

// Every value, however hostile, loads back as written: random manifests are
// rendered, read back and rendered again to the same bytes, and the publish
// transforms of each give text that loads.
TEST(ManifestRender, RandomValuesLoadBackAndRenderTheSame) {
  // Each piece is complete UTF-8, so any joining of them is valid text too. Joining also forms
  // cases not listed, such as `-` followed by a space and `?`.
  const std::string_view pieces[] = {"a",  "Z",  "1",  "0x10", "0o17", ".inf", ".nan", "-",   "- ",  "?",    "? ",
                                     ":",  ": ", "#",  " #",   "'",    "\"",   "\\",   " ",   "  ",   "\t",   "\n",
                                     "\r", "\r\n", "~", "null", "yes",  "No",   "@",    "&a",  "*a",   "!t",   "|",
                                     ">",  "[",  "]",  "{",    "}",    ",",    "%",    "`",   "\x01", "\x7f", "\u0085",
                                     "\u2028", "\u2029", "\u00e9", "---", "...", "\uFEFF", "build:", "1e3", "+1"};
  // The fixed seed makes a failing round repeatable. Adding, removing or moving a draw shifts
  // every value after it.
  std::mt19937 random(2026);
  const auto value = [&](std::size_t max_pieces) {
    std::string out;
    // The extra one makes the maximum reachable and zero possible: `value(4)` joins 0 to 4 pieces,
    // so empty texts occur.
    const std::size_t count = random() % (max_pieces + 1);
    for (std::size_t i = 0; i < count; ++i)
      out += pieces[random() % std::size(pieces)];
    return out;
  };
  const auto values = [&](std::size_t max_count) {
    std::vector<std::string> out(random() % (max_count + 1));
    for (std::string& v : out)
      v = value(4);
    return out;
  };
  // The fields drawn at random, as the reader gives them back.
  const auto from_raw = [](const ManifestRaw& raw) {
    // Reads the build section without checking it, so callers must first make sure it is present,
    // as the loop below does.
    ManifestRenderInput in;
    in.name = raw.name.value_or("");
    for (const PeerRaw& peer : raw.peers)
      in.peers.emplace_back(peer.specifier, peer.url);
    in.entry = raw.build->entry.value_or("");
    in.frame_source = raw.build->frame_source;
    in.plugins_source = raw.build->plugins_source;
    in.extra_packages.insert(raw.build->extra_packages.begin(), raw.build->extra_packages.end());
    // The section may be absent, in which case both commands keep their defaults.
    if (raw.install) {
      in.install.install_command = raw.install->install_command;
      in.install.workspace_build_command = raw.install->workspace_build_command;
    }
    for (const AliasRaw& alias : raw.aliases)
      in.aliases.push_back({alias.name, {ManifestAliasTarget::Kind::Source, alias.source.value_or("")}});
    in.resolve_conditions = raw.resolve_conditions;
    in.scss_shared = StringOrVec(raw.scss_shared).into_vec();
    for (const DefineRaw& define : raw.defines)
      in.defines.emplace_back(define.key, define.value);
    return in;
  };
  for (int round = 0; round < 400; ++round) {
    ManifestRenderInput in;
    in.name = value(4);
    // The count, 0 to 2, is drawn once when the loop starts. Names are drawn independently, so
    // they can be empty or repeat.
    for (int i = random() % 3; i > 0; --i)
      in.peers.emplace_back(value(3), value(3));
    in.entry = value(4);
    // Unset in about half the rounds, and even when set the text may be empty.
    if (random() % 2)
      in.frame_source = value(8);
    if (random() % 2)
      in.plugins_source = value(8);
    for (int i = random() % 3; i > 0; --i)
      in.extra_packages.emplace(value(3), value(3));
    if (random() % 2)
      in.install.install_command = value(4);
    for (int i = random() % 3; i > 0; --i)
      in.aliases.push_back({value(3), {ManifestAliasTarget::Kind::Source, value(8)}});
    in.resolve_conditions = values(3);
    in.scss_shared = values(2);
    for (int i = random() % 3; i > 0; --i)
      in.defines.emplace_back(value(3), value(3));

    const std::string rendered = render_manifest_yaml(in);
    SCOPED_TRACE(rendered);
    ManifestRaw raw;
    ASSERT_NO_THROW(raw = read_manifest(rendered, {}));
    ASSERT_TRUE(raw.build);
    // Compares rendered text and not fields, because a block drops surplus line feeds at the end:
    // a drawn `a` with two of them may read back differently, yet must render to the same bytes.
    EXPECT_EQ(render_manifest_yaml(from_raw(raw)), rendered);
    std::string published;
    // The transforms run in sequence, the second on the first one's output, and the result must
    // still parse.
    ASSERT_NO_THROW(published = strip_ci_only_blocks(rewrite_import_seed_preamble(rendered)));
    EXPECT_TRUE(read_plain_value(published));
  }
}

}  // namespace
}  // namespace vellumtide::live_source::manifest
