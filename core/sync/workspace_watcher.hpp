#pragma once
// The workspace folder watcher's path rules. Folders of build output, tools
// and dependencies inside a component repository never request a build, and
// are not watched at all: a repository's node_modules alone can use up the
// system's watch budget.

#include <filesystem>
#include <string_view>

namespace vellumtide::workspace_watcher {

// One of the 23 ignored folder names (exact, case-sensitive).
bool is_ignored_name(std::string_view name);

// True when any component of the path equals an ignored name, including the
// components above a repository's root.
bool is_ignored_path(const std::filesystem::path& path);

}  // namespace vellumtide::workspace_watcher
