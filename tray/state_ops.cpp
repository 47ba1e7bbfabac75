#include "tray/state_ops.hpp"

#include "core/base/error.hpp"
#include "tray/state.hpp"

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
  ops->follow_settings_folder = [](std::shared_ptr<AppState>) { return unavailable("following the settings folder"); };
  ops->ensure_root_watcher = [](std::shared_ptr<AppState>, std::filesystem::path) {
    return unavailable("the folder watcher's supervision");
  };
  ops->start_engines = [](std::shared_ptr<AppState>, std::filesystem::path) {
    return unavailable("starting the engines");
  };
  ops->sync_now = [](std::shared_ptr<AppState>) { return unavailable("the manual sync"); };
  ops->shutdown_in_flight_builds = [](std::shared_ptr<AppState>, std::chrono::milliseconds) -> asio::awaitable<void> {
    co_return;
  };
  ops->stop_engines = [](std::shared_ptr<AppState> state) -> asio::awaitable<void> { co_await state->stop_all(); };
  return ops;
}

}  // namespace vellumtide::tray
