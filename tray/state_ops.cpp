#include "tray/state_ops.hpp"

#include "core/base/error.hpp"
#include "tray/state.hpp"
#include "tray/supervision.hpp"

namespace vellumtide::tray {

namespace asio = boost::asio;

namespace {

// What the state does not offer yet fails as a background step does:
// logged by its caller, the loop going on.
asio::awaitable<void> unavailable(std::string_view what) {
  throw Error(fmt::format("{} is not available in this build", what));
  co_return;
}

}  // namespace

std::shared_ptr<const StateOps> state_ops() {
  auto ops = std::make_shared<StateOps>();
  ops->reconcile_projects = [](std::shared_ptr<AppState>) { return unavailable("the reconcile pass"); };
  ops->follow_settings_folder = [](std::shared_ptr<AppState> state) -> asio::awaitable<void> {
    co_await follow_settings_folder(*state, false);
  };
  ops->ensure_root_watcher = [](std::shared_ptr<AppState> state, std::filesystem::path root) -> asio::awaitable<void> {
    co_await ensure_root_watcher(*state, std::move(root));
  };
  ops->start_engines = [](std::shared_ptr<AppState>, std::filesystem::path) {
    return unavailable("starting the engines");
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
  return ops;
}

}  // namespace vellumtide::tray
