/*
 * Registers design systems that are built from a local repository, removes them, and lists them
 * for the page. Registration turns the page's arguments into a repository target and a manifest
 * source, then needs a signed-in client and an authorised root before the core's init_live does
 * the work. Listing copies engines and workspaces from the app state under its lock, then joins
 * them outside it with the registry, each repository's sidecar and its manifest. The registry says
 * which live rows belong to this machine; the sidecar and manifest only add detail, and their
 * absence leaves defaults.
 */
#include "tray/commands/live_commands.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "core/backend/convex_client.hpp"
#include "core/base/error.hpp"
#include "core/base/text.hpp"
#include "core/importer/css_config.hpp"
#include "core/live_source/init_live.hpp"
#include "core/live_source/manage.hpp"
#include "core/live_source/manual_trigger.hpp"
#include "core/live_source/registry.hpp"
#include "core/live_source/sidecar.hpp"
#include "core/manifest/manifest.hpp"
#include "core/runtime/blocking.hpp"
#include "tray/commands/app_commands.hpp"
#include "tray/commands/args.hpp"
#include "tray/commands/import_commands.hpp"
#include "tray/state.hpp"

namespace vellumtide::tray::commands {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace init = live_source::init;
namespace registry = live_source::registry;
namespace sidecar = live_source::sidecar;
using json::OrderedJson;
using workspace_sync_engine::DsRowSnapshot;

namespace {

// An absent value becomes JSON null, so the key stays in the answer.
OrderedJson optional_text_json(const std::optional<std::string>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// Starts as an array, so an empty list gives [] and not null.
OrderedJson texts_json(const std::vector<std::string>& values) {
  OrderedJson out = OrderedJson::array();
  for (const std::string& value : values)
    out.push_back(value);
  return out;
}

// ---- Registration ----

asio::awaitable<convex_client::ConvexHttpClient> signed_in_client(AppState& state) {
  // No client means nobody is signed in; callers get the error before they touch a repository.
  std::optional<convex_client::ConvexHttpClient> client = co_await state.build_client();
  if (!client)
    throw Error("Not signed in");
  co_return std::move(*client);
}

// The repository root the page names, canonical, when the user picked it in
// this run or it is already the registered root of the workspace and slug
// (registering again refreshes that registration); else kNotPicked.
asio::awaitable<fs::path> authorised_repo_root(AppState& state, std::string workspace_id, std::string slug,
                                               fs::path repo_root) {
  // A refusal here is not final. The root may still be vouched for by an earlier registration, so
  // only this error type is swallowed and the registry is asked next.
  try {
    fs::path candidate = repo_root;
    co_return co_await authorise_folder(state, std::move(candidate));
  } catch (const Error&) {
  }
  // Owns its strings and path because it runs through run_blocking, apart from this coroutine's
  // locals.
  auto registered = [workspace_id = std::move(workspace_id), slug = std::move(slug),
                     repo_root = std::move(repo_root)]() -> std::optional<fs::path> {
    std::error_code ec;
    const fs::path canonical = fs::canonical(repo_root, ec);
    if (ec)
      return std::nullopt;
    std::vector<registry::RegistryEntry> entries;
    try {
      entries = registry::for_workspace(workspace_id);
    } catch (const std::exception&) {
      return std::nullopt;  // an unreadable registry vouches for nothing
    }
    for (const registry::RegistryEntry& entry : entries) {
      // The slug must match as well as the workspace: a folder registered for another design
      // system does not authorise this one.
      if (entry.slug != slug)
        continue;
      // Both sides are resolved before comparing, so a root registered through a link still
      // matches its target. An entry whose folder is gone sets the error code and is passed over,
      // and the next successful call clears it.
      const fs::path known = fs::canonical(entry.repo_root, ec);
      if (!ec && same_path(known, canonical))
        return canonical;
    }
    return std::nullopt;
  };
  std::optional<fs::path> root = co_await runtime::run_blocking(std::move(registered));
  if (!root)
    throw Error(std::string(kNotPicked));
  co_return std::move(*root);
}

// The page's settings as the registration's, one to one; every check is the
// registration's.
init::GenerateManifest generate_settings(const json::Json& args) {
  // Paths are left as the page wrote them, since the root is not yet authorised; register_repo
  // joins the entry and frame component later.
  init::GenerateManifest source;
  source.entry = text(args, "entry");
  source.frame_component = optional_text(args, "frameComponent");
  source.name = optional_text(args, "name");
  source.framework = text(args, "framework");
  source.install.install_cwd = optional_text(args, "installCwd");
  source.install.install_command = optional_text(args, "installCommand");
  source.install.package_manager = optional_text(args, "packageManager");
  // An absent flag means the install is not skipped, and absent lists below become empty ones.
  source.skip_install = optional_bool(args, "skipInstall").value_or(false);
  source.install.workspace_build_command = optional_text(args, "workspaceBuildCommand");
  init::BundleConfig& bundle = source.bundle;
  bundle.scss_shared = optional_texts(args, "scssShared").value_or(std::vector<std::string>{});
  bundle.scss_load_paths = optional_texts(args, "scssLoadPaths").value_or(std::vector<std::string>{});
  // The aliases are a temporary made for this loop, so their names and paths can be moved out.
  for (WireAliasEntry& alias : optional_aliases(args, "aliases").value_or(std::vector<WireAliasEntry>{}))
    bundle.aliases.emplace_back(std::move(alias.name), std::move(alias.path));
  bundle.tailwind = optional_text(args, "tailwindMode");
  bundle.tailwind_css = optional_texts(args, "tailwindGlobalsCss").value_or(std::vector<std::string>{});
  bundle.tailwind_config = optional_text(args, "tailwindConfig");
  bundle.css_engine = optional_text(args, "cssEngine");
  bundle.panda_config = optional_text(args, "pandaConfig");
  // The page's set-up replaces a manifest it generated before.
  source.force = true;
  return source;
}

// The repository a registration names: the page's repoRoot, workspaceId
// and slug.
struct RepoTarget {
  fs::path root;
  std::string workspace_id;
  std::string slug;
};

RepoTarget repo_target(const json::Json& args) {
  RepoTarget target;
  // Only gathers the three values. The root is still unchecked here and must go through
  // authorised_repo_root before use.
  target.root = text(args, "repoRoot");
  target.workspace_id = text(args, "workspaceId");
  target.slug = text(args, "slug");
  return target;
}

// Shared end of both registration commands. The order matters: sign-in first, then the root, then
// the paths that depend on the root, and only then init_live, so a refusal at any earlier step
// registers nothing.
Answer register_repo(AppState& state, RepoTarget target, init::ManifestSource source, bool run_install_scripts) {
  std::string workspace_id = std::move(target.workspace_id);
  std::string slug = std::move(target.slug);
  convex_client::ConvexHttpClient client = co_await signed_in_client(state);
  // The workspace id and slug are passed as copies because init_live takes them over below.
  fs::path root = co_await authorised_repo_root(state, workspace_id, slug, std::move(target.root));
  // An existing manifest falls through untouched; only generated settings carry an entry and a
  // frame component to join.
  if (auto* generate = std::get_if<init::GenerateManifest>(&source)) {
    // Relative paths of the settings are the repository's: joined now that
    // the root is known.
    generate->entry = path_text(init::absolutise_against_root(root, generate->entry));
    if (generate->frame_component)
      generate->frame_component = path_text(init::absolutise_against_root(root, *generate->frame_component));
  }
  init::LiveRegistration registration = co_await init::init_live(client, std::move(workspace_id), std::move(root),
                                                                 std::move(slug), std::move(source),
                                                                 run_install_scripts);
  co_return init::live_init_result_json(registration);
}

// ---- Listing ----

OrderedJson alias_json(const live_source::manifest::ManifestAlias& alias) {
  OrderedJson out = OrderedJson::object();
  out["name"] = alias.name;
  // An alias may hold source text in place of a path. The listing shows a fixed marker for it, so
  // that text is not sent to the page as if it were a path.
  out["path"] = alias.target.kind == live_source::manifest::ManifestAliasTarget::Kind::Source ? "<inline source>"
                                                                                             : alias.target.text;
  return out;
}

// Both branches write the same keys in the same order, so the page can read the object without
// first asking whether a manifest was found. A key added to one branch belongs in the other too.
OrderedJson install_json(const live_source::manifest::Manifest* manifest) {
  OrderedJson out = OrderedJson::object();
  if (manifest == nullptr) {
    out["installCwd"] = nullptr;
    out["installCommand"] = nullptr;
    out["packageManager"] = nullptr;
    out["skipInstall"] = false;
    out["runInstallScripts"] = false;
    out["workspaceBuildCommand"] = nullptr;
    out["scssShared"] = OrderedJson::array();
    out["scssLoadPaths"] = OrderedJson::array();
    out["aliases"] = OrderedJson::array();
    out["tailwindMode"] = nullptr;
    out["tailwindGlobalsCss"] = OrderedJson::array();
    out["tailwindConfig"] = nullptr;
    return out;
  }
  const live_source::manifest::ManifestInstall& install = manifest->install;
  out["installCwd"] = optional_text_json(install.install_cwd);
  out["installCommand"] = optional_text_json(install.install_command);
  out["packageManager"] = optional_text_json(install.package_manager);
  out["skipInstall"] = install.skip_install;
  out["runInstallScripts"] = install.run_install_scripts;
  out["workspaceBuildCommand"] = optional_text_json(install.workspace_build_command);
  out["scssShared"] = texts_json(manifest->scss_shared);
  out["scssLoadPaths"] = texts_json(manifest->scss_load_paths);
  OrderedJson aliases = OrderedJson::array();
  for (const auto& alias : manifest->aliases)
    aliases.push_back(alias_json(alias));
  out["aliases"] = std::move(aliases);
  // Filled only when the manifest has a tailwind part; otherwise the mode is null and this stays
  // an empty array, matching the branch without a manifest.
  OrderedJson globals = OrderedJson::array();
  if (manifest->tailwind) {
    out["tailwindMode"] = manifest->tailwind->mode;
    for (const fs::path& css : manifest->tailwind->globals_css)
      globals.push_back(path_text(css));
  } else {
    out["tailwindMode"] = nullptr;
  }
  out["tailwindGlobalsCss"] = std::move(globals);
  out["tailwindConfig"] = manifest->tailwind && manifest->tailwind->config
                              ? OrderedJson(path_text(*manifest->tailwind->config))
                              : OrderedJson(nullptr);
  return out;
}

// What this machine knows of a registered design system's repository.
struct LocalPart {
  // Shown when no manifest could be loaded, so "react" here does not prove that a manifest says
  // so.
  std::string framework = "react";
  fs::path repo_root;
  // Lets the page tell a registered repository that was moved or deleted from one that is merely
  // missing its manifest.
  bool repo_root_exists = false;
  std::optional<std::string> entry;
  std::optional<std::string> frame_component;
  OrderedJson install;
  // Taken from the sidecar entry, so it can be set even when the manifest fails to load.
  std::optional<double> created_at;
};

// None of its failures is reported: a missing or unreadable sidecar or
// manifest gives the defaults.
LocalPart local_part(const fs::path& repo_root, const std::string& workspace_id, const std::string& slug) {
  LocalPart local;
  local.repo_root = repo_root;
  std::error_code ec;
  // A failed test reads as false, and the remaining steps still run.
  local.repo_root_exists = fs::is_directory(repo_root, ec);
  std::optional<sidecar::Sidecar> record;
  try {
    record = sidecar::read(repo_root);
  } catch (const std::exception&) {
  }
  std::optional<live_source::manifest::Manifest> manifest;
  if (record) {
    const auto entry = std::find_if(record->design_systems.begin(), record->design_systems.end(),
                                    [&](const sidecar::SidecarEntry& e) {
                                      // An entry without a workspace id never matches, even if the
                                      // slug does, so its details are not shown under the wrong
                                      // workspace.
                                      return e.slug == slug && e.workspace_id && *e.workspace_id == workspace_id;
                                    });
    if (entry != record->design_systems.end()) {
      local.created_at = entry->created_at;
      // The sidecar is a file in the repository, so its manifest path is followed only if it stays
      // inside. Otherwise nothing is loaded and the defaults remain.
      if (sidecar::manifest_path_stays_inside(entry->manifest_path)) {
        try {
          manifest = live_source::manifest::load_manifest(repo_root / entry->manifest_path);
        } catch (const std::exception&) {
        }
      }
    }
  }
  // Called even without a manifest, so that a local row always carries the full install object.
  local.install = install_json(manifest ? &*manifest : nullptr);
  if (manifest) {
    // Vue is the one value tested for; every other framework is reported as "react".
    local.framework = manifest->build.framework == importer::bundler::Framework::Vue ? "vue" : "react";
    local.entry = path_text(manifest->build.entry);
    if (manifest->build.frame)
      local.frame_component = path_text(*manifest->build.frame);
  }
  return local;
}

OrderedJson build_phase_json(const std::optional<workspace_sync_engine::BuildPhaseInfo>& phase) {
  // Null means the engine reports no build phase for this row.
  if (!phase)
    return nullptr;
  OrderedJson out = OrderedJson::object();
  out["phase"] = phase->phase;
  out["startedAtMs"] = phase->started_at_ms;
  return out;
}

// Merges three sources: the engine's row, the workspace's names and this machine's local part.
// Without a local part the fields that depend on it are null. So a design system built elsewhere
// has a null framework and a null repoRootExists, while one registered here whose folder is gone
// has "react" and false.
OrderedJson row_json(const DsRowSnapshot& row, const LiveEngineView& engine, const WorkspaceStatus& workspace,
                     std::string_view category, const LocalPart* local, const fs::path& status_md) {
  OrderedJson out = OrderedJson::object();
  out["designSystemId"] = row.design_system_id;
  out["workspaceId"] = engine.workspace_id;
  out["workspaceSlug"] = workspace.slug;
  out["workspaceName"] = workspace.name;
  out["slug"] = row.slug;
  out["displayName"] = row.display_name;
  out["category"] = category;
  out["sourceKind"] = row.source_kind;
  out["framework"] = local ? OrderedJson(local->framework) : OrderedJson(nullptr);
  out["repoRoot"] = local ? OrderedJson(path_text(local->repo_root)) : OrderedJson(nullptr);
  out["repoRootExists"] = local ? OrderedJson(local->repo_root_exists) : OrderedJson(nullptr);
  out["entry"] = local ? optional_text_json(local->entry) : OrderedJson(nullptr);
  out["frameComponent"] = local ? optional_text_json(local->frame_component) : OrderedJson(nullptr);
  out["install"] = local ? local->install : OrderedJson(nullptr);
  out["status"] = row.status ? OrderedJson(convex_client::to_json(*row.status)) : OrderedJson(nullptr);
  out["publishedBundle"] =
      row.published_bundle ? OrderedJson(convex_client::to_json(*row.published_bundle)) : OrderedJson(nullptr);
  out["foreignPublishObservedAt"] =
      row.foreign_publish_observed_at ? OrderedJson(*row.foreign_publish_observed_at) : OrderedJson(nullptr);
  out["buildPhase"] = build_phase_json(row.build_phase);
  // The file is named after the slug: "acme" gives "acme.yaml" in the engine's folder. The path is
  // only composed, not tested for existence.
  out["yamlPath"] = path_text(engine.ds_dir / (row.slug + ".yaml"));
  out["statusMdPath"] = path_text(status_md);
  out["sidecarPath"] = local ? OrderedJson(path_text(sidecar::sidecar_path(local->repo_root))) : OrderedJson(nullptr);
  // Null in two cases: there is no local part, or its sidecar has no entry for this design system.
  out["createdAt"] = local && local->created_at ? OrderedJson(*local->created_at) : OrderedJson(nullptr);
  out["updatedAt"] = row.updated_at;
  return out;
}

}  // namespace

// Builds the listing from copies alone, taking no lock, but it reads files, so
// list_live_design_systems runs it through run_blocking.
OrderedJson live_design_system_rows(const std::vector<LiveEngineView>& engines,
                                    const std::vector<WorkspaceStatus>& workspaces) {
  // The sort keys are kept beside the row so that sorting need not look inside the JSON.
  struct Keyed {
    std::string workspace_slug;
    std::string slug;
    OrderedJson row;
  };
  std::vector<Keyed> rows;
  // Read once, on the first engine that has a row: every workspace's
  // entries come from the same file.
  std::optional<std::vector<registry::RegistryEntry>> all_entries;
  for (const LiveEngineView& engine : engines) {
    const auto workspace = std::find_if(workspaces.begin(), workspaces.end(),
                                        [&](const WorkspaceStatus& w) { return w.id == engine.workspace_id; });
    // An engine whose workspace is not in the list has no slug or name to show, so its rows are
    // left out.
    if (workspace == workspaces.end())
      continue;
    if (!all_entries) {
      try {
        all_entries = registry::read();
      } catch (...) {
        with_context("reading registry");
      }
    }
    const fs::path status_md = engine.ds_dir / "_status.md";
    // The snapshot is taken here, when the engine's turn comes, not when the views were gathered.
    for (const DsRowSnapshot& row : engine.snapshot()) {
      // Built-in design systems are not listed.
      if (row.builtin_key)
        continue;
      // A row that is not live stays "external" and is not looked up in the registry. A live one
      // is "liveOnThisMachine" if the registry holds its workspace and slug, else
      // "liveBuiltElsewhere".
      std::string_view category = "external";
      std::optional<LocalPart> local;
      if (row.is_live) {
        const auto entry = std::find_if(all_entries->begin(), all_entries->end(), [&](const registry::RegistryEntry& e) {
          return e.workspace_id == engine.workspace_id && e.slug == row.slug;
        });
        if (entry == all_entries->end()) {
          category = "liveBuiltElsewhere";
        } else {
          category = "liveOnThisMachine";
          // The path comes from the registry entry, the only local record of where the repository
          // is. Only this branch reads the sidecar and manifest.
          local = local_part(entry->repo_root, engine.workspace_id, row.slug);
        }
      }
      rows.push_back({workspace->slug, row.slug,
                      row_json(row, engine, *workspace, category, local ? &*local : nullptr, status_md)});
    }
  }
  // Ordered by workspace slug, then by design system slug: ("alpha", "zinc") comes before ("beta",
  // "acme"). Equal keys keep the order in which the engines gave them.
  std::stable_sort(rows.begin(), rows.end(), [](const Keyed& a, const Keyed& b) {
    if (a.workspace_slug != b.workspace_slug)
      return a.workspace_slug < b.workspace_slug;
    return a.slug < b.slug;
  });
  OrderedJson out = OrderedJson::array();
  for (Keyed& keyed : rows)
    out.push_back(std::move(keyed.row));
  return out;
}

// Registers from settings the page collected, generating the manifest from them.
Answer init_live(const shell::AppHandle& app, const json::Json& args) {
  RepoTarget target = repo_target(args);
  // Relative paths are joined in `register_repo`, once the root is authorised.
  init::ManifestSource settings = generate_settings(args);
  // A repository's install scripts run only when the page asks for it; an absent flag means no.
  const bool run_install_scripts = optional_bool(args, "runInstallScripts").value_or(false);
  co_return co_await register_repo(*app.state(), std::move(target), std::move(settings), run_install_scripts);
}

// Registers from a manifest that already exists. The page has no say over install scripts here:
// the flag passed on is always false.
Answer register_live_manifest(const shell::AppHandle& app, const json::Json& args) {
  RepoTarget target = repo_target(args);
  // Loaded from exactly this path, not joined to the root.
  init::ManifestSource manifest = init::ExistingManifest{text(args, "manifestPath")};
  co_return co_await register_repo(*app.state(), std::move(target), std::move(manifest), false);
}

// Works by workspace id and slug, not by a path from the page, and needs no sign-in because the
// removal is done locally.
Answer unregister_live_source(const shell::AppHandle& app, const json::Json& args) {
  std::string workspace_id = text(args, "workspaceId");
  std::string slug = text(args, "slug");
  const bool keep_sidecar = optional_bool(args, "keepSidecar").value_or(false);
  auto unregister = [workspace_id = std::move(workspace_id), slug = std::move(slug), keep_sidecar] {
    return live_source::manage::unregister_live(workspace_id, slug, keep_sidecar);
  };
  const live_source::manage::UnregisterLocalOutcome outcome = co_await runtime::run_blocking(std::move(unregister));
  // The removal is already done at this point, so a failed event must not turn the answer into an
  // error.
  try {
    shell::AppHandle events = app;  // emitting is not const: the handle is a sink
    events.emit("live-sources-changed", nullptr);
  } catch (const std::exception&) {
    // The page learns of it at its next listing.
  }
  OrderedJson out = OrderedJson::object();
  out["registryRemoved"] = outcome.registry_removed;
  out["sidecarStripped"] = outcome.sidecar_stripped;
  // Trouble with the sidecar is reported as a value next to the other results, so the page can
  // show that the registry entry went but the sidecar was not cleaned. Null means no such error.
  out["sidecarError"] = optional_text_json(outcome.sidecar_error);
  out["sidecarPath"] = path_text(outcome.sidecar_path);
  out["repoRoot"] = path_text(outcome.entry.repo_root);
  co_return out;
}

// Gathers what the listing needs in one short hold of the state's lock, then does the slow work
// elsewhere.
Answer list_live_design_systems(const shell::AppHandle& app, const json::Json&) {
  std::vector<LiveEngineView> engines;
  std::vector<WorkspaceStatus> workspaces;
  {
    // Only the copy under the lock; snapshots and files after it.
    auto inner = co_await app.state()->inner.lock();
    engines.reserve(inner->ws_engines.size());
    // Each view holds its own copy of the engine handle and a function that takes the snapshot
    // later. Calling it here would do that work under the lock.
    for (const auto& engine : inner->ws_engines)
      engines.push_back({engine->workspace_id, engine->ds_dir, [engine] { return engine->ds_snapshot_public(); }});
    workspaces = inner->workspaces;
  }
  // The lists are moved into the task, so it does not refer to this coroutine's locals.
  auto list = [engines = std::move(engines), workspaces = std::move(workspaces)] {
    return live_design_system_rows(engines, workspaces);
  };
  co_return co_await runtime::run_blocking(std::move(list));
}

// Asks the backend for the user's workspaces, so it needs a sign-in, whereas the design system
// listing uses the workspaces the state already holds.
Answer list_workspaces(const shell::AppHandle& app, const json::Json&) {
  convex_client::ConvexHttpClient client = co_await signed_in_client(*app.state());
  const std::vector<convex_client::WorkspaceSummary> workspaces = co_await client.list_my_workspaces();
  OrderedJson out = OrderedJson::array();
  for (const convex_client::WorkspaceSummary& workspace : workspaces) {
    OrderedJson row = OrderedJson::object();
    row["id"] = workspace.id;
    row["slug"] = workspace.slug;
    row["name"] = workspace.name;
    row["role"] = workspace.role;
    out.push_back(std::move(row));
  }
  co_return out;
}

// Answers with the path that touch_entry_for_slug returned, as text. The app handle is unused, so
// no sign-in is checked here.
Answer trigger_live_build(const shell::AppHandle&, const json::Json& args) {
  const std::string workspace_id = text(args, "workspaceId");
  const std::string slug = text(args, "slug");
  co_return path_text(live_source::manual_trigger::touch_entry_for_slug(workspace_id, slug));
}

Answer suggest_tailwind_paths(const shell::AppHandle&, const json::Json& args) {
  const fs::path repo_root = text(args, "repoRoot");
  // Only names are tested, but never against the app's own working folder.
  if (!repo_root.is_absolute())
    throw Error("repoRoot must be an absolute path");
  // Turns a fixed list of names into a JSON array. The names are views, and the JSON keeps its own
  // strings.
  auto conventions = [](const std::vector<std::string_view>& names) {
    OrderedJson out = OrderedJson::array();
    for (std::string_view name : names)
      out.push_back(name);
    return out;
  };
  OrderedJson out = OrderedJson::object();
  // The first two keys hold what was found in this repository, possibly nothing; the two
  // convention keys hold the full lists of names, the same for every repository.
  out["globals"] = texts_json(importer::bundler::existing_tailwind_globals(repo_root));
  out["config"] = texts_json(importer::bundler::existing_tailwind_config(repo_root));
  out["globalsConventions"] = conventions(importer::bundler::kTailwindGlobalsConventions);
  out["configConventions"] = conventions(importer::bundler::kTailwindConfigConventions);
  co_return out;
}

}  // namespace vellumtide::tray::commands
