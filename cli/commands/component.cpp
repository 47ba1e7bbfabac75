// `component list|edit|revert`: a design system's components and their
// pending edits (component projects shared with the whole workspace).
#include <algorithm>

#include <fmt/format.h>

#include "cli/component_edit.hpp"
#include "cli/dispatch.hpp"
#include "cli/helpers.hpp"
#include "cli/output.hpp"
#include "cli/resolve.hpp"
#include "core/base/error.hpp"

namespace vellumtide::cli {
namespace asio = boost::asio;
using convex_client::ComponentEditRow;
using json::Json;
namespace {

// Lists a design system's components with their pending edits, reverts one such edit, and passes
// editing on to cmd_component_edit. List and revert start alike: get a signed-in client, resolve
// the design system argument, then fetch its edits. The list walks the component names declared in
// the YAML and looks up an edit for each, while revert goes by the edits alone. edit_of returns
// null without a match, otherwise a pointer into the vector it was given, so that vector must stay
// alive and unchanged while the pointer is used.
const ComponentEditRow* edit_of(const std::vector<ComponentEditRow>& edits, const std::string& component) {
  auto it = std::find_if(edits.begin(), edits.end(),
                         [&](const ComponentEditRow& edit) { return edit.component_name == component; });
  return it == edits.end() ? nullptr : &*it;
}

asio::awaitable<void> cmd_component_list(ComponentList args) {
  auto client = signed_in_client();
  ClientListings listings(client);
  ResolvedDesignSystem resolved = co_await resolve_design_system(listings, args.design_system);
  std::vector<ComponentEditRow> edits = co_await client.list_component_edits(resolved.row.id);
  std::vector<std::string> declared = declared_component_names(resolved.row.yaml);

  if (args.json) {
    json::OrderedJson rows = json::OrderedJson::array();
    // Rows follow the declared order. An edit whose component the YAML does not declare gets no
    // row.
    for (const std::string& name : declared) {
      const ComponentEditRow* edit = edit_of(edits, name);
      rows.push_back({{"component", name},
                      {"pending", edit != nullptr},
                      {"projectSlug", edit ? json::OrderedJson(edit->project_slug) : json::OrderedJson(nullptr)},
                      {"sourcePath", edit ? json::OrderedJson(edit->component_source_path) : json::OrderedJson(nullptr)}});
    }
    print_out(json_pretty(rows));
    // Returning before the empty check keeps the output parseable: with no declared components the
    // JSON form is an empty array, not the sentence below.
    co_return;
  }
  if (declared.empty()) {
    print_out(fmt::format("'{}/{}' declares no components, so there is nothing to edit. Add a `components:` block to "
                          "its YAML first.\n",
                          resolved.workspace_label, resolved.row.slug));
    co_return;
  }
  // The width is the longest name in bytes, so names of 4 and 9 bytes are both padded with a width
  // of 9.
  std::size_t width = 0;
  for (const std::string& name : declared)
    width = std::max(width, name.size());
  std::string table;
  for (const std::string& name : declared) {
    if (const ComponentEditRow* edit = edit_of(edits, name))
      table += fmt::format("{}  pending edit  {}  ({})\n", pad_right(name, width), edit->project_slug,
                           edit->component_source_path);
    else
      table += fmt::format("{}  live\n", pad_right(name, width));
  }
  // This counts every fetched edit, including those for undeclared components, so the number can
  // be higher than that of the rows marked pending.
  if (!edits.empty())
    table += fmt::format(
        "\n{} pending edit{} — shared with everyone in this workspace, and not in the repo until a handoff lands.\n",
        edits.size(), edits.size() == 1 ? "" : "s");
  print_out(table);
}

asio::awaitable<void> cmd_component_revert(ComponentRevert args) {
  auto client = signed_in_client();
  ClientListings listings(client);
  ResolvedDesignSystem resolved = co_await resolve_design_system(listings, args.design_system);
  std::vector<ComponentEditRow> edits = co_await client.list_component_edits(resolved.row.id);
  // The name is checked against the edits, not the YAML, so an edit of a component no longer
  // declared can still be reverted. A misspelt name ends here too, as a normal return with nothing
  // asked or sent.
  if (edit_of(edits, args.component) == nullptr) {
    print_out(fmt::format("'{}' has no pending edit — nothing to revert.\n", args.component));
    co_return;
  }
  std::string question = fmt::format(
      "Revert '{}' in {}/{} to Live? This deletes its component project — frames, saved versions and any comments — "
      "for EVERYONE in the workspace. Pending edits are shared, not personal.",
      args.component, resolved.workspace_label, resolved.row.slug);
  if (!confirm_destructive(question, args.yes)) {
    print_out("Aborted. Pending edit kept.\n");
    // Must not return, or control would run on into the mutation. Status 1 also sets a declined
    // revert apart from the normal return when there is nothing to revert.
    exit_with(1);
  }
  Json revert = {{"componentName", args.component}, {"designSystemId", resolved.row.id}};
  // Awaited before the message is printed, so an exception from the mutation leaves without
  // claiming success.
  co_await client.mutation("componentEdits:revertToLive", std::move(revert));
  print_out(fmt::format("Reverted '{}' to Live.\n", args.component));
}

// Fits cmd_component_edit, which also takes a checkout lookup, to the one-argument form registered
// below.
asio::awaitable<void> edit(ComponentEdit args) {
  CheckoutLookup lookup = CheckoutLookup::standard();
  co_await cmd_component_edit(std::move(args), std::move(lookup));
}

}  // namespace

void register_component_commands(Registry& registry) {
  registry.add<ComponentList>(cmd_component_list);
  registry.add<ComponentEdit>(edit);
  registry.add<ComponentRevert>(cmd_component_revert);
}

}  // namespace vellumtide::cli
