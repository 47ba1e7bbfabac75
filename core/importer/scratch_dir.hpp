#pragma once
// The scratch build folder: a project of ours inside the user's repository
// (`.vellumtide-live-build/<slug>` or `.vellumtide-ci-build/<slug>`, below the
// manifest folder or an install folder under it) holding the generated
// files, the build toolchain, `dist/` and the logs. Where it lies, creating
// it, removing one left at the old place, and putting back generated files
// that changed while tools ran. Synchronous file work on the calling thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/manifest/bundler.hpp"
#include "core/manifest/css_engines.hpp"

namespace vellumtide::importer::bundler {

inline constexpr std::string_view kLiveBuildFolder = ".vellumtide-live-build";
inline constexpr std::string_view kCiBuildFolder = ".vellumtide-ci-build";

// {base}/{folder_name}/{slug}: the base is the install folder when
// `install_cwd` (resolved lexically, always as a relative path) lies
// strictly below the manifest folder, else the manifest folder. Touches no
// file. Callers refuse a slug that is not one ordinary path component.
std::filesystem::path scratch_dir_for(const std::filesystem::path& manifest_dir,
                                      const std::optional<std::string>& install_cwd, std::string_view slug,
                                      std::string_view folder_name);

// Creates the folder and, once, the folder-name directory's `.gitignore`
// ("*\n!.gitignore\n"); an existing `.gitignore` is never rewritten. Throws
// the I/O error of the creation.
void ensure_local_scratch_dir(const std::filesystem::path& scratch_dir);

// Removes `{manifest_dir}/{folder name}/{slug}`, the place scratch folders
// had before install folders moved them, when it is not `scratch_dir` and
// holds the toolchain marker file. Never fails.
void remove_orphaned_root_scratch(const std::filesystem::path& manifest_dir, const std::filesystem::path& scratch_dir);

// The generated files right after they were written.
struct ScratchSnapshot {
  struct Entry {
    std::filesystem::path path;
    std::string text;
  };
  std::optional<Entry> package_json;
  std::optional<Entry> index_css;
  std::optional<Entry> vite_config;
  std::optional<Entry> postcss_config;  // Tailwind v3 only
};

// Reads package.json, index.css, vite.config.mjs and, for v3 only,
// postcss.config.js. Throws the first read error.
ScratchSnapshot capture_scratch_snapshot(const std::filesystem::path& scratch_dir, TailwindMode mode);

// Writes back every snapshot file that is unreadable or differs, with a
// warning log each. Never fails.
void verify_scratch_snapshot_or_rewrite(const ScratchSnapshot& snapshot);

// Throws ImportError when a host peer of the engine is missing from the
// install folder's node_modules.
void verify_host_peer_deps(const std::filesystem::path& install_dir, const css_engines::CssEngine* engine);

}  // namespace vellumtide::importer::bundler
