#pragma once
// `vite.config.mjs` of the scratch project, rendered from the build input:
// library mode with fixed output names, the manifest folder as root, the
// externals the host's import map supplies, and two plugins of our own (the
// missing-export guard, whose marker lines the failure diagnosis reads, and
// the extra-package fallback). Pure apart from looking for `tsconfig.json`
// files; any thread.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/manifest/bundler.hpp"
#include "core/manifest/css_engines.hpp"
#include "core/manifest/manifest.hpp"

namespace vellumtide::importer::bundler {

struct ViteConfigInputs {
  std::filesystem::path manifest_dir;  // Vite's root
  TailwindMode tailwind_mode = TailwindMode::None;
  std::vector<std::string> peers;
  Framework framework = Framework::React;
  std::string library_entry;         // relative to the scratch folder: "bundle-entry.tsx"
  std::filesystem::path source_entry;  // the repository's entry; the tsconfig search starts beside it
  std::vector<std::string> scss_shared;
  std::vector<std::string> scss_load_paths;
  std::vector<BundleAlias> aliases;
  std::vector<std::string> resolve_conditions;
  std::vector<std::pair<std::string, std::string>> defines;
  const css_engines::CssEngine* css_engine = nullptr;
  std::optional<live_source::manifest::ManifestUnocssBuild> unocss;
  std::optional<std::string> plugins_module;  // specifier relative to the scratch folder
  std::map<std::string, std::string> extra_packages;
};

// The framework's baseline externals, then the peers not already listed.
std::vector<std::string> default_externals(Framework framework, const std::vector<std::string>& peers);

// The text of `vite.config.mjs`.
std::string synthesise_vite_config_with_peers(const ViteConfigInputs& in);

}  // namespace vellumtide::importer::bundler
