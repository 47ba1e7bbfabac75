#pragma once
// Small text tests shared by the scans of a built bundle and its sources.
// Pure functions; any thread.

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace vellumtide::importer::bundler::scan_text {

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The text after a file name's last dot; none without one or for a name
// that only starts with a dot.
inline std::optional<std::string_view> extension_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0)
    return std::nullopt;
  return name.substr(dot + 1);
}

// CSS white space: tab, line feed, form feed, carriage return and space.
constexpr bool is_css_blank(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

}  // namespace vellumtide::importer::bundler::scan_text
