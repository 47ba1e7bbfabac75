#pragma once
// The user's home and temporary directories.

#include <filesystem>
#include <optional>

namespace vellumtide::platform {

// HOME when set and non-empty, else the account database's entry for the
// real user; none when neither gives a directory.
std::optional<std::filesystem::path> home_dir();

// The desktop app's log folder, Library/Logs/Vellumtide below the home
// directory (the same place on every platform); none without a home.
std::optional<std::filesystem::path> log_dir();

// TMPDIR when set and non-empty, else /tmp.
std::filesystem::path temp_dir();

}  // namespace vellumtide::platform
