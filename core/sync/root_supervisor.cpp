#include "core/sync/root_supervisor.hpp"

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/base/fs_util.hpp"
#include "core/base/text.hpp"

namespace vellumtide::root_supervisor {

namespace fs = std::filesystem;

namespace {

// As the platform shows a path: bytes that are not UTF-8 as U+FFFD.
std::string shown_root(const fs::path& root) { return text::from_utf8_lossy(root.string()); }

}  // namespace

std::optional<std::string_view> restart_reason(const std::optional<watcher::WatcherHealth>& health,
                                               const fs::path& sync_root, std::chrono::milliseconds stall_after) {
  if (!health)
    return "not started";
  if (!health->liveness_alive)
    return "liveness task died";
  if (fs_util::without_dot_components(health->root) != fs_util::without_dot_components(sync_root))
    return "watching a stale sync root";
  // A failing canary write means no event was provoked: the age says nothing.
  if (health->canary_failing)
    return std::nullopt;
  if (health->since_last_event > stall_after)
    return "stalled";
  return std::nullopt;
}

namespace detail {

void log_unwatched(logging::Logger& log, std::size_t folders, const fs::path& sync_root) {
  // Saves in the folders left out reach their engines through a rescan at
  // each check, until the watcher's own retries take them in.
  log.warn("[supervisor] {} folder(s) under {} are not watched (the system's watch limit); rescanning", folders,
           shown_root(sync_root));
}

void log_restarting(logging::Logger& log, const Texts& texts, const fs::path& sync_root, std::string_view reason) {
  log.warn(fmt::runtime(texts.restarting), shown_root(sync_root), reason);
}

void log_running(logging::Logger& log, const Texts& texts, const fs::path& sync_root, std::string_view reason) {
  log.info(fmt::runtime(texts.running), shown_root(sync_root), reason);
}

void log_start_failed(logging::Logger& log, const Texts& texts, const fs::path& sync_root,
                      const std::exception& error) {
  log.warn(fmt::runtime(texts.start_failed), shown_root(sync_root), format_chain(error));
}

}  // namespace detail

std::vector<std::shared_ptr<watcher::WatchedEngine>> registered_engines(watcher::EngineRegistry& engines) {
  std::vector<std::shared_ptr<watcher::WatchedEngine>> running;
  auto map = locks::lock_recover(engines);
  running.reserve(map->size());
  for (const auto& entry : *map)
    running.push_back(entry.second);
  return running;
}

void rescan_engines(const std::vector<std::shared_ptr<watcher::WatchedEngine>>& engines, logging::Logger& log,
                    std::stop_token stop, RescanOptions options) {
  for (const auto& engine : engines) {
    if (stop.stop_requested())
      return;
    try {
      engine->rescan_disk_inner(options.warn_if_changed);
    } catch (const std::exception& e) {
      log.warn("{} of {} failed: {}", options.name, engine->project_id(), format_chain(e));
    }
  }
}

}  // namespace vellumtide::root_supervisor
