// The sync command's main loop: the reconcile grid under a fake clock, and
// Ctrl-C heard while waiting but dropped during a pass (real SIGINT).

#include "cli/sync/sync_loop.hpp"

#include <csignal>

#include <gtest/gtest.h>

#include "core/runtime/runtime.hpp"
#include "core/runtime/sleep.hpp"
#include "tests/support/wait.hpp"

namespace vellumtide::cli {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Seconds since the test's start on the fake clock.
std::int64_t seconds_since(const FixedClock& clock, Clock::MonoTime start) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.monotonic() - start).count();
}

TEST(GridTimer, MissedTicksFireBackToBackOnePassEach) {
  FixedClock clock;
  const auto start = clock.monotonic();
  GridTimer timer(clock, 30s, [&clock](std::chrono::nanoseconds duration) -> asio::awaitable<void> {
    clock.advance(duration);
    co_return;
  });
  // A pass that takes 75 s covers the ticks at 60 s and 90 s: both fire as
  // soon as it ends, then the grid goes on at 120 s.
  const std::int64_t pass_takes[] = {75, 0, 0, 10, 0};
  std::vector<std::int64_t> pass_starts;
  runtime::Runtime rt{1};
  rt.block_on([&]() -> asio::awaitable<void> {
    for (auto seconds : pass_takes) {
      co_await timer.tick();
      pass_starts.push_back(seconds_since(clock, start));
      clock.advance(std::chrono::seconds(seconds));
    }
  }());
  EXPECT_EQ(pass_starts, (std::vector<std::int64_t>{30, 105, 105, 120, 150}));
}

struct InterruptTest : ::testing::Test {
  // Ticks come at once until tick `n`, before which the user presses Ctrl-C;
  // that tick would take an hour.
  GridTimer::Sleeper ctrl_c_before_tick(int n) {
    return [this, n](std::chrono::nanoseconds) -> asio::awaitable<void> {
      if (++ticks < n)
        co_return;
      co_await runtime::sleep_for(20ms);  // the loop listens by now
      std::raise(SIGINT);
      co_await runtime::sleep_for(1h);
    };
  }

  runtime::Runtime rt{2};
  FixedClock clock;
  int ticks = 0;
  int passes = 0;
};

TEST_F(InterruptTest, CtrlCDuringAPassIsDroppedAndCtrlCWhileWaitingEndsTheLoop) {
  InterruptListener interrupts(rt.executor());
  ASSERT_TRUE(interrupts.installed());
  GridTimer timer(clock, 30s, ctrl_c_before_tick(3));
  auto pass = [&]() -> asio::awaitable<void> {
    if (++passes == 1) {
      // Pressed during the pass: the process lives on, and the press is not
      // remembered once the pass ends.
      std::raise(SIGINT);
      EXPECT_TRUE(testing::eventually([&] { return interrupts.received() == 1; }));
    }
    co_return;
  };
  rt.block_on(run_until_interrupted(interrupts, timer, pass));
  EXPECT_EQ(passes, 2);
  EXPECT_EQ(interrupts.received(), 2u);
}

TEST_F(InterruptTest, AListenerThatCannotBeInstalledCountsAsAnInterrupt) {
  InterruptListener interrupts(rt.executor(), /*signal=*/100000);
  EXPECT_FALSE(interrupts.installed());
  GridTimer timer(clock, 30s, [&](std::chrono::nanoseconds) -> asio::awaitable<void> {
    co_await runtime::sleep_for(1h);
  });
  rt.block_on(run_until_interrupted(interrupts, timer, [&]() -> asio::awaitable<void> {
    ++passes;
    co_return;
  }));
  EXPECT_EQ(passes, 0);
}

TEST_F(InterruptTest, AFailingPassDoesNotEndTheLoop) {
  InterruptListener interrupts(rt.executor());
  GridTimer timer(clock, 30s, ctrl_c_before_tick(3));
  rt.block_on(run_until_interrupted(interrupts, timer, [&]() -> asio::awaitable<void> {
    ++passes;
    throw std::runtime_error("listing exploded");
    co_return;
  }));
  EXPECT_EQ(passes, 2);
}

}  // namespace
}  // namespace vellumtide::cli
