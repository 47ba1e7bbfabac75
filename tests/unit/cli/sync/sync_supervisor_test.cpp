// The root-watcher supervisor: when it restarts the watcher, what it logs,
// and the rescans that follow a restart.

#include "cli/sync/sync_supervisor.hpp"

#include <atomic>
#include <mutex>

#include <spdlog/spdlog.h>

#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "core/base/logging.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/task_group.hpp"
#include "tests/support/fake_watcher.hpp"
#include "tests/support/temp.hpp"
#include "tests/support/wait.hpp"

namespace vellumtide::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// An engine that records its rescans and takes both shared locks during
// one: a supervisor that still held either would deadlock here.
class RescanEngine final : public watcher::WatchedEngine {
 public:
  // The engine keeps references to the slot and the registry, so both must outlive it. The
  // registry it refers to is also the one that holds it once add_engine has run.
  RescanEngine(std::string id, fs::path dir, WatcherSlot& slot, watcher::EngineRegistry& engines)
      : id_(std::move(id)), dir_(std::move(dir)), slot_(slot), engines_(engines) {}
  std::string project_id() const override { return id_; }
  fs::path project_dir() const override { return dir_; }
  bool is_suppressed(const fs::path&) override { return false; }
  // Each lock is taken in a block of its own and released before the next, so the two are not held
  // together here and this imposes no order between them.
  void rescan_disk_inner(bool warn_if_changed) override {
    { auto slot = locks::lock_recover(slot_); }
    { auto engines = locks::lock_recover(engines_); }
    std::lock_guard lock(mutex_);
    // Keeping the flag of each call lets a test check two things at once: {true} means exactly one
    // rescan, and one that was asked to warn about changes.
    rescans_.push_back(warn_if_changed);
  }
  void apply_from_disk(const watcher::DiskApply&) override {}

  // Returns a copy made under the mutex, so a test can compare it without racing a rescan on a
  // runtime thread.
  std::vector<bool> rescans() {
    std::lock_guard lock(mutex_);
    return rescans_;
  }

 private:
  std::string id_;
  fs::path dir_;
  WatcherSlot& slot_;
  watcher::EngineRegistry& engines_;
  std::mutex mutex_;
  std::vector<bool> rescans_;
};

struct SupervisorTest : ::testing::Test {
  SupervisorTest() {
    fs::create_directories(root);
    options.period = 5ms;
    // The call is counted before it can fail, so starts includes failed attempts: three failures
    // and then a success make 4.
    options.start_watcher = [this](const fs::path& folder, std::shared_ptr<watcher::EngineRegistry> map) {
      ++starts;
      if (failing_starts > 0) {
        --failing_starts;
        throw Error("creating debouncer: inotify_init1: Too many open files");
      }
      return start_over(folder, std::move(map));
    };
  }
  // The body runs before any member is destroyed, so the runtime can still carry out the stop.
  ~SupervisorTest() override {
    // The liveness task may be on the blocking pool: let it end before the
    // runtime goes.
    std::optional<watcher::RootWatcher> last;
    // The lock guard is a temporary that ends with this statement, so the watcher is moved out
    // under the lock but stopped without it. After a failed restart the slot is empty and there is
    // nothing to stop.
    locks::lock_recover(*slot)->swap(last);
    if (last)
      rt.block_on(last->stop());
  }

  // Tests also call this directly to fill the slot beforehand. Such a call bypasses
  // options.start_watcher and leaves starts at 0, so a later count shows only what the supervisor
  // did.
  watcher::RootWatcher start_over(const fs::path& folder, std::shared_ptr<watcher::EngineRegistry> map) {
    watcher::Options watcher_options;
    watcher_options.timings.canary_interval = 1h;
    watcher_options.factory = watchers.factory();
    // The watcher gets a pointer to the fixture's clock, so it has to be stopped before the
    // fixture's members go.
    watcher_options.clock = &clock;
    return watcher::RootWatcher::start(rt.executor(), folder, std::move(map), watcher_options);
  }
  // Registers the engine under its project folder, root/ws/id, so each engine in a test needs its
  // own id. The folder is only a path here; nothing creates it on disk.
  std::shared_ptr<RescanEngine> add_engine(const std::string& id) {
    auto engine = std::make_shared<RescanEngine>(id, root / "ws" / id, *slot, *engines);
    locks::lock_recover(*engines)->emplace(engine->project_dir(), engine);
    return engine;
  }
  // Runs a single supervision pass to its end, so the checks after it see a settled slot and log.
  void check() { rt.block_on(supervise_once(*slot, root, engines, options)); }
  // Takes the slot lock itself, so don't call it while holding that lock.
  std::optional<fs::path> watched() {
    auto held = locks::lock_recover(*slot);
    if (!held->has_value())
      return std::nullopt;
    return (*held)->root();
  }
  // Picks lines by logger, not by level. Tests compare the whole list, so one extra line from that
  // logger fails them.
  Strings warnings_and_infos() {
    Strings out;
    for (const auto& line : capture.sink().lines())
      if (line.logger == "vellumtide::sync")
        out.push_back(fmt::format("{}: {}", spdlog::level::to_string_view(line.level), line.message));
    return out;
  }

  testing::TempDir dir;
  fs::path root = dir / "sync";
  FixedClock clock;
  testing::FakeWatchers watchers;
  logging::ScopedCapture capture;
  std::atomic<int> starts{0};
  std::atomic<int> failing_starts{0};
  std::shared_ptr<WatcherSlot> slot = std::make_shared<WatcherSlot>();
  std::shared_ptr<watcher::EngineRegistry> engines = std::make_shared<watcher::EngineRegistry>();
  SupervisorOptions options;
  // Declared last and so destroyed first, while the slot, engines and options that its tasks use
  // still exist.
  runtime::Runtime rt{2};
};

TEST_F(SupervisorTest, EmptySlotIsStartedWithoutARestartWarningAndEveryEngineRescans) {
  auto a = add_engine("p1");
  auto b = add_engine("p2");
  check();
  EXPECT_EQ(watched(), root);
  EXPECT_EQ(warnings_and_infos(), (Strings{"info: [supervisor] root watcher running over " + root.string() +
                                           " (not started)"}));
  EXPECT_EQ(a->rescans(), (std::vector<bool>{true}));
  EXPECT_EQ(b->rescans(), (std::vector<bool>{true}));
}

TEST_F(SupervisorTest, HealthyWatcherIsLeftAlone) {
  auto a = add_engine("p1");
  locks::lock_recover(*slot)->emplace(start_over(root, engines));
  check();
  EXPECT_EQ(starts, 0);
  EXPECT_TRUE(warnings_and_infos().empty());
  EXPECT_TRUE(a->rescans().empty());
}

TEST_F(SupervisorTest, FoldersLeftUnwatchedMakeEveryEngineRescanWithoutARestart) {
  auto a = add_engine("p1");
  locks::lock_recover(*slot)->emplace(start_over(root, engines));
  // Set after the watcher has started, so the pass meets a running watcher over the right root
  // whose only trouble is the count.
  watchers.set_unwatched_folders(3);
  check();
  EXPECT_EQ(starts, 0);
  EXPECT_EQ(warnings_and_infos(),
            (Strings{"warning: [supervisor] 3 folder(s) under " + root.string() +
                     " are not watched (the system's watch limit); rescanning"}));
  EXPECT_EQ(a->rescans(), (std::vector<bool>{true}));
  // With the count back at zero the second pass adds no rescan: the list still has the single
  // entry from the first.
  watchers.set_unwatched_folders(0);
  check();
  EXPECT_EQ(a->rescans(), (std::vector<bool>{true}));
}

TEST_F(SupervisorTest, StaleRootIsReplacedWithAWarningThenEngineRescans) {
  auto a = add_engine("p1");
  fs::create_directories(dir / "old");
  locks::lock_recover(*slot)->emplace(start_over(dir / "old", engines));
  check();
  EXPECT_EQ(watched(), root);
  // The order matters: the warning comes before the new watcher is started and the info line after
  // it is running, both with the same reason.
  EXPECT_EQ(warnings_and_infos(),
            (Strings{"warning: [supervisor] restarting root watcher over " + root.string() +
                         ": watching a stale sync root",
                     "info: [supervisor] root watcher running over " + root.string() + " (watching a stale sync root)"}));
  EXPECT_EQ(a->rescans(), (std::vector<bool>{true}));
}

TEST_F(SupervisorTest, FailedRestartLeavesTheSlotEmptyAndTheNextCheckRetries) {
  auto a = add_engine("p1");
  failing_starts = 1;
  check();
  EXPECT_EQ(watched(), std::nullopt);
  EXPECT_TRUE(a->rescans().empty());
  EXPECT_EQ(warnings_and_infos(),
            (Strings{"warning: [supervisor] root watcher restart failed for " + root.string() +
                     ": creating debouncer: inotify_init1: Too many open files"}));
  // Drops the first pass's warning, so the next comparison covers the retry alone. Its reason is
  // "not started" because the failure left the slot empty.
  capture.sink().clear();
  check();
  EXPECT_EQ(watched(), root);
  EXPECT_EQ(warnings_and_infos(), (Strings{"info: [supervisor] root watcher running over " + root.string() +
                                           " (not started)"}));
}

TEST_F(SupervisorTest, LoopRetriesEveryPeriodUntilCancelled) {
  failing_starts = 3;
  runtime::TaskGroup supervisor(rt.executor());
  supervisor.spawn(supervise_root_watcher(slot, root, engines, options));
  EXPECT_TRUE(testing::eventually([&] { return watched().has_value(); }));
  // The loop does not end by itself once a watcher runs, so it must be cancelled before the wait.
  // Later rounds find a healthy watcher, which keeps starts at 3 failures + 1 success = 4.
  supervisor.cancel();
  rt.block_on(supervisor.wait());
  EXPECT_EQ(starts, 4);
}

}  // namespace
}  // namespace vellumtide::cli
