#include "core/net/websocket_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/system/system_error.hpp>

#include "core/base/error.hpp"
#include "core/net/detail/transport.hpp"

// g++ 12 pairs Asio's coroutine-frame operator delete with the global
// operator new and warns wrongly; the frames are allocated by Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vellumtide::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using beast::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using detail::throw_if_cancelled_else;

// The peer went away: a close frame (answered by Beast), or the stream
// ended. A TLS peer that just drops the socket ends the stream truncated.
bool is_end_of_stream(const error_code& error) {
  return error == websocket::error::closed || error == asio::error::eof || error == ssl::error::stream_truncated ||
         error == beast::http::error::end_of_stream;
}

}  // namespace

struct WebSocket::Impl {
  using Plain = websocket::stream<beast::tcp_stream>;
  using Secure = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  beast::tcp_stream& lowest() { return secure ? beast::get_lowest_layer(*secure) : beast::get_lowest_layer(*plain); }

  std::string display;
  std::optional<ssl::context> tls;  // outlives the stream that uses it
  std::optional<Plain> plain;
  std::optional<Secure> secure;
};

namespace {

template <class Stream>
void configure(Stream& ws, const WebSocketOptions& options, std::chrono::milliseconds handshake_time) {
  websocket::stream_base::timeout timeout = websocket::stream_base::timeout::suggested(beast::role_type::client);
  timeout.handshake_timeout = handshake_time;
  ws.set_option(timeout);
  // Only the headers the protocol needs: Beast would add a User-Agent.
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
    request.erase(http::field::user_agent);
  }));
  ws.read_message_max(options.max_message_bytes);
  ws.auto_fragment(false);
}

template <class Stream>
asio::awaitable<std::optional<WebSocketMessage>> read_message(Stream& ws) {
  beast::flat_buffer buffer;
  auto [error, size] = co_await ws.async_read(buffer, kTuple);
  if (is_end_of_stream(error))
    co_return std::nullopt;
  if (error)
    throw_if_cancelled_else(error, error.message());
  WebSocketMessage message;
  message.kind = ws.got_text() ? WebSocketMessage::Kind::Text : WebSocketMessage::Kind::Binary;
  message.payload = beast::buffers_to_string(buffer.data());
  co_return message;
}

template <class Stream>
asio::awaitable<void> write_message(Stream& ws, bool text, std::string payload) {
  ws.text(text);
  auto [error, size] = co_await ws.async_write(asio::buffer(payload), kTuple);
  if (error)
    throw_if_cancelled_else(error, error.message());
}

}  // namespace

asio::awaitable<WebSocket> WebSocket::connect(std::string url, WebSocketOptions options) {
  detail::Target target = detail::parse_target(url, "ws", "wss");
  detail::require_tls_unless_loopback(target);
  SteadyClock::time_point deadline = SteadyClock::now() + options.dial_timeout;
  std::string timeout_text =
      fmt::format("dialing {} timed out after {} ms", target.display, options.dial_timeout.count());
  asio::any_io_executor executor = co_await asio::this_coro::executor;

  auto impl = std::make_unique<Impl>();
  impl->display = target.display;
  if (target.tls) {
    impl->tls.emplace(detail::make_client_tls_context());
    impl->secure.emplace(executor, *impl->tls);
  } else {
    impl->plain.emplace(executor);
  }
  co_await detail::open_connection(target, impl->plain ? &impl->plain->next_layer() : nullptr,
                                   impl->secure ? &impl->secure->next_layer() : nullptr, deadline, timeout_text);

  // From here the WebSocket layer keeps its own time limits.
  impl->lowest().expires_never();
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  left = std::max(left, std::chrono::milliseconds(1));
  error_code handshake_error;
  if (impl->secure) {
    configure(*impl->secure, options, left);
    std::tie(handshake_error) = co_await impl->secure->async_handshake(target.host_header, target.path, kTuple);
  } else {
    configure(*impl->plain, options, left);
    std::tie(handshake_error) = co_await impl->plain->async_handshake(target.host_header, target.path, kTuple);
  }
  if (handshake_error == beast::error::timeout)
    throw Error(timeout_text);
  if (handshake_error)
    throw_if_cancelled_else(handshake_error,
                            fmt::format("WebSocket handshake with {}: {}", target.display, handshake_error.message()));
  co_return WebSocket(std::move(impl));
}

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;
WebSocket::~WebSocket() = default;

asio::awaitable<void> WebSocket::send_text(std::string text) {
  if (impl_->secure)
    co_await write_message(*impl_->secure, true, std::move(text));
  else
    co_await write_message(*impl_->plain, true, std::move(text));
}

asio::awaitable<void> WebSocket::send_binary(std::string bytes) {
  if (impl_->secure)
    co_await write_message(*impl_->secure, false, std::move(bytes));
  else
    co_await write_message(*impl_->plain, false, std::move(bytes));
}

asio::awaitable<std::optional<WebSocketMessage>> WebSocket::receive() {
  // Not a conditional expression: g++ 12 destroys temporaries of a co_await
  // inside ?: twice.
  if (impl_->secure)
    co_return co_await read_message(*impl_->secure);
  co_return co_await read_message(*impl_->plain);
}

asio::awaitable<void> WebSocket::close() {
  websocket::close_reason none;
  if (impl_->secure)
    co_await impl_->secure->async_close(none, kTuple);
  else
    co_await impl_->plain->async_close(none, kTuple);
}

const std::string& WebSocket::display_url() const { return impl_->display; }

}  // namespace vellumtide::net
