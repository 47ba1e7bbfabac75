#pragma once
// The desktop app's care of its engines between reconcile passes: the
// supervision of the one root folder watcher (the rule and restart shared
// with `vellumtide sync`, plus the app's restart counter and wording),
// following the sync folder of settings.json, the manual sync pass, and the
// end of every build's process group at exit.
//
// Every operation is a coroutine on the app's runtime working on one
// `AppState`. Only the supervision step runs under `inner` (its caller holds
// it); the others take it for short copies and do their engine and file work
// with it released.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/base/logging.hpp"
#include "core/sync/root_supervisor.hpp"
#include "tray/state.hpp"

namespace vellumtide::tray {

// The app's lines of a restart (the CLI words two of them otherwise).
inline constexpr root_supervisor::Texts kSupervisorTexts{
    .restarting = "[supervisor] restarting root watcher over {}: {}",
    .running = "[supervisor] root folder watcher running over {} ({})",
    .start_failed = "root watcher failed to start over {}: {} — relying on periodic rescan",
};

// A folder switch from the settings waits until this long after the last
// folder assignment, unless forced.
inline constexpr std::chrono::seconds kFolderSwitchFloor{60};
// Between SIGTERM and SIGKILL to the build groups at exit.
inline constexpr std::chrono::milliseconds kBuildGrace{3'000};

logging::Logger& supervision_log();

// The supervision step over a watcher slot and its restart counter: the
// shared check and restart, and one more on the counter for a start that
// replaced a held watcher (a first start, or one after a failed start, is
// not a restart). `Watcher` is the record's watcher::RootWatcher outside
// tests.
template <class Watcher>
root_supervisor::Check supervise_watcher(std::optional<Watcher>& slot, std::uint64_t& restarts,
                                         const std::filesystem::path& root,
                                         const root_supervisor::Starter<Watcher>& start) {
  const root_supervisor::Check check =
      root_supervisor::check_and_restart(slot, root, start, kSupervisorTexts, supervision_log());
  if (check.started() && check.replaced)
    ++restarts;
  return check;
}

// The step on the record, whose `inner` the caller holds: true when it
// started a watcher over `root` (routing through `engines_by_path`, with the
// state's watcher options). Never fails; a failed start is logged and each
// engine's own periodic rescan carries changes until a later step succeeds.
// Does not rescan (the wrapper does).
boost::asio::awaitable<bool> ensure_root_watcher_locked(AppState& state, Inner& inner, std::filesystem::path root);

// Takes `inner`, runs the step and, when it started a watcher or folders go
// unwatched, hands one job to the blocking pool that rescans every project
// engine in list order, reporting missed changes. The job is not awaited.
boost::asio::awaitable<void> ensure_root_watcher(AppState& state, std::filesystem::path root);

// Re-reads the sync folder of settings.json and, when it names another
// folder than the current one (both resolved, links followed), stops every
// engine and adopts it; at most once per `kFolderSwitchFloor` after the last
// assignment unless `force`. No folder in the settings changes nothing. The
// next reconcile pass starts the engines there.
boost::asio::awaitable<void> follow_settings_folder(AppState& state, bool force);

// The reconcile pass, as the manual sync runs it (tests give their own).
using ReconcilePass = std::function<boost::asio::awaitable<void>()>;

// The manual pass: follows the settings (forced), supervises the watcher,
// runs the reconcile pass (its failure is the call's, and ends it), pulls
// every workspace engine, pulls and pushes whole the project engines whose
// pushes failed, rescans every project folder and records the time. Engine
// failures are logged and do not fail the call.
boost::asio::awaitable<void> sync_now(AppState& state, ReconcilePass reconcile);
// The same with the app's pass, `reconcile_projects`.
boost::asio::awaitable<void> sync_now(AppState& state);

// Ends the process group of every live build of every workspace engine, all
// registries at once: SIGTERM, then SIGKILL to what is left after `grace`.
// With a build running it takes the whole grace, however early the groups
// end; with none it returns at once. Never fails.
boost::asio::awaitable<void> shutdown_in_flight_builds(AppState& state, std::chrono::milliseconds grace = kBuildGrace);

}  // namespace vellumtide::tray
