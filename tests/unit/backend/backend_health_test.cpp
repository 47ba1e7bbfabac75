// An outage is two lines, however many engines and retries see it.
#include "core/backend/backend_health.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "core/backend/convex_client.hpp"
#include "core/base/logging.hpp"
#include "core/runtime/runtime.hpp"

namespace vellumtide::backend_health {
namespace {

using namespace std::chrono_literals;

TEST(BackendHealth, AnOutageIsOneLineAndItsEndAnother) {
  enable();
  FixedClock clock;
  note_reachable(clock);  // nothing to report while it was never down
  logging::ScopedCapture capture;
  // 200 failures in a row stand for many engines seeing the same outage; the expected messages
  // hold a single line for all of them.
  for (int engine = 0; engine < 200; ++engine)
    note_unreachable(clock);
  EXPECT_TRUE(unreachable());
  // While the outage lasts, further failures are to be logged at debug; after recovery the level
  // returns to warn.
  EXPECT_EQ(failure_level(), spdlog::level::debug);
  // 63 seconds pass on the fixed clock, which the closing line shows as 1m03s.
  clock.advance(63s);
  note_reachable(clock);
  // The second call finds the outage already closed and must add no line.
  note_reachable(clock);
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"backend unreachable since 2023-11-14T22:13:20Z, retrying",
                                                          "backend reachable again after 1m03s"}));
  EXPECT_EQ(failure_level(), spdlog::level::warn);
}

TEST(BackendHealth, TheClientReportsCallsThatFindNoBackend) {
  enable();
  runtime::Runtime rt{2};
  // A port that was just free: nothing listens on it.
  boost::asio::io_context io;
  // Port 0 lets the system choose a free port, which has to be read before the acceptor closes.
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::address_v4::loopback(), 0});
  const auto port = probe.local_endpoint().port();
  probe.close();
  logging::ScopedCapture capture;
  convex_client::ConvexHttpClient client(fmt::format("http://127.0.0.1:{}", port));
  for (int i = 0; i < 5; ++i)
    EXPECT_THROW(rt.block_on(client.query("projects:listAllAccessible", json::Json::object())), std::exception);
  // Other log lines are allowed; only those that open an outage are counted, and five failed calls
  // must give one.
  std::size_t outage_lines = 0;
  for (const std::string& line : capture.messages())
    outage_lines += line.starts_with("backend unreachable since ") ? 1 : 0;
  EXPECT_EQ(outage_lines, 1u);
  EXPECT_TRUE(unreachable());
  // The outage state is not tied to a client, so it is closed here to keep it from reaching a
  // later test.
  note_reachable();
}

}  // namespace
}  // namespace vellumtide::backend_health
