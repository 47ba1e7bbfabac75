/*
 * Checks the code that carries stylesheets and inline modules over to a scratch folder two levels
 * below the repository root. Relative references in CSS, engine import specifiers and JavaScript
 * literals must be rewritten so that they still reach the same target from there. The first three
 * tests work on strings and made-up paths; the later ones write real files through `SheetRepo`.
 * Those cover the index stylesheet, which copies sheet text in V3 and None mode but imports sheets
 * by path in V4, and the collecting of theme colour names.
 */
#include "core/importer/stylesheet_entry.hpp"

#include <gtest/gtest.h>

#include "core/manifest/utility_surface.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::importer::bundler {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

const std::string kV3Head = "@tailwind base;\n@tailwind components;\n@tailwind utilities;\n\n";

TEST(StylesheetEntry, RebasesRelativeReferences) {
  const fs::path sheet = "/repo/src/styles/globals.css";
  const fs::path scratch = "/repo/.vellumtide-live-build/ds";
  // Results are relative to the scratch folder, not to the sheet. `../fonts/a.woff2` from
  // `/repo/src/styles` is `/repo/src/fonts/a.woff2`, and two steps up from the scratch folder
  // reach `/repo`, which gives `../../src/fonts/a.woff2`. A bare name is relative inside `url()`,
  // but in a quoted `@import` it is a package name and stays.
  struct {
    std::string_view in, want;
  } cases[] = {
      {"a{src:url(../fonts/a.woff2)}", "a{src:url(../../src/fonts/a.woff2)}"},
      {"b{background:url( './img/bg.png' )}", "b{background:url('../../src/styles/img/bg.png')}"},
      {"@import './theme.css';", "@import '../../src/styles/theme.css';"},
      {"@import\"./t.css\";", "@import\"../../src/styles/t.css\";"},
      {"@import url(./a.css);", "@import url(../../src/styles/a.css);"},
      {"url(x.png)", "url(../../src/styles/x.png)"},
      {"url(../../../../x.png)", "url(../../../x.png)"},  // the surplus ".." stops at the root
      {"url(../../.vellumtide-live-build/ds/x.png)", "url(./x.png)"},
      // kept exactly, spacing included
      {"url(#grad)", "url(#grad)"},
      {"url(/logo.svg)", "url(/logo.svg)"},
      {"url(//cdn.example/x.png)", "url(//cdn.example/x.png)"},
      {"url(https://cdn.example/x.png)", "url(https://cdn.example/x.png)"},
      {"url( 'data:,x' )", "url( 'data:,x' )"},
      {"url()", "url()"},
      {"url('') @import '';", "url('') @import '';"},
      {"url( )", "url( )"},
      {"@import 'tailwindcss';", "@import 'tailwindcss';"},
      {"@import 'pkg/theme.css';", "@import 'pkg/theme.css';"},
      {"image-url(x.png) myurl(x) URL(x.png) -url(x) _url(x)", "image-url(x.png) myurl(x) URL(x.png) -url(x) _url(x)"},
      // an unclosed quote ends url rebasing for the rest
      {"url('a.png) url(b.png)", "url('a.png) url(b.png)"},
      {"url(a.png) url('b.png) url(c.png)", "url(../../src/styles/a.png) url('b.png) url(c.png)"},
      // an unclosed import quote stops imports only
      {"@import 'x.css; url(y.png)", "@import 'x.css; url(../../src/styles/y.png)"},
      {"/* url(./c.png) */", "/* url(../../src/styles/c.png) */"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(rebase_css_relative_urls(c.in, sheet, scratch), c.want);
  }
}

TEST(StylesheetEntry, RelativePathsAndSpecifiers) {
  const fs::path scratch = "/repo/.vellumtide-live-build/ds";
  EXPECT_EQ(pathdiff_from(scratch, "/repo/src/fonts/a.woff2"), "../../src/fonts/a.woff2");
  EXPECT_EQ(pathdiff_from(scratch, "/repo/.vellumtide-live-build/ds/x.js"), "x.js");
  EXPECT_EQ(pathdiff_from(scratch, scratch), "");
  // The comparison goes by path parts: `//` and `.` vanish, but `..` is kept as a part. After the
  // shared `/a/b`, one step leaves `c`, and `d/../e` follows unresolved.
  EXPECT_EQ(pathdiff_from("/a//b/./c", "/a/b/d/../e"), "../d/../e");
  EXPECT_EQ(pathdiff_from("rel/x", "/abs/y"), "/abs/y");

  // Specifiers starting with `./` or `../` are taken from the repository root, here `/repo`. A
  // target inside the scratch folder gets a leading `./`, since a bare `x.css` would read as a
  // package name. The others pass through, `.` and `..` included.
  struct {
    std::string_view spec, want;
  } cases[] = {
      {"./src/theme.css", "../../src/theme.css"},
      {"../shared/a.css", "../../../shared/a.css"},
      {"./", "../.."},
      {"./.vellumtide-live-build/ds/x.css", "./x.css"},
      {"virtual:stylex.css", "virtual:stylex.css"},
      {"@acme/ui/styles.css", "@acme/ui/styles.css"},
      {"..", ".."},
      {".", "."},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    EXPECT_EQ(resolve_engine_import_spec(scratch, "/repo", c.spec), c.want);
  }
}

TEST(StylesheetEntry, RewritesRelativeLiteralsInInlineModules) {
  const fs::path scratch = "/repo/.vellumtide-live-build/ds";
  // A quoted literal counts by its `./` or `../` start, not by being an import, so the plain
  // `"./data.json"` is rewritten too. A template literal is left alone once it holds `${`, and
  // comments are skipped.
  struct {
    std::string_view in, want;
  } cases[] = {
      {"import a from './a';", "import a from '../../a';"},
      {"const p = \"./data.json\";", "const p = \"../../data.json\";"},
      {"const t = `./x/${name}.js`;", "const t = `./x/${name}.js`;"},
      {"const t = `./x.js`;", "const t = `../../x.js`;"},
      {"// see ./README\n/* './b' */ x", "// see ./README\n/* './b' */ x"},
      {"import b from '../b'", "import b from '../../../b'"},
      {"import c from 'pkg'; import d from '.'", "import c from 'pkg'; import d from '.'"},
      {"import e from './e", "import e from '../../e"},  // stays unterminated
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(rewrite_relative_specifiers(c.in, scratch, "/repo"), c.want);
  }
}

struct SheetRepo {
  TempDir dir;
  // Built from `dir`, so it must stay declared after it; `scratch` depends on `root` in the same
  // way.
  fs::path root = dir / "repo";
  fs::path scratch = root / ".vellumtide-live-build" / "ds";
  fs::path sheet(const std::string& relative, const std::string& text) {
    write_text(root / relative, text);
    return root / relative;
  }
};

TEST(StylesheetEntry, V3AndNoneCopyReadableStylesheets) {
  SheetRepo repo;
  const fs::path first = repo.sheet("src/styles/globals.css", "a{src:url(../fonts/a.woff2)}");
  const fs::path missing = repo.root / "src" / "missing.css";
  EXPECT_EQ(synthesise_index_css_inner(repo.root, repo.scratch, {}, TailwindMode::None), "");
  EXPECT_EQ(synthesise_index_css_inner(repo.root, repo.scratch, {}, TailwindMode::V3), kV3Head);
  // A copied sheet is headed by a comment naming its source, and its references are rebased. A
  // missing file adds nothing, whether it stands first or last in the list.
  const std::string copied = "/* from " + first.string() + " */\na{src:url(../../src/fonts/a.woff2)}\n";
  EXPECT_EQ(synthesise_index_css_inner(repo.root, repo.scratch, {first, missing}, TailwindMode::V3), kV3Head + copied);
  EXPECT_EQ(synthesise_index_css_inner(repo.root, repo.scratch, {missing, first}, TailwindMode::None), copied);
  // The byte 0xFF never occurs in UTF-8, so the sheet is dropped whole, without even its heading
  // comment.
  const fs::path not_utf8 = repo.sheet("bad.css", "a{content:'\xff'}");
  EXPECT_EQ(synthesise_index_css_inner(repo.root, repo.scratch, {not_utf8}, TailwindMode::None), "");
}

TEST(StylesheetEntry, V4ImportsByPath) {
  SheetRepo repo;
  const fs::path first = repo.sheet("a.css", ":root{--color-brand:#123}");
  const fs::path second = repo.sheet("b.css", "@import 'tailwindcss';");
  const fs::path missing = repo.root / "gone.css";
  // `brand` comes from `--color-brand` in the first sheet: V4 still reads the sheets for colours
  // though it does not copy them.
  const std::string surface = utility_surface::source_inline_directives({"brand"});

  // The second stylesheet imports Tailwind itself; no `src` folder.
  EXPECT_EQ(synthesise_index_css_inner(repo.root, repo.scratch, {first, second, missing}, TailwindMode::V4),
            "@import \"" + first.string() + "\";\n@import \"" + second.string() + "\";\n@import \"" +
                missing.string() + "\";\n" + surface);

  // A file named `src` is not a source folder; a folder is.
  write_text(repo.root / "src", "");
  // No sheet here imports Tailwind, so that import is put in front. In V4 a missing file is still
  // imported, unlike in the copying modes.
  EXPECT_EQ(synthesise_index_css_inner(repo.root, repo.scratch, {first}, TailwindMode::V4),
            "@import \"tailwindcss\";\n@import \"" + first.string() + "\";\n" + surface);
  fs::remove(repo.root / "src");
  fs::create_directories(repo.root / "src");
  EXPECT_EQ(synthesise_index_css_inner(repo.root, repo.scratch, {missing}, TailwindMode::V4),
            "@import \"tailwindcss\";\n@import \"" + missing.string() + "\";\n@source \"" +
                (repo.root / "src").string() + "/**/*.{ts,tsx,js,jsx}\";\n" +
                utility_surface::source_inline_directives({}));
}

TEST(StylesheetEntry, V4EscapesQuotesAndLineBreaksInPaths) {
  SheetRepo repo;
  const fs::path odd = repo.root / "we\"ird\nname" / "g.css";
  // In a CSS string a line break is written as the hex escape `\a `; the space ends the escape and
  // is not part of the name. The folder is never created, since the import line needs no readable
  // file.
  const std::string text = synthesise_index_css_inner(repo.root, repo.scratch, {odd}, TailwindMode::V4);
  EXPECT_NE(text.find("@import \"" + repo.root.string() + "/we\\\"ird\\a name/g.css\";\n"), std::string::npos) << text;
}

TEST(StylesheetEntry, HarvestThemeColors) {
  SheetRepo repo;
  const fs::path a = repo.sheet("a.css", "--color-brand: red; --color-ink: #000;");
  const fs::path b = repo.sheet("b.css", "--color-brand: blue; --color-accent: var(--color-ink);");
  // Names come out sorted and without repeats: `brand` is declared in both sheets, and the missing
  // path between them is passed over.
  EXPECT_EQ(harvest_theme_colors({a, repo.root / "missing.css", b}), (std::vector<std::string>{"accent", "brand", "ink"}));
  EXPECT_TRUE(harvest_theme_colors({}).empty());
}

}  // namespace
}  // namespace vellumtide::importer::bundler
