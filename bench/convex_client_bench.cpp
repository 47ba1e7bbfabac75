// The backend call path: calls per second on one reused connection against
// the fake backend, beside the same calls against a trivial loopback server
// (the client's own cost: a regression shows there first), and the CPU cost
// of a 1 MiB `$bytes` update: encoding, building the request body, reading a
// reply of that size and decoding it. Prints one JSON object.
//
//   convex_client_bench [calls=2000] [rounds=30]

#include <chrono>
#include <iostream>
#include <string>

#include "core/backend/convex_client.hpp"
#include "core/base/crypto.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/loopback_server.hpp"

using namespace vellumtide;
using json::Json;
using SteadyClock = std::chrono::steady_clock;

namespace {

template <class Fn>
double mean_ms(int rounds, Fn&& fn) {
  fn();  // warm-up
  auto start = SteadyClock::now();
  for (int i = 0; i < rounds; ++i)
    fn();
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count() / rounds;
}

boost::asio::awaitable<void> call_repeatedly(convex_client::ConvexHttpClient client, int calls) {
  for (int i = 0; i < calls; ++i) {
    Json args = Json::object();
    args["i"] = i;
    co_await client.query("test:echo", std::move(args));
  }
}

// Calls per second through one client on one reused connection.
double calls_per_second(runtime::Runtime& rt, const std::string& url, int calls) {
  convex_client::ConvexHttpClient client(url);
  rt.block_on(client.query("test:echo", Json::object()));  // opens the connection
  auto start = SteadyClock::now();
  rt.block_on(call_repeatedly(client, calls));
  return calls / std::chrono::duration<double>(SteadyClock::now() - start).count();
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

  runtime::Runtime rt(2);
  out["calls"] = calls;
  testing::FakeBackend backend;
  int before = backend.stats()["connections"].get<int>();
  out["calls_per_second"] = calls_per_second(rt, backend.url(), calls);
  out["connections_opened"] = backend.stats()["connections"].get<int>() - before;
  testing::CannedHttpServer baseline(R"({"status":"success","value":{"i":0},"logLines":[]})");
  out["baseline_calls_per_second"] = calls_per_second(rt, baseline.url(), calls);

  std::cout << out.dump(2) << std::endl;
  return 0;
}
