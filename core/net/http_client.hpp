#pragma once
// The one HTTP(S) client. Copies share a keep-alive connection pool keyed by
// (scheme, host, port) and one TLS context, so hundreds of engines polling
// one backend reuse a few connections instead of paying a handshake per
// call. Certificates are checked against OpenSSL's default paths (so
// SSL_CERT_FILE works), with the host name and SNI set. Plain http:// is
// refused unless the host is loopback, so bearer tokens never travel in the
// clear.
//
// Thread safety: any number of tasks on any threads may call `send` on one
// client or its copies at once; each request holds its connection alone.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/error.hpp"

namespace vellumtide::net {

struct Header {
  std::string name;
  std::string value;
};

// A request body handed out in chunks, so a large upload is written straight
// from where it lives. `chunk(offset)` returns the bytes starting at offset
// (non-empty while offset < size); it is asked again from 0 when the request
// is resent on a fresh connection.
struct Body {
  std::uint64_t size = 0;
  std::function<std::string_view(std::uint64_t offset)> chunk;

  // Takes ownership of the bytes; chunks are views into them.
  static Body from_string(std::string bytes);
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;  // sent in this order after Host
  Body body;
  // Replaces the client's total time-out for this request.
  std::optional<std::chrono::milliseconds> timeout;
  // Replaces the client's reply body cap for this request.
  std::optional<std::uint64_t> max_response_bytes;
};

struct Response {
  unsigned status = 0;
  std::vector<Header> headers;
  std::string body;

  // First header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

struct Options {
  // Bounds the whole request: connecting, sending, waiting and reading.
  std::chrono::milliseconds timeout{30'000};
  // Idle pooled connections older than this are closed instead of reused.
  std::chrono::milliseconds idle_timeout{90'000};
  // Hundreds of engines poll one backend; each idle connection kept saves a
  // handshake on the next poll.
  std::size_t max_idle_per_host = 512;
  // A larger reply body fails with BodyError; requests may lower it.
  std::uint64_t max_response_bytes = std::uint64_t{256} << 20;
};

// Thrown when the status and headers of a reply arrived but its body could
// not be read; callers that report the two differently catch it.
class BodyError : public Error {
 public:
  BodyError(unsigned status, const std::string& message) : Error(message), status_(status) {}
  unsigned status() const { return status_; }

 private:
  unsigned status_;
};

class HttpClient {
 public:
  explicit HttpClient(Options options = {});
  ~HttpClient();
  HttpClient(const HttpClient&);
  HttpClient& operator=(const HttpClient&);

  // Sends one request and reads the whole reply, whatever its status.
  // Interim 1xx replies are skipped. Throws Error on an invalid or refused URL, connection, TLS or I/O
  // failure and time-out; BodyError when only the body failed. Runs on the
  // awaiting coroutine's executor.
  boost::asio::awaitable<Response> send(Request request) const;

  const Options& options() const;
  // Connections currently idle in the shared pool (all hosts).
  std::size_t idle_connections() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// 127.0.0.0/8, ::1 and "localhost" (any letter case).
bool is_loopback_host(std::string_view host);

// The standard reason phrase of a status ("Payload Too Large"), empty when
// the status is unknown.
std::string reason_phrase(unsigned status);

// The URL without user-info, query and fragment, for error texts: signed
// URLs carry their credentials in the query, others in the user-info.
std::string redact_url(std::string_view url);

}  // namespace vellumtide::net
