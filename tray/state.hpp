#pragma once
// The desktop app's one state record, `AppState`: the session, the sync
// folder, the engines and rows of the reconcile pass, the update offer and
// the hand-offs between commands, deep links and the loops.
//
// Threads and locks: every operation is a coroutine on the app's runtime.
// `inner` is a FIFO asynchronous lock over everything mutable and may be held
// across suspension (only `stop_all` and the watcher supervision do, with a
// deadline); the simple operations copy what they return and let go at once,
// and none touches a file or the network under it. `reconcile_lock` is taken
// only by the reconcile pass, always before `inner`; `engines_by_path` has
// its own mutex, taken after `inner`, and is shared with the root watcher.
// The event sink is set once and then read without a lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/backend/convex_client.hpp"
#include "core/base/clock.hpp"
#include "core/runtime/async_mutex.hpp"
#include "core/serve/folder_serve_task.hpp"
#include "core/state/auth.hpp"
#include "core/state/daemon_status.hpp"
#include "core/state/root_lock.hpp"
#include "core/sync/reconcile_plan.hpp"
#include "core/sync/sync_host.hpp"
#include "core/sync/sync_engine.hpp"
#include "core/sync/watcher.hpp"
#include "core/sync/workspace_sync_engine.hpp"
#include "core/sync/workspace_watcher.hpp"
#include "tray/event_sink.hpp"
#include "tray/status.hpp"
#include "tray/updater.hpp"

namespace vellumtide::tray {

using updater::UpdateInfo;

// The browser sign-in hand-off under way; valid for 180 s after `created_at`.
struct PendingHandoff {
  std::string state;
  std::string verifier;  // the PKCE verifier: never logged or shown
  Clock::MonoTime created_at;
};

// A project whose engine failed to start: not tried again before `next_retry`.
using reconcile_plan::EngineFailure;

// What the reconcile pass hands its engine starters (tray/reconcile.hpp).
struct PassContext;

// Everything mutable, behind `AppState::inner`. Fields are released in
// declaration order at teardown.
struct Inner {
  std::optional<double> last_sync_at_ms;  // epoch ms of the last successful pass or manual sync
  std::optional<auth::StoredAuth> session;
  daemon_status::StartupPhase startup = daemon_status::StartupPhase::starting();
  std::optional<WatcherStatus> last_watcher_status;  // the row the health loop last acted on
  std::vector<std::shared_ptr<sync_engine::SyncEngine>> engines;
  std::vector<std::shared_ptr<workspace_sync_engine::WorkspaceSyncEngine>> ws_engines;
  std::vector<std::unique_ptr<workspace_watcher::WorkspaceFolderWatcher>> ws_watchers;
  std::vector<ProjectStatus> projects;      // in listing order
  std::vector<WorkspaceStatus> workspaces;  // by name
  std::vector<std::filesystem::path> import_roots;  // picked in a dialog of this run
  std::optional<std::filesystem::path> folder;
  std::optional<watcher::RootWatcher> root_watcher;
  std::optional<PendingHandoff> pending_handoff;
  std::optional<std::string> pending_open_path;
  std::optional<UpdateInfo> update_available;
  std::optional<std::string> projects_error;
  std::optional<Clock::MonoTime> folder_switched_at;
  std::map<std::string, std::filesystem::path> folder_import_paths;  // by run id
  // Folders this app lends to remote runs; a sign-out ends them.
  std::vector<folder_serve::ServeHandle> folder_serves;
  reconcile_plan::IdMap<EngineFailure> engine_failures;              // by project id
  std::uint64_t watcher_restarts = 0;
  // The sync folder's lock, taken by the reconcile pass before it starts
  // any engine and held until `stop_all` or a pass over another folder, so
  // `vellumtide sync` never syncs the folder at the same time.
  std::optional<root_lock::RootLock> root_lock;
  std::filesystem::path root_lock_folder;
  // Bumped by every `set_folder` and `stop_all`: a pass in flight that sees
  // it move stops early.
  std::uint64_t engine_generation = 0;
  bool auth_expired = false;
  bool projects_loaded = false;
};

// Paths equal component by component: repeated and trailing separators and
// "." do not count, ".." is kept, nothing is resolved or made absolute.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The folder watcher's row from its health (none: no watcher held), the
// folder set and the restart count. Without a watcher it asks the disk
// whether the folder is a directory.
WatcherStatus watcher_row(const std::optional<watcher::WatcherHealth>& health,
                          const std::optional<std::filesystem::path>& folder, std::uint64_t restarts);
// The same from a locked record.
WatcherStatus watcher_status(const Inner& inner);

// A callable for `WorkspaceSyncEngine::set_state_change_emitter`: any number
// of calls within `delay` of the first become one "live-sources-changed"
// event (payload null), emitted `delay` after that first call from a task on
// `executor`. Returns at once, from any thread.
std::function<void()> make_state_change_emitter(std::shared_ptr<EventSink> sink,
                                                boost::asio::any_io_executor executor,
                                                std::chrono::milliseconds delay = std::chrono::milliseconds(250));

struct AppStateOptions {
  const Clock* clock = &system_clock();
  // The bound of `stop_all`'s engine stops (their final pushes included).
  std::chrono::milliseconds stop_deadline{5'000};
  updater::Options updater;
  // The root folder watcher's timings, event source and clock.
  watcher::Options root_watcher;
  // How the reconcile pass starts engines; empty: the real engines.
  std::function<sync_host::Starters(const PassContext&)> starters;
};

class AppState {
 public:
  explicit AppState(AppStateOptions options = {});
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  runtime::AsyncMutex<Inner> inner;
  // Held by each reconcile pass from start to end; guards no data.
  runtime::AsyncMutex<std::monostate> reconcile_lock;
  // The watcher's route map: project folder to engine.
  const std::shared_ptr<watcher::EngineRegistry> engines_by_path;

  // The shell's handle for window events; the first call wins. False when
  // one was set already.
  bool set_event_sink(std::shared_ptr<EventSink> sink);
  // Null until set.
  std::shared_ptr<EventSink> event_sink() const;

  // ---- Simple operations: each holds the lock only for its copy ----

  // Bumps `engine_generation` and notes the time; starts or stops nothing.
  boost::asio::awaitable<void> set_folder(std::optional<std::filesystem::path> folder);
  boost::asio::awaitable<std::optional<std::filesystem::path>> folder();
  // A session clears `auth_expired`; none leaves it as it is.
  boost::asio::awaitable<void> set_auth(std::optional<auth::StoredAuth> session);
  // The caller marks the stored record too (`auth::mark_expired`).
  boost::asio::awaitable<void> mark_auth_expired();
  // A client for the session with the selected store's callbacks; none
  // when signed out.
  boost::asio::awaitable<std::optional<convex_client::ConvexHttpClient>> build_client();
  boost::asio::awaitable<std::optional<UpdateInfo>> update_available();
  boost::asio::awaitable<void> set_update_available(std::optional<UpdateInfo> info);
  // An equal path (`same_path`) recorded before is not added again.
  boost::asio::awaitable<void> record_import_root(std::filesystem::path path);
  boost::asio::awaitable<bool> is_authorized_import_root(std::filesystem::path path);
  // A second folder for a run id replaces the first.
  boost::asio::awaitable<void> record_folder_import_path(std::string run_id, std::filesystem::path path);
  boost::asio::awaitable<std::optional<std::filesystem::path>> folder_import_path(std::string run_id);
  // Keeps the handle so that a sign-out can end the lending; handles of
  // servings that ended are dropped on the way.
  boost::asio::awaitable<void> record_folder_serve(folder_serve::ServeHandle handle);
  // Aborts every serving recorded and forgets them; the count aborted.
  boost::asio::awaitable<std::size_t> abort_folder_serves();
  // `created_at` is the time of the call, read before the lock.
  boost::asio::awaitable<void> set_pending_handoff(std::string state, std::string verifier);
  boost::asio::awaitable<void> set_pending_open_path(std::string path);
  // The queued path, leaving none.
  boost::asio::awaitable<std::optional<std::string>> take_pending_open_path();

  // ---- Longer operations ----

  // One consistent copy of the status; the JSON is the caller's, made
  // after the lock is released.
  boost::asio::awaitable<StatusSnapshot> snapshot();

  // Stops every engine at once within the stop deadline, drops the
  // watchers and returns the engine side of the record to its start
  // (rows, failures, `projects_loaded`, `startup`, `projects_error`),
  // bumping `engine_generation` and letting go of the sync folder's lock;
  // the session, folder, offers and hand-offs stay. Then tells the backend
  // this machine's session left. Never fails.
  boost::asio::awaitable<void> stop_all();

  // One update check; stores its outcome (none clears an offer) unless the
  // check failed, which changes nothing and is logged at debug level.
  boost::asio::awaitable<std::optional<UpdateInfo>> check_for_updates();

  const Clock& clock() const { return *options_.clock; }
  const AppStateOptions& options() const { return options_; }

 private:
  const AppStateOptions options_;
  mutable std::mutex sink_mutex_;
  std::shared_ptr<EventSink> sink_;  // set once
};

}  // namespace vellumtide::tray
