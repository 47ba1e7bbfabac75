/*
 * Checks a JavaScript scanner at two levels: the spans scan reports, and the text
 * strip_comments_and_literals returns with comments and literals blanked. Blanking keeps the
 * length and the line feeds, so an offset in the stripped text is the same offset in the source.
 */
#include "core/manifest/js_lex.hpp"

#include <gtest/gtest.h>

namespace vellumtide::live_source::js_lex {
namespace {

TEST(JsLex, StripKeepsLengthAndLineFeeds) {
  struct {
    std::string_view why, in, out;
  } cases[] = {
      {"a string and a line comment", "const a = \"x;y\"; // note\nb", "const a =      ;        \nb"},
      {"a block comment over lines", "a /* x\ny */ b", "a     \n     b"},
      {"an unterminated block comment", "a /* x \"y\"", "a         "},
      {"an escaped quote", R"(f('a\'b', 'c\\'))", "f(      ,      )"},
      {"two backslashes before a quote do not escape it", R"('a\\' + b)", "      + b"},
      {"a template literal with a placeholder", "x = `a ${b} c`; d", "x =           ; d"},
      {"a quote inside a regular expression", "r = /'/; s", "r = /     "},
      {"a division", "a / b", "a / b"},
      {"multi-byte characters inside a literal", "'\u00e9' x", "     x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string stripped = strip_comments_and_literals(c.in);
    EXPECT_EQ(stripped, c.out);
    EXPECT_EQ(stripped.size(), c.in.size());
  }
}

TEST(JsLex, InvalidUtf8NeverPushesASpanPastTheEnd) {
  // \xf0 announces four bytes, so stepping by the announced length would run past the end.
  for (std::string_view text : {"\xf0", "x\xe2\x82", "'\xc3", "/*\xf0", "// \xf0", "a\xf0'b'", "\xff\xfe'"}) {
    SCOPED_TRACE(::testing::PrintToString(text));
    for (const Span& span : scan(text)) {
      EXPECT_LE(span.start, span.end);
      EXPECT_LE(span.inner_start, span.inner_end);
      EXPECT_LE(span.end, text.size());
      EXPECT_LE(span.inner_end, span.end);
    }
    EXPECT_EQ(strip_comments_and_literals(text).size(), text.size());
  }
}

TEST(JsLex, Spans) {
  // Ranges are half-open: 'x' is 2 to 5 with its quotes and 3 to 4 without. The last flag is false
  // for the comment that never closes.
  const std::vector<Span> spans = scan("a('x') // c\n/* d");
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0], (Span{2, 5, 3, 4, SpanKind::Str, '\'', true}));
  EXPECT_EQ(spans[1], (Span{7, 11, 9, 11, SpanKind::LineComment, 0, true}));
  EXPECT_EQ(spans[2], (Span{12, 16, 14, 16, SpanKind::BlockComment, 0, false}));
}

}  // namespace
}  // namespace vellumtide::live_source::js_lex
