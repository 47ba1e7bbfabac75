#include "cli/sync/sync_supervisor.hpp"

#include <string>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/base/error.hpp"
#include "core/base/logging.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/sleep.hpp"
#include "core/runtime/task_group.hpp"
#include "cli/sync/sync_log.hpp"

namespace vellumtide::cli {

namespace fs = std::filesystem;

namespace {


// Component by component: a doubled or trailing separator, or a ".", makes
// no difference.
bool same_folder(const fs::path& a, const fs::path& b) {
  auto named = [](const fs::path& path) {
    std::vector<fs::path> parts;
    for (const auto& part : path)
      if (!part.empty() && part != ".")
        parts.push_back(part);
    return parts;
  };
  return named(a) == named(b);
}

std::vector<std::shared_ptr<watcher::WatchedEngine>> registered_engines(watcher::EngineRegistry& engines) {
  std::vector<std::shared_ptr<watcher::WatchedEngine>> running;
  auto map = locks::lock_recover(engines);
  for (const auto& entry : *map)
    running.push_back(entry.second);
  return running;
}

// Takes the slot's watcher out and starts a new one; returns the engines to
// rescan, or none when the watcher was healthy or could not be started.
// A watcher that left folders unwatched is kept, and every engine rescans.
std::optional<std::vector<std::shared_ptr<watcher::WatchedEngine>>> check_and_restart(
    WatcherSlot& slot, const fs::path& sync_root, const std::shared_ptr<watcher::EngineRegistry>& engines,
    const SupervisorOptions& options) {
  auto held = locks::lock_recover(slot);
  std::optional<watcher::WatcherHealth> health;
  if (held->has_value())
    health = (*held)->health();
  auto reason = restart_reason(health, sync_root, options.stall_after);
  if (!reason && health && health->unwatched_folders > 0) {
    // A restart would meet the same watch limit. Saves in the folders left
    // out reach their engines through a rescan at each check instead, until
    // the watcher's own retries take them in.
    sync_log()->warn("[supervisor] {} folder(s) under {} are not watched (the system's watch limit); rescanning",
                health->unwatched_folders, sync_root.string());
    return registered_engines(*engines);
  }
  if (!reason)
    return std::nullopt;
  if (health)
    sync_log()->warn("[supervisor] restarting root watcher over {}: {}", sync_root.string(), *reason);
  // The old watcher goes before the new one exists, so two never route one
  // event twice.
  held->reset();
  try {
    held->emplace(options.start_watcher(sync_root, engines));
  } catch (const std::exception& e) {
    sync_log()->warn("[supervisor] root watcher restart failed for {}: {}", sync_root.string(), format_chain(e));
    return std::nullopt;
  }
  sync_log()->info("[supervisor] root watcher running over {} ({})", sync_root.string(), *reason);
  return registered_engines(*engines);
}

}  // namespace

std::optional<std::string_view> restart_reason(const std::optional<watcher::WatcherHealth>& health,
                                               const fs::path& sync_root, std::chrono::milliseconds stall_after) {
  if (!health)
    return "not started";
  if (!health->liveness_alive)
    return "liveness task died";
  if (!same_folder(health->root, sync_root))
    return "watching a stale sync root";
  // A failing canary write means no event was provoked: the age says nothing.
  if (health->canary_failing)
    return std::nullopt;
  if (health->since_last_event > stall_after)
    return "stalled";
  return std::nullopt;
}

boost::asio::awaitable<void> supervise_once(WatcherSlot& slot, const fs::path& sync_root,
                                            const std::shared_ptr<watcher::EngineRegistry>& engines,
                                            const SupervisorOptions& options) {
  auto rescan = check_and_restart(slot, sync_root, engines, options);
  if (!rescan)
    co_return;
  // Whatever changed while no watcher listened reaches the engines now, off
  // the runtime's threads and with both locks released.
  for (auto& engine : *rescan) {
    auto work = [engine] { engine->rescan_disk_inner(true); };
    try {
      co_await runtime::run_blocking(std::move(work));
    } catch (const std::exception& e) {
      sync_log()->warn("[supervisor] rescan of {} failed: {}", engine->project_id(), format_chain(e));
    }
  }
}

boost::asio::awaitable<void> supervise_root_watcher(std::shared_ptr<WatcherSlot> slot, fs::path sync_root,
                                                    std::shared_ptr<watcher::EngineRegistry> engines,
                                                    SupervisorOptions options) {
  for (;;) {
    co_await runtime::sleep_for(options.period);
    try {
      co_await supervise_once(*slot, sync_root, engines, options);
    } catch (const std::exception& e) {
      if (runtime::chain_is_cancellation(e))
        throw;
      sync_log()->error("[supervisor] check failed: {}", format_chain(e));
    }
  }
}

}  // namespace vellumtide::cli
