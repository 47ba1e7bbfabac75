// `live list|build|status|rm`: this machine's registry of live design
// systems, the repositories' own records of them, manual rebuild requests
// and the build status the backend holds. `register` and the hidden
// `import` are the registration command's.
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "cli/dispatch.hpp"
#include "cli/helpers.hpp"
#include "cli/output.hpp"
#include "cli/waits/live_build_wait.hpp"
#include "core/backend/convex_client.hpp"
#include "core/base/error.hpp"
#include "core/base/text.hpp"
#include "core/live_source/manual_trigger.hpp"
#include "core/live_source/registry.hpp"
#include "core/live_source/sidecar.hpp"
#include "core/manifest/manifest.hpp"

namespace vellumtide::cli {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using live_source::registry::RegistryEntry;

namespace {

// The registry, a read failure in the words of the command that needs it.
std::vector<RegistryEntry> read_registry(std::string_view what) {
  try {
    return live_source::registry::read();
  } catch (...) {
    with_context("reading {} registry", what);
  }
}

// The FW and MANIFEST columns of a `list` row.
std::pair<std::string, std::string> manifest_columns(const RegistryEntry& entry) {
  std::optional<live_source::sidecar::Sidecar> sidecar;
  try {
    sidecar = live_source::sidecar::read(entry.repo_root);
  } catch (const std::exception&) {
    // A sidecar that cannot be read becomes placeholder text in its own row, so one damaged
    // repository does not end the listing of the others.
    return {"?", "(sidecar unreadable)"};
  }
  if (!sidecar)
    return {"?", "(no sidecar)"};
  for (const auto& own : sidecar->design_systems) {
    // The slug alone is not enough: the same slug may be registered against several workspaces,
    // and the row would then show another registration's manifest.
    if (own.slug != entry.slug || own.workspace_id != entry.workspace_id)
      continue;
    std::string framework = "?";
    // A stored path leading out of the repository is never opened.
    if (live_source::sidecar::manifest_path_stays_inside(own.manifest_path)) {
      // The `?` set above stays for a path that was refused and for a manifest that does not load;
      // the stored path is still shown, so the reader can tell which file is meant. A loaded
      // manifest with a framework other than Vue is shown as react.
      try {
        auto loaded = live_source::manifest::load_manifest(entry.repo_root / own.manifest_path);
        framework = loaded.build.framework == live_source::manifest::Framework::Vue ? "vue" : "react";
      } catch (const std::exception&) {
      }
    }
    return {framework, own.manifest_path};
  }
  return {"?", "(slug not in sidecar)"};
}

// Maps workspace id to slug for display. The request completes before the first insertion, so a
// failed sign-in or request leaves the map empty rather than half filled, and cmd_local_list takes
// an empty map as being offline.
asio::awaitable<std::map<std::string, std::string>> workspace_slugs() {
  std::map<std::string, std::string> slugs;
  try {
    auto client = signed_in_client();
    for (const auto& workspace : co_await client.list_my_workspaces())
      slugs[workspace.id] = workspace.slug;
  } catch (const std::exception&) {
    // Offline or signed out: ids stand in.
  }
  co_return slugs;
}

asio::awaitable<void> cmd_local_list(LiveList) {
  std::vector<RegistryEntry> entries = read_registry("local-sources");
  if (entries.empty()) {
    print_out(
        "No `kind: live` design systems registered on this machine.\nRun `vellumtide live register` from a repo to "
        "register one.\n");
    co_return;
  }
  std::map<std::string, std::string> slugs = co_await workspace_slugs();
  std::string out;
  if (slugs.empty())
    out += "(offline — workspace ids shown for unresolved entries)\n";
  out += fmt::format("{} {} {} {} REPO\n", pad_right("WORKSPACE", 24), pad_right("SLUG", 20), pad_right("FW", 6),
                     pad_right("MANIFEST", 28));
  for (const auto& entry : entries) {
    // An id without a slug in the map is printed as it is, so the row is kept even when the
    // backend gave no answer for it.
    auto found = slugs.find(entry.workspace_id);
    const std::string& workspace = found == slugs.end() ? entry.workspace_id : found->second;
    auto [framework, manifest] = manifest_columns(entry);
    std::error_code ec;
    std::string repo = entry.repo_root.string();
    // The error_code overload gives false for a path that is gone or cannot be reached instead of
    // throwing, so the entry keeps its row and gets the marker.
    if (!fs::is_directory(entry.repo_root, ec))
      repo += " (missing!)";
    out += fmt::format("{} {} {} {} {}\n", pad_right(workspace, 24), pad_right(entry.slug, 20),
                       pad_right(framework, 6), pad_right(manifest, 28), repo);
  }
  print_out(out);
}

// The registry entry `build` and `rm` act on.
asio::awaitable<RegistryEntry> lookup_entry(const std::vector<RegistryEntry>& entries, const std::string& slug,
                                            const std::optional<std::string>& workspace) {
  std::optional<std::string> filter;
  if (workspace) {
    // An id the registry already knows is taken as it stands, with no sign-in or request. Anything
    // else, a slug included, has to be turned into an id through the backend, because the matching
    // below compares workspace ids.
    bool registered = std::any_of(entries.begin(), entries.end(),
                                  [&](const RegistryEntry& e) { return e.workspace_id == *workspace; });
    if (registered) {
      filter = *workspace;
    } else {
      try {
        auto client = signed_in_client();
        for (const auto& listed : co_await client.list_my_workspaces())
          if (listed.slug == *workspace || listed.id == *workspace) {
            filter = listed.id;
            break;
          }
      } catch (const std::exception&) {
      }
      // Offline use still works by slug, but a typo must not act on another
      // workspace's registration unnoticed.
      if (!filter)
        print_err(fmt::format("Note: workspace `{}` could not be resolved; matching by slug alone.\n", *workspace));
    }
  }
  // Without a filter the slug alone decides. For entries (w1, ui) and (w2, ui), slug `ui` gives
  // two matches and ends in the second error below, while filter w2 leaves one. Just one match may
  // remain, because the callers go on to trigger or remove what is returned.
  std::vector<RegistryEntry> matches;
  for (const auto& entry : entries)
    if (entry.slug == slug && (!filter || entry.workspace_id == *filter))
      matches.push_back(entry);
  if (matches.empty())
    throw Error(fmt::format(
        "No registry entry matches slug `{}`{}.\nRun `vellumtide live list` to see what's registered.", slug,
        workspace ? fmt::format(" in workspace `{}`", *workspace) : std::string()));
  if (matches.size() > 1) {
    std::vector<std::string> ids;
    for (const auto& match : matches)
      ids.push_back(match.workspace_id);
    throw Error(fmt::format(
        "Slug `{}` is registered against multiple workspaces ({}). Pass `--workspace <id-or-slug>` to disambiguate.",
        slug, text::join(ids, ", ")));
  }
  co_return matches.front();
}

asio::awaitable<void> cmd_local_build(LiveBuild args) {
  std::vector<RegistryEntry> entries = read_registry("live-sources");
  RegistryEntry entry = co_await lookup_entry(entries, args.slug, args.workspace);
  // The trigger comes before the sign-in that `--wait` needs, so a signed-out user still gets the
  // build nudged and only the waiting fails.
  fs::path touched = live_source::manual_trigger::touch_entry_for_slug(entry.workspace_id, entry.slug);
  if (!args.json) {
    std::string out = fmt::format("✓ Nudged build for `{}` (touched {}).\n", entry.slug, touched.string());
    if (!args.wait)
      out +=
          "  Watch <sync-folder>/<workspace>/_design-systems/_status.md for build progress.\n  If nothing happens "
          "within a few seconds, the daemon may not be running — start `vellumtide sync <folder>` or the tray.\n";
    print_out(out);
  }
  if (!args.wait)
    co_return;
  // The client is made inside the try but used after it, hence the optional. This keeps the login
  // hint on sign-in failures; errors from the wait itself pass through without it.
  std::optional<convex_client::ConvexHttpClient> client;
  try {
    client.emplace(signed_in_client());
  } catch (...) {
    with_context("`--wait` needs a signed-in session — run `vellumtide login` first");
  }
  co_await wait::run_live_status_wait(*client, entry.workspace_id, args.slug, build_wait_limits(args.timeout), true,
                                      args.json);
}

asio::awaitable<std::string> resolve_workspace_for_status(const convex_client::ConvexHttpClient& client,
                                                          const std::optional<std::string>& workspace,
                                                          const std::string& slug) {
  // The registry is only a shortcut here: it can save requests, but the backend can answer without
  // it, so a read failure does not stop the command as it does in `build` and `rm`.
  std::vector<RegistryEntry> entries;
  try {
    entries = live_source::registry::read();
  } catch (const std::exception&) {
    // Unreadable counts as empty here.
  }
  if (workspace) {
    for (const auto& entry : entries)
      if (entry.workspace_id == *workspace)
        co_return *workspace;
    std::vector<convex_client::WorkspaceSummary> listed;
    try {
      listed = co_await client.list_my_workspaces();
    } catch (const std::exception&) {
    }
    for (const auto& candidate : listed)
      if (candidate.slug == *workspace || candidate.id == *workspace)
        co_return candidate.id;
    throw Error(fmt::format("Workspace `{}` not found among your accessible workspaces.", *workspace));
  }
  std::vector<std::string> registered;
  for (const auto& entry : entries)
    if (entry.slug == slug)
      registered.push_back(entry.workspace_id);
  // A single local registration settles the workspace without a request; several are refused
  // before the backend is asked.
  if (registered.size() == 1)
    co_return registered.front();
  if (registered.size() > 1)
    throw Error(fmt::format(
        "Slug `{}` is registered against multiple workspaces on this machine. Pass `--workspace <id-or-slug>` to "
        "disambiguate.",
        slug));
  // With no local registration the workspaces are asked one after the other, one request each. The
  // loop goes on after a hit, since a second hit has to be reported as ambiguous instead of being
  // hidden by the first.
  std::vector<convex_client::WorkspaceSummary> found;
  for (const auto& candidate : co_await client.list_my_workspaces())
    if (co_await client.get_design_system_meta_by_slug(candidate.id, slug))
      found.push_back(candidate);
  if (found.empty()) {
    print_err(fmt::format("Design system `{}` not found in any workspace you can access.\n", slug));
    // Exit code 3 stands for not found, as in cmd_local_status. exit_with must not come back here,
    // because the final return takes the front of a list that would be empty.
    exit_with(3);
  }
  if (found.size() > 1) {
    std::vector<std::string> names;
    for (const auto& candidate : found)
      names.push_back(candidate.slug);
    throw Error(fmt::format("Slug `{}` exists in multiple workspaces ({}). Pass `--workspace <slug>` to disambiguate.",
                            slug, text::join(names, ", ")));
  }
  co_return found.front().id;
}

json::Json number_or_null(const std::optional<double>& value) {
  // JSON has no number for NaN or infinity, so these become null just as a missing value does.
  if (!value || !std::isfinite(*value))
    return nullptr;
  return *value;
}

// The human status lines of a row.
std::string status_lines(const convex_client::DesignSystemMetaSlim& row, double now) {
  const std::string& slug = row.slug;
  if (!row.last_build) {
    std::string out = fmt::format("`{}`: no build observed yet.\n", slug);
    // A row can carry a publish time without a build record; its age is then shown instead. With
    // no publisher kind stored, the publish is credited to `desktop`.
    if (row.published_at)
      out += fmt::format("   Last publish (pre-lastBuild): {} by {}\n", format_age_ms(now - *row.published_at),
                         row.publisher_kind.value_or("desktop"));
    return out;
  }
  const convex_client::LastBuild& build = *row.last_build;
  if (build.status == "failed") {
    std::string out = fmt::format("`{}`: failed.\n", slug);
    if (const auto& error = build.error) {
      out += fmt::format("  {}\n", error->title);
      std::size_t shown = 0;
      for (std::string_view line : text::lines(error->detail)) {
        // The post-increment lets lines through while shown is 0, 1 and 2; the fourth line sees 3
        // and ends the loop. Only the detail is cut this way: title, suggestion and log path are
        // printed whole.
        if (shown++ == 3)
          break;
        out += fmt::format("    {}\n", line);
      }
      if (error->suggestion)
        out += fmt::format("  suggestion: {}\n", *error->suggestion);
      if (error->log_path)
        out += fmt::format("  log: {}\n", *error->log_path);
    }
    return out;
  }
  if (build.status == "building")
    return fmt::format("`{}`: building (phase `{}`, started {}).\n", slug, build.phase,
                       format_age_ms(now - build.started_at_ms));
  // An ok build without a completion time is aged from its start. With now at 100000, a start at
  // 40000 and no completion, the age passed on is 60000 ms.
  if (build.status == "ok")
    return fmt::format("`{}`: ok (phase `{}`, completed {}).\n", slug, build.phase,
                       format_age_ms(now - build.completed_at_ms.value_or(build.started_at_ms)));
  // A status other than the three handled above is shown by its own name, so the user still gets a
  // usable line.
  return fmt::format("`{}`: status `{}` (phase `{}`).\n", slug, build.status, build.phase);
}

asio::awaitable<void> cmd_local_status(LiveStatus args) {
  auto client = signed_in_client();
  std::string workspace_id = co_await resolve_workspace_for_status(client, args.workspace, args.slug);
  if (args.wait) {
    co_await wait::run_live_status_wait(client, workspace_id, args.slug, build_wait_limits(args.timeout), false,
                                        args.json);
    co_return;
  }
  auto row = co_await client.get_design_system_meta_by_slug(workspace_id, args.slug);
  if (!row) {
    // Both forms end with exit code 3, so a script can test the code with or without `--json`.
    // Neither may fall through, as row is dereferenced below.
    if (args.json)
      exit_with_json({{"found", false}, {"slug", args.slug}}, 3);
    print_err(fmt::format("Design system `{}` not found in workspace `{}`.\n", args.slug, workspace_id));
    exit_with(3);
  }
  if (args.json) {
    // Missing values are written as null rather than left out, so a reader finds the same six keys
    // each time.
    print_out(json_line(json::Json{
        {"designSystemId", row->id},
        {"lastBuild", row->last_build ? convex_client::to_json(*row->last_build) : json::Json(nullptr)},
        {"publishedAt", number_or_null(row->published_at)},
        {"publisherKind", row->publisher_kind ? json::Json(*row->publisher_kind) : json::Json(nullptr)},
        {"slug", row->slug},
        {"workspaceId", workspace_id}}));
    co_return;
  }
  print_out(status_lines(*row, now_ms()));
}

asio::awaitable<void> cmd_local_rm(LiveRm args) {
  std::vector<RegistryEntry> entries = read_registry("local-sources");
  RegistryEntry entry = co_await lookup_entry(entries, args.slug, args.workspace);
  // lookup_entry handed back a copy, so entry stays usable after the removal. A false result means
  // the entry was no longer there to remove, and the command stops before it touches the sidecar.
  if (!live_source::registry::remove(entry.workspace_id, entry.slug))
    throw Error("Registry entry vanished mid-call — re-run if needed.");
  print_out(fmt::format("✓ Removed registry entry for slug `{}`.\n", entry.slug));
  if (!args.keep_sidecar) {
    fs::path sidecar = live_source::sidecar::sidecar_path(entry.repo_root);
    // The registry entry is gone by now, so a sidecar that cannot be changed gets a warning and
    // the command still finishes. When strip_entry returns false, no line is printed for it.
    try {
      if (live_source::sidecar::strip_entry(entry.repo_root, entry.workspace_id, entry.slug))
        print_out(fmt::format("✓ Stripped slug from sidecar at {}.\n", sidecar.string()));
    } catch (const std::exception& e) {
      print_err(fmt::format("⚠  Failed to update sidecar at {}: {}\n", sidecar.string(), format_chain(e)));
    }
  }
  print_out(fmt::format(
      "\nNote: the design system `{}` itself still exists on the server. Delete it from the editor UI if you want it "
      "gone for collaborators too — the daemon will no longer publish updates from this machine.\n",
      entry.slug));
}

}  // namespace

// The handlers are coroutines that take their options by value: the struct then lives in the
// coroutine frame and stays valid across suspensions, which a reference to a caller's object might
// not.
void register_live_commands(Registry& registry) {
  registry.add<LiveList>(cmd_local_list);
  registry.add<LiveBuild>(cmd_local_build);
  registry.add<LiveStatus>(cmd_local_status);
  registry.add<LiveRm>(cmd_local_rm);
}

}  // namespace vellumtide::cli
