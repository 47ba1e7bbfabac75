/*
 * Checks the root watcher at a fixed interval, restarts it when needed, and has the engines rescan
 * after a restart. The loop sleeps first, so the first check comes one period after the start.
 */
#include "cli/sync/sync_supervisor.hpp"

#include <stop_token>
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

boost::asio::awaitable<void> supervise_once(WatcherSlot& slot, const fs::path& sync_root,
                                            const std::shared_ptr<watcher::EngineRegistry>& engines,
                                            const SupervisorOptions& options) {
  const root_supervisor::Starter<watcher::RootWatcher> start = [&](const fs::path& root) {
    return options.start_watcher(root, engines);
  };
  root_supervisor::Check check;
  {
    // The guard's block ends before the first await below; a mutex held across it could block the
    // other users of the slot for a whole rescan.
    auto held = locks::lock_recover(slot);
    check = root_supervisor::check_and_restart(*held, sync_root, start, kSupervisorTexts, *sync_log(),
                                               options.stall_after);
  }
  if (!check.rescan())
    co_return;
  // Whatever changed while no watcher listened reaches the engines now, off
  // the runtime's threads and with both locks released.
  auto rescan = [rescanned = root_supervisor::registered_engines(*engines)](std::stop_token stop) {
    root_supervisor::rescan_engines(rescanned, *sync_log(), stop);
  };
  co_await runtime::run_blocking(std::move(rescan));
}

boost::asio::awaitable<void> supervise_root_watcher(std::shared_ptr<WatcherSlot> slot, fs::path sync_root,
                                                    std::shared_ptr<watcher::EngineRegistry> engines,
                                                    SupervisorOptions options) {
  for (;;) {
    co_await runtime::sleep_for(options.period);
    try {
      co_await supervise_once(*slot, sync_root, engines, options);
    } catch (const std::exception& e) {
      // Cancellation must leave the loop, or the task could not be ended. Other exceptions are
      // logged and cost one check, and the next follows after another period.
      if (runtime::chain_is_cancellation(e))
        throw;
      sync_log()->error("[supervisor] check failed: {}", format_chain(e));
    }
  }
}

}  // namespace vellumtide::cli
