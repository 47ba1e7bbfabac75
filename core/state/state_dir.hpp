#pragma once
// The per-user state directory `.vellumtide` in the home directory.

#include <filesystem>
#include <string_view>

namespace vellumtide::auth {

// The state directory's name below the home directory.
inline constexpr std::string_view kStateDirName = ".vellumtide";

// `.vellumtide` in the home directory, or the error "no home directory".
// Never creates anything.
std::filesystem::path state_dir();

// Creates `dir` (the state directory) and its missing parents just before a
// write. The state directory itself is made private (0700) since it holds
// the token stores. Throws the bare operating-system error.
void create_state_dir(const std::filesystem::path& dir);

}  // namespace vellumtide::auth
