/*
 * Runs a blocking WebSocket server with one accept thread and one thread per connection. The
 * accept loop hands each socket to a session, which does the TLS handshake if configured, answers
 * the upgrade request and calls the test's handler with a Peer wrapped around the stream. A mutex
 * guards the count, descriptors, threads and failure text that the accept loop, the sessions and
 * the test share. Teardown calls shutdown on the descriptors, so that blocked calls return and the
 * threads can be joined.
 */
#include "tests/support/websocket_server.hpp"

#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

namespace vellumtide::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// One implementation for plain and TLS streams. next_layer() is the TCP socket or the TLS stream,
// so under wss the raw calls skip the WebSocket framing but still pass through encryption.
template <class Stream>
class Peer final : public WebSocketPeer {
 public:
  explicit Peer(Stream& ws) : ws_(ws) {
    // 256 << 20 is 268,435,456 bytes (256 MiB), well above Beast's default limit.
    ws_.read_message_max(std::uint64_t{256} << 20);
    // Keeps a sent message in one frame, whatever its size.
    ws_.auto_fragment(false);
    // Beast calls this from within a read on the handler's own thread, so pongs_ needs no lock. It
    // captures this, so the Peer must outlive the reads on ws_.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong)
        pongs_.emplace_back(payload);
    });
  }

  void accept(beast::flat_buffer& buffer) {
    http::request<http::string_body> request;
    // Read as ordinary HTTP first, so that the target and headers can be kept; the accept below
    // then answers this parsed request instead of reading one itself.
    http::read(ws_.next_layer(), buffer, request);
    target_ = std::string(request.target());
    for (const auto& field : request)
      headers_.emplace_back(std::string(field.name_string()), std::string(field.value()));
    ws_.accept(request);
  }

  std::optional<Frame> read() override {
    beast::flat_buffer buffer;
    beast::error_code error;
    ws_.read(buffer, error);
    // A client that refuses a frame closes at once; Beast's close reply and
    // teardown then find the socket gone (broken pipe, not connected): gone
    // all the same.
    if (error == websocket::error::closed || error == asio::error::eof || error == ssl::error::stream_truncated ||
        error == asio::error::connection_reset || error == asio::error::broken_pipe ||
        error == asio::error::not_connected)
      return std::nullopt;
    if (error)
      throw beast::system_error(error);
    return Frame{ws_.got_text(), beast::buffers_to_string(buffer.data())};
  }

  void send_text(const std::string& text) override {
    ws_.text(true);
    ws_.write(asio::buffer(text));
  }

  void send_binary(const std::string& bytes) override {
    ws_.binary(true);
    ws_.write(asio::buffer(bytes));
  }

  // ping_data holds at most 125 bytes, the limit for a control frame's payload.
  void ping(const std::string& payload) override { ws_.ping(websocket::ping_data(payload.c_str())); }
  void pong(const std::string& payload) override { ws_.pong(websocket::ping_data(payload.c_str())); }

  void close() override {
    beast::error_code error;
    ws_.close(websocket::close_code::normal, error);
  }

  void drop() override {
    beast::error_code error;
    // Only shut down: the server closes the descriptor when the handler ends.
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, error);
  }

  void send_raw(const std::string& bytes) override { asio::write(ws_.next_layer(), asio::buffer(bytes)); }

  void ignore_until_gone() override {
    char sink[4096];
    beast::error_code error;
    // End of stream counts as an error here, so a client that closes normally ends the loop too.
    while (!error)
      ws_.next_layer().read_some(asio::buffer(sink), error);
  }

 private:
  Stream& ws_;
};

}  // namespace

struct WebSocketServer::Impl {
  Impl(Handler h, const WebSocketServerOptions& options)
      : handler(std::move(h)), acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    port = acceptor.local_endpoint().port();
    // The certificate decides whether the server speaks TLS; tls_key must then be set as well.
    if (options.tls_cert) {
      tls.emplace(ssl::context::tls_server);
      tls->use_certificate_chain_file(options.tls_cert->string());
      tls->use_private_key_file(options.tls_key->string(), ssl::context::pem);
    }
  }

  void accept_loop() {
    for (;;) {
      tcp::socket socket(io);
      beast::error_code error;
      acceptor.accept(socket, error);
      // Checking stopping as well ends the loop when a connection is accepted just as the server
      // is being destroyed.
      if (error || stopping)
        return;
      std::lock_guard lock(mutex);
      ++accepted;
      // Listed before the session thread starts, so that ForgetFd finds the entry when the session
      // ends.
      open_fds.push_back(socket.native_handle());
      sessions.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  // Declared after the stream it names, so the descriptor is forgotten
  // before it is closed (and its number reused).
  struct ForgetFd {
    Impl& impl;
    int fd;
    ~ForgetFd() {
      std::lock_guard lock(impl.mutex);
      std::erase(impl.open_fds, fd);
    }
  };

  void serve(tcp::socket socket) {
    int fd = socket.native_handle();
    try {
      beast::flat_buffer buffer;
      if (tls) {
        websocket::stream<ssl::stream<tcp::socket>> ws(std::move(socket), *tls);
        ForgetFd forget{*this, fd};
        ws.next_layer().handshake(ssl::stream_base::server);
        run(ws, buffer);
      } else {
        websocket::stream<tcp::socket> ws(std::move(socket));
        ForgetFd forget{*this, fd};
        run(ws, buffer);
      }
    } catch (const std::exception& e) {
      // A failed handshake, upgrade or handler ends this connection alone. An exception leaving
      // the thread's function would terminate the process.
      std::lock_guard lock(mutex);
      failure_lines += std::string(e.what()) + "\n";
    }
  }

  template <class Stream>
  void run(Stream& ws, beast::flat_buffer& buffer) {
    Peer<Stream> peer(ws);
    peer.accept(buffer);
    handler(peer);
  }

  void join_sessions() {
    // The threads are moved out under the lock but joined without it, because a session that is
    // ending needs the mutex to forget its descriptor. Sessions accepted after the swap are not
    // waited for.
    std::vector<std::thread> running;
    {
      std::lock_guard lock(mutex);
      running.swap(sessions);
    }
    for (std::thread& t : running)
      t.join();
  }

  Handler handler;
  asio::io_context io;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::optional<ssl::context> tls;
  std::atomic<bool> stopping{false};
  std::thread accept_thread;

  mutable std::mutex mutex;  // guards the four below
  int accepted = 0;
  std::vector<int> open_fds;
  std::vector<std::thread> sessions;
  std::string failure_lines;
};

WebSocketServer::WebSocketServer(Handler handler, WebSocketServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), options)) {
  impl_->accept_thread = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

WebSocketServer::~WebSocketServer() {
  // Set before the shutdown, so that the accept loop sees it once woken.
  impl_->stopping = true;
  // Wakes the blocking accept and every blocking read of a handler.
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  impl_->accept_thread.join();
  {
    // The accept thread has ended, so no descriptor can be added after this pass. The sockets are
    // only shut down here; each session closes its own.
    std::lock_guard lock(impl_->mutex);
    for (int fd : impl_->open_fds)
      ::shutdown(fd, SHUT_RDWR);
  }
  impl_->join_sessions();
}

std::uint16_t WebSocketServer::port() const { return impl_->port; }

std::string WebSocketServer::url() const {
  // With TLS the URL has a host name, which a verifying client compares with the certificate.
  return impl_->tls ? fmt::format("wss://localhost:{}", impl_->port) : fmt::format("ws://127.0.0.1:{}", impl_->port);
}

int WebSocketServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

// Only waits and shuts nothing down: a handler blocked on a client that stays connected keeps this
// call blocked too.
void WebSocketServer::join() { impl_->join_sessions(); }

std::string WebSocketServer::failures() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->failure_lines;
}

}  // namespace vellumtide::testing
