#pragma once
// Runs tests/fake-backend (Node) on a free loopback port for the lifetime of
// the object and talks to its control API. The process exits when this
// object is destroyed, and also if the test process dies (its standard input
// closes).

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/base/fs_util.hpp"
#include "core/base/json.hpp"
#include "core/net/http_client.hpp"

namespace vellumtide::testing {

struct FakeBackendOptions {
  // Serve HTTPS with this certificate and key; the control client then needs
  // SSL_CERT_FILE to trust it, set before construction.
  std::optional<std::filesystem::path> tls_cert;
  std::optional<std::filesystem::path> tls_key;
};

class FakeBackend {
 public:
  explicit FakeBackend(FakeBackendOptions options = {});
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>", or "https://localhost:<port>" with TLS.
  std::string url() const;

  // One control request; throws unless it answers 2xx. Returns the JSON reply.
  json::Json control(std::string_view method, std::string_view path, const json::Json& body = json::Json::object());

  json::Json log() { return control("GET", "/_control/log"); }
  json::Json stats() { return control("GET", "/_control/stats"); }
  // Queues a scripted reply (see server.js for the keys).
  void script(const json::Json& entry) { control("POST", "/_control/script", entry); }
  void configure(const json::Json& config) { control("POST", "/_control/config", config); }
  // A fresh session: {"token": access JWT, "refreshToken": ...}; access
  // token expiry `exp_seconds` from now.
  json::Json session(std::int64_t exp_seconds = 24 * 3600);
  // Log entries of requests to one function path, oldest first.
  json::Json calls_to(std::string_view function_path);
  // The directory reset to workspace "w1" with one API token (id "tok1",
  // scope `bundle:publish`) whose secret is `token`, and these design-system
  // rows.
  void seed_token_workspace(std::string_view token, const json::Json& design_systems = json::Json::array());
  // The argument objects of those requests.
  std::vector<json::Json> args_of(std::string_view function_path);
  // Every request, oldest first: its function path, or its URL path without
  // the query (an upload URL's one-time token).
  std::vector<std::string> requests();

 private:
  bool tls_ = false;
  pid_t pid_ = -1;
  fs_util::UniqueFd stdin_;
  fs_util::UniqueFd stdout_;
  std::uint16_t port_ = 0;
  boost::asio::io_context io_;  // declared before http_: pooled sockets die first
  std::optional<net::HttpClient> http_;
};

}  // namespace vellumtide::testing
