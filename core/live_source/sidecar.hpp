#pragma once
// The record a registered component repository carries of its own
// registrations, `.vellumtide/live.json` at its root: which design systems
// (workspace id, slug) are built from it, from which manifest, since when.
// Changes read the file, change the record and replace the whole file through
// a temporary file, holding a lock on the `.vellumtide` folder for that cycle.
//
// Free functions; safe from any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumtide::live_source::sidecar {

struct SidecarEntry {
  // Absent in records of older writers; such an entry matches no pair, so it
  // is never replaced or removed here.
  std::optional<std::string> workspace_id;  // "workspaceId"
  std::string slug;                          // "slug"
  std::string manifest_path;                 // "manifestPath", relative to the root, "/"-separated
  double created_at = 0;                     // "createdAt", epoch milliseconds, a whole number

  bool operator==(const SidecarEntry&) const = default;
};

struct Sidecar {
  std::uint32_t version = 2;  // every write stores 2, whatever was read
  std::vector<SidecarEntry> design_systems;

  bool operator==(const Sidecar&) const = default;
};

// The text and back. `parse` refuses the whole text for any fault (missing
// `version`, `designSystems` or an entry's slug, manifestPath or createdAt;
// a repeated or mistyped key; trailing text); a null workspaceId is absent.
// `serialize` writes version 2, two-space pretty, `createdAt` with ".0" on a
// whole number, no final line break.
Sidecar parse(std::string_view text);
std::string serialize(const Sidecar& sidecar);

// `.vellumtide/live.json` under the root.
std::filesystem::path sidecar_path(const std::filesystem::path& repo_root);

// None when the file (or the root) is missing. Errors: "reading {path}",
// "parsing {path}".
std::optional<Sidecar> read(const std::filesystem::path& repo_root);
// Errors: "creating {folder}", "writing {path}".
void write(const std::filesystem::path& repo_root, const Sidecar& sidecar);
// Stamps the entry with `workspace_id`, replaces the pair's first entry in
// place or appends, and returns the record as written (its `version` the one
// read, 2 for a new record).
Sidecar upsert_entry(const std::filesystem::path& repo_root, std::string workspace_id, SidecarEntry entry);
// Removes every entry of the pair; false, with nothing written or created,
// when none matched. Errors gain "reading sidecar at {path}" or "writing
// sidecar at {path}". The file stays even when its list becomes empty.
bool strip_entry(const std::filesystem::path& repo_root, std::string_view workspace_id, std::string_view slug);

// Whether a stored `manifestPath` may be joined onto the root: relative
// ("\\" read as "/") and without a ".." component. Readers skip, with a
// warning naming the record, an entry whose path would lead elsewhere.
bool manifest_path_stays_inside(std::string_view manifest_path);

// "v3", "v4" or "none" from a mode as typed (trimmed, lower-cased), else
// "tailwind mode `{}` is not supported — pick one of v3 | v4 | none".
std::string normalise_tailwind_mode(std::string_view mode);

}  // namespace vellumtide::live_source::sidecar
