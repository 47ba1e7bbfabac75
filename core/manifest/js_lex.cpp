/*
 * Walks the text once from left to right and records quoted strings and comments as spans, in
 * order and without overlap; the blanking function then overwrites those spans in a copy.
 * Whichever opener comes first wins, so `//` inside a string or a quote inside a comment starts
 * nothing.
 */
#include "core/manifest/js_lex.hpp"

namespace vellumtide::live_source::js_lex {

namespace {

// Bytes of the character whose lead byte is `c`.
std::size_t char_width(unsigned char c) {
  if ((c & 0xE0) == 0xC0)
    return 2;
  if ((c & 0xF0) == 0xE0)
    return 3;
  if ((c & 0xF8) == 0xF0)
    return 4;
  return 1;
}

}  // namespace

std::vector<Span> scan(std::string_view text) {
  std::vector<Span> spans;
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (c == '\'' || c == '"' || c == '`') {
      bool escaped = false;
      std::size_t q = i + 1;
      for (; q < n; ++q) {
        // A backslash shields just the next byte, so an escaped quote does not close the string
        // and a doubled backslash does not shield the quote after it.
        if (escaped)
          escaped = false;
        else if (text[q] == '\\')
          escaped = true;
        else if (text[q] == c)
          break;
      }
      if (q < n) {
        spans.push_back({i, q + 1, i + 1, q, SpanKind::Str, c, true});
        i = q + 1;
      } else {
        // An unclosed quote claims the rest of the text.
        spans.push_back({i, n, i + 1, n, SpanKind::Str, c, false});
        i = n;
      }
      continue;
    }
    if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      const std::size_t q = text.find("*/", i + 2);
      if (q == std::string_view::npos) {
        spans.push_back({i, n, i + 2, n, SpanKind::BlockComment, 0, false});
        break;
      }
      spans.push_back({i, q + 2, i + 2, q, SpanKind::BlockComment, 0, true});
      i = q + 2;
      continue;
    }
    if (c == '/' && i + 1 < n && text[i + 1] == '/') {
      std::size_t q = text.find('\n', i + 2);
      if (q == std::string_view::npos)
        q = n;
      spans.push_back({i, q, i + 2, q, SpanKind::LineComment, 0, true});
      i = q;
      continue;
    }
    // The width comes from the lead byte alone, so a cut-off character may carry `i` past `n`,
    // which simply ends the loop.
    i += c == '/' ? 1 : char_width(static_cast<unsigned char>(c));
  }
  return spans;
}

std::string strip_comments_and_literals(std::string_view text) {
  std::string out(text);
  for (const Span& span : scan(text)) {
    for (std::size_t i = span.start; i < span.end; ++i) {
      if (out[i] != '\n')
        out[i] = ' ';
    }
  }
  return out;
}

}  // namespace vellumtide::live_source::js_lex
