/*
 * Works out where the live build puts a design system's bundle by following a chain: registry
 * entry, repository record, manifest, scratch folder. Each link supplies what the next one needs,
 * so the order is fixed and the first link that fails ends the walk with a line of text in place
 * of a bundle. Exceptions from the three reads are caught and turned into such lines with their
 * causes.
 */
#include "core/live_source/bundle_source.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/base/fs_util.hpp"
#include "core/base/shown.hpp"
#include "core/importer/scratch_dir.hpp"
#include "core/live_source/registry.hpp"
#include "core/live_source/sidecar.hpp"
#include "core/manifest/manifest.hpp"

namespace vellumtide::render_check::bundle_source {

namespace fs = std::filesystem;
namespace registry = live_source::registry;
namespace sidecar = live_source::sidecar;

std::variant<LocalBundle, std::string> locate(std::string_view workspace_id, std::string_view slug) {
  std::vector<registry::RegistryEntry> entries;
  try {
    entries = registry::for_workspace(workspace_id);
  } catch (const std::exception& e) {
    return fmt::format("reading the local design-system registry: {}", format_chain(e));
  }
  const auto entry = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.slug == slug; });
  // A slug that is no folder name has no scratch folder of its own.
  if (entry == entries.end() || !fs_util::is_single_component(slug))
    return fmt::format(
        "design system `{}` is not registered on this machine, so there is no local build to render against. "
        "`vellumtide live register` points the daemon at its repo.",
        slug);
  const fs::path& repo = entry->repo_root;

  std::optional<sidecar::Sidecar> record;
  try {
    record = sidecar::read(repo);
  } catch (const std::exception& e) {
    return fmt::format("reading `.vellumtide/live.json` in {}: {}", repo.string(), format_chain(e));
  }
  // An empty record is a different outcome from a failed read: the latter threw and was reported
  // above, so each gets its own wording.
  if (!record)
    return fmt::format("no `.vellumtide/live.json` in {} — the repo is in the registry but not set up to build.",
                       repo.string());
  // The record's workspace id is not compared: the registry already chose.
  const auto& list = record->design_systems;
  const auto own = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.slug == slug; });
  if (own == list.end())
    return fmt::format("`.vellumtide/live.json` in {} does not carry an entry for `{}`.", repo.string(), slug);
  // The bundle found through the manifest is run: it must be the repository's.
  if (!sidecar::manifest_path_stays_inside(own->manifest_path))
    return fmt::format("`.vellumtide/live.json` in {} names a manifest outside the repository: {}", repo.string(),
                       text::shown(own->manifest_path));

  // Join only after the check above: `operator/` drops the left side when the right side is
  // absolute, so the result would no longer start at the repository.
  const fs::path manifest_path = repo / own->manifest_path;
  std::optional<std::string> install_cwd;
  try {
    install_cwd = live_source::manifest::load_manifest(manifest_path).install.install_cwd;
  } catch (const std::exception& e) {
    return fmt::format("loading manifest {}: {}", manifest_path.string(), format_chain(e));
  }
  // The scratch folder is derived from the manifest's own folder, which need not be the repository
  // root: repo `/r` with manifest path `ds/m.yaml` gives `/r/ds`.
  const fs::path manifest_dir = manifest_path.has_parent_path() ? manifest_path.parent_path() : repo;
  const fs::path scratch = importer::bundler::scratch_dir_for(manifest_dir, install_cwd, slug,
                                                               importer::bundler::kLiveBuildFolder);
  return LocalBundle{.bundle_js = scratch / "dist" / "bundle.js", .slug = std::string(slug)};
}

}  // namespace vellumtide::render_check::bundle_source
