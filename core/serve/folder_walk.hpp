#pragma once
// The walk of a served folder: depth-first in the order the file system lists
// each directory, hidden entries included, symbolic links reported and never
// followed, pruned directories (`is_pruned_rel`) not entered, and the ignore
// rules of Git tooling honoured: `.ignore` files, and inside a Git work tree
// `.gitignore` files, the repository's info/exclude and the user's global
// ignore file, with the ignore files of the folder's parents applied too.
//
// Every directory is opened relative to its parent's descriptor without
// following links, so a directory swapped for a link mid-walk is not
// entered. Entries that cannot be read are skipped.
//
// Blocking; runs on the caller's thread.

#include <filesystem>
#include <functional>
#include <string_view>

namespace vellumtide::folder_serve {

enum class EntryType { File, Directory, Symlink, Other };

struct WalkEntry {
  std::string_view rel;   // "/"-separated bytes relative to the folder, as named on disk
  std::string_view name;  // the last component
  EntryType type;
  int dir_fd;  // the open parent directory: open the entry with openat(dir_fd, name, ...)
};

struct WalkLimits {
  // Deeper directories are not entered: each level holds one descriptor.
  std::size_t max_depth = 128;
  // Ignore files larger than this are not read.
  std::size_t max_ignore_file_bytes = std::size_t{1} << 20;
};

// Calls `visit` for each entry below `root` (a canonical directory); the walk
// stops when it returns false. A root that cannot be opened yields nothing.
void walk_folder(const std::filesystem::path& root, const std::function<bool(const WalkEntry&)>& visit,
                 WalkLimits limits = {});

}  // namespace vellumtide::folder_serve
