#pragma once
// The root watcher: one debounced watcher over the whole sync folder serving
// every project engine of a host. Each changed path goes to the engine whose
// project folder is its longest prefix; the engine's own recent writes are
// dropped; the matching disk-to-document apply re-reads the file. Dropped
// notifications make every engine rescan. A liveness task writes a canary
// file every 30 s and rebuilds the debounced watcher when no batch follows.
// Dependency and build folders (the workspace watcher's ignored names) below
// the root are not watched, unless a project folder lies there or below.
//
// Threads: the event handler runs on the debounced watcher's thread and calls
// the engines there, synchronously; the liveness task runs on the runtime and
// does its file work on the blocking pool. `health` may be called from any
// thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/base/clock.hpp"
#include "core/base/locks.hpp"
#include "core/platform/file_watcher.hpp"

namespace vellumtide::runtime {
class TaskGroup;
}

namespace vellumtide::watcher {

inline constexpr std::string_view kCanaryName = ".vellumtide-watch-canary";
inline constexpr const char* kPanicVariable = "VELLUMTIDE_PANIC_ON_WATCH";

// Which disk-to-document apply a changed project file asks for.
struct DiskApply {
  enum class Kind { Meta, Transitions, StickyNotes, StatesOrder, StateCode };
  Kind kind;
  std::string slug;  // StateCode only

  bool operator==(const DiskApply&) const = default;
};

// The apply for a path relative to its project folder, given as components;
// none for files the watcher ignores.
std::optional<DiskApply> classify_project_path(const std::vector<std::string>& components);

// A project engine as the root watcher uses it. Called on the watcher's
// thread while the engine's own tasks run, so implementations are
// thread-safe.
class WatchedEngine {
 public:
  virtual ~WatchedEngine() = default;
  virtual std::string project_id() const = 0;
  virtual std::filesystem::path project_dir() const = 0;
  // True when the engine itself wrote the path moments ago.
  virtual bool is_suppressed(const std::filesystem::path& path) = 0;
  virtual void rescan_disk_inner(bool warn_if_changed) = 0;
  // Re-reads one project file into the document.
  virtual void apply_from_disk(const DiskApply& apply) = 0;
  // What the watcher saw of the writer of a project file, before its apply.
  virtual void writer_seen(const std::filesystem::path& path, file_watcher::Writer writer) {
    (void)path, (void)writer;
  }
};

// The host's engines by project folder; each key is its engine's
// `project_dir`. The host inserts and removes; the watcher only reads, and
// holds the lock only to look up or copy out engines.
using EngineRegistry = locks::Mutex<std::map<std::filesystem::path, std::shared_ptr<WatchedEngine>>>;

// The engine whose folder is the longest whole-component prefix of `path`
// (of two keys naming one folder, the one without a trailing separator), or
// null. One map lookup per component of the path.
std::shared_ptr<WatchedEngine> route(EngineRegistry& engines, const std::filesystem::path& path);

struct Timings {
  std::chrono::milliseconds debounce{150};
  std::chrono::milliseconds canary_interval{30'000};  // sleep before each probe
  std::chrono::milliseconds canary_wait{3'000};       // how long a probe waits for a batch
};

struct Options {
  Timings timings;
  file_watcher::Factory factory = file_watcher::platform_factory();
  const Clock* clock = &system_clock();
};

// What the hosts' supervisors read.
struct WatcherHealth {
  std::filesystem::path root;
  std::chrono::milliseconds since_last_event{0};
  std::uint64_t panics = 0;
  bool liveness_alive = false;
  bool canary_failing = false;
  // Folders the system would not let the watcher watch (its watch limit):
  // changes there go unseen until they can be. 0 when the watch is complete.
  std::size_t unwatched_folders = 0;
};

class RootWatcher {
 public:
  // Watches `root` recursively and spawns the liveness task on `executor`.
  // Throws with the context "creating debouncer" or "watching {root}";
  // nothing is left running then.
  static RootWatcher start(boost::asio::any_io_executor executor, std::filesystem::path root,
                           std::shared_ptr<EngineRegistry> engines, Options options = {});

  RootWatcher(RootWatcher&&) noexcept;
  RootWatcher& operator=(RootWatcher&&) noexcept;
  // Cancels the liveness task and lets go of the debounced watcher, which
  // stops once the task has let go too.
  ~RootWatcher();

  WatcherHealth health() const;
  const std::filesystem::path& root() const;

  // A host calls this when it registers an engine for `project_dir`: a
  // project folder the walk passed over because it, or a folder above it,
  // is named like build output ("build", "dist") and no engine was
  // registered there yet is watched now. Failures are logged.
  void watch_project(const std::filesystem::path& project_dir);

  // Cancels the liveness task, waits for it, and stops the debounced watcher:
  // no canary write and no engine call happen after it returns.
  boost::asio::awaitable<void> stop();

  struct Shared;

 private:
  RootWatcher(std::shared_ptr<Shared> shared, std::unique_ptr<runtime::TaskGroup> liveness);
  std::shared_ptr<Shared> shared_;  // shared with the liveness task
  std::unique_ptr<runtime::TaskGroup> liveness_;
};

}  // namespace vellumtide::watcher
