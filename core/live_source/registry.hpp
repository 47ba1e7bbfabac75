#pragma once
// The machine's registry of live sources, `live-sources.json` in the state
// directory: which component repository builds which design system (a
// workspace id and a slug). Registrations add entries, unregistering removes
// them, and the build loop, manual rebuild requests and the live commands
// look them up. Both programs rewrite the file: every change reads it,
// changes the list and replaces the whole file through a temporary file,
// holding a lock on the state directory for that cycle so concurrent
// writers never lose each other's entries.
//
// Free functions; safe from any thread. A pair (workspace id, slug) is meant
// to occur once, compared byte for byte; each operation says how it treats
// repeats.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vellumtide::live_source::registry {

struct RegistryEntry {
  std::string workspace_id;        // "workspaceId"
  std::string slug;                // "slug"
  std::filesystem::path repo_root;  // "repoRoot", as the registration gave it
  // "runInstallScripts", written only when true. The user's choice on this
  // machine: the repository's own manifest, which any push can change, is
  // never asked.
  bool run_install_scripts = false;

  bool operator==(const RegistryEntry&) const = default;
};

// The file's text and back. `parse` refuses the whole text for any fault
// (not an array, a missing, repeated or mistyped key, trailing text); other
// keys are ignored. `serialize` lays it out two-space pretty, keys in the
// order above, `[]` when empty, no final line break; a repository root that
// is not UTF-8 fails "serializing registry".
std::vector<RegistryEntry> parse(std::string_view text);
std::string serialize(const std::vector<RegistryEntry>& entries);

// `live-sources.json` in the state directory ("no home directory" without a
// home).
std::filesystem::path registry_path();

// The entries in file order; none when the file is missing. Errors:
// "reading {path}", "parsing {path}".
std::vector<RegistryEntry> read();
// Replaces the file with exactly `entries`. Errors: "creating {folder}",
// "serializing registry", "writing {path}".
void write(const std::vector<RegistryEntry>& entries);
// Replaces the first entry of the pair in place, else appends.
void upsert(RegistryEntry entry);
// Removes every entry of the pair; false, and nothing written, when none
// matched.
bool remove(std::string_view workspace_id, std::string_view slug);
// The workspace's entries in file order, repeats included.
std::vector<RegistryEntry> for_workspace(std::string_view workspace_id);

}  // namespace vellumtide::live_source::registry
