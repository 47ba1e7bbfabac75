/*
 * Answers HTTP requests with one prepared response from a single background thread. The
 * constructor binds the port, builds the reply, queues the accept coroutine and then starts the
 * thread that runs the io_context; each accepted socket gets a serve coroutine on that same
 * thread. The coroutines can therefore share the reply without a lock, while the request count is
 * atomic because callers read it from other threads.
 */
#include "tests/support/loopback_server.hpp"

#include <atomic>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vellumtide::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct CannedHttpServer::Impl {
  explicit Impl(std::string body)
      : acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}), port(acceptor.local_endpoint().port()) {
    reply.result(http::status::ok);
    reply.set(http::field::content_type, "application/json");
    reply.body() = std::move(body);
    reply.keep_alive(true);
    // Sets Content-Length from the body, so it has to follow the body's assignment.
    reply.prepare_payload();
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::flat_buffer buffer;
    constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
    for (;;) {
      http::request<http::string_body> request;
      auto [read_error, n] = co_await http::async_read(socket, buffer, request, tuple);
      if (read_error)
        co_return;
      auto [write_error, m] = co_await http::async_write(socket, reply, tuple);
      if (write_error)
        co_return;
      // Counted after the write, so a client may hold its reply a moment before the count shows
      // it.
      ++answered;
    }
  }

  asio::awaitable<void> accept() {
    for (;;) {
      auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (error)
        co_return;
      socket.set_option(tcp::no_delay(true));
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  asio::io_context io;
  tcp::acceptor acceptor;
  std::uint16_t port;
  http::response<http::string_body> reply;
  std::atomic<std::uint64_t> answered{0};
  std::thread thread;
};

CannedHttpServer::CannedHttpServer(std::string body) : impl_(std::make_unique<Impl>(std::move(body))) {
  // Queued before the thread starts: run() returns at once when it has no work.
  asio::co_spawn(impl_->io, impl_->accept(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

CannedHttpServer::~CannedHttpServer() {
  // stop() makes run() return with connections still open. The join must come before impl_ is
  // destroyed, because the thread uses it.
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t CannedHttpServer::port() const { return impl_->port; }

std::string CannedHttpServer::url() const { return fmt::format("http://127.0.0.1:{}", port()); }

std::uint64_t CannedHttpServer::requests() const { return impl_->answered.load(); }

}  // namespace vellumtide::testing
