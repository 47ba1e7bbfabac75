#pragma once
// State files made while no engine ran, taken into the document.

#include <filesystem>

#include "core/sync/disk_apply.hpp"
#include "core/sync/serializer.hpp"

namespace vellumtide::serializer {

// Takes state files that neither the document nor the last folder write
// knows (created while no engine ran) into the document. `pids` as for
// apply_state_code.
void adopt_orphans_from_disk(ycrdt::Doc& doc, const std::filesystem::path& project_folder,
                             StatePids* pids = nullptr);

}  // namespace vellumtide::serializer
