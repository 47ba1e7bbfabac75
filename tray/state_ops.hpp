#pragma once
// The application state's longer operations as the loops, the menu and the
// exit call them: one record of callables that start-up fills with the
// state's own (`state_ops`) and tests with fakes that record their calls.
// Read-only once made; safe to share between threads.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/state/daemon_status.hpp"

namespace vellumtide::tray {

class AppState;

struct StateOps {
  using Pass = std::function<boost::asio::awaitable<void>(std::shared_ptr<AppState>)>;
  using FolderPass = std::function<boost::asio::awaitable<void>(std::shared_ptr<AppState>, std::filesystem::path)>;

  // One reconcile pass for the current folder and session; throws its error.
  Pass reconcile_projects;
  // Adopts a folder changed in the settings (at most one switch a minute).
  Pass follow_settings_folder;
  // Starts, or restarts when unhealthy, the watcher of the folder.
  FolderPass ensure_root_watcher;
  // Stops everything, stores the folder and runs one pass; throws its error.
  FolderPass start_engines;
  // The menu's manual sync; throws the reconcile error.
  Pass sync_now;
  // Every running build tool's process group: SIGTERM, the grace, SIGKILL.
  std::function<boost::asio::awaitable<void>(std::shared_ptr<AppState>, std::chrono::milliseconds grace)>
      shutdown_in_flight_builds;
  // The engines' shared stop (a final rescan and push, all at once).
  Pass stop_engines;
  // What holds the engines' edits back, for the heartbeat; none when
  // nothing does.
  std::function<boost::asio::awaitable<std::optional<daemon_status::SyncTroubles>>(std::shared_ptr<AppState>)>
      engine_troubles;
};

// The operations of the state itself.
std::shared_ptr<const StateOps> state_ops();

}  // namespace vellumtide::tray
