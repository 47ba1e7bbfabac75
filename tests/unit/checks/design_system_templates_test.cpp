/*
 * Pins the starter YAML texts for a design system with no module, one from an npm package and one
 * from a stylesheet, together with the rule for quoting scalars. The first test fixes when a
 * string may stand bare; the later ones pass awkward names to the template functions and read them
 * back through `top_value` or compare literal fragments. Line counts and fragments fix the
 * wording, so an edit to a template may need one here. The last test runs whole starters through
 * the validator.
 */
#include "core/checks/design_system_templates.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/checks/validator.hpp"
#include "core/manifest/manifest_tree.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::design_system_templates {
namespace {

namespace yaml = live_source::manifest;

// Expected texts are raw literals, so `\n` in them is a backslash and an `n`, while in the
// ordinary input literals it is a real line break. The NUL row passes its length, 5, because a
// view built from the literal alone would end at the NUL.
TEST(DesignSystemTemplates, YamlStrings) {
  struct Case {
    std::string_view in, out, why;
  };
  // A string is quoted either for its characters, such as the space in `Acme Tokens` or a leading
  // `@`, or because it would not be read as a string when bare, such as `5`. The rows approach the
  // number grammar from both sides: `1e10` is a float and gets quotes, while `1e` lacks exponent
  // digits and stays bare.
  const Case cases[] = {
      {"Acme", "Acme", "letters stay plain"},
      {"react-bootstrap", "react-bootstrap", "a package name"},
      {"2.10.0", "2.10.0", "a version with two dots is no number"},
      {"my_kit/v2@next", "my_kit/v2@next", "an at sign after the first character"},
      {"Acme Tokens", R"("Acme Tokens")", "a space"},
      {"@acme/ui", R"("@acme/ui")", "a scoped package"},
      {"^1.2.0", R"("^1.2.0")", "a caret range"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")", "quotes and backslashes"},
      {"two\nlines\r\t\b\f", R"("two\nlines\r\t\b\f")", "the short escapes"},
      {std::string_view("nul\0\x1f", 5), R"("nul\u0000\u001f")", "other control characters"},
      {"Ünïcode", R"("Ünïcode")", "non-ASCII is quoted, unchanged"},
      {"", R"("")", "empty"},
      // What a YAML 1.2 core-schema reader would take for no string.
      {"5", R"("5")", "an integer"},
      {"2024", R"("2024")", "a year"},
      {"007", R"("007")", "leading zeros"},
      {"-3", R"("-3")", "a negative integer"},
      {"1.5", R"("1.5")", "a float"},
      {"1.", R"("1.")", "a float without fraction digits"},
      {".5", R"(".5")", "a float without whole digits"},
      {"1e10", R"("1e10")", "an exponent"},
      {"1.5E-3", R"("1.5E-3")", "a signed exponent"},
      {"0x1F", R"("0x1F")", "hexadecimal"},
      {"0o17", R"("0o17")", "octal"},
      {".inf", R"(".inf")", "infinity"},
      {"-.Inf", R"("-.Inf")", "negative infinity"},
      {".NaN", R"(".NaN")", "not a number"},
      {"true", R"("true")", "a boolean"},
      {"FALSE", R"("FALSE")", "a boolean in capitals"},
      {"null", R"("null")", "null"},
      {"~", R"("~")", "the null sign"},
      {"yes", "yes", "a YAML 1.1 boolean is a string in 1.2"},
      {"0x", "0x", "no digits after the prefix"},
      {"1e", "1e", "no exponent digits"},
      {"1.2.3e4", "1.2.3e4", "two dots"},
      {"e5", "e5", "no mantissa"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(yaml_string(c.in), c.out);
  }
}

// The value at `key` of the template's top mapping, as a YAML reader sees it.
std::string top_value(const std::string& text, std::string_view key) {
  yaml::DocumentStream stream(text, 64);
  yaml::Document doc;
  if (!stream.next(doc) || !doc.root)
    return "(no document)";
  const yaml::Node& root = doc.nodes[*doc.root];
  // A mapping's children lie in `doc.kids` as key, value, key, value, and `count` covers both: two
  // entries give a count of 4, and `i` takes 0 and 2. For a scalar the same two fields, `first`
  // and `count`, are an offset and a length in `doc.texts`.
  for (std::uint32_t i = 0; i + 1 < root.count; i += 2) {
    const yaml::Node& k = doc.nodes[doc.kids[root.first + i]];
    if (std::string_view(doc.texts).substr(k.first, k.count) != key)
      continue;
    const yaml::Node& v = doc.nodes[doc.kids[root.first + i + 1]];
    return v.kind == yaml::NodeKind::Scalar ? std::string(std::string_view(doc.texts).substr(v.first, v.count))
                                            : "(collection)";
  }
  return "(missing)";
}

TEST(DesignSystemTemplates, EveryStarterIsOneYamlDocumentWithTheUsersValues) {
  // Pasted in bare, this name would change the structure of the YAML through its colon and its
  // line break. Reading it back unchanged shows that it was written as one escaped scalar.
  const std::string hostile = "Acme: \"x\"\n# not a comment";
  struct Case {
    const char* why;
    std::string text;
    std::size_t lines;
  };
  // The css counts are 45 fixed lines plus the component list: an empty list takes one line, `[]`,
  // which makes 46, and a component takes 18, so two make 81.
  const Case cases[] = {
      {"none, React", none_template(hostile, "react"), 36},
      {"none, Vue", none_template(hostile, "vue"), 36},
      {"npm, React", npm_template("@acme/ui", "^2.0.0", hostile, "react"), 104},
      {"npm, Vue", npm_template("@acme/ui", "^2.0.0", hostile, "vue"), 95},
      {"css, no components", css_template("https://cdn.example.com/kit.css", {}, hostile, "react"), 46},
      {"css, two components", css_template("https://cdn.example.com/kit.css", {"Button", "Card2"}, hostile, "vue"),
       45 + 2 * 18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_TRUE(c.text.ends_with("\n"));
    EXPECT_EQ(text::lines(c.text).size(), c.lines);
    EXPECT_EQ(top_value(c.text, "name"), hostile);
    EXPECT_EQ(c.text.find("⟦"), std::string::npos) << "a mark left unfilled";
  }
  EXPECT_EQ(top_value(npm_template("@acme/ui", "^2.0.0", "Kit", "react"), "source"), "(collection)");
  // Package, version and name would read as two integers and a boolean when bare, so all three
  // must come out in quotes.
  const std::string npm = npm_template("2024", "5", "true", "react");
  EXPECT_NE(npm.find("name: \"true\"\nsource:\n  npm: \"2024\"\n  version: \"5\"\n"), std::string::npos);
}

// Only the exact lower-case `vue` selects the Vue wording; `Vue`, an unknown name and an empty one
// get the React text.
TEST(DesignSystemTemplates, FrameworkVariants) {
  for (std::string_view framework : {"react", "Vue", "svelte", ""}) {
    SCOPED_TRACE(framework);
    EXPECT_NE(none_template("Kit", framework).find("are always available in react-live — add entries"),
              std::string::npos);
    const std::string npm = npm_template("kit", "1.0.0", "Kit", framework);
    EXPECT_TRUE(npm.starts_with("# Design system configuration for an npm-published component library.\n# The package "
                                "must be ESM-compatible and work with React 19.\n#\n"));
    EXPECT_NE(npm.find("`https://esm.sh/<pkg>@<version>?exports=X&external=react,react-dom`."), std::string::npos);
    EXPECT_NE(npm.find("#   kind: emotion\n\n# Global stylesheets"), std::string::npos);
    EXPECT_NE(css_template("a.css", {}, "Kit", framework).find("# a tiny React wrapper per entry"), std::string::npos);
  }
  EXPECT_NE(none_template("Kit", "vue").find("are always available in the Vue runtime — add entries"),
            std::string::npos);
  const std::string npm = npm_template("kit", "1.0.0", "Kit", "vue");
  EXPECT_NE(npm.find("# The package must export Vue 3 components and ship as ESM.\n#\n# === When things break: common "
                     "esm.sh failure modes and how to fix them ===\n"),
            std::string::npos);
  EXPECT_NE(npm.find("?exports=X&external=vue`."), std::string::npos);
  EXPECT_NE(npm.find("#     props: {}\n\n# Vue libraries that ship scoped styles or single-file-component <style>\n"
                     "# blocks work without extra configuration. For libraries that inject\n# global stylesheets at "
                     "runtime, load them via the `stylesheets:` list\n# below instead.\n\n# Global stylesheets"),
            std::string::npos);
  EXPECT_NE(css_template("a.css", {}, "Kit", "vue").find("# a tiny Vue wrapper component per entry"), std::string::npos);
}

TEST(DesignSystemTemplates, CssComponentsKeepOnlyComponentNames) {
  // Only `Button` and `Card2` are kept: `card` starts in lower case, `My-Card` has a hyphen and
  // the last name is empty. The others are dropped and the rest of the text is still written.
  const std::string text = css_template("https://cdn.example.com/kit.css", {"Button", "card", "My-Card", "Card2", ""},
                                        "Kit", "react");
  EXPECT_NE(text.find("stylesheets:\n  - \"https://cdn.example.com/kit.css\"\n"), std::string::npos);
  // The leading line break ties the match to a key at the start of a line; `components + 1` then
  // leaves that break out of the block.
  const std::size_t components = text.find("\ncomponents:\n");
  ASSERT_NE(components, std::string::npos);
  const std::string block = text.substr(components + 1);
  EXPECT_TRUE(block.starts_with("components:\n  - label: Button\n    tagName: Button\n    category: Components\n"
                                "    snippet: \"<Button></Button>\"\n    props: []\n    cssMapping:\n"));
  EXPECT_NE(block.find("      #     className: card-header\n  - label: Card2\n"), std::string::npos);
  EXPECT_TRUE(block.ends_with("    snippet: \"<Card2></Card2>\"\n    props: []\n    cssMapping:\n      # Fill these in: "
                              "the HTML tag this component renders as, the class\n      # that's always applied, and "
                              "any variant mappings tied to props.\n      tag: div\n      defaultClass: \"\"\n      # "
                              "variants:\n      #   variant:\n      #     primary: btn-primary\n      #     "
                              "secondary: btn-secondary\n      # slots:\n      #   - name: Header\n      #     tag: "
                              "header\n      #     className: card-header\n"));
  // The line break in the pattern matters: the commented slot example contains `card-header`,
  // which a search for `card` alone would find.
  EXPECT_EQ(block.find("card\n"), std::string::npos);
  EXPECT_EQ(block.find("My-Card"), std::string::npos);

  // With no name left the list is written as `[]`, since a bare `components:` would read as null.
  EXPECT_TRUE(css_template("a.css", {"lower", "With Space"}, "Kit", "react").ends_with("\ncomponents:\n  []\n"));
}

// Every starter passes the embedded design-system validator as it is
// written (modules not fetched).
TEST(DesignSystemTemplates, StartersPassTheValidator) {
  // Locals are destroyed in reverse order, so the `TMPDIR` guard goes before the directory it
  // points to, and the runtime goes last.
  runtime::Runtime rt{2};
  testing::TempDir tmp;
  testing::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
  for (std::string_view framework : {"react", "vue"}) {
    const std::pair<const char*, std::string> starters[] = {
        {"none", none_template("Acme Tokens", framework)},
        {"npm", npm_template("@acme/ui", "2.0.0", "Acme UI", framework)},
        {"css", css_template("https://cdn.example.com/kit.css", {"Button", "Card2"}, "2024", framework)},
    };
    for (const auto& [kind, yaml] : starters) {
      SCOPED_TRACE(fmt::format("{} {}", kind, framework));
      const validator::Outcome outcome = rt.block_on(validator::validate(yaml, true));
      const auto* result = std::get_if<validator::ValidationResult>(&outcome);
      // The streamed text is evaluated only when the assertion fails, so `std::get` for the
      // failure alternative isn't reached while a result is there.
      ASSERT_NE(result, nullptr) << std::get<validator::InfraFailure>(outcome).text;
      EXPECT_TRUE(result->ok) << result->human_summary();
    }
  }
}

}  // namespace
}  // namespace vellumtide::design_system_templates
