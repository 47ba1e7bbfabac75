/*
 * Checks how design-system YAML is read into a `DsDoc`. Text fields keep the characters as
 * written, whereas the free-form `tokens` and `source` trees hold typed values resolved by the
 * core schema. A wrong shape throws a `YamlReadError`, whose exact message the tests compare
 * through `read_error`. The last test covers the limits on input size, nesting and alias
 * expansion.
 */
#include "core/checks/ds_doc.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vellumtide::agent_docs {
namespace {

using live_source::manifest::ReadLimits;
using live_source::manifest::YamlReadError;

// Turns the outcome into a string that can be compared: the exception's message, or `(read)` on
// success. An exception of another type isn't caught here and fails the test.
std::string read_error(std::string_view yaml, const ReadLimits& limits = {}) {
  try {
    read_ds_doc(yaml, limits);
  } catch (const YamlReadError& e) {
    return e.what();
  }
  return "(read)";
}

TEST(DsDoc, TextKeysKeepTheWrittenFormAndNullIsAbsent) {
  // `2024`, `1.50`, `true` and `0x1F` would resolve to a number or boolean, yet text fields keep
  // them as written. A null counts as absent: `docs` is unset, `scope` is an empty list and
  // `category` an empty string. The unknown key `ignored` is skipped without an error.
  const DsDoc doc = read_ds_doc(R"(name: 2024
docs: ~
scope:
scopeNamespace: ""
cssEngine: 'Emotion'
ignored: {any: [thing]}
components:
  - label: 1.50
    tagName: true
    category: ~
    snippet: |
      <Button>
        Go
      </Button>
    requires: [Form, 007]
    props:
      - name: variant
        defaultValue:
        options:
          - {label: Primary, value: 0x1F}
  - description: ""
)");
  EXPECT_EQ(doc.name, "2024");
  EXPECT_FALSE(doc.docs);
  EXPECT_TRUE(doc.scope.empty());
  EXPECT_EQ(doc.scope_namespace, "");
  EXPECT_EQ(doc.css_engine, "Emotion");
  EXPECT_FALSE(doc.source);
  EXPECT_FALSE(doc.tokens);
  ASSERT_EQ(doc.components.size(), 2u);
  const DsComponent& button = doc.components[0];
  EXPECT_EQ(button.label, "1.50");
  EXPECT_EQ(button.tag_name, "true");
  EXPECT_EQ(button.category, "");
  EXPECT_EQ(button.snippet, "<Button>\n  Go\n</Button>\n");
  // `requires` is a C++20 keyword, hence the underscore in the member's name.
  EXPECT_EQ(button.requires_, (std::vector<std::string>{"Form", "007"}));
  EXPECT_FALSE(button.description);
  ASSERT_EQ(button.props.size(), 1u);
  EXPECT_FALSE(button.props[0].default_value);
  ASSERT_TRUE(button.props[0].options);
  EXPECT_EQ(button.props[0].options->at(0).value, "0x1F");
  // An empty description is present but empty, unlike that of the first component, which is unset.
  EXPECT_EQ(doc.components[1].description, "");
  EXPECT_FALSE(doc.components[1].requires_);

  EXPECT_TRUE(read_ds_doc("").components.empty());
  EXPECT_TRUE(read_ds_doc("# only a comment\n").scope.empty());
}

TEST(DsDoc, ScalarsResolveByTheCoreSchema) {
  // Leading zeros don't mean octal: `007` is 7 and `!!int 010` is 10. Only the `0o` prefix does,
  // so `0o17` is 1 * 8 + 7 = 15. `0b101`, `yes` and `on` remain strings, and so does the quoted
  // `"5"`.
  const DsDoc doc = read_ds_doc(R"(tokens:
  t: {a: 007, b: 0b101, c: yes, d: 1.50, e: -.inf, f: 0o17, g: "5", h: on, i: !!int 010}
source: {live: true, kind: True}
)");
  ASSERT_TRUE(doc.tokens);
  const YamlValue* group = mapping_value(*doc.tokens, "t");
  ASSERT_NE(group, nullptr);
  const auto at = [&](std::string_view key) { return mapping_value(*group, key); };
  EXPECT_EQ(*at("a")->get_if<std::uint64_t>(), 7u);
  EXPECT_EQ(*at("b")->get_if<std::string>(), "0b101");
  EXPECT_EQ(*at("c")->get_if<std::string>(), "yes");
  EXPECT_EQ(*at("d")->get_if<double>(), 1.5);
  EXPECT_EQ(*at("e")->get_if<double>(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(*at("f")->get_if<std::uint64_t>(), 15u);
  EXPECT_EQ(*at("g")->get_if<std::string>(), "5");
  EXPECT_EQ(*at("h")->get_if<std::string>(), "on");
  EXPECT_EQ(*at("i")->get_if<std::uint64_t>(), 10u);
  EXPECT_EQ(*mapping_value(*doc.source, "live")->get_if<bool>(), true);
  EXPECT_EQ(*mapping_value(*doc.source, "kind")->get_if<bool>(), true);
}

TEST(DsDoc, WrongKindsRepeatsAndMissingOptionFieldsMakeTheTextUnreadable) {
  struct Case {
    std::string_view yaml, error;
  };
  // Errors below the top level start with the path to the value and end with its position, counted
  // from 1: in `name: {first: a}` the brace is the seventh character, hence column 7. A missing
  // field or a repeated token key is reported at the start of its mapping. Errors about the top
  // level itself carry neither path nor position.
  const Case cases[] = {
      {"just text\n", "invalid type: string \"just text\", expected struct DsDoc"},
      {"name: a\nname: b\n", "duplicate field `name`"},
      {"name: {first: a}\n", "name: invalid type: map, expected a string at line 1 column 7"},
      {"tokens: [1, 2]\n", "tokens: invalid type: sequence, expected a YAML mapping at line 1 column 9"},
      {"scope: {a: 1}\n", "scope: invalid type: map, expected a sequence at line 1 column 8"},
      {"components:\n  - 5\n", "components[0]: invalid type: integer `5`, expected struct DsComponent at line 2 column 5"},
      {"components:\n  - props: [x]\n",
       "components[0].props[0]: invalid type: string \"x\", expected struct DsProp at line 2 column 13"},
      {"components:\n  - props:\n      - options:\n          - label: Primary\n",
       "components[0].props[0].options[0]: missing field `value` at line 4 column 13"},
      {"components:\n  - props:\n      - options: [oops]\n",
       "components[0].props[0].options[0]: invalid type: string \"oops\", expected struct DsPropOption at line 3 "
       "column 19"},
      {"[a]: 1\n", "invalid type: sequence, expected field identifier"},
      {"tokens: {a: 1, a: 2}\n", "tokens: duplicate entry with key \"a\" at line 1 column 9"},
      {"name: a\n---\nname: b\n", "deserializing from YAML containing more than one document is not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(read_error(c.yaml), c.error);
  }
}

TEST(DsDoc, HostileTextsCostABoundedRead) {
  ReadLimits limits;
  limits.max_input_bytes = 1024;
  EXPECT_EQ(read_error(std::string(1025, '#'), limits), "design system YAML is larger than 1024 bytes (1025 bytes)");

  const std::string deep = std::string(300, '[') + std::string(300, ']');
  EXPECT_NE(read_error("scope: " + deep + "\n").find("limit"), std::string::npos);

  // Each alias of a component is read again, each of a token group is
  // listed again: both are charged, so neither multiplies the work.
  std::string components = "c: &c {label: " + std::string(10'000, 'x') + "}\ncomponents:\n";
  // About 80 kB of input would expand to 10,000 labels of 10,000 characters, or 100 million in
  // all. The anchor sits under the unknown key `c`.
  for (int i = 0; i < 10'000; ++i)
    components += "  - *c\n";
  EXPECT_EQ(read_error(components), "repetition limit exceeded");
  std::string bomb = "x: &g {";
  // 2000 groups that alias one mapping of 2000 keys would make 4 million entries to list.
  for (int i = 0; i < 2000; ++i)
    bomb += std::string(i ? ", " : "") + "k" + std::to_string(i) + ": " + std::string(100, 'v');
  bomb += "}\ntokens:\n";
  for (int i = 0; i < 2000; ++i)
    bomb += "  g" + std::to_string(i) + ": *g\n";
  EXPECT_EQ(read_error(bomb), "repetition limit exceeded");
}

}  // namespace
}  // namespace vellumtide::agent_docs
