#include "tray/supervision.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/base/error.hpp"
#include "core/base/text.hpp"
#include "core/node/process_registry.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/sleep.hpp"
#include "core/runtime/task_group.hpp"
#include "core/state/settings.hpp"
#include "core/sync/sync_engine.hpp"
#include "core/sync/sync_host.hpp"
#include "core/sync/workspace_sync_engine.hpp"
#include "tray/reconcile.hpp"

namespace vellumtide::tray {

namespace asio = boost::asio;
namespace fs = std::filesystem;

using sync_engine::SyncEngine;
using workspace_sync_engine::WorkspaceSyncEngine;

namespace {

std::string shown_path(const fs::path& path) { return text::from_utf8_lossy(path.string()); }

std::vector<std::shared_ptr<watcher::WatchedEngine>> as_watched(
    const std::vector<std::shared_ptr<SyncEngine>>& engines) {
  std::vector<std::shared_ptr<watcher::WatchedEngine>> watched;
  watched.reserve(engines.size());
  for (const auto& engine : engines)
    watched.push_back(sync_engine::watched_engine(engine));
  return watched;
}

asio::awaitable<root_supervisor::Check> supervise_record(AppState& state, Inner& inner, const fs::path& root) {
  // The liveness task runs on the runtime, not on the caller's strand.
  const asio::any_io_executor executor = sync_host::unstranded(co_await asio::this_coro::executor);
  const root_supervisor::Starter<watcher::RootWatcher> start = [&](const fs::path& watched) {
    return watcher::RootWatcher::start(executor, watched, state.engines_by_path, state.options().root_watcher);
  };
  co_return supervise_watcher(inner.root_watcher, inner.watcher_restarts, root, start);
}

// A path as the comparison of folders sees it: resolved when it can be,
// else as written.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

struct SettingsRead {
  std::optional<fs::path> folder;  // as written
  bool same_as_current = false;
};

}  // namespace

logging::Logger& supervision_log() {
  static const std::shared_ptr<logging::Logger> log = logging::get("vellumtide_tray::supervision");
  return *log;
}

// ---- Root watcher ----

asio::awaitable<bool> ensure_root_watcher_locked(AppState& state, Inner& inner, fs::path root) {
  const root_supervisor::Check check = co_await supervise_record(state, inner, root);
  co_return check.started();
}

asio::awaitable<void> ensure_root_watcher(AppState& state, fs::path root) {
  std::vector<std::shared_ptr<SyncEngine>> engines;
  {
    auto inner = co_await state.inner.lock();
    const root_supervisor::Check check = co_await supervise_record(state, *inner, root);
    if (!check.rescan())
      co_return;
    engines = inner->engines;
  }
  // Whatever changed while no watcher listened reaches the documents, with
  // the lock released and off the runtime's threads. Nobody waits for it.
  asio::post(runtime::blocking_executor(), [watched = as_watched(engines)] {
    root_supervisor::rescan_engines(watched, supervision_log());
  });
}

// ---- Settings folder ----

asio::awaitable<void> follow_settings_folder(AppState& state, bool force) {
  std::optional<fs::path> current;
  std::optional<Clock::MonoTime> switched_at;
  {
    auto inner = co_await state.inner.lock();
    current = inner->folder;
    switched_at = inner->folder_switched_at;
  }
  // The file read and the link resolution touch the disk: not on the
  // runtime's threads, and never under the lock.
  auto read = [current] {
    SettingsRead out;
    out.folder = settings::load_sync_folder();
    if (out.folder && current)
      out.same_as_current = same_path(resolved(*out.folder), resolved(*current));
    return out;
  };
  const SettingsRead settings = co_await runtime::run_blocking(std::move(read));
  if (!settings.folder || settings.same_as_current)
    co_return;

  if (switched_at && !force && state.clock().monotonic() - *switched_at < kFolderSwitchFloor) {
    supervision_log().debug("[settings] deferring folder switch to {} — within the {}s anti-thrash floor",
                            shown_path(*settings.folder), kFolderSwitchFloor.count());
    co_return;
  }
  supervision_log().info("[settings] sync folder changed {} -> {} — restarting engines",
                         current ? shown_path(*current) : std::string("(none)"), shown_path(*settings.folder));
  co_await state.stop_all();
  co_await state.set_folder(*settings.folder);
}

// ---- Manual sync ----

asio::awaitable<void> sync_now(AppState& state, ReconcilePass reconcile) {
  co_await follow_settings_folder(state, true);
  if (std::optional<fs::path> folder = co_await state.folder())
    co_await ensure_root_watcher(state, *folder);
  co_await reconcile();

  std::vector<std::shared_ptr<WorkspaceSyncEngine>> ws_engines;
  {
    auto inner = co_await state.inner.lock();
    ws_engines = inner->ws_engines;
  }
  for (const auto& engine : ws_engines) {
    try {
      co_await engine->pull_and_apply();
    } catch (const std::exception& e) {
      if (runtime::chain_is_cancellation(e))
        throw;
      supervision_log().warn("sync_now: ws engine {} pull failed: {}", engine->workspace_id, format_chain(e));
    }
  }

  std::vector<std::shared_ptr<SyncEngine>> engines;
  {
    auto inner = co_await state.inner.lock();
    engines = inner->engines;
  }
  // Only engines whose pushes failed are pulled and pushed whole: a healthy
  // engine costs its rescan alone.
  for (const auto& engine : engines) {
    if (engine->push_failures->load() == 0)
      continue;
    try {
      co_await engine->pull_and_apply(false);
    } catch (const std::exception& e) {
      if (runtime::chain_is_cancellation(e))
        throw;
      supervision_log().warn("sync_now: project engine {} pull failed: {}", engine->project_id, format_chain(e));
    }
    try {
      co_await engine->push_full_state();  // clears the count when it succeeds
    } catch (const std::exception& e) {
      if (runtime::chain_is_cancellation(e))
        throw;
      supervision_log().warn("sync_now: project engine {} full-state push failed: {}", engine->project_id,
                             format_chain(e));
    }
  }

  // In list order on the blocking pool, awaited: the time recorded below
  // is that of a pass whose rescans have ended.
  auto rescan = [watched = as_watched(engines)](std::stop_token stop) {
    root_supervisor::rescan_engines(watched, supervision_log(), stop);
  };
  co_await runtime::run_blocking(std::move(rescan));

  const double now_ms = static_cast<double>(std::max<std::int64_t>(state.clock().now_ms(), 0));
  auto inner = co_await state.inner.lock();
  inner->last_sync_at_ms = now_ms;
}

asio::awaitable<void> sync_now(AppState& state) {
  ReconcilePass pass = [&state] { return reconcile_projects(state); };
  co_await sync_now(state, std::move(pass));
}

// ---- Build shutdown ----

asio::awaitable<void> shutdown_in_flight_builds(AppState& state, std::chrono::milliseconds grace) {
  std::vector<process_registry::RegistryHandle> registries;
  {
    auto inner = co_await state.inner.lock();
    for (const auto& engine : inner->ws_engines)
      if (engine->build_registry)
        registries.push_back(engine->build_registry);
  }
  const auto started = std::chrono::steady_clock::now();
  bool any_build = false;
  for (const auto& registry : registries)
    any_build = any_build || registry->size() > 0;
  if (!any_build)
    co_return;
  // All at once: each stubborn group costs the grace, but only once in all.
  runtime::TaskGroup ending(co_await asio::this_coro::executor);
  for (auto& registry : registries)
    ending.spawn(process_registry::BuildProcessRegistry::shutdown_all(std::move(registry), grace));
  try {
    co_await ending.wait();
  } catch (const std::exception& e) {
    if (runtime::chain_is_cancellation(e))
      throw;
    supervision_log().debug("ending a build group failed: {}", format_chain(e));
  }
  // The app's exit keeps the whole grace even when every build ended at
  // SIGTERM: a tool's own children get the time to write their last
  // bytes before the process goes. (`sync`'s stop returns early instead.)
  const auto waited = std::chrono::steady_clock::now() - started;
  if (waited < grace)
    co_await runtime::sleep_for(std::chrono::ceil<std::chrono::milliseconds>(grace - waited));
}

}  // namespace vellumtide::tray
