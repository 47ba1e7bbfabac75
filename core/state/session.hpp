#pragma once
// `session.txt`: the daemon session id that presence pings carry, created
// once per user and shared by both programs.

#include <string>
#include <string_view>

namespace vellumtide::session {

inline constexpr std::string_view kPrefix = "vellumtide-daemon:";

// The stored id when its trimmed text is longer than the prefix and starts
// with it (the file is then left as it is); otherwise a new
// "vellumtide-daemon:<uuid v4>" is written and returned.
// Errors: "reading {}", "creating {}", "writing {}".
std::string load_or_create();

// Removes leading and trailing white space, the Unicode space characters
// included.
std::string_view trim_space(std::string_view text);

}  // namespace vellumtide::session
