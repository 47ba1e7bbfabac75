#pragma once
// A TCP or TLS byte stream behind one type. Beast's HTTP and WebSocket
// operations over it are compiled once instead of once per transport, and
// the transports' own operations (TLS records, timeouts, the socket) once
// for every caller, since each receives a type-erased handler: that is
// most of what the two clients cost to compile.

#include <array>
#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

namespace vellumtide::net::detail {

// The first buffers of a sequence that hold bytes; a read or write of some
// is free to use only those (Asio's sockets take at most 64).
template <class Buffer>
class BufferList {
 public:
  template <class Sequence>
  explicit BufferList(const Sequence& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers), end = boost::asio::buffer_sequence_end(buffers);
         it != end && count_ < items_.size(); ++it) {
      Buffer buffer(*it);
      if (buffer.size() != 0)
        items_[count_++] = buffer;
    }
  }
  const Buffer* begin() const { return items_.data(); }
  const Buffer* end() const { return items_.data() + count_; }

 private:
  std::array<Buffer, 16> items_{};
  std::size_t count_ = 0;
};

// A type-erased read or write handler that keeps its executor as an
// any_io_executor: Beast posts completions to it, which Boost 1.81's
// any_completion_executor cannot take.
class IoHandler {
 public:
  using Erased = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using executor_type = boost::asio::any_io_executor;
  using cancellation_slot_type = Erased::cancellation_slot_type;
  using allocator_type = Erased::allocator_type;

  template <class Handler>
  IoHandler(Handler&& handler, const executor_type& fallback)
      : executor_(boost::asio::get_associated_executor(handler, fallback)), handler_(std::forward<Handler>(handler)) {}

  executor_type get_executor() const noexcept { return executor_; }
  cancellation_slot_type get_cancellation_slot() const noexcept { return handler_.get_cancellation_slot(); }
  allocator_type get_allocator() const noexcept { return handler_.get_allocator(); }

  void operator()(boost::system::error_code error, std::size_t bytes) { std::move(handler_)(error, bytes); }

 private:
  executor_type executor_;
  Erased handler_;
};

class AnyStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using Tls = boost::beast::ssl_stream<boost::beast::tcp_stream>;

  explicit AnyStream(const executor_type& executor);
  AnyStream(const executor_type& executor, boost::asio::ssl::context& tls);
  AnyStream(AnyStream&&) noexcept;
  AnyStream& operator=(AnyStream&&) noexcept;
  ~AnyStream();

  executor_type get_executor() { return lowest().get_executor(); }
  boost::beast::tcp_stream& lowest();
  // Exactly one of the two is set.
  boost::beast::tcp_stream* plain() { return plain_.get(); }
  Tls* tls() { return tls_.get(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const BufferList<boost::asio::mutable_buffer>& list) {
          start_read_some(list, IoHandler(std::move(handler), get_executor()));
        },
        token, BufferList<boost::asio::mutable_buffer>(buffers));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const BufferList<boost::asio::const_buffer>& list) {
          start_write_some(list, IoHandler(std::move(handler), get_executor()));
        },
        token, BufferList<boost::asio::const_buffer>(buffers));
  }

  void close();

 private:
  void start_read_some(const BufferList<boost::asio::mutable_buffer>& buffers, IoHandler handler);
  void start_write_some(const BufferList<boost::asio::const_buffer>& buffers, IoHandler handler);

  std::unique_ptr<boost::beast::tcp_stream> plain_;
  std::unique_ptr<Tls> tls_;
};

// Beast's customisation points, found by argument-dependent lookup.
inline void beast_close_socket(AnyStream& stream) { stream.close(); }

// The WebSocket closing handshake's end: the TLS shutdown, then the TCP one.
// Not type-erased: the teardown posts to its handler's executor, which
// Asio's type-erased handler's executor cannot take here.
template <class Handler>
void async_teardown(boost::beast::role_type role, AnyStream& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  if (AnyStream::Tls* tls = stream.tls())
    async_teardown(role, *tls, std::forward<Handler>(handler));
  else
    async_teardown(role, *stream.plain(), std::forward<Handler>(handler));
}

}  // namespace vellumtide::net::detail
