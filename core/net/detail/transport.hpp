#pragma once
// What the HTTP and WebSocket clients share below the protocol: taking a URL
// apart, the verified TLS context, a name lookup bounded by a deadline,
// naming the peer for certificate checks, and opening the connection. Included by those two clients'
// .cpp files only, so Asio's SSL layer stays out of every other header.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/system/error_code.hpp>
#include <openssl/ssl.h>

namespace vellumtide::net::detail {

// Completion token of the operations whose error is a value to look at.
inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// Where a connection goes, taken apart once.
struct Target {
  bool tls = false;
  std::string scheme;  // lower case
  std::string host;  // IPv6 without brackets
  bool host_is_ip = false;
  std::uint16_t port = 0;
  std::string host_header;  // host, and ":port" unless it is the default
  std::string path;  // origin form: path and query
  std::string display;  // for error texts, never with the query
};

// `plain_scheme` and `tls_scheme` are the two schemes accepted ("http" and
// "https", "ws" and "wss"). Throws Error "invalid URL ...".
Target parse_target(std::string_view url, std::string_view plain_scheme, std::string_view tls_scheme);

// Throws unless the target is TLS or its host is loopback: what goes over
// these connections (tokens, secrets) must not travel in the clear.
void require_tls_unless_loopback(const Target& target);

// Control bytes as \xNN, for outside text in an error message.
std::string printable(std::string_view text);

// A client context that verifies the peer's chain against OpenSSL's default
// paths (so SSL_CERT_FILE works), TLS 1.2 or later. Throws Error.
boost::asio::ssl::context make_client_tls_context();

// Sets SNI and the name (or address) the certificate must match. Throws
// when OpenSSL refuses one of them, so a handshake never goes on checking a
// different name, or none.
void set_peer_names(SSL* handle, const Target& target);

// Why a handshake failed: the certificate's verify error when there is one.
std::string handshake_failure(const boost::system::error_code& error, SSL* handle);

// getaddrinfo cannot be cancelled, so the lookup runs as a task of its own
// and the caller stops waiting for it at the deadline or when cancelled.
// Throws Error(`timeout_text`) at the deadline, Error "resolving ..." on a
// failed lookup, and operation_aborted when cancelled.
boost::asio::awaitable<boost::asio::ip::tcp::resolver::results_type> resolve(
    const Target& target, boost::asio::any_io_executor executor, std::chrono::steady_clock::time_point deadline,
    std::string timeout_text);

// Throws operation_aborted for a cancelled operation, else Error(message).
[[noreturn]] void throw_if_cancelled_else(const boost::system::error_code& error, const std::string& message);

// Looks the target up and connects `tls`'s lowest layer (or `plain` for a
// target without TLS) before `deadline`, Nagle off, then runs the TLS client
// handshake. The stream still expires at `deadline` when this returns.
// Throws Error(`timeout_text`) at the deadline, Error "connecting to
// {host}:{port}: ..." or "TLS handshake with {host}:{port}: ...", and
// operation_aborted when cancelled.
boost::asio::awaitable<void> open_connection(const Target& target, boost::beast::tcp_stream* plain,
                                             boost::beast::ssl_stream<boost::beast::tcp_stream>* tls,
                                             std::chrono::steady_clock::time_point deadline,
                                             const std::string& timeout_text);

}  // namespace vellumtide::net::detail
