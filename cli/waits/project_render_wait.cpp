/*
 * Compares a project's render rows with a baseline taken at the start and ends on the first
 * difference that counts. `passes` narrows both to one state when asked; `RunPoll` supplies the
 * limit and the pauses, `StatusLine` what shows meanwhile. A fresh failing row ends the wait at
 * once, while a clean verdict needs the whole listing gone through, so one fresh failure outweighs
 * the clean reports beside it.
 */
#include "cli/waits/project_render_wait.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

namespace vellumtide::cli::wait {
namespace asio = boost::asio;
using RenderKind = ProjectRenderOutcome::Kind;

namespace {

bool passes(const StateRenderStatusRow& row, const std::optional<std::string>& state) {
  return !state || row.state_id == *state;
}

bool erroring(const StateRenderStatusRow& row) { return row.parse_error || row.runtime_error; }

}  // namespace

asio::awaitable<ProjectRenderOutcome> wait_for_project_render(const RowsFetcher& fetch_rows, const Clock& clock,
                                                              std::optional<std::chrono::seconds> limit,
                                                              const std::optional<std::string>& state,
                                                              const std::function<void(const std::string&)>& progress,
                                                              StatusLine::Output status, RunPoll::Sleeper sleeper) {
  auto say = [&](const std::string& line) {
    if (progress)
      progress(line);
  };
  // Started before the baseline is read, so that read counts towards the limit.
  RunPoll poll(clock, limit, {}, std::move(sleeper));
  StatusLine status_line(std::move(status));
  const std::string watched =
      state ? fmt::format("waiting for a report on state `{}`", *state) : std::string("waiting for a render report");
  // A later row of one state replaces an earlier one.
  std::map<std::string, double> baseline;
  for (const auto& row : co_await fetch_rows())
    if (passes(row, state))
      baseline[row.state_id] = row.reported_at;

  bool announced = false;
  while (true) {
    if (poll.expired())
      co_return ProjectRenderOutcome{.kind = RenderKind::TimedOut};
    std::vector<StateRenderStatusRow> rows = co_await fetch_rows();
    bool any_fresh = false;
    std::set<std::string> listed;
    for (const auto& row : rows) {
      // Recorded before the filter and the freshness check, so `vanished` means absent from the
      // listing, not merely unchanged.
      listed.insert(row.state_id);
      if (!passes(row, state))
        continue;
      // With a baseline of 100, a row at 100 is old and one at 150 fresh; a state not in the
      // baseline is fresh whatever time it carries.
      auto seen = baseline.find(row.state_id);
      // NaN is never greater, so never fresh.
      bool fresh = seen == baseline.end() || row.reported_at > seen->second;
      if (!fresh)
        continue;
      // Only fresh rows get here: an error already reported at the start does not fail the wait.
      if (erroring(row)) {
        ProjectRenderFailure failure{.state_id = row.state_id,
                                     .parse_error = row.parse_error ? std::optional(row.parse_error->message)
                                                                    : std::nullopt,
                                     .runtime_error = row.runtime_error};
        std::string lines = fmt::format("✗ state `{}`: failed\n", failure.state_id);
        if (failure.parse_error)
          lines += fmt::format("  parse: {}\n", *failure.parse_error);
        if (failure.runtime_error)
          lines += fmt::format("  runtime: {}\n", failure.runtime_error->message);
        say(lines);
        co_return ProjectRenderOutcome{.kind = RenderKind::Failed, .failure = std::move(failure)};
      }
      any_fresh = true;
    }
    // A state deleted meanwhile has nothing left to fail.
    bool vanished = std::any_of(baseline.begin(), baseline.end(),
                                [&](const auto& entry) { return listed.count(entry.first) == 0; });
    // One fresh clean row is enough, even if other states have not reported again.
    if (any_fresh || vanished) {
      say(fmt::format("✓ {}: clean\n", state.value_or("(project)")));
      co_return ProjectRenderOutcome{.kind = RenderKind::Clean};
    }
    // The time is the one `expired` measured at the head of the pass, before the read.
    if (!announced && poll.elapsed() > std::chrono::seconds{1}) {
      say("→ waiting for daemon or browser to surface state-render signal…\n");
      announced = true;
    }
    co_await poll.pause(status_line, watched);
  }
}

}  // namespace vellumtide::cli::wait
