#pragma once
// Text helpers shared by readers of tool output and small files.

#include <string>
#include <string_view>
#include <vector>

namespace vellumtide::text {

// Decodes bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string from_utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Removes characters with the Unicode White_Space property at both ends
// (the text is UTF-8; invalid bytes are never removed).
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Lower-cases A to Z only.
std::string ascii_lower(std::string_view text);

// Lines ending at "\n", a "\r" before it dropped; no empty last line for a
// text that ends in "\n".
std::vector<std::string_view> lines(std::string_view text);

// Splits at every occurrence of `separator` (empty pieces kept).
std::vector<std::string_view> split(std::string_view text, std::string_view separator);

std::string join(const std::vector<std::string>& parts, std::string_view separator);
std::string join(const std::vector<std::string_view>& parts, std::string_view separator);

bool contains(std::string_view text, std::string_view needle);

// An unsigned decimal that fits in 64 bits, one leading "+" accepted.
bool parse_u64(std::string_view text, unsigned long long& out);

}  // namespace vellumtide::text

namespace vellumtide::text {

// Words separated by runs of Unicode White_Space.
std::vector<std::string_view> split_whitespace(std::string_view text);

}  // namespace vellumtide::text
