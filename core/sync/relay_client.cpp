#include "core/sync/relay_client.hpp"

#include <exception>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/error.hpp"
#include "core/net/http_client.hpp"
#include "core/runtime/task_group.hpp"

// g++ 12 pairs Asio's coroutine-frame operator delete with the global
// operator new and warns wrongly; the frames are allocated by Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vellumtide::relay_client {

namespace asio = boost::asio;
using json::Json;

namespace {

// Waits for "paired". Returns the failure instead of throwing it, so the
// race with the pairing timer below ends at the first outcome either way.
asio::awaitable<std::exception_ptr> wait_for_pairing(net::WebSocket& socket) {
  try {
    for (;;) {
      std::optional<net::WebSocketMessage> message;
      try {
        message = co_await socket.receive();
      } catch (const std::exception& e) {
        if (runtime::is_cancellation(e))
          throw;
        throw Error(fmt::format("relay socket error before pairing: {}", format_chain(e)));
      }
      if (!message)
        throw Error("relay closed before pairing");
      if (message->kind == net::WebSocketMessage::Kind::Text &&
          read_pairing_frame(message->payload) == PairingStep::Paired)
        co_return nullptr;
    }
  } catch (...) {
    co_return std::current_exception();
  }
}

}  // namespace

std::string hello_frame(std::string_view run_id, std::string_view secret) {
  // Json keeps keys sorted: role, runId, secret, type.
  Json hello = {{"type", "hello"}, {"role", "serve"}, {"runId", run_id}, {"secret", secret}};
  return hello.dump(-1, ' ', false, Json::error_handler_t::replace);
}

PairingStep read_pairing_frame(std::string_view text) {
  Json frame;
  try {
    frame = json::parse_strict(text);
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
    throw Error(fmt::format("relay refused folder serve: {}",
                            textual ? reason->get_ref<const std::string&>() : std::string("unknown")));
  }
  return PairingStep::Ignored;
}

Json parse_frame(std::string_view text) {
  try {
    return json::parse_strict(text);
  } catch (...) {
    with_context("parsing relay frame");
  }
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

  asio::steady_timer timer(co_await asio::this_coro::executor, timings.pairing_timeout);
  using namespace asio::experimental::awaitable_operators;
  std::variant<std::exception_ptr, std::monostate> outcome =
      co_await (wait_for_pairing(*socket) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1)
    throw Error(fmt::format("timed out waiting to pair with the import worker (relay {})", shown_url));
  if (std::exception_ptr failure = std::get<0>(outcome))
    std::rethrow_exception(failure);
  co_return RelayConnection(std::move(*socket));
}

asio::awaitable<void> RelayConnection::send_json(const Json& value) {
  try {
    co_await socket_.send_text(value.dump(-1, ' ', false, Json::error_handler_t::replace));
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
      co_return parse_frame(message->payload);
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
