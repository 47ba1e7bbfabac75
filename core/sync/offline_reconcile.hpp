#pragma once
// Deletions made while no engine ran, reconciled into states/_order.json.

#include <cstddef>
#include <filesystem>

#include "core/sync/serializer.hpp"

namespace vellumtide::serializer {

// Drops from states/_order.json the entries whose file the last folder write
// produced and which is gone now; returns how many. Writes nothing without a
// manifest, without _order.json, or when the states folder cannot be listed.
std::size_t reconcile_offline_deletions(const std::filesystem::path& project_folder);

}  // namespace vellumtide::serializer
