#pragma once
// Archiving a folder the backend no longer lists, with the rename it tries
// first given by the caller (tests make it fail to see the copy fallback).

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "core/base/clock.hpp"

namespace vellumtide::serializer {

// A rename that never replaces its target: 0, or the errno.
using RenameFn = std::function<int(const std::filesystem::path&, const std::filesystem::path&)>;

// `archive_folder` (serializer.hpp) with `rename` in place of the system's:
// when it fails for another reason than a taken name, the tree is copied to
// the archive name and the source removed.
std::optional<std::filesystem::path> archive_folder_with(const std::filesystem::path& root, std::string_view relative,
                                                         const Clock& clock, const RenameFn& rename);

}  // namespace vellumtide::serializer
