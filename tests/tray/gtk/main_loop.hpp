#pragma once
// The test's thread plays the GTK main thread: it turns GLib's default main
// context while the runtime's threads do the app's work.

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "core/runtime/runtime.hpp"

namespace vellumtide::tray::shell::testing {

// GTK on a display, initialised once for the process; false without one.
inline bool gtk_on_display() {
  static const bool ready = gtk_init_check(nullptr, nullptr) != FALSE;
  return ready;
}

// This thread owns the default main context while the guard lives, as the
// GTK main loop's thread does while it runs: work the shell hands to the
// main thread from here runs at once, from other threads it is queued.
class OwnMainContext {
 public:
  OwnMainContext() { g_main_context_acquire(nullptr); }
  ~OwnMainContext() { g_main_context_release(nullptr); }
  OwnMainContext(const OwnMainContext&) = delete;
  OwnMainContext& operator=(const OwnMainContext&) = delete;
};

// Turns the main context until `done` holds or `limit` passes; whether it held.
template <class Pred>
bool turn_until(Pred&& done, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    if (g_main_context_iteration(nullptr, FALSE) == FALSE)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Runs `task` on the runtime while this thread turns the main context;
// rethrows what it throws.
template <class T>
T run_with_main_loop(runtime::Runtime& rt, boost::asio::awaitable<T> task) {
  struct Outcome {
    std::atomic<bool> done{false};
    std::exception_ptr error;
    std::optional<T> value;
  };
  OwnMainContext main_thread;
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
