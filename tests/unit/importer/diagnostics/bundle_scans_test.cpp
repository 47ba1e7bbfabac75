/*
 * Checks the warnings raised by reading a finished bundle beside the repository it came from:
 * stylesheets imported for their side effects that never arrived, exports with no scope, icon
 * components with no glyph source, and default imports from packages that lack one. The single
 * scans return an optional warning, while scan_manifest_aware_warnings runs several over one input
 * struct and returns a list. DroppedRepo writes a small package to disk for the CSS import cases.
 * The other tests pass strings directly and probe each threshold from both sides.
 */
#include "core/importer/diagnostics/bundle_scans.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp.hpp"

namespace vellumtide::importer::bundler {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;
using Texts = std::vector<std::string>;

using testing::has;

// Holds four declarations, the total that the `2 of its 4` message below counts against.
const std::string kButtonCss = ".btn{color:red;padding:4px;margin:0;border:none}";

// A repository whose package `ui` imports ./button.css for its side effects.
struct DroppedRepo {
  TempDir dir;
  // Built from `dir`, so it must stay declared after it: members are initialised in declaration
  // order.
  fs::path root = dir / "repo";
  // `side_effects` is raw JSON spliced in behind the name, so it must be empty or begin with a
  // comma.
  explicit DroppedRepo(const std::string& side_effects, const std::string& css = kButtonCss) {
    write_text(root / "packages/ui/package.json", "{\"name\":\"ui\"" + side_effects + "}");
    // Of these imports, just ./button.css is a bare relative import of a plain stylesheet. The
    // others are commented out, bound to a name, a CSS module, or a package path.
    write_text(root / "packages/ui/src/index.js",
               "// import './commented.css';\nimport './button.css';\nimport styles from './bound.css';\n"
               "import './theme.module.css';\nimport 'pkg/styles.css';\nexport const Button = 1;\n");
    write_text(root / "packages/ui/src/button.css", css);
    write_text(root / "packages/ui/src/bound.css", kButtonCss);
    write_text(root / "packages/ui/src/theme.module.css", kButtonCss);
    write_text(root / "packages/ui/src/commented.css", kButtonCss);
  }
  std::optional<BuildWarning> scan(const std::string& bundle_css) {
    // With no entry source given, the search for imports starts at the index.js file itself.
    return scan_dropped_css_imports(bundle_css, root, root / "packages/ui/src/index.js", std::nullopt);
  }
};

TEST(BundleScans, DroppedCssImports) {
  // Differs from the source in case and spacing, yet `COLOR: red` must still match `color:red`,
  // giving two of four.
  const std::string partial = ".btn{COLOR: red;padding:4px}";
  {
    DroppedRepo repo(R"(,"sideEffects":["*.css"])");
    const auto w = repo.scan(partial);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->code, "css_import_dropped");
    EXPECT_TRUE(w->message.starts_with("`packages/ui/src/./button.css` is imported for its side effects, but only 2 of "
                                       "its 4 declarations reached the bundle"))
        << w->message;
    EXPECT_TRUE(has(w->message, "`packages/ui/package.json` declares a `sideEffects` field"));
    // The entry source's relative literals are the starting files instead.
    EXPECT_TRUE(scan_dropped_css_imports(partial, repo.root, "/nowhere.js", "export * from './packages/ui/src/index.js';"));
    // A given entry source wins over the entry path: this one holds no relative literal, so the
    // real index.js passed beside it is not searched.
    EXPECT_FALSE(scan_dropped_css_imports(partial, repo.root, repo.root / "packages/ui/src/index.js", "export {};"));
  }
  // The warning above needs a field that names the stylesheets but not index.js, the script that
  // imports them. Here the script is listed too, the field is missing, it is `true`, or `*`
  // matches everything; a bare string instead of an array is silent as well.
  for (const std::string covered : {R"(,"sideEffects":["*.css","./src/index.js"])", "", R"(,"sideEffects":true)",
                                    R"(,"sideEffects":["*"])", R"(,"sideEffects":"*.css")"}) {
    SCOPED_TRACE(covered);
    EXPECT_EQ(DroppedRepo(covered).scan(partial), std::nullopt);
  }
  EXPECT_EQ(DroppedRepo(R"(,"sideEffects":false)").scan(".BTN { color : red ; padding:4px;margin:0;border:none}"),
            std::nullopt);
  // The bundle is empty while bound.css, theme.module.css and commented.css each hold four
  // declarations, so silence here also shows that those three imports are not judged.
  EXPECT_EQ(DroppedRepo(R"(,"sideEffects":false)", ".a{x:1;y:2}").scan(""), std::nullopt);  // two declarations

  std::string fifty = ".a{";
  for (int i = 0; i < 50; ++i)
    fifty += "p" + std::to_string(i) + ":1;";
  fifty += "}";
  std::string first_forty = ".a{";
  for (int i = 0; i < 40; ++i)
    first_forty += "p" + std::to_string(i) + ":1;";
  // 40 of 50 declarations, or 80%, counts as having arrived, whereas 1 of 50 does not.
  EXPECT_EQ(DroppedRepo(R"(,"sideEffects":false)", fifty).scan(first_forty + "}"), std::nullopt);
  EXPECT_TRUE(DroppedRepo(R"(,"sideEffects":false)", fifty).scan(".a{p0:1}"));
}

TEST(BundleScans, ScopeEmptyAndDriver) {
  const std::optional<std::string_view> no_css;
  ManifestScanInputs in{.js = "", .css = no_css, .manifest_dir = "/nonexistent", .entry = "/nonexistent/a.js"};
  // `cn` starts with a small letter, so it is left out of the component count and the message
  // speaks of two names.
  in.exports = {"Button", "Card", "cn"};
  auto w = scan_manifest_aware_warnings(in);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].code, "scope_empty");
  EXPECT_TRUE(has(w[0].message, "The bundle exports 2 name(s) that look like components"));
  EXPECT_TRUE(w[0].message.ends_with("Exports: `Button`, `Card`."));
  // Eight names overflow the list in the message: A to F are shown and the last two become `2
  // more`.
  in.exports = {"A", "B", "C", "D", "E", "F", "G", "H"};
  EXPECT_TRUE(scan_manifest_aware_warnings(in)[0].message.ends_with("`F`, \u2026 and 2 more."));
  // A namespace stands in for an empty scope and silences the warning. It is reset afterwards so
  // that the next step depends on `scope` alone.
  in.scope_namespace = "DS";
  EXPECT_TRUE(scan_manifest_aware_warnings(in).empty());
  in.scope_namespace.reset();
  in.scope = {"Icon"};  // no CSS: the icon scan still runs
  w = scan_manifest_aware_warnings(in);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].code, "icon_source_not_bundled");
  in.font_families = {"Material Icons"};
  EXPECT_TRUE(scan_manifest_aware_warnings(in).empty());
}

TEST(BundleScans, IconNamesAndExits) {
  // The prefixes accepted before `Icon`, which are X, Ui and Tab, begin with a single capital.
  // `MD` has two and `icon` has none; `Apple` is refused as well, and so is a name that merely
  // starts with Icon.
  for (const std::string name : {"Icon", "XIcon", "UiIcon", "TabIcon"})
    EXPECT_TRUE(scan_missing_icon_source("", std::nullopt, {name}, false)) << name;
  for (const std::string name : {"IconButton", "AppleIcon", "MDIcon", "iconIcon"})
    EXPECT_FALSE(scan_missing_icon_source("", std::nullopt, {name}, false)) << name;
  const Texts five = {"AIcon", "BIcon", "CIcon", "DIcon", "EIcon"};
  // Five names match, but the message shows the first four.
  EXPECT_TRUE(has(scan_missing_icon_source("", std::nullopt, five, false)->message, "(AIcon, BIcon, CIcon, DIcon) but"));
  EXPECT_FALSE(scan_missing_icon_source("", std::nullopt, five, true));
  // Each sheet offers a place glyphs could come from: a font face, an icon custom property, or an
  // inline SVG mask or background, quoted or not.
  for (const std::string css : {"@font-face{}", ".i{--un-icon:url(x)}", ".i{mask-image:url(\"data:image/svg+xml;x\")}",
                                ".i{background-image: url(data:image/svg+xml,x)}"})
    EXPECT_FALSE(scan_missing_icon_source("", css, {"Icon"}, false)) << css;

  std::string paths;
  for (int i = 0; i < 39; ++i)
    paths += "d:\"M0 0\",";
  // Wider than the 1,024-byte window of the own-glyph test, so the two results below differ
  // through the number of path literals alone.
  const std::string far(2000, ' ');
  EXPECT_TRUE(scan_missing_icon_source(paths + far + "Icon", std::nullopt, {"Icon"}, false));  // 39: own-glyph test
  EXPECT_FALSE(scan_missing_icon_source(paths + "d:\"M1 1\"" + far + "Icon", std::nullopt, {"Icon"}, false));  // 40
  // Within 1,024 bytes of the minifier's local name for the export.
  const std::string js = "function q(){return h(\"path\",{d:\"M12 2L2 7\"})}" + std::string(900, ' ') + "export { q as Icon };";
  EXPECT_TRUE(icon_component_draws_its_own_glyphs(js, {"Icon"}));
  EXPECT_FALSE(icon_component_draws_its_own_glyphs("d:\"M1 1\"" + far + "export { q as Icon };", {"Icon"}));
  // A quote and M count when a digit, minus, dot or space follows, so `"Mx` at 12 and the bare
  // `"M` at the end are refused. A closing quote can match too, as at 3 and 9.
  EXPECT_EQ(svg_path_literal_offsets("\"M1\"M-\"M.\"M \"Mx\"M"), (std::vector<std::size_t>{0, 3, 6, 9}));
}

TEST(BundleScans, ExternalDefaultImports) {
  auto w = scan_external_default_imports("import V from 'vue';", {});
  ASSERT_TRUE(w);
  EXPECT_EQ(w->code, "external_default_import");
  EXPECT_TRUE(w->message.starts_with("The bundle takes a default import from `vue` \u2014 a package the canvas resolves to"));
  EXPECT_TRUE(has(w->message, "fails at load with \"The requested module 'vue' does not provide an export named 'default'\" "
                              "and no component renders. It exports named bindings only."));
  // The message names vue first although the bundle imports it second, so the order does not come
  // from the text. A default import joined with named ones, and a `from` with no space after it,
  // are both read.
  w = scan_external_default_imports("import cva from\"class-variance-authority\";import V,{ref} from 'vue';", {});
  EXPECT_TRUE(w->message.starts_with("The bundle takes a default import from `vue`, `class-variance-authority` \u2014 "
                                     "packages the canvas resolve to"));
  EXPECT_TRUE(has(w->message, "They export named bindings only."));
  // Named and namespace imports load without a `default` export, so neither is reported.
  EXPECT_FALSE(scan_external_default_imports("import {ref} from 'vue';import * as V from \"vue\";", {}));
  EXPECT_FALSE(scan_external_default_imports("import V from 'vue';", {"vue"}));
  // The import is 20 bytes long. Ending at byte 65,550 it lies past the part that is read, while
  // ending at 65,520 it is still found.
  EXPECT_FALSE(scan_external_default_imports(std::string(65'530, ' ') + "import V from 'vue';", {}));
  EXPECT_TRUE(scan_external_default_imports(std::string(65'500, ' ') + "import V from 'vue';", {}));
}

}  // namespace
}  // namespace vellumtide::importer::bundler
