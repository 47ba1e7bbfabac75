// The workspace engine's pull pass: list, remove what is gone, fetch what is
// new or newer, write each design system's two files, and start first builds
// of registered live sources.

#include <map>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/base/atomic_file.hpp"
#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/live_source/live_source.hpp"
#include "core/live_source/manifest_reader.hpp"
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

std::string json_quoted(std::string_view text) { return json::Json(std::string(text)).dump(); }

std::string first8(std::string_view text) { return std::string(text.substr(0, 8)); }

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

void WorkspaceSyncEngine::remove_row_file(const std::filesystem::path& path) {
  stamp_written(path);
  std::error_code ec;
  std::filesystem::remove(path, ec);  // a missing file is no error here
  if (ec)
    log().warn("[ws:{}] failed to remove {}: {}", workspace_id, path.string(), ec.message());
}

void WorkspaceSyncEngine::write_row_files(const DesignSystemRow& row) {
  const std::filesystem::path yaml_path = ds_dir / fmt::format("{}.yaml", row.slug);
  stamp_written(yaml_path);
  try {
    atomic_file::write_file_atomic(yaml_path, row.yaml);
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
    atomic_file::write_file_atomic(exports_path, exports_file_content(row.slug, *row.bundle_exports));
  } catch (const std::exception& e) {
    log().warn("[ws:{}] failed to write {}: {}", workspace_id, exports_path.string(), format_chain(e));
  }
}

std::optional<double> WorkspaceSyncEngine::observe_foreign_publish(const DesignSystemRow& row) {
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
  std::optional<double> observed = prev;
  if (row.published_bundle && ours && row.published_bundle->js_hash != *ours)
    observed = now_ms();
  if (!prev && observed)
    log().warn(
        "[ws:{}] another daemon published `{}` at {:.0f} (server hash `{}`, our last `{}`). Two daemons publishing the "
        "same slug will race — confirm only one is responsible.",
        workspace_id, row.slug, *observed, first8(row.published_bundle->js_hash), first8(*ours));
  return observed;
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
    if (!is_usable_slug(meta.slug)) {
      log().warn("[ws:{}] skipping design system {}: its slug {} is not a single file name", workspace_id, meta.id,
                 json_quoted(meta.slug));
      continue;
    }
    std::string slug = meta.slug;
    by_slug.insert_or_assign(std::move(slug), std::move(meta));
  }

  // 2. What the engine knew when the listing arrived.
  const std::map<std::string, KnownDs> snapshot = *locks::lock_recover(known_);
  bool changed = false;

  // 3. Design systems gone from the backend.
  for (const auto& [slug, entry] : snapshot) {
    if (by_slug.contains(slug))
      continue;
    remove_row_file(ds_dir / fmt::format("{}.yaml", slug));
    remove_row_file(ds_dir / fmt::format("{}.exports.txt", slug));
    locks::lock_recover(known_)->erase(slug);
    changed = true;
  }

  // 4. New rows, and rows whose `updatedAt` grew (NaN never grows).
  std::vector<std::string> ids;
  for (const auto& [slug, meta] : by_slug) {
    auto it = snapshot.find(slug);
    if (it == snapshot.end() || meta.updated_at > it->second.updated_at)
      ids.push_back(meta.id);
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

  // 7. Apply in reply order.
  for (DesignSystemRow& row : rows) {
    if (!is_usable_slug(row.slug)) {
      log().warn("[ws:{}] skipping design system {}: its slug {} is not a single file name", workspace_id, row.id,
                 json_quoted(row.slug));
      continue;
    }
    if (row.yaml.size() > kMaxYamlBytes) {
      log().warn("[ws:{}] skipping design system {}: its YAML is {} bytes, more than the {} allowed", workspace_id,
                 row.slug, row.yaml.size(), kMaxYamlBytes);
      continue;
    }
    write_row_files(row);
    std::optional<double> observed = observe_foreign_publish(row);
    const bool fresh =
        !snapshot.contains(row.slug) && live_source::yaml_is_live_source(row.yaml) && !row.published_bundle;

    KnownDs entry{std::move(observed), std::move(row.published_bundle), std::move(row.id), std::move(row.yaml),
                  std::move(row.builtin_key), std::move(row.status), row.updated_at};
    locks::lock_recover(known_)->insert_or_assign(row.slug, std::move(entry));
    changed = true;

    if (!fresh)
      continue;
    std::vector<RegistryEntry> registry;
    try {
      registry = services_->registry_for_workspace(workspace_id);
    } catch (const std::exception&) {
      continue;  // no registry, no first build from here
    }
    const bool registered = std::any_of(registry.begin(), registry.end(),
                                        [&](const RegistryEntry& e) { return e.slug == row.slug; });
    if (registered) {
      log().info("[ws:{}] discovered freshly-init-live'd slug {}, scheduling initial build", workspace_id, row.slug);
      schedule_live_build_with(row.slug, BuildTrigger::Watch);
    }
  }

  // 8. The documents and the desktop app follow a pass that changed things.
  if (changed) {
    try {
      write_reference_md();
    } catch (const std::exception& e) {
      log().warn("[ws:{}] regenerating _reference.md failed: {}", workspace_id, format_chain(e));
    }
    try {
      write_status_md();
    } catch (const std::exception& e) {
      log().warn("[ws:{}] regenerating _status.md failed: {}", workspace_id, format_chain(e));
    }
    notify_state_change();
  }

  // 9.
  schedule_unbuilt_local_slugs();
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
