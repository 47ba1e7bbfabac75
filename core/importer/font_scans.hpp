#pragma once
// Assets an application serves for itself that do not travel with a bundle:
// font families the CSS asks for that nothing in the bundle declares (when
// the repository shows it loads fonts itself), and the files of `public/`.
// Read-only walks, bounded; never fail. Any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/backend/build_records.hpp"

namespace vellumtide::importer::bundler {

// The first family of a `font-family` value, quotes removed; none for
// "var(…)" or nothing.
std::optional<std::string> first_family(std::string_view value);

// Lower-cased, unquoted, inner white space collapsed; empty for generic and
// keyword families ("serif", "system-ui", "inherit", …).
std::string normalise_family(std::string_view family);

// `font_family_not_bundled`.
std::optional<BuildWarning> scan_missing_font_faces(std::string_view css, const std::filesystem::path& root,
                                                    const std::vector<std::string>& manifest_fonts,
                                                    bool has_stylesheets);

// `public_dir_not_bundled`.
std::optional<BuildWarning> scan_skipped_public_dir(const std::filesystem::path& manifest_dir);

}  // namespace vellumtide::importer::bundler
