#include "tray/state_ops.hpp"

#include "core/sync/sync_host.hpp"
#include "tray/reconcile.hpp"
#include "tray/state.hpp"
#include "tray/supervision.hpp"

namespace vellumtide::tray {

namespace asio = boost::asio;

std::shared_ptr<const StateOps> state_ops() {
  auto ops = std::make_shared<StateOps>();
  ops->reconcile_projects = [](std::shared_ptr<AppState> state) -> asio::awaitable<void> {
    co_await reconcile_projects(*state);
  };
  ops->follow_settings_folder = [](std::shared_ptr<AppState> state) -> asio::awaitable<void> {
    co_await follow_settings_folder(*state, false);
  };
  ops->ensure_root_watcher = [](std::shared_ptr<AppState> state, std::filesystem::path root) -> asio::awaitable<void> {
    co_await ensure_root_watcher(*state, std::move(root));
  };
  ops->start_engines = [](std::shared_ptr<AppState> state, std::filesystem::path folder) -> asio::awaitable<void> {
    co_await start_engines(*state, std::move(folder));
  };
  ops->sync_now = [reconcile = ops->reconcile_projects](std::shared_ptr<AppState> state) -> asio::awaitable<void> {
    // Named: g++ 12 destroys a closure temporary of a co_await twice.
    ReconcilePass pass = [reconcile, state] { return reconcile(state); };
    co_await sync_now(*state, std::move(pass));
  };
  ops->shutdown_in_flight_builds = [](std::shared_ptr<AppState> state,
                                      std::chrono::milliseconds grace) -> asio::awaitable<void> {
    co_await shutdown_in_flight_builds(*state, grace);
  };
  ops->stop_engines = [](std::shared_ptr<AppState> state) -> asio::awaitable<void> { co_await state->stop_all(); };
  ops->engine_troubles =
      [](std::shared_ptr<AppState> state) -> asio::awaitable<std::optional<daemon_status::SyncTroubles>> {
    std::vector<std::shared_ptr<sync_engine::SyncEngine>> engines;
    std::filesystem::path root;
    {
      auto inner = co_await state->inner.lock();
      engines = inner->engines;
      root = inner->folder.value_or(std::filesystem::path());
    }
    daemon_status::SyncTroubles troubles = sync_host::engine_troubles(engines, root);
    if (!troubles.any())
      co_return std::nullopt;
    co_return troubles;
  };
  return ops;
}

}  // namespace vellumtide::tray
