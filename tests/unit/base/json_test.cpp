#include "core/base/json.hpp"

#include <gtest/gtest.h>

namespace vellumtide::json {
namespace {

std::string parse_error(std::string_view text) {
  try {
    parse_strict(text);
  } catch (const Error& e) {
    return format_chain(e);
  }
  return "<parsed>";
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(StrictJson, RefusesWhatNlohmannWouldAccept) {
  struct {
    std::string text;
    std::string error_contains;
  } cases[] = {
      {R"({"a":1,"a":2})", "duplicate key \"a\""},
      {R"({"x":{"a":1,"b":{"a":2},"a":3}})", "duplicate key \"a\""},
      {R"({"a":1} {"b":2})", "parse error"},
      {R"({"a":1} x)", "parse error"},
      {"", "parse error"},
      {nested(129), "nesting deeper than 128"},
      {R"({"a":1,})", "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto error = parse_error(c.text);
    EXPECT_NE(error.find(c.error_contains), std::string::npos) << error;
    EXPECT_EQ(error.find("[json.exception"), std::string::npos) << error;
  }
}

TEST(StrictJson, AcceptsValidInput) {
  EXPECT_EQ(parse_strict(nested(128)).dump().size(), 256u);
  // Equal keys in sibling objects are not duplicates.
  auto value = parse_strict(R"([{"a":1},{"a":2}] )" "\n");
  EXPECT_EQ(value[1]["a"], 2);
  auto ordered = parse_strict_ordered(R"({"z":1,"a":2})");
  EXPECT_EQ(ordered.dump(), R"({"z":1,"a":2})");
  EXPECT_EQ(to_pretty(ordered), "{\n  \"z\": 1,\n  \"a\": 2\n}");
}

TEST(StrictJson, FieldHelpersFollowNullRules) {
  auto object = parse_strict(R"({"s":"x","n":null,"i":3.0,"f":2.5,"b":true,"big":1e30})");

  EXPECT_EQ(required<std::string>(object, "s"), "x");
  EXPECT_EQ(required<std::int64_t>(object, "i"), 3);
  EXPECT_EQ(optional<std::string>(object, "n"), std::nullopt);
  EXPECT_EQ(optional<std::string>(object, "missing"), std::nullopt);
  EXPECT_EQ(defaulted<std::string>(object, "missing", "react"), "react");
  EXPECT_TRUE(defaulted<bool>(object, "b", false));

  struct {
    std::function<void()> read;
    std::string error;
  } failures[] = {
      {[&] { required<std::string>(object, "missing"); }, "missing field `missing`"},
      {[&] { required<std::string>(object, "n"); }, "field `n`: invalid type: null, expected a string"},
      {[&] { defaulted<std::string>(object, "n", "react"); }, "field `n`: invalid type: null, expected a string"},
      {[&] { optional<std::string>(object, "i"); }, "field `i`: invalid type: number 3.0, expected a string"},
      {[&] { required<std::int64_t>(object, "f"); }, "field `f`: invalid type: number 2.5, expected an integer"},
      {[&] { required<std::int64_t>(object, "big"); }, "field `big`: invalid type: number 1e+30, expected an integer"},
      {[&] { required<std::uint64_t>(parse_strict(R"({"u":-1})"), "u"); },
       "field `u`: invalid type: number -1, expected a non-negative integer"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.error);
    try {
      f.read();
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(format_chain(e), f.error);
    }
  }
}

}  // namespace
}  // namespace vellumtide::json
