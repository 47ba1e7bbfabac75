#pragma once
// Values from outside, as an error or a warning quotes them.

#include <cstddef>
#include <string>
#include <string_view>

namespace vellumtide::text {

// At most `max_chars` characters, then "…"; control characters, line and
// paragraph separators and invalid bytes shown escaped ("\n", "\u{1b}",
// "\x{ff}"), so a quoted value can neither flood a message nor break its lines.
std::string shown(std::string_view value, std::size_t max_chars = 200);

}  // namespace vellumtide::text
