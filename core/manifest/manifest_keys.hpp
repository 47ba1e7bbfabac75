#pragma once
// Keys of a manifest that no record reads: the misplaced-key check, which
// refuses a known setting written at the wrong level and missing at its own,
// and the warnings, with a "Did you mean" suggestion from the known keys.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/backend/build_records.hpp"
#include "core/manifest/manifest_raw.hpp"

namespace vellumtide::live_source::manifest {

// The 41 dotted paths of the settings the build reads. The order decides
// which suggestion wins a tie.
std::span<const std::string_view> known_manifest_keys();

// The dotted path stored for a tracked path: "build.?.entryy" is
// "build.entryy".
std::string dotted_path(std::string_view tracked);

// Throws ManifestError (MisplacedKey) for the first unknown path that names a
// known setting missing from its own place in the document (the manifest
// read as a plain value; none when that failed). `read_document` reads it,
// at most once and only when an unknown path names a known setting: most
// unknown keys name none, and the read costs a second parse of the text.
using DocumentReader = std::function<std::optional<YamlValue>()>;
void check_misplaced_keys(const std::vector<std::string>& unknown, const std::filesystem::path& manifest_path,
                          const DocumentReader& read_document);

// The known key that a misspelt or misplaced dotted path most likely means.
std::optional<std::string_view> suggest_known_key(std::string_view dotted);

// One "unknown_manifest_key" warning per distinct path, in list order.
void warn_unknown_keys(const std::vector<std::string>& unknown, std::vector<importer::BuildWarning>& warnings);

}  // namespace vellumtide::live_source::manifest
