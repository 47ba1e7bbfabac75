/*
 * Removes a live-source pair in two steps, first from the registry and then from the record in its
 * repository. The registry entry read at the start supplies the repository root for the second
 * step, and when there is none the call throws before changing anything.
 */
#include "core/live_source/manage.hpp"

#include <algorithm>

#include "core/base/error.hpp"
#include "core/live_source/sidecar.hpp"

namespace vellumtide::live_source::manage {

UnregisterLocalOutcome unregister_live(const std::string& workspace_id, const std::string& slug, bool keep_sidecar) {
  const std::vector<registry::RegistryEntry> entries = context("reading live-sources registry", [] {
    return registry::read();
  });
  auto it = std::find_if(entries.begin(), entries.end(), [&](const registry::RegistryEntry& e) {
    return e.workspace_id == workspace_id && e.slug == slug;
  });
  if (it == entries.end())
    throw Error(fmt::format("No registry entry for slug `{}` in workspace `{}`.", slug, workspace_id));

  UnregisterLocalOutcome outcome{.entry = *it};
  // False only when another writer removed the pair since the read above.
  outcome.registry_removed = context("removing registry entry", [&] { return registry::remove(workspace_id, slug); });
  outcome.sidecar_path = sidecar::sidecar_path(outcome.entry.repo_root);
  if (keep_sidecar)
    return outcome;
  // The registry step is already done here, so a failure goes into the outcome instead of being
  // thrown, and the caller still learns what was removed.
  try {
    outcome.sidecar_stripped = sidecar::strip_entry(outcome.entry.repo_root, workspace_id, slug);
  } catch (const std::exception& e) {
    outcome.sidecar_error = format_chain(e);
  }
  return outcome;
}

}  // namespace vellumtide::live_source::manage
