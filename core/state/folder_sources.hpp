#pragma once
// `folder-sources.json`: for each design system, the local repository root
// and manifest it was registered from, so later commands and the desktop app
// find the folder again without asking. Both programs update it (read,
// change, write the whole list); the last writer wins.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumtide::folder_sources {

// One entry; JSON keys in declaration order.
struct FolderSourceEntry {
  std::string workspace_id;         // "workspaceId"
  std::string design_system_id;     // "designSystemId", the entry's key
  std::filesystem::path root;       // "root"
  std::string manifest_path;        // "manifestPath", relative to root; "" = none
  std::string label;                // "label"
  std::uint64_t recorded_at = 0;    // "recordedAt", ms since the Unix epoch

  bool operator==(const FolderSourceEntry&) const = default;
};

// The file's text and back; both throw Error.
std::vector<FolderSourceEntry> parse(std::string_view text);
std::string serialize(const std::vector<FolderSourceEntry>& entries);
// The list in file order; an absent file is empty. Errors: the state
// directory's, "reading {}", "parsing {}".
std::vector<FolderSourceEntry> read();
// Replaces the file (through a temporary file and a rename). Errors:
// "creating {}", "serializing registry", "writing {}".
void write(const std::vector<FolderSourceEntry>& entries);
// Replaces the entry of the same design system in place, else appends.
void upsert(const FolderSourceEntry& entry);
// The entry of `design_system_id` while its root is a directory and its
// manifest (when recorded) a file under it; otherwise none and an info line.
std::optional<FolderSourceEntry> resolve(const std::string& design_system_id);
// Whether `manifest` (relative, "\\" read as "/", no ".." segment) names a
// regular file under `root`.
bool manifest_exists(const std::filesystem::path& root, const std::string& manifest);

}  // namespace vellumtide::folder_sources
