#pragma once
// A timer on a fixed grid, for loops that run a pass every period: `sync`'s
// reconcile loop and the desktop app's background loops.

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "core/base/clock.hpp"

namespace vellumtide::runtime {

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

}  // namespace vellumtide::runtime
