#pragma once
// A trivial HTTP/1.1 server on 127.0.0.1 (a free port) that answers every
// request with one fixed reply, keeping connections alive. It runs on a
// thread of its own until destroyed. Costs next to nothing per request, so a
// client measured against it shows the client's own cost.

#include <cstdint>
#include <memory>
#include <string>

namespace vellumtide::testing {

class CannedHttpServer {
 public:
  // `body` is sent with status 200 and Content-Type application/json.
  explicit CannedHttpServer(std::string body);
  ~CannedHttpServer();
  CannedHttpServer(const CannedHttpServer&) = delete;
  CannedHttpServer& operator=(const CannedHttpServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>"
  std::string url() const;
  // Requests answered so far (any thread).
  std::uint64_t requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellumtide::testing
