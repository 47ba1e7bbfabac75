#pragma once
// Which project syncs into which project folder, for one pass over the
// project listing, so two projects never sync into the same folder. A fresh
// table is made for every pass and dropped afterwards; it belongs to the one
// task that runs the pass.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vellumtide::folder_claims {

// sync_root / workspace_folder / project_folder. The names come from
// backend slugs: check them with `is_safe_folder_name` first.
std::filesystem::path project_folder_path(const std::filesystem::path& sync_root, std::string_view workspace_folder,
                                          std::string_view project_folder);

// The longest workspace or project folder name: a state file's name and a
// trash stamp must still fit beneath it on any file system.
inline constexpr std::size_t kMaxFolderNameBytes = 200;

// Why a backend slug cannot name a folder of the sync root, or none when it
// can: one normal path component (not empty, "." or "..", without "/", "\\"
// or NUL), not one of the sync root's own folders ("_archived",
// "_workspace"), at most kMaxFolderNameBytes of UTF-8 without control
// characters.
std::optional<std::string> folder_name_problem(std::string_view name);
bool is_safe_folder_name(std::string_view name);

// A folder already held: its path and the identifier of its holder.
struct ClaimConflict {
  std::filesystem::path path;
  std::string holder;

  bool operator==(const ClaimConflict&) const = default;
};

// The claimed path, or the conflict.
using ClaimResult = std::variant<std::filesystem::path, ClaimConflict>;

class FolderClaims {
 public:
  FolderClaims() = default;

  // Claims the project folder for `claimer`; a folder already claimed (by
  // anyone, the same claimer included) is a conflict. Paths compare by
  // components: doubled or trailing separators and "." do not matter;
  // case does, and symbolic links are not resolved.
  ClaimResult claim(const std::filesystem::path& sync_root, std::string_view workspace_folder,
                    std::string_view project_folder, const std::string& claimer);

  // Records `folder` for `claimer` directly, replacing any holder (the
  // folders of engines that already run).
  void record(const std::filesystem::path& folder, const std::string& claimer);

 private:
  std::map<std::filesystem::path, std::string> holders_;  // keyed without "." and empty components
};

}  // namespace vellumtide::folder_claims
