/*
 * Polls the backend for a design system's last build, turns what it reads into one outcome, then
 * that into text and an exit code. `run_live_status_wait` puts the watch under the interrupt
 * handling; `watch_live_build` supplies the real sources, awaits `wait_for_live_build` and prints
 * what `report_live_outcome` returns. In the middle, `LiveWait` compares each read with a baseline
 * from the first: a newer publish is judged before the attempt is, and a read without a new
 * attempt may lead to a look at the daemon's status record.
 */
#include "cli/waits/live_build_wait.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "cli/output.hpp"
#include "cli/waits/wait_interrupt.hpp"
#include "core/backend/convex_client.hpp"

namespace vellumtide::cli::wait {
namespace asio = boost::asio;
using BuildKind = LiveBuildOutcome::Kind;
using EventKind = LiveWaitEvent::Kind;

namespace {

// Milliseconds to seconds: a start at 1000 and an end at 13500 give 12.5. A build with no end time
// gives 0.0.
double build_seconds(const LastBuild& build) {
  return build.completed_at_ms ? (*build.completed_at_ms - build.started_at_ms) / 1000.0 : 0.0;
}

// The state of one wait between polls.
class LiveWait {
 public:
  LiveWait(const LiveWaitSources& sources, const Clock& clock, const LiveWaitOptions& options,
           const std::function<void(const LiveWaitEvent&)>& progress, StatusLine::Output status,
           RunPoll::Sleeper sleeper)
      : sources_(sources),
        clock_(clock),
        options_(options),
        progress_(progress),
        signal_start_(clock.monotonic()),
        poll_(clock, options.overall, {}, std::move(sleeper)),
        status_line_(std::move(status)) {}

  asio::awaitable<LiveBuildOutcome> run() {
    std::optional<DesignSystemMetaSlim> meta = co_await sources_.fetch_meta();
    if (!meta)
      co_return LiveBuildOutcome{.kind = BuildKind::NotFound};
    baseline_published_ = meta->published_at;
    // With `require_new_attempt`, the attempt already there is remembered so later reads can skip
    // it, even if it is still building. Without it the baseline attempt stays empty and an
    // existing build may end the wait on the spot.
    if (options_.require_new_attempt) {
      if (meta->last_build)
        baseline_attempt_ = meta->last_build->attempt_id;
    } else if (meta->last_build) {
      // A build already there counts.
      if (auto outcome = first_state(*meta->last_build))
        co_return *outcome;
    }
    while (true) {
      // Checked before the pause, so a pause or read that crosses the limit still has its result
      // judged; the timeout comes on the next pass.
      if (poll_.expired())
        co_return LiveBuildOutcome{.kind = BuildKind::Timeout, .elapsed_secs = poll_.elapsed_secs()};
      co_await poll_.pause(status_line_, watched());
      meta = co_await sources_.fetch_meta();
      if (!meta)
        co_return LiveBuildOutcome{.kind = BuildKind::NotFound};
      // Must come before `news`, which records the attempt as watched: after that, a newer publish
      // by an attempt never seen before would pass as the watched one's.
      if (foreign_publish(*meta)) {
        emit({EventKind::ForeignPublish, "", std::nullopt});
        co_return LiveBuildOutcome{
            .kind = BuildKind::ForeignPublish, .published_at = meta->published_at, .publisher_kind = meta->publisher_kind};
      }
      // No news is a record without a build, or one still showing the baseline attempt. With
      // baseline `a1`, a read of `a1` is skipped and `a2` goes on to `news`.
      if (!meta->last_build || (baseline_attempt_ && meta->last_build->attempt_id == *baseline_attempt_)) {
        if (auto outcome = co_await no_news())
          co_return *outcome;
        continue;
      }
      if (auto outcome = news(*meta->last_build))
        co_return *outcome;
    }
  }

 private:
  // What the status line shows: the watched attempt's phase.
  std::string watched() const { return last_phase_.value_or("waiting for daemon to pick up build"); }

  void emit(LiveWaitEvent event) const {
    if (progress_)
      progress_(event);
  }

  // An attempt found building is adopted as the watched one: its later publish is then not
  // foreign, and `news` reports its phase only once it changes.
  std::optional<LiveBuildOutcome> first_state(const LastBuild& build) {
    if (build.status == "building") {
      last_attempt_ = build.attempt_id;
      last_phase_ = build.phase;
      emit({EventKind::Phase, build.phase, std::nullopt});
      return std::nullopt;
    }
    return terminal(build);
  }

  // A status other than `ok` or `failed` gives no outcome, so the wait goes on. Both outcomes
  // carry the build, which `report_live_outcome` relies on.
  std::optional<LiveBuildOutcome> terminal(const LastBuild& build) const {
    if (build.status == "ok") {
      emit({EventKind::Ok, "", build});
      return LiveBuildOutcome{.kind = BuildKind::Ok, .build = build};
    }
    if (build.status == "failed") {
      emit({EventKind::Failed, "", build});
      return LiveBuildOutcome{.kind = BuildKind::Failed, .build = build};
    }
    return std::nullopt;
  }

  // A newer publish that the watched attempt cannot account for; an attempt
  // that started and finished between two polls was never seen, so it
  // counts as someone else's.
  bool foreign_publish(const DesignSystemMetaSlim& meta) const {
    if (!meta.published_at)
      return false;
    // The negated comparison also turns NaN away: with a baseline of 100, a publish at 100 or NaN
    // is not newer, one at 200 is. Without a baseline, a first publish counts as newer.
    if (baseline_published_ && !(*baseline_published_ < *meta.published_at))
      return false;
    // Only a publish whose record still names the watched attempt is put down to it. If `a2` was
    // seen building and the record now names `a3`, the publish is foreign.
    return !last_attempt_ || !meta.last_build || meta.last_build->attempt_id != *last_attempt_;
  }

  asio::awaitable<std::optional<LiveBuildOutcome>> no_news() {
    auto signal_elapsed = std::max(clock_.monotonic() - signal_start_, Clock::MonoTime::duration::zero());
    if (!waiting_shown_ && signal_elapsed > std::chrono::seconds{1}) {
      emit({EventKind::Waiting, "", std::nullopt});
      waiting_shown_ = true;
    }
    // Without a required new attempt the daemon is not consulted, so a silent wait runs on to the
    // overall limit.
    if (!options_.require_new_attempt || signal_elapsed < options_.first_signal)
      co_return std::nullopt;
    // Measured now: the check comes after this pass's read.
    poll_.expired();
    const LiveBuildOutcome no_daemon{.kind = BuildKind::NoDaemon, .elapsed_secs = poll_.elapsed_secs()};
    std::optional<daemon_status::DaemonStatus> daemon = sources_.read_daemon();
    // A live process id is not enough, since the system reuses ids; the age check below covers a
    // record left behind by a daemon that has gone.
    if (!daemon || !sources_.process_alive(daemon->pid))
      co_return no_daemon;
    // Wall-clock times, so a record stamped in the future counts as age 0. With the default 30000
    // ms, an age of 30000 still passes and 30001 does not.
    const std::int64_t age = std::max<std::int64_t>(clock_.now_ms() - static_cast<std::int64_t>(daemon->updated_at_ms), 0);
    if (age > options_.stale_after.count())
      co_return no_daemon;
    // A daemon that runs but is not starting has had its whole period to pick up the build, so it
    // ends the wait like a missing one.
    if (!daemon->startup || daemon->startup->kind != daemon_status::StartupPhase::Kind::Starting)
      co_return no_daemon;
    // Still starting: a daemon that has just launched gets a fresh period.
    emit({EventKind::DaemonState, daemon->startup->describe(), std::nullopt});
    // Restarts the first-signal period only. An overall limit keeps running from the start of the
    // wait, so it still bounds a daemon stuck in startup.
    signal_start_ = clock_.monotonic();
    waiting_shown_ = false;
    co_await poll_.pause(status_line_, watched());
    co_return std::nullopt;
  }

  // Reports a phase when the attempt or its phase changes, then checks for an end. An attempt
  // first seen already finished thus gives a phase event before its `Ok` or `Failed`.
  std::optional<LiveBuildOutcome> news(const LastBuild& build) {
    if (!last_attempt_ || *last_attempt_ != build.attempt_id) {
      last_attempt_ = build.attempt_id;
      emit({EventKind::Phase, build.phase, std::nullopt});
      last_phase_ = build.phase;
    } else if (last_phase_ != build.phase) {
      emit({EventKind::Phase, build.phase, std::nullopt});
      last_phase_ = build.phase;
    }
    return terminal(build);
  }

  const LiveWaitSources& sources_;
  const Clock& clock_;
  const LiveWaitOptions& options_;
  const std::function<void(const LiveWaitEvent&)>& progress_;
  // Taken no later than the poll's start, so the first-signal limit is
  // never seen later than an equal overall limit.
  Clock::MonoTime signal_start_;
  RunPoll poll_;
  std::optional<double> baseline_published_;
  std::optional<std::string> baseline_attempt_;
  std::optional<std::string> last_attempt_;
  std::optional<std::string> last_phase_;
  bool waiting_shown_ = false;
  StatusLine status_line_;
};

// JSON has no NaN or infinity, so such a number is written as null like a missing one.
json::Json number_or_null(const std::optional<double>& value) {
  if (!value || !std::isfinite(*value))
    return nullptr;
  return *value;
}

json::Json text_or_null(const std::optional<std::string>& value) {
  if (!value)
    return nullptr;
  return *value;
}

}  // namespace

// The wait keeps its reference parameters as references: the caller must hold them until it
// finishes, as `watch_live_build` does by awaiting it in place.
asio::awaitable<LiveBuildOutcome> wait_for_live_build(const LiveWaitSources& sources, const Clock& clock,
                                                      const LiveWaitOptions& options,
                                                      const std::function<void(const LiveWaitEvent&)>& progress,
                                                      StatusLine::Output status, RunPoll::Sleeper sleeper) {
  LiveWait wait(sources, clock, options, progress, std::move(status), std::move(sleeper));
  co_return co_await wait.run();
}

// An `Ok` event must carry its build, as `terminal` sees to; a `Failed` one without a build or an
// error falls back to a fixed text.
std::string progress_line(const LiveWaitEvent& event) {
  switch (event.kind) {
    case EventKind::Waiting:
      return "→ waiting for daemon to pick up build…\n";
    case EventKind::Phase:
      return fmt::format("→ {}\n", event.text);
    case EventKind::Ok:
      return fmt::format("✓ ok ({:.1f}s)\n", build_seconds(*event.build));
    case EventKind::Failed:
      return fmt::format("✗ failed: {}\n", event.build && event.build->error ? event.build->error->title
                                                                              : std::string("build failed"));
    case EventKind::ForeignPublish:
      return "⚠  bundle published by another publisher — local daemon may not have rebuilt\n";
    case EventKind::DaemonState:
      return fmt::format("→ daemon is {}; still waiting…\n", event.text);
  }
  return "";
}

std::string terminal_json(const std::string& workspace_id, const std::string& slug, const LastBuild& build,
                          std::string_view outcome) {
  return json_line(json::Json{{"lastBuild", convex_client::to_json(build)},
                              {"outcome", outcome},
                              {"slug", slug},
                              {"workspaceId", workspace_id}});
}

// With `json` each outcome is one line on standard output; otherwise a finished build goes there
// and the rest to standard error. The codes are 0 ok, 1 failed, 3 not found, 4 foreign publish,
// and 124 for both a timeout and no daemon, which only the text tells apart.
LiveWaitReport report_live_outcome(const LiveBuildOutcome& outcome, const std::string& workspace_id,
                                   const std::string& slug, bool json, bool progress_shown) {
  switch (outcome.kind) {
    case BuildKind::Ok:
      if (json)
        return {terminal_json(workspace_id, slug, *outcome.build, "ok"), "", 0};
      // The progress callback has already written the result line, so only the code is left to
      // return.
      if (progress_shown)
        return {"", "", 0};
      return {fmt::format("`{}`: ok ({:.1f}s).\n", slug, build_seconds(*outcome.build)), "", 0};
    case BuildKind::Failed: {
      if (json)
        return {terminal_json(workspace_id, slug, *outcome.build, "failed"), "", 1};
      if (progress_shown)
        return {"", "", 1};
      std::string out = fmt::format("`{}`: failed.\n", slug);
      if (const auto& error = outcome.build->error) {
        out += fmt::format("  {}\n", error->title);
        if (error->suggestion)
          out += fmt::format("  suggestion: {}\n", *error->suggestion);
      }
      return {out, "", 1};
    }
    case BuildKind::ForeignPublish:
      if (json)
        return {json_line(json::Json{{"outcome", "foreign-publish"},
                                     {"publishedAt", number_or_null(outcome.published_at)},
                                     {"publisherKind", text_or_null(outcome.publisher_kind)},
                                     {"slug", slug},
                                     {"workspaceId", workspace_id}}),
                "", 4};
      return {"",
              fmt::format("Bundle for `{}` was published by `{}` while we were waiting. Exit 4 — the local daemon "
                          "may not have rebuilt.\n",
                          slug, outcome.publisher_kind.value_or("another publisher")),
              4};
    case BuildKind::Timeout:
      if (json)
        return {json_line(json::Json{{"elapsedSecs", outcome.elapsed_secs},
                                     {"outcome", "timeout"},
                                     {"slug", slug},
                                     {"workspaceId", workspace_id}}),
                "", 124};
      return {"",
              fmt::format("Timed out after {}s waiting for `{}` to reach a terminal state.\n", outcome.elapsed_secs,
                          slug),
              124};
    case BuildKind::NoDaemon:
      if (json)
        return {json_line(json::Json{{"elapsedSecs", outcome.elapsed_secs},
                                     {"outcome", "no-daemon"},
                                     {"slug", slug},
                                     {"workspaceId", workspace_id}}),
                "", 124};
      return {"",
              fmt::format("Timed out after {}s — no build started for `{}`.\nCheck the daemon with `vellumtide sync "
                          "status`. A tray that has just launched spends time materialising projects before it "
                          "services builds; `--timeout 0` waits it out.\n",
                          outcome.elapsed_secs, slug),
              124};
    case BuildKind::NotFound:
      if (json)
        return {json_line(json::Json{{"outcome", "not-found"}, {"slug", slug}, {"workspaceId", workspace_id}}), "",
                3};
      return {"", fmt::format("Design system `{}` not found.\n", slug), 3};
  }
  return {"", "", 1};
}

namespace {

asio::awaitable<void> watch_live_build(const convex_client::ConvexHttpClient& client, std::string workspace_id,
                                       std::string slug, BuildWaitLimits limits, bool require_new_attempt, bool json) {
  const bool progress_shown = !json && ::isatty(STDIN_FILENO) == 1;
  // The lambdas refer to the by-value strings in this coroutine's frame, which outlives the wait
  // it awaits. Process id 0 is ruled out because `kill(0, 0)` addresses the caller's own process
  // group and would succeed.
  LiveWaitSources sources{
      .fetch_meta = [&]() { return client.get_design_system_meta_by_slug(workspace_id, slug); },
      .read_daemon = [] { return daemon_status::read(); },
      .process_alive = [](std::uint32_t pid) { return pid != 0 && ::kill(static_cast<pid_t>(pid), 0) == 0; },
  };
  LiveWaitOptions options{
      .first_signal = limits.first_signal, .overall = limits.overall, .require_new_attempt = require_new_attempt};
  std::function<void(const LiveWaitEvent&)> progress;
  if (progress_shown)
    progress = [](const LiveWaitEvent& event) { print_err(progress_line(event)); };
  StatusLine::Output status = progress_shown ? StatusLine::standard_error() : StatusLine::Output();
  RunPoll::Sleeper sleeper;
  LiveBuildOutcome outcome =
      co_await wait_for_live_build(sources, system_clock(), options, progress, std::move(status), std::move(sleeper));
  LiveWaitReport report = report_live_outcome(outcome, workspace_id, slug, json, progress_shown);
  if (!report.out.empty())
    print_out(report.out);
  if (!report.err.empty())
    print_err(report.err);
  exit_with(report.code);
}

}  // namespace

asio::awaitable<void> run_live_status_wait(const convex_client::ConvexHttpClient& client, std::string workspace_id,
                                           std::string slug, BuildWaitLimits limits, bool require_new_attempt,
                                           bool json) {
  // Must be built before `slug` is moved from in the next statement. Creating the watch there runs
  // nothing yet; an awaitable starts when it is awaited.
  std::string message = fmt::format("Interrupted: stopped watching `{}` (a build under way carries on).\n", slug);
  asio::awaitable<void> watch =
      watch_live_build(client, std::move(workspace_id), std::move(slug), limits, require_new_attempt, json);
  co_await stop_at_interrupt(std::move(watch), std::move(message));
}

}  // namespace vellumtide::cli::wait
