#pragma once
// The root-watcher supervisor of `vellumtide sync`: every 30 s it checks the
// watcher's health and starts a new watcher when there is none, its liveness
// task died, it watches another folder or it has seen no event for too long;
// after a restart every project engine rescans what changed unseen. The rule
// and the restart are core/sync/root_supervisor; this is the command's
// schedule and wording.
//
// It runs as a task of its own beside the sync command and shares two
// mutex-guarded values with it: the watcher slot and the engine map. Lock
// order: slot before map; neither is held across an await.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/sync/root_supervisor.hpp"
#include "core/sync/watcher.hpp"

namespace vellumtide::cli {

using root_supervisor::WatcherSlot;

// The command's lines of a restart.
inline constexpr root_supervisor::Texts kSupervisorTexts{
    .restarting = "[supervisor] restarting root watcher over {}: {}",
    .running = "[supervisor] root watcher running over {} ({})",
    .start_failed = "[supervisor] root watcher restart failed for {}: {}",
};

// Starts a root watcher over the sync root, routing events through the map.
using WatcherStarter =
    std::function<watcher::RootWatcher(const std::filesystem::path& sync_root,
                                       std::shared_ptr<watcher::EngineRegistry> engines)>;

struct SupervisorOptions {
  std::chrono::milliseconds period{30'000};                         // sleep before each check
  std::chrono::milliseconds stall_after{root_supervisor::kStallAfter};  // no event for longer: stalled
  WatcherStarter start_watcher;
};

// One check, with the restart and the rescans it calls for.
boost::asio::awaitable<void> supervise_once(WatcherSlot& slot, const std::filesystem::path& sync_root,
                                            const std::shared_ptr<watcher::EngineRegistry>& engines,
                                            const SupervisorOptions& options);

// Sleeps a period, checks, and again, until cancelled.
boost::asio::awaitable<void> supervise_root_watcher(std::shared_ptr<WatcherSlot> slot,
                                                    std::filesystem::path sync_root,
                                                    std::shared_ptr<watcher::EngineRegistry> engines,
                                                    SupervisorOptions options);

}  // namespace vellumtide::cli
