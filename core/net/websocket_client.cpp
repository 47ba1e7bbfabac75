#include "core/net/websocket_client.hpp"

#include <tuple>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/system/system_error.hpp>

#include "core/base/error.hpp"
#include "core/net/detail/any_stream.hpp"
#include "core/net/detail/transport.hpp"

// g++ 12 pairs Asio's coroutine-frame operator delete with the global
// operator new and warns wrongly; the frames are allocated by Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vellumtide::net {

// Awaitable functions default it in the header: only a type without a
// destructor survives g++ 12's handling of such a default.
static_assert(std::is_trivially_destructible_v<WebSocketOptions>);

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using beast::error_code;

namespace {

using detail::kTuple;
using detail::throw_if_cancelled_else;

// An operation that the caller's cancellation does not reach by itself; see
// CloseOnCancel.
auto unbound() { return asio::as_tuple(asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable)); }

// Beast answers pings and goes on reading inside one read, so a peer that
// never stops pinging keeps the read from any point where it would notice a
// cancellation. While this lives, cancelling the caller closes the socket
// instead, which ends whatever is pending at once.
class CloseOnCancel {
 public:
  CloseOnCancel(asio::cancellation_slot slot, beast::tcp_stream& lowest) : slot_(slot) {
    if (slot_.is_connected())
      slot_.assign([&lowest](asio::cancellation_type) { lowest.close(); });
  }
  ~CloseOnCancel() {
    if (slot_.is_connected())
      slot_.clear();
  }
  CloseOnCancel(const CloseOnCancel&) = delete;
  CloseOnCancel& operator=(const CloseOnCancel&) = delete;

 private:
  asio::cancellation_slot slot_;
};

[[noreturn]] void throw_cancelled() { throw boost::system::system_error(asio::error::operation_aborted); }

// The peer went away: a close frame (answered by Beast), or the stream
// ended. A TLS peer that just drops the socket ends the stream truncated.
bool is_end_of_stream(const error_code& error) {
  return error == websocket::error::closed || error == asio::error::eof || error == ssl::error::stream_truncated ||
         error == beast::http::error::end_of_stream;
}

}  // namespace

using WebSocketStream = websocket::stream<detail::AnyStream>;

struct WebSocket::Impl {
  beast::tcp_stream& lowest() { return ws->next_layer().lowest(); }

  std::string display;
  std::chrono::milliseconds close_timeout{0};
  std::optional<ssl::context> tls;  // outlives the stream that uses it
  std::optional<WebSocketStream> ws;
};

namespace {

void configure(WebSocketStream& ws, const WebSocketOptions& options, std::chrono::milliseconds handshake_time) {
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

asio::awaitable<std::optional<WebSocketMessage>> read_message(WebSocketStream& ws,
                                                              std::optional<SteadyClock::time_point> deadline) {
  beast::tcp_stream& lowest = ws.next_layer().lowest();
  asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  // The stream's own expiry bounds every read and pong written meanwhile;
  // when it passes the socket is closed.
  if (deadline)
    lowest.expires_at(*deadline);
  beast::flat_buffer buffer;
  error_code error;
  {
    CloseOnCancel guard(cancel.slot(), lowest);
    std::tie(error, std::ignore) = co_await ws.async_read(buffer, unbound());
  }
  if (deadline && !error)
    lowest.expires_never();
  if (cancel.cancelled() != asio::cancellation_type::none)
    throw_cancelled();
  if (error && deadline && (error == beast::error::timeout || SteadyClock::now() >= *deadline))
    throw ReceiveTimeout("no message before the deadline");
  if (is_end_of_stream(error)) {
    // A close frame ends the connection cleanly wherever it comes; the
    // stream ending after part of a message is a cut, not a close.
    if (error != websocket::error::closed && (!ws.is_message_done() || buffer.size() != 0))
      throw Error("the connection ended inside a message");
    co_return std::nullopt;
  }
  if (error)
    throw_if_cancelled_else(error, error.message());
  WebSocketMessage message;
  message.kind = ws.got_text() ? WebSocketMessage::Kind::Text : WebSocketMessage::Kind::Binary;
  message.payload = beast::buffers_to_string(buffer.data());
  co_return message;
}

asio::awaitable<void> write_message(WebSocketStream& ws, bool text, std::string payload) {
  asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  ws.text(text);
  error_code error;
  {
    CloseOnCancel guard(cancel.slot(), ws.next_layer().lowest());
    std::tie(error, std::ignore) = co_await ws.async_write(asio::buffer(payload), unbound());
  }
  if (cancel.cancelled() != asio::cancellation_type::none)
    throw_cancelled();
  if (error)
    throw_if_cancelled_else(error, error.message());
}

// Sends a close frame and waits for the answer up to `timeout`; a peer that
// never answers has the connection dropped.
asio::awaitable<void> close_connection(WebSocketStream& ws, std::chrono::milliseconds timeout) {
  beast::tcp_stream& lowest = ws.next_layer().lowest();
  asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  lowest.expires_after(timeout);
  {
    CloseOnCancel guard(cancel.slot(), lowest);
    co_await ws.async_close(websocket::close_reason(), unbound());
  }
  lowest.close();
  if (cancel.cancelled() != asio::cancellation_type::none)
    throw_cancelled();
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
  impl->close_timeout = options.close_timeout;
  if (target.tls) {
    impl->tls.emplace(detail::make_client_tls_context());
    impl->ws.emplace(executor, *impl->tls);
  } else {
    impl->ws.emplace(executor);
  }
  detail::AnyStream& transport = impl->ws->next_layer();
  co_await detail::open_connection(target, transport.plain(), transport.tls(), deadline, timeout_text);

  // From here the WebSocket layer keeps its own time limits.
  impl->lowest().expires_never();
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  left = std::max(left, std::chrono::milliseconds(1));
  configure(*impl->ws, options, left);
  auto [handshake_error] = co_await impl->ws->async_handshake(target.host_header, target.path, kTuple);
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
  co_await write_message(*impl_->ws, true, std::move(text));
}

asio::awaitable<void> WebSocket::send_binary(std::string bytes) {
  co_await write_message(*impl_->ws, false, std::move(bytes));
}

asio::awaitable<std::optional<WebSocketMessage>> WebSocket::receive(std::optional<SteadyClock::time_point> deadline) {
  co_return co_await read_message(*impl_->ws, deadline);
}

asio::awaitable<void> WebSocket::close() { co_await close_connection(*impl_->ws, impl_->close_timeout); }

const std::string& WebSocket::display_url() const { return impl_->display; }

}  // namespace vellumtide::net
