// The desktop app's state record: its simple operations, `stop_all` with
// fake engines and the local backend, and the change-event emitter.

#include "tray/state.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/base/logging.hpp"
#include "core/runtime/notify.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/sleep.hpp"
#include "core/state/session.hpp"
#include "core/state/state_dir.hpp"
#include "core/sync/host_services.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/fake_watcher.hpp"
#include "tests/support/temp.hpp"
#include "tests/support/wait.hpp"
#include "tests/tray/tray_test_support.hpp"

namespace vellumtide::tray {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fixed clock that counts its monotonic readings, so a test can tell when
// an operation has read it.
class CountingClock final : public Clock {
 public:
  WallTime now() const override { return fixed_.now(); }
  MonoTime monotonic() const override {
    // Counted in a const method, hence `mutable`; atomic because runtime threads read the clock
    // while a test polls the count.
    ++reads;
    return fixed_.monotonic();
  }
  void advance(std::chrono::milliseconds by) { fixed_.advance(by); }
  mutable std::atomic<int> reads{0};

 private:
  FixedClock fixed_;
};

// A temporary home, a runtime with four threads and the state record under test. `state` keeps a
// pointer to `clock`, so `clock` is declared first and destroyed later.
struct StateTest : ::testing::Test {
  testing::TempHome home;
  runtime::Runtime rt{4};
  CountingClock clock;
  AppState state{{.clock = &clock}};

  // Runs an operation on the runtime and blocks the test's thread until it has finished, so that
  // plain test code can use the result.
  template <class T>
  T run(asio::awaitable<T> task) {
    return rt.block_on(std::move(task));
  }
  // A copy of the record (the engines left out).
  template <class Read>
  auto read(Read fn) {
    return test_support::read_inner(rt, state, std::move(fn));
  }
  void edit(std::function<void(Inner&)> change) {
    // Goes through `read`, which hands back what its function returns; the 0 is there only to give
    // it a value.
    read([&](Inner& inner) {
      change(inner);
      return 0;
    });
  }
};

// A session for a given server address. Leaving out `refresh` gives it "rt-1"; passing
// `std::nullopt` makes a session that has no refresh token.
auth::StoredAuth session_for(std::string url, std::optional<std::string> refresh = "rt-1") {
  return auth::StoredAuth{.deployment_url = std::move(url), .token = "tok-1", .refresh_token = std::move(refresh),
                          .user_id = "user@example.test"};
}

// ---- Simple operations ----

TEST_F(StateTest, SimpleOperations) {
  // The checks take the fixture as an argument and capture nothing, so a new case needs only a
  // line of explanation and a lambda.
  struct Case {
    const char* why;
    std::function<void(StateTest&)> check;
  };
  const Case cases[] = {
      {"set_folder(none) still bumps the generation and notes the time",
       [](StateTest& t) {
         t.run(t.state.set_folder(fs::path("/sync")));
         t.clock.advance(5s);
         // A new FixedClock starts at the same reading as the fixture's, so five seconds are added
         // to match the advance. This relies on no earlier case having advanced the shared clock.
         const Clock::MonoTime at = FixedClock().monotonic() + 5s;
         t.run(t.state.set_folder(std::nullopt));
         EXPECT_EQ(t.run(t.state.folder()), std::nullopt);
         // One step for each of the two `set_folder` calls, counted from the fresh record's 0.
         EXPECT_EQ(t.read([](Inner& i) { return i.engine_generation; }), 2u);
         EXPECT_EQ(t.read([](Inner& i) { return i.folder_switched_at; }), at);
       }},
      {"set_auth(none) after expiry keeps the mark; a session clears it",
       [](StateTest& t) {
         t.run(t.state.set_auth(session_for("https://d.example")));
         t.run(t.state.mark_auth_expired());
         t.run(t.state.set_auth(std::nullopt));
         // Signing out removes the session but leaves the mark, so the app can still tell an
         // expired session from a plain sign-out.
         EXPECT_TRUE(t.read([](Inner& i) { return i.auth_expired && !i.session; }));
         // Without a session there is nothing to build a client from, and the result is empty.
         EXPECT_EQ(t.run(t.state.build_client()), std::nullopt);
         t.run(t.state.set_auth(session_for("https://d.example")));
         EXPECT_FALSE(t.read([](Inner& i) { return i.auth_expired; }));
       }},
      {"import roots compare component by component",
       [](StateTest& t) {
         // Recorded with a closing slash on purpose: the spellings below must match it even so.
         t.run(t.state.record_import_root("/a/b/"));
         for (const char* same : {"/a/b", "/a//b", "/a/./b", "/a/b/"})
           EXPECT_TRUE(t.run(t.state.is_authorized_import_root(same))) << same;
         // `..` is not resolved, so /a/c/../b stays a different path. Parents, children and names
         // that merely begin alike, such as /a/bc, do not match either.
         for (const char* other : {"/a/c/../b", "a/b", "/a", "/a/b/c", "/a/bc"})
           EXPECT_FALSE(t.run(t.state.is_authorized_import_root(other))) << other;
         t.run(t.state.record_import_root("/a//b"));
         t.run(t.state.record_import_root("/x"));
         // The second spelling of the same folder added no entry. `std::filesystem` itself tells
         // /a/b/ from /a/b by an empty last element, so this also checks that the first spelling
         // was kept.
         EXPECT_EQ(t.read([](Inner& i) { return i.import_roots; }), (std::vector<fs::path>{"/a/b/", "/x"}));
       }},
      {"two folders for one run id keep the second",
       [](StateTest& t) {
         t.run(t.state.record_folder_import_path("run1", "/first"));
         t.run(t.state.record_folder_import_path("run1", "/second"));
         EXPECT_EQ(t.run(t.state.folder_import_path("run1")), fs::path("/second"));
         EXPECT_EQ(t.run(t.state.folder_import_path("run2")), std::nullopt);
       }},
      {"the pending open path is taken once",
       [](StateTest& t) {
         t.run(t.state.set_pending_open_path("/p/x"));
         EXPECT_EQ(t.run(t.state.take_pending_open_path()), "/p/x");
         // The first take emptied the field.
         EXPECT_EQ(t.run(t.state.take_pending_open_path()), std::nullopt);
       }},
      {"update offers are replaced and copied",
       [](StateTest& t) {
         const UpdateInfo offer{"3.7.4", "3.7.5", "https://d", "n"};
         t.run(t.state.set_update_available(offer));
         EXPECT_EQ(t.run(t.state.update_available()), offer);
         t.run(t.state.set_update_available(std::nullopt));
         EXPECT_EQ(t.run(t.state.update_available()), std::nullopt);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    StateTest& t = *this;
    // The cases share one record, so each starts from a fresh one. The clock is not set back.
    t.edit([](Inner& inner) { inner = Inner{}; });
    c.check(t);
  }
}

// The hand-off's time is the call's: a call queued behind a long holder of
// the lock does not get the time it was stored at.
TEST_F(StateTest, ASecondHandoffReplacesTheFirstWithTheTimeOfItsCall) {
  run(state.set_pending_handoff("s1", "v1"));
  // The hand-off must carry this time, one second after the start, and not the eleven seconds the
  // clock shows once the lock is free.
  const Clock::MonoTime call_time = FixedClock().monotonic() + 1s;
  clock.advance(1s);
  std::future<void> queued;
  // The coroutine uses the lambda's captures by reference; that holds because `run` blocks until
  // it is done, while the lambda still exists.
  run([&]() -> asio::awaitable<void> {
    auto held = co_await state.inner.lock();
    // Taken before the second call starts, so that any later reading of the clock shows up as a
    // higher count.
    const int reads = clock.reads.load();
    queued = asio::co_spawn(rt.executor(), state.set_pending_handoff("s2", "v2"), asio::use_future);
    // Waits until the queued call has read its time; advancing the clock sooner could give it the
    // later one. The polling blocks this runtime thread, so the queued call needs another one to
    // run on.
    EXPECT_TRUE(testing::eventually([&] { return clock.reads.load() > reads; }));
    clock.advance(10s);  // the lock is still held
  }());
  // Waits for the queued call, which can finish only after the coroutine above has released the
  // lock. It also rethrows what the call threw.
  queued.get();
  auto [st, verifier, created] = read([](Inner& i) { return std::tuple(i.pending_handoff->state, i.pending_handoff->verifier, i.pending_handoff->created_at); });
  EXPECT_EQ(st, "s2");
  EXPECT_EQ(verifier, "v2");
  EXPECT_EQ(created, call_time);
}

// Both store callbacks ride on the client, with or without a refresh token:
// the refresh goes through the store (load) and the new pair lands in it
// (persist).
TEST_F(StateTest, TheClientCarriesBothStoreCallbacks) {
  testing::FakeBackend backend;
  // The backend issues this pair itself, so that the refresh below presents a refresh token it
  // knows.
  const json::Json fresh = backend.session();
  auth::StoredAuth stored = session_for(backend.url(), fresh.at("refreshToken").get<std::string>());
  stored.token = fresh.at("token").get<std::string>();
  // The store has to hold the same session as the record, since the refresh goes through the
  // store.
  auth::save_to(auth::current_store(), stored);

  run(state.set_auth(stored));
  std::optional<convex_client::ConvexHttpClient> with_refresh = run(state.build_client());
  ASSERT_TRUE(with_refresh);
  EXPECT_EQ(with_refresh->refresh_token(), stored.refresh_token);
  run(with_refresh->refresh_tokens());
  const std::optional<auth::StoredAuth> after = auth::load_from(auth::current_store());
  ASSERT_TRUE(after);
  EXPECT_NE(after->token, stored.token);  // persisted
  // The client and the store must end with the same new token; a client that kept its pair to
  // itself would leave the store with the old one.
  EXPECT_EQ(after->token, with_refresh->access_token());

  auth::StoredAuth without = *after;
  // Only the copy loses its refresh token. The store still holds the full pair, so the token
  // adopted below can have come from nowhere else.
  without.refresh_token.reset();
  run(state.set_auth(without));
  std::optional<convex_client::ConvexHttpClient> plain = run(state.build_client());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->refresh_token(), std::nullopt);
  const std::optional<convex_client::Tokens> adopted = plain->adopt_disk_tokens();  // loaded from the store
  ASSERT_TRUE(adopted);
  EXPECT_EQ(adopted->refresh_token, after->refresh_token);
}

TEST_F(StateTest, SnapshotCopiesTheRecord) {
  auth::StoredAuth session = session_for("https://d.example");
  // The snapshot's email hint comes from the user id, so without one it must be empty.
  session.user_id.reset();
  run(state.set_auth(session));
  // The byte 0xFF is not valid UTF-8. The snapshot must replace it with U+FFFD, the bytes EF BF
  // BD, because JSON text has to be valid UTF-8.
  run(state.set_folder(fs::path("/home/u/sync\xff")));
  edit([](Inner& inner) {
    inner.last_sync_at_ms = 1766900000000.0;
    inner.startup = daemon_status::StartupPhase::watching(3, 20);
    inner.projects = {ProjectStatus{.id = "p1"}};
  });
  const StatusSnapshot snapshot = run(state.snapshot());
  EXPECT_TRUE(snapshot.signed_in);
  EXPECT_EQ(snapshot.email_hint, std::nullopt);
  EXPECT_EQ(snapshot.deployment_url, "https://d.example");
  EXPECT_EQ(snapshot.folder, "/home/u/sync\xEF\xBF\xBD");
  EXPECT_EQ(snapshot.projects.size(), 1u);
  EXPECT_TRUE(snapshot.watcher.degraded);  // a folder and no watcher yet
  const std::string text = to_json_text(snapshot);
  EXPECT_NE(text.find("\"folder\":\"/home/u/sync\xEF\xBF\xBD\""), std::string::npos) << text;
  // Compared as raw text, because a parsed copy would hide the order of the keys and the closing
  // ".0" of the time.
  EXPECT_NE(text.find(R"("startup":{"phase":"watching","done":3,"total":20},)"), std::string::npos);
  EXPECT_NE(text.find(R"("last_sync_at_ms":1766900000000.0,)"), std::string::npos);
}

// ---- stop_all ----

// An engine's task that, told to stop, makes a last push of `push` (or
// until `release` is notified) that no cancellation cuts short.
asio::awaitable<void> final_push(std::chrono::milliseconds push, std::shared_ptr<runtime::Notify> release) {
  try {
    // Cancellation ends the long sleep with an exception. It is swallowed, and the last push
    // follows outside the handler, since `co_await` is not allowed inside one.
    co_await runtime::sleep_for(24h);
  } catch (const std::exception&) {
  }
  // Asio makes a cancelled coroutine throw again at its next `co_await`; with the state reset, the
  // wait below runs its course.
  co_await asio::this_coro::reset_cancellation_state();
  if (release)
    co_await release->notified();
  else
    co_await runtime::sleep_for(push);
}

// Adds a fake backend and fake watchers, so that `stop_all` can be tested on a record with every
// part filled. `engine_client` takes its address from `backend`, which must therefore be declared
// before it.
struct StopAllTest : StateTest {
  testing::FakeBackend backend;
  testing::TempDir sync_root;
  testing::FakeWatchers watchers;
  // One for every fake engine: each client builds its own TLS context.
  convex_client::ConvexHttpClient engine_client{backend.url()};

  // An engine whose one task is `final_push`. `push` sets how long its stop takes; with a
  // `release` given, `push` is ignored and the stop lasts until the notification.
  std::shared_ptr<sync_engine::SyncEngine> project_engine(std::string id, std::chrono::milliseconds push,
                                                          std::shared_ptr<runtime::Notify> release = nullptr) {
    auto engine = sync_engine::SyncEngine::create({.project_id = id,
                                                   .project_dir = sync_root / "ws" / id,
                                                   .client = engine_client,
                                                   .session_id = "s",
                                                   .executor = rt.executor()});
    engine->spawn(final_push(push, std::move(release)));
    return engine;
  }
  // A workspace engine without a task of its own that would delay its stop.
  std::shared_ptr<workspace_sync_engine::WorkspaceSyncEngine> workspace_engine(std::string id) {
    return workspace_sync_engine::WorkspaceSyncEngine::create(
        {.sync_root = sync_root.path(),
         .workspace = {.id = id, .name = id, .slug = id, .role = "owner"},
         .client = engine_client,
         .session_id = "s",
         .services = host_services::workspace_services(),
         .executor = rt.executor()});
  }
  // Fills every field of the record, engines and watchers included.
  void fill(bool signed_in) {
    auto ws = workspace_engine("w1");
    // The folder exists before the watcher on it starts.
    fs::create_directories(ws->ds_dir);
    auto ws_watcher = workspace_watcher::WorkspaceFolderWatcher::start(rt.executor(), ws, sync_root.path(),
                                                                       {.factory = watchers.factory()});
    watcher::Options watch_options;
    watch_options.factory = watchers.factory();
    auto root_watcher = watcher::RootWatcher::start(rt.executor(), sync_root.path(), state.engines_by_path,
                                                    std::move(watch_options));
    // The routes lie outside the record, behind a lock of their own, so `stop_all` has to empty
    // them as a separate step.
    state.engines_by_path->lock_recover(SourceLocation::current())
        ->emplace(sync_root / "ws" / "p1", std::make_shared<test_support::RoutedEngine>(sync_root / "ws" / "p1", "p"));
    // Engines and watchers are made beforehand, and the change only puts them in place. It moves
    // the watchers out of the locals, so it may run just once.
    edit([&](Inner& inner) {
      inner.last_sync_at_ms = 1766900000000.0;
      // With `signed_in` false the session is left as it was, not cleared, so the signed-out case
      // needs a record that never had one.
      if (signed_in) {
        json::Json fresh = backend.session();
        inner.session = session_for(backend.url(), fresh.at("refreshToken").get<std::string>());
        inner.session->token = fresh.at("token").get<std::string>();
      }
      inner.startup = daemon_status::StartupPhase::ready();
      inner.last_watcher_status = WatcherStatus{.running = true, .root = "/r", .restarts = 2};
      // Pushes of no length let the tests that are not about timing stop quickly.
      inner.engines = {project_engine("p1", 0ms), project_engine("p2", 0ms)};
      inner.ws_engines = {ws};
      inner.ws_watchers.push_back(std::move(ws_watcher));
      inner.projects = {ProjectStatus{.id = "p1", .slug = "p1", .name = "P1"}};
      inner.workspaces = {WorkspaceStatus{.id = "w1", .slug = "w1", .name = "W1"}};
      inner.import_roots = {"/imports"};
      inner.folder = sync_root.path();
      inner.root_watcher.emplace(std::move(root_watcher));
      inner.pending_handoff = PendingHandoff{"st", "ver", FixedClock().monotonic()};
      inner.pending_open_path = "/p/x";
      inner.update_available = UpdateInfo{"3.7.4", "3.7.5", "https://d", std::nullopt};
      inner.projects_error = "listing failed";
      inner.folder_switched_at = FixedClock().monotonic();
      inner.folder_import_paths = {{"run1", "/imports"}};
      inner.engine_failures = {{"p9", EngineFailure{3, FixedClock().monotonic()}}};
      inner.watcher_restarts = 4;
      // Not 0, so that a stop that counts on (8) can be told from one that resets the number.
      inner.engine_generation = 7;
      inner.auth_expired = true;
      inner.projects_loaded = true;
    });
  }
  // Everything `stop_all` keeps.
  static auto kept(const Inner& i) {
    // The tuple holds copies, so it can be compared after the record has changed. It looks into
    // the pending hand-off, which must be set, as `fill` does. A new field that has to survive a
    // stop belongs here.
    return std::tuple(i.session, i.folder, i.auth_expired, i.update_available, i.last_sync_at_ms, i.last_watcher_status,
                      i.import_roots, i.folder_import_paths, i.pending_handoff->state, i.pending_handoff->verifier,
                      i.pending_handoff->created_at, i.pending_open_path, i.folder_switched_at, i.watcher_restarts);
  }
  // The arguments of each leave call the backend has received, in a list that is empty if there
  // was none.
  std::vector<json::Json> leaves() { return backend.args_of("attendance:leave"); }
};

TEST_F(StopAllTest, ReturnsTheEngineSideToItsStartAndKeepsTheRest) {
  fill(true);
  const auto before = read([](Inner& i) { return kept(i); });
  run(state.stop_all());
  read([&](Inner& i) {
    EXPECT_TRUE(i.engines.empty());
    EXPECT_FALSE(i.root_watcher);
    // Raised from 7 and not put back to 0, so work begun under the old number can still be
    // recognised as outdated.
    EXPECT_EQ(i.engine_generation, 8u);
    EXPECT_TRUE(i.ws_engines.empty());
    EXPECT_TRUE(i.ws_watchers.empty());
    EXPECT_TRUE(i.projects.empty());
    EXPECT_TRUE(i.workspaces.empty());
    EXPECT_TRUE(i.engine_failures.empty());
    EXPECT_FALSE(i.projects_loaded);
    EXPECT_EQ(i.startup, daemon_status::StartupPhase::starting());
    EXPECT_EQ(i.projects_error, std::nullopt);
    // Compares the fields that must survive, session and folder among them, with the copies taken
    // before the stop.
    EXPECT_EQ(kept(i), before);
    return 0;
  });
  EXPECT_TRUE(state.engines_by_path->lock_recover(SourceLocation::current())->empty());
  // Emptying the record is not enough: the root watcher and the workspace watcher must really have
  // ended.
  EXPECT_EQ(watchers.live(), 0u);
  // Exactly one leave, carrying the id from the session file, which `load_or_create` reads back
  // here.
  EXPECT_EQ(leaves(), (std::vector<json::Json>{{{"sessionId", session::load_or_create()}}}));
}

TEST_F(StopAllTest, NoLeaveWhenSignedOutOrTheSessionFileIsUnreadable) {
  fill(false);
  run(state.stop_all());
  EXPECT_TRUE(leaves().empty());
  // The engine side is stopped even when nobody is signed in; only the call to the server is left
  // out.
  EXPECT_EQ(read([](Inner& i) { return i.engine_generation; }), 8u);

  // Signed in, but the session file is a folder: everything still stops,
  // and nothing is said.
  fill(true);
  // A folder in the place of the file makes both reading and writing the session id fail.
  fs::create_directories(auth::state_dir() / "session.txt");
  logging::ScopedCapture capture;
  run(state.stop_all());
  EXPECT_TRUE(leaves().empty());
  EXPECT_TRUE(read([](Inner& i) { return i.engines.empty() && !i.projects_loaded; }));
  // Only this logger has to be silent; lines from other parts of the program are let through.
  for (const auto& line : capture.sink().lines())
    EXPECT_NE(line.logger, "vellumtide_tray::state") << line.message;
}

TEST_F(StopAllTest, AFailedLeaveIsADebugLine) {
  fill(true);
  // The server answers the leave with an error, while the other calls behave as usual.
  backend.script({{"match", "attendance:leave"}, {"status", 500}, {"body", "down"}});
  logging::ScopedCapture capture;
  run(state.stop_all());
  bool logged = false;
  for (const auto& line : capture.sink().lines()) {
    if (line.logger != "vellumtide_tray::state")
      continue;
    // Holds for each line of this logger, so a warning beside the expected debug line fails as
    // well.
    EXPECT_EQ(line.level, spdlog::level::debug);
    // Only the beginning is compared, since the rest of the line gives the cause.
    logged |= line.message.starts_with("attendance_leave on stop_all failed: ");
  }
  EXPECT_TRUE(logged);
}

// Fifty engines whose last push takes a second stop together in about one.
TEST_F(StopAllTest, EnginesStopAtOnce) {
  std::vector<std::shared_ptr<sync_engine::SyncEngine>> engines;
  for (int i = 0; i < 50; ++i)
    engines.push_back(project_engine(fmt::format("p{}", i), 1s));
  // The record gets a copy of the list. The test keeps its own references, which the count at the
  // end relies on.
  edit([&](Inner& inner) { inner.engines = engines; });
  const auto start = std::chrono::steady_clock::now();
  run(state.stop_all());
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the stop waited for the pushes, the upper one that it did not take
  // them in turn.
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 5s) << "one after another would take 50 s";
  // A count of one means that only this list still holds the engine. It is polled because a task
  // may let go of its engine shortly after `stop_all` has returned.
  for (const auto& engine : engines)
    EXPECT_TRUE(testing::eventually([&] { return engine.use_count() == 1; })) << engine->project_id;
}

// A final push that never ends holds the lock for the deadline, not longer.
TEST_F(StopAllTest, AHungFinalPushHoldsTheLockOnlyForTheDeadline) {
  // A state of its own, because the fixture's is made without this short deadline.
  AppState bounded{{.clock = &clock, .stop_deadline = 300ms}};
  auto release = std::make_shared<runtime::Notify>();
  auto hung = project_engine("hung", 0ms, release);
  run([&]() -> asio::awaitable<void> {
    // `edit` works on the fixture's state, so this record is filled directly, under its own lock.
    auto inner = co_await bounded.inner.lock();
    inner->engines = {hung, project_engine("quick", 0ms)};
  }());
  const auto start = std::chrono::steady_clock::now();
  run(bounded.stop_all());
  const auto took = std::chrono::steady_clock::now() - start;
  // Less than the deadline would mean that the hung push was not waited for. The upper bound
  // leaves room for a slow machine.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  // The lock is free again.
  EXPECT_FALSE(run(bounded.snapshot()).projects_loaded);
  // Lets the hung push end at last, so that its task gives up the engine before the test is over.
  release->notify_one();
  EXPECT_TRUE(testing::eventually([&] { return hung.use_count() == 1; }));
}

// ---- The change-event emitter ----

class RecordingSink final : public EventSink {
 public:
  // Called from runtime threads while the test reads the list, hence the mutex. The time is taken
  // on arrival, so the test's polling does not distort it.
  void emit(std::string_view event, const json::Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload, std::chrono::steady_clock::now()});
  }
  struct Event {
    std::string name;
    json::Json payload;
    std::chrono::steady_clock::time_point at;
  };
  // Returns a copy, which the test can examine while further events arrive.
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// Works with real time: the first change opens a window of 250 ms, and the changes within it share
// the one event at its end.
TEST(StateChangeEmitter, OneEventPerBurst) {
  runtime::Runtime rt{2};
  auto sink = std::make_shared<RecordingSink>();
  const std::function<void()> emit = make_state_change_emitter(sink, rt.executor());
  using Clock = std::chrono::steady_clock;

  // Taken before the first call, so the measured delay cannot come out shorter than the real one.
  const Clock::time_point first = Clock::now();
  emit();
  std::this_thread::sleep_for(10ms);
  // Falls into the window that the first call opened, and so must not bring an event of its own.
  emit();
  ASSERT_TRUE(testing::eventually([&] { return sink->events().size() == 1; }));
  const auto one = sink->events();
  EXPECT_EQ(one[0].name, "live-sources-changed");
  EXPECT_TRUE(one[0].payload.is_null());
  // An event sent at once, at the start of the burst, would fail here.
  EXPECT_GE(one[0].at - first, 250ms);
  EXPECT_LT(one[0].at - first, 2s);

  // A change after the burst was emitted starts another.
  std::this_thread::sleep_until(first + 300ms);
  emit();
  ASSERT_TRUE(testing::eventually([&] { return sink->events().size() == 2; }));

  // A thousand changes from four threads within one window: one event.
  const Clock::time_point burst = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // Four threads with 250 calls each make the thousand, and also test the emitter under calls
      // from several threads at once.
      for (int i = 0; i < 250; ++i)
        emit();
    });
  for (auto& thread : threads)
    thread.join();
  // If the calls took longer than one window, a second event would be correct, so the test stops
  // here instead of blaming the emitter.
  ASSERT_TRUE(Clock::now() - burst < 250ms) << "the machine is too slow for this check";
  ASSERT_TRUE(testing::eventually([&] { return sink->events().size() == 3; }));
  // Longer than another window, so a surplus event would have arrived by the time of the last
  // count.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(sink->events().size(), 3u);
}

}  // namespace
}  // namespace vellumtide::tray
