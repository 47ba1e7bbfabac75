/*
 * Keeps one process-wide `StateOps` record behind a mutex and gives the commands short ways to the
 * app's state and menu.
 */
#include "tray/commands/command_ops.hpp"

#include <mutex>
#include <utility>

#include "core/base/error.hpp"
#include "tray/tray_menu.hpp"

namespace vellumtide::tray::commands {

namespace {

std::mutex command_ops_mutex;

// Callers hold `command_ops_mutex`, because this hands out the shared slot itself.
std::shared_ptr<const StateOps>& current_command_ops() {
  static std::shared_ptr<const StateOps> ops = state_ops();
  return ops;
}

}  // namespace

void set_state_ops(std::shared_ptr<const StateOps> ops) {
  std::lock_guard lock(command_ops_mutex);
  // A null record puts the state's own operations back.
  current_command_ops() = ops ? std::move(ops) : state_ops();
}

std::shared_ptr<const StateOps> command_ops() {
  std::lock_guard lock(command_ops_mutex);
  // Returns a copy of the pointer, so the caller's record survives a later replacement.
  return current_command_ops();
}

const std::shared_ptr<AppState>& state_of(const shell::AppHandle& app) {
  if (!app.state())
    throw Error("the app has no state");
  return app.state();
}

boost::asio::awaitable<void> rebuild_menu_quietly(const shell::AppHandle& app) {
  try {
    co_await rebuild_menu(app, app.state());
  } catch (...) {
  }
}

}  // namespace vellumtide::tray::commands
