#include "tray/shell/main_thread.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vellumtide::tray::shell {
namespace {

using namespace std::chrono_literals;

// The shell's marshalling on GLib's main context, with no window: the test
// thread is the main thread.
TEST(MainThread, CallsFromEightThreadsAllRunOnTheMainThreadWithoutWaiting) {
  become_main_thread();
  ASSERT_TRUE(is_main_thread());
  const std::thread::id main_id = std::this_thread::get_id();

  constexpr int kThreads = 8;
  constexpr int kCalls = 500;
  std::atomic<int> ran{0};
  std::atomic<int> off_main{0};
  std::atomic<int> posted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      EXPECT_FALSE(is_main_thread());
      for (int i = 0; i < kCalls; ++i) {
        run_on_main([&] {
          if (std::this_thread::get_id() != main_id)
            ++off_main;
          // A call made on the main thread runs at once: nothing waits on
          // itself.
          bool inner = false;
          run_on_main([&] { inner = true; });
          if (inner)
            ++ran;
        });
        ++posted;
      }
    });
  }
  // The posting threads never wait for the main thread: all of them finish
  // before it has run anything.
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(posted.load(), kThreads * kCalls);
  EXPECT_TRUE(run_main_until([&] { return ran.load() == kThreads * kCalls; }, 20s)) << ran.load();
  EXPECT_EQ(off_main.load(), 0);
}

TEST(MainThread, AFailingCallIsLoggedAndTheNextStillRuns) {
  become_main_thread();
  bool after = false;
  std::thread([&] {
    run_on_main([] { throw std::runtime_error("boom"); });
    run_on_main([&] { after = true; });
  }).join();
  EXPECT_TRUE(run_main_until([&] { return after; }, 10s));
}

}  // namespace
}  // namespace vellumtide::tray::shell
