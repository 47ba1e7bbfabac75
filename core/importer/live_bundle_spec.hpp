#pragma once
// The input of one bundle build, filled by the live build loop or the CI
// publish from a validated manifest, and `build_live_bundle`, the one entry
// of every design-system build. The input is a plain value that owns its
// data except the engine row, which is static.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/backend/build_records.hpp"
#include "core/importer/diagnostics/bundle_artifacts.hpp"
#include "core/importer/repo_install.hpp"
#include "core/manifest/bundler.hpp"
#include "core/manifest/css_engines.hpp"
#include "core/manifest/manifest.hpp"

namespace vellumtide::process_registry {
class BuildProcessRegistry;
}

namespace vellumtide::importer::bundler {

// Manifest-relative paths are relative to `manifest_dir`; lists keep the
// manifest's order.
struct LiveBundleSpec {
  std::filesystem::path scratch_dir;  // from scratch_dir_for
  std::filesystem::path entry;        // absolute path of `build.entry`
  std::vector<std::string> scss_shared;
  std::vector<std::string> scss_load_paths;
  std::vector<BundleAlias> aliases;
  std::vector<std::string> resolve_conditions;
  std::vector<std::string> tailwind_globals;  // `tailwind.build.globalsCss`
  std::vector<std::string> tailwind_content;  // `tailwind.build.content` globs
  std::vector<std::string> css_engine_imports;
  std::vector<std::string> unocss_safelist;
  std::optional<std::string> entry_source;
  std::optional<std::string> frame;
  std::optional<std::string> frame_source;
  std::optional<std::string> frame_language;
  std::optional<std::string> frame_install;
  std::optional<std::string> frame_install_source;
  std::optional<std::string> plugins;
  std::optional<std::string> plugins_source;
  std::optional<std::string> vue_version;  // "3.5.13" when absent
  InstallOverrides install;
  std::optional<std::string> tailwind_config;  // Tailwind v3
  std::optional<std::string> panda_config;
  std::optional<live_source::manifest::ManifestUnocssBuild> unocss;
  std::filesystem::path manifest_dir;
  std::vector<std::string> peers;  // specifiers, left external
  std::vector<std::pair<std::string, std::string>> defines;
  std::map<std::string, std::string> extra_packages;  // npm name to range
  const css_engines::CssEngine* css_engine = nullptr;  // none for "none"
  Framework framework = Framework::React;
  bool css_engine_imports_replace_defaults = false;
  bool emit_sourcemap = false;  // VELLUMTIDE_EMIT_SOURCEMAP=1 for the bundler
  TailwindMode tailwind_mode = TailwindMode::None;
};

// The build input made from a manifest's bundle inputs; the caller chooses
// the folders and the source map switch. The engine row is looked up by id.
inline LiveBundleSpec make_live_bundle_spec(const live_source::manifest::ManifestBundleInputs& in,
                                            std::filesystem::path manifest_dir, std::filesystem::path scratch_dir) {
  LiveBundleSpec spec;
  spec.scratch_dir = std::move(scratch_dir);
  spec.entry = in.entry;
  spec.scss_shared = in.scss_shared;
  spec.scss_load_paths = in.scss_load_paths;
  spec.aliases = in.aliases;
  spec.resolve_conditions = in.resolve_conditions;
  spec.tailwind_globals = in.tailwind_globals_css;
  spec.tailwind_content = in.tailwind_content;
  spec.css_engine_imports = in.css_engine_imports;
  if (in.unocss)
    spec.unocss_safelist = in.unocss->safelist;
  spec.entry_source = in.entry_source;
  const auto text = [](const std::optional<std::filesystem::path>& p) -> std::optional<std::string> {
    return p ? std::optional<std::string>(p->string()) : std::nullopt;
  };
  spec.frame = text(in.frame);
  spec.frame_source = in.frame_source;
  spec.frame_language = in.frame_language;
  spec.frame_install = text(in.frame_install);
  spec.frame_install_source = in.frame_install_source;
  spec.plugins = text(in.plugins);
  spec.plugins_source = in.plugins_source;
  spec.vue_version = in.vue_version;
  spec.install = in.install;
  spec.tailwind_config = in.tailwind_config;
  spec.panda_config = in.panda_config;
  spec.unocss = in.unocss;
  spec.manifest_dir = std::move(manifest_dir);
  spec.peers = in.peer_specifiers;
  for (const auto& define : in.defines)
    spec.defines.emplace_back(define.key, define.value);
  spec.extra_packages = in.extra_packages;
  spec.css_engine = in.css_engine ? css_engines::lookup(*in.css_engine) : nullptr;
  spec.framework = in.framework;
  spec.css_engine_imports_replace_defaults = in.css_engine_imports_replace_defaults;
  spec.tailwind_mode = in.tailwind_mode;
  return spec;
}

// What a successful build hands back: the emitted files and its warnings in
// their fixed order.
struct BuiltBundle {
  BundleArtifacts artifacts;
  std::vector<BuildWarning> warnings;
};

// Builds the design system that the build input describes, in its scratch
// folder: the repository's install, the scratch toolchain, the bundler and
// the checks of its output. Every tool runs as a process group listed in
// `registry` (none in CI). The build waits for `gate` before it runs
// anything of the repository's own. Throws the first ImportError a stage
// meets; nothing is rolled back, so the scratch folder keeps its logs.
boost::asio::awaitable<BuiltBundle> build_live_bundle(LiveBundleSpec spec,
                                                      std::shared_ptr<process_registry::BuildProcessRegistry> registry,
                                                      bool run_install_scripts, BuildGate gate);

}  // namespace vellumtide::importer::bundler
