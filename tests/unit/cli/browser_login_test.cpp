// The browser sign-in: the callback listener over real loopback
// connections, its replies byte for byte, query decoding, and the whole flow
// against the fake backend's hand-off page and ticket redemption.

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "cli/browser_login.hpp"
#include "core/base/error.hpp"
#include "core/base/logging.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/budget.hpp"
#include "tests/support/fake_backend.hpp"

namespace vellumtide::cli {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::string_view kState = "s7aTe-0123456789_abcdefghijklmnopqrstuvwxyz";
const std::string kDifferentSession =
    "The browser came back with a sign-in for a different session. Re-run `vellumtide login`.";

// A blocking loopback client of its own.
struct RawClient {
  asio::io_context io;
  tcp::socket socket{io};

  explicit RawClient(std::uint16_t port) { socket.connect({asio::ip::address_v4::loopback(), port}); }
  void send(std::string_view bytes) {
    boost::system::error_code ignored;
    asio::write(socket, asio::buffer(bytes), ignored);
  }
  // Everything up to the server's close.
  std::string reply() {
    std::string out;
    boost::system::error_code ignored;
    asio::read(socket, asio::dynamic_buffer(out), ignored);
    return out;
  }
  std::string exchange(std::string_view request) {
    send(request);
    return reply();
  }
};

std::string get(std::string_view target) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", target);
}

struct CallbackTest : ::testing::Test {
  runtime::Runtime rt{2};
  tcp::acceptor listener{rt.executor(), {asio::ip::address_v4::loopback(), 0}};
  // The waiter and the fixture's close of the listener take turns on it.
  asio::strand<asio::io_context::executor_type> strand = asio::make_strand(rt.io_context());
  std::future<std::string> wait;

  void start(CallbackLimits limits = {}) {
    wait = asio::co_spawn(strand, wait_for_callback(listener, std::string(kState), limits), asio::use_future);
  }
  std::uint16_t port() const { return listener.local_endpoint().port(); }
  bool still_waiting() { return wait.wait_for(0ms) == std::future_status::timeout; }
  // The ticket, or "error: <chain>".
  std::string outcome() {
    if (wait.wait_for(10s) != std::future_status::ready)
      return "(still waiting)";
    try {
      return wait.get();
    } catch (const std::exception& e) {
      return "error: " + format_chain(e);
    }
  }
  // A waiter still running ends on the closed listener before the listener
  // goes.
  ~CallbackTest() override {
    if (wait.valid() && still_waiting()) {
      asio::post(strand, [this] {
        boost::system::error_code ignored;
        listener.close(ignored);
      });
      wait.wait_for(10s);
    }
  }
};

TEST(QueryParam, DecodesTheFirstMatchingPart) {
  struct Case {
    std::string_view query, key;
    std::optional<std::string> expected;
  };
  for (const Case& c : std::vector<Case>{
           {"ticket=a%2Bb+c&state=x", "ticket", "a+b c"},
           {"ticket=a%2Bb+c&state=x", "state", "x"},
           {"a=1&a=2", "a", "1"},
           {"t=%zz%4", "t", "%zz%4"},  // a "%" without two hex digits stays
           {"t=%4a%4A", "t", "JJ"},
           {"ticket&ticket=v", "ticket", "v"},  // a part without "=" is skipped
           {"ticket=&state=s", "ticket", ""},   // present and empty
           {"t=%FF%C3%A9", "t", "\xEF\xBF\xBD\xC3\xA9"},  // invalid UTF-8 becomes U+FFFD
           {"t=a=b", "t", "a=b"},
           {"t%3D=x", "t=", std::nullopt},  // names are compared undecoded
           {"", "t", std::nullopt},
           {"T=1", "t", std::nullopt},
       }) {
    SCOPED_TRACE(std::string(c.query) + " " + std::string(c.key));
    EXPECT_EQ(query_param(c.query, c.key), c.expected);
  }
}

TEST(Respond, BytesOfEachStatus) {
  auto page = [](std::string_view message) {
    return fmt::format(
        "<!doctype html><meta charset=utf-8><title>Vellumtide</title><body style=\"font:16px/1.5 "
        "-apple-system,system-ui,sans-serif;display:grid;place-items:center;height:100vh;margin:0\"><p>{}</p>",
        message);
  };
  EXPECT_EQ(response_bytes(404, "Not found."),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                std::to_string(page("Not found.").size()) + "\r\nConnection: close\r\n\r\n" + page("Not found."));
  EXPECT_TRUE(response_bytes(200, "x").starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(response_bytes(400, "x").starts_with("HTTP/1.1 400 Bad Request\r\n"));
  // Content-Length counts bytes: "é" is two.
  EXPECT_NE(response_bytes(200, "é").find("\r\nContent-Length: " + std::to_string(page("e").size() + 1) + "\r\n"),
            std::string::npos);
}

TEST_F(CallbackTest, RequestsThatAreNotTheCallbackAreAnsweredAndTheWaitGoesOn) {
  start();
  struct Case {
    std::string request;
    unsigned status;
    std::string_view message;
  };
  for (const Case& c : std::vector<Case>{
           {"POST /callback?ticket=t&state=s HTTP/1.1\r\n\r\n", 400, "Bad request."},
           {get("/favicon.ico"), 404, "Not found."},
           {get("/callback/?ticket=t&state=s"), 404, "Not found."},
           {"GET\r\n\r\n", 400, "Bad request."},
           {"get /callback?ticket=t HTTP/1.1\r\n", 400, "Bad request."},
           {"\r\nGET /callback?ticket=t HTTP/1.1\r\n", 400, "Bad request."},  // only the first line counts
           {"GET /favicon.ico", 404, "Not found."},  // no line feed: read until the peer stops sending
       }) {
    SCOPED_TRACE(c.request);
    RawClient client(port());
    client.send(c.request);
    client.socket.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(client.reply(), response_bytes(c.status, c.message));
    EXPECT_TRUE(still_waiting());
  }
  // The request line split across two writes is read to its line feed.
  RawClient client(port());
  client.send("GET /callback?ticket=tk%2F1&st");
  std::this_thread::sleep_for(50ms);
  client.send(fmt::format("ate={} HTTP/1.1\r\n\r\n", kState));
  EXPECT_EQ(client.reply(), response_bytes(200, "Signed in. You can close this tab and return to your terminal."));
  EXPECT_EQ(outcome(), "tk/1");
}

TEST_F(CallbackTest, TheFirstCallbackDecides) {
  const std::string kOtherState = std::string(kState.substr(0, kState.size() - 1)) + "Y";
  struct Case {
    std::string why;
    std::string target;
    unsigned status;
    std::string_view message;
    std::string outcome;
  };
  for (const Case& c : std::vector<Case>{
           {"no state", "/callback?ticket=t", 400, "Incomplete sign-in callback.",
            "error: The browser came back without a ticket. Re-run `vellumtide login`."},
           {"foreign state", "/callback?ticket=t&state=" + kOtherState, 400,
            "This sign-in link isn't for this terminal.", "error: " + kDifferentSession},
           {"state prefix", "/callback?ticket=t&state=" + std::string(kState.substr(1)), 400,
            "This sign-in link isn't for this terminal.", "error: " + kDifferentSession},
           {"no ticket", fmt::format("/callback?state={}", kState), 400, "This sign-in link isn't for this terminal.",
            "error: " + kDifferentSession},
           {"empty ticket", fmt::format("/callback?ticket=&state={}", kState), 200,
            "Signed in. You can close this tab and return to your terminal.", ""},
           {"encoded ticket", fmt::format("/callback?state={}&ticket=a+b%2B", kState), 200,
            "Signed in. You can close this tab and return to your terminal.", "a b+"},
       }) {
    SCOPED_TRACE(c.why);
    start();
    RawClient client(port());
    EXPECT_EQ(client.exchange(get(c.target)), response_bytes(c.status, c.message));
    EXPECT_EQ(outcome(), c.outcome);
  }
}

TEST_F(CallbackTest, HostileConnectionsDoNotHoldUpTheCallback) {
  start({.read_deadline = 10s});
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 100; ++i)
    silent.push_back(std::make_unique<RawClient>(port()));

  RawClient huge(port());  // a request line of 1 MB: read no further than the buffer
  huge.send("GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\n\r\n");
  RawClient no_line_feed(port());
  no_line_feed.send("GET /callback?ticket=t&state=x");
  RawClient trailing(port());  // bytes after the request are read and dropped
  EXPECT_EQ(trailing.exchange(get("/robots.txt") + std::string(100'000, 'z')), response_bytes(404, "Not found."));

  auto started = std::chrono::steady_clock::now();
  RawClient browser(port());
  EXPECT_EQ(browser.exchange(get(fmt::format("/callback?ticket=tk&state={}", kState))),
            response_bytes(200, "Signed in. You can close this tab and return to your terminal."));
  EXPECT_EQ(outcome(), "tk");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // Once decided, the connections still open are closed (answered or not)
  // without waiting for their deadlines.
  started = std::chrono::steady_clock::now();
  for (RawClient* left : {silent.front().get(), silent.back().get(), &no_line_feed}) {
    std::string reply = left->reply();
    EXPECT_TRUE(reply.empty() || reply == response_bytes(400, "Bad request.")) << reply;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(CallbackTest, ASilentConnectionIsAnsweredAtItsDeadline) {
  start({.read_deadline = 200ms});
  RawClient silent(port());
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(silent.reply(), response_bytes(400, "Bad request."));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
  RawClient half(port());  // a line without its line feed, left open
  half.send("GET /callback?ticket=t&state=x");
  EXPECT_EQ(half.reply(), response_bytes(400, "Bad request."));
  EXPECT_TRUE(still_waiting());
}

// ---- The whole flow ----

struct BrowserLoginTest : ::testing::Test {
  runtime::Runtime rt{2};
  testing::FakeBackend backend;
  std::ostringstream out, err;
  std::vector<std::string> opened;

  BrowserLoginOptions options(std::function<void(const std::string&)> browser) {
    BrowserLoginOptions o;
    o.out = &out;
    o.err = &err;
    o.wait_limit = 5s;
    o.open_url = [this, browser](std::string url) -> asio::awaitable<void> {
      opened.push_back(url);
      if (browser) {
        std::thread([browser, url] {
          try {
            browser(url);
          } catch (const std::exception&) {
            // the sign-in has ended without it; the test reports that
          }
        }).detach();
      }
      co_return;
    };
    return o;
  }

  // The hand-off page's redirect, followed to the loopback callback, as a
  // browser would.
  static void follow_handoff(std::uint16_t backend_port, const std::string& url) {
    std::string target = url.substr(url.find("/auth/desktop"));
    RawClient page(backend_port);
    std::string reply = page.exchange(get(target));
    std::size_t at = reply.find("Location: ");
    if (at == std::string::npos)
      at = reply.find("location: ");
    ASSERT_NE(at, std::string::npos) << reply;
    std::string location = reply.substr(at + 10, reply.find("\r\n", at) - at - 10);
    std::string rest = location.substr(std::string("http://127.0.0.1:").size());
    auto port = static_cast<std::uint16_t>(std::stoi(rest.substr(0, rest.find('/'))));
    RawClient callback(port);
    callback.exchange(get(rest.substr(rest.find('/'))));
  }

  std::string run(std::uint16_t port, bool open_browser, BrowserLoginOptions o) {
    try {
      auth::StoredAuth record = rt.block_on(sign_in_via_browser(backend.url() + "//", backend.url(), port,
                                                                 open_browser, std::move(o)));
      EXPECT_FALSE(record.token.empty());
      EXPECT_TRUE(record.refresh_token.has_value());
      EXPECT_FALSE(record.user_id || record.expired || record.expired_at_ms);
      return "signed in to " + record.deployment_url;
    } catch (const std::exception& e) {
      return "error: " + format_chain(e);
    }
  }
};

TEST_F(BrowserLoginTest, TheHandOffPageSendsTheBrowserBackWithATicketForThisVerifier) {
  logging::ScopedCapture capture;
  std::uint16_t backend_port = backend.port();
  EXPECT_EQ(run(0, true, options([=](const std::string& url) { follow_handoff(backend_port, url); })),
            "signed in to " + backend.url());
  ASSERT_EQ(opened.size(), 1u);
  const std::string& url = opened.front();
  EXPECT_TRUE(url.starts_with(backend.url() + "/auth/desktop?state=")) << url;
  std::string query = url.substr(url.find('?') + 1);
  std::string state = query_param(query, "state").value();
  std::string challenge = query_param(query, "challenge").value();
  std::string redirect = query_param(query, "redirect").value();
  EXPECT_EQ(state.size(), 43u);
  EXPECT_EQ(challenge.size(), 43u);
  EXPECT_TRUE(redirect.starts_with("http://127.0.0.1:") && redirect.ends_with("/callback")) << redirect;
  EXPECT_NE(redirect, "http://127.0.0.1:0/callback");  // the port the system chose
  EXPECT_EQ(out.str(), "Opening your browser to sign in…\nWaiting for the browser… (Ctrl-C to cancel)\n");
  EXPECT_EQ(err.str(), "");

  // The ticket was spent once, with the verifier; neither it nor the tokens
  // show anywhere.
  json::Json redeems = backend.calls_to("auth:signIn");
  ASSERT_EQ(redeems.size(), 1u);
  json::Json params = json::Json::parse(redeems[0].at("body").get<std::string>()).at("args")[0].at("params");
  std::string ticket = params.at("ticketId");
  std::string verifier = params.at("codeVerifier");
  EXPECT_EQ(verifier.size(), 43u);
  EXPECT_NE(verifier, state);
  for (const std::string& secret : {ticket, verifier}) {
    EXPECT_EQ(out.str().find(secret), std::string::npos);
    for (const auto& line : capture.messages())
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

// Where the opened URL sends the browser back to, and the state it carries.
struct CallbackTarget {
  std::uint16_t port;
  std::string state;
};
CallbackTarget callback_of(const std::string& url) {
  std::string query = url.substr(url.find('?') + 1);
  std::string redirect = query_param(query, "redirect").value();
  std::string rest = redirect.substr(std::string("http://127.0.0.1:").size());
  return {static_cast<std::uint16_t>(std::stoi(rest)), query_param(query, "state").value()};
}

TEST_F(BrowserLoginTest, AnEmptyTicketReachesTheBackendWhichRefusesIt) {
  auto empty_ticket = [](const std::string& url) {
    CallbackTarget target = callback_of(url);
    RawClient callback(target.port);
    callback.exchange(get(fmt::format("/callback?ticket=&state={}", target.state)));
  };
  std::string outcome = run(0, true, options(empty_ticket));
  EXPECT_TRUE(outcome.starts_with("error: redeeming the sign-in ticket: ")) << outcome;
  EXPECT_NE(outcome.find("Invalid or already used sign-in ticket"), std::string::npos) << outcome;
}

TEST_F(BrowserLoginTest, ACallbackThatCannotSignInEndsTheWaitAtOnceWithItsReason) {
  struct Case {
    std::string why;
    std::function<std::string(const std::string& state)> target;
    std::string outcome;
  };
  for (const Case& c : std::vector<Case>{
           {"no state", [](const std::string&) { return std::string("/callback?ticket=t"); },
            "error: The browser came back without a ticket. Re-run `vellumtide login`."},
           {"foreign state", [](const std::string& state) { return "/callback?ticket=t&state=x" + state; },
            "error: " + kDifferentSession},
           {"no ticket", [](const std::string& state) { return "/callback?state=" + state; },
            "error: " + kDifferentSession},
       }) {
    SCOPED_TRACE(c.why);
    out.str("");
    auto browser = [&c](const std::string& url) {
      CallbackTarget target = callback_of(url);
      RawClient callback(target.port);
      callback.exchange(get(c.target(target.state)));
    };
    BrowserLoginOptions o = options(browser);
    o.wait_limit = 60s;
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run(0, true, std::move(o)), c.outcome);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  }
  EXPECT_EQ(backend.calls_to("auth:signIn").size(), 0u);
}

// Descriptors used up until the scope ends, under a lowered soft limit.
class DescriptorsSpent {
 public:
  DescriptorsSpent() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 4096);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = ::dup(STDERR_FILENO)) >= 0;)
      held_.push_back(fd);
  }
  ~DescriptorsSpent() {
    for (int fd : held_)
      ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorsSpent(const DescriptorsSpent&) = delete;
  DescriptorsSpent& operator=(const DescriptorsSpent&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

TEST_F(BrowserLoginTest, TheListenerOutlivesAShortageOfDescriptors) {
  // UBSan checks an object's vptr, the first time it meets the pair of
  // vtable and type, by writing the vtable's bytes into a pipe it opens for
  // the purpose. With every descriptor spent it cannot open one and reports
  // the object as having an invalid vptr, wherever the runtime threads are
  // at that moment. The shortage is per process, so it cannot spare the
  // sanitizer: this test runs in plain builds.
  if (testing::kSanitized)
    GTEST_SKIP() << "a sanitized process cannot run out of descriptors without UBSan reporting false vptr faults";
  auto browser = [](const std::string& url) {
    CallbackTarget target = callback_of(url);
    asio::io_context io;
    tcp::socket socket(io);
    socket.open(tcp::v4());  // its descriptor taken before they run out
    {
      DescriptorsSpent spent;
      // Queued, but every accept fails with EMFILE meanwhile.
      socket.connect({asio::ip::address_v4::loopback(), target.port});
      std::this_thread::sleep_for(300ms);
    }
    boost::system::error_code ignored;
    asio::write(socket, asio::buffer(get(fmt::format("/callback?ticket=tk&state={}", target.state))), ignored);
    std::string reply;
    asio::read(socket, asio::dynamic_buffer(reply), ignored);
  };
  BrowserLoginOptions o = options(browser);
  o.wait_limit = 30s;
  // The ticket is not one the backend knows; what matters is that the
  // callback was heard at all.
  std::string outcome = run(0, true, std::move(o));
  EXPECT_TRUE(outcome.starts_with("error: redeeming the sign-in ticket: ")) << outcome;
}

TEST_F(BrowserLoginTest, LingeringConnectionsCountAgainstTheCap) {
  auto browser = [](const std::string& url) {
    CallbackTarget target = callback_of(url);
    // Two answered peers that keep their connections open fill both seats.
    auto first = std::make_unique<RawClient>(target.port);
    RawClient second(target.port);
    for (RawClient* peer : {first.get(), &second}) {
      peer->send(get("/favicon.ico"));
      std::string head(9, '\0');
      asio::read(peer->socket, asio::buffer(head));
    }
    RawClient third(target.port);
    EXPECT_EQ(third.exchange(get("/favicon.ico")), "");  // closed unanswered
    first.reset();  // its seat comes back once the server sees it close
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      RawClient callback(target.port);
      if (!callback.exchange(get(fmt::format("/callback?ticket=tk&state={}", target.state))).empty())
        return;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "no seat came back";
  };
  BrowserLoginOptions o = options(browser);
  o.wait_limit = 30s;
  o.callback.max_connections = 2;
  o.callback.linger = 60s;
  std::string outcome = run(0, true, std::move(o));
  EXPECT_TRUE(outcome.starts_with("error: redeeming the sign-in ticket: ")) << outcome;
}

TEST_F(BrowserLoginTest, AnOpenerFailureShowsTheUrlAndTheWaitTimesOut) {
  BrowserLoginOptions o = options(nullptr);
  o.wait_limit = 1s;
  o.open_url = [this](std::string url) -> asio::awaitable<void> {
    opened.push_back(url);
    throw Error("xdg-open exited with exit status: 3");
    co_return;
  };
  EXPECT_EQ(run(0, true, std::move(o)),
            "error: Timed out after 1s waiting for the browser. Re-run `vellumtide login`, or sign in with a "
            "password: `vellumtide login --email <you@example.com>`.");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(err.str(), "Could not open a browser automatically (xdg-open exited with exit status: 3).\n");
  EXPECT_EQ(out.str(), "Opening your browser to sign in…\nOpen this URL to continue:\n\n  " + opened.front() +
                           "\n\nWaiting for the browser… (Ctrl-C to cancel)\n");
}

// The help's recipe for a remote machine forwards one fixed port, and a
// retry is the usual next step: the port must be free again at once.
TEST_F(BrowserLoginTest, TwoSignInsInARowOnOneFixedPort) {
  std::uint16_t port = 0;
  {
    asio::io_context io;
    tcp::acceptor probe(io, {asio::ip::address_v4::loopback(), 0});
    port = probe.local_endpoint().port();
  }
  std::uint16_t backend_port = backend.port();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    opened.clear();
    EXPECT_EQ(run(port, true, options([=](const std::string& url) { follow_handoff(backend_port, url); })),
              "signed in to " + backend.url());
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(callback_of(opened.front()).port, port);
  }
}

TEST_F(BrowserLoginTest, APortInUseFailsBeforeAnythingIsShown) {
  asio::io_context io;
  tcp::acceptor held(io, {asio::ip::address_v4::loopback(), 0});
  std::uint16_t port = held.local_endpoint().port();
  std::string outcome = run(port, true, options(nullptr));
  EXPECT_TRUE(outcome.starts_with(fmt::format(
      "error: binding 127.0.0.1:{} for the sign-in callback — is it already in use?: ", port)))
      << outcome;
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace vellumtide::cli
