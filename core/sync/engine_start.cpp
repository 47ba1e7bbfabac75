// Starting an engine, and the whole-document push of a resync.

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/base/error.hpp"
#include "core/base/fs_util.hpp"
#include "core/base/logging.hpp"
#include "core/runtime/blocking.hpp"
#include "core/sync/engine_detail.hpp"
#include "core/sync/offline_reconcile.hpp"
#include "core/sync/orphan_adoption.hpp"
#include "core/sync/serializer.hpp"
#include "core/sync/sync_engine.hpp"
#include "core/sync/yjs_schema.hpp"
#include "core/ycrdt/doc.hpp"

namespace vellumtide::sync_engine {

namespace asio = boost::asio;

namespace {

using detail::log;

void create_project_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec)
    throw fs_util::os_error(fmt::format("creating {}", dir.string()), ec);
}

// An empty backend log is filled from the project body, server side; then
// the history is pulled again. A failed seed only costs the seed.
asio::awaitable<void> seed_if_empty(std::shared_ptr<SyncEngine> engine) {
  bool seeded = false;
  try {
    json::Json args = json::Json::object();
    args["projectId"] = engine->project_id;
    json::Json reply = co_await engine->client.mutation("projects:seedYjsFromBodyIfEmpty", std::move(args));
    seeded = context("parsing seedYjsFromBodyIfEmpty response",
                     [&] { return convex_client::read_seed_result(reply).seeded; });
  } catch (const std::exception& e) {
    if (runtime::is_cancellation(e))
      throw;
    log().warn("[sync:{}] seedYjsFromBodyIfEmpty failed: {}", engine->project_id, format_chain(e));
    co_return;
  }
  if (!seeded)
    co_return;
  log().info("[sync:{}] seeded yjsUpdates from project body", engine->project_id);
  co_await engine->pull_and_apply(true);
}

// The folder steps: what the last folder write left, files created or
// deleted while no engine ran, files changed since, and then the write.
void reconcile_and_write_folder(SyncEngine& engine) {
  const auto manifest = serializer::read_sync_state_manifest(engine.project_dir);
  // A time in the future (a clock set back, a hand-edited file) would hide
  // every edit made until then from the rescan.
  const std::uint64_t now = detail::epoch_ms(engine.clock());
  engine.last_write_ms.store(manifest ? std::min(manifest->last_write_ms, now) : 0);

  engine.restore_written_files();
  engine.adopt_orphans_from_disk();

  try {
    if (const std::size_t dropped = serializer::reconcile_offline_deletions(engine.project_dir); dropped > 0)
      log().info("[sync:{}] startup reconcile dropped {} offline deletion(s)", engine.project_id, dropped);
  } catch (const std::exception& e) {
    log().warn("[sync:{}] offline-deletion reconcile failed: {}", engine.project_id, format_chain(e));
  }

  engine.rescan_disk_inner(false);

  context("initial disk write", [&] { engine.write_to_disk(); });
}

asio::awaitable<void> announce_presence(std::shared_ptr<SyncEngine> engine) {
  try {
    co_await engine->client.attendance_ping(engine->project_id, engine->session_id);
  } catch (const std::exception& e) {
    if (runtime::is_cancellation(e))
      throw;
    log().warn("[presence:{}] initial ping failed: {}", engine->project_id, format_chain(e));
  }
  try {
    const bool fresh = co_await engine->client.project_has_fresh_presence(engine->project_id);
    if (engine->store_presence(fresh))
      wake(engine->status_channel());
  } catch (const std::exception& e) {
    if (runtime::is_cancellation(e))
      throw;
    log().warn("[presence:{}] initial freshness poll failed: {}", engine->project_id, format_chain(e));
  }
}

}  // namespace

asio::awaitable<std::shared_ptr<SyncEngine>> SyncEngine::start(EngineOptions options) {
  create_project_dir(options.project_dir);
  // The document, the cells, the channels and the update observer. Until
  // the tasks are spawned nothing but this coroutine holds the engine, so
  // any failure below drops all of it.
  std::shared_ptr<SyncEngine> engine = create(std::move(options));

  // Updates this session appended in earlier runs belong in the new,
  // empty document too.
  if (!co_await engine->pull_and_apply(true))
    co_await seed_if_empty(engine);
  engine->restore_unsent();

  // Many files: off the runtime's threads. No task runs yet, so nothing
  // else touches the document or the folder meanwhile.
  // The lambda borrows: this frame holds the engine until the work is done.
  co_await runtime::run_blocking([self = engine.get()] { reconcile_and_write_folder(*self); });

  co_await announce_presence(engine);

  // Only now, after the initial write, so no task writes the folder first.
  engine->spawn(presence_loop(engine));
  engine->spawn(pull_loop(engine));
  engine->spawn(flush_task(engine));
  engine->spawn(disk_writer(engine));
  // The parse-status task runs once right after start.
  wake(engine->status_channel());
  engine->spawn(parse_status_task(engine));
  engine->spawn(runtime_status_loop(engine));
  engine->spawn(rescan_loop(engine));
  engine->spawn(flush_retry_loop(engine));
  engine->spawn(settle_loop(engine));
  co_return engine;
}

asio::awaitable<void> SyncEngine::push_full_state() {
  if (!hydrated.load())
    throw Error(fmt::format(
        "Refusing to push {}: this machine has not finished downloading the project's history, so its copy is not "
        "known to contain everything the cloud has. Pushing it would upload a second copy of anything missing. Leave "
        "the app running and try again once it has caught up.",
        project_id));

  const yjs_schema::DocCounts counts = yjs_schema::doc_counts(*doc);
  ycrdt::Bytes update;
  {
    auto txn = doc->read();
    update = ycrdt::encode_state_as_update(txn);
  }
  if (update.size() > kFullStateBudget)
    log().warn(
        "[sync:{}] full-state resync blob is {} bytes (> {} budget) — pushing anyway; may be rejected if over Convex's "
        "~1 MiB limit",
        project_id, update.size(), kFullStateBudget);

  co_await client.append_yjs_update(project_id, session_id, std::string(update.begin(), update.end()), counts.states,
                                    counts.transitions);
  push_failures->store(0);
}

}  // namespace vellumtide::sync_engine
