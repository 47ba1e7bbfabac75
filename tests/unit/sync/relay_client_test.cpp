/*
 * Runs the relay client against scripted WebSocket servers on the local machine. A connection
 * dials, sends its hello with run id and secret, waits for the "paired" frame and then carries
 * JSON both ways until one side closes. The server scripts play the relay's half and begin by
 * checking the hello; the helpers play the client's half and turn an exception into text to
 * compare. Scripts run beside the test, so what they write into captured variables is read only
 * after join(), or through an atomic.
 */
#include "core/sync/relay_client.hpp"

#include <algorithm>
#include <atomic>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "core/base/logging.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/sleep.hpp"
#include "core/runtime/task_group.hpp"
#include "tests/support/budget.hpp"
#include "tests/support/certificates.hpp"
#include "tests/support/temp.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/websocket_server.hpp"

namespace vellumtide::relay_client {
namespace {

namespace asio = boost::asio;
using json::Json;
using testing::WebSocketPeer;
using testing::WebSocketServer;
using namespace std::chrono_literals;

// expect_hello spells this value out in the frame it compares with, so the two must change
// together. The pairing failures also search the log for it.
constexpr std::string_view kSecret = "s3cret-relay-7f3a";

// Runs the task to its end and returns the text of its whole exception chain. A task that succeeds
// gives "(no error)", so an expected failure that does not happen shows up as a readable mismatch;
// the task's result is dropped.
template <class T>
std::string error_of(runtime::Runtime& rt, asio::awaitable<T> task) {
  try {
    rt.block_on(std::move(task));
  } catch (const std::exception& e) {
    return format_chain(e);
  }
  return "(no error)";
}

// Reads the hello and checks it; every relay script starts with it.
void expect_hello(WebSocketPeer& peer) {
  // The comparison is with the exact text, so key order and spacing count too. A mismatch throws,
  // which ends the script before the relay sends anything.
  std::optional<WebSocketPeer::Frame> hello = peer.read();
  if (!hello || !hello->text ||
      hello->payload != R"({"role":"serve","runId":"run_1","secret":"s3cret-relay-7f3a","type":"hello"})")
    throw Error("unexpected hello: " + (hello ? hello->payload : std::string("(none)")));
}

// Reads until the client goes away.
void drain(WebSocketPeer& peer) {
  while (peer.read()) {
  }
}

// Optional only because a spawned task's result must be default-constructible.
asio::awaitable<std::optional<RelayConnection>> pair_with(std::string url, Timings timings = {},
                                                          net::WebSocketOptions options = {}) {
  co_return co_await RelayConnection::connect_serve(std::move(url), "run_1", std::string(kSecret), timings, options);
}

// The runtime is a member of the fixture, so it outlives the connections and servers that a test
// body declares as locals.
struct RelayTest : ::testing::Test {
  runtime::Runtime rt{2};

  template <class T>
  T run(asio::awaitable<T> task) {
    return rt.block_on(std::move(task));
  }

  // The optional needs no check here: pair_with either fills it or throws, and block_on passes the
  // exception on to the test.
  RelayConnection connect(const std::string& url, Timings timings = {}, net::WebSocketOptions options = {}) {
    return std::move(*rt.block_on(pair_with(url, timings, options)));
  }
};

// The quote inside the secret must be escaped, or it would end the JSON string early.
TEST(RelayFrames, HelloIsCompactWithKeysInOrder) {
  EXPECT_EQ(hello_frame("run_1", "a\"b"), R"({"role":"serve","runId":"run_1","secret":"a\"b","type":"hello"})");
}

// Only a readable frame of type "error" ends the pairing; anything unknown or malformed is passed
// over and the wait goes on. A reason that is no string reads as "unknown", and one of 70000 bytes
// is cut to 65536 with its full length appended.
TEST(RelayFrames, PairingFrames) {
  struct {
    std::string frame;
    std::string outcome;  // "paired", "ignored" or the error text
  } cases[] = {
      {R"({"type":"paired"})", "paired"},
      {R"({"type":"paired","runId":"x"})", "paired"},
      {R"({"type":"welcome"})", "ignored"},
      {R"({"type":3})", "ignored"},
      {R"({"kind":"paired"})", "ignored"},
      {R"(["paired"])", "ignored"},
      {"not json", "ignored"},
      {"", "ignored"},
      {R"({"type":"paired","type":"paired"})", "ignored"},  // a repeated key is not read
      {R"({"type":"error","reason":"run finished"})", "relay refused folder serve: run finished"},
      {R"({"type":"error"})", "relay refused folder serve: unknown"},
      {R"({"type":"error","reason":{"code":1}})", "relay refused folder serve: unknown"},
      // A reason cannot forge log lines or drive a terminal.
      {R"({"type":"error","reason":"no\nline\u001b[2J"})", R"(relay refused folder serve: no\nline\u001b[2J)"},
      {R"({"type":"error","reason":")" + std::string(70000, 'r') + R"("})",
       "relay refused folder serve: " + std::string(64 * 1024, 'r') + "... (70000 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    std::string outcome;
    try {
      // A refusal arrives as an exception, so the returned step only has to tell paired from
      // ignored.
      outcome = read_pairing_frame(c.frame) == PairingStep::Paired ? "paired" : "ignored";
    } catch (const Error& e) {
      outcome = format_chain(e);
    }
    EXPECT_EQ(outcome, c.outcome);
  }
}

TEST_F(RelayTest, PairsAfterUnrelatedFramesThenCarriesJsonBothWays) {
  std::string target;
  std::vector<std::string> header_names;
  std::vector<std::string> pongs;
  std::optional<WebSocketPeer::Frame> received;
  WebSocketServer relay([&](WebSocketPeer& peer) {
    target = peer.target();
    for (const auto& [name, value] : peer.headers())
      header_names.push_back(name);
    expect_hello(peer);
    // Nothing sent from here up to the "paired" frame may end or complete the pairing: an unknown
    // type, text that is not JSON, a binary frame and an unrequested pong are skipped, and the
    // ping is answered.
    peer.send_text(R"({"type":"welcome"})");
    peer.send_text("not json");
    peer.send_binary(std::string("\x01\x02", 2));
    peer.pong("unasked");
    peer.ping("p-1");
    peer.send_text(R"({"type":"paired"})");
    // The ping went out before "paired", so its pong precedes the client's JSON. This read has
    // therefore passed the pong by the time the pongs are collected.
    received = peer.read();
    pongs = peer.pongs();
    peer.send_text(received->payload);
    peer.close();
  });

  RelayConnection relay_connection = connect(relay.url() + "/relay?run=run_1");
  // The keys are deliberately unsorted at both levels. They go out sorted and without blanks, as
  // the payload check at the end shows, while the echoed value still compares equal.
  Json value = Json::parse(R"({"b":1,"a":[1,2,{"d":null,"c":"é"}]})");
  run(relay_connection.send_json(value));
  EXPECT_EQ(run(relay_connection.recv_json()), value);
  EXPECT_EQ(run(relay_connection.recv_json()), std::nullopt) << "closed by the relay";
  // The script has finished after this, so the variables it filled can be read without a race.
  relay.join();
  EXPECT_EQ(relay.failures(), "");

  EXPECT_EQ(target, "/relay?run=run_1");
  // The list is exact in names and order, so any header added to the handshake fails here.
  EXPECT_EQ(header_names,
            (std::vector<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key", "Sec-WebSocket-Version"}));
  EXPECT_EQ(pongs, std::vector<std::string>{"p-1"});
  ASSERT_TRUE(received);
  EXPECT_TRUE(received->text);
  EXPECT_EQ(received->payload, R"({"a":[1,2,{"c":"é","d":null}],"b":1})");
}

TEST_F(RelayTest, PairingFailures) {
  struct {
    const char* why;
    WebSocketServer::Handler relay;
    std::string error;  // {} is the relay URL
  } cases[] = {
      {"refused with a reason",
       [](WebSocketPeer& peer) {
         expect_hello(peer);
         peer.send_text(R"({"type":"error","reason":"run already served"})");
         drain(peer);
       },
       "relay refused folder serve: run already served"},
      {"refused without one",
       [](WebSocketPeer& peer) {
         expect_hello(peer);
         peer.send_text(R"({"type":"error","reason":7})");
         drain(peer);
       },
       "relay refused folder serve: unknown"},
      {"close frame after the hello",
       [](WebSocketPeer& peer) {
         expect_hello(peer);
         peer.close();
       },
       "relay closed before pairing"},
      {"connection dropped after the hello",
       [](WebSocketPeer& peer) {
         expect_hello(peer);
         peer.drop();
       },
       "relay closed before pairing"},
      {"silence",
       [](WebSocketPeer& peer) {
         expect_hello(peer);
         peer.ping("still here");  // pings do not count as progress
         drain(peer);
       },
       "timed out waiting to pair with the import worker (relay {})"},
  };
  logging::ScopedCapture capture;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    WebSocketServer relay(c.relay);
    std::string url = relay.url() + "/relay";
    auto start = std::chrono::steady_clock::now();
    // The URL gets a signed query, but the expected text is built from the URL without it: an
    // error message must not repeat the query. Only the silent relay uses up the 300 ms; the other
    // cases fail as soon as the relay answers or leaves.
    std::string error = error_of(rt, pair_with(url + "?sig=query-secret", {.pairing_timeout = 300ms}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(error, fmt::format(fmt::runtime(c.error), url));
    // drain returns only when the client is gone, so this join would hang if a failed pairing left
    // its socket open.
    relay.join();
    EXPECT_EQ(relay.failures(), "") << "the client closed its socket after failing";
  }
  // The capture spans all the cases, so no failure path may write the secret to the log.
  for (const std::string& line : capture.messages())
    EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
}

TEST_F(RelayTest, DialFailuresNameTheRelay) {
  int port = 0;
  {
    // The server lives just long enough to be given a port. Once it is destroyed nothing listens
    // there, and dialing that port is refused.
    WebSocketServer closed([](WebSocketPeer&) {});
    port = closed.port();
  }
  struct {
    std::string url;
    std::string error;
  } cases[] = {
      {fmt::format("ws://127.0.0.1:{}/relay?sig=x", port),
       fmt::format("dialing relay ws://127.0.0.1:{0}/relay: connecting to 127.0.0.1:{0}: Connection refused", port)},
      {fmt::format("ws://relay:pass-word@127.0.0.1:{}/relay", port),
       fmt::format("dialing relay ws://127.0.0.1:{0}/relay: connecting to 127.0.0.1:{0}: Connection refused", port)},
      {"ws://relay.example/relay",
       "dialing relay ws://relay.example/relay: refusing plain ws:// to relay.example: credentials would travel "
       "unencrypted; use wss://"},
      {"https://relay.example/relay",
       "dialing relay https://relay.example/relay: invalid URL \"https://relay.example/relay\": unsupported scheme "
       "\"https\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(error_of(rt, pair_with(c.url)), c.error);
  }
}

TEST_F(RelayTest, RecvJsonSkipsControlAndBinaryFramesAndSurvivesBadText) {
  const std::string big = R"({"blob":")" + std::string(5 << 20, 'z') + R"("})";
  std::size_t echoed_size = 0;
  WebSocketServer relay([&](WebSocketPeer& peer) {
    expect_hello(peer);
    peer.send_text(R"({"type":"paired"})");
    // The client skips the binary frame and the pong without returning, so its first read ends at
    // the malformed text.
    peer.send_binary("binary");
    peer.pong("x");
    peer.send_text("{not json");
    peer.send_text(R"({"n":1})");
    peer.send_text(big);
    std::optional<WebSocketPeer::Frame> frame = peer.read();
    echoed_size = frame ? frame->payload.size() : 0;
    peer.drop();  // end of stream without a close frame
  });
  RelayConnection connection = connect(relay.url());
  // Bad text costs only its own frame: the error is reported, and the next read goes on with
  // {"n":1} on the same connection.
  std::string bad = error_of(rt, connection.recv_json());
  EXPECT_EQ(bad.rfind("parsing relay frame: ", 0), 0u) << bad;
  EXPECT_EQ(run(connection.recv_json()), Json({{"n", 1}}));
  std::optional<Json> blob = run(connection.recv_json());
  ASSERT_TRUE(blob);
  // Taking a reference avoids copying the 5 MiB string just to measure it.
  EXPECT_EQ((*blob)["blob"].get_ref<const std::string&>().size(), std::size_t{5} << 20);
  run(connection.send_json(*blob));
  // A connection dropped between two messages reads as the end of the stream, just like a proper
  // close.
  EXPECT_EQ(run(connection.recv_json()), std::nullopt);
  relay.join();
  // The blob goes back in the same compact form, so the sizes agree to the byte: 5242880
  // characters plus 11 of JSON around them.
  EXPECT_EQ(echoed_size, big.size());
}

TEST_F(RelayTest, MessagesPastTheLimitFailTheRead) {
  WebSocketServer relay([&](WebSocketPeer& peer) {
    expect_hello(peer);
    peer.send_text(R"({"type":"paired"})");
    // Blanks before a number are valid JSON, so these 70001 bytes can fail only on the limit of
    // 65536, not in the parser.
    peer.send_text(std::string(70'000, ' ') + "1");
    drain(peer);
  });
  RelayConnection connection = connect(relay.url(), {}, {.max_message_bytes = 65'536});
  std::string error = error_of(rt, connection.recv_json());
  EXPECT_EQ(error.rfind("relay socket error: ", 0), 0u) << error;
}

TEST(RelayTls, VerifiesTheRelayCertificate) {
  testing::Certificates certs;
  // OpenSSL reads its trusted certificates from this variable, so the test's own authority is
  // accepted without touching the system's store.
  testing::ScopedEnv trust("SSL_CERT_FILE", certs.ca().string());
  runtime::Runtime rt{2};
  auto pair = [](WebSocketPeer& peer) {
    expect_hello(peer);
    peer.send_text(R"({"type":"paired"})");
    drain(peer);
  };
  {
    WebSocketServer relay(pair, {certs.cert("good"), certs.key("good")});
    // The certificate has to match by DNS name as well as by IP address.
    for (std::string host : {"localhost", "127.0.0.1"}) {
      SCOPED_TRACE(host);
      std::string url = fmt::format("wss://{}:{}/relay", host, relay.port());
      std::optional<RelayConnection> connection = rt.block_on(pair_with(url));
      // Closing ends the relay's drain, so the next connection and the server's destruction are
      // not held up.
      rt.block_on(RelayConnection::close(std::move(*connection)));
    }
  }
  // Both certificates fail inside the TLS handshake, which comes before the hello, so the secret
  // does not reach a relay that cannot prove its name.
  struct {
    std::string cert;
    std::string reason;
  } refused[] = {
      {"wrong", "certificate verify failed: hostname mismatch"},
      {"self", "certificate verify failed: self-signed certificate"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.cert);
    WebSocketServer relay(pair, {certs.cert(c.cert), certs.key(c.cert)});
    std::string url = fmt::format("wss://localhost:{}/relay", relay.port());
    EXPECT_EQ(error_of(rt, pair_with(url)),
              fmt::format("dialing relay {}: TLS handshake with localhost:{}: {}", url, relay.port(), c.reason));
  }
}

// Pairs with the relay at `url` and waits for a frame, cancelled after 200 ms;
// whether the wait finished and how long the whole took.
std::pair<bool, std::chrono::steady_clock::duration> cancelled_wait(runtime::Runtime& rt, std::string url) {
  auto start = std::chrono::steady_clock::now();
  bool finished = false;
  rt.block_on([&]() -> asio::awaitable<void> {
    runtime::TaskGroup group(co_await asio::this_coro::executor);
    // The task gets its values as parameters and captures nothing: the lambda object dies at the
    // end of this statement, and a coroutine that outlives it could no longer reach its captures.
    group.spawn([](std::string url, bool& finished) -> asio::awaitable<void> {
      RelayConnection connection =
          co_await RelayConnection::connect_serve(url, "run_1", std::string(kSecret));  // 150 s to pair
      co_await connection.recv_json();  // nothing but pings ever comes
      // Cancellation leaves the coroutine at one of the waits above, so the flag stays false
      // unless a frame or the end of the stream arrived.
      finished = true;
    }(url, finished));
    // The pause gives the task time to connect and settle into its wait, so that the cancellation
    // meets a read in progress.
    co_await runtime::sleep_for(200ms);
    group.cancel();
    // The task holds a reference to the local flag, so it must be over before this function
    // returns.
    co_await group.wait();
  }());
  return {finished, std::chrono::steady_clock::now() - start};
}

TEST_F(RelayTest, WaitsEndAtOnceWhenCancelled) {
  WebSocketServer relay([](WebSocketPeer& peer) {
    expect_hello(peer);
    // The path picks the wait under test: on "/paired" the client gets as far as recv_json, on
    // "/silent" it is still waiting to be paired.
    if (peer.target() == "/paired")
      peer.send_text(R"({"type":"paired"})");
    drain(peer);
  });
  for (std::string path : {"/silent", "/paired"}) {
    SCOPED_TRACE(path);
    auto [finished, took] = cancelled_wait(rt, relay.url() + path);
    EXPECT_FALSE(finished);
    // The bound is far below the 150 s pairing timeout, so only the cancellation can have ended
    // the wait.
    EXPECT_LT(took, 2s);
  }
}

// Pings until the client goes away; a relay that keeps the client's read busy.
void flood_with_pings(WebSocketPeer& peer) {
  // The loop has no other way out: sending fails once the client has gone, and that is the
  // expected end of the script.
  try {
    for (;;)
      peer.ping("flood");
  } catch (const std::exception&) {
  }
}

TEST_F(RelayTest, APingFloodOutlastsNeitherThePairingTimeoutNorCancellation) {
  WebSocketServer relay([](WebSocketPeer& peer) {
    expect_hello(peer);
    if (peer.target() == "/paired")
      peer.send_text(R"({"type":"paired"})");
    flood_with_pings(peer);
  });
  // With a ping nearly always ready, the client's read hardly has to wait. A deadline looked at
  // only while the socket is idle would be missed.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(rt, pair_with(relay.url() + "/silent", {.pairing_timeout = 300ms})),
            "timed out waiting to pair with the import worker (relay " + relay.url() + "/silent)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  // The same flood must not keep a cancellation from getting through, either while pairing or
  // while receiving.
  for (std::string path : {"/silent", "/paired"}) {
    SCOPED_TRACE(path);
    auto [finished, took] = cancelled_wait(rt, relay.url() + path);
    EXPECT_FALSE(finished);
    EXPECT_LT(took, 3s);
  }
}

TEST(RelayLargeFrames, AreParsedOffTheRuntimeThreads) {
  runtime::Runtime single{1};  // a parse on the runtime would stall everything else on it
  // The frame holds 4'000'001 zeros in about 8 MB of text, enough for the parse to take noticeably
  // longer than the ticker's 1 ms.
  std::string frame = "[0";
  for (int i = 0; i < 4'000'000; ++i)
    frame += ",0";
  frame += "]";
  WebSocketServer relay([&](WebSocketPeer& peer) {
    expect_hello(peer);
    peer.send_text(R"({"type":"paired"})");
    peer.send_text(frame);
    drain(peer);
  });
  using SteadyTime = std::chrono::steady_clock::time_point;
  std::vector<SteadyTime> ticks;
  SteadyTime began, ended;
  std::size_t values = 0;
  single.block_on([&]() -> asio::awaitable<void> {
    RelayConnection connection =
        co_await RelayConnection::connect_serve(relay.url(), "run_1", std::string(kSecret));
    runtime::TaskGroup ticker(co_await asio::this_coro::executor);
    // The ticker shares the runtime's single thread with the read, so any work that blocks this
    // thread shows up as a gap between two ticks.
    ticker.spawn([](std::vector<SteadyTime>& ticks) -> asio::awaitable<void> {
      for (;;) {
        ticks.push_back(std::chrono::steady_clock::now());
        co_await runtime::sleep_for(1ms);
      }
    }(ticks));
    // Taken after the pairing, so only receiving and parsing the frame count.
    began = std::chrono::steady_clock::now();
    std::optional<Json> value = co_await connection.recv_json();
    ended = std::chrono::steady_clock::now();
    values = value ? value->size() : 0;
    // The ticker writes to the vector until it ends; waiting for it here makes the later reading
    // of the ticks safe.
    ticker.cancel();
    co_await ticker.wait();
    co_await RelayConnection::close(std::move(connection));
  }());
  ASSERT_EQ(values, 4'000'001u);
  auto longest = std::chrono::steady_clock::duration::zero();
  // A gap counts if any part of it overlaps the read, including one that began before it or ended
  // after it.
  for (std::size_t i = 1; i < ticks.size(); ++i)
    if (ticks[i] > began && ticks[i - 1] < ended)
      longest = std::max(longest, ticks[i] - ticks[i - 1]);
  auto whole = ended - began;
  // The bound is relative, so it holds on slow machines too: in a read of 3 s the thread may stand
  // still for just under 1 s.
  EXPECT_LT(longest * 3, whole) << "the runtime stood still for " << std::chrono::duration<double>(longest).count()
                                << " s of the " << std::chrono::duration<double>(whole).count() << " s read";
}

TEST_F(RelayTest, CloseDropsARelayThatNeverAnswers) {
  // Atomic because the test polls it while the script may still be running; declared before the
  // server so that it outlives the script.
  std::atomic<bool> gone{false};
  WebSocketServer relay([&](WebSocketPeer& peer) {
    expect_hello(peer);
    peer.send_text(R"({"type":"paired"})");
    peer.ignore_until_gone();  // the close frame goes unanswered
    gone = true;
  });
  // The client waits 200 ms for the answering close frame, then gives up on the relay.
  RelayConnection connection = connect(relay.url(), {}, {.close_timeout = 200ms});
  auto start = std::chrono::steady_clock::now();
  run(RelayConnection::close(std::move(connection)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // The relay may notice the lost connection a little after close has returned, so the flag is
  // polled rather than read once.
  EXPECT_TRUE(testing::eventually([&] { return gone.load(); }, 3s)) << "the connection was dropped";
}

TEST_F(RelayTest, FaultyFramesBothWaysAreErrors) {
  std::vector<std::string> received;
  WebSocketServer relay([&](WebSocketPeer& peer) {
    expect_hello(peer);
    peer.send_text(R"({"type":"paired"})");
    std::optional<WebSocketPeer::Frame> frame = peer.read();
    received.push_back(frame ? frame->payload : "(none)");
    // A text frame announcing 100 bytes, cut after 10.
    peer.send_raw(std::string("\x81\x64", 2) + "0123456789");
    // Ending inside a message is an error, unlike a drop between messages, because the frame's
    // announced length was not reached.
    peer.drop();
  });
  RelayConnection connection = connect(relay.url());
  // The byte E9 opens a three-byte UTF-8 sequence that does not follow. Serializing fails before
  // anything is sent, so the connection stays usable for the valid value after it.
  EXPECT_EQ(error_of(rt, connection.send_json(Json{{"name", "caf\xe9"}})),
            "sending relay frame: [json.exception.type_error.316] incomplete UTF-8 string; last byte: 0xE9");
  run(connection.send_json(Json{{"name", "café"}}));
  EXPECT_EQ(error_of(rt, connection.recv_json()), "relay socket error: the connection ended inside a message");
  relay.join();
  // The relay reads one frame, and it is the valid one, which shows that the failed send left
  // nothing on the wire.
  EXPECT_EQ(received, std::vector<std::string>{R"({"name":"café"})"}) << "nothing altered went out";
}

TEST_F(RelayTest, RepeatedConnectionsGiveMemoryBack) {
  const std::string frame = R"({"chunk":")" + std::string(256 * 1024, 'q') + R"("})";
  // The script runs once for each connection, 350 times in this test.
  WebSocketServer relay([&](WebSocketPeer& peer) {
    expect_hello(peer);
    peer.send_text(R"({"type":"paired"})");
    peer.send_text(frame);
    drain(peer);
  });
  // The lambda is a named local because its coroutine uses the captured references while it runs,
  // so the lambda object has to stay alive until run returns.
  auto round = [&]() -> asio::awaitable<void> {
    RelayConnection connection = co_await RelayConnection::connect_serve(relay.url(), "run_1", std::string(kSecret));
    co_await connection.recv_json();
    co_await RelayConnection::close(std::move(connection));
  };
  // The first 50 rounds let caches and pools fill up, so that their one-time growth is not taken
  // for a leak.
  for (int i = 0; i < 50; ++i)
    run(round());
  std::size_t before = testing::memory_in_use();
  for (int i = 0; i < 300; ++i)
    run(round());
  // The allowance of 16 MiB equals 64 of these 256 KiB frames, so keeping about one frame in five
  // would already fail.
  std::size_t after = testing::memory_in_use();
  // 300 leaked frames would be 75 MiB.
  EXPECT_LT(after, before + (16u << 20)) << before << " -> " << after;
}

}  // namespace
}  // namespace vellumtide::relay_client
