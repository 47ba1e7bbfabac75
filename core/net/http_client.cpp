#include "core/net/http_client.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/system/system_error.hpp>
#include <openssl/ssl.h>

#include "core/net/detail/any_stream.hpp"
#include "core/net/detail/transport.hpp"

// g++ 12 pairs Asio's coroutine-frame operator delete with the global
// operator new and warns wrongly; the frames are allocated by Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vellumtide::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using beast::error_code;

namespace {

using detail::kTuple;

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

using detail::Target;
using detail::throw_if_cancelled_else;

bool is_token_char(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

void check_token(std::string_view token, std::string_view what) {
  if (token.empty() || !std::all_of(token.begin(), token.end(), [](char c) { return is_token_char(c); }))
    throw Error(fmt::format("invalid {} \"{}\"", what, token));
}

void check_header_value(const Header& header) {
  for (unsigned char c : header.value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f)
      throw Error(fmt::format("invalid value for header {}: control character", header.name));
  }
}

std::string serialize_head(const Request& request, const Target& target) {
  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", request.method, target.path, target.host_header);
  for (const Header& header : request.headers)
    head += fmt::format("{}: {}\r\n", header.name, header.value);
  bool has_body_method = request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
  if (request.body.size > 0 || has_body_method)
    head += fmt::format("Content-Length: {}\r\n", request.body.size);
  head += "\r\n";
  return head;
}

// One pooled connection: a TCP or TLS stream and the bytes read past the
// end of the last reply (none on a healthy keep-alive connection).
struct Connection {
  Connection(const asio::any_io_executor& executor, ssl::context* tls_context)
      : stream(tls_context != nullptr ? detail::AnyStream(executor, *tls_context) : detail::AnyStream(executor)) {}

  beast::tcp_stream& lowest() { return stream.lowest(); }

  // An idle HTTP connection has nothing to read; readable data or EOF means
  // the server closed it (or sent something we cannot use).
  bool looks_alive() {
    if (buffer.size() != 0 || !lowest().socket().is_open())
      return false;
    char byte = 0;
    ssize_t n = ::recv(lowest().socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  detail::AnyStream stream;
  beast::flat_buffer buffer;
  SteadyClock::time_point idle_since;
};

struct Exchange {
  enum class Phase { Write, Header, Body, Done };
  Phase phase = Phase::Done;
  error_code error;
  bool got_bytes = false;
  bool keep_alive = false;
  Response response;
};

// A reused connection that the server closed while it sat idle fails before
// any byte of a reply arrives. Sending again is safe when the write itself
// failed, or for a GET; a POST whose bytes went out may have been acted on,
// so it is not repeated (callers own their retry schedules).
bool is_stale_failure(const Exchange& exchange, std::string_view method) {
  bool resendable = exchange.phase == Exchange::Phase::Write ||
                    (exchange.phase == Exchange::Phase::Header && (method == "GET" || method == "HEAD"));
  if (!resendable || exchange.got_bytes)
    return false;
  const error_code& e = exchange.error;
  return e == http::error::end_of_stream || e == asio::error::eof || e == asio::error::connection_reset ||
         e == asio::error::broken_pipe || e == ssl::error::stream_truncated;
}

asio::awaitable<Exchange> exchange(Connection& connection, const std::string& head, const Body& body,
                                   std::uint64_t max_response_bytes) {
  detail::AnyStream& stream = connection.stream;
  Exchange out;
  out.phase = Exchange::Phase::Write;
  std::string_view first = body.size > 0 ? body.chunk(0) : std::string_view();
  if (first.size() > body.size)
    first = first.substr(0, body.size);
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(first.data(), first.size())};
  auto [write_error, written] = co_await asio::async_write(stream, buffers, kTuple);
  if (write_error) {
    out.error = write_error;
    co_return out;
  }
  for (std::uint64_t offset = first.size(); offset < body.size;) {
    std::string_view chunk = body.chunk(offset);
    if (chunk.empty())
      throw Error(fmt::format("request body ended at byte {} of {}", offset, body.size));
    chunk = chunk.substr(0, body.size - offset);
    auto [chunk_error, n] = co_await asio::async_write(stream, asio::buffer(chunk.data(), chunk.size()), kTuple);
    if (chunk_error) {
      out.error = chunk_error;
      co_return out;
    }
    offset += chunk.size();
  }

  // Interim replies (100 Continue, 103 Early Hints) carry no body and come
  // before the real one; 101 would be final, but we never ask to upgrade.
  std::optional<http::response_parser<http::string_body>> parser;
  out.phase = Exchange::Phase::Header;
  for (;;) {
    parser.emplace();
    parser->body_limit(max_response_bytes);
    auto [header_error, header_bytes] = co_await http::async_read_header(stream, connection.buffer, *parser, kTuple);
    out.got_bytes = out.got_bytes || parser->got_some();
    if (header_error) {
      out.error = header_error;
      // A Content-Length past the cap fails here, with the status known.
      if (header_error == http::error::body_limit)
        out.phase = Exchange::Phase::Body;
      out.response.status = parser->get().result_int();
      co_return out;
    }
    unsigned status = parser->get().result_int();
    if (status / 100 != 1 || status == 101)
      break;
  }
  out.phase = Exchange::Phase::Body;
  out.response.status = parser->get().result_int();
  auto [body_error, body_bytes] = co_await http::async_read(stream, connection.buffer, *parser, kTuple);
  if (body_error) {
    out.error = body_error;
    co_return out;
  }

  out.phase = Exchange::Phase::Done;
  http::response<http::string_body>& reply = parser->get();
  out.keep_alive = reply.keep_alive();
  out.response.status = reply.result_int();
  for (const auto& field : reply)
    out.response.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  out.response.body = std::move(reply.body());
  co_return out;
}


}  // namespace

Body Body::from_string(std::string bytes) {
  auto owned = std::make_shared<const std::string>(std::move(bytes));
  Body body;
  body.size = owned->size();
  body.chunk = [owned](std::uint64_t offset) -> std::string_view {
    // Chunks bound the size of each write, so a large body does not sit in
    // one socket call until the deadline.
    constexpr std::size_t kChunk = 256 * 1024;
    if (offset >= owned->size())
      return {};
    return std::string_view(*owned).substr(offset, kChunk);
  };
  return body;
}

std::optional<std::string> Response::header(std::string_view name) const {
  std::string wanted = lower(name);
  for (const Header& h : headers) {
    if (lower(h.name) == wanted)
      return h.value;
  }
  return std::nullopt;
}

struct HttpClient::Impl {
  explicit Impl(Options o) : options(o) {}

  // Loading the system certificate store is the dearest part of a client; a
  // client that only talks http to loopback never pays for it.
  ssl::context& tls_context() {
    std::call_once(tls_loaded, [this] { tls.emplace(detail::make_client_tls_context()); });
    return *tls;
  }

  std::unique_ptr<Connection> checkout(const std::string& key) {
    std::lock_guard lock(mutex);
    auto it = idle.find(key);
    if (it == idle.end())
      return nullptr;
    auto& list = it->second;
    SteadyClock::time_point now = SteadyClock::now();
    while (!list.empty()) {
      std::unique_ptr<Connection> connection = std::move(list.back());
      list.pop_back();
      if (now - connection->idle_since < options.idle_timeout && connection->looks_alive())
        return connection;
    }
    return nullptr;
  }

  void checkin(const std::string& key, std::unique_ptr<Connection> connection) {
    connection->idle_since = SteadyClock::now();
    std::lock_guard lock(mutex);
    auto& list = idle[key];
    // Drop the oldest first: it is the likeliest to have been closed.
    if (list.size() >= options.max_idle_per_host)
      list.erase(list.begin());
    list.push_back(std::move(connection));
  }

  asio::awaitable<std::unique_ptr<Connection>> connect(const Target& target, const asio::any_io_executor& executor,
                                                       SteadyClock::time_point deadline,
                                                       std::chrono::milliseconds timeout);

  Options options;
  std::once_flag tls_loaded;
  std::optional<ssl::context> tls;
  mutable std::mutex mutex;
  std::unordered_map<std::string, std::vector<std::unique_ptr<Connection>>> idle;
};

namespace {

std::string timeout_text(const Target& target, std::chrono::milliseconds timeout) {
  return fmt::format("request to {} timed out after {} ms", target.display, timeout.count());
}

}  // namespace

asio::awaitable<std::unique_ptr<Connection>> HttpClient::Impl::connect(const Target& target,
                                                                       const asio::any_io_executor& executor,
                                                                       SteadyClock::time_point deadline,
                                                                       std::chrono::milliseconds timeout) {
  auto connection = std::make_unique<Connection>(executor, target.tls ? &tls_context() : nullptr);
  co_await detail::open_connection(target, connection->stream.plain(), connection->stream.tls(), deadline,
                                   timeout_text(target, timeout));
  co_return connection;
}

HttpClient::HttpClient(Options options) : impl_(std::make_shared<Impl>(options)) {}
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(const HttpClient&) = default;
HttpClient& HttpClient::operator=(const HttpClient&) = default;

const Options& HttpClient::options() const { return impl_->options; }

std::size_t HttpClient::idle_connections() const {
  std::lock_guard lock(impl_->mutex);
  std::size_t count = 0;
  for (const auto& [key, list] : impl_->idle)
    count += list.size();
  return count;
}

asio::awaitable<Response> HttpClient::send(Request request) const {
  std::shared_ptr<Impl> impl = impl_;  // the pool outlives this request
  Target target = detail::parse_target(request.url, "http", "https");
  detail::require_tls_unless_loopback(target);
  check_token(request.method, "method");
  for (const Header& header : request.headers) {
    check_token(header.name, "header name");
    check_header_value(header);
  }

  std::chrono::milliseconds timeout = request.timeout.value_or(impl->options.timeout);
  std::uint64_t max_response_bytes = request.max_response_bytes.value_or(impl->options.max_response_bytes);
  SteadyClock::time_point deadline = SteadyClock::now() + timeout;
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Sockets belong to one io_context; a client used from two never mixes them.
  std::string key = fmt::format("{}://{}:{}@{}", target.tls ? "https" : "http", target.host, target.port,
                                static_cast<const void*>(&asio::query(executor, asio::execution::context)));
  std::string head = serialize_head(request, target);

  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Connection> connection = attempt == 0 ? impl->checkout(key) : nullptr;
    bool reused = connection != nullptr;
    if (!connection)
      connection = co_await impl->connect(target, executor, deadline, timeout);

    connection->lowest().expires_at(deadline);
    Exchange result = co_await exchange(*connection, head, request.body, max_response_bytes);
    if (result.phase == Exchange::Phase::Done) {
      if (result.keep_alive)
        impl->checkin(key, std::move(connection));
      co_return std::move(result.response);
    }
    if (reused && attempt == 0 && is_stale_failure(result, request.method))
      continue;
    if (result.error == beast::error::timeout)
      throw Error(timeout_text(target, timeout));
    if (result.phase == Exchange::Phase::Body) {
      if (result.error == asio::error::operation_aborted)
        throw boost::system::system_error(result.error);
      if (result.error == http::error::body_limit)
        throw BodyError(result.response.status,
                        fmt::format("reply body larger than the limit of {} bytes", max_response_bytes));
      throw BodyError(result.response.status, result.error.message());
    }
    std::string_view doing = result.phase == Exchange::Phase::Write ? "sending request to" : "reading response from";
    throw_if_cancelled_else(result.error, fmt::format("{} {}: {}", doing, target.display, result.error.message()));
  }
}

bool is_loopback_host(std::string_view host) {
  if (lower(host) == "localhost")
    return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  error_code error;
  asio::ip::address address = asio::ip::make_address(std::string(host), error);
  return !error && address.is_loopback();
}

std::string reason_phrase(unsigned status) {
  http::status known = http::int_to_status(status);
  if (known == http::status::unknown)
    return {};
  return std::string(http::obsolete_reason(known));
}

std::string redact_url(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  // "scheme://user:password@host/...": the user-info goes too.
  std::size_t authority = url.find("://");
  if (authority == std::string_view::npos)
    return std::string(url);
  authority += 3;
  std::size_t authority_end = std::min(url.find('/', authority), url.size());
  std::size_t at = url.substr(authority, authority_end - authority).rfind('@');
  if (at == std::string_view::npos)
    return std::string(url);
  return std::string(url.substr(0, authority)) + std::string(url.substr(authority + at + 1));
}

}  // namespace vellumtide::net
