/*
 * Turns a URL into a Target and opens a TCP or TLS connection to it before a deadline.
 * parse_target comes first, since its host and port feed the lookup, the certificate check and the
 * error texts; open_connection then runs lookup, connect and handshake in turn. Failures and
 * timeouts are thrown as Error, while cancellation stays a system_error with operation_aborted, so
 * callers can tell them apart. require_tls_unless_loopback is a separate step that open_connection
 * does not take.
 */
#include "core/net/detail/transport.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>
#include <openssl/x509v3.h>

#include "core/base/error.hpp"
#include "core/net/http_client.hpp"
#include "core/runtime/notify.hpp"
#include "core/runtime/race.hpp"

// g++ 12 pairs Asio's coroutine-frame operator delete with the global
// operator new and warns wrongly; the frames are allocated by Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vellumtide::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The parameter is unsigned because std::tolower is undefined for negative values, which a plain
  // char may hold.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

// Splits the URL and derives the texts built from it. With https, host "Example.com", port 8443
// and target "/a?b=1", `host` is "example.com", `host_header` is "example.com:8443", `path` is
// "/a?b=1" and `display` ends in "/a".
Target parse_target(std::string_view url, std::string_view plain_scheme, std::string_view tls_scheme) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed)
    throw Error(fmt::format("invalid URL \"{}\": {}", redact_url(url), parsed.error().message()));
  const boost::urls::url_view& u = *parsed;

  Target target;
  target.scheme = lower(u.scheme());
  if (target.scheme == tls_scheme)
    target.tls = true;
  else if (target.scheme != plain_scheme)
    throw Error(fmt::format("invalid URL \"{}\": unsupported scheme \"{}\"", redact_url(url), target.scheme));

  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      target.host = u.host_address();
      target.host_is_ip = true;
      break;
    case boost::urls::host_type::ipv6:
      // Stored without brackets, the form that the resolver and the certificate check take;
      // `bracketed` puts them back for the texts.
      target.host = u.host_ipv6_address().to_string();
      target.host_is_ip = true;
      break;
    case boost::urls::host_type::name:
      target.host = lower(u.host_name());
      break;
    // Other host types leave `host` empty, which the test below rejects.
    default:
      break;
  }
  if (target.host.empty())
    throw Error(fmt::format("invalid URL \"{}\": no host", redact_url(url)));

  target.port = target.tls ? 443 : 80;
  // A colon with no digits after it keeps the default port. port_number() gives 0 both for "0" and
  // for a number that does not fit 16 bits, so one test covers both.
  if (u.has_port() && !u.port().empty()) {
    if (u.port_number() == 0)
      throw Error(fmt::format("invalid URL \"{}\": bad port", redact_url(url)));
    target.port = u.port_number();
  }
  bool default_port = target.port == (target.tls ? 443 : 80);
  std::string bracketed = u.host_type() == boost::urls::host_type::ipv6 ? "[" + target.host + "]" : target.host;
  target.host_header = default_port ? bracketed : fmt::format("{}:{}", bracketed, target.port);

  target.path = std::string(u.encoded_target());
  // A URL without a path may still have a query: "?x=1" becomes "/?x=1", as an HTTP request line
  // needs the slash.
  if (target.path.empty() || target.path.front() != '/')
    target.path.insert(0, "/");
  // Assembled from parts, so user info and query stay out of it; the port is written even when it
  // is the default.
  target.display = fmt::format("{}://{}:{}{}", target.scheme, printable(bracketed), target.port, u.encoded_path());
  return target;
}

void require_tls_unless_loopback(const Target& target) {
  if (!target.tls && !is_loopback_host(target.host))
    throw Error(fmt::format("refusing plain {}:// to {}: credentials would travel unencrypted; use {}://",
                            target.scheme, printable(target.host), target.scheme == "ws" ? "wss" : "https"));
}

// A host name is stored percent-decoded and may hold control bytes; a line feed comes out as
// "\x0a" and cannot split a message. Bytes from 0x80 up pass unchanged.
std::string printable(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f)
      out += fmt::format("\\x{:02x}", c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

ssl::context make_client_tls_context() {
  ssl::context tls(ssl::context::tls_client);
  error_code error;
  // OpenSSL's default paths honour SSL_CERT_FILE and SSL_CERT_DIR.
  tls.set_default_verify_paths(error);
  if (error)
    throw Error(fmt::format("loading the system certificate store: {}", error.message()));
  // OpenSSL clients do not verify by default: without this the handshake would accept any
  // certificate.
  tls.set_verify_mode(ssl::verify_peer);
  if (SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION) != 1)
    throw Error("setting the lowest TLS version failed");
  return tls;
}

void set_peer_names(SSL* handle, const Target& target) {
  // Each setter can fail (a host with a NUL byte, an address OpenSSL cannot
  // read); going on would verify against a different name, or none.
  X509_VERIFY_PARAM* param = SSL_get0_param(handle);
  // "*.example.com" still matches, but a wildcard within a label, such as "f*.example.com", does
  // not.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  bool names_set = false;
  // An address is compared with the certificate's IP entries and is not sent as the server name,
  // since that TLS extension carries only DNS names.
  if (target.host_is_ip) {
    names_set = X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str()) == 1;
  } else {
    names_set = X509_VERIFY_PARAM_set1_host(param, target.host.data(), target.host.size()) == 1 &&
                SSL_set_tlsext_host_name(handle, target.host.c_str()) == 1;
  }
  if (!names_set)
    throw Error(fmt::format("TLS handshake with {}:{}: cannot check the certificate against this host name",
                            printable(target.host), target.port));
}

// Prefers the verification result, which names the cause, such as an expired certificate, over the
// handshake's general error.
std::string handshake_failure(const error_code& error, SSL* handle) {
  if (long verify = SSL_get_verify_result(handle); verify != X509_V_OK)
    return fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verify));
  return error.message();
}

// Runs the lookup in a coroutine of its own, because a system lookup already under way cannot be
// interrupted. At the deadline the caller leaves and the lookup ends later, unobserved.
asio::awaitable<tcp::resolver::results_type> resolve(const Target& target, asio::any_io_executor executor,
                                                     std::chrono::steady_clock::time_point deadline,
                                                     std::string timeout_text) {
  // Owned jointly by both coroutines, so a late lookup still writes to live memory.
  struct Lookup {
    std::mutex mutex;
    bool done = false;  // guarded by mutex, with the two below
    error_code error;
    tcp::resolver::results_type results;
    runtime::Notify finished;
  };
  auto lookup = std::make_shared<Lookup>();
  // The lambda takes parameters instead of captures: it is destroyed with this statement, while
  // its coroutine frame keeps the parameters.
  asio::co_spawn(
      executor,
      [](std::shared_ptr<Lookup> lookup, std::string host, std::string port) -> asio::awaitable<void> {
        tcp::resolver resolver(co_await asio::this_coro::executor);
        auto [error, results] = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
        {
          std::lock_guard lock(lookup->mutex);
          lookup->done = true;
          lookup->error = error;
          lookup->results = std::move(results);
        }
        lookup->finished.notify_one();
      }(lookup, target.host, std::to_string(target.port)),
      asio::detached);

  asio::steady_timer timer(executor, deadline);
  co_await runtime::race(lookup->finished.notified(), timer.async_wait(asio::use_awaitable));
  // Fetched before locking, so no co_await happens while the mutex is held.
  asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  std::lock_guard lock(lookup->mutex);
  // `done` decides, not the race's winner: a result that arrives together with the deadline is
  // still used.
  if (!lookup->done) {
    if (cancel.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
    throw Error(std::move(timeout_text));
  }
  if (lookup->error)
    throw Error(fmt::format("resolving {}: {}", printable(target.host), lookup->error.message()));
  co_return lookup->results;
}

// Never returns normally.
void throw_if_cancelled_else(const error_code& error, const std::string& message) {
  if (error == asio::error::operation_aborted)
    throw boost::system::system_error(error);
  throw Error(message);
}

// Needs one of `plain` and `tls` to be non-null; `tls` wins if both are.
asio::awaitable<void> open_connection(const Target& target, beast::tcp_stream* plain,
                                      beast::ssl_stream<beast::tcp_stream>* tls,
                                      std::chrono::steady_clock::time_point deadline, const std::string& timeout_text) {
  beast::tcp_stream& stream = tls != nullptr ? beast::get_lowest_layer(*tls) : *plain;
  tcp::resolver::results_type endpoints = co_await resolve(target, stream.get_executor(), deadline, timeout_text);
  // Covers connect and handshake alike and is still set on return, so the caller has to replace it
  // before later operations.
  stream.expires_at(deadline);
  auto [connect_error, endpoint] = co_await stream.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  if (connect_error == beast::error::timeout)
    throw Error(timeout_text);
  if (connect_error)
    throw_if_cancelled_else(connect_error, fmt::format("connecting to {}:{}: {}", printable(target.host), target.port,
                                                       connect_error.message()));
  stream.socket().set_option(tcp::no_delay(true));
  if (tls == nullptr)
    co_return;

  SSL* handle = tls->native_handle();
  // Has to precede the handshake, during which the certificate is checked against these names.
  set_peer_names(handle, target);
  auto [handshake_error] = co_await tls->async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (handshake_error == beast::error::timeout)
    throw Error(timeout_text);
  if (handshake_error)
    throw_if_cancelled_else(handshake_error, fmt::format("TLS handshake with {}:{}: {}", printable(target.host),
                                                         target.port, handshake_failure(handshake_error, handle)));
}

}  // namespace vellumtide::net::detail
