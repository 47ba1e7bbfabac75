// The clock shared by the waits on backend work: limits from `--timeout`,
// pauses that grow with the time waited, and the limit checked before reads.

#include "cli/waits/run_poll.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/runtime.hpp"

namespace vellumtide::cli {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(RunPollSchedule, PauseGrowsAtThirtyAndThreeHundredWholeSeconds) {
  struct {
    std::chrono::nanoseconds elapsed;
    milliseconds pause;
  } cases[] = {
      {0s, 500ms},
      {29999ms, 500ms},  // 29 whole seconds
      {30s, 1000ms},
      {299999ms, 1000ms},
      {300s, 2000ms},
      {24h, 2000ms},
  };
  const RunPollSchedule schedule;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.elapsed.count());
    EXPECT_EQ(schedule.pause_after(c.elapsed), c.pause);
  }
}

TEST(RunPollLimits, FromTimeoutOption) {
  EXPECT_EQ(run_wait_limit(std::nullopt), 900s);
  EXPECT_EQ(run_wait_limit(0), std::nullopt);
  EXPECT_EQ(run_wait_limit(7), 7s);

  struct {
    std::optional<std::uint64_t> timeout;
    seconds overall, first_signal;
  } cases[] = {
      {std::nullopt, 900s, 60s},
      {0, 31'536'000s, 31'536'000s},
      {5, 5s, 5s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout.value_or(999));
    auto limits = build_wait_limits(c.timeout);
    EXPECT_EQ(limits.overall, c.overall);
    EXPECT_EQ(limits.first_signal, c.first_signal);
  }
}

// Runs a wait on a fake clock whose sleeps advance it, each read taking
// `read_takes`; returns the elapsed times at which reads happened.
struct Reads {
  std::vector<milliseconds> at;
  std::vector<milliseconds> pauses;
  bool expired = false;
};
Reads poll_until(FixedClock& clock, std::optional<seconds> limit, std::size_t max_reads,
                 std::chrono::nanoseconds read_takes = 0ns) {
  Reads reads;
  RunPoll poll(clock, limit, {}, [&](std::chrono::nanoseconds d) -> asio::awaitable<void> {
    reads.pauses.push_back(std::chrono::duration_cast<milliseconds>(d));
    clock.advance(d);
    co_return;
  });
  runtime::Runtime rt{1};
  rt.block_on([&]() -> asio::awaitable<void> {
    while (reads.at.size() < max_reads) {
      if (poll.expired()) {
        reads.expired = true;
        co_return;
      }
      reads.at.push_back(std::chrono::duration_cast<milliseconds>(poll.elapsed()));
      clock.advance(read_takes);
      co_await poll.pause();
    }
  }());
  return reads;
}

TEST(RunPoll, FirstReadAtOnceAndNoReadOnceTheLimitIsReached) {
  FixedClock clock;
  auto reads = poll_until(clock, 2s, 100);
  EXPECT_TRUE(reads.expired);
  // Reached exactly at 2.0 s: no read then.
  EXPECT_EQ(reads.at, (std::vector<milliseconds>{0ms, 500ms, 1000ms, 1500ms}));
}

TEST(RunPoll, PausesFollowTheElapsedTimeMeasuredAtThePassStart) {
  FixedClock clock;
  // Reads of 10 s each: the pass starting at 20 s pauses half a second
  // though the read ends past 30 s; the next starts at 30.5 s.
  auto reads = poll_until(clock, std::nullopt, 4, 10s);
  EXPECT_FALSE(reads.expired);
  EXPECT_EQ(reads.at, (std::vector<milliseconds>{0ms, 10500ms, 21000ms, 31500ms}));
  EXPECT_EQ(reads.pauses, (std::vector<milliseconds>{500ms, 500ms, 500ms, 1000ms}));
}

TEST(RunPoll, WithoutLimitNeverExpiresAndLongWaitsPauseTwoSeconds) {
  FixedClock clock;
  auto reads = poll_until(clock, std::nullopt, 400, 1s);
  EXPECT_FALSE(reads.expired);
  EXPECT_EQ(reads.pauses.back(), 2000ms);
  EXPECT_GT(reads.at.back(), 600s);
}

TEST(RunPoll, ClockGoingBackCountsAsNoTimeElapsed) {
  FixedClock clock;
  RunPoll poll(clock, 1s);
  clock.advance(-5s);
  EXPECT_FALSE(poll.expired());
  EXPECT_EQ(poll.elapsed(), 0ns);
  clock.advance(6s);
  EXPECT_TRUE(poll.expired());
  EXPECT_EQ(poll.elapsed_secs(), 1u);
}

TEST(RunPoll, HugeTimeoutsNeitherOverflowNorExpire) {
  FixedClock clock;
  RunPoll poll(clock, run_wait_limit(UINT64_MAX));
  clock.advance(24h * 365 * 50);
  EXPECT_FALSE(poll.expired());
}

}  // namespace
}  // namespace vellumtide::cli
