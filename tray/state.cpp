/*
 * Implements the app's shared record as coroutines that lock `inner`, copy or change a few fields
 * and let go. Slower work, such as building a client or calling the backend, runs on copies after
 * the lock is released; `stop_all` is the exception and keeps it while the engines stop. Setting a
 * folder and stopping both bump `engine_generation`, which tells a reconcile pass in flight that
 * its view is out of date. The free functions derive the watcher's status row and merge bursts of
 * change notices into single events.
 */
#include "tray/state.hpp"

#include <atomic>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/backend/session_client.hpp"
#include "core/base/error.hpp"
#include "core/base/fs_util.hpp"
#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/sleep.hpp"
#include "core/runtime/task_group.hpp"
#include "core/state/session.hpp"
#include "core/sync/root_supervisor.hpp"
#include "core/sync/sync_host.hpp"

namespace vellumtide::tray {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

auto state_log() { return logging::get("vellumtide_tray::state"); }

// For showing only: a path that is not valid UTF-8 comes out altered, so the result must not be
// turned back into a path.
std::string display(const fs::path& path) { return text::from_utf8_lossy(path.string()); }

// Sink and flag are taken by value as shared pointers because the task runs detached and may
// outlive the callable that started it.
asio::awaitable<void> emit_after(std::shared_ptr<EventSink> sink, std::shared_ptr<std::atomic<bool>> pending,
                                 std::chrono::milliseconds delay) {
  try {
    co_await runtime::sleep_for(delay);
  } catch (const std::exception&) {
    pending->store(false);  // the runtime is going away
    co_return;
  }
  // Cleared first: a change made during the emission schedules another.
  pending->store(false);
  // A failed emission is logged and dropped, not retried; the flag is already clear, so the next
  // change schedules a new one.
  try {
    sink->emit("live-sources-changed", nullptr);
  } catch (const std::exception& e) {
    state_log()->debug("emitting live-sources-changed failed: {}", format_chain(e));
  }
}

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) {
  return fs_util::without_dot_components(a) == fs_util::without_dot_components(b);
}

WatcherStatus watcher_row(const std::optional<watcher::WatcherHealth>& health, const std::optional<fs::path>& folder,
                          std::uint64_t restarts) {
  WatcherStatus row;
  row.restarts = restarts;
  if (!health) {
    // Having no watcher is a problem only when a folder is set; without one there is nothing to
    // watch.
    row.degraded = folder.has_value();
    if (folder) {
      // With an error code the check does not throw; a folder that cannot be examined counts as
      // missing.
      std::error_code ec;
      row.sync_root_missing = !fs::is_directory(*folder, ec);
    }
    return row;
  }
  row.running = health->liveness_alive;
  row.root = display(health->root);
  // Clamped before the cast, since a negative age would wrap: -5 would become
  // 18446744073709551611.
  row.last_event_age_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(health->since_last_event.count(), 0));
  row.sync_root_missing = health->canary_failing;
  row.panics = health->panics;
  // The supervisor's rule: a dead liveness task, a stall the canary does
  // not explain, or another folder than the one set. With no folder set the
  // watched root is all there is to compare.
  row.degraded = root_supervisor::restart_reason(health, folder.value_or(health->root)).has_value();
  return row;
}

WatcherStatus watcher_status(const Inner& inner) {
  std::optional<watcher::WatcherHealth> health;
  if (inner.root_watcher)
    health = inner.root_watcher->health();
  return watcher_row(health, inner.folder, inner.watcher_restarts);
}

std::function<void()> make_state_change_emitter(std::shared_ptr<EventSink> sink, asio::any_io_executor executor,
                                                std::chrono::milliseconds delay) {
  // One flag shared by all copies of the returned callable, so calls through different copies
  // still merge into one event.
  auto pending = std::make_shared<std::atomic<bool>>(false);
  return [sink = std::move(sink), executor = std::move(executor), pending, delay] {
    bool idle = false;
    // Only the call that turns the flag from false to true starts a task. With a delay of 250 ms,
    // calls at 0, 100 and 240 ms give one event at about 250 ms, and a call at 300 ms starts the
    // next. `idle` is local because a failed exchange overwrites it.
    if (!pending->compare_exchange_strong(idle, true))
      return;  // an emission is scheduled and covers this change
    asio::co_spawn(executor, emit_after(sink, pending, delay), asio::detached);
  };
}

AppState::AppState(AppStateOptions options)
    : engines_by_path(std::make_shared<watcher::EngineRegistry>()), options_(std::move(options)) {}

bool AppState::set_event_sink(std::shared_ptr<EventSink> sink) {
  std::lock_guard lock(sink_mutex_);
  // Null counts as unset, so a call with null returns true and leaves the place open for the next.
  if (sink_)
    return false;
  sink_ = std::move(sink);
  return true;
}

std::shared_ptr<EventSink> AppState::event_sink() const {
  std::lock_guard lock(sink_mutex_);
  return sink_;
}

// ---- Simple operations ----

asio::awaitable<void> AppState::set_folder(std::optional<fs::path> folder) {
  // Read before queueing for the lock, so a long wait does not make the switch look later than it
  // was asked for.
  const Clock::MonoTime now = clock().monotonic();
  auto inner_ = co_await inner.lock();
  inner_->folder = std::move(folder);
  // Bumped even when the new folder equals the old one.
  ++inner_->engine_generation;
  inner_->folder_switched_at = now;
}

asio::awaitable<std::optional<fs::path>> AppState::folder() {
  auto inner_ = co_await inner.lock();
  co_return inner_->folder;
}

asio::awaitable<void> AppState::set_auth(std::optional<auth::StoredAuth> session) {
  auto inner_ = co_await inner.lock();
  if (session)
    inner_->auth_expired = false;
  inner_->session = std::move(session);
}

asio::awaitable<void> AppState::mark_auth_expired() {
  auto inner_ = co_await inner.lock();
  inner_->session.reset();
  inner_->auth_expired = true;
}

asio::awaitable<std::optional<convex_client::ConvexHttpClient>> AppState::build_client() {
  std::optional<auth::StoredAuth> session;
  {
    // The inner scope ends the lock before the client is built; a session set after this copy does
    // not affect the call.
    auto inner_ = co_await inner.lock();
    session = inner_->session;
  }
  if (!session)
    co_return std::nullopt;
  co_return convex_client::client_for(auth::current_store(), *session);
}

asio::awaitable<std::optional<UpdateInfo>> AppState::update_available() {
  auto inner_ = co_await inner.lock();
  co_return inner_->update_available;
}

asio::awaitable<void> AppState::set_update_available(std::optional<UpdateInfo> info) {
  auto inner_ = co_await inner.lock();
  inner_->update_available = std::move(info);
}

asio::awaitable<void> AppState::record_import_root(fs::path path) {
  auto inner_ = co_await inner.lock();
  // Scanned with `same_path` instead of looked up by key, so another spelling of a known folder is
  // recognised and the first spelling is the one kept.
  for (const fs::path& known : inner_->import_roots) {
    if (same_path(known, path))
      co_return;
  }
  inner_->import_roots.push_back(std::move(path));
}

asio::awaitable<bool> AppState::is_authorized_import_root(fs::path path) {
  auto inner_ = co_await inner.lock();
  for (const fs::path& known : inner_->import_roots) {
    // Only the recorded folder itself matches; a folder inside it gives false.
    if (same_path(known, path))
      co_return true;
  }
  co_return false;
}

asio::awaitable<void> AppState::record_folder_import_path(std::string run_id, fs::path path) {
  auto inner_ = co_await inner.lock();
  inner_->folder_import_paths.insert_or_assign(std::move(run_id), std::move(path));
}

asio::awaitable<std::optional<fs::path>> AppState::folder_import_path(std::string run_id) {
  auto inner_ = co_await inner.lock();
  if (auto it = inner_->folder_import_paths.find(run_id); it != inner_->folder_import_paths.end())
    co_return it->second;
  co_return std::nullopt;
}

asio::awaitable<void> AppState::record_folder_serve(folder_serve::ServeHandle handle) {
  auto inner_ = co_await inner.lock();
  std::erase_if(inner_->folder_serves, [](const folder_serve::ServeHandle& h) { return h.finished(); });
  inner_->folder_serves.push_back(std::move(handle));
}

asio::awaitable<std::size_t> AppState::abort_folder_serves() {
  std::vector<folder_serve::ServeHandle> serves;
  {
    auto inner_ = co_await inner.lock();
    // Taken out in one step under the lock: a second caller finds an empty list, and a serving
    // recorded after this point is not aborted by this call.
    serves.swap(inner_->folder_serves);
  }
  std::size_t aborted = 0;
  for (const folder_serve::ServeHandle& serve : serves) {
    // Finished servings are left out of the count: three recorded with one already finished gives
    // 2.
    if (serve.finished())
      continue;
    serve.abort();
    ++aborted;
  }
  co_return aborted;
}

asio::awaitable<void> AppState::set_pending_handoff(std::string state, std::string verifier) {
  // The time of the call, not of the store: the lock may be queued behind a
  // long stop.
  const Clock::MonoTime now = clock().monotonic();
  auto inner_ = co_await inner.lock();
  // Replaces a hand-off still pending, so only the latest sign-in attempt can be completed.
  inner_->pending_handoff = PendingHandoff{std::move(state), std::move(verifier), now};
}

asio::awaitable<void> AppState::set_pending_open_path(std::string path) {
  auto inner_ = co_await inner.lock();
  inner_->pending_open_path = std::move(path);
}

asio::awaitable<std::optional<std::string>> AppState::take_pending_open_path() {
  auto inner_ = co_await inner.lock();
  // Reading and emptying happen under one lock, so of two callers only one gets the path. Moving
  // alone would not do, because a moved-from optional still holds a value.
  co_return std::exchange(inner_->pending_open_path, std::nullopt);
}

// ---- Status ----

asio::awaitable<StatusSnapshot> AppState::snapshot() {
  StatusSnapshot out;
  auto inner_ = co_await inner.lock();
  const Inner& in = *inner_;
  out.signed_in = in.session.has_value();
  if (in.session) {
    out.email_hint = in.session->user_id;
    out.deployment_url = in.session->deployment_url;
  }
  if (in.folder)
    out.folder = display(*in.folder);
  out.projects = in.projects;
  out.workspaces = in.workspaces;
  out.update_available = in.update_available;
  out.auth_expired = in.auth_expired;
  out.projects_loaded = in.projects_loaded;
  out.startup = in.startup;
  out.projects_error = in.projects_error;
  out.last_sync_at_ms = in.last_sync_at_ms;
  // Worked out from the watcher's health at this moment, not taken from `last_watcher_status`.
  out.watcher = watcher_status(in);
  co_return out;
}

// ---- Stop ----

asio::awaitable<void> AppState::stop_all() {
  std::optional<auth::StoredAuth> session;
  {
    // Copied before the stop, so the leave call at the end uses the session held on entry even if
    // it is cleared meanwhile.
    auto inner_ = co_await inner.lock();
    session = inner_->session;
  }
  // The session file is read before the lock is taken again: no file
  // access under it. An unreadable file only skips the leave call.
  std::optional<std::string> session_id;
  if (session) {
    try {
      session_id = co_await runtime::run_blocking([] { return session::load_or_create(); });
    } catch (const std::exception& e) {
      // Cancellation is passed on and ends the stop here, before any engine is touched; other
      // errors leave `session_id` empty.
      if (runtime::chain_is_cancellation(e))
        throw;
    }
  }
  std::optional<convex_client::ConvexHttpClient> client;
  if (session)
    client = convex_client::client_for(auth::current_store(), *session);

  {
    auto inner_ = co_await inner.lock();
    // The shared stop: the watcher first, then every engine at once under
    // one deadline, so a hung final push costs the deadline once, not once
    // per project.
    sync_host::EngineSet stopping;
    stopping.engine_map = engines_by_path;
    stopping.project_engines = std::move(inner_->engines);
    stopping.ws_engines = std::move(inner_->ws_engines);
    stopping.ws_watchers = std::move(inner_->ws_watchers);
    // Swapped rather than moved: a moved-from optional stays engaged, and `watcher_status` would
    // then ask an emptied watcher for its health.
    stopping.root_watcher.swap(inner_->root_watcher);
    // Move assignment promises no particular content for the source vectors, so they are emptied
    // explicitly.
    inner_->engines.clear();
    inner_->ws_engines.clear();
    inner_->ws_watchers.clear();
    try {
      // `inner` stays locked during this wait, so every other operation on the record queues
      // behind it and none sees it half stopped.
      co_await sync_host::stop_engines(stopping, co_await asio::this_coro::executor, options_.stop_deadline);
    } catch (const std::exception& e) {
      if (runtime::chain_is_cancellation(e))
        throw;
      // The record is cleared all the same: nothing it held runs on.
      state_log()->warn("stopping the engines failed: {}", format_chain(e));
    }
    // Changed under the same lock as the stop, so a pass that was waiting for `inner` finds the
    // new number as soon as it gets in.
    ++inner_->engine_generation;
    // Emptied in place, not replaced: the root watcher shares this same map. Its own mutex is
    // taken while `inner` is held, and the reverse order could deadlock.
    engines_by_path->lock_recover(SourceLocation::current())->clear();
    inner_->projects.clear();
    inner_->workspaces.clear();
    inner_->engine_failures.clear();
    // Nothing runs over the folder now: a `vellumtide sync` may take it.
    inner_->root_lock.reset();
    inner_->root_lock_folder.clear();
    // Tells the empty lists made above from a loaded listing that has no projects.
    inner_->projects_loaded = false;
    inner_->startup = daemon_status::StartupPhase::starting();
    inner_->projects_error.reset();
  }

  // The local stop is complete by now; without a client or a session id there is just no leave
  // call to make.
  if (!client || !session_id)
    co_return;
  try {
    // Made last and outside the lock, so a slow backend holds up only this caller.
    co_await client->attendance_leave(*session_id);
  } catch (const std::exception& e) {
    if (runtime::chain_is_cancellation(e))
      throw;
    state_log()->debug("attendance_leave on stop_all failed: {}", format_chain(e));
  }
}

// ---- Update check ----

asio::awaitable<std::optional<UpdateInfo>> AppState::check_for_updates() {
  std::optional<UpdateInfo> outcome;
  try {
    outcome = co_await updater::check_once(options_.updater);
  } catch (const std::exception& e) {
    if (runtime::chain_is_cancellation(e))
      throw;
    state_log()->debug("update check failed: {}", format_chain(e));
    // The caller gets none both for a failed check and for no update; only the latter goes on to
    // overwrite the stored offer.
    co_return std::nullopt;
  }
  co_await set_update_available(outcome);
  co_return outcome;
}

}  // namespace vellumtide::tray
