#pragma once
// Following journey imports, exports and proposals, which run on the
// backend's cloud workers: each wait reads the run by the run poll schedule,
// shows each new phase on standard error, prints the run once at the end
// (human text on standard error, or one JSON line on standard output) and
// ends the process itself for a failed (1), missing (3) or overdue (124) run,
// or at Ctrl-C (130).
// A read error is thrown to the calling command.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cli/waits/run_poll.hpp"
#include "core/backend/convex_records.hpp"
#include "core/base/json.hpp"

namespace vellumtide::convex_client {
class ConvexHttpClient;
}

namespace vellumtide::cli {

// Where the waits and printers write; tests capture it.
struct RunOutput {
  std::function<void(std::string_view)> out;  // standard output
  std::function<void(std::string_view)> err;  // standard error
  // The wait's progress between reads: a status line redrawn in place on a
  // terminal, stamped lines off one.
  StatusLine::Output status;
  // print_out and print_err, with standard error's progress.
  static RunOutput standard();
};

// The clock and sleeps of a wait; tests pass a fake clock.
struct RunWaitTimings {
  const Clock* clock = nullptr;  // none: the system clock
  RunPollSchedule schedule;
  RunPoll::Sleeper sleeper;  // empty: a real, cancellable sleep
};

// The run, or none when the backend has no such run.
template <class Run>
using RunFetch = std::function<boost::asio::awaitable<std::optional<Run>>()>;

// What the run of a wait is.
struct RunWaitRequest {
  std::string run_id;
  std::optional<std::uint64_t> timeout;  // seconds; none: 900; 0: no limit
  bool json = false;
  // `--out`: the plan is written to a file after the wait, so the end of
  // the wait does not suggest re-running with it.
  bool plan_to_file = false;
};

// What Ctrl-C during the wait on a run prints.
std::string interrupted_run_message(std::string_view run_id);

// The printers: the JSON forms as objects, and the whole print.
json::Json journey_status_json(const convex_client::JourneyImportRun& run);
std::string journey_status_text(const convex_client::JourneyImportRun& run);
void emit_journey_status(const convex_client::JourneyImportRun& run, bool json,
                         const RunOutput& output = RunOutput::standard());

json::Json outbound_status_json(const convex_client::OutboundRun& run);
// `kind`: "export" or "proposal", shown in the first line. `plan_to_file`:
// the plan is being written to `--out`, so no hint to re-run with it.
std::string outbound_status_text(const convex_client::OutboundRun& run, std::string_view kind,
                                 bool plan_to_file = false);
void emit_outbound_status(const convex_client::OutboundRun& run, std::string_view kind, bool json,
                          const RunOutput& output = RunOutput::standard(), bool plan_to_file = false);

// Returns when the journey run is "idle", "done" or "awaiting_pick".
boost::asio::awaitable<void> journey_wait_for_terminal(const convex_client::ConvexHttpClient& client,
                                                       RunWaitRequest request);
// Returns when the run is "idle" or "done"; `kind` "proposal" reads a
// proposal run, any other an export run.
boost::asio::awaitable<void> outbound_wait_for_terminal(const convex_client::ConvexHttpClient& client,
                                                        RunWaitRequest request, std::string kind);

// The loop of every run wait: the limit checked before each read, each new
// progress label shown (not with JSON), `print` at a `success` status or at
// "failed" (then exit 1), the run poll schedule between reads. Built for
// the journey, outbound and design-system import runs.
template <class Run>
boost::asio::awaitable<void> wait_for_run(RunFetch<Run> fetch, RunWaitRequest request,
                                          std::function<bool(std::string_view status)> success,
                                          std::function<void(const Run&)> print, RunOutput output,
                                          RunWaitTimings timings);

// The same waits over any read, output and clock.
boost::asio::awaitable<void> journey_wait(RunFetch<convex_client::JourneyImportRun> fetch, RunWaitRequest request,
                                          RunOutput output, RunWaitTimings timings);
boost::asio::awaitable<void> outbound_wait(RunFetch<convex_client::OutboundRun> fetch, RunWaitRequest request,
                                           std::string kind, RunOutput output, RunWaitTimings timings);

}  // namespace vellumtide::cli
