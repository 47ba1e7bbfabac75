#include "core/sync/relay_client.hpp"

#include <chrono>
#include <exception>
#include <type_traits>

#include "core/base/error.hpp"
#include "core/base/json_repeated_keys.hpp"
#include "core/base/text.hpp"
#include "core/net/http_client.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/task_group.hpp"

// g++ 12 pairs Asio's coroutine-frame operator delete with the global
// operator new and warns wrongly; the frames are allocated by Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vellumtide::relay_client {

// Awaitable functions default it in the header: only a type without a
// destructor survives g++ 12's handling of such a default.
static_assert(std::is_trivially_destructible_v<Timings>);

namespace asio = boost::asio;
using json::Json;

namespace {

// Frames up to this size are parsed where they arrive; larger ones on the
// blocking pool, so that a frame of tens of megabytes does not hold a runtime
// thread for the time its parse takes; a cancel stops that parse.
constexpr std::size_t kInlineParseBytes = 64 * 1024;

template <class Parse>
asio::awaitable<std::invoke_result_t<Parse&, std::string_view, std::stop_token>> parse_off_runtime(std::string text,
                                                                                                  Parse parse) {
  if (text.size() <= kInlineParseBytes)
    co_return parse(text, std::stop_token());
  auto work = [text = std::move(text), parse](std::stop_token stop) { return parse(text, std::move(stop)); };
  co_return co_await runtime::run_blocking(std::move(work));
}

// Waits for "paired" until `deadline`. The transport enforces the deadline,
// so a relay that keeps the read busy (a flood of pings) cannot outlast it.
asio::awaitable<void> wait_for_pairing(net::WebSocket& socket, std::chrono::steady_clock::time_point deadline,
                                       const std::string& shown_url) {
  for (;;) {
    std::optional<net::WebSocketMessage> message;
    try {
      message = co_await socket.receive(deadline);
    } catch (const net::ReceiveTimeout&) {
      throw Error(fmt::format("timed out waiting to pair with the import worker (relay {})", shown_url));
    } catch (const std::exception& e) {
      if (runtime::is_cancellation(e))
        throw;
      throw Error(fmt::format("relay socket error before pairing: {}", format_chain(e)));
    }
    if (!message)
      throw Error("relay closed before pairing");
    if (message->kind == net::WebSocketMessage::Kind::Text &&
        co_await parse_off_runtime(std::move(message->payload), &read_pairing_frame) == PairingStep::Paired)
      co_return;
  }
}

}  // namespace

std::string hello_frame(std::string_view run_id, std::string_view secret) {
  // Json keeps keys sorted: role, runId, secret, type.
  Json hello = {{"type", "hello"}, {"role", "serve"}, {"runId", run_id}, {"secret", secret}};
  return hello.dump();  // invalid UTF-8 throws: nothing goes out altered
}

PairingStep read_pairing_frame(std::string_view text, std::stop_token stop) {
  Json frame;
  try {
    frame = json::parse_strict(text, {.stop = std::move(stop)});
  } catch (const std::exception&) {
    return PairingStep::Ignored;
  }
  if (!frame.is_object())
    return PairingStep::Ignored;
  auto type = frame.find("type");
  if (type == frame.end() || !type->is_string())
    return PairingStep::Ignored;
  const std::string& kind = type->get_ref<const std::string&>();
  if (kind == "paired")
    return PairingStep::Paired;
  if (kind == "error") {
    auto reason = frame.find("reason");
    bool textual = reason != frame.end() && reason->is_string();
    // The reason is the relay's text: cut and escaped before it reaches logs.
    throw Error(fmt::format("relay refused folder serve: {}",
                            textual ? text::error_excerpt(reason->get_ref<const std::string&>())
                                    : std::string("unknown")));
  }
  return PairingStep::Ignored;
}

RepeatedKeyFrame::RepeatedKeyFrame(std::string repeat, Json value)
    : Error("parsing relay frame", std::make_exception_ptr(Error(std::move(repeat)))), value_(std::move(value)) {}

Json parse_frame(std::string_view text, std::stop_token stop) {
  std::string repeat;
  Json value;
  try {
    value = json::parse_strict_keeping_first(text, repeat, {.stop = std::move(stop)});
  } catch (...) {
    with_context("parsing relay frame");
  }
  if (!repeat.empty())
    throw RepeatedKeyFrame(std::move(repeat), std::move(value));
  return value;
}

asio::awaitable<RelayConnection> RelayConnection::connect_serve(std::string url, std::string run_id,
                                                                std::string secret, Timings timings,
                                                                net::WebSocketOptions options) {
  // Signed relay URLs may carry credentials in their query.
  std::string shown_url = net::redact_url(url);
  std::optional<net::WebSocket> socket;
  try {
    socket.emplace(co_await net::WebSocket::connect(std::move(url), options));
  } catch (const std::exception& e) {
    if (runtime::is_cancellation(e))
      throw;
    with_context("dialing relay {}", shown_url);
  }

  try {
    co_await socket->send_text(hello_frame(run_id, secret));
  } catch (const std::exception& e) {
    if (runtime::is_cancellation(e))
      throw;
    with_context("sending relay hello");
  }

  co_await wait_for_pairing(*socket, std::chrono::steady_clock::now() + timings.pairing_timeout, shown_url);
  co_return RelayConnection(std::move(*socket));
}

asio::awaitable<void> RelayConnection::send_json(const Json& value) {
  try {
    // Text that is not UTF-8 fails here rather than reaching the peer altered.
    co_await socket_.send_text(value.dump());
  } catch (const std::exception& e) {
    if (runtime::is_cancellation(e))
      throw;
    with_context("sending relay frame");
  }
}

asio::awaitable<std::optional<Json>> RelayConnection::recv_json() {
  for (;;) {
    std::optional<net::WebSocketMessage> message;
    try {
      message = co_await socket_.receive();
    } catch (const std::exception& e) {
      if (runtime::is_cancellation(e))
        throw;
      throw Error(fmt::format("relay socket error: {}", format_chain(e)));
    }
    if (!message)
      co_return std::nullopt;
    if (message->kind == net::WebSocketMessage::Kind::Text)
      co_return co_await parse_off_runtime(std::move(message->payload), &parse_frame);
  }
}

asio::awaitable<void> RelayConnection::close(RelayConnection connection) {
  try {
    co_await connection.socket_.close();
  } catch (const std::exception& e) {
    if (runtime::is_cancellation(e))
      throw;
    // A failed close changes nothing: the socket goes either way.
  }
}

}  // namespace vellumtide::relay_client
