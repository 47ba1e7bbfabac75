#pragma once
// The CSS engines a design-system bundle can be built with: one static row
// per engine saying what the build adds for it (packages, Vite imports and
// plugins, Babel and PostCSS plugins, entry imports, a code generator).
// Rows live for the whole program; callers hold pointers to them. Pure; any
// thread.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumtide::importer::css_engines {

enum class Frameworks { ReactOnly, VueOnly, Both };

// A command run before the bundler: "{program} {subcommand}", then
// " --config {quoted config path}" when `pass_config` is set.
struct Codegen {
  std::string_view program;
  std::string_view subcommand;
  bool pass_config = false;
};

// Every text is inserted verbatim where it is used; lists keep row order.
struct CssEngine {
  std::optional<std::string_view> config_key;  // manifest key naming the engine's config file
  std::string_view id;                         // the `cssEngine` value
  std::string_view display_name;
  std::vector<std::pair<std::string_view, std::string_view>> packages;  // npm name, range
  std::vector<std::string_view> imports;         // vite.config.mjs import lines
  std::vector<std::string_view> plugins;         // Vite plugin calls
  std::vector<std::string_view> babel_plugins;   // handed to the React plugin
  std::vector<std::string_view> postcss_plugins; // module specifiers for postcss.config.js
  std::vector<std::string_view> virtual_css_modules;  // imported by the bundle entry
  std::vector<std::string_view> host_peers;      // must be in the repository's node_modules
  std::optional<Codegen> codegen;
  Frameworks frameworks = Frameworks::Both;
  bool runtime = false;  // styles injected at run time: an empty bundle.css is expected
};

// The 17 engine ids in table order: "vanilla-extract", "linaria", ...
std::span<const std::string_view> engine_ids();

// The canonical id of an engine name: trimmed and lower-cased, none for the
// empty text and "none". Throws Error naming the supported ids otherwise.
std::optional<std::string> normalise_id(std::string_view name);

// The row for an engine name (trimmed, ASCII case ignored); none for the
// empty text, "none" and unknown names.
const CssEngine* lookup(std::string_view name);

// "panda.config.ts", ".js", ".mjs", ".cjs": the names a Panda configuration
// goes by, in the order they are looked for.
std::span<const std::string_view> panda_config_names();

// Of `panda_config_names()`, those that are regular files in `dir` (links
// followed), in that order.
std::vector<std::string> existing_panda_config(const std::filesystem::path& dir);

// Those of `candidates` (relative to `dir`) that are regular files, links
// followed, in candidate order; any error counts as absent. The finders of
// the CSS configuration files share it.
std::vector<std::string> existing_regular_files(const std::filesystem::path& dir,
                                                const std::vector<std::string_view>& candidates);

}  // namespace vellumtide::importer::css_engines
