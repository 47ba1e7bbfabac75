#include "cli/browser_login.hpp"

#include <openssl/crypto.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "cli/waits/wait_interrupt.hpp"
#include "core/backend/convex_client.hpp"
#include "core/base/error.hpp"
#include "core/base/shown.hpp"
#include "core/base/text.hpp"
#include "core/platform/opener.hpp"
#include "core/runtime/notify.hpp"
#include "core/runtime/race.hpp"
#include "core/runtime/sleep.hpp"
#include "core/runtime/task_group.hpp"
#include "core/state/pkce.hpp"

namespace vellumtide::cli {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kRequestBuffer = 8192;
// What a peer may still send after its reply, read and dropped so that
// closing does not reset the connection under the reply.
constexpr std::size_t kDrainBytes = 64 * 1024;

constexpr std::string_view kSignedIn = "Signed in. You can close this tab and return to your terminal.";

// What one request means for the wait.
struct Verdict {
  enum class Ends { No, Ticket, WithoutState, OtherSession };
  unsigned status = 400;
  std::string_view message = "Bad request.";
  Ends ends = Ends::No;
  std::string ticket;
};

// The state compared without a timing signal on how much of it matched.
bool same_state(std::string_view given, std::string_view expected) {
  return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

// `request`: the bytes read, or none after a read error or the deadline.
Verdict judge(const std::optional<std::string>& request, std::string_view expected_state) {
  if (!request)
    return {};
  std::string text = text::from_utf8_lossy(*request);
  std::string_view line = text;
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r'))
    line.remove_suffix(1);
  std::vector<std::string_view> words = text::split_whitespace(line);
  if (words.size() < 2 || words[0] != "GET")
    return {};
  std::string_view target = words[1];
  std::size_t question = target.find('?');
  std::string_view path = target.substr(0, question);
  std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  if (path != "/callback")
    return {.status = 404, .message = "Not found."};

  std::optional<std::string> ticket = query_param(query, "ticket");
  std::optional<std::string> state = query_param(query, "state");
  if (!state)
    return {.message = "Incomplete sign-in callback.", .ends = Verdict::Ends::WithoutState};
  if (!ticket || !same_state(*state, expected_state))
    return {.message = "This sign-in link isn't for this terminal.", .ends = Verdict::Ends::OtherSession};
  return {.status = 200, .message = kSignedIn, .ends = Verdict::Ends::Ticket, .ticket = std::move(*ticket)};
}

// The outcome of the wait, set once by the first request that decides it.
// Connection tasks on any thread may offer one.
class Decision {
 public:
  void offer(Verdict verdict) {
    {
      std::lock_guard lock(mutex_);
      if (verdict_)
        return;
      verdict_ = std::move(verdict);
    }
    decided_.notify_one();
  }
  asio::awaitable<void> decided() { co_await decided_.notified(); }
  Verdict take() {
    std::lock_guard lock(mutex_);
    return std::move(*verdict_);
  }

 private:
  std::mutex mutex_;
  std::optional<Verdict> verdict_;
  runtime::Notify decided_;
};

// Reads until a line feed, the peer's end of sending, or a full buffer.
asio::awaitable<std::optional<std::string>> read_request_head(tcp::socket& connection) {
  std::string buffer(kRequestBuffer, '\0');
  std::size_t used = 0;
  while (used < buffer.size()) {
    auto [error, n] = co_await connection.async_read_some(asio::buffer(buffer.data() + used, buffer.size() - used),
                                                           kTuple);
    bool line_feed = std::memchr(buffer.data() + used, '\n', n) != nullptr;
    used += n;
    if (error == asio::error::eof || line_feed)
      break;
    if (error)
      co_return std::nullopt;
  }
  buffer.resize(used);
  co_return buffer;
}

asio::awaitable<void> drain(tcp::socket& connection) {
  char sink[4096];
  std::size_t total = 0;
  while (total < kDrainBytes) {
    auto [error, n] = co_await connection.async_read_some(asio::buffer(sink), kTuple);
    if (error)
      co_return;
    total += n;
  }
}

// Connections open now, lingering ones included; each holds one seat from
// its accept until its socket closes, so the cap bounds descriptors, not
// only the connections still being answered.
class Seats {
 public:
  explicit Seats(std::size_t cap) : cap_(cap) {}
  bool take() {
    std::size_t open = open_.load();
    do {
      if (open >= cap_)
        return false;
    } while (!open_.compare_exchange_weak(open, open + 1));
    return true;
  }
  void give_back() { open_.fetch_sub(1); }

 private:
  std::size_t cap_;
  std::atomic<std::size_t> open_{0};
};

struct Seat {
  std::shared_ptr<Seats> seats;
  explicit Seat(std::shared_ptr<Seats> s) : seats(std::move(s)) {}
  Seat(Seat&& other) noexcept : seats(std::move(other.seats)) {}
  Seat(const Seat&) = delete;
  Seat& operator=(const Seat&) = delete;
  Seat& operator=(Seat&&) = delete;
  ~Seat() {
    if (seats)
      seats->give_back();
  }
};

// Reads what the peer still sends, so that closing does not reset the
// connection under a reply it has not read yet; bounded in bytes and time.
// The seat goes back once the socket has closed.
asio::awaitable<void> linger_close(tcp::socket connection, std::chrono::steady_clock::duration limit,
                                   [[maybe_unused]] Seat seat) {
  try {
    co_await runtime::race(drain(connection), runtime::sleep_for(limit));
  } catch (const std::exception&) {
    // cancelled: close now
  }
  boost::system::error_code ignored;
  connection.close(ignored);
}

asio::awaitable<void> serve_connection(tcp::socket connection, std::string expected_state,
                                       std::shared_ptr<Decision> decision, CallbackLimits limits, Seat seat) {
  auto read = co_await runtime::race(read_request_head(connection), runtime::sleep_for(limits.read_deadline));
  std::optional<std::string> request;
  if (read.index() == 0)
    request = std::move(std::get<0>(read));
  Verdict verdict = judge(request, expected_state);
  request.reset();

  co_await runtime::race(respond(connection, verdict.status, verdict.message),
                         runtime::sleep_for(limits.read_deadline));
  if (verdict.ends != Verdict::Ends::No)
    decision->offer(std::move(verdict));
  // Outside the group: the wait may end now, and this connection's reply
  // must still reach its browser.
  auto executor = connection.get_executor();
  asio::co_spawn(executor, linger_close(std::move(connection), limits.linger, std::move(seat)), asio::detached);
}

// Out of descriptors or memory for the moment: the pending connection stays
// queued and a later accept can take it once something has closed.
bool accept_can_retry(const boost::system::error_code& error) {
  return error == boost::system::errc::too_many_files_open ||
         error == boost::system::errc::too_many_files_open_in_system ||
         error == boost::system::errc::no_buffer_space || error == boost::system::errc::not_enough_memory ||
         error == asio::error::connection_aborted;
}

[[noreturn]] void throw_accept_error(const boost::system::error_code& error) {
  if (error == asio::error::operation_aborted)
    throw boost::system::system_error(error);
  try {
    throw Error(error.message());
  } catch (...) {
    with_context("accepting the callback");
  }
}

asio::awaitable<void> accept_connections(tcp::acceptor& listener, std::string expected_state,
                                         std::shared_ptr<Decision> decision, CallbackLimits limits,
                                         runtime::TaskGroup& connections) {
  auto seats = std::make_shared<Seats>(limits.max_connections);
  while (true) {
    auto [error, connection] = co_await listener.async_accept(kTuple);
    if (error && accept_can_retry(error)) {
      co_await runtime::sleep_for(limits.accept_retry_pause);
      continue;
    }
    if (error)
      throw_accept_error(error);
    if (!seats->take())
      continue;  // closed unanswered as it goes out of scope
    Seat seat(seats);
    connections.spawn(serve_connection(std::move(connection), expected_state, decision, limits, std::move(seat)));
  }
}

tcp::acceptor bind_listener(const asio::any_io_executor& executor, std::uint16_t port) {
  tcp::acceptor listener(executor);
  boost::system::error_code error;
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  listener.open(endpoint.protocol(), error);
  // A fixed port is used again on a retry: without this the last callback's
  // connection, closed from this side, holds it in TIME_WAIT for a minute.
  // A port with a live listener is still refused.
  if (!error)
    listener.set_option(asio::socket_base::reuse_address(true), error);
  if (!error)
    listener.bind(endpoint, error);
  if (!error)
    listener.listen(asio::socket_base::max_listen_connections, error);
  if (!error)
    return listener;
  try {
    throw Error(error.message());
  } catch (...) {
    if (port != 0)
      with_context("binding 127.0.0.1:{} for the sign-in callback — is it already in use?", port);
    with_context("binding a loopback port for the sign-in callback");
  }
}

void show_url(std::ostream& out, std::string_view heading, std::string_view url) {
  out << heading << "\n\n  " << url << "\n\n" << std::flush;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// The callback's ticket, or none once the wait limit has passed. Says it
// waits only when it does: Ctrl-C is heard from then on.
asio::awaitable<void> wait_for_ticket(tcp::acceptor& listener, std::string state, const BrowserLoginOptions& options,
                                      std::ostream& out, std::optional<std::string>& ticket) {
  out << "Waiting for the browser… (Ctrl-C to cancel)\n" << std::flush;
  auto waited = co_await runtime::race(wait_for_callback(listener, std::move(state), options.callback),
                                       runtime::sleep_for(options.wait_limit));
  if (waited.index() == 0)
    ticket = std::move(std::get<0>(waited));
}

}  // namespace

std::optional<std::string> query_param(std::string_view query, std::string_view key) {
  for (std::string_view part : text::split(query, "&")) {
    std::size_t equals = part.find('=');
    if (equals == std::string_view::npos || part.substr(0, equals) != key)
      continue;
    std::string_view value = part.substr(equals + 1);
    std::string bytes;
    bytes.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
      char c = value[i];
      if (c == '+') {
        bytes.push_back(' ');
      } else if (c == '%' && i + 2 < value.size() && hex_value(value[i + 1]) >= 0 && hex_value(value[i + 2]) >= 0) {
        bytes.push_back(static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2])));
        i += 2;
      } else {
        bytes.push_back(c);
      }
    }
    return text::from_utf8_lossy(bytes);
  }
  return std::nullopt;
}

std::string response_bytes(unsigned status, std::string_view message) {
  std::string_view reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Bad Request";
  std::string body = fmt::format(
      "<!doctype html><meta charset=utf-8><title>Vellumtide</title><body style=\"font:16px/1.5 "
      "-apple-system,system-ui,sans-serif;display:grid;place-items:center;height:100vh;margin:0\"><p>{}</p>",
      message);
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, reason, body.size(), body);
}

asio::awaitable<void> respond(tcp::socket& connection, unsigned status, std::string_view message) {
  std::string bytes = response_bytes(status, message);
  co_await asio::async_write(connection, asio::buffer(bytes), kTuple);
  boost::system::error_code ignored;
  connection.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<std::string> wait_for_callback(tcp::acceptor& listener, std::string expected_state,
                                               CallbackLimits limits) {
  auto decision = std::make_shared<Decision>();
  runtime::TaskGroup connections(co_await asio::this_coro::executor);
  // Ends with the decision, or throws (accept failure, cancellation); the
  // group's destructor cancels the connections still open either way.
  co_await runtime::race(accept_connections(listener, expected_state, decision, limits, connections),
                         decision->decided());
  connections.cancel();

  Verdict verdict = decision->take();
  switch (verdict.ends) {
    case Verdict::Ends::WithoutState:
      throw Error("The browser came back without a ticket. Re-run `vellumtide login`.");
    case Verdict::Ends::OtherSession:
      throw Error("The browser came back with a sign-in for a different session. Re-run `vellumtide login`.");
    default:
      co_return std::move(verdict.ticket);
  }
}

asio::awaitable<auth::StoredAuth> sign_in_via_browser(std::string deployment_url, std::string site_url,
                                                      std::uint16_t port, bool open_browser,
                                                      BrowserLoginOptions options) {
  std::ostream& out = options.out ? *options.out : std::cout;
  std::ostream& err = options.err ? *options.err : std::cerr;
  auto executor = co_await asio::this_coro::executor;

  tcp::acceptor listener = bind_listener(executor, port);
  std::string redirect = fmt::format("http://127.0.0.1:{}/callback", listener.local_endpoint().port());
  std::string state = pkce::random_token();
  std::string verifier = pkce::random_token();
  std::string url = pkce::handoff_url(site_url, state, pkce::pkce_challenge(verifier), redirect);

  if (open_browser) {
    out << "Opening your browser to sign in…\n" << std::flush;
    std::function<asio::awaitable<void>(std::string)> open = platform::open_url;
    if (options.open_url)
      open = options.open_url;
    std::string failure;
    try {
      co_await open(url);
    } catch (const std::exception& e) {
      failure = format_chain(e);
    }
    if (!failure.empty()) {
      err << "Could not open a browser automatically (" << text::shown(failure, text::kExcerptLimit) << ").\n"
          << std::flush;
      show_url(out, "Open this URL to continue:", url);
    }
  } else {
    show_url(out, "Open this URL to continue signing in:", url);
  }

  std::optional<std::string> ticket;
  co_await stop_at_interrupt(wait_for_ticket(listener, std::move(state), options, out, ticket),
                             "Interrupted: stopped waiting for the browser; you are not signed in.\n");
  listener.close();
  if (!ticket) {
    throw Error(fmt::format(
        "Timed out after {}s waiting for the browser. Re-run `vellumtide login`, or sign in with a password: "
        "`vellumtide login --email <{}>`.",
        options.wait_limit.count(), kExampleEmail));
  }

  convex_client::ConvexHttpClient client(deployment_url);
  convex_client::SignInResult result;
  try {
    result = co_await client.redeem_desktop_ticket(std::move(*ticket), std::move(verifier));
  } catch (...) {
    with_context("redeeming the sign-in ticket");
  }
  if (!result.tokens)
    throw Error("sign-in returned no tokens for the redeemed ticket");
  co_return auth::StoredAuth{
      .deployment_url = client.base_url(),
      .token = std::move(result.tokens->token),
      .refresh_token = std::move(result.tokens->refresh_token),
  };
}

}  // namespace vellumtide::cli
