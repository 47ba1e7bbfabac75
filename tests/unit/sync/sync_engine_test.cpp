// The project engine's state, its remote pull and its local push, against the
// Node fake backend and its update log.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <span>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/backend/convex_client.hpp"
#include "core/base/encoding.hpp"
#include "core/base/logging.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/sleep.hpp"
#include "core/sync/sync_engine.hpp"
#include "core/ycrdt/updates.hpp"
#include "core/ycrdt/value.hpp"
#include "tests/unit/sync/sync_engine_fixture.hpp"

namespace vellumtide::sync_engine {
namespace {

namespace asio = boost::asio;
using convex_client::UpdateMeta;
using json::Json;
using std::chrono::milliseconds;
using testing::FakeBackend;
using testing::TempDir;

// A peer update of exactly `size` bytes.
ycrdt::Bytes update_of_size(std::uint64_t client, std::size_t size) {
  // The text length is a first guess, corrected by feedback: each round encodes a real update and
  // shifts len by the difference between the wanted and the actual size. An update that comes out
  // 5 bytes short makes the next text 5 characters longer. One correction may not be enough,
  // because the length fields inside the encoding can themselves grow by a byte. Callers should
  // ask for sizes well above that fixed overhead.
  std::size_t len = size > 64 ? size - 32 : 1;
  for (int i = 0; i < 8; ++i) {
    auto update = peer_update(client, "k", std::string(len, 'x'));
    if (update.size() == size)
      return update;
    // The arithmetic is unsigned, so an update that is too large lowers len as well: adding size
    // before subtracting keeps the sum correct as long as the resulting length is not negative.
    len = len + size - update.size();
  }
  // ADD_FAILURE marks the running test as failed but does not leave it, so an empty update still
  // has to be returned.
  ADD_FAILURE() << "no update of " << size << " bytes";
  return {};
}

// Builds listing rows in exactly the order given, without sorting them. Only the id and the
// creation time vary; every row gets the same client and kind, so the tests that use it depend on
// those two alone.
std::vector<UpdateMeta> listing(std::initializer_list<std::pair<const char*, double>> rows) {
  std::vector<UpdateMeta> out;
  for (const auto& [id, t] : rows)
    out.push_back({.id = id, .creation_time = t, .client_id = "c", .kind = "update"});
  return out;
}

// ---- Cursor, hydration, echoes ----

TEST_F(SyncEngineTest, AdvanceSinceMovesToTheEndOfTheAppliedPrefixOnly) {
  // NaN compares false with everything, so a cursor that accepted it could never be ordered
  // against a later time. The cases below expect NaN and infinity to leave the cursor as it was.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string why;
    std::vector<UpdateMeta> rows;
    std::vector<std::string> applied;
    std::optional<double> before, after;
  };
  // The cursor may pass a row only when that row and all those listed before it are applied. With
  // a at 10 and c at 30 applied but b at 20 missing, it stops at 10; moving to 30 would claim that
  // b had been handled. An empty optional stands for a cursor that is not set.
  const Case cases[] = {
      {"a and c applied, b not", listing({{"a", 10}, {"b", 20}, {"c", 30}}), {"a", "c"}, {}, 10},
      {"all applied", listing({{"a", 10}, {"b", 20}, {"c", 30}}), {"a", "b", "c"}, {}, 30},
      {"first missing", listing({{"a", 10}, {"b", 20}, {"c", 30}}), {"b", "c"}, {}, {}},
      {"never backwards", listing({{"a", 10}, {"b", 25}}), {"a", "b"}, 30, 30},
      {"equal stays", listing({{"a", 30}}), {"a"}, 30, 30},
      {"empty listing", {}, {"a"}, 5, 5},
      {"nothing applied", listing({{"a", 10}}), {}, {}, {}},
      {"not a number", listing({{"a", nan}}), {"a"}, 5, 5},
      {"infinite", listing({{"a", std::numeric_limits<double>::infinity()}}), {"a"}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case gets its own engine, because applied ids and the cursor persist in the engine and
    // would carry over into the next case.
    auto e = make_engine();
    locks::lock_recover(e->applied_ids)->insert(c.applied.begin(), c.applied.end());
    *locks::lock_recover(e->since) = c.before;
    // The guards taken in the two statements above are temporaries that end with their statements,
    // so none of them is held during this call.
    e->advance_since(c.rows);
    EXPECT_EQ(*locks::lock_recover(e->since), c.after);
  }
}

TEST_F(SyncEngineTest, HydrationWaitsForEveryListedRowAndNeverFlipsBack) {
  logging::ScopedCapture capture;
  locks::lock_recover(engine->applied_ids)->insert({"a", "b"});
  // Two of the five listed rows, a and b, are already applied, which leaves x, y and z: the 3 of 5
  // in the message. The whole message list is compared, so a second log line would fail the test
  // too.
  engine->note_hydration(listing({{"a", 1}, {"x", 2}, {"b", 3}, {"y", 4}, {"z", 5}}));
  EXPECT_FALSE(engine->hydrated);
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>{"[sync:proj_1] pull incomplete — 3 of 5 listed rows still missing; holding off "
                                     "the disk rebuild and full-state push until they arrive"});

  // This listing names applied rows only, so nothing is missing and the flag turns on. The listing
  // after it contains the unapplied x, yet neither clears the flag nor logs: hydration is a
  // one-way step.
  engine->note_hydration(listing({{"a", 1}, {"b", 3}}));
  EXPECT_TRUE(engine->hydrated);
  capture.sink().clear();
  engine->note_hydration(listing({{"x", 2}}));
  EXPECT_TRUE(engine->hydrated);
  EXPECT_TRUE(capture.messages().empty());

  auto fresh = make_engine();
  fresh->note_hydration({});
  EXPECT_TRUE(fresh->hydrated) << "an empty log is a complete history";
}

TEST_F(SyncEngineTest, AFileIsTheEnginesEchoOnlyWhileItHoldsWhatTheEngineWrote) {
  // Hydration is set by hand because the engine holds off writing to disk until its history is
  // complete, and this test needs a file that the engine itself has written.
  engine->hydrated = true;
  engine->write_to_disk();
  const auto order = dir / "states" / "_order.json";
  // The three true cases are spellings of one path, with a doubled slash and a dot segment, so
  // paths must be normalised before they are compared. The name with a capital O differs by case
  // and a.jsx was not written by the engine; neither may count as an echo.
  struct Case {
    std::filesystem::path path;
    bool echo;
  } cases[] = {
      {order, true},
      {dir.path() / "states//_order.json", true},
      {dir.path() / "states/./_order.json", true},
      {dir / "states" / "_Order.json", false},
      {dir / "states" / "a.jsx", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(engine->is_echo(c.path), c.echo);
  }
  clock.advance(std::chrono::hours(1));
  EXPECT_TRUE(engine->is_echo(order)) << "no time limit: the content decides";
  // The path is the same and the clock has not moved since the last check, so the changed content
  // alone must end the echo.
  testing::write_text(order, "[]\n ");
  EXPECT_FALSE(engine->is_echo(order));
}

TEST_F(SyncEngineTest, FileMtimeMs) {
  const auto file = dir / "f.jsx";
  testing::write_text(file, "x");
  // Sets the access and modification times together. The ASSERT inside returns from the lambda
  // only, not from the test, which is also why the lambda must return void.
  auto set_mtime = [&](std::int64_t sec, long nsec) {
    const struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  };
  // The nanoseconds are cut to whole milliseconds, not rounded: 123,999,999 ns gives 123 ms and
  // not 124.
  set_mtime(1'700'000'000, 123'999'999);
  EXPECT_EQ(file_mtime_ms(file), 1'700'000'000'123u);
  std::filesystem::create_symlink(file, dir / "link.jsx");
  EXPECT_EQ(file_mtime_ms(dir / "link.jsx"), 1'700'000'000'123u) << "follows the link";
  // The result is unsigned, so a negative time would otherwise turn into a huge value far in the
  // future. Zero is returned instead, the same answer as for a missing file.
  set_mtime(-5, 0);
  EXPECT_EQ(file_mtime_ms(file), 0u) << "before the epoch";
  EXPECT_EQ(file_mtime_ms(dir / "missing.jsx"), 0u);
}

TEST_F(SyncEngineTest, PoisonedQueueLockCountsAFailedPushAndKeepsTheQueue) {
  // The exception leaves the block while the guard is still held, which is what poisons the lock.
  // The update pushed before the throw stays in the queue.
  try {
    auto queue = engine->pending->lock();
    queue->push_back({1, 2, 3});
    throw std::runtime_error("holder failed halfway");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(engine->pending->is_poisoned());
  logging::ScopedCapture capture;
  // This read is what recovers the lock, so it has to come before the checks below. It keeps the
  // one queued update, adds one to push_failures so that a full-state push follows, logs the
  // reason and clears the poison.
  EXPECT_EQ(queued(), 1u);
  EXPECT_EQ(engine->push_failures->load(), 1u);
  EXPECT_TRUE(contains_line(capture.messages(),
                            "[sync] outbound queue lock was poisoned — assuming updates may have been lost and "
                            "scheduling a full-state push"));
  EXPECT_FALSE(engine->pending->is_poisoned());
}

// ---- Remote pull ----

TEST_F(SyncEngineTest, PullAppliesMissingRowsAndMovesTheCursor) {
  // The return value tells whether the pull applied something, not whether it succeeded. An empty
  // log therefore returns false and still completes hydration.
  EXPECT_FALSE(run(engine->pull_and_apply(false))) << "an empty log changes nothing";
  EXPECT_TRUE(engine->hydrated);

  seed(peer_update(7, "name", "Checkout"), 100);
  seed(peer_update(8, "goal", "Pay"), 200);
  EXPECT_TRUE(run(engine->pull_and_apply(false)));
  EXPECT_EQ(engine_meta(), Json({{"name", "Checkout"}, {"goal", "Pay"}}));
  EXPECT_EQ(*locks::lock_recover(engine->since), 200.0);
  EXPECT_FALSE(run(engine->pull_and_apply(false))) << "nothing new";

  // Three pulls have run so far, and the first two began without a cursor. The third asks from 200
  // - 5000 = -4800, so both known rows are listed again, and the applied ids keep them from being
  // fetched a second time.
  auto listings = args_of("yjsUpdates:listIdsForProject");
  ASSERT_EQ(listings.size(), 3u);
  EXPECT_EQ(listings[0], Json({{"projectId", kProject}})) << "no since key while the cursor is unset";
  EXPECT_EQ(listings[2], Json({{"projectId", kProject}, {"since", 200.0 - 5'000}})) << "with the overlap";
  EXPECT_EQ(args_of("yjsUpdates:getBytes").size(), 1u) << "applied rows are not fetched again";

  // A row committed late with a time before the cursor is still seen.
  seed(peer_update(9, "late", "yes"), 150);
  // The row at 150 lies behind the cursor at 200 but inside the 5000 ms overlap, so it is listed
  // and applied. The cursor stays at 200 because it does not move backwards.
  EXPECT_TRUE(run(engine->pull_and_apply(false)));
  EXPECT_EQ(engine_meta(), Json({{"name", "Checkout"}, {"goal", "Pay"}, {"late", "yes"}}));
  EXPECT_EQ(*locks::lock_recover(engine->since), 200.0);
}

TEST_F(SyncEngineTest, PullFetchesEightIdsAtATimeInCreationOrder) {
  // Rows 0 and 1 share a time and keep the log's order; rows 2..16 were
  // logged newest first.
  std::vector<std::string> ids;
  // Rows 0 and 1 get time 20, row 2 gets 19 and so on down to row 16 at 5. Sorted by time, the
  // order is 16 down to 2, then 0, then 1; the last two keep their log order only if the sort is
  // stable.
  for (int i = 0; i < 17; ++i)
    ids.push_back(seed(peer_update(100 + i, "k" + std::to_string(i), "v"), i < 2 ? 20.0 : 21.0 - i));
  EXPECT_TRUE(run(engine->pull_and_apply(false)));

  std::vector<std::string> sorted;
  for (int i = 16; i >= 2; --i)
    sorted.push_back(ids[i]);
  sorted.push_back(ids[0]);
  sorted.push_back(ids[1]);
  auto fetches = args_of("yjsUpdates:getBytes");
  // Seventeen ids make requests of 8, 8 and 1. The second holds rows 8 to 2 and then row 0, and
  // row 1 is left alone in the third, so the tie between rows 0 and 1 falls across a request
  // boundary.
  ASSERT_EQ(fetches.size(), 3u);
  EXPECT_EQ(fetches[0].at("ids"), Json(std::vector<std::string>(sorted.begin(), sorted.begin() + 8)));
  EXPECT_EQ(fetches[1].at("ids"), Json(std::vector<std::string>(sorted.begin() + 8, sorted.begin() + 16)));
  EXPECT_EQ(fetches[2].at("ids"), Json(std::vector<std::string>(sorted.begin() + 16, sorted.end())));
  EXPECT_EQ(engine_meta().size(), 17u);
  EXPECT_EQ(*locks::lock_recover(engine->since), 20.0);
}

TEST_F(SyncEngineTest, AFailedFetchAppliesNothing) {
  // Nine rows need two requests of at most eight ids. The script lets the first through and fails
  // the second, so eight rows have already arrived when the pass breaks off.
  for (int i = 0; i < 9; ++i)
    seed(peer_update(100 + i, "k" + std::to_string(i), "v"));
  backend.script({{"match", "yjsUpdates:getBytes"}, {"after", 1}, {"status", 500}, {"body", "overloaded"}});
  EXPECT_EQ(error_of(engine->pull_and_apply(false)), "getBytes: HTTP 500 calling yjsUpdates:getBytes: overloaded");
  // The eight rows that did arrive must not be applied either. Document, applied ids, cursor and
  // hydration all stay untouched, so the next pass can start again from the same point.
  EXPECT_EQ(engine_meta(), Json::object());
  EXPECT_TRUE(locks::lock_recover(engine->applied_ids)->empty());
  EXPECT_FALSE(*locks::lock_recover(engine->since));
  EXPECT_FALSE(engine->hydrated);
}

TEST_F(SyncEngineTest, MalformedRepliesFailThePassWithTheirTexts) {
  // One real row has to be in the log: without a listed id that still needs its bytes, the pull
  // would have no reason to call getBytes and the scripted replies for it would not be used.
  seed(peer_update(7, "name", "x"));
  const Json bytes = {{"$bytes", "AA=="}};
  // The first case returns an object where an array is expected, and the next four each leave out
  // one required key. The listing case gives only the start of its error, because what follows is
  // the parser's own text.
  struct Case {
    std::string path;
    Json value;
    std::string error;
  } cases[] = {
      {"yjsUpdates:getBytes", {{"a", 1}}, R"(getBytes: getBytes: expected array, got {"a":1})"},
      {"yjsUpdates:getBytes", Json::array({{{"clientId", "c"}, {"kind", "k"}, {"bytes", bytes}}}),
       "getBytes: getBytes: row missing _id"},
      {"yjsUpdates:getBytes", Json::array({{{"_id", "u"}, {"kind", "k"}, {"bytes", bytes}}}),
       "getBytes: getBytes: row missing clientId"},
      {"yjsUpdates:getBytes", Json::array({{{"_id", "u"}, {"clientId", "c"}, {"bytes", bytes}}}),
       "getBytes: getBytes: row missing kind"},
      {"yjsUpdates:getBytes", Json::array({{{"_id", "u"}, {"clientId", "c"}, {"kind", "k"}}}),
       "getBytes: getBytes: row missing bytes"},
      {"yjsUpdates:listIdsForProject", Json::array({{{"_id", "u"}, {"clientId", "c"}, {"kind", "k"}}}),
       "listIdsForProject: parsing listIdsForProject: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    backend.script({{"match", c.path}, {"json", {{"status", "success"}, {"value", c.value}}}});
    const auto error = error_of(engine->pull_and_apply(false));
    // Only the first part of the text is compared, as long as the expected one. The full error is
    // printed when the check fails.
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
    EXPECT_EQ(engine_meta(), Json::object());
  }
}

TEST_F(SyncEngineTest, OmittedAndUndecodableRowsHoldTheCursorUntilSetAside) {
  logging::ScopedCapture capture;
  // The rows stand at 10, 20, 30 and 40; the one at 20 cannot be decoded and the one at 40 is
  // withheld by the backend. The two kinds of trouble are handled alike: neither stops the good
  // rows, and both hold back the cursor and hydration.
  seed(peer_update(7, "a", "1"), 10);
  const auto bad = seed({0xff, 0xff, 0xff, 0xff}, 20, "peer", /*raw=*/true);
  seed(peer_update(8, "c", "3"), 30);
  const auto omitted = seed(peer_update(9, "d", "4"), 40);
  backend.control("POST", "/_control/yjs/faults", {{"omitIds", {omitted}}});

  EXPECT_TRUE(run(engine->pull_and_apply(false))) << "omitted ids are no error";
  EXPECT_EQ(engine_meta(), Json({{"a", "1"}, {"c", "3"}}));
  // Row c at 30 is applied, but the cursor stops at 10, the last row before the one that failed.
  EXPECT_EQ(*locks::lock_recover(engine->since), 10.0);
  EXPECT_FALSE(engine->hydrated);
  EXPECT_TRUE(contains_line(capture.messages(),
                            "[sync:proj_1] log row " + bad + " not applied (attempt 1 of 3): decode update failed: "));

  backend.control("POST", "/_control/yjs/faults", {{"omitIds", Json::array()}});
  // This is the second attempt. It asks for the bad row and the withheld one, gets both, and
  // applies the withheld one, which brings the keys to three. The bad row fails again and keeps
  // the cursor at 10.
  EXPECT_TRUE(run(engine->pull_and_apply(false)));
  EXPECT_EQ(engine_meta().size(), 3u);
  EXPECT_EQ(*locks::lock_recover(engine->since), 10.0) << "the bad row is still in the way";
  EXPECT_EQ(args_of("yjsUpdates:getBytes").back().at("ids").size(), 2u) << "asked for again";

  // The third failure sets the row aside, with one warning: the engine
  // hydrates, the cursor passes it, and it is not fetched again.
  EXPECT_FALSE(run(engine->pull_and_apply(false)));
  EXPECT_TRUE(engine->hydrated);
  EXPECT_EQ(*locks::lock_recover(engine->since), 40.0);
  EXPECT_EQ(*locks::lock_recover(engine->bad_rows), std::set<std::string>{bad});
  // The clock has not moved since the row was set aside, so its waiting time cannot have passed
  // and the next pull makes no fetch at all.
  const std::size_t fetches = backend.calls_to("yjsUpdates:getBytes").size();
  EXPECT_FALSE(run(engine->pull_and_apply(false)));
  EXPECT_EQ(backend.calls_to("yjsUpdates:getBytes").size(), fetches);
  const auto messages = capture.messages();
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [&](const std::string& m) { return m.rfind("[sync:proj_1] log row " + bad + " set aside", 0) == 0; }),
            1);
}

TEST_F(SyncEngineTest, ARowNeverReturnedIsSetAsideAfterItsAttempts) {
  seed(peer_update(7, "a", "1"), 10);
  const auto omitted = seed(peer_update(9, "d", "4"), 20);
  backend.control("POST", "/_control/yjs/faults", {{"omitIds", {omitted}}});
  // The loop starts at 1 and runs one pass fewer than the limit, so with three attempts it makes
  // two and checks after each that hydration still waits. The pass after the loop is the last
  // attempt and sets the row aside.
  for (std::uint32_t attempt = 1; attempt < kMaxRowAttempts; ++attempt) {
    run(engine->pull_and_apply(false));
    EXPECT_FALSE(engine->hydrated);
  }
  run(engine->pull_and_apply(false));
  EXPECT_TRUE(engine->hydrated);
  EXPECT_EQ(*locks::lock_recover(engine->bad_rows), std::set<std::string>{omitted});
}

TEST_F(SyncEngineTest, ASetAsideRowIsFetchedAgainWithBackOffUntilItArrives) {
  seed(peer_update(7, "a", "1"), 10);
  const auto lagging = seed(peer_update(8, "b", "2"), 20);
  backend.control("POST", "/_control/yjs/faults", {{"omitIds", {lagging}}});
  for (std::uint32_t attempt = 0; attempt < kMaxRowAttempts; ++attempt)
    run(engine->pull_and_apply(false));
  ASSERT_EQ(*locks::lock_recover(engine->bad_rows), std::set<std::string>{lagging});
  // Counts how often this one id was asked for over all requests so far. The tests below compare
  // with an earlier count, so the attempts made before the row was set aside do not matter.
  auto fetches_of_it = [&] {
    std::size_t n = 0;
    for (const auto& args : args_of("yjsUpdates:getBytes"))
      for (const auto& id : args.at("ids"))
        n += id == lagging ? 1 : 0;
    return n;
  };
  const std::size_t before = fetches_of_it();
  // Not before its wait, then once per wait, the waits doubling.
  run(engine->pull_and_apply(false));
  EXPECT_EQ(fetches_of_it(), before);
  clock.advance(std::chrono::seconds(30));
  run(engine->pull_and_apply(false));
  EXPECT_EQ(fetches_of_it(), before + 1);
  // The first wait was 30 s and the second is 60 s. After this step only 30 s have passed since
  // the last fetch, so nothing is asked for; the next 30 s complete the minute.
  clock.advance(std::chrono::seconds(30));
  run(engine->pull_and_apply(false));
  EXPECT_EQ(fetches_of_it(), before + 1) << "the second wait is a minute";
  // The backend has it now: applied, and no longer set aside.
  backend.control("POST", "/_control/yjs/faults", {{"omitIds", Json::array()}});
  clock.advance(std::chrono::seconds(30));
  // The row arrives after it was given up: it is applied like any other and leaves bad_rows, so
  // setting a row aside delays it but does not lose it.
  EXPECT_TRUE(run(engine->pull_and_apply(false)));
  EXPECT_EQ(engine_meta(), Json({{"a", "1"}, {"b", "2"}}));
  EXPECT_TRUE(locks::lock_recover(engine->bad_rows)->empty());
}

TEST_F(SyncEngineTest, RowsOfTheSameSessionFromElsewhereAreApplied) {
  // Both programs and the resync command share one session id: a row with
  // it may come from another process and must not be dropped.
  seed(peer_update(7, "name", "from the desktop app"), std::nullopt, kSession);
  EXPECT_TRUE(run(engine->pull_and_apply(false)));
  EXPECT_EQ(engine_meta(), Json({{"name", "from the desktop app"}}));
}

TEST_F(SyncEngineTest, TheEnginesOwnAppendComesBackAsApplied) {
  local_edit("name", "mine");
  run(engine->flush_pending());
  ASSERT_EQ(rows().size(), 1u);
  const auto id = rows()[0].at("_id").get<std::string>();

  // The first pull returns true although the document already holds the edit, because the row's id
  // is newly recorded as applied. With the id recorded, the second pull finds nothing new.
  EXPECT_TRUE(run(engine->pull_and_apply(false)));
  EXPECT_TRUE(locks::lock_recover(engine->applied_ids)->contains(id));
  EXPECT_TRUE(engine->hydrated);
  EXPECT_FALSE(run(engine->pull_and_apply(false)));
}

TEST_F(SyncEngineTest, LongRunsKeepNoBookkeepingOfAppliedPushes) {
  // Each round trip leaves one applied id (the log's history) and nothing
  // else: the queue is empty and every remembered append was matched.
  for (int i = 0; i < 300; ++i) {
    local_edit("k", std::to_string(i));
    run(engine->flush_pending());
    run(engine->pull_and_apply(false));
  }
  EXPECT_EQ(queued(), 0u);
  EXPECT_EQ(engine->remembered_appends(), 0u);
  EXPECT_EQ(locks::lock_recover(engine->applied_ids)->size(), 300u);

  // Appends that never come back are forgotten past a bound.
  for (std::size_t i = 0; i < kMaxOwnAppends + 10; ++i) {
    local_edit("k", "x" + std::to_string(i));
    run(engine->flush_pending());
  }
  EXPECT_EQ(engine->remembered_appends(), kMaxOwnAppends);
}

// ---- Local push ----

TEST_F(SyncEngineTest, OnlyRemoteOriginsAreKeptOutOfTheQueue) {
  // The origin has to equal one of the two remote names exactly. A different case, a trailing
  // space or an extra letter makes the edit a local one, and so does having no origin. Treating
  // such an edit as remote would keep it from ever reaching the backend.
  struct Case {
    ycrdt::Origin origin;
    bool queued;
  } cases[] = {
      {std::string("vt-remote"), false}, {std::string("vt-seed"), false},    {std::string("vt-local"), true},
      {std::nullopt, true},              {std::string("VT-REMOTE"), true},   {std::string("vt-seed "), true},
      {std::string("vt-remotex"), true}, {std::string(""), true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin.value_or("(none)"));
    // Moving the clock gives each case its own time, so the last check cannot pass on a stamp left
    // by the case before. It also shows that remote updates count as activity.
    clock.advance(milliseconds(1000));
    const auto before = queued();
    // The key is new in each case so that every edit really changes the document. The queue is not
    // emptied between cases, hence the comparison by difference, while the two channels are
    // drained each time.
    local_edit("k" + std::to_string(n++), "v", c.origin);
    EXPECT_EQ(queued() - before, c.queued ? 1u : 0u);
    EXPECT_EQ(drain(engine->flush_channel()), c.queued ? 1u : 0u);
    EXPECT_EQ(drain(engine->disk_channel()), 1u) << "every update wakes the disk writer";
    EXPECT_EQ(engine->last_update_ms->load(), static_cast<std::uint64_t>(clock.now_ms()));
  }
}

TEST_F(SyncEngineTest, ABurstOfCommitsGoesOutAsOneMergedAppend) {
  // The settle time of 150 ms is what lets the three commits gather in the queue. Without it the
  // first could go out alone and the log would hold more than one row.
  replace_engine({.flush_settle = milliseconds(150)}, false);
  engine->spawn(SyncEngine::flush_task(engine));
  local_edit("name", "Checkout");
  local_edit("goal", "Pay");
  local_edit("name", "Checkout v2");
  ASSERT_TRUE(eventually([&] { return queued() == 0; }));

  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(log_meta(), engine_meta()) << "yjs reads the merged update as the three commits";
  EXPECT_EQ(engine->push_failures->load(), 0u);
}

TEST_F(SyncEngineTest, AnAppendCarriesTheSessionTheBytesAndTheCounts) {
  {
    auto states = engine->doc->get_or_create_array("states");
    auto transitions = engine->doc->get_or_create_array("transitions");
    // The three pushes share one transaction, which commits when the block closes. Only then does
    // the queue hold the single update that is read below.
    auto txn = engine->doc->write(std::string(kOriginLocal));
    states.push_back(txn, ycrdt::PrelimMap{{{"id", "s1"}}});
    states.push_back(txn, ycrdt::PrelimMap{{{"id", "s2"}}});
    transitions.push_back(txn, ycrdt::PrelimMap{{{"id", "t1"}}});
  }
  // The update is copied before the flush, because a successful flush empties the queue. The guard
  // ends with this statement, so the lock is free again when the flush needs it.
  const auto update = lock_pending(*engine->pending, *engine->push_failures)->front();
  run(engine->flush_pending());

  auto appends = args_of("yjsUpdates:append");
  ASSERT_EQ(appends.size(), 1u);
  const auto& args = appends[0];
  EXPECT_EQ(args.at("projectId"), kProject);
  EXPECT_EQ(args.at("clientId"), kSession);
  EXPECT_EQ(args.at("statesCount"), 2);
  EXPECT_EQ(args.at("transitionsCount"), 1);
  ASSERT_EQ(args.at("bytes").size(), 1u);
  const auto sent = encoding::base64_decode(args.at("bytes").at("$bytes").get<std::string>());
  // The flush sends a merged update even when only one is queued. Merging the copy the same way
  // gives the same encoding, so the bytes can be compared exactly.
  EXPECT_EQ(ycrdt::merge_updates(std::vector<ycrdt::Bytes>{update}), ycrdt::Bytes(sent.begin(), sent.end()));
}

TEST_F(SyncEngineTest, BatchesStayUnderHalfAMebibyteUnlessOneUpdateIsLarger) {
  constexpr std::size_t KiB = 1024;
  // The limit is 524,288 bytes for the sum of the queued updates. 300 + 300 KiB is 614,400 and too
  // much, so the first goes alone and 300 + 100 KiB follow together. 200,000 + 200,000 + 124,288
  // hits the limit exactly and stays whole; one byte more moves the last update to a second
  // append.
  struct Case {
    std::string why;
    std::vector<std::size_t> sizes;
    std::vector<std::size_t> batches;  // updates per append
  } cases[] = {
      {"300+300 would pass the limit", {300 * KiB, 300 * KiB, 100 * KiB}, {1, 2}},
      {"a large update goes alone", {2048 * KiB}, {1}},
      {"exactly the limit is one batch", {200'000, 200'000, 124'288}, {3}},
      {"one byte more splits", {200'000, 200'000, 124'289}, {2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The log is cleared for each case, since rows() reads everything in it and would otherwise
    // count the batches of earlier cases too.
    backend.control("POST", "/_control/reset");
    auto e = make_engine();
    {
      auto queue = lock_pending(*e->pending, *e->push_failures);
      // Every update gets its own client id. Merging keeps clients apart, so the number of clients
      // in a decoded row equals the number of updates that went into that batch.
      std::uint64_t client = 1000;
      for (auto size : c.sizes)
        queue->push_back(update_of_size(client++, size));
    }
    run(e->flush_pending());
    std::vector<std::size_t> batches;
    for (const auto& row : rows()) {
      const auto bytes = encoding::base64_decode(row.at("bytes").get<std::string>());
      batches.push_back(
          ycrdt::decode_update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))
              .clients.size());
    }
    EXPECT_EQ(batches, c.batches);
    EXPECT_EQ(lock_pending(*e->pending, *e->push_failures)->size(), 0u);
  }
}

TEST_F(SyncEngineTest, AFailedAppendKeepsTheQueueAndCountsUntilOneSucceeds) {
  local_edit("a", "1");
  local_edit("b", "2");
  backend.script({{"match", "yjsUpdates:append"}, {"status", 503}, {"body", "unavailable"}, {"times", 2}});
  // Each failed flush throws, adds one to the counter and leaves both updates in the queue. The
  // third flush therefore still has everything to send, and its success sets the counter back to
  // zero.
  for (std::uint64_t failures = 1; failures <= 2; ++failures) {
    EXPECT_THROW(run(engine->flush_pending()), Error);
    EXPECT_EQ(engine->push_failures->load(), failures);
    EXPECT_EQ(queued(), 2u);
  }
  run(engine->flush_pending());
  EXPECT_EQ(engine->push_failures->load(), 0u);
  EXPECT_EQ(queued(), 0u);
  EXPECT_EQ(log_meta(), Json({{"a", "1"}, {"b", "2"}}));
}

TEST_F(SyncEngineTest, AnAppendRefusedForGoodIsSetAsideOnDiskAndLaterEditsGoThrough) {
  logging::ScopedCapture capture;
  local_edit("a", "1");
  local_edit("b", "2");
  local_edit("c", "3");
  // The merged batch is refused, then its first update alone; the others go.
  const json::Json refusal = {{"status", "error"}, {"errorMessage", "update rejected"}};
  // Two refusals are scripted: one for the batch of a, b and c, one for a sent alone to find the
  // culprit. The third append, all three merged again, gets through, which is why the log ends
  // with a single row.
  backend.script({{"match", "yjsUpdates:append"}, {"status", 560}, {"json", refusal}, {"times", 2}});
  run(engine->flush_pending());
  EXPECT_EQ(queued(), 0u);
  EXPECT_EQ(engine->push_failures->load(), 0u) << "a refusal is no outage";
  EXPECT_EQ(engine->refused_appends.load(), 1u);
  // The refused update went again merged with the later ones, so a fresh
  // peer reads every edit.
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_EQ(log_meta(), Json({{"a", "1"}, {"b", "2"}, {"c", "3"}}));

  std::vector<std::filesystem::path> kept;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "_trash" / "updates"))
    kept.push_back(entry.path());
  // One file shows that only the update refused on its own was kept. Its content below is a alone,
  // without b or c, so the batch was not written out as a whole.
  ASSERT_EQ(kept.size(), 1u);
  // The kept bytes are the refused update: applied to a fresh document they
  // give its edit.
  ycrdt::Doc check;
  {
    const std::string bytes = testing::read_text(kept[0]);
    auto txn = check.write();
    txn.apply_update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  {
    auto meta = check.get_or_create_map("meta");
    auto txn = check.read();
    EXPECT_EQ(meta.to_json(txn), R"({"a":"1"})");
  }
  const auto messages = capture.messages();
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.find("refused an update") != std::string::npos; }),
            1);

  local_edit("d", "4");
  run(engine->flush_pending());
  EXPECT_EQ(rows().size(), 2u);
  EXPECT_EQ(queued(), 0u);
  EXPECT_EQ(log_meta(), Json({{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}));
}

TEST_F(SyncEngineTest, ARefusedUpdateGoesAgainWithTheNextEditSoPeersReadWhatFollows) {
  const json::Json refusal = {{"status", "error"}, {"errorMessage", "update rejected"}};
  // In Yjs the later changes of a client cannot be integrated while its earlier ones are missing.
  // If a were dropped after its refusal, peers would receive b and c but could not show them, so a
  // stays in the queue and travels with the next edit.
  local_edit("a", "1");
  backend.script({{"match", "yjsUpdates:append"}, {"status", 560}, {"json", refusal}, {"times", 1}});
  run(engine->flush_pending());
  EXPECT_EQ(queued(), 1u) << "held for the next edit";
  EXPECT_EQ(rows().size(), 0u);

  // Refused again together with the next edit: pushing stops, nothing is
  // dropped, and the retry after the backend recovers sends it all.
  local_edit("b", "2");
  backend.script({{"match", "yjsUpdates:append"}, {"status", 560}, {"json", refusal}, {"times", 1}});
  // One refusal is enough to stop here, since a was already refused on its own before; a further
  // attempt in this run would have met no scripted refusal and gone through.
  run(engine->flush_pending());
  EXPECT_TRUE(engine->push_stopped.load());
  EXPECT_EQ(queued(), 2u);
  local_edit("c", "3");
  // An explicit flush still tries to send while push_stopped is set, and its success clears the
  // flag and the whole queue.
  run(engine->flush_pending());
  EXPECT_FALSE(engine->push_stopped.load());
  EXPECT_EQ(queued(), 0u);
  EXPECT_EQ(log_meta(), Json({{"a", "1"}, {"b", "2"}, {"c", "3"}}));
}

TEST_F(SyncEngineTest, CommitsDuringAnAppendFollowInTheSameRun) {
  local_edit("a", "1");
  backend.script({{"match", "yjsUpdates:append"}, {"delayMs", 3000}});
  auto flushed = asio::co_spawn(rt.executor(), engine->flush_pending(), asio::use_future);
  // The edit below must fall inside the running append, so the test waits until the backend has
  // seen the call; the reply is held for 3 s, which leaves time for it.
  ASSERT_TRUE(eventually([&] { return backend.calls_to("yjsUpdates:append").size() == 1; }));
  local_edit("b", "2");
  flushed.get();
  // The commit made meanwhile gets an append of its own. It must not be removed from the queue
  // together with the update that was already on its way.
  EXPECT_EQ(rows().size(), 2u);
  EXPECT_EQ(queued(), 0u);
  EXPECT_EQ(log_meta(), Json({{"a", "1"}, {"b", "2"}}));
}

TEST_F(SyncEngineTest, FlushRetriesBackOffWhileUpdatesStayQueued) {
  replace_engine({}, true);
  // The update goes straight into the queue instead of through a document edit, so no edit wakes
  // the flush channel and the wake-ups counted below come from the retry loop alone.
  lock_pending(*engine->pending, *engine->push_failures)->push_back(peer_update(7, "a", "1"));
  sleeps.hook = [&](Wait what, std::size_t index) {
    // Indexes count from 0, so the queue is emptied during the seventh wait. The checks after the
    // first six waits find it filled and wake the flush; the seventh finds nothing and the loop
    // goes quiet.
    if (what == Wait::FlushRetry && index == 6)
      lock_pending(*engine->pending, *engine->push_failures)->clear();
  };
  engine->spawn(SyncEngine::flush_retry_loop(engine));
  ASSERT_TRUE(eventually([&] { return sleeps.of(Wait::FlushRetry).size() >= 7; }));
  // Drained: the loop waits for the next queued update instead of polling.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sleeps.of(Wait::FlushRetry).size(), 7u);
  EXPECT_EQ(drain(engine->flush_channel()), 6u) << "one wake-up per check that found the queue non-empty";

  // A local edit starts the spacing over.
  sleeps.hook = [&](Wait what, std::size_t index) {
    if (what == Wait::FlushRetry && index == 8)
      lock_pending(*engine->pending, *engine->push_failures)->clear();
  };
  // Wait 7 is back at 2000 ms and wait 8 doubles to 4000 ms, during which the new hook empties the
  // queue. Replacing the hook was possible because the loop was parked and making no waits.
  local_edit("b", "2");
  ASSERT_TRUE(eventually([&] { return sleeps.of(Wait::FlushRetry).size() >= 9; }));
  logging::ScopedCapture capture;
  run(engine->stop());

  auto delays = sleeps.of(Wait::FlushRetry);
  // The spacing doubles from 2 s and is capped at 30 s, where a plain doubling would give 32 s.
  // The last two values belong to the run started by the local edit.
  EXPECT_EQ(delays, (std::vector<std::int64_t>{2000, 4000, 8000, 16000, 30000, 30000, 30000, 2000, 4000}));
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"[sync:proj_1] flush-retry loop stop"});
}

TEST_F(SyncEngineTest, PushRecoversFromAnOutageThroughTheRetryLoop) {
  logging::ScopedCapture capture;
  replace_engine({.flush_settle = milliseconds(5), .flush_retry_initial = milliseconds(10),
                  .flush_retry_max = milliseconds(40)},
                 false);
  backend.script({{"match", "yjsUpdates:append"}, {"status", 500}, {"body", "down"}, {"times", 3}});
  engine->spawn(SyncEngine::flush_task(engine));
  engine->spawn(SyncEngine::flush_retry_loop(engine));
  local_edit("name", "x");
  ASSERT_TRUE(eventually([&] { return rows().size() == 1; }));
  // A separate wait is needed: the row is in the log before the engine has handled the reply, so
  // the queue and the counter may be cleared a moment later.
  ASSERT_TRUE(eventually([&] { return queued() == 0 && engine->push_failures->load() == 0; }));
  EXPECT_EQ(backend.calls_to("yjsUpdates:append").size(), 4u) << "three failures, then the one that went through";
  auto lines = capture.messages();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "[sync:proj_1] flush error: HTTP 500 calling yjsUpdates:append: down"),
            3);
}

}  // namespace
}  // namespace vellumtide::sync_engine

namespace vellumtide::sync_engine {
namespace {

// ---- Background loops and stop ----

TEST_F(SyncEngineTest, PullsBackOffWhileQuietAndReturnToTheShortestSpacing) {
  replace_engine({}, true);
  sleeps.hook = [&](Wait what, std::size_t index) {
    // Index 7 is the wait of 64 s. A peer row that appears during it is found by the pull that
    // follows, and the next wait is back at 2 s.
    if (what == Wait::Pull && index == 7)
      seed(peer_update(7, "name", "x"));
  };
  engine->spawn(SyncEngine::pull_loop(engine));
  ASSERT_TRUE(eventually([&] { return sleeps.of(Wait::Pull).size() >= 10; }));
  logging::ScopedCapture capture;
  run(engine->stop());
  auto delays = sleeps.of(Wait::Pull);
  // The loop keeps running until it is stopped and may have made more waits than were asked for,
  // so only the first ten are compared.
  delays.resize(10);
  // The loop waits before it pulls. The first three quiet pulls follow waits of 2 s each, and from
  // the third on every further quiet pull doubles the spacing.
  EXPECT_EQ(delays, (std::vector<std::int64_t>{2000, 2000, 2000, 4000, 8000, 16000, 32000, 64000, 2000, 2000}));
  EXPECT_EQ(engine_meta(), Json({{"name", "x"}}));
  EXPECT_TRUE(contains_line(capture.messages(), "[sync:proj_1] stop"));
}

// A peer's reply to the user's own edit must not wait out a back-off that
// grew while the project was quiet: the push makes it active again.
TEST_F(SyncEngineTest, ALocalPushCutsThePullBackOffShort) {
  replace_engine({}, true);
  // The fifth wait, 8 s long, is held and does not end by itself, so the loop can only go on if
  // the push wakes it. The test waits for five recorded waits first, to be sure that the loop is
  // there before the edit is made.
  sleeps.held = [](Wait what, std::size_t index) { return what == Wait::Pull && index == 4; };
  engine->spawn(SyncEngine::pull_loop(engine));
  ASSERT_TRUE(eventually([&] { return sleeps.of(Wait::Pull).size() >= 5; }));
  local_edit("name", "mine");
  run(engine->flush_pending());
  ASSERT_TRUE(eventually([&] { return sleeps.of(Wait::Pull).size() >= 8; }));
  run(engine->stop());
  auto delays = sleeps.of(Wait::Pull);
  delays.resize(8);
  // The wait at 8 s ends with the push; the back-off starts over.
  EXPECT_EQ(delays, (std::vector<std::int64_t>{2000, 2000, 2000, 4000, 8000, 2000, 2000, 2000}));
}

TEST_F(SyncEngineTest, FailedPullsCountTowardsTheBackOffWithoutDoublingIt) {
  replace_engine({.pull_max = milliseconds(8000)}, true);
  backend.script({{"match", "yjsUpdates:listIdsForProject"}, {"status", 500}, {"body", "down"}, {"times", 3}});
  engine->spawn(SyncEngine::pull_loop(engine));
  ASSERT_TRUE(eventually([&] { return sleeps.of(Wait::Pull).size() >= 7; }));
  run(engine->stop());
  auto delays = sleeps.of(Wait::Pull);
  delays.resize(7);
  // The three failed pulls fill the count of three but leave the spacing at 2 s, which gives the
  // fourth 2000. The first pull that succeeds finds nothing and doubles at once to 4000; then 8000
  // is reached and held by pull_max.
  EXPECT_EQ(delays, (std::vector<std::int64_t>{2000, 2000, 2000, 2000, 4000, 8000, 8000}));
}

TEST_F(SyncEngineTest, IdleProjectsPullRarelyAndNeitherPingNorPoll) {
  clock.advance(milliseconds(300'000));
  EXPECT_FALSE(engine->is_idle()) << "exactly 5 minutes is still active";
  clock.advance(milliseconds(1));
  EXPECT_TRUE(engine->is_idle());

  replace_engine({}, true);  // stamped now: active again
  EXPECT_FALSE(engine->is_idle());
  clock.advance(milliseconds(300'001));
  engine->spawn(SyncEngine::pull_loop(engine));
  engine->spawn(SyncEngine::presence_loop(engine));
  engine->spawn(SyncEngine::runtime_status_loop(engine));
  // Three waits of each loop prove that every one of them went round while idle, so the empty call
  // lists below are not merely the result of checking too early.
  ASSERT_TRUE(eventually([&] {
    return sleeps.of(Wait::Pull).size() >= 3 && sleeps.of(Wait::Presence).size() >= 3 &&
           sleeps.of(Wait::RuntimeStatus).size() >= 3;
  }));
  run(engine->stop());
  EXPECT_EQ(sleeps.of(Wait::Pull)[2], 150'000);
  EXPECT_EQ(sleeps.of(Wait::RuntimeStatus)[2], 3000) << "the back-off is left where it stood";
  EXPECT_TRUE(backend.calls_to("attendance:ping").empty());
  EXPECT_TRUE(backend.calls_to("presence:freshnessForProject").empty());
  EXPECT_TRUE(backend.calls_to("stateRenderStatus:listForProject").empty());
  EXPECT_FALSE(backend.calls_to("yjsUpdates:listIdsForProject").empty());

  // The clock starts at -10,000,000 ms and moves 400,000 ms, which is past the five-minute limit
  // but still before 1970. Times are kept unsigned, so a negative one cannot be used for a
  // meaningful difference. The clock is declared before the engine, which holds a pointer to it.
  FixedClock before_epoch(FixedClock::WallTime(std::chrono::milliseconds(-10'000'000)));
  auto e = SyncEngine::create({.project_id = kProject, .client = convex_client::ConvexHttpClient(backend.url()),
                               .session_id = kSession, .executor = rt.executor(), .clock = &before_epoch});
  before_epoch.advance(milliseconds(400'000));
  EXPECT_FALSE(e->is_idle()) << "a clock before 1970 never makes a project idle";
}

TEST_F(SyncEngineTest, PresencePingsAndWakesTheStatusRunOnlyWhenFreshnessChanges) {
  logging::ScopedCapture capture;
  replace_engine({}, true);
  backend.control("POST", "/_control/projects/fresh", {{"projectId", kProject}, {"fresh", true}});
  backend.script({{"match", "attendance:ping"}, {"status", 500}, {"body", "down"}});
  engine->spawn(SyncEngine::presence_loop(engine));
  ASSERT_TRUE(eventually([&] { return backend.calls_to("presence:freshnessForProject").size() >= 3; }));
  run(engine->stop());
  EXPECT_TRUE(contains_line(capture.messages(), "[presence:proj_1] ping failed: HTTP 500 calling attendance:ping"));
  // Index 1 is the second ping: the first one failed, and the loop went on to send another with
  // the same arguments.
  EXPECT_EQ(args_of("attendance:ping").at(1), Json({{"projectId", kProject}, {"sessionId", kSession}}));
  EXPECT_EQ(args_of("presence:freshnessForProject").at(0), Json({{"projectId", kProject}}))
      << "a failed ping is followed by the freshness query";
  EXPECT_TRUE(locks::lock_recover(engine->runtime_status)->has_fresh_presence);
  // At least three answers said fresh, but only the first differed from the stored state. Waking
  // on each answer would leave more than one signal in the channel.
  EXPECT_EQ(drain(engine->status_channel()), 1u) << "only the change wakes the status run";
}

TEST_F(SyncEngineTest, RuntimeStatusChangesAreCountsIdsAndReportTimesOfAMillisecondOrMore) {
  auto row = [](const char* id, double at) { return Json({{"stateId", id}, {"reportedAt", at}}); };
  // The cases run in order on one engine, each compared with what the one before stored. An
  // unchanged answer is stored too: 100.5 replaces 100 without counting as a change, and 101.5
  // then counts because it is a full millisecond after 100.5, the stored value.
  struct Case {
    std::string why;
    Json rows;
    bool changed;
  } cases[] = {
      {"first answer", Json::array({row("s1", 100)}), true},
      {"the same", Json::array({row("s1", 100)}), false},
      {"half a millisecond later", Json::array({row("s1", 100.5)}), false},
      {"a millisecond after the stored one", Json::array({row("s1", 101.5)}), true},
      {"one more row", Json::array({row("s1", 101.5), row("s2", 5)}), true},
      {"another state id", Json::array({row("s1", 101.5), row("s3", 5)}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    backend.control("POST", "/_control/projects/render-rows", {{"projectId", kProject}, {"rows", c.rows}});
    EXPECT_EQ(run(engine->poll_runtime_status()), c.changed);
    // The guard lives to the end of the loop body, so the checks read one consistent status, and
    // it is released before the next poll.
    auto status = locks::lock_recover(engine->runtime_status);
    EXPECT_EQ(status->rows.size(), c.rows.size());
    EXPECT_EQ(status->rows.back().reported_at, c.rows.back().at("reportedAt").get<double>()) << "stored either way";
    EXPECT_EQ(status->fetched_at_ms, static_cast<double>(clock.now_ms()));
  }
}

TEST_F(SyncEngineTest, RuntimeStatusPollsBackOffWhileNothingChanges) {
  replace_engine({}, true);
  engine->spawn(SyncEngine::runtime_status_loop(engine));
  ASSERT_TRUE(eventually([&] { return sleeps.of(Wait::RuntimeStatus).size() >= 9; }));
  run(engine->stop());
  auto delays = sleeps.of(Wait::RuntimeStatus);
  delays.resize(9);
  // The third unchanged poll starts the doubling from 3 s. After 48 s the next step would be 96 s
  // and is capped at 90 s.
  EXPECT_EQ(delays, (std::vector<std::int64_t>{3000, 3000, 3000, 6000, 12000, 24000, 48000, 90000, 90000}));
  EXPECT_EQ(drain(engine->status_channel()), 0u);
}

TEST_F(SyncEngineTest, StopEndsEveryTaskAndPushesWhatIsStillQueued) {
  logging::ScopedCapture capture;
  engine->spawn(SyncEngine::presence_loop(engine));
  engine->spawn(SyncEngine::pull_loop(engine));
  engine->spawn(SyncEngine::flush_task(engine));
  engine->spawn(SyncEngine::runtime_status_loop(engine));
  engine->spawn(SyncEngine::flush_retry_loop(engine));
  local_edit("name", "saved just before quitting");
  const auto started = std::chrono::steady_clock::now();
  // The edit may still be waiting in the queue when stop begins, so stop has to end the loops and
  // also make a last push; the log is read right after it to show that the edit arrived.
  run(engine->stop());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3)) << "no task waits out its timer";
  EXPECT_EQ(log_meta(), Json({{"name", "saved just before quitting"}}));
  EXPECT_EQ(queued(), 0u);
  auto lines = capture.messages();
  EXPECT_TRUE(contains_line(lines, "[sync:proj_1] stop"));
  EXPECT_TRUE(contains_line(lines, "[sync:proj_1] flush-retry loop stop"));
  run(engine->stop());  // a second stop is harmless
}

TEST_F(SyncEngineTest, TheLastPushAtStopIsBounded) {
  replace_engine({.final_flush_limit = milliseconds(200)}, false);
  // The reply takes 5 s, the last push may take 200 ms and the test allows 3 s. Finishing under 3
  // s therefore shows that stop gave up on the append instead of waiting for it, and the log line
  // names the one update left unsent.
  backend.script({{"match", "yjsUpdates:append"}, {"delayMs", 5000}});
  logging::ScopedCapture capture;
  engine->spawn(SyncEngine::flush_task(engine));
  local_edit("name", "x");
  const auto started = std::chrono::steady_clock::now();
  run(engine->stop());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_TRUE(contains_line(capture.messages(), "[sync:proj_1] last push at stop timed out; 1 update(s) not sent"));
}

}  // namespace
}  // namespace vellumtide::sync_engine
