#pragma once
// Moves folders of the sync root's old flat layout (a project folder right
// under the root, design systems under `_workspace/<ws>/design-systems`)
// into the per-workspace layout (`<ws>/<project>`, `<ws>/_design-systems`).
// Runs in the reconcile pass before any engine work, without the state lock.

#include <filesystem>
#include <span>

#include "core/backend/convex_records.hpp"
#include "core/sync/archive.hpp"

namespace vellumtide::tray {

// A top-level folder moves only when it is a real directory named like a
// listed project slug (the last listed project of that slug decides the
// workspace) and holds a `project.json` naming that project's id; a folder
// named like a listed workspace or holding `_design-systems` is a current
// workspace folder and stays. Nothing is ever replaced; a failed move is
// logged and tried again by the next call. `rename` is the system's
// no-replace rename unless a test gives another. Never fails.
void migrate_flat_layout(const std::filesystem::path& root, std::span<const convex_client::ProjectSummary> projects,
                         std::span<const convex_client::WorkspaceSummary> workspaces,
                         const serializer::RenameFn& rename = {});

}  // namespace vellumtide::tray
