#pragma once
// Finds the comments and string literals of JavaScript or TypeScript source,
// so that keyword searches look only at code. Not a parser: regular
// expression literals are not recognised and template literals are one span.
// Pure; linear in the text.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vellumtide::live_source::js_lex {

enum class SpanKind { Str, LineComment, BlockComment };

struct Span {
  std::size_t start = 0;  // the whole span, delimiters included; end exclusive
  std::size_t end = 0;
  std::size_t inner_start = 0;  // the content without delimiters
  std::size_t inner_end = 0;
  SpanKind kind = SpanKind::Str;
  char quote = 0;  // for Str: '\'', '"' or '`'
  bool terminated = true;

  bool operator==(const Span&) const = default;
};

std::vector<Span> scan(std::string_view text);

// The same text, same length, every byte of every span blanked except line
// feeds, so offsets and line numbers carry over.
std::string strip_comments_and_literals(std::string_view text);

}  // namespace vellumtide::live_source::js_lex
