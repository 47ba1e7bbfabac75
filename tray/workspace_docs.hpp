#pragma once
// The per-workspace `AGENTS.md` of the reconcile pass: which workspaces'
// documents are rebuilt in a pass (those that are new or whose project set
// changed) and the writing of them. Runs without the state lock, from
// copies the pass made.

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/backend/convex_records.hpp"
#include "core/checks/agent_docs.hpp"
#include "core/sync/workspace_sync_engine.hpp"
#include "tray/status.hpp"

namespace vellumtide::tray {

// Per `workspace_id`, the rows' projects in row order, then sorted by slug
// (bytewise, stable).
std::map<std::string, std::vector<agent_docs::ProjectDocSummary>> project_doc_groups(
    const std::vector<ProjectStatus>& rows);

// The listed workspaces whose document is rebuilt: not running when the
// pass started, or whose set of project ids went from empty to not or back,
// or changed.
std::set<std::string> changed_workspaces(const std::vector<ProjectStatus>& previous_rows,
                                         const std::set<std::string>& running_at_start,
                                         const std::vector<convex_client::WorkspaceSummary>& workspaces,
                                         const std::vector<convex_client::ProjectSummary>& projects);

// Writes `<root>/<slug>/AGENTS.md` for each changed workspace that has an
// engine in `engines` (none: nothing this pass), only when its text
// changed. A failure is a warning naming the workspace; the others go on.
void write_workspace_documents(
    const std::filesystem::path& root, const std::set<std::string>& changed,
    const std::vector<convex_client::WorkspaceSummary>& workspaces,
    const std::vector<std::shared_ptr<workspace_sync_engine::WorkspaceSyncEngine>>& engines,
    const std::map<std::string, std::vector<agent_docs::ProjectDocSummary>>& groups);

}  // namespace vellumtide::tray
