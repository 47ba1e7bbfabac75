#pragma once
// Looking at the emitted bundle before it is uploaded: the Tailwind output
// check (the one that fails a build), warnings for stylesheets that will not
// style anything, and the small CSS text scanners the font and icon scans
// share. Byte-level heuristics, not parsers: invalid UTF-8 finds nothing.
// Pure; any thread.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/backend/build_records.hpp"
#include "core/manifest/bundler.hpp"

namespace vellumtide::importer::bundler {

// "box-sizing:border-box" or "box-sizing: border-box".
bool css_has_tailwind_preflight(std::string_view css);

// v3: "@tailwind"; v4: `@import "tailwindcss"` in any spacing; none: false.
bool css_has_unprocessed_tailwind_directive(std::string_view css, TailwindMode mode);

// `@tailwind`, `@apply`, `@theme`, `@utility`, `@custom-variant`,
// `@import "tailwindcss"`: those present, in that order.
std::vector<std::string> scan_unprocessed_tailwind_directives(std::string_view css);

// The error of a Tailwind build that never ran or left directives in the
// CSS; `css` is none for a missing or empty bundle.css. The error carries
// `build_log`.
std::optional<ImportError> check_tailwind_output(const std::optional<std::string>& css, TailwindMode mode,
                                                 const std::filesystem::path& build_log);

// `css_empty` alone, or `css_undefined_custom_properties` then `css_class_coverage`.
std::vector<BuildWarning> scan_css_warnings(std::string_view js, const std::optional<std::string>& css,
                                            bool runtime_engine);

std::optional<BuildWarning> scan_undefined_custom_properties(std::string_view css);

// (position of the property name, trimmed value without "!important") for
// every `{property}:` declaration.
std::vector<std::pair<std::size_t, std::string>> declaration_values_indexed(std::string_view css,
                                                                            std::string_view property);
std::vector<std::string> declaration_values(std::string_view css, std::string_view property);

// Custom property names read through var(); with `only_without_fallback`,
// only references closed right after the name.
std::set<std::string> collect_var_refs(std::string_view css, bool only_without_fallback);

// Whether ".{class, escaped as Tailwind writes it}" occurs as a whole selector.
bool css_defines_class(std::string_view css, std::string_view class_name);

}  // namespace vellumtide::importer::bundler
