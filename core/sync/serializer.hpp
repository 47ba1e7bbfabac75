#pragma once
// The project folder: document values as JSON, the one JSON printer of every
// project file, the folder file helpers (atomic write, slugs, stamps, trash,
// archive, move) and the folder's own files. The jobs on the folder have
// their own modules: folder_writer (document to folder), disk_apply (folder
// to document), orphan_adoption and offline_reconcile (what changed while no
// engine ran).
//
// Every JSON file of a project folder goes through `print_json`: two-space
// layout as JavaScript's JSON.stringify(v, null, 2) prints it, raw UTF-8,
// doubles in their shortest round-trip form with ".0" after integral values,
// and exactly one final newline. Objects built from document values have
// their keys in byte order; fixed records keep their declared field order.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/clock.hpp"
#include "core/ycrdt/doc.hpp"
#include "core/ycrdt/value.hpp"

namespace vellumtide::serializer {

using OrderedJson = nlohmann::ordered_json;

struct OnDisk;  // written_files.hpp

// --- Document values as JSON -------------------------------------------------

// A double unchanged, a big integer as a double; absent for anything else.
std::optional<double> map_opt_number(const ycrdt::MapRef& map, const ycrdt::Txn& txn, std::string_view key);

// null/undefined -> null; non-finite doubles -> null; big integers -> JSON
// integers; byte buffers -> standard Base64; maps -> objects in key byte order.
OrderedJson any_to_json(const ycrdt::Any& value);
// A plain value as above; shared text -> string; shared array and map
// recursively; XML kinds and sub-documents -> null. Shared types nested deeper
// than `kMaxJsonDepth` convert to null rather than exhaust the stack.
OrderedJson out_to_json(const ycrdt::Value& value, const ycrdt::Txn& txn);
OrderedJson map_to_json(const ycrdt::MapRef& map, const ycrdt::Txn& txn);

inline constexpr int kMaxJsonDepth = 512;

// --- The printer ---------------------------------------------------------------

// The text of a project JSON file, ending in one newline.
std::string print_json(const OrderedJson& value);

// --- Folder file helpers ---------------------------------------------------------
//
// Synchronous; failures are Errors whose message is the step ("creating {}",
// "writing {}", "renaming {} → {}", "copying {} → {}") and whose cause is the
// OS error.
//
// Two departures from the plain rename-over scheme, both so nothing is lost:
// - `atomic_write` writes through "<name>.tmp" (the name the watchers skip),
//   and concurrent writers of one target in this process take turns on a
//   per-target lock instead of sharing that temporary file.
// - A trashed or archived copy never replaces an earlier one of the same
//   stamped name (two within one second): the name gets "-2", "-3", ...

// Creates a folder and its missing parents.
void create_dirs(const std::filesystem::path& dir);

// Writes `<name>.tmp` beside the target (creating missing parent folders),
// syncs it and renames it over the target; a failed write removes it.
void atomic_write(const std::filesystem::path& path, std::string_view bytes);

// As atomic_write, for a file someone may be saving into: the new file is
// swapped in (or, where none was, put there without replacing one made
// meanwhile), and the file swapped out must still hold what `expected` read;
// when it does not (an editor truncated or wrote it since), it is swapped
// back and false returned: the file is left for its own event.
bool replace_unless_changed(const std::filesystem::path& path, std::string_view bytes, const OnDisk& expected);

// ASCII letters (lower-cased) and digits kept, every run of anything else one
// hyphen, no hyphen at either end; "state" when nothing is left. At most
// kMaxSlugBytes, cut at a hyphen where one lies in the second half, so a
// file name with its suffixes and a trash stamp stays a valid name.
inline constexpr std::size_t kMaxSlugBytes = 200;
std::string slugify(std::string_view text);

// The slugs given out in one pass over a document. Remembers, per base, the
// lowest suffix that may still be free, so a thousand states of one name cost
// a thousand look-ups, not half a million.
class SlugSet {
 public:
  bool contains(const std::string& slug) const { return used_.contains(slug); }
  std::size_t size() const { return used_.size(); }

 private:
  friend std::string state_slug_dedup(std::string_view id, std::string_view name, SlugSet& used);
  std::unordered_set<std::string> used_;
  std::unordered_map<std::string, std::uint32_t> next_suffix_;
};

// The slug of one state: slugify(name), or slugify(id) when the name is
// empty, with "-2", "-3", ... when an earlier state of the pass took it.
std::string state_slug_dedup(std::string_view id, std::string_view name, SlugSet& used);

// "home-screen" -> "Home Screen", "my_state-2" -> "My State 2"; "Untitled
// state" when no piece is left.
std::string title_case_from_slug(std::string_view slug);

// "20261215-081333": the clock's time in UTC to the second.
std::string utc_stamp(const Clock& clock = system_clock());

// Moves <root>/<folder>/<name> to <root>/_trash/<folder>/<stem>-<stamp>.<ext>;
// nothing when the file does not exist.
void trash_file(const std::filesystem::path& root, std::string_view folder, std::string_view name,
                const Clock& clock = system_clock());

// Before a file is replaced: keeps a copy of <root>/<folder>/<name> as
// <root>/_trash/<folder>/<stem>-<stamp>.<ext> (a hard link where the file
// system allows one, else a copy) and leaves the file in place; returns the
// copy. Throws when no copy could be made.
std::filesystem::path copy_to_trash(const std::filesystem::path& root, std::string_view folder, std::string_view name,
                                    const Clock& clock = system_clock());
// The same for the file at `source`, kept under the name of <folder>/<name>.
std::filesystem::path copy_to_trash_from(const std::filesystem::path& source, const std::filesystem::path& root,
                                         std::string_view folder, std::string_view name,
                                         const Clock& clock = system_clock());

// Keeps `bytes` (what a file held when it was read) under the stamped name
// of <folder>/<name>, as copy_to_trash does.
std::filesystem::path keep_in_trash(const std::filesystem::path& root, std::string_view folder, std::string_view name,
                                    std::string_view bytes, const Clock& clock = system_clock());

// Moves <root>/<relative> to <root>/_archived/<parent>/<name>-<stamp> and
// returns the new place; absent when there was nothing to move. `relative`
// comes from the backend and must stay inside `root`.
std::optional<std::filesystem::path> archive_folder(const std::filesystem::path& root, std::string_view relative,
                                                    const Clock& clock = system_clock());

// Moves a folder tree to a path that must not exist yet.
void move_project_folder(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies a folder tree (links inside are followed for files, not for
// folders); the first failure ends the copy. Refuses to copy a folder into
// itself.
void copy_dir_recursive(const std::filesystem::path& from, const std::filesystem::path& to);

// Files the folder readers parse are bounded in size.
inline constexpr std::size_t kMaxJsonFileBytes = 64u << 20;

// The JSON value of a file; absent on any failure (missing, a symbolic link,
// too large, not UTF-8, invalid JSON, a repeated key, trailing text, nesting
// deeper than 128).
std::optional<nlohmann::json> read_json_value(const std::filesystem::path& path);
std::optional<nlohmann::json> parse_json_value(std::string_view text);

// Writes <project>/project.json for a new project ("version": 1.0).
void seed_project_json(const std::filesystem::path& project_folder, std::string_view id, std::string_view slug,
                       std::string_view name, std::string_view goal, std::string_view description,
                       std::string_view design_system_id, std::string_view framework);

// Writes <component>/_component.json ("pending": true).
void seed_component_json(const std::filesystem::path& component_folder, std::string_view design_system_id,
                         const std::optional<std::string>& design_system_slug, std::string_view component_name,
                         std::string_view component_source_path);

// --- The project folder ------------------------------------------------------------
//
// <project>/project.json          root map "meta"
//           transitions.json      root array "transitions"
//           stickyNotes.json      root array "stickyNotes"
//           snapshots.json        root array "snapshots"
//           comments.json         root array "comments"
//           states/<slug>.jsx     "code" of each state (.vue when meta "framework" is "vue")
//           states/_order.json    the states in document order (StateOrderEntry)
//           .sync-state.json      the slugs of the last write (SyncStateManifest)
//           _trash/states/        state sources moved aside

// One element of states/_order.json; fields print in this order.
struct StateOrderEntry {
  std::string id;
  std::string name;
  std::string slug;
  std::optional<OrderedJson> width;  // number, string or null; omitted when absent
  std::optional<double> height;      // null when not finite; omitted when absent
  bool operator==(const StateOrderEntry&) const = default;
};
OrderedJson to_json(const StateOrderEntry& entry);

// The content of .sync-state.json.
struct SyncStateManifest {
  std::vector<std::string> state_slugs;
  std::uint64_t last_write_ms = 0;
  bool operator==(const SyncStateManifest&) const = default;
};


// The content of a new state map: "id", "name", "width" (a JSON number as a
// double or a JSON string; other kinds left out), "height" when given, and
// "code" as a new shared text.
ycrdt::PrelimMap state_prelim(std::string_view id, std::string_view name, const std::optional<OrderedJson>& width,
                              std::optional<double> height, std::string_view code);

// The slugs the document's states get, by the writer's rule.
std::set<std::string> doc_source_slugs(ycrdt::Doc& doc);

// "vue" when meta "framework" is exactly "vue", else "jsx".
std::string state_file_ext_from_doc(ycrdt::Doc& doc);

// Names ending in ".jsx" or ".vue" (case-sensitive).
bool is_state_source_file(std::string_view name);

// states/_order.json read strictly: absent when the file is missing,
// unreadable or invalid (a repeated key, a missing "id"/"name"/"slug", a
// wrong type), so callers can tell a broken file from a valid empty list.
std::optional<std::vector<StateOrderEntry>> read_state_order(const std::filesystem::path& path);
std::optional<std::vector<StateOrderEntry>> parse_state_order(std::string_view text);

// <project>/.sync-state.json; absent when missing, unreadable or invalid.
std::optional<SyncStateManifest> read_sync_state_manifest(const std::filesystem::path& project_folder);
// lastWriteMs is `stamp_ms` when given, else the clock's time.
void write_sync_state_manifest(const std::filesystem::path& project_folder,
                               const std::vector<StateOrderEntry>& entries, const Clock& clock = system_clock(),
                               std::optional<std::uint64_t> stamp_ms = std::nullopt);

// --- Scans ---------------------------------------------------------------------------

struct SourceSlug {
  std::string slug;
  std::uint64_t mtime_ms = 0;  // 0 when unreadable or before the epoch
  bool operator==(const SourceSlug&) const = default;
};

// The slug a state source's file name gives: the name without its one
// extension (a.jsx -> a, a.jsx.jsx -> a.jsx, .jsx -> ""). A doubled
// extension is a file of its own, never state a's source.
inline std::string_view state_slug_of(std::string_view file_name) {
  if (file_name.ends_with(".jsx") || file_name.ends_with(".vue"))
    file_name.remove_suffix(4);
  return file_name;
}

// The slugs of the state sources in a states folder, in listing order, as
// state_slug_of gives them. A folder that does not exist has none; one that
// cannot be listed gives absent.
std::optional<std::vector<SourceSlug>> scan_source_slugs_with_mtime(const std::filesystem::path& states_dir);
std::optional<std::vector<std::string>> scan_source_slugs(const std::filesystem::path& states_dir);

}  // namespace vellumtide::serializer
