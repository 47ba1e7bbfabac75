/*
 * Keeps one process-wide set of replaceable functions through which commands reach the menu and
 * the sync engines. Installing a set fills its empty members from the defaults, so callers do not
 * meet an empty function, and a mutex guards both replacing and reading it.
 */
#include "tray/commands/hooks.hpp"

#include <mutex>
#include <utility>

#include "core/base/error.hpp"

namespace vellumtide::tray::commands {

namespace {

std::mutex command_hooks_mutex;

boost::asio::awaitable<void> hook_not_available() {
  throw Error("not available in this build yet");
  // Never reached, but the keyword makes this a coroutine, so the error surfaces at the co_await
  // and not at the call.
  co_return;
}

AppHooks hook_defaults() {
  return {
      .rebuild_menu = [](const shell::AppHandle&) -> boost::asio::awaitable<void> { co_return; },
      .start_engines = [](AppState&, std::filesystem::path) { return hook_not_available(); },
      .reconcile_projects = [](AppState&) { return hook_not_available(); },
      .sync_now = [](AppState&) { return hook_not_available(); },
  };
}

AppHooks& current_hooks() {
  static AppHooks hooks = hook_defaults();
  return hooks;
}

}  // namespace

void set_hooks(AppHooks hooks) {
  const AppHooks fallback = hook_defaults();
  if (!hooks.rebuild_menu)
    hooks.rebuild_menu = fallback.rebuild_menu;
  if (!hooks.start_engines)
    hooks.start_engines = fallback.start_engines;
  if (!hooks.reconcile_projects)
    hooks.reconcile_projects = fallback.reconcile_projects;
  if (!hooks.sync_now)
    hooks.sync_now = fallback.sync_now;
  std::lock_guard lock(command_hooks_mutex);
  current_hooks() = std::move(hooks);
}

AppHooks hooks() {
  std::lock_guard lock(command_hooks_mutex);
  // Returned as a copy, so hooks run without the lock held.
  return current_hooks();
}

}  // namespace vellumtide::tray::commands
