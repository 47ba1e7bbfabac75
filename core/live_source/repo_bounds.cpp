/*
 * Finds the folders that bound a manifest load: repository_of climbs to the nearest folder holding
 * `.git`, and for_repository pairs that root with the enclosing workspace root, if there is one.
 */
#include "core/live_source/repo_bounds.hpp"

#include <sys/stat.h>

#include <system_error>

#include "core/importer/workspace.hpp"

namespace vellumtide::live_source::repo_bounds {

namespace fs = std::filesystem;

namespace {

fs::path canonical_or_as_is(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  // canonical fails for a path that does not exist, so the absolute, normalised spelling stands
  // in.
  return ec ? fs::absolute(path, ec).lexically_normal() : canonical;
}

}  // namespace

manifest::ManifestBounds for_repository(const fs::path& repo_root) {
  manifest::ManifestBounds bounds;
  bounds.repo_root = canonical_or_as_is(repo_root);
  bounds.install_root = bounds.repo_root;
  if (auto workspace = importer::workspace::find_workspace_root(bounds.repo_root))
    bounds.install_root = canonical_or_as_is(workspace->root);
  return bounds;
}

fs::path repository_of(const fs::path& manifest_dir) {
  const fs::path start = canonical_or_as_is(manifest_dir);
  for (fs::path dir = start;; dir = dir.parent_path()) {
    struct stat st{};
    // Any kind of entry counts, since in worktrees and submodules `.git` is a file.
    if (::lstat((dir / ".git").c_str(), &st) == 0)
      return dir;
    if (!dir.has_parent_path() || dir.parent_path() == dir)
      return start;
  }
}

}  // namespace vellumtide::live_source::repo_bounds
