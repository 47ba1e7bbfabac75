/*
 * Checks that js_quote turns text into a double-quoted JavaScript literal, escaping control and
 * combining characters, and that path_text gives a path with forward slashes; both replace an
 * invalid UTF-8 byte with U+FFFD.
 */
#include "core/manifest/js_literal.hpp"

#include <gtest/gtest.h>

namespace vellumtide::importer::bundler {
namespace {

TEST(JsLiteral, Quote) {
  // Inputs that hold a zero byte pass their length, since a string_view built from the bare
  // literal would stop there.
  struct {
    std::string_view in, want;
  } cases[] = {
      {"plain/path.css", "\"plain/path.css\""},
      {"a\\b\"c'd", "\"a\\\\b\\\"c'd\""},
      {std::string_view("t\tr\rn\nz\0x", 9), "\"t\\tr\\rn\\nz\\0x\""},
      {std::string_view("\0" "1", 2), "\"\\u{0}1\""},  // "\01" would be an octal escape
      {"\x01\x7f\xc2\x85", "\"\\u{1}\\u{7f}\\u{85}\""},
      {"e\xcc\x81", "\"e\\u{301}\""},              // combining acute accent
      {"\xe2\x80\xa8\xe2\x80\x8b", "\"\\u{2028}\\u{200b}\""},
      {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\""},
      {"bad\xff", "\"bad\xef\xbf\xbd\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(js_quote(c.in), c.want);
  }
}

TEST(JsLiteral, PathText) {
  EXPECT_EQ(path_text("C:\\repo\\src/x.css"), "C:/repo/src/x.css");
  EXPECT_EQ(path_text(std::string("/r/\xff.css")), "/r/\xef\xbf\xbd.css");
}

}  // namespace
}  // namespace vellumtide::importer::bundler
