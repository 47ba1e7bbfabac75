#pragma once
// Writing a scratch or log file in place: created (with `mode` before the
// umask) or truncated, then written. A user's file is written with
// atomic_file instead, so a failed write never leaves it truncated.

#include <filesystem>
#include <string_view>

namespace vellumtide::fs_util {

// Throws Error naming the file and the OS reason.
void write_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0666);
// The same, refusing a symbolic link in the file's place (ELOOP): for files
// inside a repository, where a link could lead anywhere.
void write_file_nofollow(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0666);

}  // namespace vellumtide::fs_util
