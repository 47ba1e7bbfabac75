/*
 * Builds and vets project folder paths and keeps a table from normalised path to holder, in which
 * claim refuses a taken folder and record overwrites its holder.
 */
#include "core/state/folder_claims.hpp"

#include "core/base/fs_util.hpp"

namespace vellumtide::folder_claims {
namespace fs = std::filesystem;

fs::path project_folder_path(const fs::path& sync_root, std::string_view workspace_folder,
                             std::string_view project_folder) {
  // An absolute name would replace everything to its left ("/r" / "/x" is "/x"), which is why
  // names must be checked first.
  return sync_root / workspace_folder / project_folder;
}

std::optional<std::string> folder_name_problem(std::string_view name) {
  if (name == "_archived" || name == "_workspace")
    return "is one of the sync folder's own folders";
  if (name.find('\\') != std::string_view::npos)
    return "holds a backslash";
  return fs_util::file_name_problem(name, kMaxFolderNameBytes);
}

bool is_safe_folder_name(std::string_view name) { return !folder_name_problem(name); }

ClaimResult FolderClaims::claim(const fs::path& sync_root, std::string_view workspace_folder,
                                std::string_view project_folder, const std::string& claimer) {
  fs::path path = project_folder_path(sync_root, workspace_folder, project_folder);
  // try_emplace leaves an existing holder untouched, so after "a" has claimed a folder, "b" gets a
  // conflict naming "a".
  auto [it, inserted] = holders_.try_emplace(fs_util::without_dot_components(path), claimer);
  if (!inserted)
    return ClaimConflict{path, it->second};
  return path;
}

void FolderClaims::record(const fs::path& folder, const std::string& claimer) {
  holders_.insert_or_assign(fs_util::without_dot_components(folder), claimer);
}

}  // namespace vellumtide::folder_claims
