// The folder-serve session: its request loop against a scripted in-memory
// relay, and one session over a real relay connection.

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <future>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/backend/convex_client.hpp"
#include "core/base/encoding.hpp"
#include "core/base/logging.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/task_group.hpp"
#include "core/sync/relay_client.hpp"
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
  // RepeatedKey: a frame whose JSON repeats a key, `message` its value;
  // Hang: nothing arrives until the session is stopped.
  enum Kind { Message, Closed, SocketError, CreateFile, RepeatedKey, Hang } kind = Message;
  // Only Message and RepeatedKey use this value; the other kinds are built with nullptr.
  Json message;
};
// The text is parsed while the script is being built, so text that is not JSON would throw in the
// test body and never reach the session. Such a frame has to be scripted as kSocketError.
Event msg(std::string_view text) { return {Event::Message, Json::parse(text)}; }
const Event kClosed{Event::Closed, nullptr};
const Event kSocketError{Event::SocketError, nullptr};  // also a text frame that is not JSON

// The relay as a script: one entry per pairing attempt (none: pairing fails).
struct FakeRelay {
  // connect() takes entries from the front. A nullopt entry and an exhausted deque both fail the
  // pairing, while an empty event list pairs and then reads as closed at once.
  std::deque<std::optional<std::vector<Event>>> attempts;
  // Indexed by successful pairings, not by attempts: with attempts {failed, ok, ok} the first
  // transcript, sent[0], belongs to the second attempt.
  std::vector<std::vector<Json>> sent;  // per successful pairing, the manifest first
  int authorizations = 0;
  // Counts every connect() call, including those that fail to pair.
  int pairings = 0;
  int sends_before_failure = -1;  // how many sends succeed on each connection; -1: all
  // Must be set before a CreateFile event is played, because calling an empty std::function
  // throws.
  std::function<void()> on_create;
};

// Atomic because the channel sets it on a runtime thread while the test thread polls it. It is
// global and nothing clears it by itself, so a test must reset it before starting a session.
std::atomic<bool> hanging{false};  // a channel waits in a Hang event

class FakeChannel final : public RelayChannel {
 public:
  // Opens a new transcript in relay.sent and keeps its index, not a reference, because a later
  // pairing grows the outer vector and may move its elements. The relay is held by reference and
  // must outlive the channel.
  FakeChannel(FakeRelay& relay, std::vector<Event> events) : relay_(relay), events_(events.begin(), events.end()) {
    relay_.sent.emplace_back();
    index_ = relay_.sent.size() - 1;
  }
  asio::awaitable<void> send_json(const Json& value) override {
    // The limit counts the manifest too. With a limit of 1 the first send compares 0 >= 1 and goes
    // out, and the second compares 1 >= 1 and throws. The throw comes before the push_back, so a
    // failed message never shows up in the transcript.
    if (relay_.sends_before_failure >= 0 && sends_++ >= relay_.sends_before_failure)
      throw Error("sending relay frame", std::make_exception_ptr(Error("Broken pipe")));
    relay_.sent[index_].push_back(value);
    co_return;
  }
  // Plays events until one of them ends the call by returning or throwing; CreateFile delivers
  // nothing and moves on to the next event within the same call.
  asio::awaitable<std::optional<Json>> recv_json() override {
    while (!events_.empty()) {
      Event event = events_.front();
      // The event was copied first because pop_front destroys the element. Popping before the
      // switch also means that an event which throws is not played again on the next call.
      events_.pop_front();
      switch (event.kind) {
        case Event::Message:
          co_return event.message;
        case Event::Closed:
          co_return std::nullopt;
        case Event::SocketError:
          throw Error("parsing relay frame", std::make_exception_ptr(Error("syntax error")));
        case Event::CreateFile:
          // Runs between two requests, after the session has started, so the new file is on disk
          // before the next message is delivered.
          relay_.on_create();
          continue;
        case Event::RepeatedKey:
          // Carries both the parser's complaint and the parsed value, so the session can still
          // find the request's type and id. The tests compare this wording exactly.
          throw relay_client::RepeatedKeyFrame("duplicate key \"rel\" at line 1, column 9", event.message);
        case Event::Hang: {
          hanging = true;
          // A timer at the maximum time point does not expire in practice. The wait ends through
          // cancellation, which use_awaitable turns into an exception thrown from this co_await.
          asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
          co_await forever.async_wait(asio::use_awaitable);
          continue;
        }
      }
    }
    // A script that runs out behaves like Closed, so a trailing kClosed is optional.
    co_return std::nullopt;
  }
  asio::awaitable<void> close() override { co_return; }

 private:
  FakeRelay& relay_;
  std::deque<Event> events_;
  std::size_t index_;
  // Kept per channel, so each reconnection starts with the full allowance of sends.
  int sends_ = 0;
};

// The lambdas hold the relay by reference, so it must outlive every session that uses them. The
// result is a plain value whose members a test may replace, as the re-authorization and folder
// error tests do with authorize.
ServeServices fake_services(FakeRelay& relay) {
  ServeServices services;
  services.authorize = [&relay](std::string, std::string) -> asio::awaitable<FolderServeGrant> {
    ++relay.authorizations;
    co_return FolderServeGrant{"run-1", "s3cret", "ws://relay.invalid", 0};
  };
  services.connect = [&relay](std::string, std::string, std::string) -> asio::awaitable<std::unique_ptr<RelayChannel>> {
    // Counted before the script is consulted, so failed pairings are included.
    ++relay.pairings;
    if (relay.attempts.empty())
      throw Error("relay closed before pairing");
    // The entry is moved out before the pop, because its events are still needed once the deque
    // element is gone.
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
    // Written before any session starts, so the file is part of the manifest. Its six characters,
    // newline included, are the totalChars of 6 expected in the read replies.
    folder.file("src/a.ts", "alpha\n");
    relay.on_create = [this] { folder.file("src/late.ts", "late\n"); };
  }
  // The session's error chain, or "" when it ended successfully.
  std::string run(folder_apply::ServeMode mode) {
    try {
      // No grant is passed, so the session has to call authorize itself, and a plain run counts
      // one authorization. block_on rethrows what the session throws.
      rt.block_on(serve_session(std::move(mode), std::nullopt, fake_services(relay), "run-1", "designSystem",
                                folder.root().string()));
      return "";
    } catch (const std::exception& e) {
      // Joins an error and its nested causes with ": ", as in "connecting to relay: relay closed
      // before pairing".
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
    // An inner empty list means the pairing got the manifest and nothing else; an outer empty list
    // means no pairing succeeded.
    std::vector<std::vector<Json>> replies;  // per pairing, after the manifest
    int authorizations;
    std::string error;
  };
  // The apply cases pin a budget of three attempts, each with its own authorization, spent by
  // disconnects and failed pairings alike. One failure followed by two closed connections gives 3
  // authorizations but only 2 transcripts. An applied plan ends the session early, and read-only
  // sessions get a single attempt.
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
    // Clears the script, the transcripts and the counters from the previous case. It also clears
    // on_create, which is why that is set again next.
    relay = FakeRelay{};
    relay.on_create = [this] { folder.file("src/late.ts", "late\n"); };
    // An earlier case may have left this file behind. If it existed at the start it would be in
    // the manifest, and the case that expects "denied" would no longer test a late file. Removing
    // a missing file is not an error.
    fs::remove(folder / "src/late.ts");
    relay.attempts.assign(c.attempts.begin(), c.attempts.end());
    // The staging directory is named after the length of the case name: "apply: three pairing
    // failures" has 29 characters and gets staging-29. A new apply case needs a length of its own
    // to get its own directory.
    std::string error = run(c.apply ? testing::approving_apply_mode(home.path() / fmt::format("staging-{}", c.name.size()))
                                    : folder_apply::ServeMode(folder_apply::ReadOnly{}));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(relay.authorizations, c.authorizations);
    // Fatal on mismatch, because the loop below indexes relay.sent by the expected count.
    ASSERT_EQ(relay.sent.size(), c.replies.size());
    for (std::size_t i = 0; i < c.replies.size(); ++i) {
      ASSERT_FALSE(relay.sent[i].empty());
      EXPECT_EQ(relay.sent[i][0]["type"], "manifest");
      std::vector<Json> replies(relay.sent[i].begin() + 1, relay.sent[i].end());
      // Keeps only the plan reply. The min matters when no reply came: resizing up to 1 would add
      // a null entry instead of leaving the list empty.
      if (c.name.starts_with("apply: applied"))
        replies.resize(std::min<std::size_t>(replies.size(), 1));  // the commit reply is checked below
      EXPECT_EQ(Json(replies), Json(c.replies[i]));
    }
  }
}

TEST_F(SessionFixture, CommitReplyAndLogLines) {
  logging::ScopedCapture capture;
  // The plan lists no files, so the chunk for "nope" is unplanned. It gets a log line but no
  // reply, and the commit after it still reports "applied".
  relay.attempts.push_back(std::vector<Event>{msg(R"({"type":"apply_plan","id":"p","files":[]})"),
                                              msg(R"({"type":"apply_chunk","rel":"nope"})"),
                                              msg(R"({"type":"apply_commit","id":"c"})"), kClosed});
  EXPECT_EQ(run(testing::approving_apply_mode(home.path() / "staging")), "");
  // The manifest, the plan reply and the commit reply; the chunk adds nothing.
  ASSERT_EQ(relay.sent.at(0).size(), 3u);
  EXPECT_EQ(relay.sent[0][2]["status"], "applied");
  // After an applied commit the close ends the session, although apply mode would otherwise
  // reconnect.
  EXPECT_EQ(relay.pairings, 1);
  auto messages = capture.messages();
  std::vector<std::string> want = {
      "folder-serve: manifest built run_id=run-1 file_count=1 allowed=1 truncated=false dropped=[]",
      "folder-serve: paired, manifest sent; serving run_id=run-1",
      R"(folder-apply: staging failed run_id=run-1 error="chunk for an unplanned path: nope")",
      "folder-serve: socket closed, done serving run_id=run-1",
  };
  // Each line only has to appear somewhere: order and additional lines are not checked.
  for (const auto& line : want)
    EXPECT_NE(std::find(messages.begin(), messages.end(), line), messages.end()) << line;
}

TEST_F(SessionFixture, ARepeatedKeyIsAnsweredAndTheConnectionGoesOn) {
  logging::ScopedCapture capture;
  // The value as it stands after parsing, with the key present once. The repetition itself is
  // conveyed by the RepeatedKey event that wraps it.
  const Json plan = Json::parse(R"({"type":"apply_plan","id":"p","files":[{"rel":"src/a.ts"}]})");
  const Json read = Json::parse(R"({"type":"read","id":"r","rel":"src/a.ts"})");
  relay.attempts.push_back(std::vector<Event>{{Event::RepeatedKey, plan}, {Event::RepeatedKey, read},
                                              msg(R"({"type":"read","id":1,"rel":"src/a.ts"})"), kClosed});
  // Nothing was applied, so the session reconnects. These two closed connections use up its
  // remaining attempts and let it end without an error.
  relay.attempts.push_back(std::vector<Event>{kClosed});
  relay.attempts.push_back(std::vector<Event>{kClosed});
  EXPECT_EQ(run(testing::approving_apply_mode(home.path() / "staging")), "");
  // The manifest, the rejection of plan "p" and the answer to read 1. The read "r" with the
  // repeated key leaves only a log line.
  ASSERT_EQ(relay.sent.at(0).size(), 3u);
  EXPECT_EQ(relay.sent[0][1].dump(),
            R"({"id":"p","reason":"malformed plan: duplicate key \"rel\" at line 1, column 9","status":"rejected","type":"apply_plan_result"})");
  EXPECT_EQ(relay.sent[0][2]["id"], 1);  // the other request was dropped, and the next one answered
  auto messages = capture.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      R"(folder-serve: request ignored run_id=run-1 error="parsing relay frame: duplicate key \"rel\" at line 1, column 9")"),
            messages.end());
}

TEST_F(SessionFixture, ARefusedReauthorizationEndsTheSessionQuietly) {
  logging::ScopedCapture capture;
  ServeServices services = fake_services(relay);
  // A copy taken before authorize is replaced. Calling services.authorize from inside the
  // replacement would recurse.
  auto inner = services.authorize;
  services.authorize = [&, inner](std::string kind, std::string id) -> asio::awaitable<FolderServeGrant> {
    // Only the inner function raises the counter. The first call sees 0 and passes through; the
    // second sees 1 and is refused.
    if (relay.authorizations == 1)
      throw Error("run revoked");
    co_return co_await inner(std::move(kind), std::move(id));
  };
  relay.attempts.push_back(std::vector<Event>{kClosed});
  // Scripted but expected to stay unused: the single pairing checked below shows that the refusal
  // came before a second connection.
  relay.attempts.push_back(std::vector<Event>{kClosed});
  // Called directly because run() always builds its own services. An exception escaping here would
  // fail the test, which is how the quiet ending is checked.
  rt.block_on(serve_session(testing::approving_apply_mode(home.path() / "staging"), std::nullopt, services, "run-1",
                            "componentApply", folder.root().string()));
  EXPECT_EQ(relay.pairings, 1);
  auto messages = capture.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      R"(folder-serve: re-authorize refused, stopping run_id=run-1 error="run revoked")"),
            messages.end());
}

TEST_F(SessionFixture, AFailedSendEndsTheConnection) {
  struct {
    bool apply;
    std::string request;
    std::string line;
  } cases[] = {
      {false, R"({"type":"read","id":1,"rel":"src/a.ts"})", "folder-serve: send failed"},
      {false, R"({"type":"grep","id":1,"pattern":"alpha"})", "folder-serve: send failed"},
      {true, R"({"type":"apply_plan","id":1,"files":[]})", "folder-apply: send failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // Created anew for each case, so a line logged by an earlier case cannot satisfy the check
    // below.
    logging::ScopedCapture capture;
    relay = FakeRelay{};
    relay.sends_before_failure = 1;  // the manifest goes out, the reply does not
    relay.attempts.push_back(std::vector<Event>{msg(c.request), msg(R"({"type":"read","id":2,"rel":"src/a.ts"})")});
    // Used only by the apply case, which reconnects after the failed send; the read-only cases
    // stop after their first connection.
    relay.attempts.push_back(std::vector<Event>{kClosed});
    relay.attempts.push_back(std::vector<Event>{kClosed});
    // A failed send is logged but is not the session's error, so the chain is empty in both modes.
    EXPECT_EQ(run(c.apply ? testing::approving_apply_mode(home.path() / "staging")
                          : folder_apply::ServeMode(folder_apply::ReadOnly{})),
              "");
    EXPECT_EQ(relay.sent.at(0).size(), 1u);  // the manifest only: the second request was never read
    auto messages = capture.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        fmt::format(R"({} run_id=run-1 error="sending relay frame: Broken pipe")", c.line)),
              messages.end());
  }
}

TEST_F(SessionFixture, StoppingTheSessionIsNotASuccess) {
  logging::ScopedCapture capture;
  relay.attempts.push_back(std::vector<Event>{{Event::Hang, nullptr}});
  asio::cancellation_signal stop;
  auto strand = asio::make_strand(rt.executor());
  // Clears a value left by an earlier run in the same process, which would end the polling loop
  // before this session reaches its wait.
  hanging = false;
  // Spawned rather than run with block_on, so that the test thread stays free to stop it. The
  // bound slot links the signal to the coroutine, and the future carries its result or exception
  // back.
  auto session = asio::co_spawn(
      strand,
      serve_session(folder_apply::ReadOnly{}, std::nullopt, fake_services(relay), "run-1", "journey",
                    folder.root().string()),
      asio::bind_cancellation_slot(stop.slot(), asio::use_future));
  // Polls for at most 1000 times 10 ms, about ten seconds, so a session that never reaches the
  // wait fails the test instead of blocking it.
  for (int i = 0; i < 1000 && !hanging; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(hanging);
  // A cancellation signal is not thread-safe, so it is emitted on the strand the session was
  // spawned on and not from the test thread.
  asio::post(strand, [&] { stop.emit(asio::cancellation_type::terminal); });
  // The bounded wait comes before get(), which would block forever if the session ignored the
  // stop.
  ASSERT_EQ(session.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  try {
    session.get();
    ADD_FAILURE() << "a stopped session ended successfully";
  } catch (const std::exception& e) {
    // Some exception is not enough: it must be recognizable as a cancellation, not as a relay
    // failure.
    EXPECT_TRUE(runtime::is_cancellation(e)) << format_chain(e);
  }
  // The log must not present the stop as a broken socket or as a normal end of serving.
  for (const auto& line : capture.messages()) {
    EXPECT_EQ(line.find("socket error"), std::string::npos) << line;
    EXPECT_EQ(line.find("done serving"), std::string::npos) << line;
  }
}

TEST_F(SessionFixture, AnApplySessionSweepsLeftoversAndDropsItsStaging) {
  // Forking a child that exits at once and reaping it yields a process id whose owner is gone. The
  // child leaves through _exit so that it runs no exit handlers and flushes no buffers inherited
  // from the test. Without waitpid the id would still belong to a zombie.
  pid_t dead = ::fork();
  ASSERT_GE(dead, 0);
  if (dead == 0)
    ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  // Sits next to the journal of run-1, the run id that run() uses, with the dead process id in its
  // name.
  const fs::path temporary = folder_apply::journal_path("run-1").parent_path() / fmt::format("run-1.json.tmp.{}.0", dead);
  testing::write_text(temporary, "{");
  const fs::path staging = home.path() / "staging";
  // Stale content under the staging path that this session is about to be given.
  testing::write_text(staging / "src/a.ts", "staged by a session that died");
  relay.attempts.push_back(std::vector<Event>{kClosed});
  relay.attempts.push_back(std::vector<Event>{kClosed});
  relay.attempts.push_back(std::vector<Event>{kClosed});
  EXPECT_EQ(run(testing::approving_apply_mode(staging)), "");
  EXPECT_FALSE(fs::exists(temporary));
  EXPECT_FALSE(fs::exists(staging));
}

// A peer reads the replies in the order it sent the requests: a search is
// answered before the request after it, however long it takes.
TEST_F(SessionFixture, RepliesComeInRequestOrder) {
  // Enough files that a search takes a while; nothing in them matches.
  for (int d = 0; d < 10; ++d) {
    // Ten directories of 200 files make 2000 files for each search to go through.
    fs::create_directories(folder / fmt::format("tree/d{}", d));
    for (int f = 0; f < 200; ++f)
      testing::write_text(folder / fmt::format("tree/d{}/f{}.ts", d, f), "haystack\n");
  }
  std::vector<Event> requests;
  std::vector<std::string> ids;
  for (int i = 0; i < 60; ++i) {
    const std::string id = fmt::format("q{}", i);
    ids.push_back(id);
    // Every third request is a search, so 20 searches are each followed by two quick reads. The
    // reads would overtake the search if replies were sent as soon as they were ready. The doubled
    // braces are fmt escapes for literal ones.
    if (i % 3 == 0)
      requests.push_back(msg(fmt::format(R"({{"type":"grep","id":"{}","pattern":"needle"}})", id)));
    else
      requests.push_back(msg(fmt::format(R"({{"type":"read","id":"{}","rel":"src/a.ts"}})", id)));
  }
  requests.push_back(kClosed);
  relay.attempts.push_back(std::move(requests));
  EXPECT_EQ(run(folder_apply::ReadOnly{}), "");
  const auto& sent = relay.sent.at(0);
  ASSERT_EQ(sent.size(), ids.size() + 1);  // the manifest first
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(i);
    // Offset by one because the manifest is at index 0.
    EXPECT_EQ(sent[i + 1]["id"], ids[i]);
    if (i % 3 == 0) {
      EXPECT_EQ(sent[i + 1]["hits"], Json::array());
    }
  }
}

TEST_F(SessionFixture, FolderErrors) {
  struct {
    std::string folder;
    // A prefix only: for the missing folder, the text after the last colon comes from the system.
    std::string error;
  } cases[] = {
      {(folder / "missing").string(), fmt::format("resolving folder {}: ", (folder / "missing").string())},
      {(folder / "src/a.ts").string(), fmt::format("{} is not a directory", (folder / "src/a.ts").string())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    try {
      // Bypasses run(), which always serves the fixture's own folder.
      rt.block_on(serve_session(folder_apply::ReadOnly{}, std::nullopt, fake_services(relay), "run-1", "journey",
                                c.folder));
      ADD_FAILURE();
    } catch (const std::exception& e) {
      EXPECT_TRUE(format_chain(e).starts_with(c.error)) << format_chain(e);
    }
  }
  ServeServices refusing = fake_services(relay);
  // The co_return is never reached, but it makes the lambda a coroutine. The error is therefore
  // thrown when the session awaits the call, not while the call is being made.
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
  // Plays the agent's side of one connection: hello, paired, manifest, one read, close. An
  // exception thrown here is meant to show up in relay.failures(), which the test checks.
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
  // The handler fills `received`, so it has to finish before the test reads that vector or the
  // failures.
  relay.join();
  EXPECT_EQ(relay.failures(), "");
  ASSERT_EQ(received.size(), 2u);
  // "over the wire" is 13 characters and the newline makes 14, the same number as totalChars in
  // the read reply.
  EXPECT_EQ(received[0]["files"], Json::parse(R"([{"path":"src/a.ts","size":14}])"));
  EXPECT_EQ(received[1].dump(),
            R"({"content":"over the wire\n","id":7,"status":"ok","totalChars":14,"truncated":false,"type":"read_result"})");
}

// A plan whose JSON repeats a key, over a real connection: answered as a
// malformed plan, and the connection goes on.
TEST(FolderSessionRelay, ARepeatedKeyInAPlanIsAnsweredNotFatal) {
  TempHome home;
  ServedFolder folder;
  folder.file("src/a.ts", "a\n");
  runtime::Runtime rt{2};
  std::vector<Json> received;
  testing::WebSocketServer relay([&](testing::WebSocketPeer& peer) {
    if (!peer.read())
      throw Error("no hello");
    peer.send_text(R"({"type":"paired"})");
    peer.read();  // the manifest
    // Waits for each reply before returning, so the second request is sent only once the first was
    // answered. A closed connection throws and so fails the test.
    auto ask = [&](const std::string& request) {
      peer.send_text(request);
      auto reply = peer.read();
      if (!reply)
        throw Error("the session dropped the connection");
      received.push_back(Json::parse(reply->payload));
    };
    // Sent as raw text, because a parsed JSON object would not keep both "rel" entries.
    ask(R"({"type":"apply_plan","id":"p","files":[{"rel":"src/a.ts","rel":"src/b.ts"}]})");
    // The answer to this read is the evidence that the rejected plan did not end the connection.
    ask(R"({"type":"read","id":7,"rel":"src/a.ts"})");
    peer.close();
  });
  // The grant is given; re-authorizing after the connection fails, which ends the session.
  convex_client::ConvexHttpClient client("http://127.0.0.1:9");
  FolderServeGrant grant{"run-1", "s3cret", relay.url(), 0};
  // Uses the real services with an approving mode. The given grant covers the first connection, so
  // the backend client is needed only for re-authorizing.
  rt.block_on(serve_session(testing::approving_apply_mode(home.path() / "staging"), grant, real_services(client),
                            "run-1", "componentApply", folder.root().string()));
  relay.join();
  EXPECT_EQ(relay.failures(), "");
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0]["status"], "rejected");
  // Compared up to the line number only; the column that follows is left to the parser.
  EXPECT_TRUE(received[0]["reason"].get<std::string>().starts_with(R"(malformed plan: duplicate key "rel" at line 1)"))
      << received[0].dump();
  EXPECT_EQ(received[1]["status"], "ok");
}

}  // namespace
}  // namespace vellumtide::folder_serve
