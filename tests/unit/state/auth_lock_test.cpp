#include "core/state/auth_lock.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/state/auth.hpp"
#include "tests/support/temp.hpp"

extern char** environ;

namespace vellumtide::auth_lock {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempHome;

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
    if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0)
      pid_ = -1;
  }
  ~Helper() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool spawned() const { return pid_ > 0; }

  // The exit code, or none if it is still running after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() >= deadline)
        return std::nullopt;
      std::this_thread::sleep_for(2ms);
    }
  }
  bool wait_started(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(out_.string() + ".started")) {
      if (std::chrono::steady_clock::now() >= deadline)
        return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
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

  long long released_at = monotonic_ns();
  lease.reset();
  ASSERT_EQ(helper.wait_exit(10s), 0);
  EXPECT_GE(helper.reported(), released_at);
  EXPECT_TRUE(fs::exists(home.path() / ".vellumtide" / "auth.lock")) << "the lock file stays";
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
  EXPECT_FALSE(auth::load_from(auth::Store::Tray)->expired);

  lease.reset();
  ASSERT_EQ(helper.wait_exit(10s), 0);
  auto record = auth::load_from(auth::Store::Tray);
  EXPECT_TRUE(record->expired);
  EXPECT_TRUE(record->expired_at_ms.has_value());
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
  EXPECT_FALSE(acquire(auth::Store::Tray));
}

}  // namespace
}  // namespace vellumtide::auth_lock
