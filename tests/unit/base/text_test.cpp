#include "core/base/text.hpp"

#include <gtest/gtest.h>

namespace vellumtide::text {
namespace {

// Each ill-formed part becomes one U+FFFD (its maximal subpart), the valid
// runs around it stay as they were.
TEST(Utf8, LossyConversionAndValidity) {
  const std::string r = "\xEF\xBF\xBD";
  struct {
    std::string in;
    std::string lossy;
    bool valid;
  } cases[] = {
      {"", "", true},
      {"packages/p01/src/component0001.tsx", "packages/p01/src/component0001.tsx", true},
      {"é漢😀 ok €", "é漢😀 ok €", true},
      {"a\xFF" "b", "a" + r + "b", false},
      {"a\xC3", "a" + r, false},                        // cut at the end
      {"\xF0\x9F\x98x", r + "x", false},                // three of four bytes: one replacement
      {"\xED\xA0\x80", r + r + r, false},               // a surrogate
      {"\xC0\xAF", r + r, false},                       // overlong
      {"é\x80é", "é" + r + "é", false},
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(error_excerpt(c.in));
    EXPECT_EQ(from_utf8_lossy(c.in), c.lossy);
    EXPECT_EQ(is_valid_utf8(c.in), c.valid);
  }
}

TEST(ErrorExcerpt, EscapesControlsAndCutsLongValues) {
  struct {
    std::string value;
    std::string shown;
    const char* why;
  } cases[] = {
      {"plain é text \\ \"q\"", "plain é text \\ \"q\"", "printable text and backslashes stay"},
      {"a\nb\r\tc", "a\\nb\\r\\tc", "a value cannot forge a second log line"},
      {"\x1b[31mred\x7f", "\\u001b[31mred\\u007f", "terminal escapes are shown, not run"},
      {"\xC2\x9B" "2J", "\\u009b2J", "a C1 control (CSI) is escaped too"},
      {"rt\xFFx\xC3", "rt\\xFFx\\xC3", "bytes that are not UTF-8, a cut sequence at the end included"},
      {std::string("a\0b", 3), "a\\u0000b", "NUL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(error_excerpt(c.value), c.shown);
  }

  EXPECT_EQ(error_excerpt(std::string(kExcerptLimit, 'y')), std::string(kExcerptLimit, 'y'));
  std::string big = "a";
  while (big.size() < (1u << 20))
    big += "é";  // byte 65536 is the second of a pair
  EXPECT_EQ(error_excerpt(big), big.substr(0, kExcerptLimit - 1) + "... (1048577 bytes)");
  // Escaping happens after the cut: a megabyte of controls stays bounded.
  EXPECT_EQ(error_excerpt(std::string(1u << 20, '\x01'), 4), "\\u0001\\u0001\\u0001\\u0001... (1048576 bytes)");
}

TEST(Capped, KeepsShortTextAndCutsLongAtACharacter) {
  EXPECT_EQ(capped("short", 5), "short");
  EXPECT_EQ(capped("\u00e9\u00e9\u00e9", 3), "\u00e9\u2026 (6 bytes)");  // cut before a character, not inside it
  EXPECT_EQ(capped(std::string(10, 'x'), 4), "xxxx\u2026 (10 bytes)");
}

}  // namespace
}  // namespace vellumtide::text
