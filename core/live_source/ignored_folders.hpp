#pragma once
// Folders of build output, tools and dependencies. Inside a component
// repository they never request a build, and no watcher enters them: a
// repository's node_modules alone can use up the system's watch budget.

#include <filesystem>
#include <string_view>

namespace vellumtide::ignored_folders {

// One of the 23 ignored folder names (exact, case-sensitive).
bool is_ignored_name(std::string_view name);

// True when any component of the path equals an ignored name, including the
// components above a repository's root.
bool is_ignored_path(const std::filesystem::path& path);

}  // namespace vellumtide::ignored_folders
