/*
 * Tests the watcher on the sync folder: how a changed path is matched to an engine and an action,
 * how panics and dropped events are followed by a rescan, how a silent watcher is noticed through
 * a canary file and replaced, and what stopping releases. Most tests register fake engines, call
 * the fixture's start(), push batches through the fake watchers, and then compare the shared call
 * log, the captured log lines and health(). Time in those tests stands still until the test
 * advances it, while debounce and probe timings run in real time. A few tests use inotify and the
 * system clock instead, so they poll for results.
 */
#include "core/sync/watcher.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/this_coro.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "core/base/logging.hpp"
#include "core/base/panic_log.hpp"
#include "core/platform/inotify_watcher.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/sleep.hpp"
#include "core/runtime/task_group.hpp"
#include "tests/support/fake_watcher.hpp"
#include "tests/support/limits.hpp"
#include "tests/support/temp.hpp"
#include "tests/support/wait.hpp"

namespace vellumtide::watcher {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeWatchers;
using testing::ScopedEnv;
using testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Strings = std::vector<std::string>;

// What the engines were asked to do, in order, across all engines.
class CallLog {
 public:
  void add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  // Empties the log under the same lock that reads it, so a table row compares just the calls made
  // since the previous take and loses none that arrive in between.
  Strings take() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }
  // Leaves the log as it is, so it can be polled by eventually() while engines are still adding
  // calls.
  bool contains(const std::string& call) const {
    std::lock_guard lock(mutex_);
    return std::find(calls_.begin(), calls_.end(), call) != calls_.end();
  }
  // Used where one call too many is the failure: contains() could not tell one apply from two.
  std::size_t count(const std::string& call) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), call));
  }

 private:
  // Engines log from delivery threads and from the liveness recovery while the test thread reads;
  // mutable lets the const readers take the lock.
  mutable std::mutex mutex_;
  Strings calls_;
};

// Gives the short text that follows "<id> apply " in the call log. Only StateCode adds its slug:
// slug "hero" becomes "code:hero". There is no default case, so a kind not listed here falls
// through to "?".
std::string describe(const DiskApply& apply) {
  switch (apply.kind) {
    case DiskApply::Kind::Meta:
      return "meta";
    case DiskApply::Kind::Transitions:
      return "transitions";
    case DiskApply::Kind::StickyNotes:
      return "stickyNotes";
    case DiskApply::Kind::StatesOrder:
      return "order";
    case DiskApply::Kind::StateCode:
      return "code:" + apply.slug;
  }
  return "?";
}

// Stands in for a project's engine: it records what it was asked to do and touches no files. The
// hooks run after the call is logged, so a call that then blocks or throws is still visible to the
// test.
class FakeEngine final : public WatchedEngine {
 public:
  FakeEngine(std::string id, fs::path dir, std::shared_ptr<CallLog> calls)
      : id_(std::move(id)), dir_(std::move(dir)), calls_(std::move(calls)) {}
  std::string project_id() const override { return id_; }
  fs::path project_dir() const override { return dir_; }
  // Matches the exact path given to suppress(), with no normalising, so a test must suppress the
  // same absolute path that it later delivers.
  bool is_suppressed(const fs::path& path) override {
    std::lock_guard lock(mutex_);
    return suppressed_.count(path) != 0;
  }
  // The order matters: log, then hook, then throw. A rescan told to fail still shows up as, for
  // example, "a rescan true", which lets a test check both that it was tried and that others
  // followed it.
  void rescan_disk_inner(bool warn_if_changed) override {
    calls_->add(fmt::format("{} rescan {}", id_, warn_if_changed));
    if (during_rescan)
      during_rescan();
    if (fail_rescan)
      throw std::runtime_error("rescan broke");
  }
  void apply_from_disk(const DiskApply& apply) override {
    calls_->add(id_ + " apply " + describe(apply));
    if (during_apply)
      during_apply();
  }

  void suppress(const fs::path& path) {
    std::lock_guard lock(mutex_);
    suppressed_.insert(path);
  }
  // Atomic because a test may set it after the watcher has started, while rescans read it from
  // another thread.
  std::atomic<bool> fail_rescan{false};
  // Set before the watcher starts.
  std::function<void()> during_rescan;
  std::function<void()> during_apply;

 private:
  std::string id_;
  fs::path dir_;
  std::shared_ptr<CallLog> calls_;
  std::mutex mutex_;
  std::set<fs::path> suppressed_;
};

// Work that signals it has begun, then runs until released: a long batch.
std::function<void()> hold_until(std::atomic<bool>& entered, std::atomic<bool>& release) {
  // Holds both flags by reference, so they must outlive the engine call. The caller has to set
  // release before joining or stopping whatever runs this, or the wait has no end; once release is
  // true, later calls return at once.
  return [&entered, &release] {
    entered = true;
    while (!release)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
}

// The watcher's own log lines, with their levels.
Strings watcher_lines(logging::ScopedCapture& capture, spdlog::level::level_enum at_least = spdlog::level::trace) {
  // The level is a lower bound for the filter and is not part of the result, which holds bare
  // messages in the order they were captured. With the default of trace no captured watcher line
  // is left out for its level.
  Strings out;
  for (const auto& line : capture.sink().lines())
    if (line.logger == "vellumtide_sync_core::watcher" && line.level >= at_least)
      out.push_back(line.message);
  return out;
}

// Compares whole messages, not substrings, so the expected text must be complete, including paths
// and counts.
bool logged(logging::ScopedCapture& capture, const std::string& text) {
  auto lines = watcher_lines(capture);
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// Leaves the debounce at its default, which the health test expects to be a window of 150 ms. With
// the probe an hour away, what happens in a test comes from the batches it delivers.
Timings idle() {
  Timings timings;
  timings.canary_interval = 1h;  // no probe during the test
  return timings;
}

// Fake watchers report nothing by themselves, so with these timings a probe finds silence about 15
// ms after the loop starts (10 ms interval, 5 ms wait) and recovery follows. Tests that want no
// recovery must deliver batches or lengthen a timing.
Timings fast() {
  Timings timings;
  timings.debounce = 1ms;
  timings.canary_interval = 10ms;
  timings.canary_wait = 5ms;
  return timings;
}

// Holds what the tests share and fixes its lifetimes. Engines are added with add_engine() and
// configured, then start() fills running, and TearDown() stops it while the runtime can still run
// the stop.
struct RootWatcherTest : ::testing::Test {
  RootWatcherTest() {
    // The old hook must be taken before the empty one is set, because the destructor needs it to
    // restore the process-wide state for later tests.
    saved_hook = panic_log::take_hook();
    panic_log::set_hook([](const panic_log::PanicInfo&) {});
    fs::create_directories(root);
  }
  ~RootWatcherTest() override { panic_log::set_hook(saved_hook); }

  // Uses one path for three things: the engine's own folder, the directory on disk and the
  // registry key. They have to agree, since routing finds an engine by its key and the engine
  // reports the folder.
  std::shared_ptr<FakeEngine> add_engine(const std::string& id, const fs::path& relative) {
    auto engine = std::make_shared<FakeEngine>(id, root / relative, calls);
    fs::create_directories(root / relative);
    locks::lock_recover(*registry)->emplace(root / relative, engine);
    return engine;
  }

  // The fakes unless a real factory and clock are given.
  RootWatcher& start(Timings timings, file_watcher::Factory factory = nullptr, const Clock* clock = nullptr) {
    Options options;
    options.timings = timings;
    // The test on factory comes before the move; an empty one selects the fakes, whose handles the
    // fixture keeps in watchers.
    options.factory = factory ? std::move(factory) : watchers.factory();
    options.clock = clock != nullptr ? clock : &fixed;
    // The watcher is built before emplace touches running, so when start throws, running stays as
    // it was and TearDown() has nothing new to stop. The returned reference holds until running is
    // reset or filled again.
    running.emplace(RootWatcher::start(rt.executor(), root, registry, options));
    return *running;
  }

  // The liveness task may be on the blocking pool: let it end before the
  // runtime goes.
  void TearDown() override {
    // Skipped when start failed or the test reset running. A test that stopped its watcher without
    // resetting it comes through here again, so stop() must accept a second call.
    if (running)
      rt.block_on(running->stop());
  }

  panic_log::Hook saved_hook;
  TempDir dir;
  // A folder inside the temporary one, so that a test can delete and recreate the sync folder
  // while dir itself stays.
  fs::path root = dir / "sync";
  FixedClock fixed;
  FakeWatchers watchers;
  std::shared_ptr<CallLog> calls = std::make_shared<CallLog>();
  std::shared_ptr<EngineRegistry> registry = std::make_shared<EngineRegistry>();
  runtime::Runtime rt{2};
  // Declared last, so it is destroyed first, while the runtime, the registry, the fakes and the
  // clock it was given still exist. Keep it below them.
  std::optional<RootWatcher> running;
};

TEST(ClassifyProjectPath, DispatchTable) {
  using Kind = DiskApply::Kind;
  // Names match by exact case and depth: "States" and "states/sub/hero.jsx" give nothing. Just the
  // last extension is cut to form the slug, so "hero.vue.jsx" becomes "hero.vue" and not "hero".
  // An expected nullopt means the change concerns no engine.
  struct {
    Strings components;
    std::optional<DiskApply> expected;
  } cases[] = {
      {{"project.json"}, DiskApply{Kind::Meta, {}}},
      {{"transitions.json"}, DiskApply{Kind::Transitions, {}}},
      {{"stickyNotes.json"}, DiskApply{Kind::StickyNotes, {}}},
      {{"states", "_order.json"}, DiskApply{Kind::StatesOrder, {}}},
      {{"states", "hero.jsx"}, DiskApply{Kind::StateCode, "hero"}},
      {{"states", "hero.vue"}, DiskApply{Kind::StateCode, "hero"}},
      {{"states", "hero.jsx.jsx"}, DiskApply{Kind::StateCode, "hero.jsx"}},  // never state hero's source
      {{"states", "hero.vue.jsx"}, DiskApply{Kind::StateCode, "hero.vue"}},
      {{"states", "hero.jsx.vue"}, DiskApply{Kind::StateCode, "hero.jsx"}},
      {{"states", "hero.tsx"}, std::nullopt},
      {{"states", "sub", "hero.jsx"}, std::nullopt},
      {{"States", "hero.jsx"}, std::nullopt},
      {{"notes", "project.json"}, std::nullopt},
      {{"Project.json"}, std::nullopt},
      {{"_component.json"}, std::nullopt},
      {{"hero.jsx"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.components, "/")));
    EXPECT_EQ(classify_project_path(c.components), c.expected);
  }
}

TEST_F(RootWatcherTest, RoutesEachPathToTheInnermostProjectAndDispatches) {
  auto outer = add_engine("outer", "ws/outer");
  add_engine("inner", "ws/outer/nested/inner");
  // This one file plays the engine's own save: it is routed, then found suppressed, so it logs a
  // self-echo and reaches no apply.
  outer->suppress(root / "ws/outer/states/self.jsx");
  auto& watcher = start(idle());
  logging::ScopedCapture capture;

  auto abs = [&](const std::string& rel) { return (root / rel).string(); };
  auto routed = [&](const std::string& rel) {
    // The two lines for a path that passed the name filter and found an engine, both with the
    // absolute path. The "ignoring" line added by plus() shows the path relative to the project
    // instead: ws/outer/nested/x.json is reported as nested/x.json.
    return Strings{"[watcher] event: " + abs(rel), "[watcher] dispatching: " + abs(rel)};
  };
  auto plus = [](Strings lines, std::string more) {
    lines.push_back(std::move(more));
    return lines;
  };
  // The rows separate the stages a path passes. A hidden or unowned path leaves no lines, a
  // suppressed one stops after the event line, an unknown name is dispatched and then ignored, and
  // a known one ends in an apply.
  struct {
    std::string path;  // relative to the sync folder
    Strings calls;
    Strings lines;
  } cases[] = {
      {"ws/outer/states/hero.jsx", {"outer apply code:hero"}, routed("ws/outer/states/hero.jsx")},
      {"ws/outer/states/hero.vue", {"outer apply code:hero"}, routed("ws/outer/states/hero.vue")},
      {"ws/outer/states/hero.jsx.jsx", {"outer apply code:hero.jsx"}, routed("ws/outer/states/hero.jsx.jsx")},
      {"ws/outer/states/hero.vue.jsx", {"outer apply code:hero.vue"}, routed("ws/outer/states/hero.vue.jsx")},
      {"ws/outer/project.json", {"outer apply meta"}, routed("ws/outer/project.json")},
      {"ws/outer/transitions.json", {"outer apply transitions"}, routed("ws/outer/transitions.json")},
      {"ws/outer/stickyNotes.json", {"outer apply stickyNotes"}, routed("ws/outer/stickyNotes.json")},
      {"ws/outer/states/_order.json", {"outer apply order"}, routed("ws/outer/states/_order.json")},
      // Nested project folders: the inner one wins inside it, the outer elsewhere.
      {"ws/outer/nested/inner/states/hero.jsx", {"inner apply code:hero"},
       routed("ws/outer/nested/inner/states/hero.jsx")},
      {"ws/outer/nested/x.json", {}, plus(routed("ws/outer/nested/x.json"), "watcher: ignoring nested/x.json")},
      // The project folder itself: routed, then nothing.
      {"ws/outer", {}, routed("ws/outer")},
      {"ws/outer/states/hero.tsx", {}, plus(routed("ws/outer/states/hero.tsx"), "watcher: ignoring states/hero.tsx")},
      {"ws/outer/states/sub/hero.jsx", {},
       plus(routed("ws/outer/states/sub/hero.jsx"), "watcher: ignoring states/sub/hero.jsx")},
      {"ws/outer/notes/project.json", {},
       plus(routed("ws/outer/notes/project.json"), "watcher: ignoring notes/project.json")},
      {"ws/outer/Project.json", {}, plus(routed("ws/outer/Project.json"), "watcher: ignoring Project.json")},
      {"ws/outer/_status.md", {}, plus(routed("ws/outer/_status.md"), "watcher: ignoring _status.md")},
      {"ws/outer/_trash/old.jsx", {}, plus(routed("ws/outer/_trash/old.jsx"), "watcher: ignoring _trash/old.jsx")},
      // Hidden and temporary names: dropped without a word.
      {"ws/outer/states/.hero.jsx", {}, {}},
      {"ws/outer/states/hero.jsx.tmp", {}, {}},
      {"ws/outer/.sync-state.json", {}, {}},
      {".vellumtide-watch-canary", {}, {}},
      // Under no project folder: dropped at routing.
      {"AGENTS.md", {}, {}},
      {"ws/outer-2/states/hero.jsx", {}, {}},
      // The engine's own write.
      {"ws/outer/states/self.jsx", {},
       {"[watcher] event: " + abs("ws/outer/states/self.jsx"),
        "[watcher] suppressed (self-echo): " + abs("ws/outer/states/self.jsx")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    capture.sink().clear();
    fixed.advance(5s);
    // The batch of the previous row set the age to zero, so it is exactly the 5 s just added.
    // Without this check, the zero expected after the delivery could pass on a value that had not
    // moved.
    ASSERT_EQ(watcher.health().since_last_event, 5s);
    // The fake runs the watcher's handler before it returns, so the calls and lines can be
    // compared right away with no polling.
    ASSERT_TRUE(watchers.deliver_paths({root / c.path}));
    EXPECT_EQ(calls->take(), c.calls);
    EXPECT_EQ(watcher_lines(capture), c.lines);
    EXPECT_EQ(watcher.health().since_last_event, 0ms) << "every batch refreshes the time of the last event";
  }
  EXPECT_EQ(watcher.health().panics, 0u);
}

TEST_F(RootWatcherTest, FaultInjectionPanicsAreContainedAndFollowedByARescan) {
  add_engine("p1", "ws/p1");
  auto& watcher = start(idle());
  // The variable's value is looked for anywhere in the name, so "boom" also hits "kaboom.jsx". An
  // empty value must count as unset: as a substring it would match any name. A row that panics
  // expects a rescan and no apply, because the event itself was lost.
  struct {
    std::optional<std::string> value;
    std::string name;
    bool panics;
    Strings calls;
  } cases[] = {
      {"boom", "boom.jsx", true, {"p1 rescan true"}},
      {"boom", "kaboom.jsx", true, {"p1 rescan true"}},
      {"boom", ".boom", true, {"p1 rescan true"}},  // before the hidden-name filter
      {"boom", "calm.jsx", false, {"p1 apply code:calm"}},
      {"", "boom.jsx", false, {"p1 apply code:boom"}},
      {std::nullopt, "boom.jsx", false, {"p1 apply code:boom"}},
  };
  // The health counter runs on through the whole test, so the expectation accumulates too: 1, 2,
  // 3, then 3 for the remaining rows.
  std::uint64_t panics = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>") + " " + c.name);
    // Set after the watcher has started and changed from row to row, so the test relies on the
    // variable being read while a batch is handled and not once at start.
    ScopedEnv env(kPanicVariable, c.value);
    logging::ScopedCapture capture;
    fs::path path = root / "ws/p1/states" / c.name;
    watchers.deliver_paths({path});
    panics += c.panics ? 1 : 0;
    EXPECT_EQ(watcher.health().panics, panics);
    EXPECT_EQ(calls->take(), c.calls);
    // Limited to errors, because the rows that do not panic still log their ordinary event lines
    // at a lower level.
    Strings errors = watcher_lines(capture, spdlog::level::err);
    if (c.panics)
      EXPECT_THAT(errors, ElementsAre(fmt::format("[watcher] panic handling {} (project p1) — contained, watcher still alive",
                                                  path.string())));
    else
      EXPECT_THAT(errors, ::testing::IsEmpty());
  }
}

TEST_F(RootWatcherTest, DroppedEventsRescanEveryEngineBeforeTheNextEvent) {
  auto a = add_engine("a", "ws/a");
  add_engine("b", "ws/b");
  auto& watcher = start(idle());
  logging::ScopedCapture capture;
  // The first engine to be rescanned throws, which shows that its failure keeps neither the second
  // engine's rescan nor the rest of the batch from running.
  a->fail_rescan = true;
  // In order: b's project.json applies, the dropped-events mark rescans a and b, then the rename
  // applies x in a and y in b. The rescans sit between the two applies, so a change in the batch
  // order would show in the log.
  std::vector<file_watcher::Event> batch = {
      {{root / "ws/b/project.json"}, false},
      {{}, true},
      {{root / "ws/a/states/x.jsx", root / "ws/b/states/y.jsx"}, false},  // a rename across projects
  };
  watchers.deliver(batch);
  EXPECT_EQ(calls->take(), (Strings{"b apply meta", "a rescan true", "b rescan true", "a apply code:x",
                                    "b apply code:y"}));
  Strings warnings = watcher_lines(capture, spdlog::level::warn);
  EXPECT_THAT(warnings, ElementsAre("[watcher] FSEvents signalled dropped events — rescanning all projects",
                                    "[watcher] panic handling rescan of a — contained, watcher still alive"));
  // Just a's failed rescan counts; dropped events alone are a warning and no panic.
  EXPECT_EQ(watcher.health().panics, 1u);
}

TEST_F(RootWatcherTest, ErrorBatchesAreLoggedAndCountAsEvents) {
  add_engine("p", "ws/p");
  auto& watcher = start(idle());
  logging::ScopedCapture capture;
  // Moves the age away from zero first, so that the zero checked below proves the error batch
  // refreshed it.
  fixed.advance(42s);
  watchers.deliver(std::vector<file_watcher::WatchError>{{"first problem"}, {"second problem"}});
  EXPECT_EQ(watcher_lines(capture), (Strings{"watcher error: first problem", "watcher error: second problem"}));
  EXPECT_EQ(watcher.health().since_last_event, 0ms);
  EXPECT_TRUE(calls->take().empty());
}

TEST_F(RootWatcherTest, AStopTakesTheCanaryAway) {
  start(fast());
  const fs::path canary = root / std::string(kCanaryName);
  // Waits up to 5 s (500 turns of 10 ms) for the first probe to write its file.
  for (int i = 0; i < 500 && !fs::exists(canary); ++i)
    std::this_thread::sleep_for(10ms);
  // The file must have been there, or its absence after the stop would prove nothing.
  ASSERT_TRUE(fs::exists(canary));
  rt.block_on(running->stop());
  running.reset();
  EXPECT_FALSE(fs::exists(canary));
}

TEST_F(RootWatcherTest, StartWatchesTheRootRecursivelyAndReportsHealth) {
  auto& watcher = start(idle());
  EXPECT_THAT(watchers.watches(), ElementsAre(std::pair(root, file_watcher::Recursion::Recursive)));
  // idle() sets no debounce, so this pins the default and shows that it reaches the factory as the
  // window.
  EXPECT_EQ(watchers.last_options()->window, 150ms);
  WatcherHealth health = watcher.health();
  EXPECT_EQ(health.root, root);
  // The start itself counts as the last event, so a new watcher has an age of zero and not one
  // measured from some unset time.
  EXPECT_EQ(health.since_last_event, 0ms);
  EXPECT_EQ(health.panics, 0u);
  EXPECT_TRUE(health.liveness_alive);
  EXPECT_FALSE(health.canary_failing);
  EXPECT_EQ(health.unwatched_folders, 0u);
  watchers.set_unwatched_folders(3);  // the system's watch limit was hit below the root
  EXPECT_EQ(watcher.health().unwatched_folders, 3u);
  // No batch is delivered here, so the age is just the time the clock was moved.
  fixed.advance(91s);
  EXPECT_EQ(watcher.health().since_last_event, 91s);
  fixed.set(Clock::WallTime{} + 1s);  // the clock went back: never negative
  EXPECT_EQ(watcher.health().since_last_event, 0ms);
}

TEST_F(RootWatcherTest, StartFailuresCarryTheirContextAndLeaveNothingRunning) {
  // Building has two steps, creating the watcher and watching the root, and each puts its own
  // context in front of the cause. The armed failure is used up by one attempt, so the second
  // start gets past creation and fails at the watch.
  watchers.fail_next_create("no watcher for you");
  try {
    start(idle());
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(format_chain(e), "creating debouncer: no watcher for you");
  }
  watchers.fail_next_watch("refused");
  try {
    start(idle());
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(format_chain(e), "watching " + root.string() + ": refused");
  }
  // In the second case a watcher had already been created when the watch was refused; it has to be
  // released on the way out.
  EXPECT_EQ(watchers.live(), 0u);
}

TEST_F(RootWatcherTest, ASilentWatcherIsRebuiltInPlace) {
  add_engine("p", "ws/p");
  // Capturing begins before the start because the liveness loop runs from then on, and lines[0]
  // below must be its first message.
  logging::ScopedCapture capture;
  auto& watcher = start(fast());
  std::string recreated = "[watcher] recreated root watcher for " + root.string();
  // This line comes at the end of a recovery, so once it is seen the stall warning and the rescan
  // before it are already recorded.
  ASSERT_TRUE(eventually([&] { return logged(capture, recreated); }));
  Strings lines = watcher_lines(capture, spdlog::level::info);
  ASSERT_GE(lines.size(), 2u);
  // The wait is printed in seconds: fast() gives 5 ms, hence 0.005s.
  EXPECT_EQ(lines[0], "[watcher] canary produced no event within 0.005s — root watcher appears stalled, rescanning "
                      "all projects and recreating (" + root.string() + ")");
  EXPECT_EQ(lines[1], recreated);
  EXPECT_TRUE(calls->contains("p rescan true"));
  // A lower bound, since the fakes stay silent and the loop goes on rebuilding while the test
  // looks.
  EXPECT_GE(watchers.created(), 2u);
  EXPECT_THAT(watchers.watches(), ElementsAre(std::pair(root, file_watcher::Recursion::Recursive)));
  // The canary loop may be rewriting the file as it is read.
  EXPECT_TRUE(eventually([&] { return testing::read_text(root / kCanaryName) == std::to_string(fixed.now_ms()); }));
  rt.block_on(watcher.stop());
  EXPECT_EQ(watchers.live(), 0u);
}

TEST_F(RootWatcherTest, AWatcherThatDeliversIsLeftAlone) {
  Timings timings = fast();
  timings.canary_wait = 200ms;  // room for a busy machine to run the feeder
  logging::ScopedCapture capture;
  start(timings);
  std::atomic<bool> done{false};
  // A steady stream of batches, as a working watcher delivers.
  std::thread feeder([&] {
    while (!done) {
      // One batch about every millisecond means that none of the 200 ms canary waits should pass
      // without a delivery.
      watchers.deliver_paths({root / kCanaryName});
      std::this_thread::sleep_for(1ms);
    }
  });
  // The result is kept and asserted after the join: an ASSERT that returned here would destroy a
  // joinable thread, which ends the whole process.
  bool probed = eventually([&] { return fs::exists(root / kCanaryName); });
  std::this_thread::sleep_for(500ms);  // two probe cycles
  done = true;
  feeder.join();
  ASSERT_TRUE(probed);
  EXPECT_EQ(watchers.created(), 1u);
  EXPECT_THAT(watcher_lines(capture, spdlog::level::info), ::testing::IsEmpty());
}

TEST_F(RootWatcherTest, RecoveryRescansBeforeAndAfterTheSwap) {
  auto p = add_engine("p", "ws/p");
  std::mutex mutex;
  std::vector<std::pair<std::size_t, std::size_t>> seen;  // (created, live) at each rescan
  // Runs on the recovery's side. It stores the first two rescans, which belong to the first
  // recovery; with silent fakes further recoveries follow and would add pairs the test does not
  // expect.
  p->during_rescan = [&] {
    std::lock_guard lock(mutex);
    if (seen.size() < 2)
      seen.emplace_back(watchers.created(), watchers.live());
  };
  logging::ScopedCapture capture;
  start(fast());
  ASSERT_TRUE(eventually([&] { return logged(capture, "[watcher] recreated root watcher for " + root.string()); }));
  // The loop is still running and may be inside the hook, so seen is read under the mutex that
  // guards its writes.
  std::lock_guard lock(mutex);
  // Before: the stalled watcher alone. After: its successor alone, so edits
  // made while the two were swapped are found too.
  EXPECT_THAT(seen, ElementsAre(std::pair<std::size_t, std::size_t>(1, 1), std::pair<std::size_t, std::size_t>(2, 1)));
}

TEST_F(RootWatcherTest, AHandlerBusyPastTheCanaryWaitIsNotAStall) {
  auto p = add_engine("p", "ws/p");
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  // A fake delivery occupies its caller until the handler is done, so this hook keeps the batch
  // open for as long as the test wants.
  p->during_apply = hold_until(entered, release);
  Timings timings = fast();
  timings.canary_interval = 50ms;  // the batch is under way before the first probe
  start(timings);
  // Needs its own thread, because the call does not return before release is set further down.
  std::thread busy([&] { watchers.deliver_paths({root / "ws/p/project.json"}); });
  bool handling = eventually([&] { return entered.load(); });
  std::this_thread::sleep_for(400ms);  // several probes, each waiting 5 ms
  // Read while the batch is still held. Once it ends, the silence is real and a rebuild would be
  // legitimate, so a later reading could be 2.
  std::size_t created = watchers.created();
  // Comes before the assertion on handling, so that the thread can finish and be joined whatever
  // the outcome.
  release = true;
  busy.join();
  ASSERT_TRUE(handling);
  EXPECT_EQ(created, 1u) << "no rebuild while a batch was being handled";
}

TEST_F(RootWatcherTest, AFailedRebuildKeepsTheOldWatcher) {
  logging::ScopedCapture capture;
  Timings timings = fast();
  timings.canary_interval = 100ms;  // the failure is armed before the first probe
  start(timings);
  // Armed after start(), whose own creation would otherwise use up the failure. The 100 ms
  // interval leaves time for that before the first rebuild.
  watchers.fail_next_create("out of watchers");
  std::string failed = "[watcher] rebuilding root watcher failed for " + root.string() +
                       ": creating debouncer: out of watchers";
  ASSERT_TRUE(eventually([&] { return logged(capture, failed); }));
  // The failed attempt is not counted as created, and the watcher from start() is still the live
  // one.
  EXPECT_EQ(watchers.created(), 1u);
  EXPECT_EQ(watchers.live(), 1u);

  // Now the later step fails: the replacement is created but cannot watch, so for a moment two
  // watchers are live. The failure has to drop the new one and leave the old one in place.
  watchers.fail_next_watch("cannot watch");
  std::string rewatch = "[watcher] re-watch after stall failed for " + root.string() + ": watching " +
                        root.string() + ": cannot watch";
  ASSERT_TRUE(eventually([&] { return logged(capture, rewatch); }));
  // The warning is logged before the failed watcher goes out of scope.
  EXPECT_TRUE(eventually([&] { return watchers.live() == 1u; })) << "the new watcher is dropped, the old one stays";
  // Nothing is armed any more, so a following probe completes the swap: the earlier failures did
  // not end the loop.
  EXPECT_TRUE(eventually([&] { return logged(capture, "[watcher] recreated root watcher for " + root.string()); }));
}

TEST_F(RootWatcherTest, APanickingRecoveryIsContained) {
  auto p = add_engine("p", "ws/p");
  // Recovery rescans before it builds a successor, so a throwing rescan stops it while the old
  // watcher is still in use. That is why created() stays at 1 below.
  p->fail_rescan = true;
  logging::ScopedCapture capture;
  auto& watcher = start(fast());
  std::string line = "[watcher] liveness recovery panicked for " + root.string() + " — contained, the loop continues";
  ASSERT_TRUE(eventually([&] { return logged(capture, line); }));
  // A lower bound, because the failing recovery is repeated with later probes and may be counted
  // again before health() is read.
  EXPECT_GE(watcher.health().panics, 1u);
  EXPECT_TRUE(watcher.health().liveness_alive);
  EXPECT_EQ(watchers.created(), 1u) << "a recovery that failed part-way swaps nothing";
}

TEST_F(RootWatcherTest, CanaryFailuresCountUpAndResetWhenTheFolderReturns) {
  logging::ScopedCapture capture;
  auto& watcher = start(fast());
  // With the folder gone the canary cannot be written. A missed write says nothing about the
  // watcher, so it must be counted apart from a stall.
  fs::remove_all(root);
  auto failure_line = [&](int n) {
    return fmt::format("[watcher] canary write to {} failed ({} in a row): No such file or directory — cannot probe "
                       "the watcher this cycle",
                       (root / kCanaryName).string(), n);
  };
  // Waiting for the second failure first means that the line for the first must already be in the
  // capture.
  ASSERT_TRUE(eventually([&] { return logged(capture, failure_line(2)); }));
  EXPECT_TRUE(logged(capture, failure_line(1)));
  EXPECT_TRUE(watcher.health().canary_failing);
  EXPECT_EQ(watchers.created(), 1u) << "no recovery while the canary cannot be written";

  fs::create_directories(root);
  // One successful write is enough to clear the flag; the test does not have to restart anything.
  EXPECT_TRUE(eventually([&] { return !watcher.health().canary_failing; }));
}

TEST_F(RootWatcherTest, TheCanaryIsWrittenOnlyAsARegularFile) {
  TempDir elsewhere;
  const fs::path target = elsewhere / "target";
  testing::write_text(target, "keep");
  const fs::path canary = root / kCanaryName;
  // Each plant puts something other than a regular file at the canary's path before the watcher
  // starts, so even the first probe meets it. Opening a FIFO for writing normally blocks until
  // there is a reader, and there is none here, so a blocking probe would also hang the stop.
  struct {
    const char* why;
    std::function<void()> plant;
  } cases[] = {
      {"a link: its target is never written", [&] { fs::create_symlink(target, canary); }},
      {"a FIFO: the probe and stop do not block", [&] { ASSERT_EQ(::mkfifo(canary.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    c.plant();
    std::size_t before = watchers.created();
    auto& watcher = start(fast());
    EXPECT_TRUE(eventually([&] { return watcher.health().canary_failing; }));
    rt.block_on(watcher.stop());
    running.reset();
    EXPECT_EQ(testing::read_text(target), "keep");
    // The one addition is the watcher made by start(); before is taken per row because the count
    // carries over from the row above.
    EXPECT_EQ(watchers.created(), before + 1) << "no recovery while the canary cannot be written";
    // Removes the link and not its target. The path has to be free again, since planting over an
    // existing entry would fail in the next row.
    fs::remove(canary);
  }
}

TEST_F(RootWatcherTest, StopWaitsForALongBatchOffTheRuntimeThreads) {
  auto p = add_engine("p", "ws/p");
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  p->during_apply = hold_until(entered, release);
  // One thread makes the check meaningful: a stop that blocked it would also keep the releasing
  // task from running. The fixture's runtime has two and could hide that.
  runtime::Runtime single{1};
  // Built by hand because start() is tied to the fixture's runtime. No factory is set, so the
  // default one has to notice the file written below.
  Options options;
  options.timings = idle();
  options.timings.debounce = 5ms;
  options.clock = &system_clock();
  RootWatcher watcher = RootWatcher::start(single.executor(), root, registry, options);
  testing::write_text(root / "ws/p/project.json", "{}");
  ASSERT_TRUE(eventually([&] { return entered.load(); }));

  // The batch ends only when a task on the runtime's one thread ends it; a
  // stop that blocked that thread would leave it to the fallback.
  std::atomic<bool> by_task{false};
  // Ends the batch after 3 s if nothing else has, so a stop that blocks the runtime gives a failed
  // expectation and not a hung test.
  std::thread fallback([&] {
    eventually([&] { return release.load(); }, 3s);
    release = true;
  });
  // The references are passed as parameters and not captured. Parameters live in the coroutine
  // frame, while captures live in the lambda object, which for the task spawned below is gone
  // before the coroutine resumes.
  single.block_on([](RootWatcher& watcher, std::atomic<bool>& release,
                     std::atomic<bool>& by_task) -> asio::awaitable<void> {
    runtime::TaskGroup group(co_await asio::this_coro::executor);
    group.spawn([](std::atomic<bool>& release, std::atomic<bool>& by_task) -> asio::awaitable<void> {
      co_await runtime::sleep_for(50ms);
      // exchange returns the previous value. If this task comes first it sees false and by_task
      // becomes true; if the fallback has already released the batch it sees true and by_task
      // stays false.
      by_task = !release.exchange(true);
    }(release, by_task));
    // Starts while the spawned task is asleep on the same thread. Stop has to give that thread up
    // while it waits, or the 50 ms sleep cannot finish and release the batch.
    co_await watcher.stop();
    co_await group.wait();
  }(watcher, release, by_task));
  fallback.join();
  EXPECT_TRUE(by_task);
}

TEST_F(RootWatcherTest, StopEndsProbesAndReleasesEverything) {
  add_engine("p", "ws/p");
  auto& watcher = start(fast());
  // Many swaps in a row make a watcher or handler that is kept by mistake add up, so the two
  // zero-leftover checks below cover rebuilt watchers and not just the first.
  ASSERT_TRUE(eventually([&] { return watchers.created() >= 50u; }));  // fifty rebuilds
  rt.block_on(watcher.stop());
  EXPECT_FALSE(watcher.health().liveness_alive);
  EXPECT_EQ(watchers.live(), 0u) << "no rebuilt watcher is left behind";
  running.reset();
  // The remaining owner is the fixture's own pointer. The count is read after running is reset,
  // because the watcher was given a share of its own.
  EXPECT_EQ(registry.use_count(), 1) << "nothing else holds the registry, no handler in particular";
  fs::remove(root / kCanaryName);
  // About four of the 10 ms intervals: a probe loop that was still alive would have written the
  // file again by then.
  std::this_thread::sleep_for(40ms);  // a few probe intervals
  EXPECT_FALSE(fs::exists(root / kCanaryName));
}

TEST_F(RootWatcherTest, DroppingTheWatcherStopsItsProbes) {
  start(fast());
  ASSERT_TRUE(eventually([&] { return fs::exists(root / kCanaryName); }));
  running.reset();
  // Polled, because destroying the watcher without stop() gives no promise that its background
  // work has already finished.
  EXPECT_TRUE(eventually([&] { return watchers.live() == 0u; }));
  fs::remove(root / kCanaryName);
  std::this_thread::sleep_for(40ms);
  EXPECT_FALSE(fs::exists(root / kCanaryName));
}

TEST_F(RootWatcherTest, DependencyFoldersArePrunedUnlessAProjectLiesThere) {
  add_engine("app", "ws/app");
  add_engine("p", "ws/build/p");  // below a folder named like build output
  add_engine("dist", "ws/dist");  // itself named like one
  // Creates 400 folders below node_modules, twenty times the watch budget set further down, so a
  // walk that entered them could not stay within it.
  for (int i = 0; i < 200; ++i)
    fs::create_directories(root / fmt::format("ws/app/node_modules/pkg{}/lib", i));
  for (auto dir : {"node_modules/x", "ws/app/states", "ws/build/p/states", "ws/dist/states", "ws/dist/.git/objects"})
    fs::create_directories(root / dir);

  // Borrowed from the watcher made in the factory, which the RootWatcher owns. It stays valid here
  // because idle() puts the first probe, and with it any replacement, an hour away.
  std::atomic<file_watcher::InotifyWatcher*> inotify{nullptr};
  file_watcher::Factory factory = [&](file_watcher::Options o, file_watcher::Handler h) {
    auto made = std::make_unique<file_watcher::InotifyWatcher>(std::move(o), std::move(h),
                                                               testing::add_inotify_watch_within_budget);
    // Taken before made is returned, since the return hands the ownership over.
    inotify = made.get();
    return made;
  };
  // Must be set before start(), which walks the tree and adds the watches.
  testing::inotify_watches_left = 20;  // far fewer than the dependency folders
  start(idle(), factory, &system_clock());
  // The root, ws, ws/app, ws/app/states, ws/build, ws/build/p and its
  // states, ws/dist and its states.
  EXPECT_EQ(inotify.load()->watch_count(), 9u);

  testing::write_text(root / "ws/build/p/states/a.jsx", "x");
  testing::write_text(root / "ws/dist/states/b.jsx", "x");
  EXPECT_TRUE(eventually([&] { return calls->contains("p apply code:a") && calls->contains("dist apply code:b"); }));
}

TEST_F(RootWatcherTest, AProjectRegisteredAfterTheWalkIsWatchedWhateverItsName) {
  // The folders exist but no project is registered yet, so at start dist and build look like plain
  // build output and are passed over. ws/app is the ordinary case beside them.
  for (auto dir : {"ws/dist/states", "ws/build/p/states", "ws/app/states"})
    fs::create_directories(root / dir);
  auto& watcher = start(idle(), file_watcher::platform_factory(), &system_clock());
  // Engines that register once the watcher runs, as the sync command adds
  // projects it lists later.
  for (auto [id, folder] : {std::pair{"dist", "ws/dist"}, std::pair{"p", "ws/build/p"}, std::pair{"app", "ws/app"}}) {
    // Registration comes first: once the folder is watched an event may arrive at any time, and it
    // needs an engine to be routed to.
    add_engine(id, folder);
    watcher.watch_project(root / folder);
    watcher.watch_project(root / folder);  // twice: still one watch
  }
  // Each saved by a rename, one event each.
  for (const char* file : {"ws/dist/states/b.jsx", "ws/build/p/states/a.jsx", "ws/app/states/c.jsx"}) {
    // The temporary name is filtered out, so writing the content leads to no apply; the rename to
    // the final name is what should produce the single one.
    testing::write_text(root / (std::string(file) + ".tmp"), "x");
    fs::rename(root / (std::string(file) + ".tmp"), root / file);
  }
  EXPECT_TRUE(eventually([&] {
    return calls->contains("dist apply code:b") && calls->contains("p apply code:a") && calls->contains("app apply code:c");
  }));
  // The wait above ends as soon as the first apply of each file is seen. This pause gives a
  // duplicate, such as one from a second watch on the same folder, time to arrive before the
  // count.
  std::this_thread::sleep_for(100ms);
  for (const char* call : {"dist apply code:b", "p apply code:a", "app apply code:c"})
    EXPECT_EQ(calls->count(call), 1u) << call;
}

TEST(Route, CostFollowsThePathNotTheNumberOfEngines) {
  auto calls = std::make_shared<CallLog>();
  struct Setup {
    EngineRegistry registry;
    std::vector<fs::path> paths;
  };
  // Registers the given number of engines, then builds 5,000 paths that each lie in one of them.
  // With 300 engines, i = 305 gives project 5 and the path /sync/team-5/project-5/states/s305.jsx.
  // The number of lookups is the same for both sizes, so the times can be compared directly.
  auto make = [&](int engines) {
    auto setup = std::make_unique<Setup>();
    for (int i = 0; i < engines; ++i) {
      fs::path dir = fmt::format("/sync/team-{}/project-{}", i % 7, i);
      locks::lock_recover(setup->registry)->emplace(dir, std::make_shared<FakeEngine>(std::to_string(i), dir, calls));
    }
    for (int i = 0; i < 5'000; ++i) {
      int project = i % engines;
      setup->paths.push_back(fmt::format("/sync/team-{}/project-{}/states/s{}.jsx", project % 7, project, i));
    }
    return setup;
  };
  auto few = make(300), many = make(1200);
  // Also counts the hits: a lookup that failed early would be fast, and the timing would then say
  // nothing about routing.
  auto time_routes = [](Setup& setup) {
    std::size_t routed = 0;
    auto start = std::chrono::steady_clock::now();
    for (const auto& path : setup.paths)
      routed += route(setup.registry, path) != nullptr ? 1 : 0;
    EXPECT_EQ(routed, setup.paths.size());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  // Rounds alternate, so a busy moment of the machine slows both alike; the
  // fastest round of each counts.
  double few_best = 1e9, many_best = 1e9;
  for (int round = 0; round < 7; ++round) {
    few_best = std::min(few_best, time_routes(*few));
    many_best = std::min(many_best, time_routes(*many));
  }
  // Four times the engines may cost less than twice the time. A scan over the registered engines
  // would come out near four, while a lookup that follows the path's parents barely changes; the
  // gap leaves room for noise.
  EXPECT_LT(many_best, few_best * 2) << few_best << " s with 300 engines, " << many_best << " s with 1200";
}

// The real platform watcher: an edit reaches its engine within one debounce
// window (150 ms).
TEST_F(RootWatcherTest, ASavedFileReachesItsEngineThroughInotify) {
  add_engine("p", "ws/p");
  fs::create_directories(root / "ws/p/states");
  start(idle(), file_watcher::platform_factory(), &system_clock());

  // Taken before the write, so the measured time covers the save, the debounce window, the
  // dispatch and the polling delay of eventually().
  auto saved = std::chrono::steady_clock::now();
  testing::write_text(root / "ws/p/states/hero.jsx", "export default function Hero() {}\n");
  ASSERT_TRUE(eventually([&] { return calls->contains("p apply code:hero"); }, 2s));
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - saved);
  // Well above the 150 ms window, to allow for a loaded machine, but short enough to catch a
  // change that arrives only through some slower path.
  EXPECT_LT(took, 1s);
  RecordProperty("save_to_engine_ms", static_cast<int>(took.count()));
}

// Probes whose canary the real watcher reports find it alive.
TEST_F(RootWatcherTest, TheCanaryKeepsAWorkingInotifyWatcher) {
  Timings timings;
  timings.debounce = 5ms;
  timings.canary_interval = 10ms;
  // Far longer than the 5 ms debounce, so a canary event from a working watcher has ample time to
  // arrive before the probe gives up on it.
  timings.canary_wait = 250ms;
  logging::ScopedCapture capture;
  start(timings, file_watcher::platform_factory(), &system_clock());
  ASSERT_TRUE(eventually([&] { return fs::exists(root / kCanaryName); }));
  // A cycle takes at most about 260 ms (10 ms interval and 250 ms wait), so two fit even if both
  // waits ran to the end.
  std::this_thread::sleep_for(600ms);  // two probes
  // A stall or a rebuild would log at info or above. The fakes' created() count is no help here,
  // as the platform factory bypasses them.
  EXPECT_THAT(watcher_lines(capture, spdlog::level::info), ::testing::IsEmpty());
}

}  // namespace
}  // namespace vellumtide::watcher
