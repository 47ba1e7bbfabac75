// The async toolkit under ThreadSanitizer: many tasks on a four-thread runtime
// share a semaphore, a notification, a channel and the blocking pool, and
// groups of them are cancelled mid-flight and reused. Any race report fails
// the test; so does a broken invariant (more permits out than exist, a lost
// wake-up, a lost channel value).

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime/blocking.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/notify.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/semaphore.hpp"
#include "core/runtime/sleep.hpp"
#include "core/runtime/task_group.hpp"

namespace asio = boost::asio;
using namespace vellumtide::runtime;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kPermits = 3;

void check(bool ok, const char* what) {
  if (ok)
    return;
  std::fprintf(stderr, "runtime stress: %s\n", what);
  std::exit(1);
}

struct Shared {
  Semaphore semaphore{kPermits};
  std::atomic<std::size_t> permits_out{0};
  Notify notify;
  std::atomic<int> notified{0};
  std::atomic<int> blocking_sum{0};
  int plain_counter = 0;  // touched only while holding all permits
};

asio::awaitable<void> use_permits(Shared& shared, std::size_t count) {
  auto permit = co_await shared.semaphore.acquire(count);
  // Counted out before the permit goes back, also when cancelled mid-sleep.
  struct Out {
    std::atomic<std::size_t>& out;
    std::size_t count;
    ~Out() { out.fetch_sub(count); }
  } out{shared.permits_out, count};
  check(shared.permits_out.fetch_add(count) + count <= kPermits, "more permits out than the semaphore holds");
  if (count == kPermits)
    ++shared.plain_counter;  // exclusive: a race here is a semaphore bug
  co_await sleep_for(100us);
}

asio::awaitable<void> wait_for_notify(Shared& shared) {
  co_await shared.notify.notified();
  ++shared.notified;
}

asio::awaitable<void> blocking_work(Shared& shared, int value) {
  int result = co_await run_blocking([value] { return value * 2; });
  shared.blocking_sum += result;
}

asio::awaitable<void> produce(Channel<int>& channel, int from, int count) {
  for (int i = from; i < from + count; ++i)
    co_await channel.async_send(boost::system::error_code{}, i, asio::use_awaitable);
}

asio::awaitable<void> consume(Channel<int>& channel, int count, std::atomic<long>& sum) {
  for (int i = 0; i < count; ++i)
    sum += co_await channel.async_receive(asio::use_awaitable);
}

asio::awaitable<void> sleep_forever() { co_await sleep_for(1h); }

asio::awaitable<void> stress_round(Shared& shared) {
  auto ex = co_await asio::this_coro::executor;

  // Semaphore users of mixed sizes, with a group cancelled while some wait.
  {
    TaskGroup group(ex);
    for (int i = 0; i < 60; ++i)
      group.spawn(use_permits(shared, 1 + static_cast<std::size_t>(i) % kPermits));
    co_await group.wait();
    check(shared.permits_out == 0, "permits left out after the group ended");
    check(shared.semaphore.available() == kPermits, "permits lost");

    for (int i = 0; i < 30; ++i)
      group.spawn(use_permits(shared, kPermits));
    co_await sleep_for(200us);
    group.cancel();
    co_await group.wait();
    check(shared.semaphore.available() == kPermits, "a cancelled waiter kept permits");
  }

  // Notify: every waiter is woken exactly once by notify_waiters, and
  // notify_one from many threads never loses the stored permit.
  {
    TaskGroup group(ex);
    int before = shared.notified;
    for (int i = 0; i < 20; ++i)
      group.spawn(wait_for_notify(shared));
    while (shared.notified - before < 20) {
      shared.notify.notify_waiters();
      co_await sleep_for(50us);
    }
    co_await group.wait();
    group.spawn(wait_for_notify(shared));
    shared.notify.notify_one();
    co_await group.wait();
  }

  // The blocking pool from many tasks at once.
  {
    TaskGroup group(ex);
    int before = shared.blocking_sum;
    for (int i = 1; i <= 50; ++i)
      group.spawn(blocking_work(shared, i));
    co_await group.wait();
    check(shared.blocking_sum - before == 50 * 51, "blocking results lost");
  }

  // A channel between producers and consumers on different strands.
  {
    Channel<int> channel(ex, 8);
    std::atomic<long> sum{0};
    TaskGroup group(ex);
    for (int p = 0; p < 4; ++p)
      group.spawn(produce(channel, p * 100, 100));
    for (int c = 0; c < 4; ++c)
      group.spawn(consume(channel, 100, sum));
    co_await group.wait();
    check(sum == 400L * 399 / 2, "channel values lost");
  }

  // A reused group: cancelled sleepers, then fresh tasks that succeed.
  {
    TaskGroup group(ex);
    for (int i = 0; i < 20; ++i)
      group.spawn(sleep_forever());
    group.cancel();
    co_await group.wait();
    group.spawn(blocking_work(shared, 0));
    co_await group.wait();
    check(group.running() == 0, "tasks left running");
  }
}

}  // namespace

int main() {
  Runtime rt(4);
  Shared shared;
  for (int i = 0; i < 20; ++i)
    rt.block_on(stress_round(shared));
  std::printf("runtime stress: 20 rounds, %d exclusive sections, %d wake-ups\n", shared.plain_counter,
              shared.notified.load());
  return 0;
}
