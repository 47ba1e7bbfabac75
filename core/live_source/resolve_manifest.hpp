#pragma once
// The manifest a registration records: an existing `vellumtide.yaml` the
// user points at, loaded as it is, or a new one written from the
// registration's options (never over an existing file unless forced) and
// loaded again as proof that it is usable. Both registration front ends (the
// command line's `live register` and the desktop app's live set-up, through
// `init_live`) call it after checking the slug and canonicalising the root.
// Synchronous; reads the file system and writes only the new manifest.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/live_source/bundle_config.hpp"

namespace vellumtide::live_source::init {

// A manifest file to register as it is (absolute, or relative to the
// current directory).
struct ExistingManifest {
  std::filesystem::path path;
};

// Install settings as typed; trimmed, empty meaning absent.
struct InstallConfig {
  std::optional<std::string> install_cwd;  // relative to the root; may lie above it
  std::optional<std::string> install_command;
  std::optional<std::string> package_manager;  // npm, pnpm, yarn or bun, any case
  std::optional<std::string> workspace_build_command;
};

// The options a new manifest is written from.
struct GenerateManifest {
  std::string entry;  // absolute: callers join a relative input to the root
  std::string framework = "react";  // "react" or "vue", used as given
  std::optional<std::string> name;  // absent: formed from the slug
  std::optional<std::string> frame_component;  // absolute, like entry
  std::optional<std::string> frame_install;    // absolute, like entry
  BundleConfig bundle;
  InstallConfig install;
  bool skip_install = false;
  std::optional<std::string> manifest_out;  // absent: vellumtide.yaml at the root
  bool force = false;  // replace a file already at the target
};

using ManifestSource = std::variant<ExistingManifest, GenerateManifest>;

struct ResolvedManifest {
  std::filesystem::path manifest_path;  // the loaded file, or the target as computed
  std::string manifest_rel;             // "./packages/ui/vellumtide.yaml"
  std::string framework;                // "react" or "vue"
  std::string display_name;
  std::string manifest_yaml;  // the text without the blocks only a build reads
  bool generated = false;     // this call wrote the file

  bool operator==(const ResolvedManifest&) const = default;
};

// A path of a registration's settings as the user gave it: one that starts
// with "/" is kept, any other is joined to the root. Both front ends form
// the paths of GenerateManifest with it.
std::filesystem::path absolutise_against_root(const std::filesystem::path& root, const std::filesystem::path& path);

// `root` is canonical; the slug only forms a display name. A new manifest is
// written through a temporary file and a rename, and only once every check
// has passed, its place inside the repository included: a failure leaves
// what was on disk as it was.
ResolvedManifest resolve_manifest(const std::filesystem::path& root, std::string_view slug, ManifestSource source);

}  // namespace vellumtide::live_source::init
