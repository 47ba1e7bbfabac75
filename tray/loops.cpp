/*
 * Runs the app's background tasks as coroutines that share one AppState and reach the engines
 * through the StateOps callbacks. The bootstrap fills the state's event sink, session and folder;
 * discovery and watcher supervision do nothing until session and folder are there, and the menu
 * refresh needs the sink. A health pass goes from settings folder to watcher to heartbeat to menu,
 * so the later steps report what the earlier ones changed. A step that fails is contained where it
 * runs, while a cancellation is passed on, which is how a loop ends.
 */
#include "tray/loops.hpp"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "core/backend/provision.hpp"
#include "core/base/build_settings.hpp"
#include "core/base/error.hpp"
#include "core/base/logging.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/grid_timer.hpp"
#include "core/runtime/sleep.hpp"
#include "core/runtime/task_group.hpp"
#include "core/state/auth.hpp"
#include "core/state/settings.hpp"
#include "tray/setup.hpp"
#include "tray/state.hpp"
#include "tray/tray_menu.hpp"

namespace vellumtide::tray {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

auto loops_log() { return logging::get("vellumtide_tray::loops"); }

// A failure of a background step is logged and the loop goes on; a
// cancellation still ends the task.
void rethrow_cancellation(const std::exception& e) {
  // The bare `throw` re-raises the exception being handled with its own type, so this may only be
  // called from inside a catch block. With no exception in flight it would terminate the process.
  if (runtime::chain_is_cancellation(e))
    throw;
}

asio::awaitable<void> sleep_with(const LoopTimings& timings, std::chrono::nanoseconds duration) {
  if (timings.sleeper)
    co_await timings.sleeper(duration);
  else
    co_await runtime::sleep_for(duration);
}

// A failure gives the same answer as having no session, so the bootstrap carries on signed out and
// still applies the folder.
asio::awaitable<std::optional<auth::StoredAuth>> mint_from_cli() {
  try {
    co_return co_await auth::provision_from(auth::Store::Cli, auth::Store::Tray);
  } catch (const std::exception& e) {
    rethrow_cancellation(e);
    loops_log()->debug("could not provision a tray session from the CLI: {}", format_chain(e));
  }
  co_return std::nullopt;
}

asio::awaitable<bool> discovery_gate_open(AppState& state) {
  // One lock covers the three reads, so the answer describes a single moment. An expired session
  // closes the gate although the session is still stored.
  auto inner = co_await state.inner.lock();
  co_return inner->session.has_value() && inner->folder.has_value() && !inner->auth_expired;
}

asio::awaitable<bool> signed_in(AppState& state) {
  auto inner = co_await state.inner.lock();
  co_return inner->session.has_value();
}

asio::awaitable<void> supervise_watcher(const std::shared_ptr<AppState>& state, const StateOps& ops) {
  // Without a folder or a session there is nothing to supervise. Unlike the discovery gate this
  // does not look at `auth_expired`, so an expired session keeps its watcher supervised.
  std::optional<fs::path> folder = co_await state->folder();
  if (!folder || !co_await signed_in(*state))
    co_return;
  try {
    co_await ops.ensure_root_watcher(state, std::move(*folder));
  } catch (const std::exception& e) {
    rethrow_cancellation(e);
    loops_log()->debug("health: watcher supervision failed: {}", format_chain(e));
  }
}

}  // namespace

// ---- Session bootstrap ----

asio::awaitable<void> bootstrap(shell::AppHandle app, std::shared_ptr<const StateOps> ops) {
  const std::shared_ptr<AppState> state = app.state();
  // A filled slot keeps its handle. A weak one: the platform owns what
  // owns the state, and a strong handle here would close the cycle.
  state->set_event_sink(std::make_shared<shell::WeakAppHandle>(app));

  // The token store is read through `run_blocking`, off the coroutine's own path. It stands
  // outside any try block here, so a read error leaves the bootstrap before the folder is applied.
  std::optional<auth::StoredAuth> session =
      co_await runtime::run_blocking([] { return auth::load_from(auth::current_store()); });
  if (!session)
    session = co_await mint_from_cli();
  if (session)
    co_await state->set_auth(std::move(*session));

  std::optional<fs::path> folder = co_await runtime::run_blocking([] { return settings::load_sync_folder(); });
  if (!folder)
    co_return;
  // The folder goes into the state even when nobody is signed in. It is passed as an lvalue
  // because the engine start below still needs it and moves from it.
  co_await state->set_folder(*folder);
  // The state is asked, not the local `session`: an optional that was moved from still reports a
  // value, and the state may have changed during the awaits.
  if (!co_await signed_in(*state))
    co_return;
  try {
    co_await ops->start_engines(state, std::move(*folder));
  } catch (const std::exception& e) {
    rethrow_cancellation(e);
    loops_log()->warn("bootstrap start_engines failed: {}", format_chain(e));
  }
}

asio::awaitable<void> run_bootstrap(shell::AppHandle app, std::shared_ptr<const StateOps> ops) {
  try {
    co_await bootstrap(app, std::move(ops));
  } catch (const std::exception& e) {
    rethrow_cancellation(e);
    loops_log()->warn("bootstrap failed: {}", format_chain(e));
  }
  // Only a mark set by now brings the window forward: a session that goes
  // later shows the red icon at the next rebuild, and no window by itself.
  const std::shared_ptr<AppState> state = app.state();
  // Reached after a failed bootstrap too, since the catch above swallows all but cancellation. The
  // snapshot is taken afresh, so it shows what the bootstrap left behind.
  if (!(co_await state->snapshot()).auth_expired)
    co_return;
  // A menu that cannot be rebuilt must not keep the window from showing, so the two steps have
  // separate try blocks.
  try {
    co_await rebuild_menu(app, state);
  } catch (const std::exception& e) {
    rethrow_cancellation(e);
  }
  try {
    commands::show_main_window_inner(app);
  } catch (const std::exception&) {
  }
}

// ---- Discovery ----

asio::awaitable<void> run_discovery_loop(std::shared_ptr<AppState> state, std::shared_ptr<const StateOps> ops,
                                         LoopTimings timings) {
  runtime::GridTimer timer(*timings.clock, timings.discovery_period, timings.sleeper);
  for (;;) {
    co_await timer.tick();
    // A closed gate only skips this pass. The state is asked again at the next tick, so a later
    // sign-in or folder choice needs no signal to this loop.
    if (!co_await discovery_gate_open(*state))
      continue;
    try {
      co_await ops->reconcile_projects(state);
      loops_log()->debug("discovery: reconcile ok");
    } catch (const std::exception& e) {
      rethrow_cancellation(e);
      loops_log()->debug("discovery: reconcile error: {}", format_chain(e));
    }
  }
}

// ---- Health ----

daemon_status::DaemonStatus heartbeat_of(const StatusSnapshot& snapshot,
                                         std::optional<daemon_status::SyncTroubles> troubles, const Clock& clock) {
  daemon_status::DaemonStatus status;
  status.pid = static_cast<std::uint32_t>(::getpid());
  status.version = std::string(build_settings::kVersion);
  status.variant = std::string(build_settings::kBuildVariant);
  if (snapshot.folder)
    status.sync_root = fs::path(*snapshot.folder);
  status.signed_in = snapshot.signed_in;
  status.auth_expired = snapshot.auth_expired;
  status.watcher_running = snapshot.watcher.running;
  status.watcher_degraded = snapshot.watcher.degraded;
  status.sync_root_missing = snapshot.watcher.sync_root_missing;
  if (snapshot.watcher.root)
    status.watcher_root = fs::path(*snapshot.watcher.root);
  status.last_event_age_ms = snapshot.watcher.last_event_age_ms;
  status.watcher_restarts = snapshot.watcher.restarts;
  status.watcher_panics = snapshot.watcher.panics;
  status.projects = snapshot.projects.size();
  status.workspaces = snapshot.workspaces.size();
  status.last_sync_at_ms = snapshot.last_sync_at_ms;
  // A clock set before 1970 gives a negative time, which is raised to 0 first. Without the clamp,
  // -5 would turn into 18446744073709551611 in the unsigned field.
  status.updated_at_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(clock.now_ms(), 0));
  status.startup = snapshot.startup;
  // A report that is present but lists no trouble is left out, so a reader can take the field's
  // presence as the signal.
  if (troubles && troubles->any())
    status.troubles = std::move(troubles);
  return status;
}

asio::awaitable<void> write_heartbeat(std::shared_ptr<AppState> state, std::shared_ptr<const StateOps> ops,
                                      const Clock& clock) {
  const StatusSnapshot snapshot = co_await state->snapshot();
  std::optional<daemon_status::SyncTroubles> troubles;
  // The callback is optional; calling an empty `std::function` would throw, so without one the
  // heartbeat simply carries no troubles.
  if (ops->engine_troubles)
    troubles = co_await ops->engine_troubles(state);
  // Named, not a temporary of the co_await: g++ 12 destroys such a
  // temporary twice.
  auto write = [status = heartbeat_of(snapshot, std::move(troubles), clock)] { daemon_status::write(status); };
  try {
    // The closure owns a finished record, so the blocking write touches neither the state nor its
    // lock.
    co_await runtime::run_blocking(std::move(write));
  } catch (const std::exception& e) {
    rethrow_cancellation(e);
    loops_log()->debug("writing daemon status heartbeat failed: {}", format_chain(e));
  }
}

asio::awaitable<void> refresh_watcher_menu(std::shared_ptr<AppState> state) {
  WatcherStatus current;
  {
    // The copy leaves the braces without the lock, and the comparison below takes it anew. No lock
    // is held here while the menu is rebuilt.
    auto inner = co_await state->inner.lock();
    current = watcher_status(*inner);
  }
  {
    // Every member counts, the event age too: a watcher that sees events
    // rebuilds the menu at every pass.
    auto inner = co_await state->inner.lock();
    if (inner->last_watcher_status == current)
      co_return;
    inner->last_watcher_status = current;
  }
  // The sink is empty before the bootstrap and may be of another type; both make the cast null.
  // `lock` then gives nothing once the app itself is gone.
  auto slot = std::dynamic_pointer_cast<shell::WeakAppHandle>(state->event_sink());
  std::optional<shell::AppHandle> app = slot ? slot->lock() : std::nullopt;
  if (!app)
    co_return;  // the bootstrap has not filled the slot yet
  try {
    co_await rebuild_menu(*app, state);
  } catch (const std::exception& e) {
    rethrow_cancellation(e);
    loops_log()->debug("rebuilding menu for watcher health failed: {}", format_chain(e));
  }
}

asio::awaitable<void> run_health_loop(std::shared_ptr<AppState> state, std::shared_ptr<const StateOps> ops,
                                      LoopTimings timings) {
  runtime::GridTimer timer(*timings.clock, timings.health_period, timings.sleeper);
  for (;;) {
    co_await timer.tick();
    // Caught on its own so that a settings folder that cannot be followed still leaves the
    // watcher, heartbeat and menu steps to run in this pass.
    try {
      co_await ops->follow_settings_folder(state);
    } catch (const std::exception& e) {
      rethrow_cancellation(e);
      loops_log()->debug("health: following the settings folder failed: {}", format_chain(e));
    }
    co_await supervise_watcher(state, *ops);
    co_await write_heartbeat(state, ops, *timings.clock);
    co_await refresh_watcher_menu(state);
  }
}

// ---- Update check ----

asio::awaitable<void> run_update_check_loop(std::shared_ptr<AppState> state, shell::AppHandle app,
                                            LoopTimings timings) {
  co_await sleep_with(timings, timings.update_first);
  for (;;) {
    // Read before the check, because the check may update the cached offer. A first find gives
    // false against true and rebuilds the menu; the next successful find gives true against true
    // and stays quiet.
    const bool known = (co_await state->update_available()).has_value();
    // A failed check counts as none here although the cache keeps its offer.
    const bool found = (co_await state->check_for_updates()).has_value();
    if (known != found) {
      try {
        co_await rebuild_menu(app, state);
      } catch (const std::exception& e) {
        rethrow_cancellation(e);
      }
      // Sent even when the rebuild above failed, and its own failure is dropped, so the loop
      // reaches its next sleep either way.
      try {
        app.emit("update-status-changed", nullptr);
      } catch (const std::exception&) {
      }
    }
    co_await sleep_with(timings, timings.update_period);
  }
}

}  // namespace vellumtide::tray
