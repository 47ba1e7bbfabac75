#pragma once
// The browser hand-off of `vellumtide login`: a loopback listener, the
// editor's hand-off page opened (or printed) with a random state and a PKCE
// challenge, and the one-time ticket that comes back redeemed together with
// the verifier. The verifier never leaves the process except in the redeem
// call; no secret reaches a log line or an error text.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/state/auth.hpp"

namespace vellumtide::cli {

// The address shown where a sign-in message gives an example.
inline constexpr std::string_view kExampleEmail = "you@example.com";

struct CallbackLimits {
  // Every connection gets this long to send its request line and take the
  // reply: browsers open speculative connections that never send anything.
  std::chrono::steady_clock::duration read_deadline = std::chrono::seconds(10);
  // After its reply, what a peer still sends is read and dropped for up to
  // this long before the connection closes.
  std::chrono::steady_clock::duration linger = std::chrono::seconds(1);
  // Connections open at once, lingering ones included; further ones are
  // closed unanswered.
  std::size_t max_connections = 256;
  // After an accept fails for want of descriptors or memory, the next try
  // waits this long; the connection stays queued meanwhile.
  std::chrono::steady_clock::duration accept_retry_pause = std::chrono::milliseconds(100);
};
// Awaitable functions default it: it must have no destructor to run.
static_assert(std::is_trivially_destructible_v<CallbackLimits>);

struct BrowserLoginOptions {
  // The whole wait for the browser, from the "Waiting…" line on.
  std::chrono::seconds wait_limit{180};
  CallbackLimits callback;
  // Opens the URL in a browser (platform::open_url when unset).
  std::function<boost::asio::awaitable<void>(std::string url)> open_url;
  std::ostream* out = nullptr;  // std::cout when null
  std::ostream* err = nullptr;  // std::cerr when null
};

// The whole flow; the session record to store. `port` 0 lets the system pick.
boost::asio::awaitable<auth::StoredAuth> sign_in_via_browser(std::string deployment_url, std::string site_url,
                                                             std::uint16_t port, bool open_browser,
                                                             BrowserLoginOptions options);

// Serves the listener until the first callback that decides: returns its
// ticket, or throws at once for a callback that carries no state, another
// state or no ticket.
// Probes, other paths and malformed requests are answered and do not end the
// wait. Each connection runs as its own task with its own deadline.
boost::asio::awaitable<std::string> wait_for_callback(boost::asio::ip::tcp::acceptor& listener,
                                                      std::string expected_state, CallbackLimits limits = {});

// One HTTP reply (200, 400 or 404) with the fixed page around `message`;
// write errors are ignored. The sending side is shut down afterwards.
boost::asio::awaitable<void> respond(boost::asio::ip::tcp::socket& connection, unsigned status,
                                     std::string_view message);
// The reply's bytes.
std::string response_bytes(unsigned status, std::string_view message);

// The first `key=value` part of a query whose name is exactly `key`,
// percent- and "+"-decoded, invalid UTF-8 replaced by U+FFFD.
std::optional<std::string> query_param(std::string_view query, std::string_view key);

}  // namespace vellumtide::cli
