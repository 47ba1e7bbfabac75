#include "core/runtime/grid_timer.hpp"

#include <utility>

#include "core/runtime/sleep.hpp"

namespace vellumtide::runtime {

namespace asio = boost::asio;

GridTimer::GridTimer(const Clock& clock, std::chrono::nanoseconds period, Sleeper sleeper)
    : clock_(clock), period_(period), sleeper_(std::move(sleeper)), next_(clock.monotonic() + period) {
  if (!sleeper_)
    sleeper_ = [](std::chrono::nanoseconds duration) { return sleep_for(duration); };
}

asio::awaitable<void> GridTimer::tick() {
  if (auto now = clock_.monotonic(); next_ > now)
    co_await sleeper_(next_ - now);
  // Advanced only once the tick is due: a wait cancelled early keeps it.
  next_ += period_;
}

}  // namespace vellumtide::runtime
