#pragma once
// Text helpers shared by readers of tool output and small files.

#include <cstdint>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vellumtide::text {

// Decodes bytes as UTF-8, one U+FFFD for each maximal invalid sequence (the
// longest start of a well-formed sequence, or a single byte).
std::string from_utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Removes characters with the Unicode White_Space property at both ends
// (the text is UTF-8; invalid bytes are never removed).
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Lower-cases A to Z only.
std::string ascii_lower(std::string_view text);

// The text with every White_Space character removed, in one pass.
std::string without_white_space(std::string_view text);

// Lines ending at "\n", a "\r" before it dropped; no empty last line for a
// text that ends in "\n".
std::vector<std::string_view> lines(std::string_view text);
// Lines with their ends ("\n", "\r\n"): joined they are the text again;
// the last has none when the text does not end in "\n".
std::vector<std::string_view> lines_with_ends(std::string_view text);

// Splits at every occurrence of `separator` (empty pieces kept).
std::vector<std::string_view> split(std::string_view text, std::string_view separator);

std::string join(const std::vector<std::string>& parts, std::string_view separator);
std::string join(const std::vector<std::string_view>& parts, std::string_view separator);

bool contains(std::string_view text, std::string_view needle);

// "s" after a count other than one: fmt::format("{} file{}", n, plural(n)).
constexpr std::string_view plural(std::uint64_t count) { return count == 1 ? "" : "s"; }

// An unsigned decimal that fits in 64 bits, one leading "+" accepted.
bool parse_u64(std::string_view text, unsigned long long& out);

// How much of an outside value an error text quotes.
inline constexpr std::size_t kExcerptLimit = 64 * 1024;

// An outside value (a reply body, a wrong-typed string, a frame, a peer's
// reason) as an error text or a log line may quote it. Past `limit` bytes
// only its head is kept, cut at a character boundary and followed by
// "... (N bytes)" with the whole length, so a hostile value costs the log a
// bounded line at every retry. Control characters (C0, DEL, C1) become
// \n, \r, \t or \u00XX and bytes that are not UTF-8 become \xXX, so the value can
// neither forge a log line nor drive a terminal. Other text is kept as it is.
std::string error_excerpt(std::string_view value, std::size_t limit = kExcerptLimit);

}  // namespace vellumtide::text

namespace vellumtide::text {

// Words separated by runs of Unicode White_Space.
std::vector<std::string_view> split_whitespace(std::string_view text);

// `text` when it has at most `limit` bytes; else its head, cut at a
// character boundary, and "… (N bytes)" with the whole length. For a
// message from outside that is shown as it is (a checker's finding).
std::string capped(std::string text, std::size_t limit);

}  // namespace vellumtide::text
