#pragma once
// The design-system manifest of a component repository, loaded and checked:
// `load_manifest` is the one entry point for every consumer of a
// `vellumtide.yaml`. It reads and parses the file, refuses misplaced keys,
// warns about unknown ones, then checks every block in a fixed order and
// returns the typed Manifest or the first ManifestError.
//
// Stateless and synchronous: it blocks on the file system (one read, a
// canonicalisation per named path) and may run on any thread. A Manifest is
// a snapshot that owns all its data.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/backend/build_records.hpp"
#include "core/manifest/bundler.hpp"
#include "core/manifest/manifest_error.hpp"
#include "core/manifest/manifest_install.hpp"
#include "core/manifest/manifest_raw.hpp"

namespace vellumtide::live_source::manifest {

using importer::bundler::Framework;

struct ManifestBuild {
  std::filesystem::path entry;  // canonical; the repository root with an inline entry
  std::optional<std::string> entry_source;
  Framework framework = Framework::React;
  std::optional<std::filesystem::path> frame;  // canonical
  std::optional<std::string> frame_source;
  std::optional<std::string> frame_language;  // as written, trimmed
  std::optional<std::filesystem::path> frame_install;
  std::optional<std::string> frame_install_source;
  std::optional<std::filesystem::path> plugins;
  std::optional<std::string> plugins_source;
  std::map<std::string, std::string> extra_packages;  // package name to range, as written

  bool operator==(const ManifestBuild&) const = default;
};

struct ManifestPeer {
  std::string specifier;
  std::string url;  // starts with the ESM CDN prefix

  bool operator==(const ManifestPeer&) const = default;
};

struct ManifestDefine {
  std::string key;
  std::string value;

  bool operator==(const ManifestDefine&) const = default;
};

// Where an alias points: a path as written (not canonical), or inline source.
struct ManifestAliasTarget {
  enum class Kind { Path, Source };
  Kind kind = Kind::Path;
  std::string text;

  bool operator==(const ManifestAliasTarget&) const = default;
};

struct ManifestAlias {
  std::string name;
  ManifestAliasTarget target;

  bool operator==(const ManifestAlias&) const = default;
};

struct ManifestTailwindBuild {
  std::string mode;  // as written
  std::vector<std::filesystem::path> globals_css;  // canonical
  // "/..." as written, else joined to the root with "/" separators.
  std::vector<std::string> content;
  std::optional<std::filesystem::path> config;  // canonical

  bool operator==(const ManifestTailwindBuild&) const = default;
};

struct ManifestUnocssBuild {
  std::vector<std::string> globals_css;
  std::vector<std::string> presets;
  std::vector<std::string> safelist;
  std::optional<std::string> config;

  bool operator==(const ManifestUnocssBuild&) const = default;
};

using importer::bundler::TailwindMode;

// What the bundle build takes from a manifest; owns copies of everything.
struct ManifestBundleInputs {
  std::filesystem::path entry;
  std::optional<std::string> entry_source;
  std::optional<std::filesystem::path> frame;
  std::optional<std::string> frame_source;
  std::optional<std::string> frame_language;
  std::optional<std::filesystem::path> frame_install;
  std::optional<std::string> frame_install_source;
  std::optional<std::filesystem::path> plugins;
  std::optional<std::string> plugins_source;
  std::map<std::string, std::string> extra_packages;
  std::optional<std::string> vue_version;
  std::vector<std::string> peer_specifiers;
  importer::bundler::InstallOverrides install;
  std::vector<std::string> scss_shared;
  std::vector<std::string> scss_load_paths;
  std::vector<importer::bundler::BundleAlias> aliases;
  std::vector<std::string> resolve_conditions;
  std::vector<std::string> tailwind_globals_css;
  std::optional<std::string> tailwind_config;
  std::vector<std::string> tailwind_content;
  std::optional<std::string> css_engine;
  std::optional<std::string> panda_config;
  std::vector<std::string> css_engine_imports;
  std::optional<ManifestUnocssBuild> unocss;
  std::vector<ManifestDefine> defines;
  Framework framework = Framework::React;
  bool css_engine_imports_replace_defaults = false;
  TailwindMode tailwind_mode = TailwindMode::None;

  bool operator==(const ManifestBundleInputs&) const = default;
};

struct Manifest {
  std::filesystem::path path;  // canonical
  std::string text;            // as read
  // Unknown-key warnings first, then the `additionalModules` one.
  std::vector<importer::BuildWarning> warnings;
  std::optional<std::string> name;
  std::optional<std::string> slug;
  ManifestBuild build;
  std::optional<std::string> vue_version;
  std::vector<ManifestPeer> peers;  // one per specifier
  std::vector<std::string> scope;
  std::optional<std::string> scope_namespace;
  std::optional<std::string> css_engine;  // canonical engine id
  std::optional<std::string> panda_config;
  std::vector<std::string> css_engine_imports;
  bool css_engine_imports_replace_defaults = false;
  std::optional<ManifestTailwindBuild> tailwind;
  std::optional<ManifestUnocssBuild> unocss;
  ManifestInstall install;
  std::vector<ManifestAlias> aliases;
  std::vector<std::string> resolve_conditions;
  std::vector<std::string> scss_shared;      // as written, each an existing path
  std::vector<std::string> scss_load_paths;  // as written, each an existing directory
  std::vector<ManifestDefine> defines;       // one per key
  std::vector<std::string> fonts;
  bool has_stylesheets = false;
  std::vector<std::string> icon_safelist;  // sorted, without repeats

  ManifestBundleInputs bundle_inputs() const;
};

// Where the paths of a manifest that is built may lead. A teammate's push
// changes the manifest, so every file or folder it names must resolve,
// through `..`, absolute paths and symbolic links, beneath `repo_root`; the
// install folder beneath `install_root`, the workspace root of a monorepo
// package (`repo_root` itself when there is none). Both canonical.
struct ManifestBounds {
  std::filesystem::path repo_root;
  std::filesystem::path install_root;
};

// Throws ManifestError. Without bounds the named paths may lie anywhere:
// for readers that only look at the values and build nothing.
Manifest load_manifest(const std::filesystem::path& path);
Manifest load_manifest(const std::filesystem::path& path, const ManifestBounds& bounds);

// The `source:` rule: a mapping where exactly one of live, none, css (the
// boolean true) or npm, host (a non-blank string) holds.
bool source_block_is_valid(const YamlValue& value);

// The `got` text of BadSource for a `source:` value.
std::string describe_source_block(const YamlValue& value);

}  // namespace vellumtide::live_source::manifest
