/*
 * Lets one reconcile pass work directly on a sync session, and launches the task that keeps the
 * root watcher alive. The pass is written against a host object. The host here hands out
 * references to the session's own lists and maps, so what the pass changes there is changed in the
 * session, and it forwards starts, stops, claims and archiving to the session's helpers. Those
 * lists carry no lock and belong to the sync command's task, while the engine map and the watcher
 * slot are shared with the supervisor and are reached through their mutexes.
 */
#include "cli/sync/sync_steady.hpp"

#include <utility>

#include "cli/sync/sync_reconcile.hpp"
#include "core/runtime/task_group.hpp"
#include "core/sync/serializer.hpp"

namespace vellumtide::cli {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The reconcile pass's view of a session.
class SessionHost {
 public:
  using ProjectEngine = std::shared_ptr<SyncEngine>;
  using WorkspaceEngine = std::shared_ptr<WorkspaceSyncEngine>;
  using WorkspaceWatcher = std::unique_ptr<WorkspaceFolderWatcher>;

  explicit SessionHost(SyncSession& session) : session_(session) {}

  std::vector<ProjectEngine>& project_engines() { return session_.project_engines; }
  std::vector<WorkspaceEngine>& ws_engines() { return session_.ws_engines; }
  std::vector<WorkspaceWatcher>& ws_watchers() { return session_.ws_watchers; }
  std::map<std::string, ProjectSummary>& known_projects() { return session_.known_projects; }
  std::map<std::string, WorkspaceSummary>& known_workspaces() { return session_.known_workspaces; }
  const fs::path& sync_root() const { return session_.root; }
  std::string project_id(const ProjectEngine& engine) const { return engine->project_id; }
  fs::path folder(const ProjectEngine& engine) const { return engine->project_dir; }
  std::string workspace_id(const WorkspaceEngine& engine) const { return engine->workspace_id; }

  // The map's guard is a temporary that ends with its statement, so the slot is locked with no map
  // lock held and the order slot before map is kept. The engine is registered before its folder is
  // watched, so the first events from there already find it in the map.
  void map_engine(const fs::path& folder, const ProjectEngine& engine) {
    auto watched = sync_engine::watched_engine(engine);
    session_.engine_map->lock_recover(SourceLocation::current())->insert_or_assign(folder, std::move(watched));
    // A project that came after the watcher's walk may lie where the walk
    // passed over (a folder named "build").
    if (auto slot = session_.watcher_slot->lock_recover(SourceLocation::current()); slot->has_value())
      (*slot)->watch_project(folder);
  }
  void unmap_engine(const fs::path& folder) {
    session_.engine_map->lock_recover(SourceLocation::current())->erase(folder);
  }

  asio::awaitable<std::vector<ProjectSummary>> list_projects() {
    co_return co_await session_.client.list_accessible_projects();
  }
  asio::awaitable<std::vector<WorkspaceSummary>> list_workspaces() {
    co_return co_await session_.client.list_my_workspaces();
  }
  // The engine is taken by value, so this coroutine keeps it alive through the stop even if the
  // pass drops it from the session's list meanwhile.
  asio::awaitable<void> stop_project(ProjectEngine engine) { co_await engine->stop(); }
  // Stopping a workspace engine is a plain call; the coroutine around it only lets the pass await
  // both kinds of engine alike.
  asio::awaitable<void> stop_workspace(WorkspaceEngine engine) {
    engine->stop();
    co_return;
  }
  // A null engine from the starter becomes an empty optional, the same sign of failure that
  // start_workspace gives. `project` is held by reference across the await, so the caller must
  // keep it alive until the start has finished.
  asio::awaitable<std::optional<ProjectEngine>> start_project(fs::path folder, const ProjectSummary& project) {
    ProjectEngine engine = co_await session_.starters.project(std::move(folder), project);
    if (!engine)
      co_return std::nullopt;
    co_return engine;
  }
  asio::awaitable<std::optional<std::pair<WorkspaceEngine, WorkspaceWatcher>>> start_workspace(
      const WorkspaceSummary& workspace) {
    std::optional<WorkspaceStarted> started = co_await session_.starters.workspace(workspace);
    if (!started)
      co_return std::nullopt;
    co_return std::pair{std::move(started->engine), std::move(started->watcher)};
  }
  std::optional<fs::path> claim_folder(folder_claims::FolderClaims& claims, const ProjectSummary& project) {
    return claim_project_folder(claims, session_.root, project);
  }
  void archive(const fs::path& relative, const std::string& label) {
    archive_removed(session_.root, relative.generic_string(), label);
  }
  void move_folder(const fs::path& from, const fs::path& to) { serializer::move_project_folder(from, to); }

 private:
  SyncSession& session_;
};

}  // namespace

asio::awaitable<void> reconcile_session(SyncSession& session) {
  SessionHost host(session);
  co_await reconcile_pass(host);
}

// The starter captures a copy of the executor, not the session, so the options stay valid on their
// own. Period and stall limit keep their defaults.
SupervisorOptions supervisor_options(const SyncSession& session) {
  SupervisorOptions options;
  options.start_watcher = [executor = session.executor](const fs::path& root,
                                                        std::shared_ptr<watcher::EngineRegistry> engines) {
    return watcher::RootWatcher::start(executor, root, std::move(engines));
  };
  return options;
}

void start_supervisor(SyncSession& session) {
  session.supervisor = std::make_unique<runtime::TaskGroup>(session.executor);
  session.supervisor->spawn(
      supervise_root_watcher(session.watcher_slot, session.root, session.engine_map, supervisor_options(session)));
}

}  // namespace vellumtide::cli
