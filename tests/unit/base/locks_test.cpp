/*
 * Checks when a mutex becomes poisoned and what lock_recover does about it. The first test leaves
 * a critical section by a panic on another thread, then recovers the mutex and reads the captured
 * log for a single warning. The second leaves the mark unset in two cases: an exception handled
 * inside the guard's scope, and one already in flight when the guard was made.
 */
#include "core/base/locks.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "core/base/logging.hpp"
#include "core/base/panic_log.hpp"

namespace vellumtide::locks {
namespace {

TEST(Locks, RecoverWarnsOncePerPoisoning) {
  Mutex<std::vector<int>> mutex;
  // A holder that panics half-way through its update.
  auto saved = panic_log::take_hook();
  panic_log::set_hook([](const panic_log::PanicInfo&) {});
  std::thread([&] {
    try {
      auto guard = lock_recover(mutex);
      guard->push_back(1);
      panic_log::panic("holder failed");
    } catch (const panic_log::Panic&) {
    }
  }).join();
  // The thread has been joined, so the silent hook is no longer in use and the saved one can go
  // back for later tests.
  panic_log::set_hook(saved);
  EXPECT_TRUE(mutex.is_poisoned());
  EXPECT_THROW(mutex.lock(), Error) << "a plain lock reports the mark";

  logging::ScopedCapture capture;
  {
    // The warning names the position of the lock_recover call, so that call must stay on the line
    // directly below this one.
    int line = __LINE__ + 1;
    auto guard = lock_recover(mutex);
    EXPECT_EQ(*guard, std::vector<int>{1}) << "the value as the holder left it";
    auto lines = capture.sink().lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::warn);
    EXPECT_EQ(lines[0].logger, "vellumtide_sync_core::locks");
    std::string head = fmt::format("recovering poisoned mutex at {}:{}:", __FILE__, line);
    EXPECT_EQ(lines[0].message.rfind(head, 0), 0u) << lines[0].message;
    EXPECT_NE(lines[0].message.find(" — a thread panicked while holding it; continuing with the guarded value"),
              std::string::npos);
  }

  capture.sink().clear();
  // The temporary guard unlocks at the end of this statement, which leaves the mutex free for the
  // checks below.
  lock_recover(mutex)->push_back(2);
  EXPECT_TRUE(capture.messages().empty()) << "the mark was cleared";
  EXPECT_FALSE(mutex.is_poisoned());
  EXPECT_EQ(*mutex.lock(), (std::vector<int>{1, 2}));
}

TEST(Locks, OnlyUnwindingPoisons) {
  Mutex<int> mutex(0);
  try {
    auto guard = mutex.lock();
    try {
      throw std::runtime_error("handled inside the critical section");
    } catch (const std::exception&) {
    }
    *guard = 1;
  } catch (...) {
    FAIL();
  }
  EXPECT_FALSE(mutex.is_poisoned());
  // A guard made while another exception was already unwinding (in a
  // destructor) poisons only if its own scope is left by a new one.
  struct Cleanup {
    Mutex<int>& mutex;
    // The temporary guard is made and destroyed while "outer" is still unwinding, so one exception
    // is in flight at both ends of its life.
    ~Cleanup() { *mutex.lock() = 2; }
  };
  try {
    Cleanup cleanup{mutex};
    throw std::runtime_error("outer");
  } catch (const std::exception&) {
  }
  EXPECT_FALSE(mutex.is_poisoned());
  EXPECT_EQ(*mutex.lock(), 2);
}

}  // namespace
}  // namespace vellumtide::locks
