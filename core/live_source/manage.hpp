#pragma once
// Removing a live-source registration from this machine: the registry entry
// and, unless kept, the repository record's entry. No backend call. Safe from
// any thread.

#include <filesystem>
#include <optional>
#include <string>

#include "core/live_source/registry.hpp"

namespace vellumtide::live_source::manage {

struct UnregisterLocalOutcome {
  registry::RegistryEntry entry;  // the pair's first entry, as read before the removal
  std::filesystem::path sidecar_path;  // the record under entry.repo_root, touched or not
  // Why the record could not be stripped, on one line ("reading sidecar at
  // …: parsing …: …"); the registry removal stands all the same.
  std::optional<std::string> sidecar_error;
  bool registry_removed = false;
  bool sidecar_stripped = false;
};

// Fails with "reading live-sources registry: …", "No registry entry for slug
// `{}` in workspace `{}`." or "removing registry entry: …"; a record that
// cannot be read or written only fills `sidecar_error`.
UnregisterLocalOutcome unregister_live(const std::string& workspace_id, const std::string& slug, bool keep_sidecar);

}  // namespace vellumtide::live_source::manage
