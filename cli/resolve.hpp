#pragma once
// Name resolution: the workspaces, projects and design systems a command
// line names by id, slug, sometimes name, or "workspace-slug/item-slug".
// Every resolver lists what the signed-in user can see and matches locally:
// exact, case-sensitive, first match in the backend's order. Failures list
// the available slugs. Nothing is cached between calls.

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/backend/convex_client.hpp"
#include "core/backend/convex_records.hpp"

namespace vellumtide::cli {

using convex_client::DesignSystemRow;
using convex_client::ProjectSummary;
using convex_client::WorkspaceSummary;

// The listings the resolvers search; errors pass through unchanged.
class Listings {
 public:
  virtual ~Listings() = default;
  virtual boost::asio::awaitable<std::vector<WorkspaceSummary>> workspaces() = 0;
  virtual boost::asio::awaitable<std::vector<ProjectSummary>> projects() = 0;
  virtual boost::asio::awaitable<std::vector<DesignSystemRow>> design_systems(std::string workspace_id) = 0;
  // One design system by id ("designSystems:get"); none when the backend
  // answers null.
  virtual boost::asio::awaitable<std::optional<DesignSystemRow>> design_system(std::string id) = 0;
};

// The listings of a backend client. The client is shared, not copied.
class ClientListings final : public Listings {
 public:
  explicit ClientListings(const convex_client::ConvexHttpClient& client) : client_(client) {}
  boost::asio::awaitable<std::vector<WorkspaceSummary>> workspaces() override;
  boost::asio::awaitable<std::vector<ProjectSummary>> projects() override;
  boost::asio::awaitable<std::vector<DesignSystemRow>> design_systems(std::string workspace_id) override;
  boost::asio::awaitable<std::optional<DesignSystemRow>> design_system(std::string id) override;

 private:
  const convex_client::ConvexHttpClient& client_;
};

// By `_id` or slug; names are not matched.
boost::asio::awaitable<WorkspaceSummary> resolve_workspace_summary(Listings& listings, std::string reference);

// By `_id`, or "workspace-slug/project-slug" split at the first slash.
boost::asio::awaitable<ProjectSummary> resolve_project_summary(Listings& listings, std::string reference);

// A project of one workspace by `_id`, slug or name, tested together
// project by project.
boost::asio::awaitable<ProjectSummary> resolve_project_in_workspace(Listings& listings, std::string workspace_id,
                                                                    std::string reference);

// A design system of one workspace by `_id` or slug.
boost::asio::awaitable<DesignSystemRow> resolve_design_system_row(Listings& listings, std::string workspace_id,
                                                                  std::string reference);

struct ResolvedDesignSystem {
  std::string workspace_label;  // the workspace's slug, or "workspace" when it is not listed
  DesignSystemRow row;
};

// "workspace/design-system" through both listings, else a design-system id.
boost::asio::awaitable<ResolvedDesignSystem> resolve_design_system(Listings& listings, std::string reference);

struct WorkspaceRef {
  std::string id;
  std::string slug;

  bool operator==(const WorkspaceRef&) const = default;
};

// How `resolve_workspace_with_slug` may ask: whether prompts are allowed,
// and a selection prompt returning the chosen entry's index (it may throw).
struct WorkspacePicker {
  bool can_prompt = false;
  std::function<std::size_t(std::string_view title, const std::vector<std::string>& entries)> select;
  std::ostream* err = nullptr;  // std::cerr when null
};

// The named workspace; without a name the only one, else the user's pick.
boost::asio::awaitable<WorkspaceRef> resolve_workspace_with_slug(Listings& listings,
                                                                 std::optional<std::string> reference,
                                                                 WorkspacePicker picker);

}  // namespace vellumtide::cli
