#include "core/sync/folder_writer.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/base/error.hpp"
#include "core/base/fs_util.hpp"
#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "core/sync/written_files.hpp"
#include "core/sync/yjs_schema.hpp"
#include "core/sync/folder_detail.hpp"

namespace vellumtide::serializer {
namespace fs = std::filesystem;

namespace {

using detail::log;

OrderedJson number_or_zero(std::optional<double> d) { return d ? OrderedJson(*d) : OrderedJson(0.0); }

OrderedJson project_json(const ycrdt::MapRef& meta, const ycrdt::Txn& txn) {
  using yjs_schema::map_string;
  return OrderedJson{
      {"description", yjs_schema::map_string_opt(meta, txn, "description").value_or("")},
      {"designSystemId", map_string(meta, txn, "designSystemId")},
      {"framework", yjs_schema::meta_framework(meta, txn)},
      {"goal", map_string(meta, txn, "goal")},
      {"id", map_string(meta, txn, "id")},
      {"name", map_string(meta, txn, "name")},
      {"slug", map_string(meta, txn, "slug")},
      {"version", yjs_schema::meta_version(meta, txn)},
  };
}

// Runs `convert` over the map elements of an array, in order.
template <class Convert>
OrderedJson array_json(const ycrdt::ArrayRef& array, const ycrdt::Txn& txn, Convert&& convert) {
  OrderedJson out = OrderedJson::array();
  for (const auto& value : array.values(txn))
    if (value.is<ycrdt::MapRef>())
      out.push_back(convert(value.as<ycrdt::MapRef>()));
  return out;
}

OrderedJson transition_json(const ycrdt::MapRef& t, const ycrdt::Txn& txn) {
  using yjs_schema::map_string;
  OrderedJson out = OrderedJson::object();
  if (auto pid = yjs_schema::map_string_opt(t, txn, "fromElementPid"))
    out["fromElementPid"] = *pid;
  out["fromStateId"] = map_string(t, txn, "fromStateId");
  out["id"] = map_string(t, txn, "id");
  out["label"] = map_string(t, txn, "label");
  out["toStateId"] = map_string(t, txn, "toStateId");
  return out;
}

OrderedJson sticky_note_json(const ycrdt::MapRef& n, const ycrdt::Txn& txn) {
  using yjs_schema::map_number;
  using yjs_schema::map_string;
  return OrderedJson{
      {"color", map_string(n, txn, "color")},
      {"height", number_or_zero(map_number(n, txn, "height"))},
      {"id", map_string(n, txn, "id")},
      {"text", map_string(n, txn, "text")},
      {"width", number_or_zero(map_number(n, txn, "width"))},
      {"x", number_or_zero(map_number(n, txn, "x"))},
      {"y", number_or_zero(map_number(n, txn, "y"))},
  };
}

// Names of the state sources in states/ before the pass.
std::vector<std::string> existing_sources(const fs::path& states_dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(states_dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (text::is_valid_utf8(name) && is_state_source_file(name))
      names.push_back(std::move(name));
  }
  return names;
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

bool is_nonempty_file(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  return !ec && size > 0;
}

// One pass over the folder.
struct Pass {
  const fs::path& folder;
  const Clock& clock;
  WrittenFiles* record;
  const Conflicts& conflicts;
  const std::set<fs::path>& busy;
  std::set<fs::path> written;
  int archived = 0;
  std::size_t failed = 0;
};

// A write swaps its new file in and the old one out to "<name>.tmp", then
// checks the old one; a pass killed between the two leaves the old file
// there, which the next write of the name removes. Unless it holds what the
// engine wrote, what the file holds now or what is about to be written, it
// can be a save, and is kept in _trash first.
void keep_swapped_out(Pass& pass, std::string_view dir, std::string_view name, const fs::path& path,
                      const OnDisk& disk, const WrittenFile* last, std::string_view content) {
  fs::path temp = path;
  temp += ".tmp";
  const OnDisk left = read_back(temp);
  if (!left.readable || left.bytes.empty() || left.bytes == content || (disk.readable && left.bytes == disk.bytes))
    return;
  if (last != nullptr && (holds(*last, left) || std::ranges::find(last->texts, left.bytes) != last->texts.end()))
    return;
  copy_to_trash_from(temp, pass.folder, dir, name, pass.clock);
  ++pass.archived;
  log()->warn("[serializer] kept {} of an interrupted write in _trash",
              dir.empty() ? temp.filename().string() : fmt::format("{}/{}", dir, temp.filename().string()));
}

// Puts `content` in <folder>/<dir>/<name>, writing only when the file holds
// something else. A file changed from outside since the engine wrote it is
// left alone: its edit is taken into the document first, and the next pass
// writes again. A file whose edit could not be taken, an unreadable one, or
// (without a record of it) a differing state source is kept in _trash first.
void put(Pass& pass, std::string_view dir, std::string_view name, std::string_view content) {
  const fs::path path = dir.empty() ? pass.folder / name : pass.folder / dir / name;
  if (pass.busy.contains(fs_util::without_dot_components(path))) {
    log()->debug("[serializer] {} is being written; left for its writer to close", path.string());
    return;
  }
  const OnDisk disk = read_back(path);
  if (disk.readable && disk.bytes == content) {
    if (pass.record != nullptr)
      pass.record->record(path, content);
    return;
  }
  const WrittenFile* last = pass.record != nullptr ? pass.record->find(path) : nullptr;
  // A readable file that no longer holds what was refused is a new save (the
  // refusal may have read it halfway through an in-place write): its own
  // apply takes it, and the document's copy must not replace it.
  const auto refused = pass.conflicts.find(path);
  const bool conflict = refused != pass.conflicts.end() && (!disk.readable || holds(refused->second, disk));
  if (last != nullptr && disk.present && !holds(*last, disk) && !conflict) {
    log()->debug("[serializer] {} changed since the last write; left for the disk apply", path.string());
    return;
  }
  const bool differing_source = is_state_source_file(name) && !disk.bytes.empty();
  if (disk.present && (conflict || !disk.readable || (last == nullptr && differing_source)) && !is_folder(path)) {
    copy_to_trash(pass.folder, dir, name, pass.clock);
    ++pass.archived;
    log()->warn("[serializer] archived differing local {} to _trash before overwrite (#189)",
                dir.empty() ? std::string(name) : fmt::format("{}/{}", dir, name));
  }
  keep_swapped_out(pass, dir, name, path, disk, last, content);
  if (!replace_unless_changed(path, content, disk)) {
    log()->debug("[serializer] {} changed while it was replaced; put back for the disk apply", path.string());
    return;
  }
  if (pass.record != nullptr)
    pass.record->record(path, content);
  pass.written.insert(path);
}

struct StatePass {
  std::vector<StateOrderEntry> entries;
  std::set<fs::path> produced;
};

void write_states(const ycrdt::ArrayRef& states, const ycrdt::Txn& txn, std::string_view ext, Pass& pass,
                  StatePass& state_pass) {
  SlugSet used;
  for (const auto& value : states.values(txn)) {
    if (!value.is<ycrdt::MapRef>())
      continue;
    const auto& state = value.as<ycrdt::MapRef>();
    StateOrderEntry entry{
        .id = yjs_schema::map_string(state, txn, "id"),
        .name = yjs_schema::map_string(state, txn, "name"),
        .slug = {},
        .width = yjs_schema::map_width(state, txn),
        .height = map_opt_number(state, txn, "height"),
    };
    entry.slug = state_slug_dedup(entry.id, entry.name, used);
    const std::string file_name = fmt::format("{}.{}", entry.slug, ext);
    const fs::path path = pass.folder / "states" / file_name;
    const std::string code = yjs_schema::state_code_string(state, txn);
    state_pass.produced.insert(path);
    if (code.empty() && is_nonempty_file(path)) {
      // An empty text is what a document shows before its content arrives;
      // wiping the user's file for it would lose work.
      log()->warn(
          "[serializer] yjs has empty body for state '{}' but disk file is non-empty — preserving disk content "
          "(not overwriting with empty)",
          entry.slug);
      pass.written.insert(path);
    } else {
      // One state that cannot be written must not stop the others.
      try {
        put(pass, "states", file_name, code);
      } catch (const std::exception& e) {
        ++pass.failed;
        log()->warn("[serializer] state '{}' not written: {}", entry.slug, format_chain(e));
      }
    }
    state_pass.entries.push_back(std::move(entry));
  }
}

// Whether a stale state source may go to _trash: with a record, only a file
// that still holds what the engine wrote there (its state left the
// document); anything else is an edit the disk apply takes first.
bool may_trash(const Pass& pass, const fs::path& path) {
  if (pass.record == nullptr || pass.record->empty())
    return true;
  const WrittenFile* last = pass.record->find(path);
  return last != nullptr && holds(*last, read_back(path));
}

}  // namespace

OrderedJson transitions_json(const ycrdt::ArrayRef& transitions, const ycrdt::Txn& txn) {
  return array_json(transitions, txn, [&](const auto& m) { return transition_json(m, txn); });
}

OrderedJson sticky_notes_json(const ycrdt::ArrayRef& notes, const ycrdt::Txn& txn) {
  return array_json(notes, txn, [&](const auto& m) { return sticky_note_json(m, txn); });
}

std::set<fs::path> write_ydoc_to_folder(ycrdt::Doc& doc, const fs::path& folder, const Clock& clock,
                                        WrittenFiles* record, const Conflicts& conflicts,
                                        std::optional<std::uint64_t> stamp_ms, std::size_t* failed_states,
                                        const std::set<fs::path>& busy) {
  const yjs_schema::Roots roots = yjs_schema::get_roots(doc);
  auto txn = doc.read();
  Pass pass{.folder = folder, .clock = clock, .record = record, .conflicts = conflicts, .busy = busy, .written = {}};
  auto write_file = [&](std::string_view name, const OrderedJson& value) { put(pass, "", name, print_json(value)); };

  const std::string framework = yjs_schema::meta_framework(roots.meta, txn);
  const std::string_view ext = yjs_schema::framework_is_vue(framework) ? "vue" : "jsx";
  create_dirs(folder);
  write_file("project.json", project_json(roots.meta, txn));
  write_file("transitions.json", transitions_json(roots.transitions, txn));
  write_file("stickyNotes.json", sticky_notes_json(roots.sticky_notes, txn));
  write_file("snapshots.json", array_json(roots.snapshots, txn, [&](const auto& m) { return map_to_json(m, txn); }));
  write_file("comments.json", array_json(roots.comments, txn, [&](const auto& m) { return map_to_json(m, txn); }));

  const fs::path states_dir = folder / "states";
  create_dirs(states_dir);
  const std::vector<std::string> before = existing_sources(states_dir);
  StatePass states;
  write_states(roots.states, txn, ext, pass, states);

  OrderedJson order = OrderedJson::array();
  for (const auto& entry : states.entries)
    order.push_back(to_json(entry));
  put(pass, "states", "_order.json", print_json(order));

  for (const auto& name : before) {
    const fs::path path = states_dir / name;
    if (states.produced.contains(path) || !may_trash(pass, path))
      continue;
    try {
      trash_file(folder, "states", name, clock);
      if (record != nullptr)
        record->forget(path);
    } catch (const std::exception& e) {
      log()->warn("[serializer] failed to trash stale state file {}: {}", name, format_chain(e));
    }
  }
  if (record != nullptr) {
    // A state source recorded but gone, whose state the document no longer
    // has (its deletion was taken): nothing is left to write back or merge.
    const fs::path states_key = fs_util::without_dot_components(states_dir);
    std::set<fs::path> produced;
    for (const auto& path : states.produced)
      produced.insert(fs_util::without_dot_components(path));
    std::vector<fs::path> gone;
    for (const auto& [path, file] : record->files())
      if (path.parent_path() == states_key && is_state_source_file(path.filename().string()) &&
          !produced.contains(path) && !read_back(path).present)
        gone.push_back(path);
    for (const auto& path : gone)
      record->forget(path);
  }
  // Rewritten only when it changes: a pass that wrote nothing keeps the
  // last stamp, which makes a restart read back more files, never fewer.
  std::vector<std::string> slugs;
  for (const auto& entry : states.entries)
    slugs.push_back(entry.slug);
  const auto manifest = read_sync_state_manifest(folder);
  try {
    if (!manifest || manifest->state_slugs != slugs || !pass.written.empty() || pass.archived > 0)
      write_sync_state_manifest(folder, states.entries, clock, stamp_ms);
  } catch (const std::exception& e) {
    log()->warn("[serializer] failed to write sync-state manifest: {}", format_chain(e));
  }
  if (pass.archived > 0)
    log()->info("[serializer] archived {} differing local file(s) to _trash before overwrite (#189)", pass.archived);
  if (failed_states != nullptr)
    *failed_states = pass.failed;
  return std::move(pass.written);
}

}  // namespace vellumtide::serializer
