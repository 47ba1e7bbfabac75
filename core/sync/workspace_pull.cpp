// The workspace engine's pull pass: list, remove what is gone, fetch what is
// new or newer, write each design system's two files, and start first builds
// of registered live sources.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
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
#include "core/live_source/live_source.hpp"
#include "core/manifest/manifest_reader.hpp"
#include "core/runtime/blocking.hpp"
#include "core/sync/serializer.hpp"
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

// What a `<slug>.yaml` holds before the pass replaces it.
struct FileText {
  bool regular = false;  // a regular file (a link is not followed)
  std::optional<std::string> text;  // none: larger than a YAML may be
};

FileText read_regular_file(const std::filesystem::path& path) {
  fs_util::UniqueFd fd = fs_util::open_read_nofollow_at(AT_FDCWD, path.c_str());
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return {};
  if (static_cast<std::uint64_t>(st.st_size) > kMaxYamlBytes)
    return {true, std::nullopt};
  return {true, fs_util::read_fd_up_to(fd.get(), kMaxYamlBytes, path.string())};
}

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

void WorkspaceSyncEngine::keep_unsent_text(const std::string& slug, std::string_view incoming) {
  const std::string name = yaml_name(slug);
  const FileText current = read_regular_file(ds_dir / name);
  if (!current.regular || current.text == incoming)
    return;
  std::optional<std::string> ours;
  {
    auto disk = locks::lock_recover(on_disk_);
    if (auto it = disk->find(slug); it != disk->end())
      ours = it->second;
  }
  if (current.text && current.text == ours)
    return;
  locks::lock_recover(unsent_)->erase(slug);  // the copy keeps it now
  try {
    const std::filesystem::path copy = serializer::copy_to_trash(ds_dir, "", name, *clock_);
    log().warn("[ws:{}] {} held an edit not yet sent when the server's version arrived; it is kept at {}", workspace_id,
               name, copy.string());
  } catch (...) {
    with_context("keeping the unsent edit of {}", name);
  }
}

void WorkspaceSyncEngine::remove_row_files(const std::string& slug) {
  keep_unsent_text(slug, {});
  remove_row_file(ds_dir / yaml_name(slug));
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

void WorkspaceSyncEngine::write_row_files(const DesignSystemRow& row, KnownDs known) {
  const std::filesystem::path yaml_path = ds_dir / yaml_name(row.slug);
  try {
    // The folder may have been removed since the last pass.
    std::filesystem::create_directories(ds_dir);
    keep_unsent_text(row.slug, row.yaml);
    // Noted before the write, so a watcher event that follows at once finds
    // the text as the engine's own, and a save after it finds its row.
    std::optional<std::string> previous_text = replace_entry(*locks::lock_recover(on_disk_), row.slug, row.yaml);
    std::optional<KnownDs> previous_known = replace_entry(*locks::lock_recover(known_), row.slug, std::move(known));
    stamp_written(yaml_path);
    try {
      atomic_file::write_file_if_changed(yaml_path, row.yaml);
    } catch (...) {
      restore_entry(*locks::lock_recover(on_disk_), row.slug, std::move(previous_text));
      restore_entry(*locks::lock_recover(known_), row.slug, std::move(previous_known));
      throw;
    }
  } catch (...) {
    with_context("writing {}", yaml_path.string());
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
      prev = it->second.foreign_publish_observed_at;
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
  try {
    write_reference_md();
  } catch (const std::exception& e) {
    log().warn("[ws:{}] {}_reference.md{} failed: {}", workspace_id, before, after, format_chain(e));
  }
  try {
    write_status_md();
  } catch (const std::exception& e) {
    log().warn("[ws:{}] {}_status.md{} failed: {}", workspace_id, before, after, format_chain(e));
  }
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

  // 2. What the engine knew when the listing arrived.
  const std::map<std::string, KnownDs> snapshot = *locks::lock_recover(known_);
  bool changed = false;

  // 3. Design systems gone from the backend.
  std::vector<std::string> gone;
  for (const auto& [slug, entry] : snapshot)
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
  // skipped for its size waits for a newer version.
  std::vector<std::string> ids;
  std::map<std::string, std::string> requested;  // id -> the listed slug
  {
    auto skipped = locks::lock_recover(skipped_rows_);
    for (const auto& [slug, meta] : by_slug) {
      auto it = snapshot.find(slug);
      if (it != snapshot.end() && !(meta.updated_at > it->second.updated_at))
        continue;
      if (auto skip = skipped->find(meta.id); skip != skipped->end() && !(meta.updated_at > skip->second))
        continue;
      ids.push_back(meta.id);
      requested.insert_or_assign(meta.id, slug);
    }
  }
  if (ids.empty())
    co_return changed;

  // 6. One fetch for all of them.
  std::vector<DesignSystemRow> rows;
  try {
    rows = co_await client.get_design_systems_yaml_by_ids(std::move(ids));
  } catch (...) {
    with_context("getYamlByIds");
  }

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
    KnownDs entry{foreign.observed_at, row.published_bundle, row.id, row.yaml, row.builtin_key, row.status,
                  row.updated_at};
    auto write = [this, &row, &entry] { write_row_files(row, std::move(entry)); };
    try {
      co_await runtime::run_blocking(std::move(write));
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
    if (!snapshot.contains(row.slug) && live_source::yaml_is_live_source(row.yaml) && !row.published_bundle)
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
    auto documents = [this] { write_documents("regenerating "); };
    co_await runtime::run_blocking(std::move(documents));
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
      unbuilt = it != known->end() && !it->second.published_bundle && live_source::yaml_is_live_source(it->second.yaml);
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
