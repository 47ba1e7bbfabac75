// The journey and outbound run waits and their printers, against scripted
// reads on a fake clock: what reaches each stream and how the wait ends.

#include "cli/waits/run_waits.hpp"

#include <deque>
#include <regex>

#include <gtest/gtest.h>

#include "cli/dispatch.hpp"
#include "core/runtime/runtime.hpp"

namespace vellumtide::cli {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using convex_client::JourneyImportRun;
using convex_client::OutboundRun;

// Keeps the two streams apart so a test can tell which one a text went to. The callbacks from
// `output()` hold `this`, so the object must stay in place and outlive the wait that writes
// through them.
struct Captured {
  std::string out, err;
  RunOutput output() {
    return {[this](std::string_view t) { out += t; }, [this](std::string_view t) { err += t; }};
  }
};

// Fills the fields that the JSON form shows even for a bare run and leaves the other optional ones
// unset. The id is fixed at `jr_1`, whatever id a wait is asked for.
JourneyImportRun journey_run(std::string status, std::optional<std::string> phase = std::nullopt) {
  JourneyImportRun run;
  run.id = "jr_1";
  run.status = std::move(status);
  run.current_phase = std::move(phase);
  run.framework = "react";
  run.host_kind = "server";
  run.workspace_id = "ws_1";
  run.updated_at = 1700000000000;
  return run;
}

// Sets id, status and phase alone; the JSON form then reports the remaining optional fields as
// null.
OutboundRun outbound_run(std::string status, std::optional<std::string> phase = std::nullopt) {
  OutboundRun run;
  run.id = "pr_1";
  run.status = std::move(status);
  run.current_phase = std::move(phase);
  return run;
}

TEST(RunPrinters, Journey) {
  JourneyImportRun bare = journey_run("running");
  // Sets each optional part to pin how it is shown. The text form leaves out the parent run and
  // the state counts, which appear in JSON alone, and puts a tick after the id of a picked
  // journey.
  JourneyImportRun full = journey_run("awaiting_pick", "surveying");
  full.targeted_journey = convex_client::JourneyTargeted{"Checkout", "Pay for a cart"};
  full.project_id = "p_1";
  full.parent_run_id = "jr_0";
  full.last_error = "clone slow";
  full.updated_at = 12.5;
  full.journeys = {{.id = "j1", .name = "Sign in", .summary = "Log in", .est_state_count = 4, .picked = true,
                    .child_run_id = "jr_2"},
                   {.id = "j2", .name = "Browse", .summary = "Look around", .est_state_count = 7}};
  // Unset run fields are left out of the journey JSON, as the bare run shows, yet an unset
  // `childRunId` inside a journey is written as null. Times are doubles, so 1700000000000 prints
  // with a trailing `.0`. Keys come in alphabetical order.
  struct {
    const JourneyImportRun* run;
    std::string text, json;
  } cases[] = {
      {&bare, "Run jr_1\n  status: running\n",
       R"({"framework":"react","hostKind":"server","runId":"jr_1","status":"running","updatedAt":1700000000000.0,)"
       R"("workspaceId":"ws_1"})"},
      {&full,
       "Run jr_1\n  status: awaiting_pick\n  phase:  surveying\n  journey: Checkout — Pay for a cart\n"
       "  project: p_1\n  error:  clone slow\n  proposed journeys (2):\n    j1 ✓  Sign in — Log in\n"
       "    j2  Browse — Look around\n",
       R"({"currentPhase":"surveying","framework":"react","hostKind":"server","journeys":[{"childRunId":"jr_2",)"
       R"("estStateCount":4,"id":"j1","name":"Sign in","picked":true,"summary":"Log in"},{"childRunId":null,)"
       R"("estStateCount":7,"id":"j2","name":"Browse","picked":false,"summary":"Look around"}],)"
       R"("lastError":"clone slow","parentRunId":"jr_0","projectId":"p_1","runId":"jr_1","status":"awaiting_pick",)"
       R"("targetedJourney":{"name":"Checkout","summary":"Pay for a cart"},"updatedAt":12.5,"workspaceId":"ws_1"})"},
  };
  // The human form goes to the error stream and leaves standard output empty; the JSON form does
  // the reverse, so its output can be piped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Captured human, json;
    emit_journey_status(*c.run, false, human.output());
    emit_journey_status(*c.run, true, json.output());
    EXPECT_EQ(human.err, c.text);
    EXPECT_EQ(human.out, "");
    EXPECT_EQ(json.out, c.json + "\n");
    EXPECT_EQ(json.err, "");
  }
}

TEST(RunPrinters, Outbound) {
  // With both links set the text prints the issue link alone, while the JSON carries both.
  OutboundRun both = outbound_run("done");
  both.issue_url = "https://example.test/i/7";
  both.issue_number = 7;
  both.pr_url = "https://example.test/pr/9";
  both.pr_number = 9;
  OutboundRun pr = outbound_run("done");
  pr.pr_url = "https://example.test/pr/9";
  // `hasPlan` follows from the Markdown being set. The JSON gives that flag and the title but not
  // the plan text itself.
  OutboundRun plan = outbound_run("idle");
  plan.plan_markdown = "# Plan\n";
  plan.plan_title = "Plan";
  OutboundRun failed = outbound_run("failed", "cloning");
  failed.last_error = "no access";
  // Unlike the journey printer, this one writes unset fields as null, so the set of keys is the
  // same in each case. In the failed case the phase `cloning` shows up in JSON but not in the
  // text.
  struct {
    const OutboundRun* run;
    std::string text, json;
  } cases[] = {
      {&both, "→ proposal done (pr_1)\n→ https://example.test/i/7\n",
       R"({"currentPhase":null,"hasPlan":false,"issueNumber":7.0,"issueUrl":"https://example.test/i/7",)"
       R"("lastError":null,"planTitle":null,"prNumber":9.0,"prUrl":"https://example.test/pr/9","runId":"pr_1",)"
       R"("status":"done"})"},
      {&pr, "→ proposal done (pr_1)\n→ https://example.test/pr/9\n",
       R"({"currentPhase":null,"hasPlan":false,"issueNumber":null,"issueUrl":null,"lastError":null,"planTitle":null,)"
       R"("prNumber":null,"prUrl":"https://example.test/pr/9","runId":"pr_1","status":"done"})"},
      {&plan, "→ proposal idle (pr_1)\n→ plan ready — view/copy it in the app, or re-run with --out <file>\n",
       R"({"currentPhase":null,"hasPlan":true,"issueNumber":null,"issueUrl":null,"lastError":null,)"
       R"("planTitle":"Plan","prNumber":null,"prUrl":null,"runId":"pr_1","status":"idle"})"},
      {&failed, "→ proposal failed (pr_1)\n→ error: no access\n",
       R"({"currentPhase":"cloning","hasPlan":false,"issueNumber":null,"issueUrl":null,"lastError":"no access",)"
       R"("planTitle":null,"prNumber":null,"prUrl":null,"runId":"pr_1","status":"failed"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Captured human, json;
    emit_outbound_status(*c.run, "proposal", false, human.output());
    emit_outbound_status(*c.run, "proposal", true, json.output());
    EXPECT_EQ(human.err, c.text);
    EXPECT_EQ(json.out, c.json + "\n");
  }
  // With `--out` the plan is being written: no hint to re-run with it.
  Captured saving;
  emit_outbound_status(plan, "proposal", false, saving.output(), /*plan_to_file=*/true);
  EXPECT_EQ(saving.err, "→ proposal idle (pr_1)\n");
}

// Plays scripted reads (none: the run is missing) on a fake clock.
template <class Run>
struct Script {
  // Shared by `timings()`, which hands out its address and advances it in the sleeper, so a script
  // has to outlive the wait it drives.
  FixedClock clock;
  std::deque<std::optional<Run>> reads;
  std::size_t read_count = 0;
  Captured captured;

  RunFetch<Run> fetch() {
    return [this]() -> asio::awaitable<std::optional<Run>> {
      ++read_count;
      // Copied before the pop, which would destroy the element a reference points to. The last
      // entry is never popped: a script of one read repeats it for the whole wait, and `reads`
      // must not be empty when a fetch happens.
      std::optional<Run> next = reads.front();
      if (reads.size() > 1)
        reads.pop_front();
      co_return next;
    };
  }
  // Supplies the fake clock and a sleeper that advances it, leaving the middle setting at its
  // default. A fifteen-minute wait thus passes without real delay.
  RunWaitTimings timings() {
    return {&clock, {}, [this](std::chrono::nanoseconds d) -> asio::awaitable<void> {
              clock.advance(d);
              co_return;
            }};
  }
  // The exit code the wait asked for, or 0 when it returned.
  int run(std::function<asio::awaitable<void>()> wait) {
    runtime::Runtime rt{1};
    try {
      rt.block_on(wait());
    } catch (const ExitRequest& exit) {
      return exit.code();
    }
    return 0;
  }
};

// Each status is scripted as a single repeating read, so a wait either ends on the first read or
// runs into its 5 s limit and exits with 124. `awaiting_pick` separates the two waits: it ends a
// journey with 0, while an outbound run goes on polling.
TEST(RunWaits, StatusesThatEndEachWait) {
  struct {
    std::string status;
    int journey_exit;  // -1: keeps polling until the time-out
    int outbound_exit;
  } cases[] = {
      {"done", 0, 0},          {"idle", 0, 0},       {"awaiting_pick", 0, -1},
      {"failed", 1, 1},        {"running", -1, -1},  {"", -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Script<JourneyImportRun> journey;
    journey.reads = {journey_run(c.status)};
    int code = journey.run([&] {
      return journey_wait(journey.fetch(), {"jr_1", 5, false}, journey.captured.output(), journey.timings());
    });
    EXPECT_EQ(code, c.journey_exit == -1 ? 124 : c.journey_exit);
    // Half-second pauses under a 5 s limit put reads at 0, 0.5 and so on to 4.5 s, which makes
    // ten; at 5.0 s the limit comes before the read.
    EXPECT_EQ(journey.read_count, c.journey_exit == -1 ? 10u : 1u);

    Script<OutboundRun> outbound;
    outbound.reads = {outbound_run(c.status)};
    code = outbound.run([&] {
      return outbound_wait(outbound.fetch(), {"pr_1", 5, false}, "export", outbound.captured.output(),
                           outbound.timings());
    });
    EXPECT_EQ(code, c.outbound_exit == -1 ? 124 : c.outbound_exit);
  }
}

TEST(RunWaits, HumanProgressPrintsEachNewLabelOnce) {
  Script<OutboundRun> s;
  // The label is the phase, or the status when no phase is set. Six reads give cloning, cloning,
  // planning, running, running, done, and a label equal to the one before is dropped, which leaves
  // four lines. The closing status line follows the last label.
  s.reads = {outbound_run("running", "cloning"), outbound_run("running", "cloning"),
             outbound_run("running", "planning"), outbound_run("running"), outbound_run("running"),
             outbound_run("done")};
  int code = s.run([&] { return outbound_wait(s.fetch(), {"pr_1", {}, false}, "proposal", s.captured.output(), s.timings()); });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(s.captured.err, "→ cloning\n→ planning\n→ running\n→ done\n→ proposal done (pr_1)\n");
  EXPECT_EQ(s.captured.out, "");
}

// Off a terminal a long wait says now and then, with the time, that it
// goes on; JSON stays one line.
TEST(RunWaits, OffATerminalALongWaitStampsALinePerHalfMinute) {
  for (bool json : {false, true}) {
    SCOPED_TRACE(json);
    Script<OutboundRun> s;
    s.reads = {outbound_run("running", "planning")};
    std::vector<std::string> stamped;
    RunOutput output = s.captured.output();
    // Replaces the status output alone; labels and the time-out message still go to
    // `captured.err`, so the two kinds of line can be checked apart.
    output.status = StatusLine::Output::stamped_lines([&](std::string_view line) { stamped.emplace_back(line); });
    // The limit of 100 s leaves room for stamps at 30, 60 and 90 s and ends the wait before a
    // fourth at 120 s.
    int code = s.run([&] { return outbound_wait(s.fetch(), {"pr_1", 100, json}, "proposal", output, s.timings()); });
    EXPECT_EQ(code, 124);
    if (json) {
      EXPECT_TRUE(stamped.empty());
      continue;
    }
    // Must be fatal: the loop below uses the size of `stamped` to index three expected values.
    ASSERT_EQ(stamped.size(), 3u);
    // Checks the timestamp by its shape only and captures the elapsed seconds, so the result does
    // not depend on the date.
    const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z planning \((\d+)s\)\n)");
    const char* seconds[] = {"30", "60", "90"};
    for (std::size_t i = 0; i < stamped.size(); ++i) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(stamped[i], m, line)) << stamped[i];
      EXPECT_EQ(m[1].str(), seconds[i]);
    }
    // The stamped lines repeat the label, but the ordinary progress line for it is still printed
    // once.
    EXPECT_EQ(s.captured.err, "→ planning\n→ timed out after 100s\n");
  }
}

// Not-found and time-out objects carry the id that was asked for, `ex_9`; a finished run is
// printed from the record read, so it shows that record's own id, `pr_1`. The exit codes 3, 124
// and 1 tell the endings apart.
TEST(RunWaits, EndingsInJsonModePrintOneLineAndNoProgress) {
  struct {
    std::optional<OutboundRun> read;
    std::optional<std::uint64_t> timeout;
    int exit;
    std::string out;
  } cases[] = {
      {std::nullopt, {}, 3, R"({"error":"not_found","runId":"ex_9"})"},
      {outbound_run("running", "agent"), 1, 124, R"({"error":"timeout","runId":"ex_9"})"},
      {outbound_run("failed"), {}, 1,
       R"({"currentPhase":null,"hasPlan":false,"issueNumber":null,"issueUrl":null,"lastError":null,)"
       R"("planTitle":null,"prNumber":null,"prUrl":null,"runId":"pr_1","status":"failed"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    Script<OutboundRun> s;
    s.reads = {c.read};
    int code = s.run([&] { return outbound_wait(s.fetch(), {"ex_9", c.timeout, true}, "export", s.captured.output(), s.timings()); });
    EXPECT_EQ(code, c.exit);
    EXPECT_EQ(s.captured.out, c.out + "\n");
    EXPECT_EQ(s.captured.err, "");
  }
}

TEST(RunWaits, HumanEndingsForMissingAndOverdueRuns) {
  Script<JourneyImportRun> missing;
  // One scripted read without a run. The wait ends on it with exit code 3 instead of polling on in
  // the hope that the run appears.
  missing.reads = {std::nullopt};
  EXPECT_EQ(missing.run([&] { return journey_wait(missing.fetch(), {"jr_9", {}, false}, missing.captured.output(), missing.timings()); }), 3);
  EXPECT_EQ(missing.captured.err, "→ run not found: jr_9\n");

  // Without --timeout the wait gives up at the first pass 900 s in: 60
  // passes of half a second, 270 of one second, then two-second ones.
  Script<JourneyImportRun> overdue;
  overdue.reads = {journey_run("queued")};
  EXPECT_EQ(overdue.run([&] { return journey_wait(overdue.fetch(), {"jr_9", {}, false}, overdue.captured.output(), overdue.timings()); }), 124);
  EXPECT_EQ(overdue.captured.err, "→ queued\n→ timed out after 900s\n");
  // The passes add up to the default limit: 60 × 0.5 s reach 30 s, 270 × 1 s reach 300 s, and 300
  // × 2 s reach 900 s, where no further read is made.
  EXPECT_EQ(overdue.read_count, 60u + 270u + 300u);
}

TEST(RunWaits, ReadErrorsReachTheCaller) {
  Captured captured;
  FixedClock clock;
  // The `co_return` after the throw is never reached but makes the lambda a coroutine, so the
  // error is raised when the wait awaits the read and not when it calls `fetch`.
  auto fetch = []() -> asio::awaitable<std::optional<OutboundRun>> {
    throw Error("parsing exportRuns:getById: status: missing");
    co_return std::nullopt;
  };
  runtime::Runtime rt{1};
  // The read error comes out as itself, not as an `ExitRequest`, and JSON mode prints nothing for
  // it. The first read throws, so the wait never gets to a pause and no sleeper is given.
  EXPECT_THROW(rt.block_on(outbound_wait(fetch, {"ex_1", {}, true}, "export", captured.output(), {&clock, {}, {}})),
               Error);
  EXPECT_EQ(captured.out, "");
}

}  // namespace
}  // namespace vellumtide::cli
