#pragma once
// The app's reactions to its event loop: the set-up hook (deep-link intake,
// the main window, the menu-bar icon with its first menu, the four loops),
// closing the main window hides it, and the run callback, which reopens the
// window and turns the first exit request into an orderly exit: the status
// record goes, the exit is refused, running builds are signalled and the
// engines flush within one grace period, then the app exits 0. A later exit
// request goes through at once.
//
// Threads: the hook and the callbacks run on the main thread and return at
// once; the exit task and the loops run on the runtime.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tray/loops.hpp"
#include "tray/shell/shell.hpp"
#include "tray/state_ops.hpp"

namespace vellumtide::tray {

namespace commands {
// Shows and focuses the window "main"; nothing when there is none. The
// first failure is thrown and the rest skipped.
void show_main_window_inner(const shell::AppHandle& app);
}  // namespace commands

inline constexpr std::string_view kMainWindow = "main";

struct SetupOptions {
  std::shared_ptr<const StateOps> ops;
  std::string product_site;  // the menu's download page
  LoopTimings timings;
  // Each deep link, in arrival order. Empty: links are ignored.
  std::function<void(const shell::AppHandle&, const std::string& url)> handle_deep_link;
};

// The set-up hook. Throws when the first menu or the icon cannot be made.
void run_setup(const shell::AppHandle& app, const SetupOptions& options);

struct ExitOptions {
  std::shared_ptr<const StateOps> ops;
  // Between SIGTERM and SIGKILL to build tools, and the bound of the
  // engines' flush, which runs alongside.
  std::chrono::milliseconds grace{3'000};
};

// The run callback; it owns the exit-request flag, which only an atomic
// swap changes, so exactly one request starts the exit sequence.
shell::RunCallback make_run_callback(ExitOptions options);

// The exit sequence after the first request: builds stopped and engines
// flushed at once under the grace, then the shell asked to exit 0.
boost::asio::awaitable<void> exit_task(shell::AppHandle app, ExitOptions options);

}  // namespace vellumtide::tray
