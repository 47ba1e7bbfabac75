/*
 * Checks that the lease on a token store excludes other processes, by running a helper program
 * against the same home directory. The test and the helper meet through files: a ".started" marker
 * says the helper is running, and its output file says it has reported. A test holds or requests a
 * lease, watches whether the helper finishes within a time limit, then releases and watches again.
 * Cancellation, independence of the two stores and moved leases are tried the same way.
 */
#include "core/state/auth_lock.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "core/runtime/runtime.hpp"
#include "core/runtime/sleep.hpp"
#include "core/runtime/task_group.hpp"
#include "core/state/auth.hpp"
#include "tests/support/temp.hpp"

// POSIX leaves this declaration to the program. Passing it on gives the helper the environment of
// the test process.
extern char** environ;

namespace vellumtide::auth_lock {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempHome;

// The monotonic clock is shared by the processes of one machine, so this reading can be compared
// with the number a helper reports.
long long monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

// A run of tests/helpers/auth_lease_helper.cpp; killed if the test leaves
// it running.
class Helper {
 public:
  Helper(const std::string& mode, fs::path out) : out_(std::move(out)) {
    std::string program = testing::helper_program("auth_lease_helper").string();
    std::string out_arg = out_.string();
    char* argv[] = {program.data(), const_cast<char*>(mode.c_str()), out_arg.data(), nullptr};
    // posix_spawn returns its error instead of setting errno, and the pid is unspecified after a
    // failure, so it is put back to -1.
    if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0)
      pid_ = -1;
  }
  ~Helper() { kill(); }
  bool spawned() const { return pid_ > 0; }

  // The exit code, or none if it is still running after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      // WNOHANG makes waitpid return 0 while the child runs. The poll comes before the deadline
      // check, so a limit of 0ms still looks once.
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        // The child is reaped now and its pid may be reused, so forgetting it stops kill() from
        // signalling a stranger.
        pid_ = -1;
        // Death by a signal is reported as the shell does it: SIGKILL, number 9, gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() >= deadline)
        return std::nullopt;
      std::this_thread::sleep_for(2ms);
    }
  }
  // Waiting for the marker first keeps a slow program start from looking like a wait for the
  // lease.
  bool wait_started(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(out_.string() + ".started")) {
      if (std::chrono::steady_clock::now() >= deadline)
        return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  bool wait_reported(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!has_reported()) {
      if (std::chrono::steady_clock::now() >= deadline)
        return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  // The blocking waitpid means the process is gone, and its locks with it, when this returns.
  // Calling it again does nothing.
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  // Call this once the helper has exited: std::stoll throws if the file holds no number yet.
  long long reported() const { return std::stoll(testing::read_text(out_)); }
  bool has_reported() const { return fs::exists(out_); }

 private:
  fs::path out_;
  pid_t pid_ = -1;
};

struct LeaseTest : ::testing::Test {
  TempHome home;
  testing::TempDir scratch;
};

TEST_F(LeaseTest, SecondProcessWaitsForTheSameStore) {
  auto lease = acquire(auth::Store::Tray);
  ASSERT_TRUE(lease);
  Helper helper("acquire-tray", scratch / "granted");
  ASSERT_TRUE(helper.spawned());
  ASSERT_TRUE(helper.wait_started(10s));
  EXPECT_EQ(helper.wait_exit(300ms), std::nullopt) << "the helper got the lease while we hold it";
  EXPECT_FALSE(helper.has_reported());

  // Read before the release. Taken afterwards, it could be later than the helper's grant and fail
  // a correct run.
  long long released_at = monotonic_ns();
  lease.reset();
  ASSERT_EQ(helper.wait_exit(10s), 0);
  EXPECT_GE(helper.reported(), released_at);
  EXPECT_TRUE(fs::exists(home.path() / ".vellumtide" / "auth.lock")) << "the lock file stays";
}

// The lease is a local, so it is given back when the coroutine ends; `granted` keeps the outcome
// for the test.
asio::awaitable<void> wait_for_lease(std::atomic<bool>& granted) {
  auto lease = co_await acquire_async(auth::Store::Tray, {.poll_interval = 5ms});
  granted = lease.has_value();
}

TEST_F(LeaseTest, CancelledAsyncWaitEndsWhileAnotherProcessHoldsTheLease) {
  Helper holder("hold-tray", scratch / "held");
  ASSERT_TRUE(holder.spawned());
  ASSERT_TRUE(holder.wait_reported(10s));
  runtime::Runtime rt(2);
  std::atomic<bool> granted{false};
  // Runs on another thread so that the test can give up after ten seconds. The future waits for
  // its task when destroyed, which is why the holder must be killed before the test returns early.
  auto cancelling = std::async(std::launch::async, [&] {
    // The coroutine uses the captures of this temporary closure, which lives until the end of the
    // full expression and so outlasts block_on.
    return rt.block_on([&]() -> asio::awaitable<std::chrono::steady_clock::duration> {
      runtime::TaskGroup group(co_await asio::this_coro::executor);
      group.spawn(wait_for_lease(granted));
      co_await runtime::sleep_for(100ms);  // now waiting for the holder
      auto start = std::chrono::steady_clock::now();
      group.cancel();
      co_await group.wait();
      // The time runs from the cancel to the end of the waiting task, not just to the return of
      // cancel().
      co_return std::chrono::steady_clock::now() - start;
    }());
  });
  if (cancelling.wait_for(10s) != std::future_status::ready) {
    holder.kill();  // frees a waiter stuck in the kernel, so the test fails instead of hanging
    FAIL() << "the cancelled wait did not end while the lease was held";
  }
  EXPECT_LT(cancelling.get(), 500ms);
  EXPECT_FALSE(granted);
  EXPECT_EQ(holder.wait_exit(0ms), std::nullopt) << "the holder still holds the lease";

  // Once the holder is gone, the same wait gets the lease.
  holder.kill();
  rt.block_on([&]() -> asio::awaitable<void> { co_await wait_for_lease(granted); }());
  EXPECT_TRUE(granted);
}

TEST_F(LeaseTest, StoresDoNotWaitOnEachOther) {
  for (auto [held, other] : {std::pair{auth::Store::Tray, "acquire-cli"}, std::pair{auth::Store::Cli, "acquire-tray"}}) {
    SCOPED_TRACE(other);
    auto lease = acquire(held);
    ASSERT_TRUE(lease);
    Helper helper(other, scratch / other);
    EXPECT_EQ(helper.wait_exit(10s), 0) << "the other store's lease must be free";
  }
}

TEST_F(LeaseTest, UnselectedProcessMarksTheTrayStoreUnderItsLease) {
  auth::save_to(auth::Store::Tray, {.deployment_url = "https://d", .token = "t"});
  auto lease = acquire(auth::Store::Tray);
  ASSERT_TRUE(lease);
  Helper helper("mark-expired", scratch / "marked");
  ASSERT_TRUE(helper.wait_started(10s));
  EXPECT_EQ(helper.wait_exit(300ms), std::nullopt) << "mark_expired did not wait for the lease";
  // The store can be read while the lease is held, and it shows that the helper has changed
  // nothing yet.
  EXPECT_FALSE(auth::load_from(auth::Store::Tray)->expired);

  lease.reset();
  ASSERT_EQ(helper.wait_exit(10s), 0);
  auto record = auth::load_from(auth::Store::Tray);
  EXPECT_TRUE(record->expired);
  EXPECT_TRUE(record->expired_at_ms.has_value());
  // The helper selected no store, so its mark must go to Tray and leave no Cli store behind.
  EXPECT_FALSE(fs::exists(home.path() / ".vellumtide" / "cli-auth.json"));
}

TEST_F(LeaseTest, NoHomeGivesNoLeaseAndMovedLeasesReleaseOnce) {
  {
    auto lease = acquire(auth::Store::Cli);
    ASSERT_TRUE(lease);
    RefreshLease moved = std::move(*lease);
    lease.reset();  // the moved-from lease holds nothing to release
    Helper helper("acquire-tray", scratch / "tray");
    EXPECT_EQ(helper.wait_exit(10s), 0);
    Helper blocked("acquire-cli", scratch / "cli");
    ASSERT_TRUE(blocked.wait_started(10s));
    EXPECT_EQ(blocked.wait_exit(200ms), std::nullopt) << "the moved lease still holds Cli";
  }
  // A lock file that cannot be opened: the state directory is a file.
  fs::remove_all(home.path() / ".vellumtide");
  testing::write_text(home.path() / ".vellumtide", "");
  // A failed open gives an empty result and no exception, so callers have to test the lease before
  // using it.
  EXPECT_FALSE(acquire(auth::Store::Tray));
}

}  // namespace
}  // namespace vellumtide::auth_lock
