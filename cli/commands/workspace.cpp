// `workspace create|list|rename|rm`.
#include <algorithm>

#include <fmt/format.h>

#include "cli/dispatch.hpp"
#include "cli/helpers.hpp"
#include "cli/output.hpp"
#include "cli/resolve.hpp"
#include "core/base/error.hpp"
#include "core/base/text.hpp"

namespace vellumtide::cli {
namespace asio = boost::asio;
namespace {

// The last column takes free text of any length and is not padded, so a long name cannot push
// other columns out of line.
std::string workspace_row(std::string_view id, std::string_view slug, std::string_view rest) {
  return fmt::format("{} {} {}\n", pad_right(id, 28), pad_right(slug, 20), rest);
}

asio::awaitable<void> cmd_workspace_create(WorkspaceCreate args) {
  std::string name = required_name(args.name);
  auto client = signed_in_client();
  json::Json create_args = {{"name", name}};
  json::Json id = co_await client.mutation("workspaces:create", std::move(create_args));
  // The reply must be a bare string. The later reads of the id as a string depend on this check,
  // and the error shows the reply that was received instead.
  if (!id.is_string())
    throw Error(fmt::format("workspaces:create: expected string id, got {}", text::trim(json_line(id))));

  // The slug comes from the listing; without it the short form is enough.
  std::optional<WorkspaceSummary> created;
  std::vector<WorkspaceSummary> workspaces;
  // The workspace already exists at this point, so a failed listing is swallowed. Letting it
  // through would report an error for a create that succeeded and invite the user to run it again.
  try {
    workspaces = co_await client.list_my_workspaces();
  } catch (const std::exception&) {
  }
  for (WorkspaceSummary& workspace : workspaces) {
    // Matching is by id, the value the backend just returned, so another workspace with the same
    // name cannot be picked up by mistake.
    if (workspace.id == id.get<std::string>()) {
      // Moving out of the list is fine because the loop stops here and the list is not read again.
      created = std::move(workspace);
      break;
    }
  }
  if (created) {
    print_out(fmt::format("Created workspace '{}' (slug: {}, id: {}).\n", created->name, created->slug, created->id));
  } else {
    print_out(fmt::format("Created workspace '{}' (id: {}).\n", name, id.get<std::string>()));
  }
}

asio::awaitable<void> cmd_workspace_list(WorkspaceList) {
  auto client = signed_in_client();
  std::vector<WorkspaceSummary> workspaces = co_await client.list_my_workspaces();
  // An empty account gets a hint on how to create a workspace instead of a table with only a
  // header.
  if (workspaces.empty()) {
    print_out("No workspaces found. Create one with `vellumtide workspace create --name <name>`.\n");
    co_return;
  }
  std::string table = workspace_row("ID", "SLUG", "NAME");
  for (const WorkspaceSummary& w : workspaces)
    table += workspace_row(w.id, w.slug, fmt::format("{} ({})", w.name, w.role));
  print_out(table);
}

asio::awaitable<void> cmd_workspace_rename(WorkspaceRename args) {
  std::string name = required_name(args.name);
  auto client = signed_in_client();
  ClientListings listings(client);
  WorkspaceSummary workspace = co_await resolve_workspace_summary(listings, args.workspace);
  json::Json rename_args = {{"workspaceId", workspace.id}, {"name", name}};
  co_await client.mutation("workspaces:rename", std::move(rename_args));
  // The resolved summary was read before the mutation, so it still holds the old name for the left
  // side of the arrow.
  print_out(fmt::format("Renamed workspace '{}' → '{}'.\n", workspace.name, name));
}

asio::awaitable<void> cmd_workspace_rm(WorkspaceRm args) {
  auto client = signed_in_client();
  ClientListings listings(client);
  WorkspaceSummary workspace = co_await resolve_workspace_summary(listings, args.workspace);

  // A listing that fails leaves the count unknown: the question says so
  // rather than promising that nothing will be lost.
  std::optional<std::size_t> projects;
  try {
    std::vector<ProjectSummary> all = co_await client.list_accessible_projects();
    // The listing covers the projects this user can reach in any workspace, so it is filtered by
    // workspace id before counting.
    projects = static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const ProjectSummary& p) { return p.workspace_id == workspace.id; }));
  } catch (const std::exception&) {
  }
  std::string count = projects ? std::to_string(*projects) : std::string("an unknown number of");
  std::string question = fmt::format(
      "Delete workspace '{}' (slug: {})? This will permanently remove {} project(s), all design systems, snapshots, "
      "comments, and members. Cannot be undone.",
      workspace.name, workspace.slug, count);
  // Unlike a declined token revocation, declining here exits with code 1, so a script can tell
  // that the workspace is still there. The message is printed before the throw.
  if (!confirm_destructive(question, args.yes)) {
    print_out("Aborted. Workspace not deleted.\n");
    throw ExitRequest(1);
  }
  json::Json remove_args = {{"workspaceId", workspace.id}};
  co_await client.mutation("workspaces:remove", std::move(remove_args));
  // The name and slug come from the summary fetched before the removal, so no further lookup of
  // the deleted workspace is needed.
  std::string done = fmt::format("Deleted workspace '{}' (slug: {}).\n", workspace.name, workspace.slug);
  // An unknown count is treated as 0 here, so the note about files on disk appears only when at
  // least one project was counted.
  if (projects.value_or(0) > 0)
    done += fmt::format("Sync daemon will remove {}/* from disk on next pass.\n", workspace.slug);
  print_out(done);
}

}  // namespace

void register_workspace_commands(Registry& registry) {
  registry.add<WorkspaceCreate>(cmd_workspace_create);
  registry.add<WorkspaceList>(cmd_workspace_list);
  registry.add<WorkspaceRename>(cmd_workspace_rename);
  registry.add<WorkspaceRm>(cmd_workspace_rm);
}

}  // namespace vellumtide::cli
