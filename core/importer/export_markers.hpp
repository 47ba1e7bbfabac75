#pragma once
// Reading back the marker lines the generated missing-export guard prints:
// after a failed run, every missing export in one error grouped by the module
// that should export it; after a successful one, the ambiguous star
// re-exports as a warning. Pure text work; any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/backend/build_records.hpp"
#include "core/manifest/bundler.hpp"

namespace vellumtide::importer::build_errors {

// Drops ESC and everything up to the next ASCII letter (the rest of the
// text when none follows). Looser than bundler::strip_ansi: only the marker
// readers use it.
std::string strip_ansi(std::string_view text);

struct NamespaceConflict {
  std::string module;
  std::string name;
  std::vector<std::string> sources;

  bool operator==(const NamespaceConflict&) const = default;
};

// The VT_NAMESPACE_CONFLICT markers of an escape-free log, the first per
// module and name, in log order.
std::vector<NamespaceConflict> namespace_conflicts(std::string_view log);

// Equal texts, or the same non-empty file name.
bool same_module(std::string_view a, std::string_view b);

// The error listing every VT_MISSING_EXPORT marker of the log; none without
// one.
std::optional<ImportError> missing_exports(std::string_view log, const std::vector<bundler::BundleAlias>& aliases,
                                           const std::filesystem::path& scratch_dir);

// The `ambiguous_star_reexport` warning; none without a conflict marker.
std::optional<BuildWarning> namespace_conflict_warning(std::string_view log);

}  // namespace vellumtide::importer::build_errors
