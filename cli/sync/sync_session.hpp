#pragma once
// What one run of `vellumtide sync` keeps while it runs, and the operations
// that start, stop and archive its engines. Start-up, the reconcile pass and
// the shutdown all work on one `SyncSession`.
//
// Threads: the session belongs to the `sync` command's task; only the engine
// map and the watcher slot are shared (with the root watcher's thread and the
// supervisor task), each behind its own mutex. Lock order: watcher slot
// before engine map; neither is held across an await.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "cli/sync/sync_supervisor.hpp"
#include "core/backend/convex_client.hpp"
#include "core/backend/convex_records.hpp"
#include "core/base/clock.hpp"
#include "core/base/locks.hpp"
#include "core/runtime/task_group.hpp"
#include "core/state/daemon_status.hpp"
#include "core/state/folder_claims.hpp"
#include "core/sync/archive.hpp"
#include "core/sync/sync_host.hpp"
#include "core/sync/sync_engine.hpp"
#include "core/sync/watcher.hpp"
#include "core/sync/workspace_sync_engine.hpp"
#include "core/sync/workspace_watcher.hpp"

namespace vellumtide::cli {

using convex_client::ProjectSummary;
using convex_client::WorkspaceSummary;
using sync_engine::SyncEngine;
using workspace_sync_engine::WorkspaceSyncEngine;
using workspace_watcher::WorkspaceFolderWatcher;

using sync_host::kMaxParallelStarts;
using sync_host::Starters;
using sync_host::WorkspaceStarted;

struct SyncSession {
  // Canonical and absolute; fixed for the run.
  std::filesystem::path root;
  convex_client::ConvexHttpClient client;
  // The daemon session id, sent with every presence ping.
  std::string session_id;
  // The runtime's executor (not a strand): engines and watchers run here.
  boost::asio::any_io_executor executor;
  Starters starters;

  // Shared with the root watcher (routes file events) and the supervisor.
  std::shared_ptr<watcher::EngineRegistry> engine_map = std::make_shared<watcher::EngineRegistry>();
  std::shared_ptr<WatcherSlot> watcher_slot = std::make_shared<WatcherSlot>();

  // The command task's own; `ws_watchers[i]` belongs to `ws_engines[i]`.
  std::vector<std::shared_ptr<WorkspaceSyncEngine>> ws_engines;
  std::vector<std::unique_ptr<WorkspaceFolderWatcher>> ws_watchers;
  std::map<std::string, WorkspaceSummary> known_workspaces;  // by `_id`, engine running
  std::vector<std::shared_ptr<SyncEngine>> project_engines;
  std::map<std::string, ProjectSummary> known_projects;  // by `_id`, engine running
  // The root-watcher supervisor's task, once started.
  std::unique_ptr<runtime::TaskGroup> supervisor;

  // Uses the real starters below.
  SyncSession(std::filesystem::path root, convex_client::ConvexHttpClient client, std::string session_id,
              boost::asio::any_io_executor executor);
};

using sync_host::unstranded;

// ---- Workspaces ----

// `sync_host::start_ws_engine`, printing the success line; failures are
// logged and give nothing.
boost::asio::awaitable<std::optional<WorkspaceStarted>> start_ws_engine(
    std::filesystem::path root, WorkspaceSummary workspace, convex_client::ConvexHttpClient client,
    std::string session_id, boost::asio::any_io_executor executor, workspace_watcher::WatcherOptions options);

// Starts one workspace through the session's starter and records it.
boost::asio::awaitable<bool> add_workspace(SyncSession& session, const WorkspaceSummary& workspace);

// ---- Projects ----

// Reserves the project's folder in `claims`; nothing (with an error line)
// when the folder is taken or a slug cannot be a folder name. A component
// project's folder is created and `_component.json` written into it.
std::optional<std::filesystem::path> claim_project_folder(folder_claims::FolderClaims& claims,
                                                          const std::filesystem::path& root,
                                                          const ProjectSummary& project);

// `sync_host::start_project_engine`, printing its line; null (logged) on
// failure.
boost::asio::awaitable<std::shared_ptr<SyncEngine>> start_project_engine(std::filesystem::path folder,
                                                                         ProjectSummary project,
                                                                         convex_client::ConvexHttpClient client,
                                                                         std::string session_id,
                                                                         boost::asio::any_io_executor executor);

// Puts a started engine into the engine map (replacing the folder's previous
// entry), the project engine list and the known-project map.
void record_project_engine(SyncSession& session, std::shared_ptr<SyncEngine> engine, const ProjectSummary& project);

// What holds edits back in the session's project engines, summed for the
// heartbeat: log rows set aside, updates refused for good, and the folders
// (relative to the root) whose pushing stopped, in engine order.
daemon_status::SyncTroubles engine_troubles(const SyncSession& session);

// Claims every project's folder with one fresh table, starts the engines of
// the claimed ones with at most `max_parallel` starts in flight, records
// each as it finishes, then sorts the project engine list by project id.
boost::asio::awaitable<void> start_project_engines(SyncSession& session, const std::vector<ProjectSummary>& projects,
                                                   std::size_t max_parallel = kMaxParallelStarts);

// ---- Removal and shutdown ----

// Moves `<root>/<relative>` under `_archived/` and prints where; prints
// nothing when nothing is there; a failure is a warning. Every component of
// `relative` must pass `is_safe_folder_name`, else nothing moves.
void archive_removed(const std::filesystem::path& root, std::string_view relative, std::string_view label,
                     const Clock& clock = system_clock(), const serializer::RenameFn& rename = {});

using sync_host::kStopDeadline;

// Stops the supervisor, then everything of the session through
// `sync_host::stop_engines` within `deadline`, and forgets what ran.
boost::asio::awaitable<void> stop_all(SyncSession& session, std::chrono::milliseconds deadline = kStopDeadline);

}  // namespace vellumtide::cli
