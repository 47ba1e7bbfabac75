#pragma once
// The build settings of a registration (the `live register` options, or the
// desktop app's live set-up), checked against the repository before a
// manifest is written from them, and the repository-relative path forms the
// manifest uses. Reads the file system only; safe from any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vellumtide::live_source::init {

// Texts as typed; paths absolute or relative to the repository root. Each
// field is named after its command-line option.
struct BundleConfig {
  std::vector<std::string> scss_shared;                       // --scss-shared
  std::vector<std::string> scss_load_paths;                   // --scss-load-path
  std::vector<std::pair<std::string, std::string>> aliases;   // --alias name=path
  std::vector<std::string> resolve_conditions;                // --resolve-condition
  std::optional<std::string> tailwind;                        // --tailwind: v3, v4 (none: absent)
  std::vector<std::string> tailwind_css;                      // --tailwind-css
  std::optional<std::string> tailwind_config;                 // --tailwind-config
  std::optional<std::string> css_engine;                      // --css-engine
  std::optional<std::string> panda_config;                    // --panda-config
  std::vector<std::string> css_engine_imports;                // --css-engine-import
  bool css_engine_imports_replace_defaults = false;           // --css-engine-imports-replace-defaults
  std::optional<std::string> unocss_config;                   // --unocss-config
  std::vector<std::string> unocss_globals_css;                // --unocss-globals-css
  std::vector<std::string> unocss_presets;                    // --unocss-preset
  std::vector<std::pair<std::string, std::string>> defines;   // --define KEY=VALUE; the value is JSON text
  std::optional<std::string> vue_version;                     // --vue-version

  bool operator==(const BundleConfig&) const = default;
};

// Checks every setting in a fixed order and returns them cleaned: texts
// trimmed (define values excepted), empty entries dropped or refused, every
// named file or folder shown to exist, be of the right kind and resolve
// (through symbolic links) inside `root`; paths are kept as typed. The first
// broken rule throws Error naming the option. `root` is canonical.
BundleConfig validate_bundle_config(const std::filesystem::path& root, BundleConfig config);

// An existing regular file under `root` as "./a/b.ts"; `label` ("entry",
// "frame component", "frame install hook") names the setting in errors.
std::string resolve_repo_relative(const std::filesystem::path& root, const std::filesystem::path& path,
                                  std::string_view label);

// The manifest's path under `root` as "./a/vellumtide.yaml"; a path that does
// not exist (yet) is taken as given.
std::string repo_relative_string(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace vellumtide::live_source::init
