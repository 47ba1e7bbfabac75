// The app's care of its engines between passes: the root watcher's
// supervision (a scripted watcher, then fake and real inotify watchers),
// following the settings folder, the manual sync against the local backend,
// and the end of the build groups at exit with real process groups.

#include "tray/supervision.hpp"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <future>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <spdlog/details/os.h>
#include <spdlog/spdlog.h>

#include "core/base/error.hpp"
#include "core/base/logging.hpp"
#include "core/node/process_registry.hpp"
#include "core/runtime/runtime.hpp"
#include "core/state/root_lock.hpp"
#include "core/state/settings.hpp"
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
using Lines = std::vector<std::string>;
using watcher::WatcherHealth;

// "level: message" of the supervision's own lines.
Lines supervision_lines(logging::ScopedCapture& capture) {
  // Filtering by logger keeps lines that engines or watchers write meanwhile out of the exact
  // comparisons. The level is spdlog's own name, so a warning reads "warning".
  Lines out;
  for (const auto& line : capture.sink().lines())
    if (line.logger == "vellumtide_tray::supervision")
      out.push_back(fmt::format("{}: {}", spdlog::level::to_string_view(line.level), line.message));
  return out;
}

// Counts messages, not occurrences: a message that holds the text twice adds one.
std::size_t lines_with(logging::ScopedCapture& capture, std::string_view text) {
  std::size_t count = 0;
  for (const auto& message : capture.messages())
    count += message.find(text) != std::string::npos;
  return count;
}

// The system's ids of the runtime's threads: one task on each, held until
// all have arrived.
std::set<std::size_t> threads_of(runtime::Runtime& rt, std::size_t threads) {
  // Owned jointly by the caller and the tasks, because threads_of can return while some tasks are
  // still waking from their wait and need the mutex.
  struct Arrivals {
    std::mutex mutex;
    std::condition_variable all_in;
    std::set<std::size_t> ids;
  };
  auto arrivals = std::make_shared<Arrivals>();
  for (std::size_t i = 0; i < threads; ++i)
    asio::post(rt.io_context(), [arrivals, threads] {
      // The wait gives up the mutex but keeps its thread busy, so no thread can take a second task
      // and four tasks on four threads give four ids. Asking for more threads than the runtime has
      // would never end.
      std::unique_lock lock(arrivals->mutex);
      arrivals->ids.insert(spdlog::details::os::thread_id());
      arrivals->all_in.notify_all();
      arrivals->all_in.wait(lock, [&] { return arrivals->ids.size() == threads; });
    });
  // Call this from outside the runtime: a caller on one of its threads would occupy a thread that
  // a task needs, and both would wait forever.
  std::unique_lock lock(arrivals->mutex);
  arrivals->all_in.wait(lock, [&] { return arrivals->ids.size() == threads; });
  return arrivals->ids;
}

// The threads that logged lines holding `text`.
std::set<std::size_t> threads_logging(logging::ScopedCapture& capture, std::string_view text) {
  // The ids are compared with those of threads_of, to tell whether work ran on the runtime's
  // threads or elsewhere.
  std::set<std::size_t> ids;
  for (const auto& line : capture.sink().lines())
    if (line.message.find(text) != std::string::npos)
      ids.insert(line.thread);
  return ids;
}

// True for an empty set as well, so a caller must also check that the lines it asks about were
// logged at all.
bool none_shared(const std::set<std::size_t>& a, const std::set<std::size_t>& b) {
  return std::none_of(a.begin(), a.end(), [&](std::size_t id) { return b.contains(id); });
}

// ---- The supervision step ----

// A watcher whose health is whatever the test says.
struct ScriptedWatcher {
  // The supervision step is a template over the watcher type, and this one offers it only
  // health(), so no thread, timer or file system takes part.
  WatcherHealth scripted;
  WatcherHealth health() const { return scripted; }
};

// Every case starts from 5 restarts. Replacing a held watcher gives 6, while a first start, a
// failed start and a healthy watcher leave 5.
TEST(SupervisionStep, RestartsWhenTheRuleSaysAndCountsOnlyReplacements) {
  const fs::path root = "/home/u/Vellumtide";
  const std::string r = root.string();
  // Starts from a healthy watcher, with a live task, the right root and an event 5 s ago, and lets
  // the case change what it is about. A restart is then due to that change alone. The result is
  // optional because the cases without a watcher pass nullopt.
  auto held = [&](auto change) {
    WatcherHealth health;
    health.root = root;
    health.liveness_alive = true;
    health.since_last_event = 5s;
    change(health);
    return std::optional<WatcherHealth>(health);
  };
  const std::string too_many = "creating debouncer: inotify_init1: Too many open files";
  struct Case {
    std::string why;
    std::optional<WatcherHealth> held;
    bool start_fails;
    Lines lines;
    std::uint64_t restarts;  // from 5
    bool started;
    bool watching;  // the slot holds a watcher afterwards
    bool rescan;
  };
  // Each row gives the exact log lines, so an extra or missing line fails it. A replacement logs a
  // warning with the reason and then an info line with the same reason; a first start logs only
  // the info line, with "not started".
  const Case cases[] = {
      {"no watcher: a first start is not a restart", std::nullopt, false,
       {"info: [supervisor] root folder watcher running over " + r + " (not started)"}, 5, true, true, true},
      {"the last event exactly 90 s ago is healthy", held([](auto& h) { h.since_last_event = 90s; }), false, {}, 5,
       false, true, false},
      {"90.001 s is a stall", held([](auto& h) { h.since_last_event = 90'001ms; }), false,
       {"warning: [supervisor] restarting root watcher over " + r + ": stalled",
        "info: [supervisor] root folder watcher running over " + r + " (stalled)"},
       6, true, true, true},
      {"a failing canary exempts a stall",
       held([](auto& h) {
         h.canary_failing = true;
         // 24 h is far past the 90 s limit, yet no line is expected and the count stays 5, so the
         // exemption has no upper age.
         h.since_last_event = 24h;
       }),
       false, {}, 5, false, true, false},
      {"a failing canary does not exempt a dead liveness task",
       held([](auto& h) {
         h.canary_failing = true;
         // The age stays at 5 s, so the dead task is the only reason to restart, and the canary
         // does not hide it.
         h.liveness_alive = false;
       }),
       false,
       {"warning: [supervisor] restarting root watcher over " + r + ": liveness task died",
        "info: [supervisor] root folder watcher running over " + r + " (liveness task died)"},
       6, true, true, true},
      {"a failing canary does not exempt another folder",
       held([](auto& h) {
         h.canary_failing = true;
         // The root recorded in the health is compared with the folder asked for, so a live
         // watcher with recent events is still replaced when it watches the wrong place.
         h.root = "/home/u/Old";
       }),
       false,
       {"warning: [supervisor] restarting root watcher over " + r + ": watching a stale sync root",
        "info: [supervisor] root folder watcher running over " + r + " (watching a stale sync root)"},
       6, true, true, true},
      {"a trailing separator is the same folder", held([&](auto& h) { h.root = r + "/"; }), false, {}, 5, false, true,
       false},
      {"a restart whose start fails leaves the slot empty and the count as it was",
       held([](auto& h) { h.since_last_event = 91s; }), true,
       {"warning: [supervisor] restarting root watcher over " + r + ": stalled",
        "warning: root watcher failed to start over " + r + ": " + too_many + " — relying on periodic rescan"},
       5, false, false, false},
      {"a first start that fails logs only its failure", std::nullopt, true,
       {"warning: root watcher failed to start over " + r + ": " + too_many + " — relying on periodic rescan"}, 5,
       false, false, false},
      {"folders left unwatched keep the watcher and ask for rescans", held([](auto& h) { h.unwatched_folders = 3; }),
       false,
       {"warning: [supervisor] 3 folder(s) under " + r + " are not watched (the system's watch limit); rescanning"}, 5,
       false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    logging::ScopedCapture capture;
    std::optional<ScriptedWatcher> slot;
    if (c.held)
      slot.emplace(ScriptedWatcher{*c.held});
    std::uint64_t restarts = 5;
    // Stays true when the starter is never called, so the check after the step only bites in cases
    // that start a watcher.
    bool old_gone_first = true;
    // Runs inside the supervision step and looks at the slot at that moment: the old watcher must
    // already have been destroyed. When it throws, the step has to catch the error, log it and
    // leave the slot empty with the count unchanged.
    const root_supervisor::Starter<ScriptedWatcher> start = [&](const fs::path& folder) {
      old_gone_first = !slot.has_value();
      if (c.start_fails)
        throw Error(too_many);
      WatcherHealth fresh;
      fresh.root = folder;
      fresh.liveness_alive = true;
      return ScriptedWatcher{fresh};
    };
    // Started and rescan are separate answers. Unwatched folders ask for a rescan without a start,
    // and a failed start reports neither.
    const root_supervisor::Check check = supervise_watcher(slot, restarts, root, start);
    EXPECT_EQ(supervision_lines(capture), c.lines);
    EXPECT_EQ(restarts, c.restarts);
    EXPECT_EQ(check.started(), c.started);
    EXPECT_EQ(slot.has_value(), c.watching);
    EXPECT_EQ(check.rescan(), c.rescan);
    EXPECT_TRUE(old_gone_first) << "two watchers would route one event twice";
    // The fresh watcher must be over the folder asked for, which matters in the case that held one
    // over the old folder.
    if (c.started) {
      EXPECT_EQ(slot->scripted.root, root);
    }
  }
}

// Builds an AppState whose time is the fixed clock and whose watchers are fakes, unless a subclass
// passes a factory. The initialiser of state calls options(), which uses the clock and the fake
// watchers, so both must be declared before it.
struct SupervisionTest : ::testing::Test {
  explicit SupervisionTest(file_watcher::Factory factory = {}) : state(options(std::move(factory))) {
    fs::create_directories(root);
  }
  ~SupervisionTest() override {
    // The liveness task may be on the blocking pool: let it end before the
    // runtime goes.
    std::optional<watcher::RootWatcher> last;
    // Swaps the watcher out under the lock and lets the coroutine end, so the lock is free again
    // before stop() is awaited below.
    run([](AppState& state, std::optional<watcher::RootWatcher>& last) -> asio::awaitable<void> {
      auto inner = co_await state.inner.lock();
      last.swap(inner->root_watcher);
    }(state, last));
    // The runtime is still alive here, since members are destroyed only after this body, so the
    // stop can run on it to its end.
    if (last)
      run(last->stop());
  }

  AppStateOptions options(file_watcher::Factory factory) {
    AppStateOptions out{.clock = &clock};
    out.root_watcher.timings.canary_interval = 1h;  // no probe: the test sets the age
    // An empty factory means the fakes, which also count how many watchers were created.
    out.root_watcher.factory = factory ? std::move(factory) : watchers.factory();
    // The same clock as the state's, so clock.advance(91s) turns a watcher into a stalled one
    // without any waiting.
    out.root_watcher.clock = &clock;
    return out;
  }
  // Blocks the calling thread until the coroutine has ended, so it belongs on the test's thread
  // and not inside a task of the runtime.
  template <class T>
  T run(asio::awaitable<T> task) {
    return rt.block_on(std::move(task));
  }
  // Hands the Inner to the function and returns its result. Tests also use it to write, and those
  // lambdas return a 0 that nobody reads.
  template <class Read>
  auto read(Read fn) {
    return test_support::read_inner(rt, state, std::move(fn));
  }
  // The engine is not entered anywhere: a test must put it into inner.engines itself before
  // supervision or a sync can reach it.
  std::shared_ptr<sync_engine::SyncEngine> project_engine(const std::string& id) {
    return sync_engine::SyncEngine::create(
        {.project_id = id, .project_dir = root / "ws" / id, .client = client, .session_id = "s", .executor = rt.executor()});
  }
  // Reads ws_client at the time of the call, so a fixture that wants another backend must replace
  // that member before it creates engines.
  std::shared_ptr<workspace_sync_engine::WorkspaceSyncEngine> workspace_engine(const std::string& id) {
    return workspace_sync_engine::WorkspaceSyncEngine::create(
        {.sync_root = root,
         .workspace = {.id = id, .name = id, .slug = id, .role = "owner"},
         .client = ws_client,
         .session_id = "s",
         .services = host_services::workspace_services(),
         .executor = rt.executor()});
  }
  // The folder being watched now, or nullopt without a watcher, which keeps "no watcher" apart
  // from "watching the wrong folder".
  std::optional<fs::path> watched() {
    return read([](Inner& inner) -> std::optional<fs::path> {
      if (!inner.root_watcher)
        return std::nullopt;
      return inner.root_watcher->root();
    });
  }
  std::uint64_t restarts() {
    return read([](Inner& inner) { return inner.watcher_restarts; });
  }

  testing::TempDir dir;
  fs::path root = dir / "sync";
  FixedClock clock;
  testing::FakeWatchers watchers;
  // The tests pass this same 4 to threads_of, which waits for that many distinct threads. Change
  // both together, or the check hangs or misses threads.
  runtime::Runtime rt{4};
  // A loopback address on which these tests start no server, for engines that are not meant to
  // reach a backend.
  convex_client::ConvexHttpClient client{"http://127.0.0.1:9"};
  convex_client::ConvexHttpClient ws_client = client;
  // Declared last and so destroyed first, while the runtime, the clock and the fake watchers it
  // refers to still exist.
  AppState state;
};

// Each engine's rescan before its history is down says so once.
constexpr std::string_view kRescanned = "skipping disk→doc rebuild until the project is fully downloaded";

TEST_F(SupervisionTest, AWrapperStartRescansEveryEngineOnceAndARestartCounts) {
  logging::ScopedCapture capture;
  auto p1 = project_engine("p1");
  auto p2 = project_engine("p2");
  // The engines must be in place before the first start, because that start is what asks each of
  // them for a rescan.
  read([&](Inner& inner) {
    inner.engines = {p1, p2};
    return 0;
  });

  run(ensure_root_watcher(state, root));
  EXPECT_EQ(watched(), root);
  EXPECT_EQ(restarts(), 0u);
  // Polled because the rescans may still be running when the call returns. Two engines give two
  // lines, and the check on p1 shows that they are not both from one engine.
  EXPECT_TRUE(testing::eventually([&] { return lines_with(capture, kRescanned) == 2; }));
  EXPECT_EQ(lines_with(capture, "[sync:p1] " + std::string(kRescanned)), 1u);
  EXPECT_TRUE(none_shared(threads_logging(capture, kRescanned), threads_of(rt, 4)))
      << "a rescan ran on the runtime's threads";

  // Healthy: nothing happens. Then the folder setting moves on.
  run(ensure_root_watcher(state, root / ""));
  // The empty last part adds a trailing separator, which names the same folder, so the first
  // watcher stays the only one created.
  EXPECT_EQ(watchers.created(), 1u);
  const fs::path moved = dir / "moved";
  fs::create_directories(moved);
  // Another folder replaces the watcher: one restart, and one more rescan for each of the two
  // engines, which takes the count from 2 to 4.
  run(ensure_root_watcher(state, moved));
  EXPECT_EQ(watched(), moved);
  EXPECT_EQ(restarts(), 1u);
  EXPECT_TRUE(testing::eventually([&] { return lines_with(capture, kRescanned) == 4; }));

  // The reconcile pass's call under its own lock: a start, and no rescan
  // of its own.
  const bool started = run([](SupervisionTest& t) -> asio::awaitable<bool> {
    // The caller already holds the lock and passes the Inner in, as the locked variant expects.
    // Resetting the slot first makes this a start from nothing, so it returns true while the
    // restart count stays at 1.
    auto inner = co_await t.state.inner.lock();
    inner->root_watcher.reset();
    co_return co_await ensure_root_watcher_locked(t.state, *inner, t.root);
  }(*this));
  EXPECT_TRUE(started);
  EXPECT_EQ(watched(), root);
  EXPECT_EQ(restarts(), 1u);
}

// The same fixture over the platform's real file events. Event age still comes from the fixed
// clock, so only the debounce and the delivery of events take real time.
struct InotifySupervisionTest : SupervisionTest {
  InotifySupervisionTest() : SupervisionTest(file_watcher::platform_factory()) {}
};

// Deleting the sync folder takes the real watch with it: a folder made again
// in its place is not watched, and nothing tells the watcher. The stall rule
// finds it, and the new watcher carries the next save to its engine.
TEST_F(InotifySupervisionTest, ARecreatedSyncRootGetsANewWatcherThatRoutesSaves) {
  logging::ScopedCapture capture;
  const fs::path project = root / "ws" / "p1";
  fs::create_directories(project);
  // The map from project folder to engine is how a watcher event finds its target, so the entry
  // must exist before the saves. This engine only has to record what it is given.
  auto engine = std::make_shared<test_support::RoutedEngine>(project);
  state.engines_by_path->lock_recover(SourceLocation::current())->emplace(project, engine);
  run(ensure_root_watcher(state, root));
  ASSERT_EQ(watched(), root);

  fs::remove_all(root);
  fs::create_directories(project);
  // A save that the old watch must miss. Were it delivered, the check on the second save could
  // pass without any new watcher.
  testing::write_text(project / "project.json", "{\"name\":\"before\"}\n");
  std::this_thread::sleep_for(400ms);  // more than the debounce window
  EXPECT_TRUE(engine->applies().empty()) << "the old watch saw the new folder";

  // 91 s is past the 90 s limit, and with no event since the start the next check sees a stall.
  // The count of 1 and the logged reason confirm that this rule did it, and not a changed folder.
  clock.advance(91s);
  run(ensure_root_watcher(state, root));
  EXPECT_EQ(restarts(), 1u);
  EXPECT_EQ(lines_with(capture, "[supervisor] restarting root watcher over " + root.string() + ": stalled"), 1u);
  testing::write_text(project / "project.json", "{\"name\":\"after\"}\n");
  // Other kinds of apply may arrive as well, so the test looks for a Meta one, which is what a
  // change to project.json becomes, and does not compare the whole list.
  EXPECT_TRUE(testing::eventually([&] {
    for (const auto& apply : engine->applies())
      if (apply.kind == watcher::DiskApply::Kind::Meta)
        return true;
    return false;
  }));
}

// ---- Following the settings folder ----

TEST(SettingsFolder, SwitchesOnlyForAnotherFolderAndNotWithinTheFloor) {
  testing::TempHome home;
  testing::TempDir dir;
  const fs::path real = dir / "real";
  const fs::path other = dir / "other";
  fs::create_directories(real);
  fs::create_directories(other);
  // A second name for the same directory, which only a comparison that resolves links recognises
  // as equal.
  fs::create_directory_symlink(real, dir / "link");
  runtime::Runtime rt{2};

  // The clock moves by "after" between the assignment of the current folder and the call, so that
  // value is the age the 60 s floor is measured against.
  struct Case {
    std::string why;
    std::optional<fs::path> current;  // assigned at the start, unless none
    std::optional<fs::path> settings;
    std::chrono::milliseconds after;  // since that assignment
    bool force;
    Lines lines;
    std::optional<fs::path> folder;  // afterwards
  };
  const std::string changed = "info: [settings] sync folder changed ";
  // At 59,900 ms the switch is put off with a debug line, and at 60 s it happens. Force skips the
  // floor, and so does having no folder yet. Paths are normalised only for the comparison: the
  // folder stored keeps the trailing separator it was written with.
  const Case cases[] = {
      {"the same folder through a link", real, dir / "link", 120s, false, {}, real},
      {"the same folder with a trailing separator", real, real / "", 120s, false, {}, real},
      {"a missing folder is compared as written", dir / "gone", dir / "gone" / "", 120s, false, {}, dir / "gone"},
      {"another folder within the floor waits", real, other, 59'900ms, false,
       {"debug: [settings] deferring folder switch to " + other.string() + " — within the 60s anti-thrash floor"},
       real},
      {"another folder at the floor switches", real, other, 60s, false,
       {changed + real.string() + " -> " + other.string() + " — restarting engines"}, other},
      {"forced, it switches at once", real, other, 0ms, true,
       {changed + real.string() + " -> " + other.string() + " — restarting engines"}, other},
      {"the new folder is kept as written", real, other / "", 60s, false,
       {changed + real.string() + " -> " + (other / "").string() + " — restarting engines"}, other / ""},
      {"no folder yet", std::nullopt, other, 0ms, false, {changed + "(none) -> " + other.string() + " — restarting engines"},
       other},
      {"no folder in the settings", real, std::nullopt, 120s, true, {}, real},
      {"no folder anywhere", std::nullopt, std::nullopt, 0ms, true, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The cases share one home, so the setting left by the case before must go, or a case without
    // a setting would read it.
    settings::clear_sync_folder();
    if (c.settings)
      settings::save_sync_folder(*c.settings);
    // A new clock and state for each case, so no earlier assignment counts towards the floor or
    // the generation.
    FixedClock clock;
    AppState state({.clock = &clock});
    struct Seen {
      std::optional<fs::path> folder;
      std::uint64_t generation = 0;
      std::size_t projects = 0;
    };
    // Reads the three values under one lock, so they belong to the same moment. The lambda has a
    // name because its coroutine uses the captured reference, which must live until the coroutine
    // ends.
    auto seen = [&state]() -> asio::awaitable<Seen> {
      auto inner = co_await state.inner.lock();
      co_return Seen{inner->folder, inner->engine_generation, inner->projects.size()};
    };
    rt.block_on([](AppState& state, std::optional<fs::path> current) -> asio::awaitable<void> {
      if (current)
        co_await state.set_folder(current);
      auto inner = co_await state.inner.lock();
      // A project row put in after the folder is assigned, so its absence later means that the
      // switch cleared it.
      inner->projects = {ProjectStatus{.id = "p1", .slug = "p1", .name = "P1"}};
    }(state, c.current));
    // Taken after the setup, so that a generation step made by the first assignment is not counted
    // against the call under test.
    const Seen before = rt.block_on(seen());
    clock.advance(c.after);

    logging::ScopedCapture capture;
    rt.block_on(follow_settings_folder(state, c.force));
    const Seen after = rt.block_on(seen());
    EXPECT_EQ(supervision_lines(capture), c.lines);
    EXPECT_EQ(after.folder, c.folder);
    // Derived from the expected lines: a switch logs one info line, while a deferral also logs one
    // line, but at debug level, and must leave the generation and the rows alone.
    const bool switched = c.lines.size() == 1 && c.lines[0].starts_with("info:");
    // A switch stops every engine (the rows go with them) and assigns.
    EXPECT_EQ(after.generation - before.generation, switched ? 2u : 0u);
    EXPECT_EQ(after.projects, switched ? 0u : 1u);
  }
}

// A switch lets go of the old folder's lock, so `vellumtide sync` may take
// it, and starts the floor again.
TEST(SettingsFolder, ASwitchReleasesTheOldFolderAndRestartsTheFloor) {
  testing::TempHome home;
  testing::TempDir dir;
  runtime::Runtime rt{2};
  FixedClock clock;
  AppState state({.clock = &clock});
  fs::create_directories(dir / "a");
  // Assigns the folder and then stores a real lock on it in the Inner, as the app would hold it,
  // so that the test can see from outside when it is let go.
  rt.block_on([](AppState& state, fs::path folder) -> asio::awaitable<void> {
    co_await state.set_folder(folder);
    auto inner = co_await state.inner.lock();
    inner->root_lock = root_lock::RootLock::take(folder, root_lock::Holder::desktop_app);
    inner->root_lock_folder = folder;
  }(state, dir / "a"));
  settings::save_sync_folder(dir / "b");
  // One second short of the floor, so the switch waits and the old folder must stay locked: taking
  // it again has to throw.
  clock.advance(59s);
  rt.block_on(follow_settings_folder(state, false));
  EXPECT_THROW(root_lock::RootLock::take(dir / "a"), Error) << "the deferred switch let go of the lock";
  // 59 s and 1 s make exactly 60 s, so the same setting now takes effect and the lock on the first
  // folder can be taken.
  clock.advance(1s);
  rt.block_on(follow_settings_folder(state, false));
  EXPECT_EQ(rt.block_on(state.folder()), dir / "b");
  EXPECT_NO_THROW(root_lock::RootLock::take(dir / "a"));
  // The floor now runs from the switch to b. This is 119 s after the first assignment, which would
  // be enough if that still counted, but only 59 s after the switch, so c has to wait one second
  // more.
  clock.advance(59s);
  settings::save_sync_folder(dir / "c");
  rt.block_on(follow_settings_folder(state, false));
  EXPECT_EQ(rt.block_on(state.folder()), dir / "b");
  clock.advance(1s);
  rt.block_on(follow_settings_folder(state, false));
  EXPECT_EQ(rt.block_on(state.folder()), dir / "c");
}

// ---- The manual sync ----

struct SyncNowTest : SupervisionTest {
  testing::TempHome home;
  testing::FakeBackend backend;
  // Built from the backend's URL, so the backend must be declared, and thus started, before it.
  convex_client::ConvexHttpClient backend_client{backend.url()};

  SyncNowTest() {
    backend_client.with_token(backend.session().at("token").get<std::string>());
    // From here on workspace_engine() builds engines that talk to the fake backend.
    // project_engine() still uses the unreachable client, which is why backend_engine() exists.
    ws_client = backend_client;
  }

  // Sets the failure count and the hydrated flag directly, so a test gets an engine with failed
  // pushes, or with its history not yet down, without playing out how it came to that.
  std::shared_ptr<sync_engine::SyncEngine> backend_engine(const std::string& id, std::uint64_t failed_pushes,
                                                          bool hydrated) {
    auto engine = sync_engine::SyncEngine::create({.project_id = id,
                                                   .project_dir = root / "ws" / id,
                                                   .client = backend_client,
                                                   .session_id = "s",
                                                   .executor = rt.executor()});
    engine->push_failures->store(failed_pushes);
    engine->hydrated.store(hydrated);
    return engine;
  }
  // The ids in the order in which the requests came, so comparing the list checks the order and
  // the number of calls as well. A request without a projectId is listed by its workspaceId.
  std::vector<std::string> projects_of(std::string_view function_path) {
    std::vector<std::string> out;
    for (const json::Json& args : backend.args_of(function_path))
      out.push_back(args.contains("projectId") ? args.at("projectId").get<std::string>()
                                               : args.at("workspaceId").get<std::string>());
    return out;
  }
};

TEST_F(SyncNowTest, FollowsTheSettingsAndStartsTheWatcherBeforeThePass) {
  settings::save_sync_folder(root);
  std::optional<fs::path> folder_at_pass;
  std::optional<fs::path> watched_at_pass;
  // The pass records what it finds when it is called. Nothing was assigned or watched before, so
  // both values must have been set by sync_now. The pass takes the state's lock itself, so
  // sync_now must not hold it while the pass runs.
  run(sync_now(state, [&]() -> asio::awaitable<void> {
    auto inner = co_await state.inner.lock();
    folder_at_pass = inner->folder;
    if (inner->root_watcher)
      watched_at_pass = inner->root_watcher->root();
  }));
  EXPECT_EQ(folder_at_pass, root);
  EXPECT_EQ(watched_at_pass, root);
}

TEST_F(SyncNowTest, RepairsFailedPushesLogsEveryFailureAndStillRescansAndRecords) {
  settings::save_sync_folder(root);
  run(state.set_folder(root));
  run(ensure_root_watcher(state, root));
  // Four engines for four outcomes: no failed pushes, so no repair; a failed pull with a push that
  // works; a failed pull with a push refused for want of history; and a pull that works with a
  // push that fails.
  auto healthy = backend_engine("p-ok", 0, false);
  auto pull_fails = backend_engine("p-pull", 2, true);
  auto behind = backend_engine("p-behind", 3, false);
  auto push_fails = backend_engine("p-push", 1, true);
  read([&](Inner& inner) {
    inner.engines = {healthy, pull_fails, behind, push_fails};
    inner.ws_engines = {workspace_engine("w1"), workspace_engine("w2")};
    return 0;
  });
  // The first workspace listing fails, so w1 does and w2 does not. The first two project listings
  // fail, for p-pull and p-behind. One append is let through, p-pull's, and the next, p-push's,
  // fails. The scripts count on the engines being handled in list order.
  backend.script({{"match", "designSystems:listMetaForWorkspace"}, {"status", 500}, {"body", "down"}});
  backend.script({{"match", "yjsUpdates:listIdsForProject"}, {"status", 500}, {"body", "down"}, {"times", 2}});
  backend.script({{"match", "yjsUpdates:append"}, {"status", 500}, {"body", "down"}, {"after", 1}});

  int passes = 0;
  logging::ScopedCapture capture;
  run(sync_now(state, [&]() -> asio::awaitable<void> {
    ++passes;
    co_return;
  }));
  EXPECT_EQ(passes, 1);
  EXPECT_EQ(watchers.created(), 1u) << "the watcher was healthy";

  // w2 is still pulled after w1 has failed. p-ok is absent from the project calls because it has
  // no failed push, and p-behind is absent from the appends because its push is refused before any
  // request.
  EXPECT_EQ(projects_of("designSystems:listMetaForWorkspace"), (std::vector<std::string>{"w1", "w2"}));
  EXPECT_EQ(projects_of("yjsUpdates:listIdsForProject"), (std::vector<std::string>{"p-pull", "p-behind", "p-push"}));
  EXPECT_EQ(projects_of("yjsUpdates:append"), (std::vector<std::string>{"p-pull", "p-push"}));
  Lines warnings;
  // Cuts each line just after the colon of "failed:", so the comparison covers which step of which
  // engine failed and in what order, but not the error's wording.
  for (const std::string& line : supervision_lines(capture))
    if (line.starts_with("warning: sync_now:"))
      warnings.push_back(line.substr(0, line.find(" failed: ") + 8));
  EXPECT_EQ(warnings, (Lines{
                          "warning: sync_now: ws engine w1 pull failed:",
                          "warning: sync_now: project engine p-pull pull failed:",
                          "warning: sync_now: project engine p-behind pull failed:",
                          "warning: sync_now: project engine p-behind full-state push failed:",
                          "warning: sync_now: project engine p-push full-state push failed:",
                      }));
  EXPECT_EQ(lines_with(capture, "sync_now: project engine p-behind full-state push failed: Refusing to push p-behind: "
                                "this machine has not finished downloading the project's history"),
            1u);
  // A full-state push that succeeds clears the count, 2 to 0, even though the pull before it
  // failed. The refused and the failed push keep their 3 and 1, so a later sync can try them
  // again.
  EXPECT_EQ(pull_fails->push_failures->load(), 0u);
  EXPECT_EQ(behind->push_failures->load(), 3u);
  EXPECT_EQ(push_fails->push_failures->load(), 1u);
  // Every folder was rescanned (the two whose history is not down say so),
  // and the pass has ended when the time is recorded.
  EXPECT_EQ(lines_with(capture, "[sync:p-ok] " + std::string(kRescanned)), 1u);
  EXPECT_EQ(lines_with(capture, "[sync:p-behind] " + std::string(kRescanned)), 1u);
  EXPECT_TRUE(none_shared(threads_logging(capture, kRescanned), threads_of(rt, 4)))
      << "a rescan ran on the runtime's threads";
  // The clock stands still during the test, so the recorded time can be compared exactly.
  EXPECT_EQ(read([](Inner& inner) { return inner.last_sync_at_ms; }), static_cast<double>(clock.now_ms()));
}

// The app's own pass, which fails at once without a folder.
TEST_F(SyncNowTest, AFailedPassIsTheCallsFailureAndPullsNothing) {
  // Both engines would have work to do, two failed pushes and a workspace pull, so an empty
  // request list afterwards means that the failed pass ended the call before it reached them.
  read([&](Inner& inner) {
    inner.engines = {backend_engine("p1", 2, true)};
    inner.ws_engines = {workspace_engine("w1")};
    return 0;
  });
  EXPECT_THROW(
      {
        try {
          // Called without a pass of its own, so the default one runs. The inner catch checks the
          // message and throws again, so that the outer macro still sees the exception and fails
          // if there was none.
          run(sync_now(state));
        } catch (const Error& e) {
          EXPECT_STREQ(e.what(), "no folder set");
          throw;
        }
      },
      Error);
  EXPECT_EQ(watched(), std::nullopt) << "no folder: no watcher";
  EXPECT_TRUE(backend.requests().empty());
  // A failed pass leaves the time unset, while its message is kept in the state as projects_error.
  EXPECT_EQ(read([](Inner& inner) { return inner.last_sync_at_ms; }), std::nullopt);
  EXPECT_EQ(read([](Inner& inner) { return inner.projects_error; }), "no folder set");
}

// ---- Builds at exit ----

struct BuildShutdownTest : SupervisionTest {
  // A build group that says when its trap is set, so SIGTERM cannot come
  // first, and then ignores it.
  std::future<platform::Output> stubborn_build(const process_registry::RegistryHandle& registry,
                                               const std::string& name) {
    // The file is written after the trap is set. The shell creates it before echo fills it, so the
    // wait is for a size above zero and not just for its existence. The ignored signal is
    // inherited by sleep, so the whole group outlasts SIGTERM.
    const fs::path ready = dir / (name + ".ready");
    platform::Command command("/bin/sh");
    command.arg("-c").arg(fmt::format("trap '' TERM; echo 1 > {}; sleep 30", ready.string()));
    // Runs on the runtime while the test goes on. The future yields the output once the process
    // has ended, with the signal that ended it.
    auto done = asio::co_spawn(rt.executor(), process_registry::output_grouped(std::move(command), registry),
                               asio::use_future);
    EXPECT_TRUE(testing::eventually([&] { return fs::exists(ready) && fs::file_size(ready) > 0; }));
    return done;
  }
  // Measured in real time, since the grace is waited out by real processes and the fixed clock
  // would not move.
  std::chrono::steady_clock::duration timed_shutdown(std::chrono::milliseconds grace) {
    const auto start = std::chrono::steady_clock::now();
    run(shutdown_in_flight_builds(state, grace));
    return std::chrono::steady_clock::now() - start;
  }
};

TEST_F(BuildShutdownTest, EmptyRegistriesReturnAtOnce) {
  // The 2 s bound lies well below the 5 s grace, so a shutdown that waited the grace with nothing
  // to end would fail here.
  EXPECT_LT(timed_shutdown(5s), 2s) << "no workspace engine";
  read([&](Inner& inner) {
    inner.ws_engines = {workspace_engine("w1")};
    return 0;
  });
  EXPECT_LT(timed_shutdown(5s), 2s) << "a workspace engine with no build";
}

TEST_F(BuildShutdownTest, StubbornGroupsOfSeveralRegistriesAreKilledAfterOneGrace) {
  auto w1 = workspace_engine("w1");
  auto w2 = workspace_engine("w2");
  read([&](Inner& inner) {
    inner.ws_engines = {w1, w2};
    return 0;
  });
  auto first = stubborn_build(w1->build_registry, "w1");
  auto second = stubborn_build(w2->build_registry, "w2");
  // The ready files show that the shells run, and this shows that each registry knows its group. A
  // shutdown before that would find nothing to end.
  ASSERT_TRUE(testing::eventually([&] { return w1->build_registry->size() == 1 && w2->build_registry->size() == 1; }));

  constexpr auto kGrace = 2s;
  const auto took = timed_shutdown(kGrace);
  // At least one whole grace of 2 s, because neither group reacts to SIGTERM. Two graces in a row
  // would take 4 s, so staying below that shows that the registries share one wait.
  EXPECT_GE(took, kGrace);
  EXPECT_LT(took, 2 * kGrace) << "the registries were ended one after the other";
  EXPECT_EQ(first.get().status.signal, SIGKILL);
  EXPECT_EQ(second.get().status.signal, SIGKILL);
  // The flag stays set after the shutdown has returned, on every registry that took part.
  EXPECT_TRUE(w1->build_registry->is_shutting_down());
  EXPECT_TRUE(w2->build_registry->is_shutting_down());
}

TEST_F(BuildShutdownTest, ABuildThatEndsAtSigtermStillGetsTheWholeGrace) {
  auto w1 = workspace_engine("w1");
  read([&](Inner& inner) {
    inner.ws_engines = {w1};
    return 0;
  });
  const fs::path ready = dir / "polite.ready";
  platform::Command command("/bin/sh");
  // No trap this time, so SIGTERM ends the group at once.
  command.arg("-c").arg(fmt::format("echo 1 > {}; sleep 30", ready.string()));
  auto done = asio::co_spawn(rt.executor(), process_registry::output_grouped(std::move(command), w1->build_registry),
                             asio::use_future);
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(ready) && fs::file_size(ready) > 0; }));
  ASSERT_TRUE(testing::eventually([&] { return w1->build_registry->size() == 1; }));

  constexpr auto kGrace = 1500ms;
  // The group is gone long before 1.5 s have passed, but the call still lasts the whole grace. The
  // signal checked next is SIGTERM, so the build was not killed at the end of that wait.
  EXPECT_GE(timed_shutdown(kGrace), kGrace);
  EXPECT_EQ(done.get().status.signal, SIGTERM);
}

}  // namespace
}  // namespace vellumtide::tray
