/*
 * Starts proposal and export runs on the backend and reads an export run back. Each function
 * builds a JSON argument object, awaits one call on the client and checks the reply. Requests are
 * taken by value, so they stay alive while the coroutine is suspended; the client is a reference
 * and must outlive the await.
 */
#include "cli/outbound_runs.hpp"

#include <fmt/format.h>

#include "core/base/error.hpp"

namespace vellumtide::cli {
namespace asio = boost::asio;
using json::Json;
namespace {

// A reply that is not an object, lacks runId or holds a non-string there throws an error naming
// the called function, so callers never get a made-up id.
std::string created_run_id(const Json& reply, std::string_view path) {
  if (reply.is_object()) {
    if (auto it = reply.find("runId"); it != reply.end() && it->is_string())
      return it->get<std::string>();
  }
  throw Error(fmt::format("{} did not return runId", path));
}

}  // namespace

asio::awaitable<std::string> proposal_create(const convex_client::ConvexHttpClient& client, ProposalRequest request) {
  Json args = {
      {"workspaceId", std::move(request.workspace_id)},
      {"sourceProjectId", std::move(request.source_project_id)},
      {"exportUnit", request.state_id ? Json{{"kind", "state"}, {"stateId", *request.state_id}}
                                      : Json{{"kind", "project"}}},
      {"repoSource", convex_client::build_repo_source(request.repo.repo, request.repo.host, request.repo.ref)},
      {"destination", convex_client::build_destination(request.destination, request.team_id, request.parent_id)},
  };
  // Optional fields are added only when present; the key is left out rather than sent as null.
  if (request.brief)
    args["brief"] = std::move(*request.brief);
  Json reply = co_await client.mutation("proposalRuns:create", std::move(args));
  co_return created_run_id(reply, "proposalRuns:create");
}

asio::awaitable<std::string> export_create(const convex_client::ConvexHttpClient& client, ExportRequest request) {
  auto [target_repo, git_source] = convex_client::build_export_target(request.repo_path, request.host);
  Json args = {
      {"workspaceId", std::move(request.workspace_id)},
      {"projectId", std::move(request.project_id)},
      {"exportUnit", request.unit},
      {"targetRepo", std::move(target_repo)},
      {"baseBranch", std::move(request.base_branch)},
  };
  // State ids go along only for the "single" unit; for other units a filled list is ignored. The
  // unit is read again here, which is why it was copied and not moved into args above.
  if (request.unit == "single" && !request.state_ids.empty())
    args["selectedStateIds"] = std::move(request.state_ids);
  if (git_source)
    args["gitSource"] = std::move(*git_source);
  // One command is wrapped in a list: "npm test" is sent as ["npm test"].
  if (request.verify_command)
    args["verifyCommands"] = Json::array({std::move(*request.verify_command)});
  if (request.allow_dependency_changes)
    args["allowDependencyChanges"] = true;
  if (request.brief)
    args["brief"] = std::move(*request.brief);
  Json reply = co_await client.mutation("exportRuns:create", std::move(args));
  co_return created_run_id(reply, "exportRuns:create");
}

asio::awaitable<std::optional<convex_client::OutboundRun>> export_get(const convex_client::ConvexHttpClient& client,
                                                                      std::string run_id) {
  Json args = {{"runId", std::move(run_id)}};
  Json reply = co_await client.query("exportRuns:getById", std::move(args));
  // A null reply means no run to report and must be caught before the parser, whose failures are
  // errors.
  if (reply.is_null())
    co_return std::nullopt;
  co_return context("parsing exportRuns:getById", [&] { return convex_client::read_outbound_run(reply); });
}

}  // namespace vellumtide::cli
