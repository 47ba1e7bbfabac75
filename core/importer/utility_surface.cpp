#include "core/importer/utility_surface.hpp"

#include <algorithm>
#include <string_view>

namespace vellumtide::importer::utility_surface {

namespace {

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == ':' || c == '?' || c == '/';
}

// A run of token characters is an icon token when, without its trailing
// "-", "/" and ":", it starts with "i-", has at least 5 bytes and a ":" or
// "-" after the "i-".
void keep_if_icon(std::string_view run, std::vector<std::string>& out) {
  while (!run.empty() && (run.back() == '-' || run.back() == '/' || run.back() == ':'))
    run.remove_suffix(1);
  if (run.size() < 5 || !run.starts_with("i-"))
    return;
  if (run.substr(2).find_first_of(":-") == std::string_view::npos)
    return;
  out.emplace_back(run);
}

}  // namespace

std::vector<std::string> icon_tokens_in(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const std::string& text : texts) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (i < text.size() && is_token_char(text[i]))
        continue;
      if (i > start)
        keep_if_icon(std::string_view(text).substr(start, i - start), out);
      start = i + 1;
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace vellumtide::importer::utility_surface
