#pragma once
// What the commands call of the menu and of the state's engine passes,
// set once by start-up (and by tests). Each defaults to doing nothing but
// failing with "not available in this build yet" where a result matters.

#include <filesystem>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "tray/shell/shell.hpp"

namespace vellumtide::tray::commands {

struct AppHooks {
  // Rebuilds the menu-bar menu and icon from a fresh snapshot.
  std::function<boost::asio::awaitable<void>(const shell::AppHandle&)> rebuild_menu;
  // Stops everything, stores the folder, runs one reconcile pass.
  std::function<boost::asio::awaitable<void>(AppState&, std::filesystem::path)> start_engines;
  // One reconcile pass for the folder the state holds.
  std::function<boost::asio::awaitable<void>(AppState&)> reconcile_projects;
  // One manual sync pass.
  std::function<boost::asio::awaitable<void>(AppState&)> sync_now;
};

void set_hooks(AppHooks hooks);
AppHooks hooks();

}  // namespace vellumtide::tray::commands
