/*
 * Tests the expansion of a utility table into a sorted list of class names, and the renderings of
 * that list for Tailwind 4, Tailwind 3 and UnoCSS. Two scanners are tested beside it, one finding
 * theme colour names in CSS and one finding icon tokens in source text; names of these kinds are
 * the extra input of the expansion and of the UnoCSS rendering. An unreadable table must give an
 * empty list and one log line, not an exception.
 */
#include "core/manifest/utility_surface.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/base/logging.hpp"
#include "core/base/text.hpp"

namespace vellumtide::importer::utility_surface {
namespace {

using List = std::vector<std::string>;

bool has(const List& list, std::string_view name) { return std::find(list.begin(), list.end(), name) != list.end(); }

TEST(UtilitySurface, ExpandedClasses) {
  const List classes = expanded_classes({});
  // Ends the test on a mismatch, because the next check steps five elements into the list.
  ASSERT_EQ(classes.size(), 3149u);
  EXPECT_EQ(List(classes.begin(), classes.begin() + 5),
            (List{"-bottom-0", "-bottom-0.5", "-bottom-1", "-bottom-1.5", "-bottom-10"}));
  EXPECT_EQ(classes.back(), "z-auto");
  EXPECT_TRUE(std::is_sorted(classes.begin(), classes.end()));
  // In a sorted list duplicates can only be neighbours, so finding no equal pair proves the names
  // unique.
  EXPECT_EQ(std::adjacent_find(classes.begin(), classes.end()), classes.end());
  for (std::string_view in : {"m-auto", "inset-auto", "-m-px", "-inset-full", "p-10", "bg-transparent",
                              "border-rose-950", "w-11/12", "grow-0", "subpixel-antialiased"}) {
    SCOPED_TRACE(in);
    EXPECT_TRUE(has(classes, in));
  }
  // Negation applies neither to `auto` nor to all prefixes: `-m-px` is in the list above,
  // `-m-auto` and `-p-4` are not. `text-brand` appears only once the theme colour is passed in, as
  // below.
  for (std::string_view out : {"-m-auto", "-top-auto", "-p-4", "ring-red-500", "text-brand"}) {
    SCOPED_TRACE(out);
    EXPECT_FALSE(has(classes, out));
  }

  const List brand = expanded_classes({"brand"});
  // A new theme colour adds 3161 - 3149 = 12 classes. `red-500` adds 12 - 3 = 9, as three of its
  // names are in the list without it.
  EXPECT_EQ(brand.size(), 3161u);
  EXPECT_TRUE(has(brand, "text-brand") && has(brand, "shadow-brand") && has(brand, "caret-brand"));
  EXPECT_EQ(expanded_classes({"red-500"}).size(), 3158u);  // text/bg/border-red-500 exist already
}

TEST(UtilitySurface, Renderings) {
  const std::string v4 = source_inline_directives({});
  EXPECT_TRUE(v4.starts_with("\n/* Vellumtide: utilities a state's JSX may use. State source lives in\n"
                             "   Convex, so Tailwind's content scan never sees it — without these\n"
                             "   the classes resolve to nothing. See importer/utility_surface. */\n"
                             "@source inline(\"-bottom-0\");\n"));
  EXPECT_NE(v4.find("\n@source inline(\"p-4\");\n"), std::string::npos);
  EXPECT_TRUE(v4.ends_with("@source inline(\"z-auto\");\n"));

  const std::string v3 = v3_safelist_entries({});
  EXPECT_TRUE(v3.starts_with("    \"-bottom-0\",\n    \"-bottom-0.5\",\n"));
  EXPECT_NE(v3.find("\n    \"p-4\",\n"), std::string::npos);
  EXPECT_TRUE(v3.ends_with("\n    \"z-auto\","));
  EXPECT_EQ(text::lines(v3).size(), 3149u);

  // Extra tokens are merged into the sorted list, not appended, so `i-mdi:home` lands between
  // `hidden` and `inline`. Three tokens add two lines, 3149 + 2 = 3151, and a quote in a token is
  // escaped so that it cannot end the string literal.
  const std::string uno = unocss_safelist_entries({}, {"i-mdi:home", "p-4", "say\"x"});
  EXPECT_NE(uno.find("    \"hidden\",\n    \"i-mdi:home\",\n    \"inline\",\n"), std::string::npos);
  EXPECT_EQ(text::lines(uno).size(), 3151u);  // "p-4" is a class already
  EXPECT_NE(uno.find("\n    \"say\\\"x\",\n"), std::string::npos);
  EXPECT_EQ(uno.substr(0, uno.find('\n')), "    \"-bottom-0\",");
}

// Each of these faults costs the whole list, theme colours included. The small document at the end
// is readable: prefix `m` with scale value `1` gives `m-1` and `-m-1`, the extra value `auto`
// gives only `m-auto`, the listed `9` is passed over for the scale, and prefix `p` gives nothing
// because its scale does not exist.
TEST(UtilitySurface, BrokenDocumentGivesNoClasses) {
  struct {
    std::string_view document, why, reason;
  } cases[] = {
      {"{", "truncated", ""},
      {R"({"scales":{},"scales":{},"expansions":[],"literals":[],"themeColorPrefixes":[],"defaultPaletteFamilies":[],"defaultPaletteShades":[],"defaultPaletteKeywords":[],"defaultPalettePrefixes":[]})",
       "duplicate key", "duplicate key"},
      {R"({"scales":{},"expansions":[],"literals":[],"themeColorPrefixes":[],"defaultPaletteFamilies":[],"defaultPaletteShades":[],"defaultPaletteKeywords":[],"defaultPalettePrefixes":[]} x)",
       "trailing garbage", ""},
      {R"({"scales":{},"expansions":[],"literals":[],"themeColorPrefixes":[],"defaultPaletteFamilies":[],"defaultPaletteShades":[],"defaultPaletteKeywords":[]})",
       "missing key", "defaultPalettePrefixes"},
      {R"({"scales":{},"expansions":[{"id":"x","prefixes":["p"],"negatable":"yes"}],"literals":[],"themeColorPrefixes":[],"defaultPaletteFamilies":[],"defaultPaletteShades":[],"defaultPaletteKeywords":[],"defaultPalettePrefixes":[]})",
       "wrong type", "negatable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Made anew for each row, so the count below covers this call alone.
    logging::ScopedCapture capture;
    EXPECT_TRUE(expanded_classes_from(c.document, {"brand"}).empty());
    const auto logs = capture.messages();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_TRUE(logs[0].starts_with("[tailwind-surface] couldn't parse utilitySurface.json: ")) << logs[0];
    EXPECT_NE(logs[0].find(c.reason), std::string::npos) << logs[0];
  }
  // A small readable document: unknown keys skipped, scale before values, extra values appended.
  EXPECT_EQ(expanded_classes_from(
                R"({"version":1,"note":"n","scales":{"s":["1"]},"expansions":[{"id":"a","prefixes":["m"],"scale":"s","values":["9"],"extraValues":["auto"],"negatable":true,"other":0},{"id":"b","prefixes":["p"],"scale":"none"}],"literals":["flex"],"themeColorPrefixes":["bg"],"defaultPaletteFamilies":[],"defaultPaletteShades":[],"defaultPaletteKeywords":["black"],"defaultPalettePrefixes":["text"]})",
                {"brand"}),
            (List{"-m-1", "bg-brand", "flex", "m-1", "m-auto", "text-black"}));
}

// A name starts after `--color-` wherever that stands, also inside `var()`. One that ends in a
// dash is dropped, as is an empty one. Results are sorted and unique, so the `red-500` seen twice
// is listed once.
TEST(UtilitySurface, ThemeColorNames) {
  struct {
    std::string_view css;
    List want;
  } cases[] = {
      {"--color-red-500: #f00; --color-brand: var(--color-red-500);", {"brand", "red-500"}},
      {"--color-*: initial;", {}},
      {"--color-brand-: red;", {}},
      {"--color-Brand_2: red;", {"Brand_2"}},
      {"---color-x", {"x"}},
      {"--colour-x", {}},
      {"--color-\u00e9x; --color-ok", {"ok"}},
      {"--color---color-a", {"--color-a"}},  // dashes belong to the name
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.css);
    EXPECT_EQ(theme_color_names(c.css), c.want);
  }
}

// A token has to start its run with `i-` and hold two parts joined by a dash or a colon, not
// counting punctuation at its end. So `i-mdi:` fails for its missing second part, and
// `hover:i-mdi-home` fails because a colon does not separate runs.
TEST(UtilitySurface, IconTokens) {
  struct {
    std::string text;
    List want;
  } cases[] = {
      {"i-mdi:home text-red-500", {"i-mdi:home"}},
      {"<i class=\"i-carbon-sun,\" />", {"i-carbon-sun"}},
      {"i-mdi-home-", {"i-mdi-home"}},
      {"i-mdi:home?mask", {"i-mdi:home?mask"}},
      {"i-mdi: i-abc i-ab i-a-b", {"i-a-b"}},
      {"hover:i-mdi-home xi-mdi-home", {}},
      {"i-mdi:home\u00e9i-x-y", {"i-mdi:home", "i-x-y"}},  // a non-ASCII letter separates runs
      {"i-b-c i-a-b i-b-c", {"i-a-b", "i-b-c"}},
      {"a=i-x-y/:-/", {"i-x-y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(icon_tokens_in({c.text}), c.want);
  }
  EXPECT_EQ(icon_tokens_in({"i-z-z", "i-a-a i-z-z"}), (List{"i-a-a", "i-z-z"}));
}

}  // namespace
}  // namespace vellumtide::importer::utility_surface
