/*
 * Starts the Node server as a child process, learns its port from the first line it prints, and
 * then drives it over HTTP. Requests go through control(), which runs the object's own io_context
 * until the reply is in, so calls block. The log helpers each fetch the whole log again and filter
 * it here.
 */
#include "tests/support/fake_backend.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/base/crypto.hpp"

extern char** environ;

namespace vellumtide::testing {

namespace {

// Reads until a newline arrives, with one deadline for the whole wait rather than one for each
// read. Anything read after the newline is dropped.
std::string read_first_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      throw Error("fake backend did not report its port in time");
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, which decides whether to
    // give up.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
      continue;
    char buffer[256];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0)
      throw Error("fake backend exited before reporting its port");
    line.append(buffer, static_cast<std::size_t>(n));
  }
  return line.substr(0, line.find('\n'));
}

}  // namespace

FakeBackend::FakeBackend(FakeBackendOptions options) : tls_(options.tls_cert.has_value()) {
  int in[2];
  int out[2];
  // Close-on-exec keeps the parent's pipe ends out of the child; a copy of its stdin write end
  // there would stop it from ever seeing end of input.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
    throw fs_util::os_error("pipe");
  stdin_ = fs_util::UniqueFd(in[1]);
  stdout_ = fs_util::UniqueFd(out[0]);
  fs_util::UniqueFd child_in(in[0]);
  fs_util::UniqueFd child_out(out[1]);

  std::string script = std::string(VELLUMTIDE_SOURCE_DIR) + "/tests/fake-backend/server.js";
  std::vector<std::string> args{"node", script, "--memory", "--port", "0"};
  if (options.tls_cert) {
    args.insert(args.end(), {"--tls-cert", options.tls_cert->string(), "--tls-key", options.tls_key->string()});
  }
  // These pointers refer into args, which must not change until the spawn is done.
  std::vector<char*> argv;
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copies, so descriptors 0 and 1 survive the exec.
  posix_spawn_file_actions_adddup2(&actions, child_in.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, child_out.get(), 1);
  int rc = ::posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // posix_spawnp returns its error code instead of setting errno.
    errno = rc;
    throw fs_util::os_error("starting node for the fake backend");
  }
  child_in = fs_util::UniqueFd();
  // With the parent's copy of the write end closed, a server that exits early gives end of file at
  // once instead of a wait for the deadline.
  child_out = fs_util::UniqueFd();

  std::string line = read_first_line(stdout_.get(), std::chrono::seconds(20));
  constexpr std::string_view kPrefix = "listening ";
  if (line.rfind(kPrefix, 0) != 0)
    throw Error(fmt::format("fake backend said \"{}\"", line));
  // "listening 4321" leaves "4321" after the ten-character prefix.
  port_ = static_cast<std::uint16_t>(std::stoi(line.substr(kPrefix.size())));
  http_.emplace();
}

FakeBackend::~FakeBackend() {
  // The client goes first, while the server still runs; then stdin closes, and the wait after the
  // signal reaps the process so no zombie is left.
  http_.reset();
  stdin_ = fs_util::UniqueFd();
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string FakeBackend::url() const {
  return tls_ ? fmt::format("https://localhost:{}", port_) : fmt::format("http://127.0.0.1:{}", port_);
}

// The body is sent for methods other than GET and ignored for GET.
json::Json FakeBackend::control(std::string_view method, std::string_view path, const json::Json& body) {
  net::Request request;
  request.method = std::string(method);
  request.url = url() + std::string(path);
  if (method != "GET") {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = net::Body::from_string(body.dump());
  }
  // A finished run() leaves the context stopped, and without a restart the next run() would return
  // without doing the work.
  io_.restart();
  auto future = boost::asio::co_spawn(io_, http_->send(std::move(request)), boost::asio::use_future);
  io_.run();
  // Rethrows whatever the send threw.
  net::Response response = future.get();
  // Integer division keeps the first digit: 201 gives 2 and passes, 404 gives 4 and throws.
  if (response.status / 100 != 2)
    throw Error(fmt::format("fake backend {} {}: HTTP {}: {}", method, path, response.status, response.body));
  return json::Json::parse(response.body);
}

json::Json FakeBackend::session(std::int64_t exp_seconds) {
  return control("POST", "/_control/session", {{"expSeconds", exp_seconds}});
}

json::Json FakeBackend::calls_to(std::string_view function_path) {
  json::Json out = json::Json::array();
  for (const json::Json& entry : log()) {
    // Entries whose path is not a string are skipped.
    if (entry["path"].is_string() && entry["path"].get<std::string>() == function_path)
      out.push_back(entry);
  }
  return out;
}

void FakeBackend::seed_token_workspace(std::string_view token, const json::Json& design_systems) {
  const json::Json api_token = {{"_id", "tok1"},
                                {"workspaceId", "w1"},
                                {"scopes", {"bundle:publish"}},
                                {"secretHash", crypto::sha256_hex(token)}};
  control("POST", "/_control/directory",
          {{"workspaces", {{{"_id", "w1"}, {"name", "W"}, {"slug", "w"}}}},
           {"tokens", json::Json::array({api_token})},
           {"designSystems", design_systems}});
}

std::vector<json::Json> FakeBackend::args_of(std::string_view function_path) {
  std::vector<json::Json> out;
  // The logged body is itself JSON text, so it is parsed a second time to reach the first element
  // of "args".
  for (const json::Json& entry : calls_to(function_path))
    out.push_back(json::Json::parse(entry["body"].get<std::string>())["args"][0]);
  return out;
}

std::vector<std::string> FakeBackend::requests() {
  std::vector<std::string> out;
  for (const json::Json& entry : log()) {
    if (entry["path"].is_string()) {
      out.push_back(entry["path"]);
    } else {
      const std::string url = entry["url"];
      // "/upload?token=x" becomes "/upload"; with no '?' find gives npos and the whole URL is
      // kept.
      out.push_back(url.substr(0, url.find('?')));
    }
  }
  return out;
}

}  // namespace vellumtide::testing
