#pragma once
// Creating and reading the runs that hand a project to a repository:
// proposals ("proposalRuns") and exports ("exportRuns").

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/backend/convex_client.hpp"
#include "core/backend/convex_records.hpp"

namespace vellumtide::cli {

// What a proposal run is created with: the project, or one state of it, as
// a plan for a repository, landed at a destination.
struct ProposalRequest {
  std::string workspace_id;
  std::string source_project_id;
  std::optional<std::string> state_id;  // the unit is one state when set
  convex_client::AgentRepo repo;
  std::string destination;
  std::optional<std::string> team_id;
  std::optional<std::string> parent_id;
  std::optional<std::string> brief;
};

// What an export run is created with: a change request against a base branch.
struct ExportRequest {
  std::string workspace_id;
  std::string project_id;
  std::string unit;  // "single" or "feature"
  std::vector<std::string> state_ids;
  std::string repo_path;
  std::optional<std::string> host;
  std::string base_branch;
  std::optional<std::string> verify_command;
  bool allow_dependency_changes = false;
  std::optional<std::string> brief;
};

// "proposalRuns:create" and "exportRuns:create"; each returns the run id.
boost::asio::awaitable<std::string> proposal_create(const convex_client::ConvexHttpClient& client,
                                                    ProposalRequest request);
boost::asio::awaitable<std::string> export_create(const convex_client::ConvexHttpClient& client,
                                                  ExportRequest request);
// "exportRuns:getById": none when the backend has no such run.
boost::asio::awaitable<std::optional<convex_client::OutboundRun>> export_get(
    const convex_client::ConvexHttpClient& client, std::string run_id);

}  // namespace vellumtide::cli
