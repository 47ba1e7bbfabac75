#pragma once
// Keys of a manifest that no record reads: the misplaced-key check, which
// refuses a known setting written at the wrong level and missing at its own,
// and the warnings, with a "Did you mean" suggestion from the known keys.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/importer/importer.hpp"
#include "core/live_source/manifest_raw.hpp"

namespace vellumtide::live_source::manifest {

// The 41 dotted paths of the settings the build reads. The order decides
// which suggestion wins a tie.
std::span<const std::string_view> known_manifest_keys();

// The dotted path stored for a tracked path: "build.?.entryy" is
// "build.entryy".
std::string dotted_path(std::string_view tracked);

// Throws ManifestError (MisplacedKey) for the first unknown path that names a
// known setting missing from its own place in `document` (the manifest read
// as a plain value; none when that failed).
void check_misplaced_keys(const std::vector<std::string>& unknown, const std::filesystem::path& manifest_path,
                          const std::optional<YamlValue>& document);

// The known key that a misspelt or misplaced dotted path most likely means.
std::optional<std::string_view> suggest_known_key(std::string_view dotted);

// One "unknown_manifest_key" warning per distinct path, in list order.
void warn_unknown_keys(const std::vector<std::string>& unknown, std::vector<importer::BuildWarning>& warnings);

}  // namespace vellumtide::live_source::manifest
