#pragma once
// The CSS configuration files of the scratch project (`postcss.config.js`,
// the Tailwind v3 wrapper config) and the finders of a repository's own
// Tailwind files. Pure apart from the file tests and the one write; any
// thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/manifest/bundler.hpp"

namespace vellumtide::importer::bundler {

// Where repositories keep their Tailwind configuration and global
// stylesheet, in the order they are offered.
inline const std::vector<std::string_view> kTailwindConfigConventions = {
    "tailwind.config.js", "tailwind.config.ts", "tailwind.config.mjs",
    "tailwind.config.cjs", "tailwind.config.mts", "tailwind.config.cts"};
inline const std::vector<std::string_view> kTailwindGlobalsConventions = {
    "src/index.css", "src/styles/globals.css", "src/app/globals.css", "app/globals.css", "styles/globals.css"};

// Those of kTailwindConfigConventions that exist in `dir` as regular files.
std::vector<std::string> existing_tailwind_config(const std::filesystem::path& dir);

// Those of kTailwindGlobalsConventions that exist in `dir` as regular files.
std::vector<std::string> existing_tailwind_globals(const std::filesystem::path& dir);

// `postcss.config.js`: the engine's PostCSS plugins, then for v3 Tailwind
// (with `tailwind_config`, else `tailwind.config.js` in the manifest folder)
// and Autoprefixer.
std::string synthesise_postcss_config_combined(const std::filesystem::path& manifest_dir,
                                               const std::optional<std::filesystem::path>& tailwind_config,
                                               TailwindMode mode, const std::vector<std::string>& postcss_plugins);

inline constexpr std::string_view kTailwindWrapperName = "_vellumtide_tailwind.config.ts";

// Writes `_vellumtide_tailwind.config.ts` into the scratch folder: the
// user's config as a preset, plus the content globs and the utility-surface
// safelist for the theme colours. Returns its path; throws ImportError
// "Couldn't write tailwind wrapper config".
std::filesystem::path write_tailwind_v3_wrapper(const std::filesystem::path& scratch_dir,
                                                const std::filesystem::path& user_config,
                                                const std::vector<std::string>& content_globs,
                                                const std::vector<std::string>& theme_colors);

}  // namespace vellumtide::importer::bundler
