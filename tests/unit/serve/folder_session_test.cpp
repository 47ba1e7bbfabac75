// The folder-serve session: its request loop against a scripted in-memory
// relay, and one session over a real relay connection.

#include <deque>

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "core/backend/convex_client.hpp"
#include "core/base/encoding.hpp"
#include "core/base/logging.hpp"
#include "core/runtime/runtime.hpp"
#include "core/serve/folder_session.hpp"
#include "tests/support/temp.hpp"
#include "tests/support/websocket_server.hpp"
#include "tests/unit/serve/serve_fixture.hpp"

namespace vellumtide::folder_serve {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::ServedFolder;
using testing::TempHome;

// What the agent side does on one connection: a message to deliver, or the
// end of the connection.
struct Event {
  enum Kind { Message, Closed, SocketError, CreateFile } kind = Message;
  Json message;
};
Event msg(std::string_view text) { return {Event::Message, Json::parse(text)}; }
const Event kClosed{Event::Closed, nullptr};
const Event kSocketError{Event::SocketError, nullptr};  // also a text frame that is not JSON

// The relay as a script: one entry per pairing attempt (none: pairing fails).
struct FakeRelay {
  std::deque<std::optional<std::vector<Event>>> attempts;
  std::vector<std::vector<Json>> sent;  // per successful pairing, the manifest first
  int authorizations = 0;
  int pairings = 0;
  std::function<void()> on_create;
};

class FakeChannel final : public RelayChannel {
 public:
  FakeChannel(FakeRelay& relay, std::vector<Event> events) : relay_(relay), events_(events.begin(), events.end()) {
    relay_.sent.emplace_back();
    index_ = relay_.sent.size() - 1;
  }
  asio::awaitable<void> send_json(const Json& value) override {
    relay_.sent[index_].push_back(value);
    co_return;
  }
  asio::awaitable<std::optional<Json>> recv_json() override {
    while (!events_.empty()) {
      Event event = events_.front();
      events_.pop_front();
      switch (event.kind) {
        case Event::Message:
          co_return event.message;
        case Event::Closed:
          co_return std::nullopt;
        case Event::SocketError:
          throw Error("parsing relay frame", std::make_exception_ptr(Error("syntax error")));
        case Event::CreateFile:
          relay_.on_create();
          continue;
      }
    }
    co_return std::nullopt;
  }
  asio::awaitable<void> close() override { co_return; }

 private:
  FakeRelay& relay_;
  std::deque<Event> events_;
  std::size_t index_;
};

ServeServices fake_services(FakeRelay& relay) {
  ServeServices services;
  services.authorize = [&relay](std::string, std::string) -> asio::awaitable<FolderServeGrant> {
    ++relay.authorizations;
    co_return FolderServeGrant{"run-1", "s3cret", "ws://relay.invalid", 0};
  };
  services.connect = [&relay](std::string, std::string, std::string) -> asio::awaitable<std::unique_ptr<RelayChannel>> {
    ++relay.pairings;
    if (relay.attempts.empty())
      throw Error("relay closed before pairing");
    auto attempt = std::move(relay.attempts.front());
    relay.attempts.pop_front();
    if (!attempt)
      throw Error("relay closed before pairing");
    co_return std::make_unique<FakeChannel>(relay, std::move(*attempt));
  };
  return services;
}

struct SessionFixture : ::testing::Test {
  TempHome home;
  ServedFolder folder;
  runtime::Runtime rt{2};
  FakeRelay relay;

  void SetUp() override {
    folder.file("src/a.ts", "alpha\n");
    relay.on_create = [this] { folder.file("src/late.ts", "late\n"); };
  }
  // The session's error chain, or "" when it ended successfully.
  std::string run(folder_apply::ServeMode mode) {
    try {
      rt.block_on(serve_session(std::move(mode), std::nullopt, fake_services(relay), "run-1", "designSystem",
                                folder.root().string()));
      return "";
    } catch (const std::exception& e) {
      return format_chain(e);
    }
  }
};

TEST_F(SessionFixture, ScriptedExchanges) {
  const Json read_a = {{"type", "read_result"}, {"id", 1}, {"status", "ok"}, {"content", "alpha\n"},
                       {"totalChars", 6}, {"truncated", false}};
  struct Case {
    std::string_view name;
    bool apply;
    std::vector<std::optional<std::vector<Event>>> attempts;
    std::vector<std::vector<Json>> replies;  // per pairing, after the manifest
    int authorizations;
    std::string error;
  };
  Case cases[] = {
      {"no id echoes null", false,
       {{{msg(R"({"type":"read","rel":"src/a.ts"})"), kClosed}}},
       {{{{"type", "read_result"}, {"id", nullptr}, {"status", "ok"}, {"content", "alpha\n"}, {"totalChars", 6},
          {"truncated", false}}}},
       1, ""},
      {"malformed and unknown messages get no reply", false,
       {{{msg(R"({"rel":"src/a.ts"})"), msg(R"({"type":3})"), msg(R"(["read"])"), msg(R"({"type":"READ"})"),
          msg(R"({"type":"read","id":1,"rel":"src/a.ts"})"), kClosed}}},
       {{read_a}}, 1, ""},
      {"apply messages in read-only mode get no reply", false,
       {{{msg(R"({"type":"apply_plan","id":1,"files":[]})"), msg(R"({"type":"apply_chunk","rel":"x"})"),
          msg(R"({"type":"apply_commit","id":2})"), msg(R"({"type":"read","id":1,"rel":"src/a.ts"})"), kClosed}}},
       {{read_a}}, 1, ""},
      {"read-only: a frame that is not JSON ends successfully", false,
       {{{kSocketError, msg(R"({"type":"read","id":1,"rel":"src/a.ts"})")}}}, {{}}, 1, ""},
      {"read-only: a pairing failure is an error", false, {std::nullopt}, {}, 1,
       "connecting to relay: relay closed before pairing"},
      {"apply: three disconnects, two re-authorizations", true, {{{kClosed}}, {{kClosed}}, {{kClosed}}}, {{}, {}, {}}, 3,
       ""},
      {"apply: three pairing failures", true, {std::nullopt, std::nullopt, std::nullopt}, {}, 3,
       "connecting to relay: relay closed before pairing"},
      {"apply: a failed pairing spends the budget too", true, {std::nullopt, {{kClosed}}, {{kClosed}}}, {{}, {}}, 3,
       ""},
      {"apply: applied, then a disconnect ends the session", true,
       {{{msg(R"({"type":"apply_plan","id":"p","files":[]})"), msg(R"({"type":"apply_commit","id":"c"})"), kClosed}},
        {{kClosed}}},
       {{{{"type", "apply_plan_result"}, {"id", "p"}, {"status", "accepted"}}}}, 1, ""},
      {"a file created after the start stays denied across reconnections", true,
       {{{Event{Event::CreateFile, nullptr}, msg(R"({"type":"read","id":1,"rel":"src/late.ts"})"), kClosed}},
        {{msg(R"({"type":"read","id":1,"rel":"src/late.ts"})"), kClosed}},
        {{kClosed}}},
       {{{{"type", "read_result"}, {"id", 1}, {"status", "denied"}}},
        {{{"type", "read_result"}, {"id", 1}, {"status", "denied"}}},
        {}},
       3, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay = FakeRelay{};
    relay.on_create = [this] { folder.file("src/late.ts", "late\n"); };
    fs::remove(folder / "src/late.ts");
    relay.attempts.assign(c.attempts.begin(), c.attempts.end());
    std::string error = run(c.apply ? testing::approving_apply_mode(home.path() / fmt::format("staging-{}", c.name.size()))
                                    : folder_apply::ServeMode(folder_apply::ReadOnly{}));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(relay.authorizations, c.authorizations);
    ASSERT_EQ(relay.sent.size(), c.replies.size());
    for (std::size_t i = 0; i < c.replies.size(); ++i) {
      ASSERT_FALSE(relay.sent[i].empty());
      EXPECT_EQ(relay.sent[i][0]["type"], "manifest");
      std::vector<Json> replies(relay.sent[i].begin() + 1, relay.sent[i].end());
      if (c.name.starts_with("apply: applied"))
        replies.resize(std::min<std::size_t>(replies.size(), 1));  // the commit reply is checked below
      EXPECT_EQ(Json(replies), Json(c.replies[i]));
    }
  }
}

TEST_F(SessionFixture, CommitReplyAndLogLines) {
  logging::ScopedCapture capture;
  relay.attempts.push_back(std::vector<Event>{msg(R"({"type":"apply_plan","id":"p","files":[]})"),
                                              msg(R"({"type":"apply_chunk","rel":"nope"})"),
                                              msg(R"({"type":"apply_commit","id":"c"})"), kClosed});
  EXPECT_EQ(run(testing::approving_apply_mode(home.path() / "staging")), "");
  ASSERT_EQ(relay.sent.at(0).size(), 3u);
  EXPECT_EQ(relay.sent[0][2]["status"], "applied");
  EXPECT_EQ(relay.pairings, 1);
  auto messages = capture.messages();
  std::vector<std::string> want = {
      "folder-serve: manifest built run_id=run-1 file_count=1 allowed=1 truncated=false dropped=[]",
      "folder-serve: paired, manifest sent; serving run_id=run-1",
      R"(folder-apply: staging failed run_id=run-1 error="chunk for an unplanned path: nope")",
      "folder-serve: socket closed, done serving run_id=run-1",
  };
  for (const auto& line : want)
    EXPECT_NE(std::find(messages.begin(), messages.end(), line), messages.end()) << line;
}

TEST_F(SessionFixture, FolderErrors) {
  struct {
    std::string folder;
    std::string error;
  } cases[] = {
      {(folder / "missing").string(), fmt::format("resolving folder {}: ", (folder / "missing").string())},
      {(folder / "src/a.ts").string(), fmt::format("{} is not a directory", (folder / "src/a.ts").string())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    try {
      rt.block_on(serve_session(folder_apply::ReadOnly{}, std::nullopt, fake_services(relay), "run-1", "journey",
                                c.folder));
      ADD_FAILURE();
    } catch (const std::exception& e) {
      EXPECT_TRUE(format_chain(e).starts_with(c.error)) << format_chain(e);
    }
  }
  ServeServices refusing = fake_services(relay);
  refusing.authorize = [](std::string, std::string) -> asio::awaitable<FolderServeGrant> {
    throw Error("backend said no");
    co_return FolderServeGrant{};
  };
  try {
    rt.block_on(serve_session(folder_apply::ReadOnly{}, std::nullopt, refusing, "run-1", "journey",
                              folder.root().string()));
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_EQ(format_chain(e), "authorizing folder serve: backend said no");
  }
}

// ---- Over a real relay connection ----

TEST(FolderSessionRelay, PairsReadsAndCloses) {
  TempHome home;
  ServedFolder folder;
  folder.file("src/a.ts", "over the wire\n");
  runtime::Runtime rt{2};
  std::vector<Json> received;
  testing::WebSocketServer relay([&](testing::WebSocketPeer& peer) {
    auto hello = peer.read();
    if (!hello || Json::parse(hello->payload)["role"] != "serve")
      throw Error("no hello");
    peer.send_text(R"({"type":"paired"})");
    received.push_back(Json::parse(peer.read()->payload));  // the manifest
    peer.send_text(R"({"type":"read","id":7,"rel":"src/a.ts"})");
    received.push_back(Json::parse(peer.read()->payload));
    peer.close();
  });
  // With a grant given, the backend is never called.
  convex_client::ConvexHttpClient client("http://127.0.0.1:9");
  FolderServeGrant grant{"run-1", "s3cret", relay.url(), 0};
  rt.block_on(serve_folder_run_with_grant(grant, client, "run-1", "designSystem", folder.root().string()));
  relay.join();
  EXPECT_EQ(relay.failures(), "");
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0]["files"], Json::parse(R"([{"path":"src/a.ts","size":14}])"));
  EXPECT_EQ(received[1].dump(),
            R"({"content":"over the wire\n","id":7,"status":"ok","totalChars":14,"truncated":false,"type":"read_result"})");
}

}  // namespace
}  // namespace vellumtide::folder_serve
