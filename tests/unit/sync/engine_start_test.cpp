// Starting a project engine against the fake backend, and the whole-document
// push of a resync.

#include <filesystem>
#include <functional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/base/encoding.hpp"
#include "core/base/logging.hpp"
#include "core/sync/serializer.hpp"
#include "core/sync/yjs_schema.hpp"
#include "core/ycrdt/updates.hpp"
#include "core/ycrdt/value.hpp"
#include "tests/unit/sync/sync_engine_fixture.hpp"

namespace vellumtide::sync_engine {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json::Json;

// Shared by the scripted failures and the call counts, so a test always fails and counts the same
// backend function.
const std::string kSeedPath = "projects:seedYjsFromBodyIfEmpty";

// The engine gets `held` as its executor while `run` drives the start itself, so the checks
// between start() and stop_started() see start's own work alone. The tests at the end of the file
// mostly use the base fixture's `engine` instead, which never went through start().
struct EngineStartTest : SyncEngineTest {
  // The started engine's tasks are spawned here and run only when a test
  // lets them, so what start itself did can be seen before any task acts.
  asio::io_context held;
  // Assigned only when a start succeeds. After a start that throws it keeps its former value,
  // which is null unless a test left an engine running.
  std::shared_ptr<SyncEngine> started;
  // Collects lines across starts, so a test that starts several engines clears the sink before
  // each case. Otherwise an earlier case's warning could satisfy a later check.
  logging::ScopedCapture capture;

  // A failed ASSERT can leave a test with the engine still running. It has to be stopped here,
  // because `held`, on which its tasks live, is destroyed right after this body.
  ~EngineStartTest() override {
    if (started)
      stop_started();
  }

  EngineOptions options(fs::path folder) {
    return {
        .project_id = kProject,
        .project_dir = std::move(folder),
        .client = convex_client::ConvexHttpClient(backend.url()),
        .session_id = kSession,
        .executor = held.get_executor(),
        .clock = &clock,
    };
  }
  void start(fs::path folder) { started = run(SyncEngine::start(options(std::move(folder)))); }
  void start() { start(dir.path()); }
  // Gives the whole error chain as text. A start that unexpectedly succeeds gives "(no error)",
  // which then shows up as an ordinary mismatch.
  std::string start_error(fs::path folder) {
    try {
      start(std::move(folder));
    } catch (const std::exception& e) {
      return format_chain(e);
    }
    return "(no error)";
  }
  void stop_started() {
    // Keeps held.run() from returning in a moment when no handler is queued, which would leave
    // stop() waiting for tasks that nobody runs.
    auto work = asio::make_work_guard(held);
    // A second thread is needed because run() below blocks this one until stop() completes, and
    // stop() needs the engine's tasks to make progress on `held`.
    std::thread runner([&] { held.run(); });
    run(started->stop());
    // Whatever the tasks left behind (idle pooled connections) is dropped.
    work.reset();
    // Ends run() even when handlers are still pending; without it the join below could wait for as
    // long as an idle connection stays open.
    held.stop();
    runner.join();
    // A stopped io_context returns from run() and poll() at once until it is restarted, and
    // several tests start another engine on this same one. It must come after the join, since
    // restarting while run() is active is not allowed.
    held.restart();
    started.reset();
  }
  // Runs whatever start left for the tasks' executor; 0 when start spawned
  // nothing.
  std::size_t tasks_began() {
    // poll() runs the handlers that are ready, without waiting, and returns how many there were.
    // Running out of work also marks the context as stopped, hence the restart.
    const std::size_t n = held.poll();
    held.restart();
    return n;
  }

  Json meta_of(SyncEngine& e) {
    auto meta = e.doc->get_or_create_map("meta");
    auto txn = e.doc->read();
    return json::parse_strict(meta.to_json(txn));
  }
  void set_body(const Json& body) {
    backend.control("POST", "/_control/projects/body", {{"projectId", kProject}, {"body", body}});
  }
  // Matches by prefix, so an expected line may leave out a tail that the test does not want to pin
  // down, such as a parser's own message.
  bool logged(std::string_view prefix) { return contains_line(capture.messages(), prefix); }
  static std::vector<std::string> entries_of(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
      out.push_back(fs::relative(entry.path(), folder).string());
    return out;
  }
};

// ---- Start ----

TEST_F(EngineStartTest, AnEmptyLogIsSeededFromTheBodyAndPulledAgain) {
  // The log is empty and only the body has content, so the first pull brings nothing and start has
  // to ask for the seed.
  set_body({{"meta", {{"name", "Checkout"}}},
            {"states", {{{"id", "s1"}, {"name", "Cart"}, {"code", "export default () => <div/>;\n"}}}}});
  start();
  EXPECT_TRUE(logged("[sync:proj_1] seeded yjsUpdates from project body"));
  EXPECT_EQ(args_of(kSeedPath), std::vector<Json>{Json({{"projectId", kProject}})});
  // One listing is the pull that found nothing, the other the pull that fetches what the seed
  // appended.
  EXPECT_EQ(args_of("yjsUpdates:listIdsForProject").size(), 2u);
  EXPECT_TRUE(started->hydrated);
  EXPECT_EQ(meta_of(*started), Json({{"name", "Checkout"}}));
  EXPECT_EQ(testing::read_text(dir / "states" / "cart.jsx"), "export default () => <div/>;\n")
      << "start's own write, before any task ran";
  EXPECT_EQ(started->last_write_ms.load(), static_cast<std::uint64_t>(clock.now_ms()) - 1'000);
  EXPECT_TRUE(lock_pending(*started->pending, *started->push_failures)->empty()) << "pulled history is not pushed";
  EXPECT_EQ(args_of("attendance:ping"), std::vector<Json>{Json({{"projectId", kProject}, {"sessionId", kSession}})});
  EXPECT_EQ(args_of("presence:freshnessForProject").size(), 1u);
}

// A second listing follows only a seed that put something in the log. None of these cases does, so
// each expects one listing, and a seed call that fails costs a warning rather than the start.
TEST_F(EngineStartTest, TheSeedIsAskedForOnlyWhenThePullBroughtNothing) {
  struct Case {
    std::string why;
    std::function<void()> arrange;
    std::size_t seed_calls;
    std::size_t listings;
    std::string warning;  // empty: none
  };
  const Case cases[] = {
      {"a project with history", [&] { seed(peer_update(7, "name", "Old")); }, 0, 1, ""},
      {"no body to seed from", [] {}, 1, 1, ""},
      {"the seed call fails",
       [&] { backend.script({{"match", kSeedPath}, {"status", 500}, {"body", "down"}}); }, 1, 1,
       "[sync:proj_1] seedYjsFromBodyIfEmpty failed: HTTP 500 calling projects:seedYjsFromBodyIfEmpty: down"},
      {"the seed reply is no SeedResult",
       [&] {
         backend.script({{"match", kSeedPath}, {"json", {{"status", "success"}, {"value", Json::array()}}}});
       },
       1, 1, "[sync:proj_1] seedYjsFromBodyIfEmpty failed: parsing seedYjsFromBodyIfEmpty response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Calls are counted per case and scripted replies must not leak into the next one. The new
    // folder below serves the same end: files of the previous case would be read back as offline
    // edits.
    backend.control("POST", "/_control/reset");
    capture.sink().clear();
    c.arrange();
    testing::TempDir folder;
    start(folder.path());
    EXPECT_EQ(args_of(kSeedPath).size(), c.seed_calls);
    EXPECT_EQ(args_of("yjsUpdates:listIdsForProject").size(), c.listings);
    EXPECT_FALSE(logged("[sync:proj_1] seeded yjsUpdates"));
    if (!c.warning.empty()) {
      EXPECT_TRUE(logged(c.warning)) << ::testing::PrintToString(capture.messages());
    }
    EXPECT_TRUE(started->hydrated);
    stop_started();
  }
}

TEST_F(EngineStartTest, UpdatesOfThisSessionFromEarlierRunsAreApplied) {
  // The row carries this engine's own session id. A pull that skipped such rows as its own echoes
  // would leave the new, empty document without the last run's edits.
  seed(peer_update(7, "name", "written by the last run"), std::nullopt, kSession);
  start();
  EXPECT_EQ(meta_of(*started), Json({{"name", "written by the last run"}}));
  EXPECT_TRUE(args_of(kSeedPath).empty());
}

TEST_F(EngineStartTest, AFailedStartSpawnsNothingAndLeavesNoFiles) {
  // A regular file where a parent folder is needed makes creating `a-file/p3` fail with "Not a
  // directory".
  testing::write_text(dir / "a-file", "x");
  struct Case {
    std::string why;
    std::function<void()> arrange;
    fs::path folder;
    std::string error;
  };
  // The second case scripts only getBytes. The first pull lists no rows and so has nothing to
  // fetch; the failure first strikes in the pull after the seed, once there is a row.
  const Case cases[] = {
      {"the first pull fails",
       [&] { backend.script({{"match", "yjsUpdates:listIdsForProject"}, {"status", 500}, {"body", "down"}}); },
       dir / "p1", "listIdsForProject: HTTP 500 calling yjsUpdates:listIdsForProject: down"},
      {"the pull after the seed fails",
       [&] { backend.script({{"match", "yjsUpdates:getBytes"}, {"status", 500}, {"body", "overloaded"}}); },
       dir / "p2", "getBytes: HTTP 500 calling yjsUpdates:getBytes: overloaded"},
      {"the folder cannot be created", [] {}, dir / "a-file" / "p3",
       "creating " + (dir / "a-file" / "p3").string() + ": Not a directory"},
      {"the initial write fails", [&] { testing::write_text(dir / "p4" / "states", "a file, not a folder"); },
       dir / "p4", "initial disk write: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    backend.control("POST", "/_control/reset");
    set_body({{"meta", {{"name", "Checkout"}}}});
    c.arrange();
    const std::string error = start_error(c.folder);
    // Compares only as much of the message as the case gives, because the initial write's error
    // ends in detail that is not fixed here. The full text is printed on a mismatch.
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
    EXPECT_EQ(started, nullptr);
    EXPECT_EQ(tasks_began(), 0u) << "no task was spawned";
    // Leaves out p3, which never becomes a folder, and p4, where the test itself put a file named
    // `states`. The check therefore covers the two failed pulls.
    if (fs::is_directory(c.folder) && !fs::exists(c.folder / "states")) {
      EXPECT_EQ(entries_of(c.folder), std::vector<std::string>{}) << "the folder holds no new files";
    }
    EXPECT_TRUE(backend.calls_to("attendance:ping").empty());
  }
}

// The folder a first run left: two states written, manifest stamped at the
// fixed clock's time.
struct WrittenFolderTest : EngineStartTest {
  const std::uint64_t last_write = static_cast<std::uint64_t>(clock.now_ms());
  const fs::path cart = dir / "states" / "cart.jsx";
  // Makes one complete run, so that each test begins with the folder, its records and the log in
  // agreement. The capture is cleared so that `logged` sees only what the test's own starts write.
  WrittenFolderTest() {
    set_body({{"states",
               {{{"id", "s1"}, {"name", "Cart"}, {"code", "cart from the log\n"}},
                {{"id", "s2"}, {"name", "Pay"}, {"code", "pay from the log\n"}}}}});
    start();
    stop_started();
    capture.sink().clear();
  }
  // Looks the state up by id rather than position, since a deletion shifts the ones after it. "(no
  // state)" keeps a missing state apart from one whose code is empty.
  std::string code_in(SyncEngine& e, std::string_view id) {
    auto states = e.doc->get_or_create_array("states");
    auto txn = e.doc->read();
    for (std::uint64_t i = 0; i < states.len(txn); ++i) {
      auto state = yjs_schema::map_at(states, txn, i);
      if (state && yjs_schema::map_string(*state, txn, "id") == id)
        return yjs_schema::state_code_text(*state, txn)->get_string(txn);
    }
    return "(no state)";
  }
};

TEST_F(WrittenFolderTest, AFileChangedWhileNoEngineRanIsReadBackWhateverItsTime) {
  // Saved while the last pass ran (dated before its stamp), or after it.
  for (const std::int64_t mtime_offset_ms : {-1000, 1000}) {
    // The negative offset is the telling one: a file dated a second before the recorded pass looks
    // old by time alone, so the change has to be found from its content. The text differs per
    // round because the second round starts from the folder the first one left.
    SCOPED_TRACE(mtime_offset_ms);
    const std::string saved = "cart edited offline " + std::to_string(mtime_offset_ms) + "\n";
    testing::write_text(cart, saved);
    set_mtime(cart, static_cast<std::uint64_t>(static_cast<std::int64_t>(last_write) + mtime_offset_ms));
    start();
    EXPECT_EQ(code_in(*started, "s1"), saved);
    EXPECT_EQ(code_in(*started, "s2"), "pay from the log\n");
    EXPECT_EQ(testing::read_text(cart), saved) << "the initial write leaves the folder as the document";
    stop_started();
  }
  EXPECT_FALSE(fs::exists(dir / "_trash"));
}

// A collaborator's edit of state `id`, made on the log's history while no
// engine runs here: inserts `text` at `at` of its code.
ycrdt::Bytes collaborator_edit(WrittenFolderTest& t, std::string_view id, std::uint32_t at, const std::string& text) {
  ycrdt::Doc peer(ycrdt::DocOptions{.client_id = 777});
  {
    const std::string full = encoding::base64_decode(
        t.backend.control("POST", "/_control/yjs/doc", {{"projectId", kProject}}).at("update").get<std::string>());
    auto txn = peer.write();
    txn.apply_update(ycrdt::Bytes(full.begin(), full.end()));
  }
  ycrdt::Bytes update;
  // Registered after the history was applied, so `update` receives the edit alone and not the
  // whole log.
  peer.observe_update_v1([&](const ycrdt::Origin&, const ycrdt::Bytes& u) { update = u; });
  auto states = yjs_schema::states_array(peer);
  auto txn = peer.write();
  for (std::uint64_t i = 0; i < states.len(txn); ++i) {
    auto state = yjs_schema::map_at(states, txn, i);
    if (yjs_schema::map_string(*state, txn, "id") == id)
      yjs_schema::state_code_text(*state, txn)->insert(txn, at, text);
  }
  // The observer fires when the transaction commits. Left to the destructor, that could happen
  // only after the return value was taken from a still empty `update`.
  txn.commit();
  return update;
}

TEST_F(WrittenFolderTest, ARestartMergesEditsMadeOnBothSidesFromWhatWasWritten) {
  struct Case {
    const char* why;
    std::function<void()> offline;  // what happens while no engine runs
    std::string cart;               // then the state's code, in the document and the file
    std::string pay;
  };
  Case cases[] = {
      {"a collaborator's edit alone reaches the unchanged file, nothing kept aside",
       [&] { seed(collaborator_edit(*this, "s2", 0, "peer ")); }, "cart from the log\n", "peer pay from the log\n"},
      {"both sides edited: both edits stay",
       [&] {
         seed(collaborator_edit(*this, "s1", 0, "peer line\n"));
         testing::write_text(cart, "cart from the log\nuser line\n");
       },
       "peer line\ncart from the log\nuser line\n", "pay from the log\n"},
      {"a run killed after it wrote the file, before it recorded it: no edit doubled",
       [&] {
         // The file already has the peer's line, but the records still name "cart from the log\n"
         // as the last text written. Taken from that base, the line looks like an insertion by
         // both sides, and a plain merge would give "peer line" twice.
         seed(collaborator_edit(*this, "s1", 0, "peer line\n"));
         testing::write_text(cart, "peer line\ncart from the log\n");
       },
       "peer line\ncart from the log\n", "pay from the log\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Both sides are rebuilt for each case: the log through the reset, the folder with its records
    // through the removal. A record left from the previous case would otherwise serve as the merge
    // base.
    backend.control("POST", "/_control/reset");
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
    set_body({{"states",
               {{{"id", "s1"}, {"name", "Cart"}, {"code", "cart from the log\n"}},
                {{"id", "s2"}, {"name", "Pay"}, {"code", "pay from the log\n"}}}}});
    start();
    stop_started();
    c.offline();
    start();
    EXPECT_EQ(code_in(*started, "s1"), c.cart);
    EXPECT_EQ(code_in(*started, "s2"), c.pay);
    EXPECT_EQ(testing::read_text(cart), c.cart);
    EXPECT_EQ(testing::read_text(dir / "states" / "pay.jsx"), c.pay);
    EXPECT_FALSE(fs::exists(dir / "_trash"));
    stop_started();
  }
}

TEST_F(WrittenFolderTest, AStateFileDeletedWhileNoEngineRanIsDroppedFromTheOrder) {
  // The log still holds s2, so the pull brings it back into the document. Unless start notices the
  // missing file first, its initial write would create pay.jsx again.
  fs::remove(dir / "states" / "pay.jsx");
  start();
  EXPECT_TRUE(logged("[sync:proj_1] startup reconcile dropped 1 offline deletion(s)"))
      << ::testing::PrintToString(capture.messages());
  EXPECT_EQ(code_in(*started, "s2"), "(no state)") << "the deletion reaches the document";
  EXPECT_EQ(code_in(*started, "s1"), "cart from the log\n");
  EXPECT_FALSE(fs::exists(dir / "states" / "pay.jsx"));
}

TEST_F(EngineStartTest, PresenceIsAnnouncedAndAFreshProjectWakesTheStatusRunOnceMore) {
  struct Case {
    std::string why;
    std::function<void()> arrange;
    bool fresh;
    std::size_t status_wakes;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"someone has the project open",
       [&] { backend.control("POST", "/_control/projects/fresh", {{"projectId", kProject}, {"fresh", true}}); }, true,
       2, {}},
      {"nobody has it open", [] {}, false, 1, {}},
      {"both calls fail",
       [&] {
         // The project is fresh on the backend, yet the poll is scripted to fail. The expected
         // `false` shows that a failed poll counts as nobody present, and start still succeeds.
         backend.control("POST", "/_control/projects/fresh", {{"projectId", kProject}, {"fresh", true}});
         backend.script({{"match", "attendance:ping"}, {"status", 500}, {"body", "down"}});
         backend.script({{"match", "presence:freshnessForProject"}, {"status", 502}, {"body", "gone"}});
       },
       false, 1,
       {"[presence:proj_1] initial ping failed: HTTP 500 calling attendance:ping: down",
        "[presence:proj_1] initial freshness poll failed: HTTP 502 calling presence:freshnessForProject: gone"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    backend.control("POST", "/_control/reset");
    capture.sink().clear();
    c.arrange();
    testing::TempDir folder;
    start(folder.path());
    EXPECT_EQ(locks::lock_recover(started->runtime_status)->has_fresh_presence, c.fresh);
    // No task has run on `held` yet, so every wake start sent is still in the channel: one in any
    // case, and a second when the project is fresh.
    EXPECT_EQ(drain(started->status_channel()), c.status_wakes);
    for (const auto& warning : c.warnings)
      EXPECT_TRUE(logged(warning)) << warning;
    stop_started();
  }
}

TEST_F(EngineStartTest, StopEndsTheStartedEngineAndCanBeRepeated) {
  start();
  const auto begun = std::chrono::steady_clock::now();
  // stop_started() resets `started`; this second handle keeps the engine alive for the repeated
  // stop.
  auto again = started;
  stop_started();
  // Nobody runs `held` any more, so this call must return without waiting for a task.
  run(again->stop());
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(3));
  EXPECT_TRUE(logged("[sync:proj_1] stop"));
  EXPECT_TRUE(logged("[sync:proj_1] flush-retry loop stop"));
}

// ---- The whole-document push ----

// An engine whose document holds one peer's meta edit, encoded whole in
// exactly `size` bytes.
std::shared_ptr<SyncEngine> engine_of_full_state_size(SyncEngineTest& t, std::size_t size) {
  // A first guess at the text length, leaving 32 bytes for the rest of the encoding. `size` must
  // be larger than that, or the subtraction wraps around.
  std::size_t len = size - 32;
  for (int i = 0; i < 8; ++i) {
    // A new engine for each try, so that an earlier try leaves nothing in the encoding being
    // measured.
    auto e = t.make_engine();
    auto update = peer_update(7, "k", std::string(len, 'x'));
    {
      auto txn = e->doc->write(std::string(kOriginRemote));
      txn.apply_update(std::span<const std::uint8_t>(update));
    }
    std::size_t encoded = 0;
    {
      auto txn = e->doc->read();
      encoded = ycrdt::encode_state_as_update(txn).size();
    }
    if (encoded == size)
      return e;
    // Shifts the length by the amount missed: if a try came out 2 bytes too long, the next text is
    // 2 shorter. Adding before subtracting keeps the unsigned value from wrapping. Length prefixes
    // can grow with the text, so one correction may not be enough, and the loop allows eight
    // tries.
    len = len + size - encoded;
  }
  ADD_FAILURE() << "no document of " << size << " bytes";
  return nullptr;
}

TEST_F(EngineStartTest, TheFullStateIsRefusedBeforeHydration) {
  // No pull has run, so the engine is not hydrated and its document holds this edit alone.
  local_edit("name", "half a history");
  try {
    run(engine->push_full_state());
    FAIL() << "pushed";
  } catch (const Error& e) {
    EXPECT_EQ(format_chain(e),
              "Refusing to push proj_1: this machine has not finished downloading the project's history, so its copy "
              "is not known to contain everything the cloud has. Pushing it would upload a second copy of anything "
              "missing. Leave the app running and try again once it has caught up.");
  }
  EXPECT_TRUE(backend.calls_to("yjsUpdates:append").empty());
}

TEST_F(EngineStartTest, TheFullStateGoesOutWholeWithItsCounts) {
  seed(update_of(7, [](ycrdt::WriteTxn& txn) {
    auto states = txn.get_or_create_array("states");
    states.push_back(txn, ycrdt::PrelimMap{{{"id", "s1"}}});
    states.push_back(txn, ycrdt::PrelimMap{{{"id", "s2"}}});
    txn.get_or_create_array("transitions").push_back(txn, ycrdt::PrelimMap{{{"id", "t1"}}});
    txn.get_or_create_map("meta").insert(txn, "name", "Checkout");
  }));
  // Hydrates the engine, without which the push is refused.
  run(engine->pull_and_apply(false));
  local_edit("name", "Checkout v2");
  local_edit("goal", "Pay");
  // Starts above zero so that the reset by a successful push can be seen.
  engine->push_failures->store(3);
  run(engine->push_full_state());

  auto appends = args_of("yjsUpdates:append");
  ASSERT_EQ(appends.size(), 1u);
  EXPECT_EQ(appends[0].at("projectId"), kProject);
  EXPECT_EQ(appends[0].at("clientId"), kSession);
  EXPECT_EQ(appends[0].at("statesCount"), 2);
  EXPECT_EQ(appends[0].at("transitionsCount"), 1);
  ycrdt::Bytes whole;
  {
    auto txn = engine->doc->read();
    whole = ycrdt::encode_state_as_update(txn);
  }
  // Nothing changed the document since the push, so encoding it again must give the same bytes.
  EXPECT_EQ(encoding::base64_decode(appends[0].at("bytes").at("$bytes").get<std::string>()), as_string(whole));
  // The log already had the seeded rows, and the full state repeats them. Merging an update twice
  // has no effect, so the metadata shows each key once, with the newer name.
  EXPECT_EQ(log_meta(), Json({{"name", "Checkout v2"}, {"goal", "Pay"}}));
  EXPECT_EQ(engine->push_failures->load(), 0u);
  EXPECT_EQ(queued(), 2u) << "the queue is the flush task's business";
}

TEST_F(EngineStartTest, AFailedFullStatePushKeepsTheFailureCount) {
  run(engine->pull_and_apply(false));
  engine->push_failures->store(3);
  backend.script({{"match", "yjsUpdates:append"}, {"status", 500}, {"body", "down"}});
  EXPECT_THROW(run(engine->push_full_state()), Error);
  EXPECT_EQ(engine->push_failures->load(), 3u);
}

TEST_F(EngineStartTest, AFullStateOverTheBudgetIsLoggedAndStillPushed) {
  struct Case {
    std::size_t size;
    bool warned;
  } cases[] = {{kFullStateBudget, false}, {kFullStateBudget + 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    capture.sink().clear();
    auto e = engine_of_full_state_size(*this, c.size);
    ASSERT_NE(e, nullptr);
    // Set by hand because the document was filled directly instead of by a pull.
    e->hydrated = true;
    run(e->push_full_state());
    // Base64 writes 4 characters for every 3 bytes begun: 524288 bytes make 174763 groups, so
    // 699052 characters.
    EXPECT_EQ(rows().back().at("bytes").get<std::string>().size(), (c.size + 2) / 3 * 4) << "pushed whole";
    const std::string warning = fmt::format(
        "[sync:proj_1] full-state resync blob is {} bytes (> 524288 budget) — pushing anyway; may be rejected if over "
        "Convex's ~1 MiB limit",
        c.size);
    EXPECT_EQ(logged(warning), c.warned);
    // The shorter prefix also catches a warning that names some other size, which the exact text
    // above would miss.
    EXPECT_EQ(logged("[sync:proj_1] full-state resync blob"), c.warned);
  }
}

}  // namespace
}  // namespace vellumtide::sync_engine
