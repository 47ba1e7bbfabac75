#pragma once
// Scans of a built bundle that need the manifest: names the bundle exports
// but `scope:` leaves out, icon components with nothing to draw glyphs,
// package stylesheets a `sideEffects` field let the bundler drop, and
// default imports of canvas packages that have none. Read-only, bounded,
// never fail; invalid UTF-8 finds nothing. Any thread.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/backend/build_records.hpp"

namespace vellumtide::importer::bundler {

// `css_import_dropped`: a side-effect stylesheet import of a package whose
// `sideEffects` leaves its modules uncovered, with declarations missing from
// the bundle's CSS.
std::optional<BuildWarning> scan_dropped_css_imports(std::string_view css, const std::filesystem::path& manifest_dir,
                                                     const std::filesystem::path& entry,
                                                     const std::optional<std::string>& entry_source);

// Positions of `"M` followed by a digit, space, "-" or ".".
std::vector<std::size_t> svg_path_literal_offsets(std::string_view text);

// An SVG path literal within 1,024 bytes of a use of one of the names (or
// the minifier's local name for it).
bool icon_component_draws_its_own_glyphs(std::string_view js, const std::vector<std::string>& names);

// `icon_source_not_bundled`.
std::optional<BuildWarning> scan_missing_icon_source(std::string_view js, std::optional<std::string_view> css,
                                                     const std::vector<std::string>& scope, bool skip);

// `external_default_import`, from the first 64 KiB of the bundle.
std::optional<BuildWarning> scan_external_default_imports(std::string_view js,
                                                          const std::vector<std::string>& overridden_specifiers);

struct ManifestScanInputs {
  std::string_view js;
  std::optional<std::string_view> css;  // none when the build emitted no CSS
  std::filesystem::path manifest_dir;
  std::filesystem::path entry;
  std::optional<std::string> entry_source;
  std::vector<std::string> scope;
  std::optional<std::string> scope_namespace;
  std::vector<std::string> exports;  // names the bundle exports
  std::vector<std::string> font_families;
  bool has_stylesheets = false;
};

// `scope_empty`, the font scan (with CSS), the icon scan, the dropped-import
// scan (with CSS), in that order.
std::vector<BuildWarning> scan_manifest_aware_warnings(const ManifestScanInputs& in);

}  // namespace vellumtide::importer::bundler
