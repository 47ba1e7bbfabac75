#pragma once
// The app's four background tasks, spawned once by the set-up hook and never
// awaited: the session bootstrap (find or mint the app's session, apply the
// settings folder, start the engines), discovery (a reconcile pass every 8 s
// while signed in with a folder), health (follow the settings folder,
// supervise the folder watcher, write the heartbeat, refresh the menu when
// the watcher's row changed) and the update check (10 s after start, then
// 6 h after each check ends). No loop ends on its own; each holds the state's
// lock only for single reads and writes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/base/clock.hpp"
#include "core/state/daemon_status.hpp"
#include "tray/shell/shell.hpp"
#include "tray/state_ops.hpp"
#include "tray/status.hpp"

namespace vellumtide::tray {

class AppState;

// The loops' schedules; tests shrink them or fake the sleeps.
struct LoopTimings {
  std::chrono::nanoseconds discovery_period = std::chrono::seconds(8);
  std::chrono::nanoseconds health_period = std::chrono::seconds(8);
  std::chrono::nanoseconds update_first = std::chrono::seconds(10);
  std::chrono::nanoseconds update_period = std::chrono::hours(6);
  const Clock* clock = &system_clock();
  // Sleeps for the duration, ending early when the task is cancelled.
  // Empty: runtime::sleep_for.
  std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)> sleeper;
};

// Finds the app's session (minting one from the command line's when there is
// none), applies the settings folder and starts the engines. Throws only
// when the app's own token store cannot be read.
boost::asio::awaitable<void> bootstrap(shell::AppHandle app, std::shared_ptr<const StateOps> ops);
// The bootstrap task: the above, its failure logged, then the window and the
// red icon when the session turned out expired.
boost::asio::awaitable<void> run_bootstrap(shell::AppHandle app, std::shared_ptr<const StateOps> ops);

boost::asio::awaitable<void> run_discovery_loop(std::shared_ptr<AppState> state, std::shared_ptr<const StateOps> ops,
                                                LoopTimings timings);
boost::asio::awaitable<void> run_health_loop(std::shared_ptr<AppState> state, std::shared_ptr<const StateOps> ops,
                                             LoopTimings timings);
boost::asio::awaitable<void> run_update_check_loop(std::shared_ptr<AppState> state, shell::AppHandle app,
                                                   LoopTimings timings);

// The heartbeat record of a snapshot (variant "production"); `troubles`
// only when some engine holds edits back.
daemon_status::DaemonStatus heartbeat_of(const StatusSnapshot& snapshot,
                                         std::optional<daemon_status::SyncTroubles> troubles, const Clock& clock);
// The health loop's steps 3 and 4: failures are logged at debug level.
boost::asio::awaitable<void> write_heartbeat(std::shared_ptr<AppState> state, std::shared_ptr<const StateOps> ops,
                                             const Clock& clock);
boost::asio::awaitable<void> refresh_watcher_menu(std::shared_ptr<AppState> state);

}  // namespace vellumtide::tray
