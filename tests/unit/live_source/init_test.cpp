/*
 * Tests the checks on `--alias` names and `--define` keys, comparing the exact refusal text, with
 * an empty text standing for an accepted value. Both tests go through one helper that turns a
 * thrown Error into its message. The tables also fix the edges: which whitespace is refused, and
 * which rule wins when two are broken.
 */
#include "core/live_source/init.hpp"

#include <gtest/gtest.h>

#include "core/base/error.hpp"

namespace vellumtide::live_source::init {
namespace {

// Returns the message of the Error the check throws, or an empty string if it returns normally. An
// exception of another type is not caught and fails the test.
template <class Check>
std::string refusal(Check check, std::string_view value) {
  try {
    check(value);
    return "";
  } catch (const Error& e) {
    return e.what();
  }
}

TEST(Init, ValidateAliasName) {
  struct {
    std::string_view name, error;
  } cases[] = {
      {"@/components", ""},
      {"a\rb", ""},            // only space, tab and line feed are refused
      {"a\u00a0b", ""},
      {"", "--alias name cannot be empty"},
      {"a b", "--alias name `a b` cannot contain whitespace or `=`"},
      {"a\tb", "--alias name `a\tb` cannot contain whitespace or `=`"},
      {"a=b", "--alias name `a=b` cannot contain whitespace or `=`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(validate_alias_name, c.name), c.error);
  }
}

TEST(Init, ValidateDefineKey) {
  struct {
    std::string_view key, error;
  } cases[] = {
      {"$", ""},
      {"process.env.NODE_ENV", ""},
      {"a..b.", ""},
      {"", "--define key cannot be empty"},
      {"1abc", "--define key `1abc` must start with a letter, `_`, or `$` (a JS identifier can't start with a digit)"},
      // the owner's rule: a leading "." is refused like a leading digit
      {".a", "--define key `.a` must start with a letter, `_`, or `$` (a JS identifier can't start with a digit)"},
      // the character rule comes first
      {"1-a", "--define key `1-a` must be a JS identifier or dotted path (allowed: a-z, A-Z, 0-9, `_`, `$`, `.`)"},
      {"a b", "--define key `a b` must be a JS identifier or dotted path (allowed: a-z, A-Z, 0-9, `_`, `$`, `.`)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(refusal(validate_define_key, c.key), c.error);
  }
}

}  // namespace
}  // namespace vellumtide::live_source::init
