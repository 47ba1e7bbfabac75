#pragma once
// The supervision of a host's one root folder watcher, shared by `vellumtide
// sync` and the desktop app: the health rule that says when a watcher must
// be started again, the restart step with its log lines, and the rescans
// that carry into the documents what changed while no watcher listened.
// Each program keeps its own schedule, its own lock over the watcher and its
// own wording of two of the lines (`Texts`).
//
// Threads: `check_and_restart` runs under the caller's lock over the slot
// and must run on the runtime (a watcher's start spawns its liveness task
// there); `rescan_engines` is blocking work for the blocking pool.

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/locks.hpp"
#include "core/base/logging.hpp"
#include "core/sync/watcher.hpp"

namespace vellumtide::root_supervisor {

// A watcher slot behind an ordinary mutex, for a host whose supervisor runs
// beside the code that starts and stops the engines.
using WatcherSlot = locks::Mutex<std::optional<watcher::RootWatcher>>;

// No event for longer than this, while the canary's writes succeed: the
// watcher has stalled.
inline constexpr std::chrono::milliseconds kStallAfter{90'000};

// Why the watcher must be started again; none when it is healthy. No health
// means no watcher is held. Folders compare component by component, so a
// trailing or doubled separator is no change.
std::optional<std::string_view> restart_reason(const std::optional<watcher::WatcherHealth>& health,
                                               const std::filesystem::path& sync_root,
                                               std::chrono::milliseconds stall_after = kStallAfter);

// A program's wording of the restart's lines: format strings with the root
// first, then the reason (or the start's error with its causes).
struct Texts {
  std::string_view restarting;    // warning: a held watcher is replaced
  std::string_view running;       // info: a watcher was started
  std::string_view start_failed;  // warning: the start threw; the slot stays empty
};

// What one check did.
struct Check {
  enum class Outcome {
    Healthy,      // nothing changed
    Unwatched,    // healthy, but folders went unwatched (the system's watch limit)
    Started,      // a new watcher is in the slot
    StartFailed,  // the slot is empty
  };
  Outcome outcome = Outcome::Healthy;
  // A held watcher was dropped for the start (whether or not it succeeded).
  bool replaced = false;

  bool started() const { return outcome == Outcome::Started; }
  // Every engine should rescan: a new watcher missed what changed before it
  // existed, and an incomplete one misses what changes in the folders it
  // left out.
  bool rescan() const { return outcome == Outcome::Started || outcome == Outcome::Unwatched; }
};

// Starts a watcher over the sync root; throws when it cannot.
template <class Watcher>
using Starter = std::function<Watcher(const std::filesystem::path& sync_root)>;

namespace detail {
void log_unwatched(logging::Logger& log, std::size_t folders, const std::filesystem::path& sync_root);
void log_restarting(logging::Logger& log, const Texts& texts, const std::filesystem::path& sync_root,
                    std::string_view reason);
void log_running(logging::Logger& log, const Texts& texts, const std::filesystem::path& sync_root,
                 std::string_view reason);
void log_start_failed(logging::Logger& log, const Texts& texts, const std::filesystem::path& sync_root,
                      const std::exception& error);
}  // namespace detail

// Reads the held watcher's health and restarts it when `restart_reason`
// says so. A watcher that left folders unwatched is kept (a new one would
// meet the same limit); the caller rescans instead. The old watcher goes
// before the new one starts, so two never route one event twice. `Watcher`
// is a watcher::RootWatcher outside tests: anything with `health()`.
template <class Watcher>
Check check_and_restart(std::optional<Watcher>& slot, const std::filesystem::path& sync_root,
                        const Starter<Watcher>& start, const Texts& texts, logging::Logger& log,
                        std::chrono::milliseconds stall_after = kStallAfter) {
  std::optional<watcher::WatcherHealth> health;
  if (slot)
    health = slot->health();
  const std::optional<std::string_view> reason = restart_reason(health, sync_root, stall_after);
  if (!reason) {
    if (health->unwatched_folders == 0)
      return {Check::Outcome::Healthy, false};
    detail::log_unwatched(log, health->unwatched_folders, sync_root);
    return {Check::Outcome::Unwatched, false};
  }
  const bool replaced = slot.has_value();
  if (replaced)
    detail::log_restarting(log, texts, sync_root, *reason);
  slot.reset();
  try {
    slot.emplace(start(sync_root));
  } catch (const std::exception& e) {
    detail::log_start_failed(log, texts, sync_root, e);
    return {Check::Outcome::StartFailed, replaced};
  }
  detail::log_running(log, texts, sync_root, *reason);
  return {Check::Outcome::Started, replaced};
}

// The engines routed by the map, copied out under its lock.
std::vector<std::shared_ptr<watcher::WatchedEngine>> registered_engines(watcher::EngineRegistry& engines);

struct RescanOptions {
  // Whether the changes a rescan finds are reported as ones the watcher missed.
  bool warn_if_changed = true;
  // What a failure's log line calls the rescan.
  std::string_view name = "[supervisor] rescan";
};

// Rescans each engine once, in order; a rescan that throws is logged and
// the next goes on. Ends early once `stop` is requested. Blocking: run it on
// the blocking pool.
void rescan_engines(const std::vector<std::shared_ptr<watcher::WatchedEngine>>& engines, logging::Logger& log,
                    std::stop_token stop = {}, RescanOptions options = {});

}  // namespace vellumtide::root_supervisor
