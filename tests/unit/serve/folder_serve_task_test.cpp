// Serving in the background: the handle comes back at once, a failure goes
// to the owner's callback once, an abort ends the serving without one, and a
// grant obtained beforehand is used instead of asking the backend again.

#include "core/serve/folder_serve_task.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::folder_serve {
namespace {

using namespace std::chrono_literals;
using json::Json;

// Polls done every 10 ms for at most 2000 rounds, about 20 seconds. The condition is asked once
// more after the loop, so one that comes true during the last sleep still counts; done must
// therefore give the same answer when it is asked again.
bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 2000 && !done(); ++i)
    std::this_thread::sleep_for(10ms);
  return done();
}

// The callback keeps a pointer to this object, which has to outlive the serving that holds it. The
// mutex is needed because the serving runs on the runtime's threads while the test thread reads.
struct Failures {
  std::mutex mutex;
  std::vector<std::string> seen;
  ServeFailed callback() {
    return [this](const std::exception_ptr& error) {
      std::lock_guard lock(mutex);
      seen.push_back(format_chain(error));
    };
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

// Declaration order matters: client is built by signed_in(), which reads the backend's URL and
// token, and it comes after rt so that it is destroyed before the runtime.
struct FolderServeTaskTest : ::testing::Test {
  testing::TempHome home;
  testing::TempDir folder;
  testing::FakeBackend backend;
  runtime::Runtime rt{2};
  convex_client::ConvexHttpClient client = signed_in();
  Failures failures;

  convex_client::ConvexHttpClient signed_in() {
    convex_client::ConvexHttpClient c(backend.url());
    c.with_token(backend.session().at("token").get<std::string>());
    return c;
  }
  Json relay() { return backend.control("GET", "/_control/relay"); }
};

TEST_F(FolderServeTaskTest, AFailureReachesTheCallbackOnce) {
  ServeHandle handle = spawn_serve(rt.executor(), {.client = client, .run_id = "run-1", .run_kind = "journey",
                                                   .folder = folder.path() / "gone"},
                                   failures.callback());
  ASSERT_TRUE(wait_until([&] { return handle.finished(); }));
  const std::vector<std::string> seen = failures.all();
  ASSERT_EQ(seen.size(), 1u);
  // rfind with position 0 is a prefix test: the message must start with the step and the path, and
  // the cause that follows is left open.
  EXPECT_EQ(seen[0].rfind("resolving folder " + (folder.path() / "gone").string(), 0), 0u) << seen[0];
}

TEST_F(FolderServeTaskTest, AGrantGivenIsUsedAndAnAbortIsSilent) {
  // This call is the one authorization the backend counts. Had the serving asked for its own, the
  // count below would be 2.
  const convex_client::FolderServeGrant grant = rt.block_on(client.authorize_folder_serve("journey", "run-1"));
  // Paired with an agent that never asks: the serving waits until aborted.
  backend.control("POST", "/_control/relay/agent", {{"requests", Json::array()}, {"expect", 0}});
  ServeHandle handle = spawn_serve(rt.executor(), {.client = client, .run_id = "run-1", .run_kind = "journey",
                                                   .folder = folder.path(), .grant = grant},
                                   failures.callback());
  // Waits for the pairing first, so that the abort hits a serving that is connected and idle, not
  // one still starting.
  ASSERT_TRUE(wait_until([&] { return relay().at("open") == 1; }));
  EXPECT_EQ(relay().at("authorizations").size(), 1u) << "the session did not ask again";
  EXPECT_FALSE(handle.finished());
  handle.abort();
  ASSERT_TRUE(wait_until([&] { return handle.finished(); }));
  EXPECT_TRUE(wait_until([&] { return relay().at("open") == 0; }));
  EXPECT_TRUE(failures.all().empty());
}

}  // namespace
}  // namespace vellumtide::folder_serve
