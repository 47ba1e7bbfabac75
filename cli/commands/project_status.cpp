// `project status`: the render status the backend holds for a project's
// states, once, or with `--wait` until a fresh report gives a verdict.
#include <unistd.h>

#include <fmt/format.h>

#include "cli/dispatch.hpp"
#include "cli/helpers.hpp"
#include "cli/output.hpp"
#include "cli/resolve.hpp"
#include "cli/waits/project_render_wait.hpp"
#include "cli/waits/wait_interrupt.hpp"
#include "core/backend/convex_client.hpp"

namespace vellumtide::cli {
namespace asio = boost::asio;
using convex_client::StateRenderStatusRow;
using wait::ProjectRenderFailure;
using wait::ProjectRenderOutcome;

namespace {

// Gives an empty string when neither error is set. The snapshot and the failed verdict both use
// it, so errors look the same in either.
std::string error_lines(const std::optional<std::string>& parse, const std::optional<std::string>& runtime) {
  std::string out;
  if (parse)
    out += fmt::format("  parse: {}\n", *parse);
  if (runtime)
    out += fmt::format("  runtime: {}\n", *runtime);
  return out;
}

// The human snapshot: each erroring row, or the line that says none is.
std::string render_status_snapshot(const std::vector<StateRenderStatusRow>& rows,
                                   const std::optional<std::string>& state) {
  std::string out;
  for (const auto& row : rows) {
    // A row is skipped when it has no error of either kind, or when another state was asked for.
    // What gets past has at least one error, so a non-empty `out` below means an error was found.
    if ((!row.parse_error && !row.runtime_error) || (state && row.state_id != *state))
      continue;
    out += fmt::format("state `{}`:\n", row.state_id);
    out += error_lines(row.parse_error ? std::optional(row.parse_error->message) : std::nullopt,
                       row.runtime_error ? std::optional(row.runtime_error->message) : std::nullopt);
    if (row.runtime_error && row.runtime_error->hint_title)
      out += fmt::format("    {}\n", *row.runtime_error->hint_title);
  }
  if (!out.empty())
    return out;
  // Also the answer when the backend has no row for that state, which is why it says "observed"
  // and not that the state renders.
  if (state)
    return fmt::format("state `{}`: no errors observed.\n", *state);
  if (rows.empty())
    return "No state-render rows observed yet. Open the project in the editor or save a state file to surface "
           "daemon-side parse status.\n";
  // Reached when there are rows and none has an error, so the count covers them all: three rows
  // give `(3 rows)`.
  return fmt::format("All observed states are clean ({} rows).\n", rows.size());
}

asio::awaitable<void> snapshot(const convex_client::ConvexHttpClient& client, const std::string& project_id,
                               const ProjectStatus& args) {
  auto list = co_await client.list_state_render_status_for_project(project_id, std::nullopt);
  // The human text has no use for presence, so it returns before the second query is made.
  if (!args.json) {
    print_out(render_status_snapshot(list.rows, args.state));
    co_return;
  }
  // Stays false when the query throws, so the rows are still printed; JSON readers can't tell a
  // failed query from an absent editor.
  bool fresh = false;
  try {
    fresh = co_await client.project_has_fresh_presence(project_id);
  } catch (const std::exception&) {
    // A failed presence query reads as no presence.
  }
  print_out(json_line(json::Json{{"hasFreshPresence", fresh},
                                 {"projectId", project_id},
                                 {"rows", convex_client::render_status_rows_json(list.rows, args.state)}}));
}

json::Json failure_json(const std::string& project_id, const ProjectRenderFailure& failure) {
  json::Json runtime = nullptr;
  // Binds to the optional itself, so the block is skipped and `runtimeError` stays null when there
  // was no runtime error.
  if (const auto& error = failure.runtime_error) {
    runtime = {{"hintTitle", error->hint_title ? json::Json(*error->hint_title) : json::Json(nullptr)},
               {"message", error->message}};
  }
  return {{"outcome", "failed"},
          {"parseError", failure.parse_error ? json::Json(*failure.parse_error) : json::Json(nullptr)},
          {"projectId", project_id},
          {"runtimeError", std::move(runtime)},
          {"stateId", failure.state_id}};
}

std::string timeout_message(const std::string& reference) {
  return fmt::format(
      "Timed out waiting for state-render signal on project `{0}`. `--wait` blocks for a FRESH report, so a project "
      "nobody has edited produces nothing to wait for.\n\nThe static check is in `<project>/_status.md` regardless — "
      "the daemon rewrites it after every save. To render every state headlessly and see what throws, run "
      "`vellumtide project check {0}`. To make this verb report, open the project in a browser or save a state file "
      "to nudge the daemon.\n",
      reference);
}

asio::awaitable<void> wait_for_verdict(const convex_client::ConvexHttpClient& client, const std::string& project_id,
                                       const ProjectStatus& args) {
  const bool progress = !args.json && ::isatty(STDIN_FILENO) == 1;
  // This lambda is a coroutine that captures by reference, so the lambda and what it refers to
  // must outlive each fetch. Keeping it as a local does that, since this frame stays suspended
  // until the wait returns.
  wait::RowsFetcher fetch = [&]() -> asio::awaitable<std::vector<StateRenderStatusRow>> {
    co_return (co_await client.list_state_render_status_for_project(project_id, std::nullopt)).rows;
  };
  // Left empty when progress is off. Calling an empty std::function throws std::bad_function_call,
  // so the wait has to test it before use.
  std::function<void(const std::string&)> say;
  if (progress)
    say = [](const std::string& line) { print_err(line); };
  StatusLine::Output status = progress ? StatusLine::standard_error() : StatusLine::Output();
  RunPoll::Sleeper sleeper;
  // No separate limit for a first signal here.
  ProjectRenderOutcome outcome = co_await wait::wait_for_project_render(
      fetch, system_clock(), build_wait_limits(args.timeout).overall, args.state, say, std::move(status),
      std::move(sleeper));
  // The exit statuses are 0 for clean, 1 for failed and 124 for a timeout, the last as the
  // `timeout` utility does. The cases have no break: exit_with and exit_with_json must leave the
  // function, or Clean would run on into Failed and read a failure that need not be there.
  switch (outcome.kind) {
    case ProjectRenderOutcome::Kind::Clean:
      if (args.json)
        exit_with_json({{"outcome", "ok"},
                        {"projectId", project_id},
                        {"state", args.state ? json::Json(*args.state) : json::Json(nullptr)}},
                       0);
      exit_with(0);
    case ProjectRenderOutcome::Kind::Failed: {
      // Dereferenced without a test, so an outcome of kind Failed must come with its failure set.
      const ProjectRenderFailure& failure = *outcome.failure;
      if (args.json)
        exit_with_json(failure_json(project_id, failure), 1);
      // Printed just for runs without progress output, where `say` was empty and the verdict has
      // not been shown in any other way.
      if (!progress)
        print_out(fmt::format("state `{}`: failed.\n", failure.state_id) +
                  error_lines(failure.parse_error, failure.runtime_error
                                                       ? std::optional(failure.runtime_error->message)
                                                       : std::nullopt));
      exit_with(1);
    }
    case ProjectRenderOutcome::Kind::TimedOut:
      if (args.json)
        exit_with_json({{"outcome", "timeout"}, {"projectId", project_id}}, 124);
      print_err(timeout_message(args.project));
      exit_with(124);
  }
}

asio::awaitable<void> cmd_project_status(ProjectStatus args) {
  auto client = signed_in_client();
  ClientListings listings(client);
  auto project = co_await resolve_project_summary(listings, args.project);
  if (!args.wait) {
    co_await snapshot(client, project.id, args);
    co_return;
  }
  std::string message = fmt::format("Interrupted: stopped waiting for a render report on `{}`.\n", args.project);
  // wait_for_verdict takes references to the client, the project id and the arguments. They live
  // in this coroutine's frame, which lasts until the wait ends. An asio awaitable doesn't start
  // until it is awaited, so nothing is polled before stop_at_interrupt takes it over.
  asio::awaitable<void> wait = wait_for_verdict(client, project.id, args);
  co_await stop_at_interrupt(std::move(wait), std::move(message));
}

}  // namespace

void register_project_status(Registry& registry) { registry.add<ProjectStatus>(cmd_project_status); }

}  // namespace vellumtide::cli
