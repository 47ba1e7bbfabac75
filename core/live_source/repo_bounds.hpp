#pragma once
// The folders a built manifest's paths must stay in, for the daemon's builds,
// the registration and the CI publish. Reads the file system only; any thread.

#include <filesystem>

#include "core/manifest/manifest.hpp"

namespace vellumtide::live_source::repo_bounds {

// `repo_root` (canonicalised here) for every path, and for the install
// folder the workspace that holds it: a monorepo's package installs from the
// workspace root above it.
manifest::ManifestBounds for_repository(const std::filesystem::path& repo_root);

// The repository a manifest folder belongs to when nothing registered it: the
// nearest folder at or above it holding `.git`, else the folder itself.
std::filesystem::path repository_of(const std::filesystem::path& manifest_dir);

}  // namespace vellumtide::live_source::repo_bounds
