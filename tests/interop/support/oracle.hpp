#pragma once
// The Node side of the interop tests: one `node oracle.mjs` child process,
// spoken to in JSON lines. Bytes cross as base64.

#include <string>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ycrdt/encoding.hpp"

namespace vellumtide::testing {

class Oracle {
 public:
  Oracle();
  ~Oracle();
  Oracle(const Oracle&) = delete;
  Oracle& operator=(const Oracle&) = delete;

  // Sends one request and returns the reply; throws when the oracle reports
  // an error or dies.
  nlohmann::json call(const nlohmann::json& request);

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffered_;
};

std::string to_b64(const ycrdt::Bytes& bytes);
ycrdt::Bytes from_b64(const std::string& text);
std::vector<std::string> to_b64(const std::vector<ycrdt::Bytes>& list);

}  // namespace vellumtide::testing
