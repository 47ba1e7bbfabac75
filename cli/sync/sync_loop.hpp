#pragma once
// The main loop of `vellumtide sync`: wait for Ctrl-C or the next tick of
// the reconcile timer (a runtime::GridTimer), run one pass on a tick, and
// return on Ctrl-C.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/runtime/grid_timer.hpp"

namespace vellumtide::runtime {
class TaskGroup;
}

namespace vellumtide::cli {

using runtime::GridTimer;

// The signals that ask `sync` to stop: Ctrl-C, `systemctl stop` or `kill`,
// and a closed terminal, all stopped the same clean way.
inline constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Ctrl-C (or the given signals) for a long-running command. The handler is
// installed once for the whole run, so a signal never ends the process by
// default; it is heard only while someone waits in `interrupted`: a press
// while nobody waits is dropped, and the user presses again. Thread-safe.
class InterruptListener {
 public:
  // Installs the handler for `signals` and starts listening on `executor`.
  explicit InterruptListener(boost::asio::any_io_executor executor, std::span<const int> signals = kCtrlC);
  // Stops listening; the signals' default actions return.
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
  static constexpr int kCtrlC[] = {SIGINT};

  std::shared_ptr<State> state_;  // shared with the listening task
  std::unique_ptr<runtime::TaskGroup> listener_;
};

// Runs `pass` on every tick until an interrupt comes while waiting. A pass
// runs to its end; one that throws is logged and the loop goes on.
boost::asio::awaitable<void> run_until_interrupted(InterruptListener& interrupts, GridTimer& timer,
                                                   std::function<boost::asio::awaitable<void>()> pass);

}  // namespace vellumtide::cli
