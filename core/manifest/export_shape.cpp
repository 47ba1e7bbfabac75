#include "core/manifest/export_shape.hpp"

#include <algorithm>
#include <string>
#include <vector>
#include <unordered_map>

#include "core/base/text.hpp"
#include "core/manifest/js_lex.hpp"

namespace vellumtide::live_source::export_shape {

namespace {

bool is_ident_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// The next occurrence of one of `chars` (or of the word `needle`) at or
// after a position. The positions asked for never decrease, so a finder
// scans its text about once in all.
class Finder {
 public:
  Finder(std::string_view text, std::string_view needle, bool any_of)
      : text_(text), needle_(needle), any_of_(any_of) {}

  std::size_t next(std::size_t from) {
    if (has_found_ && from >= asked_ && from <= found_)
      return found_;
    asked_ = from;
    found_ = any_of_ ? text_.find_first_of(needle_, from) : text_.find(needle_, from);
    if (found_ == std::string_view::npos)
      found_ = text_.size();
    has_found_ = true;
    return found_;
  }

 private:
  std::string_view text_;
  std::string_view needle_;
  bool any_of_;
  bool has_found_ = false;
  std::size_t asked_ = 0;
  std::size_t found_ = 0;
};

class Search {
 public:
  explicit Search(std::string_view code)
      : code_(code),
        terminator_(code, "};", true),
        brace_(code, "{", true),
        inner_brace_(code, "{", true),
        comma_(code, ",", true),
        as_default_(code, "as default", false) {}

  bool run() {
    for (std::size_t at = code_.find("export"); at != std::string_view::npos;
         at = code_.find("export", at + 1)) {
      if (at > 0 && is_ident_char(code_[at - 1]))
        continue;
      const std::size_t start = at + 6;
      if (start < code_.size() && is_ident_char(code_[start]))
        continue;
      if (statement_is_default(start))
        return true;
    }
    return false;
  }

 private:
  bool statement_is_default(std::size_t start) {
    const std::size_t term = terminator_.next(start);
    const std::size_t end = term < code_.size() ? term + 1 : term;  // the terminator included
    const std::string_view rest = text::trim_start(code_.substr(start, end - start));
    if (rest.starts_with("default") && (rest.size() == 7 || !is_ident_char(rest[7])))
      return true;
    if (as_default_.next(start) + 10 <= end)
      return true;
    const std::size_t brace = brace_.next(start);
    if (brace >= end)
      return false;
    // The braces' content ends at the first "}" after the "{", which is the
    // statement's terminator when that is a "}"; else it runs to the end.
    const std::size_t limit = code_[term] == '}' ? term : end;
    return has_default_piece(brace + 1, limit);
  }

  // Whether the text [from, limit), split at ",", has a piece that trims to
  // "default". A piece with a "{" in it cannot, so the first pieces of
  // different searches never overlap, and later pieces are remembered per
  // comma: each byte is looked at a bounded number of times.
  bool has_default_piece(std::size_t from, std::size_t limit) {
    const std::size_t comma = comma_.next(from);
    const std::size_t piece_end = std::min(comma, limit);
    if (inner_brace_.next(from) >= piece_end && is_default(from, piece_end))
      return true;
    return comma < limit && after_comma(comma, limit);
  }

  bool after_comma(std::size_t comma, std::size_t limit) {
    std::vector<std::size_t> chain;
    bool result = false;
    for (std::size_t c = comma;;) {
      if (auto known = tails_.find(c); known != tails_.end()) {
        result = known->second;
        break;
      }
      chain.push_back(c);
      const std::size_t next = code_.find(',', c + 1);
      const std::size_t piece_end = std::min(next == std::string_view::npos ? code_.size() : next, limit);
      if (is_default(c + 1, piece_end)) {
        result = true;
        break;
      }
      if (next == std::string_view::npos || next >= limit)
        break;
      c = next;
    }
    for (std::size_t c : chain)
      tails_[c] = result;
    return result;
  }

  bool is_default(std::size_t from, std::size_t to) const {
    return text::trim(code_.substr(from, to - from)) == "default";
  }

  std::string_view code_;
  Finder terminator_;
  Finder brace_;        // asked with statement starts
  Finder inner_brace_;  // asked with positions after a statement's "{"
  Finder comma_;
  Finder as_default_;
  std::unordered_map<std::size_t, bool> tails_;
};

}  // namespace

bool has_default_export(std::string_view source) {
  const std::string code = js_lex::strip_comments_and_literals(source);
  return Search(code).run();
}

}  // namespace vellumtide::live_source::export_shape
