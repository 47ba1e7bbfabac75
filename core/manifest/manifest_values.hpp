#pragma once
// Checks of single manifest values: where a manifest path points, the
// canonical form of a path not created yet, whether an entry names a file,
// define values and version numbers. None reports an error; the loader turns
// a bad result into its ManifestError. Only canonicalize_existing_prefix
// touches the file system.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace vellumtide::live_source::manifest {

// `value` itself when it starts with "/", else `base` joined with it; no
// trimming, normalising or canonicalising.
std::filesystem::path resolve_relative(const std::filesystem::path& base, std::string_view value);

// The canonical form of the longest existing leading part of `path`, with
// the rest of its names appended; `path` unchanged when no part exists. None
// for a path no file can have: one holding a NUL, or PATH_MAX bytes or more.
std::optional<std::filesystem::path> canonicalize_existing_prefix(const std::filesystem::path& path);

// Whether an entry value names a file (its last segment has an extension)
// rather than a directory: "src/index.tsx" yes, "src/", ".env" no.
bool entry_has_file_shape(std::string_view value);

// Whether the bundler takes a define value verbatim: one JSON value, or an
// entity name such as process.env.NODE_ENV.
bool define_value_is_valid(std::string_view value);

// The number formed by the leading ASCII digits: "3.5.13" is 3, "^3" none.
std::optional<std::uint32_t> leading_major(std::string_view text);

}  // namespace vellumtide::live_source::manifest
