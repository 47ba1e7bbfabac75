#pragma once
// The three rules every path of a served folder passes, whether an agent
// names it or is shown it. Pure functions of the path text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vellumtide::folder_serve {

// The longest relative path an agent may name, in bytes as sent. Paths the
// walk lists are far shorter (Linux paths stop at 4 KiB), and a longer one
// is refused before any work is spent on it.
inline constexpr std::size_t kMaxRelBytes = 4096;

// An agent's relative path made canonical, in one pass: backslashes as "/",
// blanks at both ends and leading "./" removed, empty and "." segments
// dropped. None for a path over `kMaxRelBytes`, an absolute path, a ".."
// segment, or nothing left.
std::optional<std::string> normalize_rel(std::string_view rel);

// Whether the path lies in a directory never served (dependencies, build
// output, tool caches, our own state), judged on its "/"-separated
// components; the first component that decides wins.
bool is_pruned_rel(std::string_view rel);

// Whether the path looks like a secret or credential file. Case-insensitive;
// backslashes count as "/".
bool is_sensitive_rel(std::string_view rel);

}  // namespace vellumtide::folder_serve
