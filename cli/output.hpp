#pragma once
// Command output: one write per message, so lines from the logger (which
// shares standard output) never split one.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/base/json.hpp"

namespace vellumtide::cli {

// The text as one write to standard output (or error), then flushed.
void print_out(std::string_view text);
void print_err(std::string_view text);

// One line of compact JSON (keys sorted, as Json keeps them) and "\n";
// invalid UTF-8 in strings is replaced, never thrown on.
std::string json_line(const json::Json& value);
// Indented by two spaces, then "\n".
std::string json_pretty(const json::Json& value);
std::string json_pretty(const json::OrderedJson& value);

// `text` padded with spaces to `width` characters (not bytes); callers whose
// columns are measured in bytes pass byte widths.
std::string pad_right(std::string_view text, std::size_t width);
std::size_t char_count(std::string_view text);

}  // namespace vellumtide::cli
