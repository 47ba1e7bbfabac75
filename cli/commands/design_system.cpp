/*
 * Handles the design-system commands against the backend: create, list, rename, delete, connect a
 * component source, and report preview state. Where a command has checks that need no network,
 * they come before the sign-in; then the user's arguments are resolved to backend rows, and only
 * after that is a change sent. State on this machine follows the backend call: a pull is requested
 * after a create, a live-source registration is dropped after a delete, and a folder binding is
 * written after a connect. Names and slugs from the backend go through shown_name before they
 * reach terminal text, while ids in requests and slugs in JSON output stay raw.
 */
#include "cli/commands/design_system.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "cli/dispatch.hpp"
#include "cli/helpers.hpp"
#include "cli/live_settings.hpp"
#include "cli/output.hpp"
#include "cli/resolve.hpp"
#include "cli/run_args.hpp"
#include "core/backend/convex_records.hpp"
#include "core/base/build_settings.hpp"
#include "core/base/error.hpp"
#include "core/base/shown.hpp"
#include "core/base/text.hpp"
#include "core/base/trimmed.hpp"
#include "core/checks/design_system_templates.hpp"
#include "core/live_source/manage.hpp"
#include "core/live_source/registry.hpp"
#include "core/state/folder_claims.hpp"
#include "core/state/folder_sources.hpp"
#include "core/state/settings.hpp"
#include "core/sync/sync_host.hpp"
#include "core/sync/workspace_watcher.hpp"

namespace vellumtide::cli {
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace templates = design_system_templates;
using json::Json;
namespace {

// A name or slug from the backend on one line of a message, whole.
std::string shown_name(std::string_view value) { return text::shown(value, value.size()); }

// For messages only, since both halves have been through shown_name; lookups and JSON output use
// the raw slugs. "acme" and "ui" give "acme/ui".
std::string qualified_slug(std::string_view workspace_slug, std::string_view slug) {
  return shown_name(workspace_slug) + "/" + shown_name(slug);
}

// Returns the trimmed value, so " a.css " comes back as "a.css". A flag given as blanks counts as
// missing: "  " for --stylesheet throws "--stylesheet is required for --from css".
std::string required_for(std::string_view flag, const std::optional<std::string>& value, std::string_view from) {
  std::optional<std::string> given = text::trimmed_or_none(value);
  if (!given)
    throw Error(fmt::format("{} is required for --from {}", flag, from));
  return *given;
}

// Components are tested for emptiness here because ensure_unset handles the single-value flags.
void ensure_no_components(const DsCreate& args) {
  if (!args.components.empty())
    throw Error("--component is only valid with --from css");
}

}  // namespace

std::string starter_yaml(const DsCreate& args, std::string_view name, std::string_view framework) {
  // The order of checks inside an arm decides which message the user gets when several flags are
  // wrong: required flags are tested before refused ones.
  switch (args.from) {
    case DsTemplateArg::Css: {
      std::string stylesheet = required_for("--stylesheet", args.stylesheet, "css");
      ensure_unset("--package", args.package);
      ensure_unset("--version", args.version);
      return templates::css_template(stylesheet, args.components, name, framework);
    }
    // With --from npm, a --stylesheet and no --package, the error is about the missing --package,
    // because the stylesheet check is reached only once both required values are present.
    case DsTemplateArg::Npm: {
      std::string package = required_for("--package", args.package, "npm");
      std::string version = required_for("--version", args.version, "npm");
      ensure_unset("--stylesheet", args.stylesheet);
      ensure_no_components(args);
      return templates::npm_template(package, version, name, framework);
    }
    // Leaves the switch instead of returning inside it, so the function still ends in a return for
    // a value outside the named cases.
    case DsTemplateArg::None:
      break;
  }
  // Without a template source none of the source flags has a use, so each one given is an error
  // rather than being dropped silently.
  ensure_unset("--package", args.package);
  ensure_unset("--version", args.version);
  ensure_unset("--stylesheet", args.stylesheet);
  ensure_no_components(args);
  return templates::none_template(name, framework);
}

namespace {

// The arguments are taken by value so that they live in the coroutine's own frame; a reference
// could dangle once the handler suspends at a co_await.
asio::awaitable<void> cmd_design_system_create(DsCreate args) {
  std::string name = required_name(args.name);
  // The prompt, when there is one, comes before the template checks.
  std::string framework =
      live_settings::resolve_framework(live_settings::Prompting::for_process(false), args.framework);
  // Built before the sign-in, so a wrong flag combination throws before any request is made and
  // nothing is left half created.
  std::string yaml = starter_yaml(args, name, framework);

  auto client = signed_in_client();
  ClientListings listings(client);
  WorkspaceSummary workspace = co_await resolve_workspace_summary(listings, args.workspace);
  // The backend takes react when no framework is sent.
  std::optional<std::string> sent_framework;
  if (framework == "vue")
    sent_framework = framework;
  // These empties are named locals rather than temporaries in the call, because g++ 12 frees
  // temporaries built in a co_await's arguments twice.
  std::optional<std::string> no_slug;
  std::optional<std::string> no_folder;
  convex_client::DesignSystemCreated created =
      co_await client.create_design_system(workspace.id, name, yaml, sent_framework, no_slug, no_folder);
  // The slug is read from the reply: none was sent, so only the backend knows which one the new
  // design system got.
  print_out(fmt::format("Created design system '{}' in workspace '{}' (slug: {}, id: {}).\n", name,
                        shown_name(workspace.slug), qualified_slug(workspace.slug, created.slug),
                        shown_name(created.id)));
  // A sync of this machine's folder shows it now, not after its poll's
  // back-off (up to 90 s).
  std::optional<fs::path> sync_folder = settings::load_sync_folder();
  // The workspace slug becomes part of a folder path, so one that folder_name_problem objects to
  // is never used for it. Having no sync folder, or such a slug, only skips the request for a
  // pull; the creation already stands.
  if (sync_folder && !folder_claims::folder_name_problem(workspace.slug))
    workspace_watcher::ask_for_pull(sync_host::design_system_folder(*sync_folder, workspace.slug));
}

// Keeps the workspace slug beside the row, because the listing merges rows of several workspaces
// and both sorts and prints by that slug.
struct ListedDesignSystem {
  std::string workspace_slug;
  DesignSystemRow row;
};

// One line per row, sorted by workspace slug then slug; widths in bytes.
std::string design_system_table(std::vector<ListedDesignSystem> listed) {
  // Compares the raw slugs, not their shown form. "a/z" sorts before "b/a" because the workspace
  // decides first, and rows equal in both keep the order they were listed in.
  std::stable_sort(listed.begin(), listed.end(), [](const ListedDesignSystem& a, const ListedDesignSystem& b) {
    if (a.workspace_slug != b.workspace_slug)
      return a.workspace_slug < b.workspace_slug;
    return a.row.slug < b.row.slug;
  });
  // The shown texts are kept from this first pass, so the widths are measured on exactly the
  // strings the second pass prints. cells and listed share their indexes, so neither may be
  // reordered between the two passes.
  std::vector<std::pair<std::string, std::string>> cells;
  std::size_t slug_width = 0;
  std::size_t name_width = 0;
  for (const ListedDesignSystem& item : listed) {
    // slug and name refer into the vector's newest element, so they are good only until the next
    // emplace_back, which may move the elements.
    auto& [slug, name] = cells.emplace_back(qualified_slug(item.workspace_slug, item.row.slug),
                                            shown_name(item.row.name));
    slug_width = std::max(slug_width, slug.size());
    name_width = std::max(name_width, name.size());
  }
  std::string table;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    // With slugs "a/ui" (4 bytes) and "acme/core" (9 bytes), the first is padded to 9 so that the
    // names line up. A row that is not built in leaves the last column empty.
    const std::optional<std::string>& builtin = listed[i].row.builtin_key;
    table += fmt::format("{}  {}  {}\n", pad_right(cells[i].first, slug_width), pad_right(cells[i].second, name_width),
                         builtin ? fmt::format("(builtin: {})", shown_name(*builtin)) : std::string());
  }
  return table;
}

asio::awaitable<void> cmd_design_system_list(DsList args) {
  auto client = signed_in_client();
  std::vector<WorkspaceSummary> workspaces;
  // Both arms fill the same vector, so one named workspace takes the same path below as the full
  // list does.
  if (args.workspace) {
    ClientListings listings(client);
    WorkspaceSummary workspace = co_await resolve_workspace_summary(listings, *args.workspace);
    workspaces.push_back(std::move(workspace));
  } else {
    workspaces = co_await client.list_my_workspaces();
  }
  if (workspaces.empty()) {
    print_out("No workspaces found.\n");
    co_return;
  }
  std::vector<ListedDesignSystem> listed;
  for (const WorkspaceSummary& workspace : workspaces) {
    // A workspace whose listing fails is left out without a word.
    std::vector<DesignSystemRow> rows;
    // A failure of the awaited call is thrown again at the co_await, inside this try, so it costs
    // one workspace and not the whole listing. rows is declared outside because it is read after
    // the try.
    try {
      rows = co_await client.list_design_systems_for_workspace(workspace.id);
    } catch (const std::exception&) {
      continue;
    }
    // The rows can be moved out because the vector is dropped after this loop, but the slug has to
    // be copied for each row.
    for (DesignSystemRow& row : rows)
      listed.push_back({workspace.slug, std::move(row)});
  }
  if (listed.empty()) {
    print_out(
        "No design systems found. Use `vellumtide design-system create …`, `vellumtide design-system import …`, or "
        "`vellumtide live register …` to add one.\n");
    co_return;
  }
  print_out(design_system_table(std::move(listed)));
}

asio::awaitable<void> cmd_design_system_rename(DsRename args) {
  std::string name = required_name(args.name);
  auto client = signed_in_client();
  ClientListings listings(client);
  ResolvedDesignSystem resolved = co_await resolve_design_system(listings, args.design_system);
  // Only the name is filled in; the empty no_yaml means this update carries no new YAML. The old
  // name in the message comes from the row that was resolved before the update.
  std::optional<std::string> new_name = name;
  std::optional<std::string> no_yaml;
  co_await client.update_design_system(resolved.row.id, new_name, no_yaml);
  print_out(fmt::format("Renamed design system '{}' → '{}' (in workspace '{}').\n", shown_name(resolved.row.name), name,
                        shown_name(resolved.workspace_label)));
}

// Best effort after the backend deletion: this machine's registration of the
// design system as a live source, if it has one, goes with it. Nothing here
// changes the command's outcome.
void tear_down_live_source(const ResolvedDesignSystem& resolved) {
  const DesignSystemRow& row = resolved.row;
  // Declared outside the try so the entries outlive it. If the registry can't be read there is no
  // telling whether a registration exists, so the function returns without a message.
  std::vector<live_source::registry::RegistryEntry> entries;
  try {
    entries = live_source::registry::for_workspace(row.workspace_id);
  } catch (const std::exception&) {
    return;
  }
  // The registry was asked for the whole workspace, so the slug still has to match. A design
  // system that was never registered on this machine ends here silently.
  if (std::none_of(entries.begin(), entries.end(), [&](const auto& entry) { return entry.slug == row.slug; }))
    return;
  const std::string qualified = qualified_slug(resolved.workspace_label, row.slug);
  live_source::manage::UnregisterLocalOutcome outcome;
  // There are three endings: an exception means the teardown did not complete, a sidecar_error
  // means the registry entry is gone but the repo's sidecar was not updated, and otherwise both
  // are done. The first two go to the error stream as notes and are not rethrown, since the
  // backend deletion has already happened.
  try {
    outcome = live_source::manage::unregister_live(row.workspace_id, row.slug, /*keep_sidecar=*/false);
  } catch (const std::exception& e) {
    print_err(fmt::format("Note: live-source teardown for {} did not complete: {}\n", qualified, format_chain(e)));
    return;
  }
  if (outcome.sidecar_error) {
    print_err(fmt::format("Note: cleared the live-source registry entry, but updating the repo sidecar failed: {}\n",
                          *outcome.sidecar_error));
    return;
  }
  print_out(fmt::format("Removed live-source registration for {} (registry + sidecar).\n", qualified));
}

asio::awaitable<void> cmd_design_system_rm(DsRm args) {
  auto client = signed_in_client();
  ClientListings listings(client);
  ResolvedDesignSystem resolved = co_await resolve_design_system(listings, args.design_system);
  // The shown forms are made once and used in the question and the report alike; the request below
  // sends the raw id.
  const std::string workspace_slug = shown_name(resolved.workspace_label);
  const std::string slug = shown_name(resolved.row.slug);
  std::string question = fmt::format(
      "Delete design system '{}' (slug: {}/{})? This cannot be undone. Projects using this DS will block deletion.",
      shown_name(resolved.row.name), workspace_slug, slug);
  // Declining ends the command with status 1, so a script can tell it from a deletion. This relies
  // on exit_with not returning, because the deletion follows directly after the block.
  if (!confirm_destructive(question, args.yes)) {
    print_out("Aborted. Design system not deleted.\n");
    exit_with(1);
  }
  Json remove = {{"designSystemId", resolved.row.id}};
  co_await client.mutation("designSystems:remove", std::move(remove));
  // The running sync removes the file of a design system that is gone.
  print_out(fmt::format("Deleted design system {}/{}.\nSync daemon will remove {}/_design-systems/{}.yaml on next pass.\n",
                        workspace_slug, slug, workspace_slug, slug));
  // Runs last on purpose: if the mutation throws, this line is not reached and the local
  // registration stays in place along with the design system.
  tear_down_live_source(resolved);
}

// The folder arm's checks, all before anything is sent or written.
struct ConnectFolder {
  fs::path root;  // canonical
  std::string manifest;  // trimmed; empty for none
  // Made from the canonical root, so a relative argument such as "." is labelled by the directory
  // it really names.
  std::string label;
};

// Throws if the folder can't be read or is not a directory, or if a manifest was named that is not
// found under it. A blank manifest counts as none and skips that last check.
ConnectFolder check_connect_folder(const fs::path& folder, const std::optional<std::string>& manifest) {
  fs::path root = canonical_folder(folder, "--folder {} could not be read", "--folder {} is not a directory.");
  std::string manifest_path(text::trim(manifest.value_or("")));
  if (!manifest_path.empty() && !folder_sources::manifest_exists(root, manifest_path))
    throw Error(fmt::format("Couldn't find {} in {} — is that the right checkout?", manifest_path, root.string()));
  // Has to come before the return, which moves root away.
  std::string label = folder_label(root);
  return {std::move(root), std::move(manifest_path), std::move(label)};
}

std::string edit_hint(const std::string& qualified) {
  return fmt::format("  Its components can now be edited: vellumtide component list {}\n", qualified);
}

// The reference parameters belong to the caller's frame. That holds because the caller awaits this
// coroutine directly; started detached, it could outlive them.
asio::awaitable<void> connect_folder(const convex_client::ConvexHttpClient& client,
                                     const ResolvedDesignSystem& resolved, ConnectFolder folder) {
  const DesignSystemRow& row = resolved.row;
  const std::string qualified = qualified_slug(resolved.workspace_label, row.slug);
  // Only the label reaches the backend, never the path.
  Json source = convex_client::build_agent_repo_source(convex_client::AgentFolder{folder.label});
  co_await client.connect_repo_source(row.workspace_id, row.id, std::move(source));
  // The binding keeps what the backend is not given: the canonical path and the manifest, tied to
  // the workspace and design system ids.
  folder_sources::FolderSourceEntry entry{.workspace_id = row.workspace_id,
                                          .design_system_id = row.id,
                                          .root = folder.root,
                                          .manifest_path = folder.manifest,
                                          .label = folder.label,
                                          .recorded_at = static_cast<std::uint64_t>(now_ms())};
  // The backend is told first, so a failure here leaves it recording a folder source that this
  // machine has no binding for. Running the command again repeats both steps, which is what the
  // message asks for.
  try {
    folder_sources::upsert(entry);
  } catch (...) {
    // Must leave by throwing: if it returned, the success message below would follow a failed
    // write.
    with_context(
        "The server now records that '{}' has a folder source, but writing this machine's binding failed — component "
        "editing will fail to connect until you re-run this command.",
        qualified);
  }
  print_out(fmt::format("Connected '{}' to {} (label: {}).\n", qualified, folder.root.string(), folder.label) +
            edit_hint(qualified));
}

asio::awaitable<void> connect_repo(const convex_client::ConvexHttpClient& client,
                                   const ResolvedDesignSystem& resolved, const DsConnect& args, std::string repo) {
  const DesignSystemRow& row = resolved.row;
  // A blank --ref counts as absent. Unlike the folder arm, this one writes nothing on this
  // machine.
  Json source = convex_client::build_repo_source(repo, args.host, text::trimmed_or_none(args.ref));
  co_await client.connect_repo_source(row.workspace_id, row.id, std::move(source));
  const std::string qualified = qualified_slug(resolved.workspace_label, row.slug);
  // For the message only; the request above gets args.host as given, absent or not.
  std::string host = args.host.value_or(std::string(build_settings::kDefaultGitHost));
  print_out(fmt::format("Connected '{}' to {}/{}.\n", qualified, host, repo) + edit_hint(qualified));
}

asio::awaitable<void> cmd_design_system_connect(DsConnect args) {
  validate_host(args.host);
  // Checks that need no network come before the sign-in.
  std::optional<ConnectFolder> folder;
  std::optional<std::string> repo;
  // A folder takes precedence: when one is given, --repo is not looked at.
  if (args.folder) {
    folder = check_connect_folder(*args.folder, args.manifest);
  } else if (args.repo) {
    repo = std::string(text::trim(*args.repo));
    validate_repo_spec(*repo, args.host);
  }
  auto client = signed_in_client();
  ClientListings listings(client);
  ResolvedDesignSystem resolved = co_await resolve_design_system(listings, args.design_system);
  if (folder) {
    co_await connect_folder(client, resolved, std::move(*folder));
  } else if (repo) {
    co_await connect_repo(client, resolved, args, std::move(*repo));
  } else {
    // Thrown only after the design system is resolved, which lets the message name it.
    throw Error(fmt::format(
        "Pass either --folder <path> (a checkout on this machine) or --repo <path> (a repository; add --host for a "
        "non-GitHub one) to say where '{}'s components live.",
        qualified_slug(resolved.workspace_label, resolved.row.slug)));
  }
}

// The pending count is always printed and the "building now" line only while a run is active. The
// two facts are independent, so a build can be under way while an earlier preview is still
// reported as built.
std::string preview_text(const std::string& qualified, const convex_client::PreviewStatus& status) {
  std::string out = fmt::format("{}\n  pending edits: {}\n", qualified, status.pending_component_count);
  if (const auto& run = status.active_run) {
    out += fmt::format("  building now:  {}{}\n", shown_name(run->status),
                       run->current_phase ? fmt::format(" ({})", shown_name(*run->current_phase)) : std::string());
  }
  if (!status.preview)
    return out + "  preview:       none built\n";
  std::vector<std::string> covered;
  for (const std::string& name : status.preview->covered_components)
    covered.push_back(shown_name(name));
  return out + fmt::format("  preview:       built, covering {}\n", text::join(covered, ", ")) +
         "  note:          a snapshot of those edits at build time, not a live view\n";
}

json::OrderedJson preview_json(const std::string& qualified, const convex_client::PreviewStatus& status) {
  json::OrderedJson preview = nullptr;
  if (const auto& built = status.preview) {
    // JSON has no NaN or infinity, so a time that is not finite is written as null.
    json::OrderedJson built_at = std::isfinite(built->built_at) ? json::OrderedJson(built->built_at) : nullptr;
    preview = {{"builtAt", built_at}, {"coveredComponents", built->covered_components}};
  }
  // All four keys are always present, with null for no active run or no preview, so a reader need
  // not test for missing keys. The ordered type keeps them in the order written here, which is
  // alphabetical.
  return {{"building", status.active_run ? json::OrderedJson(status.active_run->status) : nullptr},
          {"designSystem", qualified},
          {"pendingComponentCount", status.pending_component_count},
          {"preview", preview}};
}

asio::awaitable<void> cmd_design_system_preview_status(DsPreviewStatus args) {
  auto client = signed_in_client();
  ClientListings listings(client);
  ResolvedDesignSystem resolved = co_await resolve_design_system(listings, args.design_system);
  Json query = {{"designSystemId", resolved.row.id}};
  Json reply = co_await client.query("designSystemPreviewRuns:getStatusForDesignSystem", std::move(query));
  // Only the parsing gets this context; an error from the query itself was thrown before and
  // passes on unchanged.
  convex_client::PreviewStatus status = context("parsing designSystemPreviewRuns:getStatusForDesignSystem",
                                                [&] { return convex_client::read_preview_status(reply); });
  if (args.json) {
    // Raw slugs: JSON strings escape what a terminal would act on.
    print_out(json_pretty(preview_json(resolved.workspace_label + "/" + resolved.row.slug, status)));
    co_return;
  }
  print_out(preview_text(qualified_slug(resolved.workspace_label, resolved.row.slug), status));
}

}  // namespace

// The handlers are local to this file, so a command can't be dispatched until it is added here
// under its argument type.
void register_design_system_commands(Registry& registry) {
  registry.add<DsCreate>(cmd_design_system_create);
  registry.add<DsList>(cmd_design_system_list);
  registry.add<DsRename>(cmd_design_system_rename);
  registry.add<DsRm>(cmd_design_system_rm);
  registry.add<DsConnect>(cmd_design_system_connect);
  registry.add<DsPreviewStatus>(cmd_design_system_preview_status);
}

}  // namespace vellumtide::cli
