/*
 * Checks how a workspace engine folds bursts of edits into few validations, document writes and
 * live builds, and how it ends work that hangs. The tests seed rows in the fake backend, pull them
 * into an engine, script the fake checker and builds, then schedule work and poll for its result
 * in published calls, log lines or files. Two sleepers stand in for the engine's waits: one holds
 * document writes back, the other records build waits and shortens them. Engine tasks run on the
 * runtime's threads and hold the engine, so its use count tells a test when they have finished.
 */
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/logging.hpp"
#include "core/runtime/sleep.hpp"
#include "core/sync/workspace_sync_engine.hpp"
#include "tests/unit/sync/workspace_engine_fixture.hpp"

namespace vellumtide::workspace_sync_engine {
namespace {

using std::chrono::milliseconds;
using testing::read_text;

// ---- Validation ----

TEST_F(WorkspaceEngineTest, AnEditBurstIsValidatedOnceWithItsLastText) {
  put_row(ds_row("d1", "kit", 1, "kit\n"));
  put_row(ds_row("d2", "base", 1, "base\n"));
  make_engine(Timings{.validate_delay = milliseconds(300)});
  ASSERT_TRUE(pull());

  engine->schedule_validate("kit", "kit: first\n");
  std::this_thread::sleep_for(milliseconds(100));
  // Comes about 100 ms into the 300 ms delay and replaces the waiting text, so kit is checked
  // about 400 ms after the first request. The request for base has its own wait: one slug must not
  // displace another's.
  engine->schedule_validate("kit", "kit: second\n");
  engine->schedule_validate("base", "base: edited\n");

  ASSERT_TRUE(eventually([&] { return args_of("designSystems:updateStatus").size() == 2; }));
  std::this_thread::sleep_for(milliseconds(400));  // the first run would have fired by now
  const auto validated = services->validated_texts();
  EXPECT_EQ(std::count(validated.begin(), validated.end(), "kit: first\n"), 0);
  EXPECT_EQ(std::count(validated.begin(), validated.end(), "kit: second\n"), 1);
  EXPECT_EQ(std::count(validated.begin(), validated.end(), "base: edited\n"), 1);
  for (const auto& args : args_of("designSystems:updateStatus")) {
    EXPECT_EQ(args["status"]["source"], "daemon-watcher");
    EXPECT_EQ(args["status"]["writerVersion"], "3.7.4");
  }
  EXPECT_TRUE(engine->known_for_slug("kit")->status->ok);
  // The rows were seeded as kit, base, but the document lists base first.
  ASSERT_TRUE(eventually([&] { return read_text(ds_file("_status.md")) == "status\nbase ok\nkit ok\n"; }));
}

TEST_F(WorkspaceEngineTest, ValidationOutcomes) {
  put_row(ds_row("d1", "kit", 1, "kit\n"));
  put_row(ds_row("d2", "gone", 1, "gone\n"));
  // The fake checker looks verdicts up by the exact YAML text, newline included, and answers ok
  // for a text not listed. A ValidationResult is a verdict; a plain string means that the checker
  // could not run.
  services->verdicts["kit: broken\n"] =
      ValidationResult{.ok = false, .phase = "schema", .errors = {{.path = "tokens", .message = "missing"}}};
  services->verdicts["kit: no node\n"] = std::string("node not found on PATH");
  // The delay has to leave time for the removal of gone and the pull after it to finish before the
  // waiting run wakes. With a few milliseconds that run could check the text first.
  make_engine(Timings{.validate_delay = milliseconds(500)});
  ASSERT_TRUE(pull());
  logging::ScopedCapture capture;

  // A failing YAML is published as failing.
  engine->schedule_validate("kit", "kit: broken\n");
  ASSERT_TRUE(eventually([&] { return args_of("designSystems:updateStatus").size() == 1; }));
  const auto published = args_of("designSystems:updateStatus")[0];
  EXPECT_EQ(published["designSystemId"], "d1");
  EXPECT_EQ(published["status"]["ok"], false);
  EXPECT_EQ(published["status"]["errors"], json::Json::parse(R"([{"path":"tokens","message":"missing"}])"));
  ASSERT_TRUE(eventually([&] { return read_text(ds_file("_status.md")) == "status\ngone unchecked\nkit failing\n"; }));

  // The checker could not run: nothing published, the old status stays.
  engine->schedule_validate("kit", "kit: no node\n");
  ASSERT_TRUE(eventually(
      [&] { return has_line(capture.messages(), "[ws:ws_1] validator infra failure for kit: node not found on PATH"); }));
  // The false was left by the broken text above, so a checker that could not run neither clears
  // nor replaces a status.
  EXPECT_FALSE(engine->known_for_slug("kit")->status->ok);

  // A slug removed while its run waits publishes nothing.
  engine->schedule_validate("gone", "gone: edited\n");
  remove_row("d2");
  ASSERT_TRUE(pull());
  // This outlasts the 500 ms delay, so the run has had its chance. The one call counted is that of
  // the broken kit, and the text is missing from the checker's list, so the run was dropped before
  // the check and not merely before publishing.
  std::this_thread::sleep_for(milliseconds(800));
  EXPECT_EQ(args_of("designSystems:updateStatus").size(), 1u);
  const auto validated = services->validated_texts();
  EXPECT_EQ(std::count(validated.begin(), validated.end(), "gone: edited\n"), 0);
}

// Holds every gathering wait of the document writer until released; other
// waits run as given.
struct DocumentGate {
  // Both are atomic because the test thread uses them while the sleeper runs on runtime threads.
  std::atomic<bool> open{false};
  std::atomic<int> gathering{0};
  // The returned function keeps a pointer to this gate, so the gate must outlive every engine task
  // that may still sleep through it.
  Sleeper sleeper() {
    return [this](Wait what, milliseconds duration) -> boost::asio::awaitable<void> {
      if (what != Wait::Documents) {
        co_await runtime::sleep_for(duration);
        co_return;
      }
      ++gathering;
      // Polls with a coroutine sleep, since a blocking one would tie up one of the runtime's two
      // threads while the validations still have to finish.
      while (!open.load())
        co_await runtime::sleep_for(milliseconds(1));
    };
  }
};

TEST_F(WorkspaceEngineTest, ABurstOfVerdictsWritesTheDocumentsOnceWithEveryVerdict) {
  constexpr int kRows = 24;
  std::string expected = "status\n";
  for (int i = 0; i < kRows; ++i) {
    // Two digits make byte order equal loop order: kit-02 sorts before kit-10, while kit-2 would
    // sort after it. That is why expected can be built by appending. Every third slug from kit-00
    // on fails, 8 of the 24.
    const std::string slug = fmt::format("kit-{:02}", i);
    put_row(ds_row(fmt::format("d{}", i), slug, 1, slug + "\n"));
    if (i % 3 == 0)
      services->verdicts[slug + ": edited\n"] = ValidationResult{.ok = false, .phase = "schema", .errors = {}};
    expected += slug + (i % 3 == 0 ? " failing\n" : " ok\n");
  }
  DocumentGate gate;
  gate.open = true;  // the pass writes its documents at once
  // Created directly because make_engine takes no sleeper, so the folder that make_engine would
  // have made is created on the next line.
  engine = WorkspaceSyncEngine::create(options(Timings{.validate_delay = milliseconds(1)}, gate.sleeper()));
  std::filesystem::create_directories(engine->ds_dir);
  ASSERT_TRUE(pull());
  const int after_pull = services->status_renders.load();
  // Closed only now, since the pull writes documents too. Resetting the counter drops the pull's
  // own waits, so the 1 expected below belongs to the verdicts alone.
  gate.open = false;
  gate.gathering = 0;

  for (int i = 0; i < kRows; ++i) {
    const std::string slug = fmt::format("kit-{:02}", i);
    engine->schedule_validate(slug, slug + ": edited\n");
  }
  // Every run has ended (each holds the engine); the writer alone waits.
  ASSERT_TRUE(eventually([&] { return args_of("designSystems:updateStatus").size() == kRows; }));
  ASSERT_TRUE(eventually([&] { return engine.use_count() == 2; }));
  EXPECT_EQ(gate.gathering.load(), 1);
  EXPECT_EQ(services->status_renders.load(), after_pull);

  gate.open = true;
  // The count falls to 1 once the writer has ended. The render count and the file are then final,
  // and no task can use the local gate after the test returns.
  ASSERT_TRUE(eventually([&] { return engine.use_count() == 1; }));
  EXPECT_EQ(services->status_renders.load(), after_pull + 1);
  EXPECT_EQ(read_text(ds_file("_status.md")), expected);
}

TEST_F(WorkspaceEngineTest, ARequestWhileTheDocumentsAreWrittenIsWrittenAfter) {
  put_row(ds_row("d1", "kit", 1, "kit\n"));
  make_engine(Timings{.documents_settle = milliseconds(1)});
  ASSERT_TRUE(pull());
  ASSERT_EQ(read_text(ds_file("_status.md")), "status\nkit unchecked\n");
  const int before = services->status_renders.load();

  // The first write has taken its rows; a verdict lands, and asks again,
  // before that write ends.
  std::atomic<bool> in_write{false};
  std::atomic<bool> release{false};
  // Runs inside the render, when the engine has already handed over its rows. The exchange returns
  // false to the first caller only, so the first render blocks until release is set and later ones
  // pass straight through.
  services->on_status_render = [&] {
    if (in_write.exchange(true))
      return;
    while (!release.load())
      std::this_thread::sleep_for(milliseconds(1));
  };
  const std::uint64_t first = engine->request_documents({}, {});
  ASSERT_TRUE(eventually([&] { return in_write.load(); }));
  // The blocked write already holds kit as unchecked, so this verdict can reach the file only
  // through another write. The second request must therefore get a later number and not be merged
  // into the write under way.
  engine->record_status("kit", DesignSystemStatus{.ok = true});
  const std::uint64_t second = engine->request_documents({}, {});
  EXPECT_GT(second, first);
  release = true;

  // Returns once the second request is covered. Two renders are expected in all: the outdated one
  // and the one that shows kit as ok.
  run(engine->documents_written(second));
  EXPECT_EQ(read_text(ds_file("_status.md")), "status\nkit ok\n");
  EXPECT_EQ(services->status_renders.load(), before + 2);
}

// ---- Live builds ----

TEST(BuildWait, SettleOrBackOff) {
  const Timings timings;
  // Up to two failures keep the 500 ms settle wait. The third makes it 1 s, and each further one
  // doubles it: 5 failures give 1000 * 2^2 = 4000 ms. At 12 doubling would give 512000, so the cap
  // of 300000 applies, and it has to hold at UINT32_MAX too, where the power no longer fits an
  // integer. A manual build ignores failures.
  struct {
    std::uint32_t failures;
    BuildTrigger trigger;
    std::int64_t wait_ms;
  } cases[] = {
      {0, BuildTrigger::Watch, 500},      {2, BuildTrigger::Watch, 500},       {3, BuildTrigger::Watch, 1'000},
      {5, BuildTrigger::Watch, 4'000},    {10, BuildTrigger::Watch, 128'000},  {11, BuildTrigger::Watch, 256'000},
      {12, BuildTrigger::Watch, 300'000}, {UINT32_MAX, BuildTrigger::Watch, 300'000},
      {12, BuildTrigger::Manual, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.failures) + " " + std::string(to_string(c.trigger)));
    EXPECT_EQ(build_wait(c.failures, c.trigger, timings).count(), c.wait_ms);
  }
}

// Records the settle waits and shortens them to 1 ms.
struct SettleRecorder {
  // Guards waits, which runtime threads fill and the test thread reads.
  std::mutex mutex;
  std::vector<std::int64_t> waits;
  Sleeper sleeper() {
    return [this](Wait what, milliseconds duration) -> boost::asio::awaitable<void> {
      if (what == Wait::BuildSettle) {
        std::lock_guard lock(mutex);
        // Stored before the duration is cut, so the list shows the wait the engine chose, such as
        // 4000, while the test spends 1 ms.
        waits.push_back(duration.count());
        duration = milliseconds(1);
      }
      co_await runtime::sleep_for(duration);
    };
  }
  std::vector<std::int64_t> all() {
    std::lock_guard lock(mutex);
    return waits;
  }
};

struct WorkspaceBuildsTest : WorkspaceEngineTest {
  SettleRecorder settle;
  // Members of a derived fixture are destroyed before the base destructor runs, so leaving the
  // engine to that destructor would let its tasks use a dead recorder. Finishing here also resets
  // the engine, which makes the base's own call return at once.
  ~WorkspaceBuildsTest() override { finish_engine(); }

  // Builds one request to its end.
  void build_once(const std::string& slug, BuildTrigger trigger, logging::ScopedCapture& capture) {
    // Read before the request, so that a quick build cannot end uncounted. The wait is for exactly
    // one more end, so call this only when no other build is running or queued.
    const std::size_t before = ended(capture);
    engine->schedule_live_build_with(slug, trigger);
    ASSERT_TRUE(eventually([&] { return ended(capture) == before + 1; }));
    // The task holds the engine until it has freed the slug's slot.
    ASSERT_TRUE(eventually([&] { return engine.use_count() == 1; }));
  }
  // Counts ended builds by the shared start of their log lines: published, no-op, failed and
  // cancelled all begin this way, while the lines about slots, back-off and follow-ups do not.
  static std::size_t ended(logging::ScopedCapture& capture) {
    const auto lines = capture.messages();
    return count_prefix(lines, "[ws:ws_1] local build");
  }
};

TEST_F(WorkspaceBuildsTest, FailuresBackOffAutomaticBuildsUntilOneSucceeds) {
  put_row(ds_row("d1", "kit", 1, "kit\n"));
  engine = WorkspaceSyncEngine::create(options({}, settle.sleeper()));
  std::filesystem::create_directories(engine->ds_dir);
  ASSERT_TRUE(pull());
  logging::ScopedCapture capture;

  // An empty script has no outcome, which makes the fake throw a BuildError. The seven scripts
  // serve the first seven builds; the eighth and the manual one find the queue empty and are
  // published by default.
  for (int i = 0; i < 5; ++i)
    services->scripts.push_back({});  // fails
  services->scripts.push_back({.outcome = BuildCancelled{}});
  services->scripts.push_back({.outcome = BuildPublished{"abcdef0123456789", 4096, 77}});
  for (int i = 0; i < 8; ++i)
    build_once("kit", BuildTrigger::Watch, capture);
  build_once("kit", BuildTrigger::Manual, capture);

  // Each entry is the wait before one build. With 0 to 5 failures behind them, the first six wait
  // 500, 500, 500, 1000, 2000 and 4000. The sixth is cancelled, which leaves the count at 5, so
  // the seventh waits 4000 again. It is published, the count clears, and the last two wait 500.
  EXPECT_EQ(settle.all(), (std::vector<std::int64_t>{500, 500, 500, 1000, 2000, 4000, 4000, 500, 500}));
  const auto lines = capture.messages();
  EXPECT_EQ(count_prefix(lines, "[ws:ws_1] local build failed for kit: build failed: boom"), 5u);
  EXPECT_EQ(count_prefix(lines, "[ws:ws_1] backoff active for kit: 5 consecutive failures, next attempt in 4s"), 2u);
  EXPECT_TRUE(has_line(lines, "[ws:ws_1] backoff active for kit: 3 consecutive failures, next attempt in 1s"));
  EXPECT_TRUE(has_line(lines, "[ws:ws_1] local build cancelled for kit (the engine stopped)"));
  EXPECT_EQ(count_prefix(lines, "[ws:ws_1] backoff cleared for kit after 5 prior failures"), 1u);
  // Hashes are logged by their first eight characters. The line after this comes from a default
  // build, whose absent CSS size is logged as 0.
  EXPECT_TRUE(has_line(lines, "[ws:ws_1] local build published kit hash=abcdef01 js=4096B css=77B"));
  EXPECT_TRUE(has_line(lines, "[ws:ws_1] local build published kit hash=01234567 js=1200B css=0B"));
  EXPECT_TRUE(has_line(lines, "[ws:ws_1] kit waiting for a build slot (Manual)"));

  // Two failures clear without the back-off line.
  services->scripts.push_back({});
  services->scripts.push_back({});
  for (int i = 0; i < 3; ++i)
    build_once("kit", BuildTrigger::Watch, capture);
  EXPECT_EQ(count_prefix(capture.messages(), "[ws:ws_1] backoff cleared"), 1u);
}

TEST_F(WorkspaceBuildsTest, RequestsSettleAndABuildInFlightQueuesOneFollowUp) {
  put_row(ds_row("d1", "kit", 1, "kit\n"));
  make_engine(Timings{.build_settle = milliseconds(150)});
  ASSERT_TRUE(pull());
  logging::ScopedCapture capture;

  // Three quick requests: one build, with the last trigger.
  engine->schedule_live_build_with("kit", BuildTrigger::Watch);
  engine->schedule_live_build_with("kit", BuildTrigger::Watch);
  engine->schedule_live_build_with("kit", BuildTrigger::Manual);
  ASSERT_TRUE(eventually([&] { return ended(capture) == 1; }));
  // Twice the 150 ms settle wait, so a second build from one of the merged requests would have
  // started by now.
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(services->build_count(), 1u);
  EXPECT_TRUE(has_line(capture.messages(), "[ws:ws_1] kit waiting for a build slot (Manual)"));
  EXPECT_EQ(count_prefix(capture.messages(), "[ws:ws_1] kit waiting for a build slot"), 1u);

  // Requests during a build: exactly one follow-up, with the build's trigger.
  services->scripts.push_back({.duration = milliseconds(300), .outcome = BuildUnchanged{}});
  engine->schedule_live_build_with("kit", BuildTrigger::Watch);
  // The fake records a build as it starts, so a count of 2 means that the 300 ms build is under
  // way and the next requests arrive in the middle of it.
  ASSERT_TRUE(eventually([&] { return services->build_count() == 2; }));
  for (int i = 0; i < 3; ++i)
    engine->schedule_live_build_with("kit", BuildTrigger::Manual);
  // The three ends are the first build, the unchanged one and its follow-up, which finds no script
  // and is published.
  ASSERT_TRUE(eventually([&] { return ended(capture) == 3; }));
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(services->build_count(), 3u);
  const auto lines = capture.messages();
  EXPECT_EQ(count_prefix(lines, "[ws:ws_1] queued follow-up build for kit (current build still in flight)"), 1u);
  EXPECT_TRUE(has_line(lines, "[ws:ws_1] local build no-op (bytes unchanged) for kit"));
  EXPECT_TRUE(has_line(lines, "[ws:ws_1] firing queued follow-up build for kit"));
  EXPECT_EQ(count_prefix(lines, "[ws:ws_1] kit waiting for a build slot (Watch)"), 2u);
}

TEST_F(WorkspaceBuildsTest, BuildsShareTwoPermitsAndOneManualPermit) {
  for (const auto& slug : {"a", "b", "c", "m1", "m2"})
    put_row(ds_row(std::string("id-") + slug, slug, 1, "x\n"));
  make_engine(Timings{.build_settle = milliseconds(1)});
  ASSERT_TRUE(pull());
  // The duration must outlast the 200 ms pause below. If a build ended during it, m2 could take
  // the freed permit and the check that it is still waiting would fail.
  for (int i = 0; i < 5; ++i)
    services->scripts.push_back({.duration = milliseconds(600), .outcome = BuildUnchanged{}});

  for (const auto& slug : {"a", "b", "c"})
    engine->schedule_live_build_with(slug, BuildTrigger::Watch);
  ASSERT_TRUE(eventually([&] { return services->build_count() == 2; }));
  engine->schedule_live_build_with("m1", BuildTrigger::Manual);  // runs at once on the manual permit
  ASSERT_TRUE(eventually([&] { return services->build_count() == 3; }));
  engine->schedule_live_build_with("m2", BuildTrigger::Manual);  // joins the shared pool's line
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(services->build_count(), 3u);
  {
    std::lock_guard lock(services->mutex);
    // Third to start, ahead of whichever Watch build is still waiting for a shared permit although
    // it was requested earlier.
    EXPECT_EQ(services->builds[2].slug, "m1");
  }
  ASSERT_TRUE(eventually([&] { return services->build_count() == 5; }));
  std::lock_guard lock(services->mutex);
  // Two shared permits and the manual one; with five requests, no fourth build ran alongside.
  EXPECT_EQ(services->max_running, 3);
}

TEST_F(WorkspaceBuildsTest, HungBuildsEndAtTheirDeadlineOrAtStop) {
  for (const auto& slug : {"a", "b", "c"})
    put_row(ds_row(std::string("id-") + slug, slug, 1, "x\n"));
  make_engine(Timings{.build_settle = milliseconds(1), .build_timeout = milliseconds(1'000)});
  ASSERT_TRUE(pull());
  logging::ScopedCapture capture;

  // Two hung builds hold both permits until their deadline; then the third
  // gets one.
  for (int i = 0; i < 3; ++i)
    services->scripts.push_back({.duration = std::chrono::hours(1), .outcome = BuildUnchanged{}});
  for (const auto& slug : {"a", "b", "c"})
    engine->schedule_live_build_with(slug, BuildTrigger::Watch);
  // The scripts last an hour, so the third build can start this soon only if a deadline gives its
  // permit back.
  ASSERT_TRUE(eventually([&] { return services->build_count() == 3; }));
  // The test does not assume which two slugs get the first permits; it reads the order from the
  // recorded starts.
  std::vector<std::string> order;
  {
    std::lock_guard lock(services->mutex);
    for (const auto& build : services->builds)
      order.push_back(build.slug);
  }
  for (int i = 0; i < 2; ++i) {
    const std::string line =
        "[ws:ws_1] local build failed for " + order[i] + ": build failed: no end within 1000 ms; it was stopped";
    EXPECT_TRUE(eventually([&] { return has_line(capture.messages(), line); })) << line;
  }

  // A stop reaches the build under way: cancelled, not failed.
  engine->stop();
  // The stop has to land before the third build's own 1000 ms deadline, or that build would be
  // logged as failed. Its time began only when an earlier build gave up a permit.
  ASSERT_TRUE(eventually([&] { return engine.use_count() == 1; }));
  EXPECT_TRUE(has_line(capture.messages(), "[ws:ws_1] local build cancelled for " + order[2] + " (the engine stopped)"));
  EXPECT_EQ(count_prefix(capture.messages(), "[ws:ws_1] local build failed for " + order[2]), 0u);
  // And none starts after it.
  engine->schedule_live_build_with(order[0], BuildTrigger::Manual);
  // Until now order[0] has only a failed line, so the single cancelled line counted here belongs
  // to this last request.
  ASSERT_TRUE(eventually(
      [&] { return count_prefix(capture.messages(), "[ws:ws_1] local build cancelled for " + order[0]) == 1; }));
  EXPECT_EQ(services->build_count(), 3u);
}

TEST_F(WorkspaceEngineTest, HungChecksEndAtTheirDeadlineOrAtStop) {
  put_row(ds_row("d1", "kit", 1, "kit\n"));
  make_engine(Timings{.validate_delay = milliseconds(1), .validate_timeout = milliseconds(200)});
  ASSERT_TRUE(pull());
  logging::ScopedCapture capture;
  // The fake notes a text before it sleeps, so even a check that hangs shows up in
  // validated_texts.
  services->validate_duration = std::chrono::hours(1);

  engine->schedule_validate("kit", "kit: v2\n");
  ASSERT_TRUE(eventually([&] {
    return has_line(capture.messages(), "[ws:ws_1] validator infra failure for kit: the checker gave no answer within "
                                        "200 ms; it was stopped");
  }));
  EXPECT_TRUE(args_of("designSystems:updateStatus").empty());

  // A hung health check ends at stop.
  finish_engine();
  // With a limit of one hour the deadline cannot be what ends the health check, which leaves the
  // stop as the cause.
  make_engine(Timings{.validate_timeout = std::chrono::hours(1)});
  ASSERT_TRUE(pull());
  std::atomic<bool> ended{false};
  boost::asio::co_spawn(rt.executor(), engine->run_periodic_health_check(), [&](std::exception_ptr) { ended = true; });
  // Both engines share the same services, so the list already holds the text of the first check;
  // the second entry is the health check's.
  ASSERT_TRUE(eventually([&] { return services->validated_texts().size() == 2; }));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_FALSE(ended.load());
  engine->stop();
  ASSERT_TRUE(eventually([&] { return ended.load(); }));
}

TEST_F(WorkspaceBuildsTest, AnUnknownSlugIsPulledOnceBeforeItsBuild) {
  make_engine(Timings{.build_settle = milliseconds(1)});
  logging::ScopedCapture capture;
  // Stored in the backend with no pull after it, so the engine does not know the slug when its
  // build is requested.
  put_row(ds_row("d9", "late", 1, "late\n"));
  services->on_build = [&](const std::string&) {
    // The pull came first and brought the row.
    EXPECT_TRUE(engine->known_for_slug("late"));
  };
  build_once("late", BuildTrigger::Watch, capture);
  EXPECT_TRUE(has_line(capture.messages(),
                       "[ws:ws_1] `known` missing slug `late` pre-build — forcing pull_now to close the first-build race"));
  // The test never pulls by itself, so the single listing call is the engine's forced pull.
  EXPECT_EQ(backend.calls_to("designSystems:listMetaForWorkspace").size(), 1u);
  services->on_build = nullptr;
}

}  // namespace
}  // namespace vellumtide::workspace_sync_engine
