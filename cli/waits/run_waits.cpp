/*
 * Polls a run on the backend until it ends and turns the outcome into output and an exit code. The
 * terminal entry points build a fetch from the client, choose standard output and hand the wait to
 * the interrupt race; below them a thin wrapper per kind picks the success test and the printer,
 * and one shared template runs the loop. Status goes out through the JSON or text builder for that
 * kind. A success returns normally, while the other endings leave as exceptions, so code after a
 * wait runs only when the run succeeded.
 */
#include "cli/waits/run_waits.hpp"

#include <utility>

#include <fmt/format.h>

#include "cli/dispatch.hpp"
#include "cli/outbound_runs.hpp"
#include "cli/output.hpp"
#include "cli/waits/wait_interrupt.hpp"
#include "core/backend/convex_client.hpp"

namespace vellumtide::cli {
namespace asio = boost::asio;
using convex_client::JourneyImportRun;
using convex_client::OutboundRun;
using json::Json;

namespace {

// An absent value becomes JSON null instead of a missing key, so the objects built with these
// helpers keep the same keys whatever the run holds.
Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }
Json number_or_null(const std::optional<double>& number) { return number ? Json(*number) : Json(nullptr); }

// "awaiting_pick" ends the wait here but not for an outbound run. A status that is neither in this
// list nor "failed" keeps the loop polling until the limit.
bool journey_success(std::string_view status) {
  return status == "idle" || status == "done" || status == "awaiting_pick";
}
bool outbound_success(std::string_view status) { return status == "idle" || status == "done"; }

}  // namespace

// Arguments are taken by value because they must live in the coroutine frame, across suspensions
// and after the caller's own copies are gone.
template <class Run>
asio::awaitable<void> wait_for_run(RunFetch<Run> fetch, RunWaitRequest request,
                                   std::function<bool(std::string_view status)> success,
                                   std::function<void(const Run&)> print, RunOutput output, RunWaitTimings timings) {
  // A clock given in the timings is held by reference, so it must outlive the wait.
  const Clock& clock = timings.clock ? *timings.clock : system_clock();
  RunPoll poll(clock, run_wait_limit(request.timeout), timings.schedule, std::move(timings.sleeper));
  // Starts empty, so the first label read differs from it and is printed at once.
  std::optional<std::string> last_label;
  // On a terminal the current label and the time waited stay on a line
  // redrawn between reads, cleared before anything else is written; off
  // one a stamped line now and then says the wait goes on.
  StatusLine status_line(request.json ? StatusLine::Output() : output.status);
  for (;;) {
    // The limit is tested only between reads: a fetch already under way is not cut short by it,
    // and a pause that ends past the limit leads to the exit without a further read.
    if (poll.expired()) {
      if (request.json)
        output.out(json_line(Json{{"error", "timeout"}, {"runId", request.run_id}}));
      else
        output.err(fmt::format("→ timed out after {}s\n", poll.elapsed_secs()));
      // 124 is also what the timeout utility returns for an overdue command, so scripts can tell
      // it from a failed run.
      throw ExitRequest(124);
    }
    // An empty result means the run does not exist; a failed read throws instead and leaves the
    // loop with its own error.
    std::optional<Run> run = co_await fetch();
    if (!run) {
      if (request.json)
        output.out(json_line(Json{{"error", "not_found"}, {"runId", request.run_id}}));
      else
        output.err(fmt::format("→ run not found: {}\n", request.run_id));
      throw ExitRequest(3);
    }
    // The phase wins over the status when both are set: status "idle" with no phase prints "→
    // idle", but with a phase the phase text is shown. The label is for display alone; the tests
    // below look at the status.
    std::string label = run->current_phase.value_or(run->status);
    if (label != last_label && !request.json)
      output.err(fmt::format("→ {}\n", label));
    // Kept in JSON mode too, since the pause below reads it there as well.
    last_label = std::move(label);
    if (success(run->status)) {
      print(*run);
      co_return;
    }
    if (run->status == "failed") {
      // Printed before the throw, so the run's last error reaches the user ahead of the exit code.
      print(*run);
      throw ExitRequest(1);
    }
    co_await poll.pause(status_line, *last_label);
  }
}

// The template's body is in this source file, so each run type that other sources wait on needs an
// explicit instantiation here; without it they fail to link.
template asio::awaitable<void> wait_for_run<JourneyImportRun>(RunFetch<JourneyImportRun>, RunWaitRequest,
                                                                std::function<bool(std::string_view)>,
                                                                std::function<void(const JourneyImportRun&)>,
                                                                RunOutput, RunWaitTimings);
template asio::awaitable<void> wait_for_run<OutboundRun>(RunFetch<OutboundRun>, RunWaitRequest,
                                                           std::function<bool(std::string_view)>,
                                                           std::function<void(const OutboundRun&)>, RunOutput,
                                                           RunWaitTimings);
template asio::awaitable<void> wait_for_run<convex_client::DesignSystemImportRun>(
    RunFetch<convex_client::DesignSystemImportRun>, RunWaitRequest, std::function<bool(std::string_view)>,
    std::function<void(const convex_client::DesignSystemImportRun&)>, RunOutput, RunWaitTimings);

std::string interrupted_run_message(std::string_view run_id) {
  return fmt::format("Interrupted: stopped waiting for run {} (the run itself is not cancelled).\n", run_id);
}

RunOutput RunOutput::standard() {
  return RunOutput{print_out, print_err, StatusLine::standard_error()};
}

// Six keys are present in each result; the optional ones are left out when unset, unlike the
// outbound form, which writes null. Readers of this JSON must test for a key before using it.
Json journey_status_json(const JourneyImportRun& run) {
  Json out = {
      {"framework", run.framework}, {"hostKind", run.host_kind},   {"runId", run.id},
      {"status", run.status},       {"updatedAt", run.updated_at}, {"workspaceId", run.workspace_id},
  };
  if (run.current_phase)
    out["currentPhase"] = *run.current_phase;
  if (run.last_error)
    out["lastError"] = *run.last_error;
  if (run.parent_run_id)
    out["parentRunId"] = *run.parent_run_id;
  if (run.project_id)
    out["projectId"] = *run.project_id;
  if (run.targeted_journey)
    out["targetedJourney"] = {{"name", run.targeted_journey->name}, {"summary", run.targeted_journey->summary}};
  // An empty list leaves the key out instead of writing an empty array.
  if (!run.journeys.empty()) {
    Json journeys = Json::array();
    // Inside an entry the shape is fixed: a journey with no child run still has childRunId, as
    // null.
    for (const auto& journey : run.journeys)
      journeys.push_back({{"childRunId", text_or_null(journey.child_run_id)},
                          {"estStateCount", journey.est_state_count},
                          {"id", journey.id},
                          {"name", journey.name},
                          {"picked", journey.picked},
                          {"summary", journey.summary}});
    out["journeys"] = std::move(journeys);
  }
  return out;
}

std::string journey_status_text(const JourneyImportRun& run) {
  std::string text = fmt::format("Run {}\n  status: {}\n", run.id, run.status);
  if (run.current_phase)
    text += fmt::format("  phase:  {}\n", *run.current_phase);
  if (run.targeted_journey)
    text += fmt::format("  journey: {} — {}\n", run.targeted_journey->name, run.targeted_journey->summary);
  if (run.project_id)
    text += fmt::format("  project: {}\n", *run.project_id);
  if (run.last_error)
    text += fmt::format("  error:  {}\n", *run.last_error);
  if (!run.journeys.empty()) {
    text += fmt::format("  proposed journeys ({}):\n", run.journeys.size());
    // The mark follows the id directly, so id "a1", picked, with name "Login" and summary "Sign
    // in" gives "a1 ✓  Login — Sign in"; unpicked it gives "a1  Login — Sign in".
    for (const auto& journey : run.journeys)
      text += fmt::format("    {}{}  {} — {}\n", journey.id, journey.picked ? " ✓" : "", journey.name,
                          journey.summary);
  }
  return text;
}

void emit_journey_status(const JourneyImportRun& run, bool json, const RunOutput& output) {
  if (json)
    output.out(json_line(journey_status_json(run)));
  else
    output.err(journey_status_text(run));
}

// The plan's text stays out of this object; hasPlan tells only whether there is one.
Json outbound_status_json(const OutboundRun& run) {
  return {
      {"currentPhase", text_or_null(run.current_phase)},
      {"hasPlan", run.plan_markdown.has_value()},
      {"issueNumber", number_or_null(run.issue_number)},
      {"issueUrl", text_or_null(run.issue_url)},
      {"lastError", text_or_null(run.last_error)},
      {"planTitle", text_or_null(run.plan_title)},
      {"prNumber", number_or_null(run.pr_number)},
      {"prUrl", text_or_null(run.pr_url)},
      {"runId", run.id},
      {"status", run.status},
  };
}

std::string outbound_status_text(const OutboundRun& run, std::string_view kind, bool plan_to_file) {
  std::string text = fmt::format("→ {} {} ({})\n", kind, run.status, run.id);
  // At most one of these lines is shown: the issue link first, then the pull request link, then
  // the hint about the plan. A run with both links therefore prints the issue alone, though its
  // JSON has both.
  if (run.issue_url)
    text += fmt::format("→ {}\n", *run.issue_url);
  else if (run.pr_url)
    text += fmt::format("→ {}\n", *run.pr_url);
  else if (run.plan_markdown && !plan_to_file)
    text += "→ plan ready — view/copy it in the app, or re-run with --out <file>\n";
  if (run.last_error)
    text += fmt::format("→ error: {}\n", *run.last_error);
  return text;
}

void emit_outbound_status(const OutboundRun& run, std::string_view kind, bool json, const RunOutput& output,
                          bool plan_to_file) {
  if (json)
    output.out(json_line(outbound_status_json(run)));
  else
    output.err(outbound_status_text(run, kind, plan_to_file));
}

asio::awaitable<void> journey_wait(RunFetch<JourneyImportRun> fetch, RunWaitRequest request, RunOutput output,
                                   RunWaitTimings timings) {
  // Read out before the request is moved into the loop below; the printer needs it later.
  const bool json = request.json;
  auto print = [json, output](const JourneyImportRun& run) { emit_journey_status(run, json, output); };
  co_await wait_for_run<JourneyImportRun>(std::move(fetch), std::move(request), journey_success, print, output,
                                          std::move(timings));
}

asio::awaitable<void> outbound_wait(RunFetch<OutboundRun> fetch, RunWaitRequest request, std::string kind,
                                    RunOutput output, RunWaitTimings timings) {
  const bool json = request.json;
  const bool plan_to_file = request.plan_to_file;
  // Captures copies, because the printer is stored in a std::function and runs after suspensions.
  // The output is copied here and passed on as well, as the loop writes its own lines through it.
  auto print = [json, output, kind, plan_to_file](const OutboundRun& run) {
    emit_outbound_status(run, kind, json, output, plan_to_file);
  };
  co_await wait_for_run<OutboundRun>(std::move(fetch), std::move(request), outbound_success, print, output,
                                     std::move(timings));
}

asio::awaitable<void> journey_wait_for_terminal(const convex_client::ConvexHttpClient& client,
                                                RunWaitRequest request) {
  // The id is copied, since the request is moved away below and the fetch runs once per poll. The
  // client is captured by reference and must outlive the wait.
  auto fetch = [&client, id = request.run_id]() { return client.journey_get(id); };
  std::string message = interrupted_run_message(request.run_id);
  // An Asio awaitable does not start until it is awaited, so this line only binds the arguments.
  // The first read happens once stop_at_interrupt awaits it, under its watch for Ctrl-C.
  asio::awaitable<void> wait = journey_wait(fetch, std::move(request), RunOutput::standard(), RunWaitTimings{});
  co_await stop_at_interrupt(std::move(wait), std::move(message));
}

asio::awaitable<void> outbound_wait_for_terminal(const convex_client::ConvexHttpClient& client,
                                                 RunWaitRequest request, std::string kind) {
  // Worked out before the kind is moved into the wait, and kept as a flag so the fetch need not
  // hold the text.
  const bool proposal = kind == "proposal";
  auto fetch = [&client, id = request.run_id, proposal]() {
    return proposal ? client.proposal_get(id) : export_get(client, id);
  };
  // Built while the request still holds its id; after the move on the next line the id could be
  // gone.
  std::string message = interrupted_run_message(request.run_id);
  asio::awaitable<void> wait =
      outbound_wait(fetch, std::move(request), std::move(kind), RunOutput::standard(), RunWaitTimings{});
  co_await stop_at_interrupt(std::move(wait), std::move(message));
}

}  // namespace vellumtide::cli
