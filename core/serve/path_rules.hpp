#pragma once
// The three rules every path of a served folder passes, whether an agent
// names it or is shown it. Pure functions of the path text.

#include <optional>
#include <string>
#include <string_view>

namespace vellumtide::folder_serve {

// An agent's relative path made canonical: backslashes as "/", blanks at both
// ends and leading "./" removed, empty and "." segments dropped. None for an
// absolute path, a ".." segment, or nothing left.
std::optional<std::string> normalize_rel(std::string_view rel);

// Whether the path lies in a directory never served (dependencies, build
// output, tool caches, our own state), judged on its "/"-separated
// components; the first component that decides wins.
bool is_pruned_rel(std::string_view rel);

// Whether the path looks like a secret or credential file. Case-insensitive;
// backslashes count as "/".
bool is_sensitive_rel(std::string_view rel);

}  // namespace vellumtide::folder_serve
