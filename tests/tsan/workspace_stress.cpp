// The workspace engine and its folder watcher over real inotify under
// ThreadSanitizer, against the fake backend: a burst of 10,000 new files in
// fresh folders of a registered repository while the design-system files are
// saved by hand and changed on the server, a second repository comes and
// goes, 2,000 validations run from four threads beside the engine's own poll,
// presence and health loops, readers take snapshots, and test log captures
// come and go while every thread logs. Any race report fails the program; so
// do a watcher deaf after the burst, a validation that did not run, a file
// left out of step with what the engine knows, and an engine whose tasks
// outlive its stop.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/logging.hpp"
#include "core/platform/file_watcher.hpp"
#include "core/sync/workspace_sync_engine.hpp"
#include "core/sync/workspace_watcher.hpp"
#include "tests/unit/sync/workspace_engine_fixture.hpp"

namespace vellumtide::workspace_sync_engine {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::write_text;

constexpr int kBurstFiles = 10'000;
constexpr int kBurstFolders = 50;
constexpr int kValidatorThreads = 4;
constexpr int kValidationsPerThread = 500;
constexpr int kDesignSystems = 6;
constexpr int kSaves = 300;
constexpr int kServerChanges = 60;

std::string ds_slug(int i) { return "ds" + std::to_string(i); }

struct WorkspaceStress : WorkspaceEngineTest {
  testing::TempDir repos;
  std::unique_ptr<workspace_watcher::WorkspaceFolderWatcher> watcher;

  ~WorkspaceStress() override { watcher.reset(); }

  // How many distinct paths below `dir` the watcher handed to the
  // live-source side (a file's events may fall in two batches).
  std::size_t noted_below(const fs::path& dir) {
    const std::string prefix = "kit:" + dir.string() + "/";
    std::vector<std::string> noted;
    {
      std::lock_guard lock(services->mutex);
      noted = services->noted;
    }
    std::set<std::string_view> paths;
    for (const std::string& n : noted)
      if (n.starts_with(prefix))
        paths.insert(n);
    return paths.size();
  }
};

// Threads that end on their own or at `stop`, joined however the test ends.
struct Threads {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  ~Threads() { join(); }
  void join() {
    stop = true;
    for (auto& t : threads)
      if (t.joinable())
        t.join();
  }
};

// Captures begin and end while the engine's and the watcher's threads log;
// what a capture caught at warning level or above is shown, so a failure
// can be read.
void cycle_captures(const std::atomic<bool>& stop) {
  int shown = 0;
  while (!stop) {
    std::vector<logging::CaptureSink::Line> lines;
    {
      logging::ScopedCapture capture(spdlog::level::info);
      std::this_thread::sleep_for(milliseconds(5));
      lines = capture.sink().lines();
    }
    for (const auto& line : lines)
      if (line.level >= spdlog::level::warn && shown++ < 40)
        std::fprintf(stderr, "%s\n", line.message.c_str());
  }
}

TEST_F(WorkspaceStress, BurstSavesValidationsAndLoopsTogether) {
  const auto started = std::chrono::steady_clock::now();
  // Lines go only to the captures below, which show their warnings.
  logging::init({.console = false});
  const fs::path repo = repos / "kit";
  const fs::path burst_dir = repo / "src" / "burst";
  fs::create_directories(burst_dir);
  put_row(ds_row("d-kit", "kit", 1, kLiveYaml));
  for (int i = 0; i < kDesignSystems; ++i)
    put_row(ds_row("d" + std::to_string(i), ds_slug(i), 1, ds_slug(i) + ": 0\n"));
  services->registry = {{kWorkspace, "kit", repo}};
  engine = run(WorkspaceSyncEngine::start(options(Timings{.poll_initial = milliseconds(20),
                                                          .poll_max = milliseconds(40),
                                                          .presence_interval = milliseconds(50),
                                                          .health_interval = milliseconds(20),
                                                          .validate_delay = milliseconds(1),
                                                          .build_settle = milliseconds(1)})));
  engine->set_state_change_emitter([] {});
  watcher = workspace_watcher::WorkspaceFolderWatcher::start(
      rt.executor(), engine, sync_root.path(),
      workspace_watcher::WatcherOptions{.factory = file_watcher::platform_factory(),
                                        .window = milliseconds(20),
                                        .reconcile_interval = milliseconds(20)});

  // Until the engine has stopped, log captures; until the end of the checks,
  // readers of the engine's state with the clock moving under it.
  Threads captures;
  captures.threads.emplace_back([&] { cycle_captures(captures.stop); });
  Threads readers;
  readers.threads.emplace_back([&] {
    for (int i = 0; !readers.stop; ++i) {
      (void)engine->ds_snapshot();
      (void)engine->known_for_slug(ds_slug(i % kDesignSystems));
      (void)engine->build_pending("kit");
      (void)engine->is_suppressed(engine->ds_dir / "ds0.yaml");
      if (i % 50 == 0)
        clock.advance(milliseconds(300));
      std::this_thread::sleep_for(milliseconds(1));
    }
  });

  Threads work;
  // The burst: each file in a folder made just before it, so the watcher
  // walks new folders while their files land.
  work.threads.emplace_back([&] {
    for (int i = 0; i < kBurstFiles; ++i) {
      const fs::path folder = burst_dir / ("d" + std::to_string(i % kBurstFolders));
      if (i < kBurstFolders)
        fs::create_directories(folder);
      write_text(folder / ("f" + std::to_string(i) + ".tsx"), "export {}");
    }
  });
  // Hand saves of the design-system files; every other text fails the check,
  // so the health loop has verdicts to flip.
  work.threads.emplace_back([&] {
    for (int i = 0; i < kSaves; ++i) {
      const std::string slug = ds_slug(i % kDesignSystems);
      const std::string text = slug + ": save " + std::to_string(i) + "\n";
      if (i % 2 == 1) {
        std::lock_guard lock(services->mutex);
        services->verdicts[text] = ValidationResult{.ok = false, .phase = "schema", .errors = {}};
      }
      write_text(engine->ds_dir / (slug + ".yaml"), text);
      std::this_thread::sleep_for(milliseconds(3));
    }
  });
  std::atomic<int> validations_run{0};
  for (int t = 0; t < kValidatorThreads; ++t) {
    work.threads.emplace_back([&, t] {
      for (int i = 0; i < kValidationsPerThread; ++i) {
        const std::string slug = ds_slug((t + i) % kDesignSystems);
        const std::optional<KnownDs> known = engine->known_for_slug(slug);
        const std::string yaml = known ? known->yaml : slug + ": 0\n";
        rt.block_on(engine->run_validation_now(slug, yaml));
        validations_run.fetch_add(1);
        if (i % 10 == 0)
          engine->schedule_validate(slug, yaml);  // a newer request cancels an older one
      }
    });
  }
  // Server-side changes meanwhile (the fixture's rows belong to this
  // thread), and a second repository registered and dropped again, so the
  // reconciliation passes add and remove a watch during the burst.
  const fs::path other = repos / "other";
  fs::create_directories(other / "src");
  for (int i = 0; i < kServerChanges; ++i) {
    const int n = i % kDesignSystems;
    put_row(ds_row("d" + std::to_string(n), ds_slug(n), 2e12 + i, ds_slug(n) + ": server " + std::to_string(i) + "\n"));
    if (i % 10 == 0) {
      std::lock_guard lock(services->mutex);
      if (services->registry.size() == 1)
        services->registry.push_back({kWorkspace, "other", other});
      else
        services->registry.pop_back();
    }
    write_text(other / "src" / "x.tsx", std::to_string(i));
    std::this_thread::sleep_for(milliseconds(20));
  }
  for (auto& t : work.threads)
    t.join();
  EXPECT_EQ(validations_run.load(), kValidatorThreads * kValidationsPerThread);
  EXPECT_GE(services->validated_texts().size(), std::size_t{kValidatorThreads * kValidationsPerThread});

  // The watcher is still alive after the burst: a file written after it is
  // seen (written again until then: the watcher may still be catching up).
  const fs::path marker = repo / "src" / "after-burst.tsx";
  EXPECT_TRUE(testing::eventually(
      [&] {
        write_text(marker, "export {}");
        return testing::eventually([&] { return noted_below(repo / "src") > noted_below(burst_dir); },
                                   milliseconds(200));
      },
      std::chrono::seconds(60)))
      << "the watcher never reached the file after the burst";
  // Then the burst's events drain: all of them, or as many as a second
  // without progress leaves (a queue overflow may have dropped some: the
  // kernel's queue holds 16,384 events).
  std::size_t burst_noted = noted_below(burst_dir);
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       burst_noted < kBurstFiles && std::chrono::steady_clock::now() < deadline;) {
    const std::size_t before = burst_noted;
    std::this_thread::sleep_for(milliseconds(1'000));
    burst_noted = noted_below(burst_dir);
    if (burst_noted == before)
      break;
  }
  EXPECT_GE(services->build_count(), 1u);

  // Quiet again: each design system's file holds what the engine knows.
  for (int i = 0; i < kDesignSystems; ++i) {
    const std::string slug = ds_slug(i);
    const fs::path file = engine->ds_dir / (slug + ".yaml");
    EXPECT_TRUE(testing::eventually(
        [&] {
          const auto known = engine->known_for_slug(slug);
          return known && testing::read_text(file) == known->yaml;
        },
        std::chrono::seconds(20)))
        << slug << ": the file holds " << testing::read_text(file);
  }

  readers.join();
  watcher.reset();
  finish_engine();
  captures.join();
  std::printf("burst files handled: %zu of %d; validations: %zu; builds: %zu; %lld ms\n", burst_noted, kBurstFiles,
              services->validated_texts().size(), services->build_count(),
              static_cast<long long>(std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started).count()));
}

}  // namespace
}  // namespace vellumtide::workspace_sync_engine
