/*
 * Registers a repository by settling the slug, root and manifest first and then letting the
 * workspace's rows on the backend choose the path. A live row with the slug is kept, and the local
 * records are pointed at this root again. Without such a row the records are written, the row is
 * created and the folder binding follows, since it needs the new row's id. File work goes through
 * run_blocking, and each job is awaited before the next step starts, so jobs can refer to this
 * coroutine's locals.
 */
#include "core/live_source/init_live.hpp"

#include <algorithm>
#include <system_error>

#include <spdlog/spdlog.h>

#include "core/backend/convex_client.hpp"
#include "core/base/error.hpp"
#include "core/base/fs_util.hpp"
#include "core/base/logging.hpp"
#include "core/live_source/live_source.hpp"
#include "core/live_source/registry.hpp"
#include "core/live_source/sidecar.hpp"
#include "core/manifest/init.hpp"
#include "core/runtime/blocking.hpp"
#include "core/state/folder_sources.hpp"

namespace vellumtide::live_source::init {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

auto log() { return logging::get("vellumtide_sync_core::live_source::init"); }

// Both sides are normalised alike, so a mere difference in spelling does not make a rebind look
// like a move to another repository.
bool same_path(const fs::path& a, const fs::path& b) {
  return fs_util::without_dot_components(a) == fs_util::without_dot_components(b);
}

// The two records that bind the slug to this repository.
void write_records(const std::string& workspace_id, const std::string& slug, const fs::path& root,
                   const ResolvedManifest& manifest, double created_at, bool run_install_scripts) {
  // The repository's own record comes first: if writing it throws, the machine's registry is not
  // touched.
  sidecar::upsert_entry(root, workspace_id,
                        {.slug = slug, .manifest_path = manifest.manifest_rel, .created_at = created_at});
  registry::upsert({workspace_id, slug, root, run_install_scripts});
}

}  // namespace

asio::awaitable<LiveRegistration> init_live(const convex_client::ConvexHttpClient& client, std::string workspace_id,
                                            fs::path repo_root, std::string slug, ManifestSource source,
                                            bool run_install_scripts, const Clock& clock) {
  validate_slug(slug);
  // The error_code overload lets the failure name the folder the caller passed. A root that does
  // not exist fails here, before the manifest is looked at.
  auto canonicalise = [repo_root] {
    std::error_code ec;
    fs::path root = fs::canonical(repo_root, ec);
    if (ec)
      throw fs_util::os_error(fmt::format("resolving repo root {}", repo_root.string()), ec);
    return root;
  };
  const fs::path root = co_await runtime::run_blocking(std::move(canonicalise));
  // Mutable because the captured source is moved on into the resolver, so this job can run once.
  auto resolve = [root, slug, source = std::move(source)]() mutable {
    return resolve_manifest(root, slug, std::move(source));
  };
  const ResolvedManifest manifest = co_await runtime::run_blocking(std::move(resolve));

  std::vector<convex_client::DesignSystemRow> rows;
  try {
    rows = co_await client.list_design_systems_for_workspace(workspace_id);
  } catch (...) {
    with_context("listing workspace design systems");
  }
  const auto row = std::find_if(rows.begin(), rows.end(),
                                [&](const convex_client::DesignSystemRow& r) { return r.slug == slug; });
  const double now_ms = now_epoch_ms(clock);

  if (row != rows.end()) {
    // Checked before any local record is written, so a refused slug leaves both records as they
    // were.
    if (!yaml_is_live_source(row->yaml)) {
      throw Error(fmt::format("Slug `{}` already exists in this workspace as a non-local design system. Either delete "
                              "it first or choose a different slug.",
                              slug));
    }
    // The conflict check and the writes share one blocking job. No registry entry, or one for the
    // same root, goes ahead; an entry for another root throws before anything is overwritten.
    auto rebind = [&] {
      const std::vector<registry::RegistryEntry> entries = registry::for_workspace(workspace_id);
      const auto entry = std::find_if(entries.begin(), entries.end(),
                                      [&](const registry::RegistryEntry& e) { return e.slug == slug; });
      if (entry != entries.end() && !same_path(entry->repo_root, root)) {
        throw Error(fmt::format("Slug `{}` is already registered to a different repo at {}. Run `import` from there, "
                                "or remove that registration first.",
                                slug, entry->repo_root.string()));
      }
      write_records(workspace_id, slug, root, manifest, now_ms, run_install_scripts);
      // Touched after the records, so whoever reacts to the new time finds them in place.
      bump_mtime_best_effort(manifest.manifest_path);
    };
    co_await runtime::run_blocking(std::move(rebind));
    co_return LiveRegistration{row->id, slug, manifest.manifest_rel, true, manifest.generated};
  }

  // Written before the create call and left in place when it fails: a
  // second registration of the same folder rewrites them.
  auto record = [&] { write_records(workspace_id, slug, root, manifest, now_ms, run_install_scripts); };
  co_await runtime::run_blocking(std::move(record));
  const std::string label = folder_label(root);
  // Every argument a named local: g++ 12 destroys some temporaries of a
  // co_await expression twice.
  std::optional<std::string> framework;
  // React is sent as no framework at all; any other value, such as "vue", is sent as it stands.
  if (manifest.framework != "react")
    framework = manifest.framework;
  // Copies, because the call consumes its arguments while the manifest is still needed for the
  // folder binding and the result.
  std::string name = manifest.display_name, yaml = manifest.manifest_yaml;
  std::optional<std::string> create_slug = slug, create_label = label;
  convex_client::DesignSystemCreated created;
  try {
    created = co_await client.create_design_system(workspace_id, std::move(name), std::move(yaml),
                                                   std::move(framework), std::move(create_slug),
                                                   std::move(create_label));
  } catch (...) {
    with_context("creating the design system on the server");
  }
  // The design system already exists on the server at this point, so a failed binding is logged
  // and the registration still succeeds.
  auto bind_folder = [&] {
    try {
      folder_sources::upsert({
          .workspace_id = workspace_id,
          .design_system_id = created.id,
          .root = root,
          .manifest_path = manifest.manifest_rel,
          .label = label,
          .recorded_at = static_cast<std::uint64_t>(clock.now_ms() > 0 ? clock.now_ms() : 0),
      });
    } catch (const std::exception& e) {
      log()->warn("live init: could not record the folder binding error={}", e.what());
    }
    bump_mtime_best_effort(manifest.manifest_path);
  };
  co_await runtime::run_blocking(std::move(bind_folder));
  co_return LiveRegistration{created.id, created.slug, manifest.manifest_rel, false, manifest.generated};
}

// The assignments fix the key order, because the ordered JSON type keeps insertion order.
json::OrderedJson live_init_result_json(const LiveRegistration& registration) {
  json::OrderedJson out = json::OrderedJson::object();
  out["designSystemId"] = registration.design_system_id;
  out["slug"] = registration.slug;
  out["alreadyInitialised"] = registration.already_initialised;
  out["manifestPath"] = registration.manifest_path;
  out["generatedManifest"] = registration.generated_manifest;
  return out;
}

}  // namespace vellumtide::live_source::init
