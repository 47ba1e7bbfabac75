// Serving a folder beside a command: the handle comes back at once, a
// serving failure is reported on standard error and never reaches the
// command, and an abort ends the serving without a word.

#include "cli/folder_serve_task.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/fs_util.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/sleep.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::cli {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Calls spawn_folder_serve twice, once with a folder that does not exist and once against a
// listener that stays silent, and watches the handle it returns. Standard error is captured before
// the spawn, so a report made at once is caught too. The handle sits in an optional outside the
// coroutine because block_on returns while serving may still be going on. The test thread then
// polls finished(), and only after that reads the captured text.
TEST(FolderServeTask, FailureIsReportedNotReturned) {
  testing::TempDir dir;
  convex_client::ConvexHttpClient client("http://127.0.0.1:9");  // never reached
  runtime::Runtime rt{2};
  ::testing::internal::CaptureStderr();
  std::optional<FolderServeHandle> handle;
  rt.block_on([&]() -> asio::awaitable<void> {
    handle = spawn_folder_serve(co_await asio::this_coro::executor, client, "run_1", "journey", dir.path() / "gone");
    co_return;
  }());
  ASSERT_TRUE(handle);
  bool finished = false;
  // At most 1500 rounds of 10 ms, about 15 seconds, so a task that never ends fails the check
  // below instead of hanging the test.
  for (int i = 0; i < 1500 && !finished; ++i) {
    finished = handle->finished();
    std::this_thread::sleep_for(10ms);
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(finished);
  // rfind with position 0 can match only at the start, so this is a prefix check; the reason that
  // follows the path is left open.
  EXPECT_EQ(err.rfind("→ folder serve ended: resolving folder " + (dir.path() / "gone").string(), 0), 0u) << err;
}

TEST(FolderServeTask, AbortEndsServingSilently) {
  testing::TempDir dir;
  // A listener that never answers: serving waits on its grant until aborted.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so bind picks a free one, and getsockname writes it back here for the
  // client's URL.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  fs_util::UniqueFd owned(listener);
  // Five minutes outlasts both the 200 ms wait and the 15 second poll, so a call timeout cannot be
  // what ends the serving.
  convex_client::ConvexHttpClient client(fmt::format("http://127.0.0.1:{}", ntohs(address.sin_port)),
                                         {.call_timeout = std::chrono::minutes(5)});
  runtime::Runtime rt{2};
  ::testing::internal::CaptureStderr();
  std::optional<FolderServeHandle> handle;
  rt.block_on([&]() -> asio::awaitable<void> {
    handle = spawn_folder_serve(co_await asio::this_coro::executor, client, "run_1", "journey", dir.path());
    co_await runtime::sleep_for(200ms);
    // Still unfinished here, so the end seen later comes from the abort and not from an early
    // failure.
    EXPECT_FALSE(handle->finished());
    handle->abort();
  }());
  bool finished = false;
  for (int i = 0; i < 1500 && !finished; ++i) {
    finished = handle->finished();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(finished);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace vellumtide::cli
