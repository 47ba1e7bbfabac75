/*
 * Tests two scans that compare what an app relies on with what its bundle carries: font families
 * with no `@font-face`, and files in a `public/` folder. The font scan speaks up when the
 * repository itself shows signs of shipping fonts, so its tests plant or withhold such files in a
 * temporary folder and then vary the CSS. The helpers that pick and normalise family names come
 * first. The folder tests deal with links and with the limit on counting.
 */
#include "core/importer/diagnostics/font_scans.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp.hpp"

namespace vellumtide::importer::bundler {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

using testing::has;

TEST(FontScans, FamilyNames) {
  EXPECT_EQ(first_family(" 'Material Icons' , serif"), "Material Icons");
  // Both layers of quotes are peeled off but the double space stays; collapsing spaces is left to
  // normalise_family.
  EXPECT_EQ(first_family("\"'Brand  Sans'\""), "Brand  Sans");
  // The first entry alone is judged: a var() there gives no name, and the `serif` behind it is not
  // taken instead.
  EXPECT_EQ(first_family("var(--font-sans), serif"), std::nullopt);
  EXPECT_EQ(first_family(" , x"), std::nullopt);
  EXPECT_EQ(first_family("''"), std::nullopt);
  EXPECT_EQ(normalise_family("'Brand \t Sans'"), "brand sans");
  // System families normalise to an empty string, which marks them as nothing to look for.
  EXPECT_EQ(normalise_family("System-UI"), "");
  EXPECT_EQ(normalise_family("BlinkMacSystemFont"), "");
}

struct Repo {
  TempDir dir;
  // `sheets` says whether external stylesheets are configured. It does not silence the warning but
  // adds a closing caution to it.
  std::optional<BuildWarning> scan(const std::string& css, std::vector<std::string> fonts = {}, bool sheets = false) {
    return scan_missing_font_faces(css, dir.path(), fonts, sheets);
  }
};

TEST(FontScans, MissingFamiliesNeedEvidence) {
  const std::string icons = ".i{font-family:'Material Icons'}";
  {
    Repo repo;
    // Fonts and styles under node_modules, dist and .git are no evidence about the app itself, so
    // each of these decoys must be ignored.
    write_text(repo.dir / "node_modules" / "x" / "a.woff2", "");
    write_text(repo.dir / "dist" / "b.ttf", "");
    write_text(repo.dir / ".git" / "c.css", "@font-face{}");
    write_text(repo.dir / "src" / "App.TSX", "@font-face");  // extension case matters for sources
    EXPECT_EQ(repo.scan(icons), std::nullopt);
  }
  Repo repo;
  // Unlike source files, a font file counts whatever the case of its extension.
  write_text(repo.dir / "fonts" / "MaterialIcons.WOFF2", "");
  const auto w = repo.scan(icons);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->code, "font_family_not_bundled");
  EXPECT_TRUE(w->message.starts_with("The CSS asks for 1 font family that no `@font-face` in the bundle declares: "
                                     "Material Icons. The app"));
  EXPECT_TRUE(w->message.ends_with("against a full URL."));
  EXPECT_TRUE(w->message.ends_with("so check before acting.") == false);
  EXPECT_TRUE(repo.scan(icons, {}, true)->message.ends_with(
      " One of your `stylesheets:` entries may already supply these; the build cannot see inside an external "
      "stylesheet, so check before acting."));

  // The font file written above is still in place, so each row must be quiet for the reason in
  // `why` and not for lack of evidence.
  struct {
    std::string css, why;
    std::vector<std::string> fonts;
  } quiet[] = {
      {"a{font-family:system-ui, sans-serif}b{font-family:var(--font-sans)}c{font-family:inherit}", "generic only", {}},
      {"@font-face{font-family:'Brand Sans';src:url(x.woff2)}a{font-family: brand  sans, serif}", "declared face", {}},
      {"@font-face{font-family:'Ghost'}", "a face block is no use", {}},
      {"a{font-family:Inter}b{font-family:'JetBrains Mono'}", "always declared", {}},
      {"a{font-family:'ACME  Grotesk'}", "manifest fonts", {"acme grotesk"}},
      {"a{font: 12px var(--f)}b{font: menu}", "shorthand without a family", {}},
  };
  for (const auto& c : quiet) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(repo.scan(c.css, c.fonts), std::nullopt);
  }
  // In the shorthand the family begins after the size and line height, so style, weight and
  // `14px/1.5` are skipped.
  EXPECT_TRUE(has(repo.scan("a{font: italic 700 14px/1.5 Georgia, serif}")->message, ": Georgia. "));

  // The names go in from last to first, so the ordered list in the message shows that it is
  // sorted. Eight are shown and `ifont` becomes `+1 more`.
  std::string nine;
  for (char c : std::string("ihgfedcbA"))
    nine += std::string(".x{font-family:") + c + "font}";
  const auto many = repo.scan(nine);
  EXPECT_TRUE(has(many->message, "asks for 9 font families that"));
  EXPECT_TRUE(has(many->message, ": Afont, bfont, cfont, dfont, efont, ffont, gfont, hfont, +1 more. The app"));
}

TEST(FontScans, SourceMentioningAFaceIsEvidence) {
  Repo repo;
  // No font file exists in this repository, so the text of this one source must serve as evidence.
  // It need not name the family asked for: it mentions Inter while the CSS wants Roboto.
  write_text(repo.dir / "src" / "layout.tsx", "import { Inter } from 'next/font/google';");
  EXPECT_TRUE(repo.scan("a{font-family:Roboto}"));
}

TEST(FontScans, PublicFolder) {
  TempDir dir;
  EXPECT_EQ(scan_skipped_public_dir(dir.path()), std::nullopt);
  fs::create_directories(dir / "public" / "sub");
  // Large enough to notice if the link to it were followed, and the loop below would send the walk
  // back to the folder above `public`.
  write_text(dir / "elsewhere.txt", std::string(5000, 'x'));
  fs::create_symlink(dir / "elsewhere.txt", dir / "public" / "link.txt");
  fs::create_symlink(dir.path(), dir / "public" / "loop");
  EXPECT_EQ(scan_skipped_public_dir(dir.path()), std::nullopt);  // folders and links only
  for (int i = 0; i < 3; ++i)
    write_text(dir / "public" / "sub" / ("f" + std::to_string(i)), std::string(1000, 'x'));
  const auto w = scan_skipped_public_dir(dir.path());
  ASSERT_TRUE(w);
  EXPECT_EQ(w->code, "public_dir_not_bundled");
  // The count of 3 leaves out both links, and 3,000 bytes round to 0.0 MB.
  EXPECT_TRUE(w->message.starts_with("The repo's `public/` directory (3 files, 0.0 MB) is not part of the bundle."));
  EXPECT_TRUE(has(w->message, "one \u2014 `<img src=\"/logo.svg\">` \u2014 resolves"));

  TempDir linked;
  // Here `public` is itself a link, which is followed, unlike the links found inside it.
  fs::create_symlink(dir / "public", linked / "public");
  EXPECT_TRUE(scan_skipped_public_dir(linked.path()));
}

TEST(FontScans, PublicFolderCountStopsAtItsLimit) {
  TempDir dir;
  fs::create_directories(dir / "public");
  // Ten files more than the limit of 20,000, so the message has to say `at least`. Each temporary
  // stream creates an empty file and closes it at the end of the statement, so open handles do not
  // pile up.
  for (int i = 0; i < 20'010; ++i)
    std::ofstream(dir / "public" / std::to_string(i));
  EXPECT_TRUE(scan_skipped_public_dir(dir.path())->message.starts_with(
      "The repo's `public/` directory (at least 20000 files, 0.0 MB)"));
}

}  // namespace
}  // namespace vellumtide::importer::bundler
