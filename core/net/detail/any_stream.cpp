/*
 * Forwards reads, writes and closing to the one transport that the constructor created, TCP or
 * TLS; each operation picks it by testing `tls_`.
 */
#include "core/net/detail/any_stream.hpp"

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>

// g++ 12 pairs Asio's handler memory's operator delete with the global
// operator new and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vellumtide::net::detail {

AnyStream::AnyStream(const executor_type& executor) : plain_(std::make_unique<boost::beast::tcp_stream>(executor)) {}

AnyStream::AnyStream(const executor_type& executor, boost::asio::ssl::context& tls)
    : tls_(std::make_unique<Tls>(executor, tls)) {}

// A moved-from stream holds neither transport, so it may only be assigned to or destroyed:
// lowest() would dereference null.
AnyStream::AnyStream(AnyStream&&) noexcept = default;
AnyStream& AnyStream::operator=(AnyStream&&) noexcept = default;
AnyStream::~AnyStream() = default;

// Timeouts and the socket live in this TCP layer for both transports.
boost::beast::tcp_stream& AnyStream::lowest() { return tls_ ? boost::beast::get_lowest_layer(*tls_) : *plain_; }

void AnyStream::start_read_some(const BufferList<boost::asio::mutable_buffer>& buffers, IoHandler handler) {
  if (tls_)
    tls_->async_read_some(buffers, std::move(handler));
  else
    plain_->async_read_some(buffers, std::move(handler));
}

void AnyStream::start_write_some(const BufferList<boost::asio::const_buffer>& buffers, IoHandler handler) {
  if (tls_)
    tls_->async_write_some(buffers, std::move(handler));
  else
    plain_->async_write_some(buffers, std::move(handler));
}

// Closes the socket without a TLS shutdown; the error is dropped, so callers cannot learn of a
// failure.
void AnyStream::close() {
  boost::system::error_code ignored;
  lowest().socket().close(ignored);
}

}  // namespace vellumtide::net::detail
