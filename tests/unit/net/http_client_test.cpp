/*
 * Drives the HTTP client against a fake backend on the local machine and checks both ends: what
 * the caller gets back and what the backend counted or logged. Those counts show whether a pooled
 * connection was reused or a request sent twice, which the reply alone cannot tell. The client is
 * asynchronous, so the tests block on a runtime until their requests end. The last test gives the
 * backend different TLS certificates and checks which ones the client refuses.
 */
#include "core/net/http_client.hpp"

#include <thread>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "core/base/crypto.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/task_group.hpp"
#include "tests/support/certificates.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::net {
namespace {

namespace asio = boost::asio;
using json::Json;
using testing::FakeBackend;
using namespace std::chrono_literals;

// Turns a thrown error into its text. The fallback makes a call that should have failed show up as
// a mismatch instead of passing unnoticed.
std::string error_text(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return format_chain(e);
  }
  return "(no error)";
}

Request post_json(std::string url, std::string body) {
  Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = Body::from_string(std::move(body));
  return request;
}

Request echo_call(const std::string& base_url) {
  return post_json(base_url + "/api/query", R"({"args":[{"n":1}],"format":"convex_encoded_json","path":"test:echo"})");
}

// Members are destroyed in reverse order, so the client goes first and the runtime that ran its
// requests goes last.
struct HttpClientTest : ::testing::Test {
  runtime::Runtime rt{2};
  FakeBackend backend;
  HttpClient client;

  Response send(Request request) { return rt.block_on(client.send(std::move(request))); }
};

TEST_F(HttpClientTest, SequentialCallsReuseOneConnection) {
  // The backend also counts the control connection that `stats()` uses, so the test compares a
  // difference and not the raw number.
  int before = backend.stats()["connections"].get<int>();
  HttpClient copy = client;  // clones share the pool
  for (int i = 0; i < 100; ++i) {
    Response response = rt.block_on((i % 2 ? copy : client).send(echo_call(backend.url())));
    ASSERT_EQ(response.status, 200u) << response.body;
    ASSERT_EQ(response.body, R"({"status":"success","value":{"n":1},"logLines":[]})");
  }
  EXPECT_EQ(backend.stats()["connections"].get<int>() - before, 1);
  EXPECT_EQ(client.idle_connections(), 1u);
}

TEST_F(HttpClientTest, ConnectionClosedWhileIdleIsNotReused) {
  backend.configure({{"keepAliveTimeoutMs", 100}});
  ASSERT_EQ(send(echo_call(backend.url())).status, 200u);
  // Node closes idle connections a little after the time-out; wait until
  // only the control connection is left.
  auto give_up = std::chrono::steady_clock::now() + 10s;
  // The limit is one, not zero, because asking for the count keeps the control connection open.
  while (backend.stats()["openConnections"].get<int>() > 1 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(50ms);
  int before = backend.stats()["connections"].get<int>();
  ASSERT_EQ(send(echo_call(backend.url())).status, 200u);
  EXPECT_EQ(backend.stats()["connections"].get<int>() - before, 1);
  EXPECT_EQ(backend.calls_to("test:echo").size(), 2u) << "sent once each, never resent";
}

TEST_F(HttpClientTest, SendsHeadersInOrderAndBodyBytesExactly) {
  Request request = echo_call(backend.url() + "/");
  request.url = backend.url() + "/api/query";
  request.headers.push_back({"Authorization", "Bearer x"});
  send(request);
  Json entry = backend.log().back();
  // The client puts `Host` before the caller's headers and `Content-Length` after them. The body
  // built by `echo_call` is 68 bytes long, so changing its length there breaks this check.
  EXPECT_EQ(entry["headers"], Json::parse(fmt::format(
                                  R"([["Host","127.0.0.1:{}"],["Content-Type","application/json"],)"
                                  R"(["Authorization","Bearer x"],["Content-Length","68"]])",
                                  backend.port())));
  EXPECT_EQ(entry["body"], R"({"args":[{"n":1}],"format":"convex_encoded_json","path":"test:echo"})");
}

TEST_F(HttpClientTest, StreamsALargeBodyInChunks) {
  std::string url = backend.control("POST", "/_control/upload-url")["url"];
  std::string payload(3 * 1024 * 1024 + 17, '\0');
  // The pattern repeats every 251 bytes, which does not divide the chunk size of 100,000, so a
  // chunk sent twice or out of place changes the hash.
  for (std::size_t i = 0; i < payload.size(); ++i)
    payload[i] = static_cast<char>(i * 7 % 251);
  Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/octet-stream"}};
  request.body.size = payload.size();
  int chunks = 0;
  // Returns a view into `payload`, not a copy, so the payload must outlive the send, which blocks
  // until the reply is there. Its 3,145,745 bytes make 31 full chunks and one of 45,745, the 32
  // calls expected below, with none after the end.
  request.body.chunk = [&](std::uint64_t offset) {
    ++chunks;
    return std::string_view(payload).substr(offset, 100'000);
  };
  Response response = send(request);
  ASSERT_EQ(response.status, 200u) << response.body;
  Json upload = backend.control("GET", "/_control/uploads").back();
  EXPECT_EQ(upload["size"], payload.size());
  EXPECT_EQ(upload["sha256"], crypto::sha256_hex(payload));
  EXPECT_EQ(chunks, 32);
}

TEST_F(HttpClientTest, TotalTimeOutCoversASlowReply) {
  backend.script({{"match", "test:echo"}, {"delayMs", 3000}, {"status", 200}, {"body", "late"}});
  Request request = echo_call(backend.url());
  request.timeout = 150ms;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_text([&] { send(request); }),
            fmt::format("request to http://127.0.0.1:{}/api/query timed out after 150 ms", backend.port()));
  // Well under the 3 s the backend waits, so a client that noticed the time-out only when the
  // reply came would fail, while a slow machine has room beyond 150 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(HttpClientTest, DroppedConnectionIsAnErrorAndNotResent) {
  send(echo_call(backend.url()));  // leaves a pooled connection
  backend.script({{"match", "test:echo"}, {"drop", true}});
  std::string text = error_text([&] { send(echo_call(backend.url())); });
  // Only the start is compared; the cause after the colon is left open and printed on failure.
  EXPECT_EQ(text.rfind(fmt::format("reading response from http://127.0.0.1:{}/api/query: ", backend.port()), 0), 0u)
      << text;
  // One call filled the pool and one was dropped; a silent retry would make three.
  EXPECT_EQ(backend.calls_to("test:echo").size(), 2u);
  // The next request gets a fresh connection.
  EXPECT_EQ(send(echo_call(backend.url())).status, 200u);
}

// Takes its arguments by value because the coroutine can still be running when the caller's
// temporaries are gone, and references to them would dangle. It returns nothing, so a bad status
// has to leave as an exception.
asio::awaitable<void> send_expecting_ok(HttpClient client, Request request) {
  Response response = co_await client.send(std::move(request));
  if (response.status != 200)
    throw Error(fmt::format("HTTP {}", response.status));
}

TEST_F(HttpClientTest, IdlePoolKeepsManyConnectionsPerHost) {
  // Requests held at the server at once each need their own connection;
  // all of them come back to the pool for the next round of polls.
  constexpr int kParallel = 48;
  // The delay holds the replies back so that the requests overlap; if one finished early, its
  // connection could be reused and the idle count would fall short of 48.
  backend.script({{"match", "test:echo"}, {"delayMs", 300}, {"times", kParallel}});
  // The coroutine reaches its captures through the lambda object, a temporary that lives until
  // `block_on` returns.
  rt.block_on([&]() -> asio::awaitable<void> {
    runtime::TaskGroup group(co_await asio::this_coro::executor);
    for (int i = 0; i < kParallel; ++i)
      group.spawn(send_expecting_ok(client, echo_call(backend.url())));
    co_await group.wait();
  }());
  EXPECT_EQ(client.idle_connections(), static_cast<std::size_t>(kParallel));
}

TEST_F(HttpClientTest, RefusesBadUrlsBeforeConnecting) {
  struct {
    std::string url;
    std::string error;
  } cases[] = {
      {"http://example.com/api",
       "refusing plain http:// to example.com: credentials would travel unencrypted; use https://"},
      {"http://10.0.0.1:80/x", "refusing plain http:// to 10.0.0.1: credentials would travel unencrypted; use https://"},
      {"/api/query", "invalid URL \"/api/query\": mismatch"},
      {"ftp://127.0.0.1/x", "invalid URL \"ftp://127.0.0.1/x\": unsupported scheme \"ftp\""},
      {"https:///x?secret=1", "invalid URL \"https:///x\": no host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Request request;
    request.url = c.url;
    EXPECT_EQ(error_text([&] { send(request); }), c.error);
  }
  // The URL is good here, so the header alone causes the refusal: a carriage return and line feed
  // in its value would begin another header. The message names the header but leaves out the
  // value.
  Request bad_header = echo_call(backend.url());
  bad_header.headers.push_back({"Authorization", "Bearer a\r\nX: y"});
  EXPECT_EQ(error_text([&] { send(bad_header); }), "invalid value for header Authorization: control character");
}

TEST(HttpClientHelpers, LoopbackHostsAndRedaction) {
  for (std::string_view host : {"127.0.0.1", "127.255.0.9", "::1", "[::1]", "localhost", "LocalHost"})
    EXPECT_TRUE(is_loopback_host(host)) << host;
  for (std::string_view host : {"128.0.0.1", "localhost.example.com", "0.0.0.0", "::", "example.com"})
    EXPECT_FALSE(is_loopback_host(host)) << host;
  EXPECT_EQ(redact_url("https://up.example/u?token=abc#f"), "https://up.example/u");
  EXPECT_EQ(redact_url("wss://relay:pa@ss@up.example:8443/u?token=abc"), "wss://up.example:8443/u");
  EXPECT_EQ(redact_url("wss://up.example/u@v"), "wss://up.example/u@v") << "an @ in the path is not user-info";
  EXPECT_EQ(reason_phrase(413), "Payload Too Large");
  EXPECT_EQ(reason_phrase(299), "");
}

testing::FakeBackendOptions tls_backend(const testing::Certificates& certs, const std::string& name) {
  return {certs.cert(name), certs.key(name)};
}

TEST(HttpClientTls, VerifiesChainAndHostName) {
  testing::Certificates certs;
  // OpenSSL takes its default trusted roots from the file this variable names, so it is set before
  // a client exists.
  testing::ScopedEnv trust("SSL_CERT_FILE", certs.ca().string());
  runtime::Runtime rt{2};

  {
    FakeBackend backend(tls_backend(certs, "good"));
    HttpClient client;
    // Pooled connections belong to a host name, so the two names need one each though both reach
    // the same backend.
    for (std::string host : {"localhost", "127.0.0.1"}) {
      SCOPED_TRACE(host);
      Response response =
          rt.block_on(client.send(echo_call(fmt::format("https://{}:{}", host, backend.port()))));
      EXPECT_EQ(response.status, 200u);
    }
    rt.block_on(client.send(echo_call(backend.url())));
    // One per host name for the client, reused after that, and one for this control request.
    EXPECT_EQ(backend.stats()["connections"].get<int>(), 3);

    // A NUL in the host name would make OpenSSL check the name before it
    // ("localhost") while the URL names another host.
    EXPECT_EQ(error_text([&] {
                rt.block_on(client.send(echo_call(fmt::format("https://localhost%00.evil.example:{}", backend.port()))));
              }),
              fmt::format("TLS handshake with localhost\\x00.evil.example:{}: cannot check the certificate against "
                          "this host name",
                          backend.port()));
  }

  // `wrong` fails on its host name and `self` on its issuer, so each row exercises a different
  // part of the certificate check.
  struct {
    std::string cert;
    std::string reason;
  } refused[] = {
      {"wrong", "certificate verify failed: hostname mismatch"},
      {"self", "certificate verify failed: self-signed certificate"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.cert);
    // The control client would refuse it too, so only the port is used.
    FakeBackend backend(tls_backend(certs, c.cert));
    HttpClient client;
    EXPECT_EQ(error_text([&] { rt.block_on(client.send(echo_call(backend.url()))); }),
              fmt::format("TLS handshake with localhost:{}: {}", backend.port(), c.reason));
  }
}

}  // namespace
}  // namespace vellumtide::net
