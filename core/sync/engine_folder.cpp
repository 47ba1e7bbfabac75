// The engine's folder side: the folder write, the catch-all rescan, the
// disk writer and rescan loops, the parse-status task, and the engine as the
// root watcher sees it.

#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <mutex>
#include <utility>

#include <spdlog/spdlog.h>

#include "core/base/error.hpp"
#include "core/runtime/blocking.hpp"
#include "core/sync/engine_detail.hpp"
#include "core/sync/serializer.hpp"
#include "core/sync/sync_engine.hpp"
#include "core/sync/watcher.hpp"

namespace vellumtide::sync_engine {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using detail::is_cancelled;
using detail::log;
using detail::receive_wake;

namespace {

// Entries of `recent_writes` older than this, counted from the newest write
// pass, are dropped; twice the suppression window, so a watcher batch that
// arrives late still finds the stamp.
constexpr std::chrono::milliseconds kRecentWritesKept{1600};

// Sent with every parse report, so the backend can tell reporters apart.
constexpr const char* kClientVersion = "daemon-sync-engine-1";

ycrdt::Bytes state_vector_of(const ycrdt::Doc& doc) {
  auto txn = doc.read();
  return ycrdt::encode_state_vector(txn);
}

// Runs one apply of a rescan; a failure is logged with the file's name and
// the pass goes on.
void rescan_one(const SyncEngine& engine, std::string_view file, const std::function<void()>& apply) {
  try {
    apply();
  } catch (const std::exception& e) {
    log().warn("[sync:{}] rescan {} failed: {}", engine.project_id, file, format_chain(e));
  }
}

bool same_parse_error(const std::optional<convex_client::StateRenderParseError>& a,
                      const std::optional<convex_client::StateRenderParseError>& b) {
  if (!a || !b)
    return !a && !b;
  return a->message == b->message && a->line == b->line && a->column == b->column;
}

json::Json parse_error_json(const std::optional<convex_client::StateRenderParseError>& error) {
  if (!error)
    return nullptr;
  json::Json out = {{"message", error->message}};
  // JSON has no NaN or infinity; sending null would claim a position.
  auto number = [&](const char* key, const std::optional<double>& value) {
    if (!value)
      return;
    if (!std::isfinite(*value))
      throw Error(fmt::format("{} is not a finite number", key));
    out[key] = *value;
  };
  number("line", error->line);
  number("column", error->column);
  return out;
}

}  // namespace

// ---- Folder write and rescan ----

void SyncEngine::write_to_disk() {
  if (!hydrated.load())
    return;  // a partial history would overwrite the user's files with less
  std::set<fs::path> written;
  {
    // The folder writer must not run twice at once over one folder.
    std::lock_guard pass(folder_write_);
    written = serializer::write_ydoc_to_folder(*doc, project_dir, *clock_);
  }
  last_write_ms.store(detail::epoch_ms(*clock_));
  const auto at = clock_->monotonic();
  auto writes = locks::lock_recover(recent_writes);
  for (const auto& path : written)
    writes->push_back({at, path});
  std::erase_if(*writes, [&](const RecentWrite& w) { return w.at <= at - kRecentWritesKept; });
}

void SyncEngine::rescan_disk_inner(bool warn_if_changed) {
  ycrdt::Bytes before;
  try {
    before = state_vector_of(*doc);
  } catch (const std::exception& e) {
    log().warn("[sync:{}] rescan failed: {}", project_id, format_chain(e));
    return;
  }
  const bool is_hydrated = hydrated.load();
  if (is_hydrated)
    rescan_one(*this, "states", [&] { serializer::adopt_orphans_from_disk(*doc, project_dir); });
  else
    log().info("[sync:{}] skipping disk→doc rebuild until the project is fully downloaded", project_id);

  const std::uint64_t threshold = last_write_ms.load();
  auto newer = [&](const fs::path& path) { return file_mtime_ms(path) > threshold; };

  // State sources of states the document has; the others are orphans.
  const fs::path states = project_dir / "states";
  if (auto scanned = serializer::scan_source_slugs_with_mtime(states); scanned && !scanned->empty()) {
    std::set<std::string> known;
    rescan_one(*this, "states", [&] { known = serializer::doc_source_slugs(*doc); });
    for (const auto& source : *scanned)
      if (source.mtime_ms > threshold && known.contains(source.slug))
        rescan_one(*this, "states/" + source.slug,
                   [&] { serializer::apply_state_code_from_disk(*doc, project_dir, source.slug); });
  }
  if (is_hydrated && newer(states / "_order.json"))
    rescan_one(*this, "states/_order.json", [&] { serializer::apply_states_order_from_disk(*doc, project_dir); });
  if (newer(project_dir / "project.json"))
    rescan_one(*this, "project.json", [&] { serializer::apply_meta_from_disk(*doc, project_dir); });
  if (is_hydrated) {
    if (newer(project_dir / "transitions.json"))
      rescan_one(*this, "transitions.json", [&] { serializer::apply_transitions_from_disk(*doc, project_dir); });
    if (newer(project_dir / "stickyNotes.json"))
      rescan_one(*this, "stickyNotes.json", [&] { serializer::apply_sticky_notes_from_disk(*doc, project_dir); });
  }

  if (!warn_if_changed)
    return;
  try {
    if (state_vector_of(*doc) != before)
      log().warn("[sync:{}] periodic rescan ingested disk changes the watcher missed — watcher may have stalled",
                 project_id);
  } catch (const std::exception& e) {
    log().warn("[sync:{}] rescan failed: {}", project_id, format_chain(e));
  }
}

// ---- Disk writer and rescan loop ----

asio::awaitable<void> SyncEngine::disk_writer(std::shared_ptr<SyncEngine> engine) {
  auto& channel = *engine->disk_tx_;
  try {
    for (;;) {
      co_await receive_wake(channel);
      co_await engine->sleep(Wait::DiskSettle, engine->timings_.disk_settle);
      detail::drain(channel);
      // File work of a whole folder: off the runtime's threads. A stop waits
      // for the pass to finish, so no write outlives the engine's tasks, and
      // this task's reference keeps the engine alive meanwhile.
      try {
        co_await runtime::run_blocking([self = engine.get()] { self->write_to_disk(); });
      } catch (const std::exception& e) {
        if (is_cancelled(e))
          throw;
        log().warn("[sync:{}] disk error: {}", engine->project_id, format_chain(e));
        continue;
      }
      // Also after a pass that had nothing to write: the status file follows.
      wake(*engine->status_tx_);
    }
  } catch (const std::exception& e) {
    if (!is_cancelled(e))
      throw;
  }
}

asio::awaitable<void> SyncEngine::rescan_loop(std::shared_ptr<SyncEngine> engine) {
  try {
    for (;;) {
      co_await engine->sleep(Wait::Rescan, engine->timings_.rescan_interval);
      co_await runtime::run_blocking([self = engine.get()] { self->rescan_disk_inner(true); });
    }
  } catch (const std::exception& e) {
    if (!is_cancelled(e))
      throw;
  }
  log().info("[sync:{}] rescan loop stop", engine->project_id);
}

// ---- Parse status ----

asio::awaitable<void> SyncEngine::parse_status_task(std::shared_ptr<SyncEngine> engine) {
  if (!engine->status_writer)
    co_return;
  auto& channel = *engine->status_tx_;
  try {
    for (;;) {
      co_await receive_wake(channel);
      co_await engine->sleep(Wait::StatusSettle, engine->timings_.status_settle);
      detail::drain(channel);

      std::optional<state_status::RuntimeStatusSnapshot> runtime;
      {
        auto status = locks::lock_recover(engine->runtime_status);
        if (status->fetched_at_ms > 0)
          runtime = *status;  // before the first poll there is nothing to show
      }
      std::vector<state_status::StateValidationResult> results;
      try {
        results = co_await engine->status_writer->validate_and_write_status_file(
            engine->project_dir, std::move(runtime), engine->push_failures->load(), engine->hydrated.load());
      } catch (const std::exception& e) {
        if (is_cancelled(e))
          throw;
        log().warn("[sync:{}] state-status error: {}", engine->project_id, format_chain(e));
        continue;
      }
      co_await push_parse_results_to_convex(engine->client, engine->project_id, results, engine->reported_parse);
    }
  } catch (const std::exception& e) {
    if (!is_cancelled(e))
      throw;
  }
}

asio::awaitable<void> push_parse_results_to_convex(const convex_client::ConvexHttpClient& client,
                                                   const std::string& project_id,
                                                   const std::vector<state_status::StateValidationResult>& results,
                                                   ReportedParse& reported) {
  for (const auto& result : results) {
    if (result.state_id.empty()) {
      log().debug("[sync:{}] skipping reportParse for slug `{}` (no stateId in _order.json)", project_id, result.slug);
      continue;
    }
    {
      auto map = locks::lock_recover(reported);
      if (auto it = map->find(result.state_id); it != map->end() && same_parse_error(it->second, result.parse_error))
        continue;
    }
    try {
      json::Json args = {{"projectId", project_id}, {"stateId", result.state_id}, {"clientVersion", kClientVersion}};
      args["parseError"] = context("serialising parseError", [&] { return parse_error_json(result.parse_error); });
      co_await client.mutation("stateRenderStatus:reportParse", std::move(args));
    } catch (const std::exception& e) {
      if (is_cancelled(e))
        throw;
      // Left unrecorded, so the next run sends it again.
      log().warn("[sync:{}] reportParse for state `{}` failed: {}", project_id, result.slug, format_chain(e));
      continue;
    }
    locks::lock_recover(reported)->insert_or_assign(result.state_id, result.parse_error);
  }
}

// ---- The engine as the root watcher sees it ----

namespace {

class WatchedSyncEngine final : public watcher::WatchedEngine {
 public:
  explicit WatchedSyncEngine(std::shared_ptr<SyncEngine> engine) : engine_(std::move(engine)) {}

  std::string project_id() const override { return engine_->project_id; }
  fs::path project_dir() const override { return engine_->project_dir; }
  bool is_suppressed(const fs::path& path) override { return engine_->is_suppressed(path); }
  void rescan_disk_inner(bool warn_if_changed) override { engine_->rescan_disk_inner(warn_if_changed); }

  void apply_from_disk(const watcher::DiskApply& apply) override {
    using Kind = watcher::DiskApply::Kind;
    ycrdt::Doc& doc = *engine_->doc;
    const fs::path& dir = engine_->project_dir;
    switch (apply.kind) {
      case Kind::Meta:
        return serializer::apply_meta_from_disk(doc, dir);
      case Kind::Transitions:
        return serializer::apply_transitions_from_disk(doc, dir);
      case Kind::StickyNotes:
        return serializer::apply_sticky_notes_from_disk(doc, dir);
      case Kind::StatesOrder:
        return serializer::apply_states_order_from_disk(doc, dir);
      case Kind::StateCode:
        return serializer::apply_state_code_from_disk(doc, dir, apply.slug);
    }
  }

 private:
  const std::shared_ptr<SyncEngine> engine_;
};

}  // namespace

std::shared_ptr<watcher::WatchedEngine> watched_engine(std::shared_ptr<SyncEngine> engine) {
  return std::make_shared<WatchedSyncEngine>(std::move(engine));
}

}  // namespace vellumtide::sync_engine
