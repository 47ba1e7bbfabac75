#pragma once
// A new `vellumtide.yaml` written from a registration's settings by our own
// line writer: fixed key order, fixed header, values quoted only where YAML
// would read them as something else. Pure.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/manifest/manifest.hpp"

namespace vellumtide::live_source::manifest {

// The registration values; a present optional text is written even when
// empty. The framework, frame language, package manager, tailwind mode,
// presets and CSS engine come from closed sets of words and are written as
// they are.
struct ManifestRenderInput {
  std::string name;
  std::string framework = "react";
  std::optional<std::string> vue_version;
  std::vector<std::pair<std::string, std::string>> peers;  // specifier, url
  std::string entry;
  std::optional<std::string> frame;
  std::optional<std::string> frame_source;
  std::optional<std::string> frame_language;
  std::optional<std::string> frame_install;
  std::optional<std::string> plugins;
  std::optional<std::string> plugins_source;
  std::map<std::string, std::string> extra_packages;
  InstallRaw install;
  std::optional<std::string> tailwind_mode;
  std::vector<std::string> tailwind_globals_css;
  std::optional<std::string> tailwind_config;
  std::vector<std::string> tailwind_content;
  std::optional<std::string> unocss_config;
  std::vector<std::string> unocss_globals_css;
  std::vector<std::string> unocss_presets;
  std::optional<std::string> css_engine;
  std::optional<std::string> panda_config;
  std::vector<std::string> css_engine_imports;
  bool css_engine_imports_replace_defaults = false;
  std::vector<ManifestAlias> aliases;
  std::vector<std::string> resolve_conditions;
  std::vector<std::string> scss_shared;
  std::vector<std::string> scss_load_paths;
  std::vector<std::pair<std::string, std::string>> defines;  // key, value
};

// The header of a manifest written by a live registration (568 bytes).
extern const std::string_view kLiveManifestHeader;

std::string render_manifest_yaml(const ManifestRenderInput& input);

// A value as written after "key: " or "- ": plain when YAML reads it back as
// the same text, else a JSON string literal.
std::string yaml_scalar(std::string_view value);

// Appends "{indent}{key}: |" and the value as a literal block.
void push_block_scalar(std::string& out, std::string_view key, std::string_view value, std::size_t indent);

}  // namespace vellumtide::live_source::manifest
