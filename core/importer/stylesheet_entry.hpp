#pragma once
// The scratch project's `index.css`, and the re-basing of relative
// references in what the scratch project copies from the repository: the
// scratch folder lies two levels below the manifest folder, so a copied
// `url(../fonts/a.woff2)` or `import './a'` must climb further to reach the
// same file. Pure apart from reading the stylesheets; nothing here fails
// (an unreadable stylesheet is passed over). Any thread.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/manifest/bundler.hpp"

namespace vellumtide::importer::bundler {

// The text of `index.css`: the Tailwind directives of `mode`, then the
// globals stylesheets (copied and re-based for v3 and none, imported by path
// for v4, followed by the source glob and the utility surface).
std::string synthesise_index_css_inner(const std::filesystem::path& manifest_dir,
                                       const std::filesystem::path& scratch_dir,
                                       const std::vector<std::filesystem::path>& globals, TailwindMode mode);

// `css` (the text of the stylesheet at `stylesheet`) with its relative
// `url(…)` and quoted `@import` references pointing at the same files from
// `scratch_dir`.
std::string rebase_css_relative_urls(std::string_view css, const std::filesystem::path& stylesheet,
                                     const std::filesystem::path& scratch_dir);

// Inline module source with every string literal that starts with "./" or
// "../" (a path relative to the manifest folder) re-based onto the scratch
// folder; comments and template literals with "${" untouched.
std::string rewrite_relative_specifiers(std::string_view source, const std::filesystem::path& scratch_dir,
                                        const std::filesystem::path& manifest_dir);

// A "./" or "../" specifier written relative to `source_dir`, re-based onto
// `base_dir` ("./x" from two levels up becomes "../../x"); anything else
// unchanged.
std::string resolve_engine_import_spec(const std::filesystem::path& base_dir, const std::filesystem::path& source_dir,
                                       std::string_view specifier);

// The relative path from `base` to `target`, lexically: ".." per component
// of `base` past the shared ones, then the rest of `target`; nothing is
// resolved and ".." in `target` is kept.
std::filesystem::path pathdiff_from(const std::filesystem::path& base, const std::filesystem::path& target);

// The theme colour names of the readable stylesheets, each once, in byte order.
std::vector<std::string> harvest_theme_colors(const std::vector<std::filesystem::path>& stylesheets);

}  // namespace vellumtide::importer::bundler
