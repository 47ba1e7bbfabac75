// Work handed to the main thread runs there and nowhere else: at once on
// the main thread itself, queued from any other, in each sender's order,
// and never on the sender's thread when no loop happens to hold the context.

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tray/gtk/main_loop.hpp"
#include "tray/shell/gtk_main_thread.hpp"

namespace vellumtide::tray::shell {
namespace {

TEST(MainThread, WorkFromOtherThreadsRunsOnTheMainThreadInEachSendersOrder) {
  const std::thread::id main_thread = std::this_thread::get_id();
  std::map<int, std::vector<int>> seen;  // main thread only
  std::atomic<int> off_main{0};
  std::atomic<int> ran{0};
  constexpr int senders = 8;
  constexpr int per_sender = 200;
  {
    // Nobody holds the context while the senders send.
    std::vector<std::thread> threads;
    for (int sender = 0; sender < senders; ++sender) {
      threads.emplace_back([&, sender] {
        for (int i = 0; i < per_sender; ++i)
          run_on_main("a test task", [&, sender, i] {
            if (std::this_thread::get_id() != main_thread || !on_main_thread())
              ++off_main;
            seen[sender].push_back(i);
            ++ran;
          });
      });
    }
    for (auto& thread : threads)
      thread.join();
  }
  EXPECT_EQ(ran, 0) << "nothing runs before the main thread turns its loop";
  testing::OwnMainContext owns_main_context;
  ASSERT_TRUE(testing::turn_until([&] { return ran == senders * per_sender; }));
  EXPECT_EQ(off_main, 0);
  std::vector<int> in_order(per_sender);
  for (int i = 0; i < per_sender; ++i)
    in_order[i] = i;
  for (const auto& [sender, order] : seen)
    EXPECT_EQ(order, in_order) << "sender " << sender;

  // On the main thread itself: at once, and a throw is only logged.
  bool direct = false;
  run_on_main("a test task", [&] { direct = true; });
  EXPECT_TRUE(direct);
  EXPECT_NO_THROW(run_on_main("a failing task", [] { throw std::runtime_error("boom"); }));
  // Queued even from the main thread: after the callback at hand.
  bool queued = false;
  queue_on_main("a test task", [&] { queued = true; });
  EXPECT_FALSE(queued);
  ASSERT_TRUE(testing::turn_until([&] { return queued; }));
}

}  // namespace
}  // namespace vellumtide::tray::shell
