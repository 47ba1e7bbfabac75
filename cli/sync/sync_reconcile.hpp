#pragma once
// The reconcile pass of `vellumtide sync`: relists workspaces and projects
// and stops, archives, moves or starts engines so the sync folder follows
// what the backend lists.
//
// The pass is written against a host that owns the engine lists and the
// known maps and performs every outside action (the sync command, or a
// test's fake). It runs on the sync command's task alone: passes never
// overlap, and every start and stop is awaited one at a time. The host locks
// its engine map only inside `map_engine`/`unmap_engine`, never across an
// await.
//
// A host provides (awaitables throw on failure):
//   types ProjectEngine, WorkspaceEngine, WorkspaceWatcher (handles; a
//     dropped WorkspaceWatcher stops watching)
//   project_engines(), ws_engines(), ws_watchers(): the running engines in
//     start order, the watchers index-parallel to the workspace engines
//   known_projects(), known_workspaces(): id -> summary of what runs
//   sync_root(); project_id(engine), folder(engine), workspace_id(engine)
//   map_engine(folder, engine), unmap_engine(folder): the shared engine map
//   list_projects(), list_workspaces()
//   stop_project(engine), stop_workspace(engine)
//   start_project(folder, summary) -> optional engine (it reports failures)
//   start_workspace(summary) -> optional pair of engine and watcher
//   claim_folder(claims, summary) -> optional folder (it reports refusals)
//   archive(relative path, label) (it reports what it moved or why not)
//   move_folder(from, to) (throws)

#include <algorithm>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/backend/convex_records.hpp"
#include "core/state/folder_claims.hpp"
#include "core/sync/reconcile_plan.hpp"
#include "core/sync/sync_host.hpp"

namespace vellumtide::cli {

namespace reconcile_detail {

void log_listing_failed(std::string_view what, const std::exception& error);
void log_empty_listings(std::size_t known_projects, std::size_t known_workspaces);
void log_moved(const std::string& project_id, const std::string& old_slug, const std::string& new_slug);
void log_move_failed(const std::string& project_id, const std::string& old_slug, const std::string& new_slug,
                     const std::exception_ptr& error);

// A reslugged project: stop, move, restart on the folder it ends in. Returns
// false when the restart gave no engine: the project is then forgotten, so a
// later pass starts it as new (kept known, no pass would ever start it again).
template <class Host>
boost::asio::awaitable<bool> move_reslugged(Host& host, const convex_client::ProjectSummary& fresh,
                                            const std::string& old_slug) {
  auto& engines = host.project_engines();
  auto running = std::find_if(engines.begin(), engines.end(),
                              [&](const auto& engine) { return host.project_id(engine) == fresh.id; });
  if (running == engines.end())
    co_return true;
  auto engine = std::move(*running);
  engines.erase(running);
  std::filesystem::path old_folder = host.folder(engine);
  host.unmap_engine(old_folder);

  using Engine = typename Host::ProjectEngine;
  auto stop = [&host](Engine stopping) { return host.stop_project(std::move(stopping)); };
  auto move = [&host](const std::filesystem::path& from, const std::filesystem::path& to) {
    host.move_folder(from, to);
  };
  auto start = [&host](std::filesystem::path folder, const convex_client::ProjectSummary& project) {
    return host.start_project(std::move(folder), project);
  };
  sync_host::Reslugged<Engine> outcome = co_await sync_host::move_reslugged<Engine>(
      std::move(engine), std::move(old_folder), host.sync_root(), fresh, stop, move, start);
  if (outcome.move_failure)
    log_move_failed(fresh.id, old_slug, fresh.slug, outcome.move_failure);
  else
    log_moved(fresh.id, old_slug, fresh.slug);

  if (!outcome.restarted) {
    host.known_projects().erase(fresh.id);
    co_return false;
  }
  host.map_engine(outcome.folder, *outcome.restarted);
  engines.push_back(std::move(*outcome.restarted));
  // After a failed move the old summary stays, so the next pass finds the
  // project reslugged again and retries the move.
  if (outcome.moved)
    host.known_projects().insert_or_assign(fresh.id, fresh);
  co_return true;
}

}  // namespace reconcile_detail

// One pass. Listing failures end it with a warning and change nothing.
template <class Host>
boost::asio::awaitable<void> reconcile_pass(Host& host) {
  using convex_client::ProjectSummary;
  using convex_client::WorkspaceSummary;

  std::vector<ProjectSummary> projects;
  try {
    projects = co_await host.list_projects();
  } catch (const std::exception& e) {
    reconcile_detail::log_listing_failed("projects", e);
    co_return;
  }
  std::vector<WorkspaceSummary> workspaces;
  try {
    workspaces = co_await host.list_workspaces();
  } catch (const std::exception& e) {
    reconcile_detail::log_listing_failed("workspaces", e);
    co_return;
  }

  auto& known_projects = host.known_projects();
  auto& known_workspaces = host.known_workspaces();
  std::vector<reconcile_plan::PreviousProject> previous;
  previous.reserve(known_projects.size());
  for (const auto& [id, known] : known_projects)
    previous.push_back({id, known.workspace_id, known.workspace_slug, known.slug});
  std::vector<std::string> running_workspaces;
  running_workspaces.reserve(known_workspaces.size());
  for (const auto& entry : known_workspaces)
    running_workspaces.push_back(entry.first);
  const reconcile_plan::Plan plan = reconcile_plan::make_plan({
      .projects = projects,
      .workspaces = workspaces,
      .previous = previous,
      .running_workspaces = running_workspaces,
  });
  const auto& removed_projects = plan.removed_project_set;
  const auto& removed_workspaces = plan.removed_workspace_set;
  previous.clear();  // its views into the known projects go stale below

  const bool suppress_archive = plan.suppress_archive;
  if (suppress_archive)
    reconcile_detail::log_empty_listings(known_projects.size(), known_workspaces.size());

  // Every affected engine stops before any folder moves: a stopped engine no
  // longer writes into the folder being archived.
  std::vector<WorkspaceSummary> archive_workspaces;
  auto& ws_engines = host.ws_engines();
  auto& ws_watchers = host.ws_watchers();
  for (std::size_t i = 0; i < ws_engines.size();) {
    auto id = host.workspace_id(ws_engines[i]);
    if (!removed_workspaces.contains(id)) {
      ++i;
      continue;
    }
    auto engine = std::move(ws_engines[i]);
    ws_engines.erase(ws_engines.begin() + static_cast<std::ptrdiff_t>(i));
    if (i < ws_watchers.size())
      ws_watchers.erase(ws_watchers.begin() + static_cast<std::ptrdiff_t>(i));
    co_await host.stop_workspace(std::move(engine));
    if (auto held = known_workspaces.find(id); held != known_workspaces.end()) {
      if (!suppress_archive)
        archive_workspaces.push_back(held->second);
      known_workspaces.erase(held);
    }
  }

  std::vector<ProjectSummary> archive_projects;
  auto& engines = host.project_engines();
  for (std::size_t i = 0; i < engines.size();) {
    auto id = host.project_id(engines[i]);
    if (!removed_projects.contains(id)) {
      ++i;
      continue;
    }
    auto engine = std::move(engines[i]);
    engines.erase(engines.begin() + static_cast<std::ptrdiff_t>(i));
    host.unmap_engine(host.folder(engine));
    co_await host.stop_project(std::move(engine));
    if (auto held = known_projects.find(id); held != known_projects.end()) {
      // A project whose workspace went too is archived with that folder.
      if (!suppress_archive && !removed_workspaces.contains(held->second.workspace_id))
        archive_projects.push_back(held->second);
      known_projects.erase(held);
    }
  }

  for (const auto& workspace : archive_workspaces)
    host.archive(std::filesystem::path(workspace.slug), "workspace " + workspace.slug);
  for (const auto& project : archive_projects)
    host.archive(std::filesystem::path(project.workspace_slug) / project.slug,
                 "project " + project.workspace_slug + "/" + project.slug);

  // A reslugged project whose restart failed waits for the next pass.
  reconcile_plan::IdSet forgotten;
  for (const reconcile_plan::Reslug& entry : plan.reslugged)
    if (!co_await reconcile_detail::move_reslugged(host, *entry.project, entry.old_slug))
      forgotten.insert(entry.project->id);

  folder_claims::FolderClaims claims;
  for (const auto& engine : engines)
    claims.record(host.folder(engine), host.project_id(engine));
  for (const ProjectSummary* candidate : plan.candidates) {
    const ProjectSummary& project = *candidate;
    // Listed twice: the first listing started it.
    if (forgotten.contains(project.id) || known_projects.contains(project.id))
      continue;
    auto folder = host.claim_folder(claims, project);
    if (!folder)
      continue;
    auto started = co_await host.start_project(*folder, project);
    if (!started)
      continue;
    host.map_engine(*folder, *started);
    engines.push_back(std::move(*started));
    known_projects.insert_or_assign(project.id, project);
  }

  for (const WorkspaceSummary* listed : plan.new_workspaces) {
    const WorkspaceSummary& workspace = *listed;
    auto started = co_await host.start_workspace(workspace);
    if (!started)
      continue;
    ws_engines.push_back(std::move(started->first));
    ws_watchers.push_back(std::move(started->second));
    known_workspaces.insert_or_assign(workspace.id, workspace);
  }
}

}  // namespace vellumtide::cli
