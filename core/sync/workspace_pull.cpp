// The workspace engine's pull pass: list, remove what is gone, fetch what is
// new or newer, write each design system's two files, and start first builds
// of registered live sources.

#include <unistd.h>

#include <algorithm>
#include <deque>
#include <iterator>
#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/base/atomic_file.hpp"
#include "core/base/error.hpp"
#include "core/base/fs_util.hpp"
#include "core/base/shown.hpp"
#include "core/net/http_client.hpp"
#include "core/live_source/live_source.hpp"
#include "core/manifest/manifest_reader.hpp"
#include "core/runtime/blocking.hpp"
#include "core/sync/serializer.hpp"
#include "core/sync/written_files.hpp"
#include "core/sync/workspace_engine_detail.hpp"
#include "core/sync/workspace_sync_engine.hpp"

namespace vellumtide::workspace_sync_engine {

namespace asio = boost::asio;
using convex_client::DesignSystemMeta;
using convex_client::DesignSystemRow;
using detail::log;

namespace {

// A row's YAML is held to the size a manifest read from disk may have.
const std::uint64_t kMaxYamlBytes = live_source::manifest::ReadLimits{}.max_input_bytes;

// An outside value in a log line: quoted, bounded, control characters escaped.
std::string quoted_slug(std::string_view value) { return fmt::format("\"{}\"", text::shown(value)); }

std::string first8(std::string_view text) { return std::string(text.substr(0, 8)); }

// Distinct faults remembered for `warn_once`.
constexpr std::size_t kMaxWarnedKeys = 4096;

std::string yaml_name(std::string_view slug) { return fmt::format("{}.yaml", slug); }

}  // namespace

std::string exports_file_content(std::string_view slug, const std::vector<std::string>& names) {
  std::string out = fmt::format(
      "# Named exports from the published bundle for `{}`.\n"
      "# Auto-generated; safe to ignore. Use this list when authoring\n"
      "# the manifest's `scope:` block — copy the names you want exposed\n"
      "# in state JSX (skip hooks, contexts, utilities).\n"
      "\n",
      slug);
  for (const std::string& name : names) {
    out += name;
    out += '\n';
  }
  return out;
}

void WorkspaceSyncEngine::warn_once(std::string key, const std::string& message) {
  {
    auto warned = locks::lock_recover(warned_);
    if (warned->size() >= kMaxWarnedKeys)
      warned->clear();  // a backend that keeps inventing faults is warned about again
    if (!warned->insert(std::move(key)).second)
      return;
  }
  log().warn("{}", message);
}

void WorkspaceSyncEngine::remove_row_file(const std::filesystem::path& path) {
  stamp_written(path);
  std::error_code ec;
  std::filesystem::remove(path, ec);  // a missing file is no error here
  if (ec)
    log().warn("[ws:{}] failed to remove {}: {}", workspace_id, path.string(), ec.message());
}

void WorkspaceSyncEngine::keep_unsent_text(const std::string& slug, std::string_view incoming,
                                           const serializer::OnDisk& current, const std::filesystem::path& source) {
  if (!current.present || (current.readable && current.bytes == incoming))
    return;
  // A link, a FIFO or a folder is nobody's edit; a regular file too large to
  // read is kept all the same.
  std::error_code ec;
  if (!current.readable && !std::filesystem::is_regular_file(std::filesystem::symlink_status(source, ec)))
    return;
  SharedText ours;
  {
    auto disk = locks::lock_recover(on_disk_);
    if (auto it = disk->find(slug); it != disk->end())
      ours = it->second;
  }
  if (current.readable && ours && current.bytes == *ours)
    return;
  const std::string name = yaml_name(slug);
  locks::lock_recover(unsent_)->erase(slug);  // the copy keeps it now
  try {
    const std::filesystem::path copy = current.readable ? keep_in_trash(name, current.bytes)
                                                        : serializer::copy_to_trash_from(source, ds_dir, "", name, *clock_);
    log().warn("[ws:{}] {} held an edit not yet sent when the server's version arrived; it is kept at {}", workspace_id,
               name, copy.string());
  } catch (...) {
    with_context("keeping the unsent edit of {}", name);
  }
}

std::filesystem::path WorkspaceSyncEngine::keep_in_trash(const std::string& name, std::string_view bytes) {
  // The text as read, in a file of its own: a second link to the file would
  // change with it when an editor writes into it again.
  const std::filesystem::path trash = ds_dir / "_trash";
  std::filesystem::create_directories(trash);
  const std::filesystem::path draft = trash / fmt::format(".{}.keep.tmp", name);
  atomic_file::write_file_if_changed(draft, bytes);
  struct Unlink {
    const std::filesystem::path& path;
    ~Unlink() { ::unlink(path.c_str()); }
  } unlink_draft{draft};
  return serializer::copy_to_trash_from(draft, ds_dir, "", name, *clock_);
}

void WorkspaceSyncEngine::remove_row_yaml(const std::string& slug) {
  const std::filesystem::path path = ds_dir / yaml_name(slug);
  stamp_written(path);
  // Taken out of its name first, then looked at: a save that lands before
  // the rename is in what was taken out, one after it makes a new file.
  atomic_file::TargetLock lock(path);
  std::filesystem::path taken = path;
  taken += ".tmp";
  auto discard_taken = [&] {
    keep_unsent_text(slug, {}, serializer::read_back(taken), taken);
    std::error_code ec;
    std::filesystem::remove_all(taken, ec);
    if (ec)
      throw fs_util::os_error(fmt::format("removing {}", taken.string()), ec);
  };
  discard_taken();  // what an earlier pass could not keep
  if (::rename(path.c_str(), taken.c_str()) != 0) {
    if (errno == ENOENT)
      return;
    throw fs_util::os_error(fmt::format("renaming {} → {}", path.string(), taken.string()));
  }
  discard_taken();
}

void WorkspaceSyncEngine::remove_row_files(const std::string& slug) {
  remove_row_yaml(slug);
  remove_row_file(ds_dir / fmt::format("{}.exports.txt", slug));
  locks::lock_recover(on_disk_)->erase(slug);
}

namespace {

// Puts `value` at `key`, returning what was there.
template <class Value>
std::optional<Value> replace_entry(std::map<std::string, Value>& map, const std::string& key, Value value) {
  std::optional<Value> previous;
  auto [it, inserted] = map.try_emplace(key);
  if (!inserted)
    previous = std::move(it->second);
  it->second = std::move(value);
  return previous;
}

template <class Value>
void restore_entry(std::map<std::string, Value>& map, const std::string& key, std::optional<Value> previous) {
  if (previous)
    map[key] = std::move(*previous);
  else
    map.erase(key);
}

}  // namespace

void WorkspaceSyncEngine::write_row_files(const DesignSystemRow& row, HeldDs held) {
  const std::filesystem::path yaml_path = ds_dir / yaml_name(row.slug);
  const SharedText text = held.yaml;
  const std::string& yaml = *text;
  bool replaced = true;
  try {
    // The folder may have been removed since the last pass.
    std::filesystem::create_directories(ds_dir);
    const serializer::OnDisk current = serializer::read_back(yaml_path);
    keep_unsent_text(row.slug, yaml, current, yaml_path);
    // Noted before the write, so a watcher event that follows at once finds
    // the text as the engine's own, and a save after it finds its row.
    std::optional<SharedText> previous_text = replace_entry(*locks::lock_recover(on_disk_), row.slug, held.yaml);
    std::optional<HeldDs> previous_known = replace_entry(*locks::lock_recover(known_), row.slug, std::move(held));
    stamp_written(yaml_path);
    try {
      // The swap takes out the file as it is at that instant; one that no
      // longer holds what was read above took a save meanwhile.
      if (!current.readable || current.bytes != yaml)
        replaced = serializer::replace_unless_changed(yaml_path, yaml, current);
    } catch (...) {
      restore_entry(*locks::lock_recover(on_disk_), row.slug, std::move(previous_text));
      restore_entry(*locks::lock_recover(known_), row.slug, std::move(previous_known));
      throw;
    }
  } catch (...) {
    with_context("writing {}", yaml_path.string());
  }
  if (!replaced) {
    // The save is back in its place, on top of the server's version: it is
    // an edit like any other, sent by its own event or by the poll loop.
    locks::lock_recover(unsent_)->insert(row.slug);
    log().info("[ws:{}] {} was saved while the server's version replaced it; the save is kept and sent", workspace_id,
               yaml_path.filename().string());
  }

  const std::filesystem::path exports_path = ds_dir / fmt::format("{}.exports.txt", row.slug);
  if (!row.bundle_exports || row.bundle_exports->empty()) {
    remove_row_file(exports_path);
    return;
  }
  stamp_written(exports_path);
  try {
    atomic_file::write_file_if_changed(exports_path, exports_file_content(row.slug, *row.bundle_exports));
  } catch (const std::exception& e) {
    log().warn("[ws:{}] failed to write {}: {}", workspace_id, exports_path.string(), format_chain(e));
  }
}

WorkspaceSyncEngine::ForeignPublish WorkspaceSyncEngine::observe_foreign_publish(const DesignSystemRow& row) {
  std::optional<double> prev;
  {
    auto known = locks::lock_recover(known_);
    if (auto it = known->find(row.slug); it != known->end())
      prev = it->second.row.foreign_publish_observed_at;
  }
  std::optional<std::string> ours;
  {
    auto hashes = locks::lock_recover(local_publish_hashes_);
    if (auto it = hashes->find(row.slug); it != hashes->end())
      ours = it->second;
  }
  ForeignPublish seen{.observed_at = prev};
  if (row.published_bundle && ours && row.published_bundle->js_hash != *ours)
    seen.observed_at = now_ms();
  if (!prev && seen.observed_at)
    seen.warning = fmt::format(
        "[ws:{}] another daemon published `{}` at {:.0f} (server hash `{}`, our last `{}`). Two daemons publishing the "
        "same slug will race — confirm only one is responsible.",
        workspace_id, row.slug, *seen.observed_at, text::shown(first8(row.published_bundle->js_hash)),
        text::shown(first8(*ours)));
  return seen;
}

void WorkspaceSyncEngine::write_documents(std::string_view before, std::string_view after) {
  std::lock_guard writing(document_write_);
  // One snapshot for both: each takes the row lock for the whole list.
  const std::vector<SnapshotRow> rows = ds_snapshot();
  try {
    write_document("_reference.md", services_->ds_reference_md(rows));
  } catch (const std::exception& e) {
    log().warn("[ws:{}] {}_reference.md{} failed: {}", workspace_id, before, after, format_chain(e));
  }
  try {
    write_document("_status.md", services_->ds_status_md(rows));
  } catch (const std::exception& e) {
    log().warn("[ws:{}] {}_status.md{} failed: {}", workspace_id, before, after, format_chain(e));
  }
}

namespace {

// The reply was cut at the client's cap: a smaller batch may fit.
bool reply_too_large(const std::exception& error) {
  const auto* body = find_in_chain<net::BodyError>(error);
  return body != nullptr && std::string_view(body->what()).starts_with("reply body larger than the limit");
}

}  // namespace

asio::awaitable<std::vector<DesignSystemRow>> WorkspaceSyncEngine::fetch_rows(
    std::vector<std::string> ids, const std::map<std::string, DesignSystemMeta>& listed) {
  const std::size_t most = std::max<std::size_t>(fetch_batch_rows_.load(), 1);
  std::deque<std::vector<std::string>> batches;
  for (std::size_t at = 0; at < ids.size(); at += most)
    batches.emplace_back(ids.begin() + static_cast<std::ptrdiff_t>(at),
                         ids.begin() + static_cast<std::ptrdiff_t>(std::min(at + most, ids.size())));
  std::vector<DesignSystemRow> rows;
  while (!batches.empty()) {
    std::vector<std::string> batch = std::move(batches.front());
    batches.pop_front();
    std::optional<std::string> too_large;
    try {
      std::vector<DesignSystemRow> got = co_await client.get_design_systems_yaml_by_ids(batch);
      std::move(got.begin(), got.end(), std::back_inserter(rows));
      continue;
    } catch (const std::exception& e) {
      if (!reply_too_large(e))
        with_context("getYamlByIds");
      too_large = format_chain(e);
    }
    if (batch.size() > 1) {
      // Halves, in order; later passes start at that size.
      const std::size_t half = batch.size() / 2;
      std::size_t seen = fetch_batch_rows_.load();
      while (half < seen && !fetch_batch_rows_.compare_exchange_weak(seen, half)) {
      }
      batches.emplace_front(batch.begin() + static_cast<std::ptrdiff_t>(half), batch.end());
      batches.emplace_front(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(half));
      continue;
    }
    // One row alone is too large: it waits for a newer version.
    const std::string& id = batch.front();
    auto meta = std::find_if(listed.begin(), listed.end(), [&](const auto& entry) { return entry.second.id == id; });
    const double updated_at = meta != listed.end() ? meta->second.updated_at : 0;
    locks::lock_recover(skipped_rows_)->insert_or_assign(id, updated_at);
    warn_once(fmt::format("fetch\n{}\n{}", id, updated_at),
              fmt::format("[ws:{}] skipping design system {}: its row does not fit in a reply: {}", workspace_id,
                          text::shown(id), *too_large));
  }
  co_return rows;
}

asio::awaitable<bool> WorkspaceSyncEngine::pull_and_apply() {
  // 1. List. Of two rows with one slug the later counts.
  std::vector<DesignSystemMeta> listed;
  try {
    listed = co_await client.list_design_systems_meta_for_workspace(workspace_id);
  } catch (...) {
    with_context("listMetaForWorkspace");
  }
  std::map<std::string, DesignSystemMeta> by_slug;
  for (DesignSystemMeta& meta : listed) {
    if (auto problem = ds_slug_problem(meta.slug)) {
      warn_once(fmt::format("slug\n{}\n{}", meta.id, meta.slug),
                fmt::format("[ws:{}] skipping design system {}: its slug {} {}", workspace_id, text::shown(meta.id),
                            quoted_slug(meta.slug), *problem));
      continue;
    }
    std::string slug = meta.slug;
    by_slug.insert_or_assign(std::move(slug), std::move(meta));
  }

  // 2. What the engine knew when the listing arrived: each row's id and
  // `updatedAt`, no text.
  struct Seen {
    std::string id;
    double updated_at = 0;
  };
  std::map<std::string, Seen> snapshot;
  {
    auto known = locks::lock_recover(known_);
    for (const auto& [slug, held] : *known)
      snapshot.emplace_hint(snapshot.end(), slug, Seen{held.row.id, held.row.updated_at});
  }
  bool changed = false;

  // 3. Design systems gone from the backend.
  std::vector<std::string> gone;
  for (const auto& [slug, seen] : snapshot)
    if (!by_slug.contains(slug))
      gone.push_back(slug);
  for (const std::string& slug : gone) {
    auto remove = [this, &slug] { remove_row_files(slug); };
    try {
      co_await runtime::run_blocking(std::move(remove));
    } catch (const std::exception& e) {
      if (detail::is_cancelled(e))
        throw;  // the pass ends here; it is no fault of this row
      // Kept: the next pass tries again rather than delete an unsent edit.
      log().warn("[ws:{}] removing design system {} failed: {}", workspace_id, slug, format_chain(e));
      continue;
    }
    locks::lock_recover(known_)->erase(slug);
    changed = true;
  }

  // 4. New rows, and rows whose `updatedAt` grew (NaN never grows); a row
  // skipped for its size waits for a newer version. Another id under a known
  // slug is a new row (one removed and made again, slugs swapped by
  // renames), whatever its `updatedAt` says: that is another row's clock.
  std::vector<std::string> ids;
  std::map<std::string, std::string> requested;  // id -> the listed slug
  {
    auto skipped = locks::lock_recover(skipped_rows_);
    for (const auto& [slug, meta] : by_slug) {
      auto it = snapshot.find(slug);
      if (it != snapshot.end() && it->second.id == meta.id && !(meta.updated_at > it->second.updated_at))
        continue;
      if (auto skip = skipped->find(meta.id); skip != skipped->end() && !(meta.updated_at > skip->second))
        continue;
      ids.push_back(meta.id);
      requested.insert_or_assign(meta.id, slug);
    }
  }
  if (ids.empty())
    co_return changed;

  // 6. Fetched in batches whose replies fit.
  std::vector<DesignSystemRow> rows = co_await fetch_rows(std::move(ids), by_slug);

  // 7. Apply in reply order; a row that cannot be applied is that row's
  // failure alone.
  std::vector<std::string> fresh;
  for (DesignSystemRow& row : rows) {
    auto asked = requested.find(row.id);
    if (asked == requested.end() || asked->second != row.slug) {
      warn_once(fmt::format("reply\n{}\n{}", row.id, row.slug),
                fmt::format("[ws:{}] skipping design system {} of the reply: the listing named no such id with the "
                            "slug {}",
                            workspace_id, text::shown(row.id), quoted_slug(row.slug)));
      continue;
    }
    requested.erase(asked);  // a row repeated in the reply is applied once
    if (row.yaml.size() > kMaxYamlBytes) {
      locks::lock_recover(skipped_rows_)->insert_or_assign(row.id, row.updated_at);
      log().warn("[ws:{}] skipping design system {}: its YAML is {} bytes, more than the {} allowed", workspace_id,
                 row.slug, row.yaml.size(), kMaxYamlBytes);
      continue;
    }
    locks::lock_recover(skipped_rows_)->erase(row.id);
    const ForeignPublish foreign = observe_foreign_publish(row);
    // On the blocking pool, with the look at the text: a pass may bring
    // thousands of rows. The text moves into the engine's record.
    const auto seen = snapshot.find(row.slug);
    const bool fresh_row = seen == snapshot.end() || seen->second.id != row.id;
    auto write = [this, &row, &foreign, fresh_row] {
      KnownDs entry{foreign.observed_at, row.published_bundle, row.id, {}, row.builtin_key, row.status, row.updated_at};
      const SharedText text = std::make_shared<const std::string>(std::move(row.yaml));
      write_row_files(row, hold(std::move(entry), text));
      return fresh_row && !row.published_bundle && live_source::yaml_is_live_source(*text);
    };
    bool first_build = false;
    try {
      first_build = co_await runtime::run_blocking(std::move(write));
    } catch (const std::exception& e) {
      if (detail::is_cancelled(e))
        throw;
      // Once per version of the row: the error names a new temporary file
      // each time.
      warn_once(fmt::format("write\n{}\n{}", row.slug, row.updated_at),
                fmt::format("[ws:{}] skipping design system {}: {}", workspace_id, row.slug, format_chain(e)));
      continue;
    }
    if (foreign.warning)
      log().warn("{}", *foreign.warning);
    if (first_build)
      fresh.push_back(row.slug);
    changed = true;
  }

  // First builds of fresh rows registered on this machine.
  if (!fresh.empty()) {
    auto read_registry = [this] { return services_->registry_for_workspace(workspace_id); };
    std::vector<RegistryEntry> registry;
    try {
      registry = co_await runtime::run_blocking(std::move(read_registry));
    } catch (const std::exception& e) {
      if (detail::is_cancelled(e))
        throw;
      // no registry, no first build from here
    }
    for (const std::string& slug : fresh) {
      const bool registered =
          std::any_of(registry.begin(), registry.end(), [&](const RegistryEntry& e) { return e.slug == slug; });
      if (!registered)
        continue;
      log().info("[ws:{}] discovered freshly-init-live'd slug {}, scheduling initial build", workspace_id, slug);
      schedule_live_build_with(slug, BuildTrigger::Watch);
    }
  }

  // 8. The documents and the desktop app follow a pass that changed things.
  if (changed) {
    co_await rewrite_documents("regenerating ", {});
    notify_state_change();
  }

  // 9.
  auto unbuilt = [this] { schedule_unbuilt_local_slugs(); };
  co_await runtime::run_blocking(std::move(unbuilt));
  co_return changed;
}

void WorkspaceSyncEngine::schedule_unbuilt_local_slugs() {
  std::vector<RegistryEntry> registry;
  try {
    registry = services_->registry_for_workspace(workspace_id);
  } catch (const std::exception&) {
    return;
  }
  for (const RegistryEntry& entry : registry) {
    std::error_code ec;
    if (!std::filesystem::is_directory(entry.repo_root, ec))
      continue;
    if (locks::lock_recover(auto_scheduled_)->contains(entry.slug))
      continue;
    bool unbuilt = false;
    {
      auto known = locks::lock_recover(known_);
      auto it = known->find(entry.slug);
      unbuilt = it != known->end() && !it->second.bundle &&
                live_source::yaml_is_live_source(*it->second.yaml);
    }
    if (!unbuilt)
      continue;
    locks::lock_recover(auto_scheduled_)->insert(entry.slug);
    log().info("[ws:{}] auto-scheduling initial build for unbuilt local slug `{}` (registered + unpublished)",
               workspace_id, entry.slug);
    schedule_live_build_with(entry.slug, BuildTrigger::Watch);
  }
}

}  // namespace vellumtide::workspace_sync_engine
