#pragma once
// The manifest's `install:` block resolved into checked install settings.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/manifest/manifest_raw.hpp"

namespace vellumtide::live_source::manifest {

// Texts trimmed and never blank. The default record (no block) has nothing
// set and both flags false.
struct ManifestInstall {
  std::optional<std::string> install_cwd;  // as written; an existing directory at load time
  std::optional<std::string> install_command;
  std::optional<std::string> package_manager;  // "npm", "pnpm", "yarn" or "bun"; none with a command
  bool skip_install = false;                   // false with a command
  bool run_install_scripts = false;
  std::optional<std::string> workspace_build_command;
  std::map<std::string, std::string> registry;  // npm scope to registry address

  bool operator==(const ManifestInstall&) const = default;
};

// `manifest_path` (canonical) only names the manifest in errors; relative
// paths resolve against `root`. Throws ManifestError (InstallCwdMissing,
// BadPackageManager).
ManifestInstall parse_install(const std::filesystem::path& manifest_path, const std::filesystem::path& root,
                              InstallRaw raw);

}  // namespace vellumtide::live_source::manifest
