/*
 * Turns what a user typed for a workspace, project or design system into the matching backend row.
 * The resolvers fetch rows through a Listings, compare them in memory by exact, case-sensitive
 * equality, and return a copy of the match or throw an Error whose text suggests what to type or
 * do next. ClientListings is the Listings that asks the backend client. Design system references
 * of the form workspace/slug go through the workspace resolver first, since the second lookup
 * needs the id it yields. Nothing is cached, so each resolver call fetches its listing again.
 */
#include "cli/resolve.hpp"

#include <algorithm>
#include <iostream>
#include <utility>

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/base/shown.hpp"
#include "core/base/text.hpp"

namespace vellumtide::cli {

namespace asio = boost::asio;

namespace {

// Collects views into the rows rather than copies, so `rows` must stay alive and unchanged until
// the join is done. Rows with slugs "a" and "b" give "a, b".
template <class Row>
std::string available_slugs(const std::vector<Row>& rows) {
  std::vector<std::string_view> slugs;
  slugs.reserve(rows.size());
  for (const Row& row : rows)
    slugs.push_back(row.slug);
  return text::join(slugs, ", ");
}

// Returns a pointer into `rows`, or null when nothing matches. It is valid only while that vector
// lives unchanged, which is why the resolvers below copy the row out before their local listing is
// destroyed.
template <class Row, class Match>
const Row* find_first(const std::vector<Row>& rows, Match&& match) {
  auto it = std::find_if(rows.begin(), rows.end(), match);
  return it == rows.end() ? nullptr : &*it;
}

// Id and slug are tested together on each row, so the first row in listing order that matches
// either one wins.
const WorkspaceSummary* find_workspace(const std::vector<WorkspaceSummary>& workspaces, std::string_view reference) {
  return find_first(workspaces, [&](const WorkspaceSummary& w) { return w.id == reference || w.slug == reference; });
}

}  // namespace

// These members are coroutines that use `client_` through `this`, so the object has to outlive the
// awaitables it hands out.
asio::awaitable<std::vector<WorkspaceSummary>> ClientListings::workspaces() {
  co_return co_await client_.list_my_workspaces();
}

asio::awaitable<std::vector<ProjectSummary>> ClientListings::projects() {
  co_return co_await client_.list_accessible_projects();
}

asio::awaitable<std::vector<DesignSystemRow>> ClientListings::design_systems(std::string workspace_id) {
  co_return co_await client_.list_design_systems_for_workspace(std::move(workspace_id));
}

asio::awaitable<std::optional<DesignSystemRow>> ClientListings::design_system(std::string id) {
  json::Json args = {{"designSystemId", std::move(id)}};
  json::Json reply = co_await client_.query("designSystems:get", std::move(args));
  // A null reply means there is no such row and must be caught before parsing;
  // resolve_design_system turns the empty result into its "not found" error.
  if (reply.is_null())
    co_return std::nullopt;
  co_return context("parsing designSystems:get response",
                    [&] { return convex_client::read_design_system_row(reply); });
}

// `reference` is taken by value so that the coroutine frame owns it across the suspension below;
// `listings` is held by reference and must outlive the awaitable.
asio::awaitable<WorkspaceSummary> resolve_workspace_summary(Listings& listings, std::string reference) {
  std::vector<WorkspaceSummary> workspaces = co_await listings.workspaces();
  if (const WorkspaceSummary* found = find_workspace(workspaces, reference))
    co_return *found;
  // Handled apart because the general message would end in an empty "Available:" list.
  if (workspaces.empty()) {
    throw Error(fmt::format(
        "Workspace '{}' not found. You don't belong to any workspaces yet — create one with `vellumtide workspace "
        "create --name <name>`.",
        reference));
  }
  throw Error(fmt::format("Workspace '{}' not found. Available: {}", reference, available_slugs(workspaces)));
}

asio::awaitable<ProjectSummary> resolve_project_summary(Listings& listings, std::string reference) {
  std::vector<ProjectSummary> projects = co_await listings.projects();
  // An id match over the whole listing takes precedence over reading the reference as a slug pair.
  if (const ProjectSummary* found = find_first(projects, [&](const ProjectSummary& p) { return p.id == reference; }))
    co_return *found;
  // Splits at the first slash: "acme/site" gives "acme" and "site", while "acme/site/v2" gives
  // "acme" and "site/v2". A reference without a slash can only match as an id here, because a bare
  // project slug doesn't say which workspace it belongs to.
  if (std::size_t slash = reference.find('/'); slash != std::string::npos) {
    std::string_view workspace_slug = std::string_view(reference).substr(0, slash);
    std::string_view project_slug = std::string_view(reference).substr(slash + 1);
    const ProjectSummary* found = find_first(projects, [&](const ProjectSummary& p) {
      return p.workspace_slug == workspace_slug && p.slug == project_slug;
    });
    if (found)
      co_return *found;
  }
  throw Error(fmt::format(
      "Project '{}' not found. Use `<workspace-slug>/<project-slug>` or a project id. Run `vellumtide project list` "
      "to see available projects.",
      reference));
}

asio::awaitable<ProjectSummary> resolve_project_in_workspace(Listings& listings, std::string workspace_id,
                                                             std::string reference) {
  std::vector<ProjectSummary> projects = co_await listings.projects();
  // Dropping other workspaces' projects first keeps them from matching and also out of the
  // "Available" list and the emptiness check below.
  std::erase_if(projects, [&](const ProjectSummary& p) { return p.workspace_id != workspace_id; });
  // Id, slug and name have equal rank: the first project in listing order that matches on one of
  // them is taken.
  const ProjectSummary* found = find_first(projects, [&](const ProjectSummary& p) {
    return p.id == reference || p.slug == reference || p.name == reference;
  });
  if (found)
    co_return *found;
  if (projects.empty())
    throw Error(fmt::format("Project '{}' not found in this workspace (it has no projects yet).", reference));
  throw Error(fmt::format("Project '{}' not found in this workspace. Available: {}", reference,
                          available_slugs(projects)));
}

asio::awaitable<DesignSystemRow> resolve_design_system_row(Listings& listings, std::string workspace_id,
                                                           std::string reference) {
  std::vector<DesignSystemRow> rows = co_await listings.design_systems(std::move(workspace_id));
  const DesignSystemRow* found =
      find_first(rows, [&](const DesignSystemRow& d) { return d.id == reference || d.slug == reference; });
  if (found)
    co_return *found;
  if (rows.empty()) {
    throw Error(fmt::format(
        "Design system '{}' not found — this workspace has no design systems yet. Run `vellumtide design-system "
        "import …` or `vellumtide live register …` first.",
        reference));
  }
  throw Error(fmt::format("Design system '{}' not found in this workspace. Available: {}", reference,
                          available_slugs(rows)));
}

asio::awaitable<ResolvedDesignSystem> resolve_design_system(Listings& listings, std::string reference) {
  // With a slash, the part before it may be a workspace id or slug and the part after it a design
  // system id or slug. Without one, the whole reference is looked up as a design system id, so a
  // bare slug isn't searched for in any workspace.
  if (std::size_t slash = reference.find('/'); slash != std::string::npos) {
    WorkspaceSummary workspace = co_await resolve_workspace_summary(listings, reference.substr(0, slash));
    DesignSystemRow row = co_await resolve_design_system_row(listings, workspace.id, reference.substr(slash + 1));
    co_return ResolvedDesignSystem{.workspace_label = std::move(workspace.slug), .row = std::move(row)};
  }
  std::optional<DesignSystemRow> row = co_await listings.design_system(reference);
  if (!row)
    throw Error(fmt::format("Design system '{}' not found.", reference));

  // Only a label: a workspace listing that fails is no reason to fail.
  std::string label = "workspace";
  std::vector<WorkspaceSummary> workspaces;
  // On failure `workspaces` stays empty, no owner is found and the label remains "workspace"; the
  // same happens when the listing lacks the row's workspace.
  try {
    workspaces = co_await listings.workspaces();
  } catch (const std::exception&) {
  }
  const WorkspaceSummary* owner =
      find_first(workspaces, [&](const WorkspaceSummary& w) { return w.id == row->workspace_id; });
  if (owner)
    label = owner->slug;
  co_return ResolvedDesignSystem{.workspace_label = std::move(label), .row = std::move(*row)};
}

asio::awaitable<WorkspaceRef> resolve_workspace_with_slug(Listings& listings, std::optional<std::string> reference,
                                                          WorkspacePicker picker) {
  std::vector<WorkspaceSummary> workspaces = co_await listings.workspaces();
  if (workspaces.empty())
    throw Error("No workspaces found. Create one in the browser first, then rerun this command.");
  // An explicit reference is settled before the shortcut for a single workspace, so a mistyped one
  // fails instead of silently falling back to the only workspace.
  if (reference) {
    if (const WorkspaceSummary* found = find_workspace(workspaces, *reference))
      co_return WorkspaceRef{found->id, found->slug};
    throw Error(fmt::format("Workspace '{}' not found. Available: {}", *reference, available_slugs(workspaces)));
  }
  if (workspaces.size() == 1) {
    std::ostream& err = picker.err ? *picker.err : std::cerr;
    err << fmt::format("→ using workspace `{}` (only one)\n", text::shown(workspaces.front().slug)) << std::flush;
    co_return WorkspaceRef{workspaces.front().id, workspaces.front().slug};
  }
  // Reached only with two or more workspaces and no reference, where choosing one without asking
  // would be a guess.
  if (!picker.can_prompt || !picker.select) {
    throw Error(fmt::format(
        "--workspace is required when you belong to multiple workspaces (off-TTY or --non-interactive). Available: {}",
        available_slugs(workspaces)));
  }
  std::vector<std::string> entries;
  entries.reserve(workspaces.size());
  // Entries keep the order of `workspaces`, so the index the picker returns can be used on that
  // vector directly.
  for (const WorkspaceSummary& w : workspaces)
    entries.push_back(fmt::format("{} ({})", w.name, w.slug));
  std::size_t chosen = picker.select("Pick a workspace", entries);
  // The callback comes from the caller, so its index is checked before use: with three workspaces,
  // 0 to 2 are accepted and 3 throws.
  if (chosen >= workspaces.size())
    throw Error("the workspace prompt returned no choice");
  co_return WorkspaceRef{workspaces[chosen].id, workspaces[chosen].slug};
}

}  // namespace vellumtide::cli
