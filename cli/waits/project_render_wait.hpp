#pragma once
// The wait of `project status --wait`: polls a project's state-render rows
// until a report newer than the ones present at the start arrives, and
// turns it into a verdict. A project nobody edits reports nothing new, so
// such a wait ends by its time limit. Used by one task.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/waits/run_poll.hpp"
#include "core/backend/convex_records.hpp"
#include "core/base/clock.hpp"

namespace vellumtide::cli::wait {

using convex_client::StateRenderRuntimeError;
using convex_client::StateRenderStatusRow;

// The failing report that ends a wait.
struct ProjectRenderFailure {
  std::string state_id;
  std::optional<std::string> parse_error;
  std::optional<StateRenderRuntimeError> runtime_error;
};

struct ProjectRenderOutcome {
  enum class Kind { Clean, Failed, TimedOut };
  Kind kind;
  std::optional<ProjectRenderFailure> failure;  // Failed
};

using RowsFetcher = std::function<boost::asio::awaitable<std::vector<StateRenderStatusRow>>()>;

// Polls until a verdict; a failed listing is thrown. `progress`, when set,
// receives the lines shown on a terminal; `status`, when set, keeps a
// status line between reads.
boost::asio::awaitable<ProjectRenderOutcome> wait_for_project_render(
    const RowsFetcher& fetch_rows, const Clock& clock, std::optional<std::chrono::seconds> limit,
    const std::optional<std::string>& state, const std::function<void(const std::string&)>& progress,
    StatusLine::Output status, RunPoll::Sleeper sleeper);

}  // namespace vellumtide::cli::wait
