#pragma once
// The monorepo a design system lives in, for the diagnosis of an unresolved
// import: the first folder at or above the manifest folder that declares a
// workspace (`pnpm-workspace.yaml`, or `workspaces` in `package.json`), its
// member packages by name, and the package manager its lockfile shows.
// Reads files only and never fails; any thread.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/manifest/bundler.hpp"

namespace vellumtide::importer::workspace {

struct WorkspaceMember {
  std::string name;            // of its package.json
  std::filesystem::path dir;   // root joined with the pattern's segments, not normalised
};

struct WorkspaceRoot {
  std::filesystem::path root;
  std::map<std::string, WorkspaceMember> members;  // first folder found per name
  bundler::PackageManager package_manager = bundler::PackageManager::Npm;
};

// Walks up from `start` to the first declaration; none when no folder up to
// the file-system root declares a workspace.
std::optional<WorkspaceRoot> find_workspace_root(const std::filesystem::path& start);

// Appends `dir` and its folders up to four levels below (depth counts from
// 0), each before its subfolders, skipping `.git` and `node_modules`.
void collect_descendants(const std::filesystem::path& dir, unsigned depth, std::vector<std::filesystem::path>& out);

}  // namespace vellumtide::importer::workspace
