#pragma once
// `settings.json` in the state directory: the sync folder under "folder".
// Both programs read and write it at any time; the last writer wins and
// every call works from a fresh read.

#include <filesystem>
#include <optional>

namespace vellumtide::settings {

// The configured sync folder; none for every fault (no home, no file,
// unreadable, bad JSON, wrong shape), silently.
std::optional<std::filesystem::path> load_sync_folder();

// Replaces the file with an object holding only "folder" (used as given).
// Errors: "no settings path", the bare OS error creating the directory,
// "writing {path}".
void save_sync_folder(const std::filesystem::path& folder);

// Removes "folder" and keeps every other key. No file: nothing is created.
// Text that is not JSON is left untouched; a JSON value that is not an
// object becomes "{}".
void clear_sync_folder();

}  // namespace vellumtide::settings
