#include <atomic>
#include <chrono>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/runtime/blocking.hpp"
#include "core/runtime/notify.hpp"
#include "core/runtime/race.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/semaphore.hpp"
#include "core/runtime/sleep.hpp"
#include "core/runtime/task_group.hpp"

namespace vellumtide::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Spawned coroutines are free functions: a lambda coroutine's captures live
// in its closure, which dies before the spawned task runs.
asio::awaitable<void> sleep_until_cancelled(std::atomic<int>& aborted) {
  try {
    co_await sleep_for(1h);
  } catch (...) {
    ++aborted;
    throw;
  }
}

asio::awaitable<void> fail_after(std::chrono::milliseconds delay) {
  co_await sleep_for(delay);
  throw std::runtime_error("pull failed");
}

asio::awaitable<void> count_when_notified(Notify& notify, std::atomic<int>& woken) {
  co_await notify.notified();
  ++woken;
}

asio::awaitable<void> acquire_and_record(Semaphore& semaphore, std::size_t count, int tag, std::vector<int>& order,
                                         std::mutex& order_mutex) {
  auto permit = co_await semaphore.acquire(count);
  std::lock_guard lock(order_mutex);
  order.push_back(tag);
}

// Runs a pool job that works until it is asked to stop (or 30 s pass).
asio::awaitable<void> work_until_stopped(std::atomic<bool>& stopped, std::atomic<int>& aborted) {
  auto work = [&stopped](std::stop_token stop) {
    for (auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(1ms)) {
      if (stop.stop_requested()) {
        stopped = true;
        throw std::runtime_error("parse cancelled");
      }
    }
  };
  try {
    co_await run_blocking(std::move(work));
  } catch (const std::exception& e) {
    if (is_cancellation(e))
      ++aborted;
    throw;
  }
}

struct RuntimeTest : ::testing::Test {
  Runtime rt{4};
};

TEST_F(RuntimeTest, CancelEndsSleepingTasksPromptly) {
  auto elapsed = rt.block_on([&]() -> asio::awaitable<Clock::duration> {
    TaskGroup group(co_await asio::this_coro::executor);
    std::atomic<int> aborted{0};
    for (int i = 0; i < 3; ++i)
      group.spawn(sleep_until_cancelled(aborted));
    co_await sleep_for(20ms);
    auto start = Clock::now();
    group.cancel();
    co_await group.wait();  // cancellation is not an error
    EXPECT_EQ(aborted.load(), 3);
    EXPECT_EQ(group.running(), 0u);
    co_return Clock::now() - start;
  }());
  EXPECT_LT(elapsed, 2s);
}

TEST_F(RuntimeTest, TaskExceptionReachesWhoeverAwaits) {
  // Through a task group...
  EXPECT_THROW(rt.block_on([]() -> asio::awaitable<void> {
    TaskGroup group(co_await asio::this_coro::executor);
    group.spawn(fail_after(1ms));
    group.spawn(sleep_for(5ms));
    co_await group.wait();
  }()), std::runtime_error);

  // ...through the blocking pool...
  EXPECT_THROW(rt.block_on(run_blocking([]() -> int { throw std::logic_error("disk"); })), std::logic_error);

  // ...and straight through block_on.
  EXPECT_EQ(rt.block_on(run_blocking([] { return 41 + 1; })), 42);
}

TEST_F(RuntimeTest, RunBlockingLeavesRuntimeThreads) {
  auto ids = rt.block_on([]() -> asio::awaitable<std::pair<std::thread::id, std::thread::id>> {
    auto outside = co_await run_blocking([] { return std::this_thread::get_id(); });
    co_return std::pair{outside, std::this_thread::get_id()};
  }());
  EXPECT_NE(ids.first, ids.second);
}

// A cancel reaches a pool job that takes a stop token: the job ends early
// and its caller sees the cancellation, not the job's own error.
TEST_F(RuntimeTest, CancelStopsAStoppableBlockingJob) {
  std::atomic<bool> stopped{false};
  std::atomic<int> aborted{0};
  rt.block_on([&]() -> asio::awaitable<void> {
    TaskGroup group(co_await asio::this_coro::executor);
    group.spawn(work_until_stopped(stopped, aborted));
    co_await sleep_for(20ms);
    group.cancel();
    co_await group.wait();
  }());
  EXPECT_TRUE(stopped.load());
  EXPECT_EQ(aborted.load(), 1);
}

// A task abandoned at exit while its pool job runs: the runtime goes first,
// and the job's end touches nothing of it (the sanitizer sees to that).
asio::awaitable<void> block_until_released(std::atomic<bool>& started, std::atomic<bool>& released,
                                           std::atomic<bool>& resumed) {
  auto work = [&started, &released] {
    started = true;
    while (released.load() == false)
      std::this_thread::sleep_for(1ms);
  };
  co_await run_blocking(std::move(work));
  resumed = true;
}

TEST(RuntimeExit, APoolJobOutlivingItsRuntimeIsDropped) {
  std::atomic<bool> started{false}, released{false}, resumed{false};
  {
    Runtime gone(2);
    asio::co_spawn(asio::make_strand(gone.executor()), block_until_released(started, released, resumed),
                   asio::detached);
    while (!started)
      std::this_thread::sleep_for(1ms);
  }
  released = true;
  // A later runtime may take the same address; its own jobs still come back.
  Runtime next(2);
  EXPECT_EQ(next.block_on(run_blocking([] { return 7; })), 7);
  EXPECT_FALSE(resumed.load());
}

TEST_F(RuntimeTest, NotifyKeepsOnePermitAndWakesWaiters) {
  rt.block_on([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Notify notify;
    // A notification before the wait is not lost; two coalesce into one.
    notify.notify_one();
    notify.notify_one();
    co_await notify.notified();

    std::atomic<int> woken{0};
    TaskGroup group(ex);
    for (int i = 0; i < 3; ++i)
      group.spawn(count_when_notified(notify, woken));
    co_await sleep_for(20ms);
    EXPECT_EQ(woken.load(), 0) << "the coalesced permit was used up";
    notify.notify_one();
    co_await sleep_for(20ms);
    EXPECT_EQ(woken.load(), 1);
    notify.notify_waiters();
    co_await group.wait();
    EXPECT_EQ(woken.load(), 3);
  }());
}

TEST_F(RuntimeTest, SemaphoreIsFifoAndPermitsAreRaii) {
  rt.block_on([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Semaphore semaphore(2);
    std::vector<int> order;
    std::mutex order_mutex;
    auto recorded = [&] {
      std::lock_guard lock(order_mutex);
      return order;
    };
    {
      auto first = co_await semaphore.acquire();
      auto second = co_await semaphore.acquire();
      EXPECT_EQ(semaphore.available(), 0u);
      EXPECT_FALSE(semaphore.try_acquire().has_value());

      TaskGroup group(ex);
      group.spawn(acquire_and_record(semaphore, 2, 1, order, order_mutex));
      co_await sleep_for(10ms);
      group.spawn(acquire_and_record(semaphore, 1, 2, order, order_mutex));
      co_await sleep_for(10ms);
      // One permit is free: enough for the second waiter, but the first,
      // who wants two, is ahead of it and nobody may overtake.
      first.release();
      co_await sleep_for(20ms);
      EXPECT_EQ(semaphore.available(), 1u);
      EXPECT_TRUE(recorded().empty()) << "a later waiter overtook the first";
      EXPECT_FALSE(semaphore.try_acquire().has_value()) << "try_acquire jumped the queue";
      group.spawn(acquire_and_record(semaphore, 2, 3, order, order_mutex));
      co_await sleep_for(10ms);
      // Now the first gets both; when it ends, the second then the third.
      second.release();
      co_await group.wait();
    }
    EXPECT_EQ(recorded(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(semaphore.available(), 2u);
  }());
}

TEST_F(RuntimeTest, TaskGroupReportsAFailureOnce) {
  rt.block_on([]() -> asio::awaitable<void> {
    TaskGroup group(co_await asio::this_coro::executor);
    group.spawn(fail_after(1ms));
    bool threw = false;
    try {
      co_await group.wait();
    } catch (const std::runtime_error&) {
      threw = true;
    }
    EXPECT_TRUE(threw);
    // The next round succeeds, and says so.
    group.spawn(sleep_for(1ms));
    co_await group.wait();
    co_await group.wait();
  }());
}

TEST_F(RuntimeTest, CancelledSemaphoreWaiterHoldsNothing) {
  rt.block_on([]() -> asio::awaitable<void> {
    Semaphore semaphore(1);
    auto held = co_await semaphore.acquire();
    TaskGroup group(co_await asio::this_coro::executor);
    std::vector<int> order;
    std::mutex order_mutex;
    group.spawn(acquire_and_record(semaphore, 1, 1, order, order_mutex));
    co_await sleep_for(10ms);
    group.cancel();
    co_await group.wait();
    held.release();
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(semaphore.available(), 1u);
  }());
}

asio::awaitable<int> value_after(std::chrono::milliseconds delay, int value) {
  co_await sleep_for(delay);
  co_return value;
}

// Counts how it ended, so a test sees the loser was awaited, not left running.
asio::awaitable<void> sleep_and_note(std::chrono::milliseconds delay, std::atomic<int>& ended) {
  try {
    co_await sleep_for(delay);
  } catch (...) {
    ended = -1;
    throw;
  }
  ended = 1;
}

TEST_F(RuntimeTest, RaceEndsWithTheFirstToFinishSuccessOrFailure) {
  // A failure ends the race at once; asio's `||` would hold it for the hour.
  auto failed = rt.block_on([]() -> asio::awaitable<std::pair<std::string, Clock::duration>> {
    auto start = Clock::now();
    std::string what;
    try {
      co_await race(fail_after(5ms), sleep_for(1h));
    } catch (const std::runtime_error& e) {
      what = e.what();
    }
    co_return std::pair{what, Clock::now() - start};
  }());
  EXPECT_EQ(failed.first, "pull failed");
  EXPECT_LT(failed.second, 30min);

  // A value from either side, the loser cancelled and finished before the
  // race returns.
  auto second_wins = rt.block_on([]() -> asio::awaitable<std::pair<std::size_t, int>> {
    std::atomic<int> ended{0};
    auto winner = co_await race(sleep_and_note(1h, ended), value_after(1ms, 7));
    co_return std::pair{winner.index(), winner.index() == 1 ? std::get<1>(winner) * 10 + ended.load() : 0};
  }());
  EXPECT_EQ(second_wins, (std::pair<std::size_t, int>{1, 69}));
  auto first_wins = rt.block_on([]() -> asio::awaitable<int> {
    auto winner = co_await race(value_after(1ms, 3), fail_after(1h));
    co_return std::get<0>(winner);
  }());
  EXPECT_EQ(first_wins, 3);
}

TEST_F(RuntimeTest, BothWaitsForBothAndAFailureCancelsTheOther) {
  // Both succeed: neither is cut short by the other's end.
  auto both_ended = rt.block_on([]() -> asio::awaitable<std::pair<int, int>> {
    std::atomic<int> a{0}, b{0};
    co_await both(sleep_and_note(1ms, a), sleep_and_note(30ms, b));
    co_return std::pair{a.load(), b.load()};
  }());
  EXPECT_EQ(both_ended, (std::pair<int, int>{1, 1}));
  // A failure on either side ends the other at once, which has ended when
  // the failure is rethrown; asio's `&&` would not say which failed first.
  for (const bool first_fails : {true, false}) {
    auto failed = rt.block_on([first_fails]() -> asio::awaitable<std::pair<std::string, int>> {
      std::atomic<int> other{0};
      std::string what;
      try {
        if (first_fails)
          co_await both(fail_after(5ms), sleep_and_note(1h, other));
        else
          co_await both(sleep_and_note(1h, other), fail_after(5ms));
      } catch (const std::runtime_error& e) {
        what = e.what();
      }
      co_return std::pair{what, other.load()};
    }());
    EXPECT_EQ(failed, (std::pair<std::string, int>{"pull failed", -1})) << first_fails;
  }
}

TEST_F(RuntimeTest, CancellingARaceCancelsBothSides) {
  auto ended = rt.block_on([]() -> asio::awaitable<std::pair<int, int>> {
    std::atomic<int> a{0}, b{0};
    TaskGroup group(co_await asio::this_coro::executor);
    group.spawn([](std::atomic<int>& a, std::atomic<int>& b) -> asio::awaitable<void> {
      co_await race(sleep_and_note(1h, a), sleep_and_note(1h, b));
    }(a, b));
    co_await sleep_for(20ms);
    group.cancel();
    co_await group.wait();
    co_return std::pair{a.load(), b.load()};
  }());
  EXPECT_EQ(ended, (std::pair{-1, -1}));
}

}  // namespace
}  // namespace vellumtide::runtime
