#pragma once
// A WebSocket server on 127.0.0.1 (a free port) for tests: each connection
// runs the test's handler on a thread of its own, which plays the peer step
// by step with blocking calls. Serves wss:// when given a certificate.
// Destroying the server (or `join`) ends every connection and waits for the
// handlers, so what they recorded can be read safely afterwards.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vellumtide::testing {

// One accepted connection, from the server's side. Calls throw on failures
// other than the peer closing.
class WebSocketPeer {
 public:
  struct Frame {
    bool text = true;
    std::string payload;
  };

  virtual ~WebSocketPeer() = default;
  // The next data message; none once the client closed or went away.
  // Pongs received while reading are recorded (see `pongs`).
  virtual std::optional<Frame> read() = 0;
  virtual void send_text(const std::string& text) = 0;
  virtual void send_binary(const std::string& bytes) = 0;
  virtual void ping(const std::string& payload) = 0;
  virtual void pong(const std::string& payload) = 0;
  // A close frame, then waits for the client's answer.
  virtual void close() = 0;
  // Ends the TCP connection without a close frame.
  virtual void drop() = 0;
  // Bytes written as they are, below the WebSocket framing.
  virtual void send_raw(const std::string& bytes) = 0;
  // Reads and discards what comes, below the WebSocket framing (a close
  // frame goes unanswered), until the client goes away.
  virtual void ignore_until_gone() = 0;

  // The opening handshake's request: target and headers, in order.
  const std::string& target() const { return target_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  const std::vector<std::string>& pongs() const { return pongs_; }

 protected:
  std::string target_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::vector<std::string> pongs_;
};

struct WebSocketServerOptions {
  std::optional<std::filesystem::path> tls_cert;
  std::optional<std::filesystem::path> tls_key;
};

class WebSocketServer {
 public:
  using Handler = std::function<void(WebSocketPeer&)>;

  explicit WebSocketServer(Handler handler, WebSocketServerOptions options = {});
  ~WebSocketServer();
  WebSocketServer(const WebSocketServer&) = delete;
  WebSocketServer& operator=(const WebSocketServer&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:<port>", or "wss://localhost:<port>" with TLS.
  std::string url() const;
  // Connections accepted so far.
  int connections() const;
  // Waits until every handler started so far has returned.
  void join();
  // Handler failures so far ("" when none), one line each.
  std::string failures() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellumtide::testing
