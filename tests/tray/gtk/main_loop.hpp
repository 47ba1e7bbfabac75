#pragma once
// The test's thread plays the GTK main thread: it owns GLib's default main
// context and turns it while the runtime's threads do the app's work.

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "core/runtime/runtime.hpp"
#include "tray/shell/main_thread.hpp"

namespace vellumtide::tray::shell::testing {

// GTK on a display, initialised once for the process; false without one.
inline bool gtk_on_display() {
  static const bool ready = gtk_init_check(nullptr, nullptr) != FALSE;
  return ready;
}

// Turns the main loop until `done` holds, for a few seconds at most.
template <class Pred>
bool turn_until(Pred&& done, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  return run_main_until(std::forward<Pred>(done), limit);
}

// Runs `task` on the runtime while this thread, the main thread, turns the
// loop; rethrows what it throws.
template <class T>
T run_with_main_loop(runtime::Runtime& rt, boost::asio::awaitable<T> task) {
  struct Outcome {
    std::atomic<bool> done{false};
    std::exception_ptr error;
    std::optional<T> value;
  };
  become_main_thread();
  auto outcome = std::make_shared<Outcome>();
  boost::asio::co_spawn(boost::asio::make_strand(rt.io_context()), std::move(task),
                        [outcome](std::exception_ptr error, T value) {
                          outcome->error = error;
                          if (!error)
                            outcome->value.emplace(std::move(value));
                          outcome->done = true;
                          g_main_context_wakeup(nullptr);
                        });
  if (!turn_until([&] { return outcome->done.load(); }, std::chrono::seconds(30)))
    throw std::runtime_error("the task did not finish");
  if (outcome->error)
    std::rethrow_exception(outcome->error);
  return std::move(*outcome->value);
}

}  // namespace vellumtide::tray::shell::testing
