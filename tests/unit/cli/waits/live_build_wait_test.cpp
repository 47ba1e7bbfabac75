// The wait on a live build, driven by scripted meta records, a scripted
// daemon record and a clock that only the wait's own pauses move.

#include "cli/waits/live_build_wait.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/json.hpp"
#include "core/runtime/runtime.hpp"

namespace vellumtide::cli::wait {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Kind = LiveBuildOutcome::Kind;
using EventKind = LiveWaitEvent::Kind;

// A build starts at 1000 ms and has no completion time or error unless a test adds them. A
// completion at 3450 then gives 2450 ms, printed as 2.5s.
LastBuild build(std::string attempt, std::string status, std::string phase = "bundle") {
  return LastBuild{.attempt_id = std::move(attempt),
                   .started_at_ms = 1000,
                   .phase = std::move(phase),
                   .status = std::move(status),
                   .completed_at_ms = std::nullopt,
                   .error = std::nullopt,
                   .publisher_kind = std::nullopt};
}

// The publish time is set apart from the build, so a test can move one without the other; that
// difference is what tells a foreign publish from the watched attempt's own.
DesignSystemMetaSlim meta(std::optional<LastBuild> last, std::optional<double> published = std::nullopt) {
  return DesignSystemMetaSlim{.id = "ds_1", .slug = "ui", .last_build = std::move(last), .published_at = published,
                              .publisher_kind = std::nullopt};
}

// The daemon record as the test describes it: how old, and in which phase.
struct Daemon {
  // Counted back from the clock at every read, so the record keeps this age for the whole wait,
  // like that of a daemon that goes on updating it.
  std::int64_t age_ms = 0;
  std::optional<daemon_status::StartupPhase> startup;
  // The answer to the process check. With false the record can be fresh and the daemon still
  // counts as gone.
  bool alive = true;
};

// Everything one wait did, for the tests to check afterwards. The initial Timeout is a placeholder
// that the wait's result replaces.
struct WaitRun {
  LiveBuildOutcome outcome{Kind::Timeout};
  std::vector<LiveWaitEvent> events;
  std::size_t fetches = 0;
  std::size_t pauses = 0;
  std::vector<std::string> status;  // each redraw of the status line
};

// Each fetch takes the next scripted meta (none: not found); the last one
// repeats.
WaitRun run_wait(const std::vector<std::optional<DesignSystemMetaSlim>>& metas, LiveWaitOptions options,
             std::optional<Daemon> daemon = std::nullopt) {
  FixedClock clock;
  WaitRun run;
  LiveWaitSources sources{
      .fetch_meta = [&]() -> asio::awaitable<std::optional<DesignSystemMetaSlim>> {
        // With two metas, fetches 0, 1 and 2 read entries 0, 1 and 1. The list must have at least
        // one entry, because size() - 1 wraps around on an empty one.
        std::size_t at = std::min(run.fetches, metas.size() - 1);
        ++run.fetches;
        co_return metas[at];
      },
      .read_daemon = [&]() -> std::optional<daemon_status::DaemonStatus> {
        if (!daemon)
          return std::nullopt;
        daemon_status::DaemonStatus record;
        // The same pid that process_alive accepts; any other would be reported as dead.
        record.pid = 4242;
        record.updated_at_ms = static_cast<std::uint64_t>(clock.now_ms() - daemon->age_ms);
        record.startup = daemon->startup;
        return record;
      },
      .process_alive = [&](std::uint32_t pid) { return pid == 4242 && daemon && daemon->alive; },
  };
  runtime::Runtime rt{1};
  // The lambda is called at once, and its closure lives until block_on returns. That matters
  // because the coroutine reaches its captures through the closure, not through copies in its own
  // frame.
  rt.block_on([&]() -> asio::awaitable<void> {
    std::function<void(const LiveWaitEvent&)> progress = [&](const LiveWaitEvent& event) {
      run.events.push_back(event);
    };
    // Copies the text, since a string_view need not outlive the call. An empty entry stands for
    // the line being cleared.
    StatusLine::Redraw status = [&](std::string_view text) { run.status.emplace_back(text); };
    // This is what moves time in these tests: without the advance, the first-signal and overall
    // limits would never be reached.
    RunPoll::Sleeper sleeper = [&](std::chrono::nanoseconds d) -> asio::awaitable<void> {
      ++run.pauses;
      clock.advance(d);
      co_return;
    };
    run.outcome = co_await wait_for_live_build(sources, clock, options, progress, std::move(status), std::move(sleeper));
  }());
  return run;
}

// Drops phases and builds from the events, so a table can state just which kinds came and in what
// order.
std::vector<EventKind> kinds(const std::vector<LiveWaitEvent>& events) {
  std::vector<EventKind> out;
  for (const auto& event : events)
    out.push_back(event.kind);
  return out;
}

TEST(LiveBuildWait, Outcomes) {
  // With a new attempt required, whatever the first read shows is only a baseline; without it, a
  // finished build in that first read is already the answer.
  const LiveWaitOptions fresh{.first_signal = 60s, .overall = 900s, .require_new_attempt = true};
  const LiveWaitOptions existing{.first_signal = 60s, .overall = 900s, .require_new_attempt = false};
  struct Case {
    const char* why;
    // Each script ends with the entry that decides the case. The last entry repeats, so an
    // undecided script would run on to a time limit.
    std::vector<std::optional<DesignSystemMetaSlim>> metas;
    LiveWaitOptions options;
    Kind outcome;
    std::vector<EventKind> events;
  };
  // A publish counts as the attempt's own only if that attempt was seen building. From a baseline
  // of 100, a2 building and then 200 gives Ok; a2 first seen already ok with 200 gives
  // ForeignPublish. A Phase event comes when the phase changes: a2 passes through install and
  // bundle, which makes two, and ending ok while still in bundle adds no third.
  const Case cases[] = {
      {"a new attempt builds and ends ok; the old ok does not count",
       {meta(build("a1", "ok")), meta(build("a1", "ok")), meta(build("a2", "building", "install")),
        meta(build("a2", "building", "bundle")), meta(build("a2", "ok", "bundle"))},
       fresh, Kind::Ok, {EventKind::Phase, EventKind::Phase, EventKind::Ok}},
      {"a new attempt fails",
       {meta(std::nullopt), meta(build("a1", "failed", "install"))},
       fresh, Kind::Failed, {EventKind::Phase, EventKind::Failed}},
      {"without a new attempt required, an ok build ends the wait at once",
       {meta(build("a1", "ok"))}, existing, Kind::Ok, {EventKind::Ok}},
      {"without a new attempt required, a failed build ends it at once",
       {meta(build("a1", "failed"))}, existing, Kind::Failed, {EventKind::Failed}},
      {"a building attempt at the start is followed",
       {meta(build("a1", "building", "install")), meta(build("a1", "ok", "install"), 50)},
       existing, Kind::Ok, {EventKind::Phase, EventKind::Ok}},
      {"a publish by the watched attempt is its own",
       {meta(build("a1", "ok"), 100), meta(build("a2", "building"), 100), meta(build("a2", "ok"), 200)},
       fresh, Kind::Ok, {EventKind::Phase, EventKind::Ok}},
      {"a publish nobody was seen building is foreign",
       {meta(build("a1", "ok"), 100), meta(build("a1", "ok"), 200)},
       fresh, Kind::ForeignPublish, {EventKind::ForeignPublish}},
      {"an attempt that started and finished between two polls is foreign",
       {meta(build("a1", "ok"), 100), meta(build("a2", "ok"), 200)},
       fresh, Kind::ForeignPublish, {EventKind::ForeignPublish}},
      {"a first publish with no baseline is foreign",
       {meta(std::nullopt), meta(std::nullopt, 5)}, fresh, Kind::ForeignPublish, {EventKind::ForeignPublish}},
      {"the same publish time is no news", {meta(build("a1", "ok"), 100), meta(build("a1", "ok"), 100), std::nullopt},
       fresh, Kind::NotFound, {}},
      {"missing at the start", {std::nullopt}, fresh, Kind::NotFound, {}},
      {"deleted during the wait", {meta(std::nullopt), std::nullopt}, fresh, Kind::NotFound, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The daemon is alive and ready in all of these, so the outcome depends on the metas alone.
    WaitRun run = run_wait(c.metas, c.options, Daemon{.startup = daemon_status::StartupPhase::ready()});
    EXPECT_EQ(run.outcome.kind, c.outcome);
    EXPECT_EQ(kinds(run.events), c.events);
  }
}

// The first read happens before any sleep, so a build that is already finished costs one fetch and
// no waiting.
TEST(LiveBuildWait, AnExistingVerdictEndsBeforeAnyPause) {
  WaitRun run = run_wait({meta(build("a1", "ok"))}, {.require_new_attempt = false});
  EXPECT_EQ(run.outcome.kind, Kind::Ok);
  EXPECT_EQ(run.pauses, 0u);
  EXPECT_EQ(run.fetches, 1u);
}

// No build shows up; after the first-signal limit the daemon record decides.
TEST(LiveBuildWait, DaemonChecksAfterTheFirstSignalLimit) {
  using daemon_status::StartupPhase;
  // The overall limit is four times the first-signal one, which leaves room to see whether a
  // period was renewed: an outcome at 5s means it was not, one at 20s means it was.
  const LiveWaitOptions options{.first_signal = 5s, .overall = 20s, .require_new_attempt = true};
  struct Case {
    const char* why;
    std::optional<Daemon> daemon;
    Kind outcome;
    // Whether the "starting up" line is expected. In this table it goes together with Timeout, as
    // only a live daemon that is still starting keeps the wait going.
    bool starting_line;
  };
  // An age of exactly 30,000 ms still passes and one more millisecond does not, so the limit is
  // inclusive. A daemon that is ready or loading projects is alive, yet ends the wait just like a
  // missing one, because no build has begun.
  const Case cases[] = {
      {"no record", std::nullopt, Kind::NoDaemon, false},
      {"a dead pid", Daemon{.startup = StartupPhase::starting(), .alive = false}, Kind::NoDaemon, false},
      {"30,000 ms old is alive", Daemon{.age_ms = 30'000, .startup = StartupPhase::starting()}, Kind::Timeout, true},
      {"30,001 ms old is stale", Daemon{.age_ms = 30'001, .startup = StartupPhase::starting()}, Kind::NoDaemon,
       false},
      {"starting up gets fresh periods until the overall limit", Daemon{.startup = StartupPhase::starting()},
       Kind::Timeout, true},
      {"ready but not building", Daemon{.startup = StartupPhase::ready()}, Kind::NoDaemon, false},
      {"loading projects", Daemon{.startup = StartupPhase::watching(3, 10)}, Kind::NoDaemon, false},
      {"no phase recorded", Daemon{}, Kind::NoDaemon, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The old ok build repeats for the whole wait. As a new attempt is required, it never counts
    // as a verdict.
    WaitRun run = run_wait({meta(build("a1", "ok"))}, options, c.daemon);
    EXPECT_EQ(run.outcome.kind, c.outcome);
    // An ASSERT, because front() on an empty vector is undefined and the test must stop before it.
    ASSERT_FALSE(run.events.empty());
    // The plain waiting line has to come before any word about the daemon.
    EXPECT_EQ(run.events.front().kind, EventKind::Waiting);
    bool starting = false;
    // The line may come more than once, as each renewed period can report it; the test only asks
    // whether it came at all.
    for (const auto& event : run.events)
      if (event.kind == EventKind::DaemonState) {
        starting = true;
        EXPECT_EQ(progress_line(event), "→ daemon is starting up; still waiting…\n");
      }
    EXPECT_EQ(starting, c.starting_line);
    // Right at the first-signal limit, or at the overall one.
    EXPECT_EQ(run.outcome.elapsed_secs, c.outcome == Kind::NoDaemon ? 5u : 20u);
  }
}

// No daemon is scripted, so a check after the first second would end in NoDaemon, as "no record"
// does above. Reaching the full 10 seconds with Timeout shows that the check was not made.
TEST(LiveBuildWait, WithoutANewAttemptRequiredTheDaemonIsNeverChecked) {
  WaitRun run = run_wait({meta(std::nullopt)}, {.first_signal = 1s, .overall = 10s, .require_new_attempt = false});
  EXPECT_EQ(run.outcome.kind, Kind::Timeout);
  EXPECT_EQ(run.outcome.elapsed_secs, 10u);
}

TEST(LiveBuildWait, ProgressLines) {
  LastBuild done = build("a1", "ok");
  done.completed_at_ms = 3450;
  LastBuild failed = build("a1", "failed");
  // Copied before the error is set, so failed keeps no error and covers the fallback text "build
  // failed", while titled shows its own title.
  LastBuild titled = failed;
  titled.error = convex_client::LastBuildError{.title = "Vite could not resolve ./x", .detail = "d"};
  // An ok build without a completion time prints 0.0s. For a failed one the line carries the
  // error's title and leaves out the detail.
  struct {
    LiveWaitEvent event;
    std::string line;
  } cases[] = {
      {{EventKind::Waiting, "", std::nullopt}, "→ waiting for daemon to pick up build…\n"},
      {{EventKind::Phase, "install", std::nullopt}, "→ install\n"},
      {{EventKind::Ok, "", done}, "✓ ok (2.5s)\n"},
      {{EventKind::Ok, "", build("a1", "ok")}, "✓ ok (0.0s)\n"},
      {{EventKind::Failed, "", failed}, "✗ failed: build failed\n"},
      {{EventKind::Failed, "", titled}, "✗ failed: Vite could not resolve ./x\n"},
      {{EventKind::ForeignPublish, "", std::nullopt},
       "⚠  bundle published by another publisher — local daemon may not have rebuilt\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(progress_line(c.event), c.line);
  }
}

// Between two reads the status line shows the watched phase and the time
// waited, and it is cleared before the next read (and so before any line).
TEST(LiveBuildWait, StatusLineBetweenReads) {
  LastBuild done = build("a2", "ok");
  done.completed_at_ms = 2000;
  // Five reads leave four gaps, and each gap draws the line once and clears it once, which makes
  // the eight entries below. The old a1 build is not the watched attempt, so its phase is not
  // shown; install appears only once a2 is building.
  WaitRun run = run_wait({meta(build("a1", "ok")), meta(build("a1", "ok")), meta(build("a2", "building", "install")),
                          meta(build("a2", "building", "bundle")), meta(done)},
                         {.first_signal = 60s, .overall = 900s, .require_new_attempt = true});
  EXPECT_EQ(run.outcome.kind, Kind::Ok);
  // The spinner moves on one frame per gap, also when the phase changes. Seconds are cut to whole
  // numbers, so the second gap still reads 0s. The list ends with a clear, so no status text is
  // left when the result is printed.
  EXPECT_EQ(run.status, (std::vector<std::string>{"⠋ waiting for daemon to pick up build (0s)", "",
                                                  "⠙ waiting for daemon to pick up build (0s)", "", "⠹ install (1s)",
                                                  "", "⠸ bundle (1s)", ""}));
}

TEST(LiveBuildWait, Reports) {
  LastBuild ok = build("a1", "ok");
  ok.completed_at_ms = 3450;
  // The publisher of an ok build appears in the JSON form only; the human line gives just the
  // time.
  ok.publisher_kind = "desktop";
  LastBuild failed = build("a2", "failed");
  // The absent log path is left out of the JSON error, not written as null.
  failed.error = convex_client::LastBuildError{.title = "T", .detail = "D", .suggestion = "S", .log_path = std::nullopt};
  // JSON has no NaN, so a publish time that is not a number must come out as null.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* why;
    LiveBuildOutcome outcome;
    bool json;
    // Whether progress lines were already shown. After them the human ok report is empty, since
    // the result has been printed, but a timeout is still reported.
    bool progress;
    std::string out;
    std::string err;
    int code;
  };
  // In human form ok and failed go to out and the other outcomes to err; in JSON form everything
  // goes to out and err stays empty. The exit code does not depend on the form: 0 ok, 1 failed, 3
  // not found, 4 foreign publish, and 124 for both timeout and no daemon, which only the text or
  // the JSON "outcome" tells apart.
  const Case cases[] = {
      {"ok, human", {.kind = Kind::Ok, .build = ok}, false, false, "`ui`: ok (2.5s).\n", "", 0},
      {"ok after progress", {.kind = Kind::Ok, .build = ok}, false, true, "", "", 0},
      {"ok, json", {.kind = Kind::Ok, .build = ok}, true, false,
       R"({"lastBuild":{"attemptId":"a1","completedAtMs":3450.0,"phase":"bundle","publisherKind":"desktop",)"
       R"("startedAtMs":1000.0,"status":"ok"},"outcome":"ok","slug":"ui","workspaceId":"ws_1"})"
       "\n",
       "", 0},
      {"failed, human", {.kind = Kind::Failed, .build = failed}, false, false,
       "`ui`: failed.\n  T\n  suggestion: S\n", "", 1},
      {"failed, json", {.kind = Kind::Failed, .build = failed}, true, false,
       R"({"lastBuild":{"attemptId":"a2","error":{"detail":"D","suggestion":"S","title":"T"},"phase":"bundle",)"
       R"("startedAtMs":1000.0,"status":"failed"},"outcome":"failed","slug":"ui","workspaceId":"ws_1"})"
       "\n",
       "", 1},
      {"foreign, human", {.kind = Kind::ForeignPublish, .published_at = 5.0}, false, false, "",
       "Bundle for `ui` was published by `another publisher` while we were waiting. Exit 4 — the local daemon may "
       "not have rebuilt.\n",
       4},
      {"foreign, json", {.kind = Kind::ForeignPublish, .published_at = nan, .publisher_kind = "ci"}, true, false,
       R"({"outcome":"foreign-publish","publishedAt":null,"publisherKind":"ci","slug":"ui","workspaceId":"ws_1"})"
       "\n",
       "", 4},
      {"timeout, human", {.kind = Kind::Timeout, .elapsed_secs = 61}, false, true, "",
       "Timed out after 61s waiting for `ui` to reach a terminal state.\n", 124},
      {"timeout, json", {.kind = Kind::Timeout, .elapsed_secs = 61}, true, false,
       R"({"elapsedSecs":61,"outcome":"timeout","slug":"ui","workspaceId":"ws_1"})"
       "\n",
       "", 124},
      {"no daemon, human", {.kind = Kind::NoDaemon, .elapsed_secs = 60}, false, false, "",
       "Timed out after 60s — no build started for `ui`.\nCheck the daemon with `vellumtide sync status`. A tray "
       "that has just launched spends time materialising projects before it services builds; `--timeout 0` waits "
       "it out.\n",
       124},
      {"no daemon, json", {.kind = Kind::NoDaemon, .elapsed_secs = 60}, true, false,
       R"({"elapsedSecs":60,"outcome":"no-daemon","slug":"ui","workspaceId":"ws_1"})"
       "\n",
       "", 124},
      {"not found, human", {.kind = Kind::NotFound}, false, false, "", "Design system `ui` not found.\n", 3},
      {"not found, json", {.kind = Kind::NotFound}, true, false,
       R"({"outcome":"not-found","slug":"ui","workspaceId":"ws_1"})"
       "\n",
       "", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The ids passed here are the ones in the expected texts: the human form names only the slug,
    // the JSON form both.
    LiveWaitReport report = report_live_outcome(c.outcome, "ws_1", "ui", c.json, c.progress);
    // Out and err are compared whole, including the closing newline and the empty stream, so text
    // sent to the wrong stream fails the case.
    EXPECT_EQ(report.out, c.out);
    EXPECT_EQ(report.err, c.err);
    EXPECT_EQ(report.code, c.code);
  }
}

}  // namespace
}  // namespace vellumtide::cli::wait
