#pragma once
// The scratch npm project a bundle is built in: inline-source shims, the
// bundle entry that re-exports the repository's entry, the process shim, the
// UnoCSS safelist module, the pinned toolchain in `package.json` (every range
// checked against the registry first, unless that toolchain is the one
// installed) and, through their generators, the
// PostCSS/Tailwind configs, `index.css` and `vite.config.mjs`. Every file is
// rewritten on every build. Runs on the build task; `npm view` runs as an
// asynchronous child, one at a time.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <type_traits>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/importer/live_bundle_spec.hpp"

namespace vellumtide::importer::bundler {

using DependencyMap = std::map<std::string, std::string>;  // npm name to range, byte order

// Writes the scratch project for one build input. Throws ImportError ("Couldn't
// write {file}", the pin check's errors, the Tailwind wrapper's); files
// written before a failure stay.
boost::asio::awaitable<void> write_local_scratch_files(LiveBundleSpec spec);

// The side-effect imports of the bundle entry: the engine's virtual CSS
// modules (unless replaced), the manifest's engine imports, "virtual:uno.css"
// when asked, then the UnoCSS globals as written. Duplicates kept.
std::vector<std::string> compute_entry_imports(const css_engines::CssEngine* engine,
                                               const std::vector<std::string>& css_engine_imports,
                                               bool replace_defaults,
                                               const std::optional<live_source::manifest::ManifestUnocssBuild>& unocss,
                                               bool include_unocss_virtual);

// Drops a ".ts", ".tsx", ".js", ".jsx", ".mjs" or ".cjs" extension from the
// last component; anything else unchanged.
std::filesystem::path strip_module_ext(const std::filesystem::path& path);

// The toolchain pins of a build input, its extra packages last (they
// replace a pin of the same name).
DependencyMap scratch_dependencies(const LiveBundleSpec& spec);

// `package.json` of the scratch project.
std::string scratch_package_json(const DependencyMap& dependencies);

struct PinCheckOptions {
  // Each `npm view`; offline, npm retries for over a minute.
  std::chrono::milliseconds timeout{15000};
};
// An awaitable function defaults it: it must have no destructor to run.
static_assert(std::is_trivially_destructible_v<PinCheckOptions>);

// Asks `npm view` for every entry, all at once; throws ImportError for the
// first range in name order no published version matches, or when npm
// cannot start. A registry that cannot be reached (npm's network errors, the
// time-out) checks nothing: logged, and the build goes on.
boost::asio::awaitable<void> verify_dependency_pins(DependencyMap dependencies, std::set<std::string> extra_names,
                                                    PinCheckOptions options = {});

// Whether an inline plugins module imports UnoCSS ("unocss", "unocss/…",
// "@unocss/…" as a string literal outside comments).
bool plugins_source_uses_unocss(std::string_view source);

}  // namespace vellumtide::importer::bundler
