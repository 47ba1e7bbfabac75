/*
 * Covers the checks that read a stylesheet as plain text. check_tailwind_output returns an error
 * with a title, detail, hint and log path, judged from the CSS and the configured mode.
 * scan_css_warnings returns a list of warnings about empty CSS or classes the components use
 * without a rule, and the custom property scan returns at most one. The closing tests pin the
 * small text helpers for class selectors, declaration values and var() references, where escapes,
 * spacing and unfinished input matter most.
 */
#include "core/importer/diagnostics/css_scans.hpp"
#include "tests/support/temp.hpp"

#include <gtest/gtest.h>

namespace vellumtide::importer::bundler {
namespace {

using Texts = std::vector<std::string>;

using testing::has;

TEST(CssScans, TailwindOutputCheck) {
  const std::filesystem::path log = "/s/build.log";
  // No `css` stands for a build that emitted none, and no `title` for a row that expects no error.
  // With v3 or v4, a leftover entry directive is an error beside `:root{--x:1}` but accepted
  // beside the `box-sizing` rule, while @apply and @theme are reported even then. With no mode
  // set, the entry directives are themselves reported as unprocessed.
  struct {
    TailwindMode mode;
    std::optional<std::string> css;
    std::optional<std::string> title;
    std::vector<std::string> detail_has;
  } cases[] = {
      {TailwindMode::V3, std::nullopt, "Tailwind build produced no utility CSS",
       {"`tailwind.build.mode` is `v3` but the build emitted 0 bytes of CSS."}},
      {TailwindMode::V4, std::nullopt, "Tailwind build produced no utility CSS", {"is `v4` but the build emitted 0 bytes"}},
      {TailwindMode::None, std::nullopt, std::nullopt, {}},
      {TailwindMode::V3, "*{box-sizing:border-box}.a{@apply p-4}", "CSS shipped unprocessed Tailwind directives",
       {"(@apply)", "Tailwind ran but left these directives unexpanded"}},
      {TailwindMode::V3, "*{box-sizing: border-box}@tailwind base;", std::nullopt, {}},
      {TailwindMode::V3, ".a{color:red}", std::nullopt, {}},
      {TailwindMode::V3, ":root{--x:1}@tailwind utilities;", "Tailwind build produced no utility CSS",
       {"still contains the unexpanded Tailwind entry directive"}},
      {TailwindMode::V4, ":root{--x:1}@import  'tailwindcss' ;", "Tailwind build produced no utility CSS",
       {"is `v4` but the build emitted CSS that still contains"}},
      {TailwindMode::V4, "*{box-sizing:border-box}@import \"tailwindcss\";@theme{}", "CSS shipped unprocessed Tailwind directives",
       {"(@theme)"}},
      {TailwindMode::None, "@tailwind base;\n@import\t\"tailwindcss\";", "CSS shipped unprocessed Tailwind directives",
       {"(@tailwind, @import \"tailwindcss\")", "No `tailwind:` block is configured"}},
      {TailwindMode::None, "@tailwind base;\xff", std::nullopt, {}},  // not UTF-8: nothing read
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.css.value_or("(no CSS)"));
    const auto e = check_tailwind_output(c.css, c.mode, log);
    // Stops the test on a mismatch, so `*c.title` below is read only when the row has one.
    ASSERT_EQ(e.has_value(), c.title.has_value()) << (e ? e->detail() : "");
    if (!e)
      continue;
    EXPECT_EQ(e->title(), *c.title);
    for (const std::string& part : c.detail_has)
      EXPECT_TRUE(has(e->detail(), part)) << e->detail();
    EXPECT_EQ(e->log_path(), log);
  }
  EXPECT_TRUE(check_tailwind_output("@tailwind base;", TailwindMode::None, log)->hint()->starts_with("Re-import with"));
  // Matching is by prefix, so `@themes` is reported as `@theme`. The results are the known
  // directive names, not the words found in the text.
  EXPECT_EQ(scan_unprocessed_tailwind_directives("@themes @utility @custom-variant"),
            (Texts{"@theme", "@utility", "@custom-variant"}));
}

TEST(CssScans, EmptyCss) {
  // Missing CSS is worth a warning until the last argument is true, which silences it.
  const auto w = scan_css_warnings("", std::nullopt, false);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].code, "css_empty");
  EXPECT_TRUE(scan_css_warnings("", std::nullopt, true).empty());
}

TEST(CssScans, UndefinedCustomProperties) {
  // Writes n rules that each read one property, numbered from `from`. `decls` declares numbers 0
  // to n-1, so `decls(6) + refs(9)` leaves --p6, --p7 and --p8 undefined.
  const auto refs = [](int n, int from = 0) {
    std::string out;
    for (int i = from; i < from + n; ++i)
      out += ".c" + std::to_string(i) + "{color:var(--p" + std::to_string(i) + ")}";
    return out;
  };
  const auto decls = [](int n) {
    std::string out = ":root{";
    for (int i = 0; i < n; ++i)
      out += "--p" + std::to_string(i) + ": red;";
    return out + "}";
  };
  EXPECT_EQ(scan_undefined_custom_properties(refs(3)), std::nullopt);  // fewer than 4 referenced
  // 3 of 9 is 33% and warns, while one more declaration makes it 2 of 9, or 22%, and stays quiet.
  // The cut-off lies between the two.
  const auto third = scan_undefined_custom_properties(decls(6) + refs(9));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->code, "css_undefined_custom_properties");
  EXPECT_TRUE(third->message.starts_with("33% of the CSS custom properties the bundle's own stylesheet references (3 of 9)"));
  EXPECT_TRUE(has(third->message, "Undefined: --p6, --p7, --p8. Usually"));
  EXPECT_EQ(scan_undefined_custom_properties(decls(7) + refs(9)), std::nullopt);  // 22%
  // A fallback is not undefined; spacing inside var() is read.
  EXPECT_EQ(scan_undefined_custom_properties(decls(2) + refs(3) + ".x{color:var(--brand, #000)}"), std::nullopt);
  // Without a fallback, --brand joins --p2 as undefined, which makes 2 of 4 referenced names.
  EXPECT_TRUE(scan_undefined_custom_properties(decls(2) + refs(3) + ".x{color:var( --brand )}"));
  // Declarations: after "{" or ";" yes; inside var() or after a word character no.
  EXPECT_EQ(scan_undefined_custom_properties("a{--a:1;--b :2}" + refs(0) + "b{x--c: red;c:var(--a) var(--b) var(--c) var(--d)}")
                ->message.substr(0, 3),
            "50%");
  // Nine undefined names show the cap of eight in the message. Starting at 10 gives them all two
  // digits, so text order and number order agree.
  const auto many = scan_undefined_custom_properties(refs(9, 10));
  EXPECT_TRUE(has(many->message, "Undefined: --p10, --p11, --p12, --p13, --p14, --p15, --p16, --p17, +1 more. Usually"));
}

TEST(CssScans, ClassCoverage) {
  // Yields six distinct names: btn, card, hero, title, x-1 and w-1/2. Runs of spaces give no empty
  // name, and of the `class` array just the first string is read, so `ignored` is not counted.
  const std::string six = R"(e("div",{className:"btn card  hero"}),e("p",{class:["title x-1 w-1/2","ignored"]}))";
  // These 27 bytes define btn, card and w-1/2, the last through an escaped slash. Three of six is
  // low enough to warn; adding hero makes four of six, which is not.
  const std::string css = ".btn:hover{}.card,.w-1\\/2{}";
  auto w = scan_css_warnings(six, css, false);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].code, "css_class_coverage");
  EXPECT_TRUE(w[0].message.starts_with("The build emitted only 27 bytes of CSS, and of the 6 distinct class names the "
                                       "components apply it defines 3."));
  EXPECT_TRUE(has(w[0].message, "Missing: hero, title, x-1. Usually"));
  EXPECT_TRUE(scan_css_warnings(six, css + ".hero{}", false).empty());  // 4 of 6
  EXPECT_TRUE(scan_css_warnings(R"(x={className:"a1 b1 c1 d1 e1"})", ".zz{}", false).empty());  // five never judged
  // The padding changes no rule, so the size of the sheet alone turns the warning off.
  EXPECT_TRUE(scan_css_warnings(six, css + "/*" + std::string(4096, ' ') + "*/", false).empty());  // too big to judge
  // Vue's normalizeClass([...]) is read; a class-merging call with a string is not; $class is not a key.
  EXPECT_EQ(scan_css_warnings(R"(h({class: _normalizeClass(["aa bb cc dd ee ff"])}))", ".zz{}", false).size(), 1u);
  EXPECT_TRUE(scan_css_warnings(R"(h({className: cn("aa bb cc dd ee ff")}))", ".zz{}", false).empty());
  EXPECT_TRUE(scan_css_warnings(R"(h({$class: "aa bb cc dd ee ff"}))", ".zz{}", false).empty());
}

TEST(CssScans, ClassSelectors) {
  // The name has to end where the match ends. In `.btn-primary` a hyphen carries the identifier
  // on, whereas a colon, brace, comma or the end of the text closes it.
  EXPECT_FALSE(css_defines_class(".btn-primary{}", "btn"));
  EXPECT_TRUE(css_defines_class(".btn-primary{}.btn:hover{}", "btn"));
  EXPECT_TRUE(css_defines_class(".btn{", "btn"));
  EXPECT_TRUE(css_defines_class(".btn,", "btn"));
  EXPECT_TRUE(css_defines_class("x .btn", "btn"));
  EXPECT_TRUE(css_defines_class(".hover\\:bg-red-500:hover{}", "hover:bg-red-500"));
  // An unescaped colon starts a pseudo-class, so this selector defines the class `hover` and
  // nothing longer.
  EXPECT_FALSE(css_defines_class(".hover:bg-red-500{}", "hover:bg-red-500"));
  // A backslash may stand before a character of more than one byte: here it is dropped and both
  // bytes of the letter are kept.
  EXPECT_TRUE(css_defines_class(".caf\\\xc3\xa9{}", "caf\xc3\xa9"));
}

TEST(CssScans, DeclarationValues) {
  EXPECT_EQ(declaration_values("a{font:bold 12px Arial}", "font"), Texts{"bold 12px Arial"});
  // The property name must match as a whole; `font` inside `font-size` or `-webkit-font` does not
  // count.
  EXPECT_TRUE(declaration_values("a{font-size:12px;-webkit-font: x}", "font").empty());
  // Property names are compared with their case, so a capitalised one is not found.
  EXPECT_TRUE(declaration_values("a{FONT-FAMILY: x}", "font-family").empty());
  // `!important` is cut off in either case, an empty value is still returned as an empty string,
  // and the last value may run to the end of the text without a brace.
  EXPECT_EQ(declaration_values("a{color: red !IMPORTANT;}b{color :}c{color:blue", "color"), (Texts{"red", "", "blue"}));
  // The number is the offset of the property name: `a{` takes up 0 and 1, so `color` starts at 2.
  EXPECT_EQ(declaration_values_indexed("a{color:red}", "color"), (std::vector<std::pair<std::size_t, std::string>>{{2, "red"}}));
  EXPECT_EQ(collect_var_refs("var(--a) var(--b, 1) var( --c ) var(--) var(x) var(--d", false),
            (std::set<std::string>{"--a", "--b", "--c", "--d"}));
  // With the flag set, a reference counts if it closes with no fallback. That drops --b, which has
  // one, and --d, which never closes.
  EXPECT_EQ(collect_var_refs("var(--a) var(--b, 1) var( --c ) var(--d", true), (std::set<std::string>{"--a", "--c"}));
}

}  // namespace
}  // namespace vellumtide::importer::bundler
