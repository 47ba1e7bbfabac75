#pragma once
// Hosting the engines of a sync folder: the steps `vellumtide sync` and the
// desktop app share to start, claim, archive, move and stop the workspace
// and project engines. Each program keeps its own sequencing and its own
// texts: these steps report outcomes as values (or typed errors) and log
// nothing a program words differently.
//
// Threads: every function runs on the caller's task. `start_project_engines`
// runs each start as a task of its own on the given executor and hands the
// results back on the caller's task; `stop_engines` does the same for stops.
// Nothing here holds a lock across an await.

#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/backend/convex_client.hpp"
#include "core/backend/convex_records.hpp"
#include "core/base/clock.hpp"
#include "core/base/error.hpp"
#include "core/state/daemon_status.hpp"
#include "core/state/folder_claims.hpp"
#include "core/sync/archive.hpp"
#include "core/sync/sync_engine.hpp"
#include "core/sync/watcher.hpp"
#include "core/sync/workspace_sync_engine.hpp"
#include "core/sync/workspace_watcher.hpp"

namespace vellumtide::sync_host {

using convex_client::ProjectSummary;
using convex_client::WorkspaceSummary;
using sync_engine::SyncEngine;
using workspace_sync_engine::WorkspaceSyncEngine;
using workspace_watcher::WorkspaceFolderWatcher;

// Engine starts in flight at once.
inline constexpr std::size_t kMaxParallelStarts = 8;

// A started workspace: its engine and the folder watcher that feeds it.
struct WorkspaceStarted {
  std::shared_ptr<WorkspaceSyncEngine> engine;
  std::unique_ptr<WorkspaceFolderWatcher> watcher;
};

// How engines are started; tests replace them with fakes.
struct Starters {
  // Starts a project's engine in its claimed folder; null when it failed
  // and the starter reported it. A throw is a start task that broke.
  using Project = std::function<boost::asio::awaitable<std::shared_ptr<SyncEngine>>(std::filesystem::path,
                                                                                    ProjectSummary)>;
  // Starts a workspace's engine and watcher; nothing when either failed
  // (reported by the starter).
  using Workspace = std::function<boost::asio::awaitable<std::optional<WorkspaceStarted>>(WorkspaceSummary)>;
  Project project;
  Workspace workspace;
};

// The runtime's executor under `executor` when it is a strand of it, so
// engines started from a task on a strand do not share it.
boost::asio::any_io_executor unstranded(const boost::asio::any_io_executor& executor);

// A backend slug that cannot be a folder name of the sync root: nothing was
// created for it.
class UnsafeFolderName : public Error {
 public:
  UnsafeFolderName(std::string slug, std::string problem);
  const std::string slug;
  const std::string problem;  // why, as `folder_claims::folder_name_problem` says it
};

// Throws UnsafeFolderName unless `slug` passes `is_safe_folder_name`.
void check_folder_name(std::string_view slug);

// ---- Workspaces ----

// Thrown by `start_ws_engine` when the engine started but its folder
// watcher did not; the cause is the watcher's error.
class WatcherStartFailed : public Error {
 public:
  using Error::Error;
};

// The workspace's design-system folder: <root>/<slug>/_design-systems.
std::filesystem::path design_system_folder(const std::filesystem::path& root, std::string_view workspace_slug);

// Starts the workspace's engine on its design-system folder and its folder
// watcher. Throws UnsafeFolderName (nothing made), the engine's start error,
// or WatcherStartFailed: then the engine has been stopped, since nothing
// holds it and a later pass would start a second one beside it.
boost::asio::awaitable<WorkspaceStarted> start_ws_engine(std::filesystem::path root, WorkspaceSummary workspace,
                                                         convex_client::ConvexHttpClient client,
                                                         std::string session_id,
                                                         boost::asio::any_io_executor executor,
                                                         workspace_watcher::WatcherOptions options);

// ---- Projects ----

// Starts the project's engine (with the state checks' status writer) in
// `folder`; throws its start error.
boost::asio::awaitable<std::shared_ptr<SyncEngine>> start_project_engine(std::filesystem::path folder,
                                                                         ProjectSummary project,
                                                                         convex_client::ConvexHttpClient client,
                                                                         std::string session_id,
                                                                         boost::asio::any_io_executor executor);

// A granted claim. A component project's folder was created and
// `_component.json` (with "pending" true) written into it before any engine
// starts; what failed of that is kept here, and the engine starts anyway.
struct Claimed {
  std::filesystem::path folder;
  std::optional<std::string> create_failure;  // the system's reason the folder could not be made
  std::exception_ptr marker_failure;          // writing `_component.json`
};
// The slug that cannot be a folder name, and why.
struct UnsafeSlug {
  std::string slug;
  std::string problem;
};
using ClaimOutcome = std::variant<Claimed, UnsafeSlug, folder_claims::ClaimConflict>;

// Reserves the project's folder <root>/<workspace slug>/<slug> in `claims`.
ClaimOutcome claim_project_folder(folder_claims::FolderClaims& claims, const std::filesystem::path& root,
                                  const ProjectSummary& project);

// One start of `start_project_engines` that has ended: the engine (null
// when the starter reported its own failure) or what its task threw.
struct StartFinished {
  std::size_t index = 0;  // into the items
  std::shared_ptr<SyncEngine> engine;
  std::exception_ptr failure;
};
struct StartItem {
  std::filesystem::path folder;
  const ProjectSummary* project = nullptr;
};
using OnStartFinished = std::function<boost::asio::awaitable<void>(StartFinished)>;

// Starts every item through `start` with at most `max_parallel` starts in
// flight, each a task on `executor`, and awaits `on_finished` on the
// caller's task for each as it ends (completion order), topping the starts
// up after each. Ends when every start has ended.
boost::asio::awaitable<void> start_project_engines(boost::asio::any_io_executor executor,
                                                   std::span<const StartItem> items, const Starters::Project& start,
                                                   const OnStartFinished& on_finished,
                                                   std::size_t max_parallel = kMaxParallelStarts);

// What holds edits back in the engines, summed for the heartbeat: log rows
// set aside, updates refused for good, and the folders (relative to `root`)
// whose pushing stopped, in engine order.
daemon_status::SyncTroubles engine_troubles(std::span<const std::shared_ptr<SyncEngine>> engines,
                                            const std::filesystem::path& root);

// ---- Removal ----

// What `archive_removed` did: moved (to `moved`), nothing there (neither
// set), refused an unsafe component, or failed.
struct ArchiveOutcome {
  std::optional<std::filesystem::path> moved;
  std::optional<UnsafeSlug> unsafe;
  std::exception_ptr failure;
};

// Moves <root>/<relative> ("slug" or "workspace/slug") under `_archived/`
// with a UTC stamp. Every component of `relative` must pass
// `is_safe_folder_name`, else nothing moves. Never throws.
ArchiveOutcome archive_removed(const std::filesystem::path& root, std::string_view relative,
                               const Clock& clock = system_clock(), const serializer::RenameFn& rename = {});

// What following a reslugged project ended in.
template <class Engine>
struct Reslugged {
  std::filesystem::path folder;  // where the engine was restarted
  bool moved = false;
  std::exception_ptr move_failure;  // the move was not made (unsafe name, target taken, ...)
  std::optional<Engine> restarted;  // none: the restart failed (reported by the starter)
};

// Follows a project whose slug changed: stops `engine` (already out of
// every list and map), moves `old_folder` to <root>/<workspace slug>/<new
// slug> when both names are safe, and restarts it on the folder it ends in.
// `stop(engine)`, `move(from, to)` (throws) and `start(folder, project)`
// (optional engine) are the caller's, so a test can script them.
template <class Engine, class Stop, class Move, class Start>
boost::asio::awaitable<Reslugged<Engine>> move_reslugged(Engine engine, std::filesystem::path old_folder,
                                                         const std::filesystem::path& root,
                                                         const ProjectSummary& fresh, Stop& stop, Move& move,
                                                         Start& start) {
  co_await stop(std::move(engine));
  Reslugged<Engine> out;
  out.folder = std::move(old_folder);
  try {
    check_folder_name(fresh.workspace_slug);
    check_folder_name(fresh.slug);
    std::filesystem::path new_folder = folder_claims::project_folder_path(root, fresh.workspace_slug, fresh.slug);
    move(out.folder, new_folder);
    out.folder = std::move(new_folder);
    out.moved = true;
  } catch (const std::exception&) {
    out.move_failure = std::current_exception();
  }
  out.restarted = co_await start(out.folder, fresh);
  co_return out;
}

// ---- Shutdown ----

// Everything that runs for one sync folder, handed to `stop_engines`.
struct EngineSet {
  std::optional<watcher::RootWatcher> root_watcher;
  std::shared_ptr<watcher::EngineRegistry> engine_map;  // the root watcher's routes
  std::vector<std::shared_ptr<SyncEngine>> project_engines;
  std::vector<std::shared_ptr<WorkspaceSyncEngine>> ws_engines;
  std::vector<std::unique_ptr<WorkspaceFolderWatcher>> ws_watchers;  // index-parallel to ws_engines
};

// The bound of a whole stop: past it, engines still stopping are left to
// end on their own and their unsent edits to the next start.
inline constexpr std::chrono::milliseconds kStopDeadline{5'000};

// Within `deadline`: stops the root watcher (whoever could restart it is
// stopped first), rescans every routed
// project once on the blocking pool (a save still in the watcher's debounce
// is taken), stops the project engines all at once, then the workspace
// engines. Past the deadline logs one warning with the engines still
// stopping. Then ends every build process group of the workspace engines,
// empties the route map and drops every engine and watcher of `set`.
boost::asio::awaitable<void> stop_engines(EngineSet& set, boost::asio::any_io_executor executor,
                                          std::chrono::milliseconds deadline = kStopDeadline);

}  // namespace vellumtide::sync_host
