// Folder serving end to end: the session obtains its grant from the fake
// backend and pairs on the fake backend's relay, and a scripted agent on the
// relay's other side drives it, politely (plan, chunks, commit) and not.

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/backend/convex_client.hpp"
#include "core/base/crypto.hpp"
#include "core/base/encoding.hpp"
#include "core/base/fs_util.hpp"
#include "core/net/websocket_client.hpp"
#include "core/runtime/runtime.hpp"
#include "core/serve/folder_apply.hpp"
#include "core/serve/folder_session.hpp"
#include "tests/support/budget.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/temp.hpp"
#include "tests/unit/serve/serve_fixture.hpp"

namespace vellumtide::folder_serve {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ServedFolder;
using testing::TempHome;

constexpr std::string_view kRun = "run-e2e";

// The agent's end of the relay: pairs as "agent" for the run, then
// exchanges JSON frames.
class Agent {
 public:
  static asio::awaitable<Agent> pair(std::string relay_url) {
    net::WebSocketOptions options;
    options.max_message_bytes = std::uint64_t{128} << 20;
    net::WebSocket socket = co_await net::WebSocket::connect(relay_url, options);
    co_await socket.send_text(fmt::format(R"({{"type":"hello","role":"agent","runId":"{}"}})", kRun));
    Agent agent(std::move(socket));
    Json paired = co_await agent.next();
    if (paired.value("type", "") != "paired")
      throw Error("relay did not pair: " + paired.dump());
    co_return agent;
  }

  asio::awaitable<Json> next() {
    auto message = co_await socket_.receive(std::chrono::steady_clock::now() + 60s);
    if (!message)
      throw Error("the relay closed the agent's connection");
    co_return json::parse_strict(message->payload);
  }
  // The next reply; std::nullopt when the other side went away.
  asio::awaitable<std::optional<Json>> next_or_end() {
    auto message = co_await socket_.receive(std::chrono::steady_clock::now() + 60s);
    if (!message)
      co_return std::nullopt;
    co_return json::parse_strict(message->payload);
  }
  asio::awaitable<void> send(const Json& value) { co_await socket_.send_text(value.dump()); }
  asio::awaitable<void> send_raw(std::string text) { co_await socket_.send_text(std::move(text)); }
  asio::awaitable<void> close() { co_await socket_.close(); }

 private:
  explicit Agent(net::WebSocket socket) : socket_(std::move(socket)) {}
  net::WebSocket socket_;
};

std::string relay_url(const testing::FakeBackend& backend) {
  return fmt::format("ws://127.0.0.1:{}/relay/{}", backend.port(), kRun);
}

convex_client::ConvexHttpClient signed_in_client(testing::FakeBackend& backend) {
  convex_client::ConvexHttpClient client(backend.url());
  client.with_token(backend.session().at("token").get<std::string>());
  return client;
}

struct ApplyExchange {
  Json manifest;
  Json plan_reply;
  Json commit_reply;
};

// The agent of a component apply: plan, the body in two chunks, commit.
asio::awaitable<ApplyExchange> polite_agent(std::string url, std::string before, std::string after) {
  ApplyExchange out;
  Agent agent = co_await Agent::pair(url);
  out.manifest = co_await agent.next();
  Json file = Json::object();
  file["rel"] = "src/Button.tsx";
  file["sha256Before"] = crypto::sha256_hex(before);
  file["sha256After"] = crypto::sha256_hex(after);
  file["bytes"] = after.size();
  Json plan = Json::object();
  plan["type"] = "apply_plan";
  plan["id"] = "plan-1";
  plan["files"] = Json::array({file});
  co_await agent.send(plan);
  out.plan_reply = co_await agent.next();
  const std::size_t half = after.size() / 2;
  for (int seq = 0; seq < 2; ++seq) {
    Json chunk = Json::object();
    chunk["type"] = "apply_chunk";
    chunk["rel"] = "src/Button.tsx";
    chunk["seq"] = seq;
    chunk["contentBase64"] = encoding::base64_encode(seq == 0 ? after.substr(0, half) : after.substr(half));
    co_await agent.send(chunk);
  }
  Json commit = Json::object();
  commit["type"] = "apply_commit";
  commit["id"] = "commit-1";
  co_await agent.send(commit);
  out.commit_reply = co_await agent.next();
  co_await agent.close();
  co_return out;
}

// What a hostile agent saw.
struct HostileRun {
  int flood_answered = 0;
  int reads_ok = 0;
  std::vector<Json> big_replies;
  std::chrono::steady_clock::duration slowest_big{};
  bool ended_after_bad_frame = false;
};

constexpr int kFlood = 10'000;
constexpr int kFiles = 200;

Json read_request(Json id, std::string rel) {
  Json request = Json::object();
  request["type"] = "read";
  request["id"] = std::move(id);
  request["rel"] = std::move(rel);
  return request;
}

asio::awaitable<HostileRun> hostile_agent(std::string url) {
  HostileRun run;
  Agent agent = co_await Agent::pair(url);
  Json manifest = co_await agent.next();
  if (manifest.at("files").size() != kFiles + 1)
    throw Error("manifest lists " + std::to_string(manifest.at("files").size()) + " files");

  // As fast as the relay takes them; the replies are read afterwards.
  for (int i = 0; i < kFlood; ++i)
    co_await agent.send(read_request(i, "src/tiny.ts"));
  for (int i = 0; i < kFlood; ++i) {
    Json reply = co_await agent.next();
    run.flood_answered += reply.value("id", -1) == i ? 1 : 0;
  }

  // Frames just under the session's cap, a path of slashes and a pattern,
  // each answered at once.
  const std::size_t room = kMaxFrameBytes - 1024;
  for (std::string frame : {R"({"type":"read","id":"big","rel":")" + std::string(room, '/') + R"("})",
                            R"({"type":"grep","id":"big","pattern":")" + std::string(room, 'a') + R"("})"}) {
    const auto sent = std::chrono::steady_clock::now();
    co_await agent.send_raw(std::move(frame));
    run.big_replies.push_back(co_await agent.next());
    run.slowest_big = std::max(run.slowest_big, std::chrono::steady_clock::now() - sent);
  }

  for (int i = 0; i < kFiles; ++i)
    co_await agent.send(read_request(i, fmt::format("src/f{:03}.ts", i)));
  for (int i = 0; i < kFiles; ++i) {
    Json reply = co_await agent.next();
    run.reads_ok += reply.value("status", "") == "ok" && reply.value("id", -1) == i ? 1 : 0;
  }

  co_await agent.send_raw("{\"type\":\"read\",\"id\":1,\"rel\":\"\xff\xfe\"}");
  std::optional<Json> after_bad = co_await agent.next_or_end();
  run.ended_after_bad_frame = !after_bad.has_value();
  co_return run;
}

// Another engine on the runtime: a 10 ms tick that records its worst delay.
asio::awaitable<void> tick(const std::atomic<bool>* ticking, std::atomic<std::int64_t>* worst_ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (*ticking) {
    auto due = std::chrono::steady_clock::now() + 10ms;
    timer.expires_at(due);
    co_await timer.async_wait(asio::use_awaitable);
    auto late = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - due);
    if (late.count() > worst_ms->load())
      worst_ms->store(late.count());
  }
}

TEST(FolderServeRelay, AnAgentAppliesAPlanThroughTheRelay) {
  TempHome home;
  ServedFolder folder;
  const std::string before = "export const Button = () => <button>Old</button>;\n";
  const std::string after = "export const Button = () => <button className=\"primary\">New</button>;\n";
  folder.file("src/Button.tsx", before).file("src/index.ts", "export * from './Button';\n");
  testing::FakeBackend backend;
  // The runtime outlives the client: its pooled sockets belong to the runtime.
  runtime::Runtime rt(2);
  auto client = signed_in_client(backend);

  auto session = asio::co_spawn(
      rt.executor(),
      serve_folder_run_with_mode(testing::approving_apply_mode(home.path() / "staging"), client, std::string(kRun),
                                 "componentApply", folder.root().string()),
      asio::use_future);

  ApplyExchange exchange = rt.block_on(polite_agent(relay_url(backend), before, after));
  const Json& manifest = exchange.manifest;
  const Json& plan_reply = exchange.plan_reply;
  const Json& commit_reply = exchange.commit_reply;
  // Applied, then the agent left: the session ends without reconnecting.
  ASSERT_EQ(session.wait_for(30s), std::future_status::ready);
  session.get();

  EXPECT_EQ(manifest.at("type"), "manifest");
  EXPECT_EQ(manifest.at("files").size(), 2u);
  EXPECT_EQ(plan_reply, (Json{{"type", "apply_plan_result"}, {"id", "plan-1"}, {"status", "accepted"}}));
  EXPECT_EQ(commit_reply.at("status"), "applied") << commit_reply.dump();
  EXPECT_EQ(commit_reply.at("written"), Json::array({"src/Button.tsx"}));
  EXPECT_EQ(testing::read_text(folder / "src/Button.tsx"), after);
  EXPECT_EQ(testing::read_text(folder / "src/index.ts"), "export * from './Button';\n");

  const fs::path journal = folder_apply::journal_path(kRun);
  EXPECT_EQ(commit_reply.at("journalPath"), journal.string());
  Json entries = json::parse_strict(testing::read_text(journal)).at("entries");
  ASSERT_EQ(entries.size(), 1u) << entries.dump();
  EXPECT_EQ(entries[0].at("rel"), "src/Button.tsx");
  EXPECT_EQ(entries[0].at("applied"), true);
  EXPECT_EQ(testing::read_text(entries[0].at("backupPath").get<std::string>()), before);

  Json relay = backend.control("GET", "/_control/relay");
  EXPECT_EQ(relay.at("authorizations"),
            Json::parse(R"([{"path":"componentEdits:authorizeFolderApply","runId":"run-e2e"}])"));
  EXPECT_EQ(relay.at("pairings"), 1);
}

TEST(FolderServeRelay, ARelayRefusalEndsAReadOnlySession) {
  TempHome home;
  ServedFolder folder;
  folder.file("src/a.ts", "a\n");
  testing::FakeBackend backend;
  backend.control("POST", "/_control/relay/config", {{"refuse", "run is over"}});
  // The runtime outlives the client: its pooled sockets belong to the runtime.
  runtime::Runtime rt(2);
  auto client = signed_in_client(backend);
  try {
    rt.block_on(serve_folder_run(client, std::string(kRun), "journey", folder.root().string()));
    ADD_FAILURE() << "the session ended without an error";
  } catch (const std::exception& e) {
    EXPECT_EQ(format_chain(e), "connecting to relay: relay refused folder serve: run is over");
  }
}

// A hostile agent: a flood of requests, frames of megabytes, every listed
// file at once, and a frame that is not UTF-8. The session answers or refuses each,
// its memory stays bounded, and a timer on the same runtime keeps firing on
// time throughout.
TEST(FolderServeRelay, AHostileAgentNeitherStallsTheRuntimeNorGrowsMemory) {
  TempHome home;
  ServedFolder folder;
  const std::string body(64 * 1024, 'x');
  for (int i = 0; i < kFiles; ++i)
    folder.file(fmt::format("src/f{:03}.ts", i), body);
  folder.file("src/tiny.ts", "t\n");
  testing::FakeBackend backend;
  // The runtime outlives the client: its pooled sockets belong to the runtime.
  runtime::Runtime rt(2);
  auto client = signed_in_client(backend);

  std::atomic<bool> ticking{true};
  std::atomic<std::int64_t> worst_ms{0};
  auto ticker = asio::co_spawn(rt.executor(), tick(&ticking, &worst_ms), asio::use_future);

  const std::size_t memory_before = testing::memory_in_use();
  auto session = asio::co_spawn(
      rt.executor(),
      serve_folder_run(client, std::string(kRun), "designSystem", folder.root().string()), asio::use_future);

  HostileRun run = rt.block_on(hostile_agent(relay_url(backend)));
  ASSERT_EQ(session.wait_for(60s), std::future_status::ready);
  try {
    session.get();
  } catch (const std::exception&) {
    // A frame that is not UTF-8 may end the session as an error: it was refused.
  }
  ticking = false;
  ticker.wait();
  const std::size_t memory_after = testing::memory_in_use();

  EXPECT_EQ(run.flood_answered, kFlood);
  ASSERT_EQ(run.big_replies.size(), 2u);
  EXPECT_EQ(run.big_replies[0].dump(), R"({"id":"big","status":"denied","type":"read_result"})");
  EXPECT_EQ(run.big_replies[1].value("id", ""), "big");
  EXPECT_LT(run.slowest_big, testing::time_budget(2s));
  EXPECT_EQ(run.reads_ok, kFiles);
  EXPECT_TRUE(run.ended_after_bad_frame);
  // The big frame is the largest thing held; none of it is kept.
  EXPECT_LT(memory_after, memory_before + (std::size_t{96} << 20)) << memory_before << " -> " << memory_after;
  EXPECT_LT(worst_ms.load(), 1000) << "the runtime stalled";
}

// A frame over the session's cap is refused at its header: the connection
// ends at once, before the frame's bytes are read or parsed.
TEST(FolderServeRelay, AFrameOverTheCapEndsTheConnectionAtOnce) {
  TempHome home;
  ServedFolder folder;
  folder.file("src/a.ts", "a\n");
  testing::FakeBackend backend;
  runtime::Runtime rt(2);
  auto client = signed_in_client(backend);
  auto session = asio::co_spawn(
      rt.executor(), serve_folder_run(client, std::string(kRun), "journey", folder.root().string()), asio::use_future);
  auto agent_run = [](std::string url) -> asio::awaitable<std::chrono::steady_clock::duration> {
    Agent agent = co_await Agent::pair(url);
    co_await agent.next();  // the manifest
    co_await agent.send(read_request(1, "src/a.ts"));
    if ((co_await agent.next()).value("status", "") != "ok")
      throw Error("the first read failed");
    std::string big = R"({"type":"read","id":2,"rel":")" + std::string(64'000'000, 'a') + R"("})";
    co_await agent.send_raw(std::move(big));
    const auto sent = std::chrono::steady_clock::now();
    if (co_await agent.next_or_end())
      throw Error("the big frame was answered");
    co_return std::chrono::steady_clock::now() - sent;
  };
  auto ended_after = rt.block_on(agent_run(relay_url(backend)));
  EXPECT_LT(ended_after, testing::time_budget(2s));
  ASSERT_EQ(session.wait_for(30s), std::future_status::ready);
  session.get();  // a read-only session ends when its connection does
}

}  // namespace
}  // namespace vellumtide::folder_serve
