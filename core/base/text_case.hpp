#pragma once
// Unicode case folding, apart from text.hpp since few callers need it.

#include <string>
#include <string_view>

namespace vellumtide::text {

// Full Unicode lower-casing of UTF-8 text by the C library's tables ("İ"
// becomes "i" and a combining dot); bytes that are not UTF-8 are copied.
std::string unicode_lower(std::string_view text);

}  // namespace vellumtide::text
