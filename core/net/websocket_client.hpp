#pragma once
// The one WebSocket client: a client connection over TCP, with TLS for
// wss:// verified like the HTTP client's (system store or SSL_CERT_FILE,
// host name and SNI). Plain ws:// is refused unless the host is loopback,
// since what travels here (relay secrets, folder contents) must not go in
// the clear. While a read is pending the connection answers pings with a
// pong carrying the same payload, skips pongs, and answers a close frame.
//
// Thread safety: one task at a time per connection (every operation needs
// exclusive access); the connection's operations run on the executor of the
// coroutine that connected it. Cancelling a waiting operation closes the
// socket at once (a read busy answering a flood of pings would not notice
// otherwise) and leaves the connection unusable: drop it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/base/error.hpp"

namespace vellumtide::net {

struct WebSocketOptions {
  // Bounds the dial: name lookup, TCP connect, TLS and opening handshakes.
  std::chrono::milliseconds dial_timeout{30'000};
  // A larger incoming message fails the read; peers exchange messages of
  // several megabytes.
  std::uint64_t max_message_bytes = std::uint64_t{64} << 20;
  // How long `close` waits for the peer's close frame before it drops the
  // connection.
  std::chrono::milliseconds close_timeout{2'000};
};

struct WebSocketMessage {
  enum class Kind { Text, Binary };
  Kind kind = Kind::Text;
  std::string payload;
};

// `receive` found no message before its deadline; the connection is closed.
class ReceiveTimeout : public Error {
 public:
  using Error::Error;
};

class WebSocket {
 public:
  // Opens the connection: the URL is used as given (ws or wss; host, port,
  // path and query), with no extra request header. Throws Error naming the
  // failed step; operation_aborted when cancelled.
  static boost::asio::awaitable<WebSocket> connect(std::string url, WebSocketOptions options = {});

  WebSocket(WebSocket&&) noexcept;
  WebSocket& operator=(WebSocket&&) noexcept;
  ~WebSocket();  // closes the socket without a close frame

  // Each message goes out as one frame, never split.
  boost::asio::awaitable<void> send_text(std::string text);
  boost::asio::awaitable<void> send_binary(std::string bytes);

  // The next data message, whole. No value when the peer closed the
  // connection (a close frame, or the end of the stream between messages).
  // Throws ReceiveTimeout when `deadline` passes first (pings answered
  // meanwhile do not count), and Error with the transport's reason on any
  // other failure (a message larger than `max_message_bytes`, a connection
  // that ends inside a message).
  boost::asio::awaitable<std::optional<WebSocketMessage>> receive(
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  // Sends a close frame without code or reason and waits up to
  // `close_timeout` for the peer's, then drops the connection; failures are
  // ignored. The connection is unusable afterwards.
  boost::asio::awaitable<void> close();

  // "wss://host:port/path" for error texts (no query).
  const std::string& display_url() const;

 private:
  struct Impl;
  explicit WebSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellumtide::net
