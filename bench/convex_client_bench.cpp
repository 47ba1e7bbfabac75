// The backend call path: calls per second on one reused connection against
// the fake backend (started here from the source tree), and the CPU cost of
// a 1 MiB `$bytes` update: encoding, building the request body, reading a
// reply of that size and decoding it. Prints one JSON object.
//
//   convex_client_bench [calls=2000] [rounds=30]

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <string>

#include "core/backend/convex_client.hpp"
#include "core/base/crypto.hpp"
#include "core/net/http_client.hpp"
#include "core/runtime/runtime.hpp"

extern char** environ;

using namespace vellumtide;
using json::Json;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Runs the fake backend until destroyed.
class Backend {
 public:
  Backend() {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw Error("pipe failed");
    std::string script = std::string(VELLUMTIDE_SOURCE_DIR) + "/tests/fake-backend/server.js";
    char node[] = "node";
    char* argv[] = {node, script.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    int rc = ::posix_spawnp(&pid_, "node", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    if (rc != 0)
      throw Error("cannot start node");
    std::string line;
    char c = 0;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 20'000) > 0 && ::read(out[0], &c, 1) == 1)
      line += c;
    ::close(out[0]);
    if (line.rfind("listening ", 0) != 0)
      throw Error("fake backend did not start");
    url_ = "http://127.0.0.1:" + line.substr(10, line.size() - 11);
  }
  ~Backend() {
    ::close(stdin_);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& url() const { return url_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string url_;
};

template <class Fn>
double mean_ms(int rounds, Fn&& fn) {
  fn();  // warm-up
  auto start = SteadyClock::now();
  for (int i = 0; i < rounds; ++i)
    fn();
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count() / rounds;
}

int connections(runtime::Runtime& rt, const net::HttpClient& http, const std::string& url) {
  net::Request request;
  request.url = url + "/_control/stats";
  return Json::parse(rt.block_on(http.send(request)).body)["connections"].get<int>();
}

boost::asio::awaitable<void> call_repeatedly(convex_client::ConvexHttpClient client, int calls) {
  for (int i = 0; i < calls; ++i) {
    Json args = Json::object();
    args["i"] = i;
    co_await client.query("test:echo", std::move(args));
  }
}

}  // namespace

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::stoi(argv[1]) : 2000;
  int rounds = argc > 2 ? std::stoi(argv[2]) : 30;
  constexpr std::size_t kUpdateSize = 1 << 20;
  std::string update = crypto::random_bytes(kUpdateSize);
  Json out;

  // CPU cost of the 1 MiB payload on the call path.
  Json encoded;
  out["encode_bytes_ms"] = mean_ms(rounds, [&] { encoded = convex_client::ConvexHttpClient::encode_bytes(update); });
  std::string body;
  out["build_request_body_ms"] = mean_ms(rounds, [&] {
    Json args = {{"docId", "doc_1"}, {"update", convex_client::ConvexHttpClient::encode_bytes(update)}};
    Json request = {{"args", Json::array({std::move(args)})}, {"format", "convex_encoded_json"}, {"path", "updates:append"}};
    body = request.dump(-1, ' ', false, Json::error_handler_t::replace);
  });
  // A getBytes-sized reply: parse, then decode its `$bytes`.
  std::string reply = Json{{"status", "success"}, {"value", {{"bytes", encoded}, {"seq", 42}}}}.dump();
  out["read_reply_ms"] = mean_ms(rounds, [&] {
    Json value = json::parse_strict(reply)["value"];
    if (convex_client::ConvexHttpClient::decode_bytes(value["bytes"]).size() != kUpdateSize)
      throw Error("decode mismatch");
  });
  out["decode_bytes_ms"] = mean_ms(rounds, [&] { convex_client::ConvexHttpClient::decode_bytes(encoded); });
  out["payload_bytes"] = kUpdateSize;
  out["request_body_bytes"] = body.size();

  // Calls per second on one reused connection.
  Backend backend;
  runtime::Runtime rt(2);
  convex_client::ConvexHttpClient client(backend.url());
  net::HttpClient control;
  int before = connections(rt, control, backend.url());
  rt.block_on(client.query("test:echo", Json::object()));  // opens the connection
  auto start = SteadyClock::now();
  rt.block_on(call_repeatedly(client, calls));
  double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  out["calls"] = calls;
  out["calls_per_second"] = calls / seconds;
  out["connections_opened"] = connections(rt, control, backend.url()) - before;

  std::cout << out.dump(2) << std::endl;
  return 0;
}
