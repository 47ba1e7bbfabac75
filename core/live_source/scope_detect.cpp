#include "core/live_source/scope_detect.hpp"

#include <optional>
#include <unordered_set>

#include "core/base/text.hpp"

namespace vellumtide::live_source::scope_detect {

namespace {

bool is_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$'; }
bool is_ident_char(char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }

bool is_identifier(std::string_view name) {
  if (name.empty() || !is_ident_start(name.front()))
    return false;
  for (char c : name.substr(1)) {
    if (!is_ident_char(c))
      return false;
  }
  return true;
}

// The content of the last `export {…}` block whose closing brace comes. The
// braces in between are all counted, even inside strings or comments: the
// bundler's export statement holds none.
std::optional<std::string_view> last_export_block(std::string_view text) {
  std::optional<std::string_view> last;
  std::size_t from = 0;
  while (true) {
    const std::size_t hit = text.find("export", from);
    if (hit == std::string_view::npos)
      return last;
    from = hit + 6;
    if (hit > 0 && is_ident_char(text[hit - 1]))
      continue;  // "xexport {": part of a longer word
    const std::string_view after = text::trim_start(text.substr(from));
    if (after.empty() || after.front() != '{')
      continue;
    const std::size_t open = text.size() - after.size();
    int depth = 1;
    std::size_t i = open + 1;
    for (; i < text.size() && depth > 0; ++i) {
      if (text[i] == '{')
        ++depth;
      else if (text[i] == '}')
        --depth;
    }
    if (depth > 0)
      return last;  // never closed: the search ends here
    last = text.substr(open + 1, i - 1 - (open + 1));
    from = i;
  }
}

}  // namespace

std::vector<std::string> extract_named_exports(std::string_view text) {
  std::vector<std::string> names;
  const std::optional<std::string_view> block = last_export_block(text);
  if (!block)
    return names;
  std::unordered_set<std::string_view> seen;
  for (std::string_view piece : text::split(*block, ",")) {
    piece = text::trim(piece);
    if (const std::size_t as = piece.rfind(" as "); as != std::string_view::npos)
      piece = text::trim(piece.substr(as + 4));
    if (!is_identifier(piece) || piece == "default" || piece == "installFrame" || piece == "frameComponent")
      continue;
    if (seen.insert(piece).second)
      names.emplace_back(piece);
  }
  return names;
}

}  // namespace vellumtide::live_source::scope_detect
