/*
 * Works out which workspaces need a new agent document and writes those documents.
 * `project_doc_groups` and `changed_workspaces` produce the two inputs that
 * `write_workspace_documents` combines with the engines' own summaries. No state is kept between
 * calls, so everything known about the previous pass has to come in through the arguments.
 */
#include "tray/workspace_docs.hpp"

#include <algorithm>

#include "core/base/error.hpp"
#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "core/state/folder_claims.hpp"

namespace vellumtide::tray {
namespace {

auto docs_log() { return logging::get("vellumtide_tray::state"); }

}  // namespace

std::map<std::string, std::vector<agent_docs::ProjectDocSummary>> project_doc_groups(
    const std::vector<ProjectStatus>& rows) {
  std::map<std::string, std::vector<agent_docs::ProjectDocSummary>> groups;
  for (const ProjectStatus& row : rows)
    groups[row.workspace_id].push_back({row.slug, row.name, row.framework});
  // Sorting makes the result independent of row order as long as slugs differ; rows with equal
  // slugs keep the order they came in.
  for (auto& [id, group] : groups) {
    std::stable_sort(group.begin(), group.end(), [](const auto& a, const auto& b) { return a.slug < b.slug; });
  }
  return groups;
}

std::set<std::string> changed_workspaces(const std::vector<ProjectStatus>& previous_rows,
                                         const std::set<std::string>& running_at_start,
                                         const std::vector<convex_client::WorkspaceSummary>& workspaces,
                                         const std::vector<convex_client::ProjectSummary>& projects) {
  // Sets of ids ignore order and duplicates: p1, p2 against p2, p1 is no change, while p1 against
  // p1, p3 is one. Names and slugs play no part.
  std::map<std::string, std::set<std::string>> before, now;
  for (const ProjectStatus& row : previous_rows)
    before[row.workspace_id].insert(row.id);
  for (const convex_client::ProjectSummary& project : projects)
    now[project.workspace_id].insert(project.id);
  std::set<std::string> changed;
  for (const convex_client::WorkspaceSummary& workspace : workspaces) {
    // `operator[]` supplies an empty set for a workspace without projects, so empty on both sides
    // compares equal. Workspaces that are no longer listed are not visited at all.
    const std::set<std::string>& was = before[workspace.id];
    const std::set<std::string>& is = now[workspace.id];
    if (!running_at_start.contains(workspace.id) || was != is)
      changed.insert(workspace.id);
  }
  return changed;
}

void write_workspace_documents(
    const std::filesystem::path& root, const std::set<std::string>& changed,
    const std::vector<convex_client::WorkspaceSummary>& workspaces,
    const std::vector<std::shared_ptr<workspace_sync_engine::WorkspaceSyncEngine>>& engines,
    const std::map<std::string, std::vector<agent_docs::ProjectDocSummary>>& groups) {
  for (const convex_client::WorkspaceSummary& workspace : workspaces) {
    if (!changed.contains(workspace.id))
      continue;
    auto engine = std::find_if(engines.begin(), engines.end(),
                               [&](const auto& candidate) { return candidate->workspace_id == workspace.id; });
    if (engine == engines.end())
      continue;  // its start failed this pass: written by a later one
    // The slug names the folder the file goes into.
    if (!folder_claims::is_safe_folder_name(workspace.slug))
      continue;
    agent_docs::WorkspaceSummary summary{(*engine)->ds_summaries(), {}, workspace.name, workspace.slug};
    // A workspace without projects has no group; its document is still written, with an empty
    // project list.
    if (auto group = groups.find(workspace.id); group != groups.end())
      summary.projects = group->second;
    try {
      // The slug check above matters here: joining an absolute path with `/` would discard `root`
      // altogether.
      agent_docs::write_if_changed(root / workspace.slug / "AGENTS.md", agent_docs::workspace_agents_md(summary));
    } catch (const std::exception& e) {
      docs_log()->warn("writing workspace AGENTS.md for {} failed: {}", text::error_excerpt(workspace.slug),
                  format_chain(e));
    }
  }
}

}  // namespace vellumtide::tray
