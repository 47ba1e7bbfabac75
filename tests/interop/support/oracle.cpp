/*
 * Runs a Node child with its standard input and output joined to two pipes and exchanges one JSON
 * object per line with it. The constructor starts the child, call() writes a request and blocks
 * until a whole reply line has arrived, and the destructor closes the pipes and reaps the child.
 * Replies are matched to requests by order alone, so calls on one object must not overlap. The
 * free functions turn byte vectors into the base64 that the JSON carries, and back.
 */
#include "tests/interop/support/oracle.hpp"

#include <csignal>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include "core/base/encoding.hpp"

namespace vellumtide::testing {

Oracle::Oracle() {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0)
    throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0)
    throw std::runtime_error("fork failed");
  // The child drops its copies of the parent's pipe ends; holding in[1] open would keep it from
  // ever seeing end of input.
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[0]);
    ::close(in[1]);
    ::close(out[0]);
    ::close(out[1]);
    ::execl(VELLUMTIDE_NODE, "node", VELLUMTIDE_ORACLE, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  to_child_ = in[1];
  from_child_ = out[0];
}

Oracle::~Oracle() {
  if (to_child_ >= 0)
    ::close(to_child_);  // the oracle ends at end of input
  if (from_child_ >= 0)
    ::close(from_child_);
  // Waiting comes after closing the input, since the child would otherwise still be waiting for
  // requests.
  if (pid_ > 0) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

nlohmann::json Oracle::call(const nlohmann::json& request) {
  const std::string line = request.dump() + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(to_child_, line.data() + done, line.size() - done);
    if (n <= 0)
      throw std::runtime_error("writing to the oracle failed");
    done += static_cast<std::size_t>(n);
  }
  while (true) {
    // The buffer is searched before reading, as an earlier read may have brought this reply
    // already.
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      auto reply = nlohmann::json::parse(buffered_.substr(0, nl));
      buffered_.erase(0, nl + 1);
      // A reply without "ok" counts as an error. Its line is already erased, so the next call
      // starts at its own reply.
      if (!reply.value("ok", false))
        throw std::runtime_error("oracle: " + reply.value("error", std::string("?")));
      return reply;
    }
    char buf[65536];
    const ssize_t n = ::read(from_child_, buf, sizeof buf);
    if (n <= 0)
      throw std::runtime_error("the oracle closed its output");
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

std::string to_b64(const ycrdt::Bytes& bytes) {
  return encoding::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

ycrdt::Bytes from_b64(const std::string& text) {
  const std::string raw = encoding::base64_decode(text);
  return ycrdt::Bytes(raw.begin(), raw.end());
}

std::vector<std::string> to_b64(const std::vector<ycrdt::Bytes>& list) {
  std::vector<std::string> out;
  for (const auto& b : list)
    out.push_back(to_b64(b));
  return out;
}

}  // namespace vellumtide::testing
