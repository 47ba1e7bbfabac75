#pragma once
// The main loop of `vellumtide sync`: wait for Ctrl-C or the next tick of
// the reconcile timer, run one pass on a tick, and return on Ctrl-C.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/base/clock.hpp"

namespace vellumtide::runtime {
class TaskGroup;
}

namespace vellumtide::cli {

// Ticks on a fixed grid: start + period, start + 2 periods, ... Ticks missed
// while the caller was busy fire back to back, one per `tick`, so a pass that
// overruns is followed by one pass per missed tick. Used by one task.
class GridTimer {
 public:
  // Sleeps for the duration; must end early (operation_aborted) when the
  // task is cancelled. Empty: runtime::sleep_for.
  using Sleeper = std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)>;

  // The first tick is due one period after construction.
  GridTimer(const Clock& clock, std::chrono::nanoseconds period, Sleeper sleeper = {});

  boost::asio::awaitable<void> tick();

 private:
  const Clock& clock_;
  std::chrono::nanoseconds period_;
  Sleeper sleeper_;
  Clock::MonoTime next_;
};

// Ctrl-C for a long-running command. The handler is installed once for the
// whole run, so the signal never ends the process by default; it is heard
// only while someone waits in `interrupted`: a press while nobody waits is
// dropped, and the user presses again. Thread-safe.
class InterruptListener {
 public:
  // Installs the handler for `signal` and starts listening on `executor`.
  explicit InterruptListener(boost::asio::any_io_executor executor, int signal = SIGINT);
  // Stops listening; the signal's default action returns.
  ~InterruptListener();
  InterruptListener(const InterruptListener&) = delete;
  InterruptListener& operator=(const InterruptListener&) = delete;

  // False when the handler could not be installed (logged).
  bool installed() const;
  // Returns at the next signal from now on, or at once when not installed.
  boost::asio::awaitable<void> interrupted();
  // Signals received so far, heard or dropped.
  std::size_t received() const;

  struct State;

 private:
  std::shared_ptr<State> state_;  // shared with the listening task
  std::unique_ptr<runtime::TaskGroup> listener_;
};

// Runs `pass` on every tick until an interrupt comes while waiting. A pass
// runs to its end; one that throws is logged and the loop goes on.
boost::asio::awaitable<void> run_until_interrupted(InterruptListener& interrupts, GridTimer& timer,
                                                   std::function<boost::asio::awaitable<void>()> pass);

}  // namespace vellumtide::cli
