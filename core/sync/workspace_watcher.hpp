#pragma once
// The workspace folder watcher's path rules. Folders of build output, tools
// and dependencies inside a component repository never request a build, and
// are not watched at all: a repository's node_modules alone can use up the
// system's watch budget.
//
// `WorkspaceFolderWatcher` turns file changes into work for one workspace
// engine: an edited `<slug>.yaml` in the `_design-systems` folder is sent to
// the backend and validated (the engine tells its own writes by their text,
// not by when they happened); a save in a registered component repository
// requests a live build of its slug. A change of the folder itself (made
// again, or touched by `ask_for_pull`) asks the engine for a pass now and
// reads every `<slug>.yaml` again. When the system reports lost events,
// every watched repository builds and every `<slug>.yaml` is read again as
// if each had been saved. A reconciliation pass every 5 s keeps
// the watched repositories in step with the machine's live-source registry.
//
// Threads: the debounced watcher's handler runs on its own thread and only
// spawns one runtime task per batch; the paths of a batch are handled in
// order, batches may overlap. The routing map is read by those tasks and
// changed by the reconciliation passes, each under its own lock.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/base/locks.hpp"
#include "core/live_source/ignored_folders.hpp"
#include "core/platform/file_watcher.hpp"

namespace vellumtide::workspace_sync_engine {
class WorkspaceSyncEngine;
}

namespace vellumtide::runtime {
class TaskGroup;
}

namespace vellumtide::workspace_watcher {

using ignored_folders::is_ignored_name;
using ignored_folders::is_ignored_path;

// What a changed path asks for.
struct EventClass {
  enum class Kind { Ignore, DesignSystemYaml, LocalSource };
  Kind kind = Kind::Ignore;
  std::string slug;  // LocalSource only

  bool operator==(const EventClass&) const = default;
};

// Watched repository roots and the slug each routes to.
using LocalRoots = std::map<std::filesystem::path, std::string>;

// A file below a routed repository (the deepest root wins; never a path
// inside the sync folder, an ignored path or a directory) is that slug's
// source; a `<name>.yaml` directly in `ds_dir` is a design-system YAML;
// anything else is ignored.
EventClass classify_event(const LocalRoots& roots, const std::filesystem::path& sync_root,
                          const std::filesystem::path& ds_dir, const std::filesystem::path& path, bool is_dir);

struct WatcherOptions {
  file_watcher::Factory factory = file_watcher::platform_factory();
  std::chrono::milliseconds window{150};
  std::chrono::milliseconds reconcile_interval{5'000};
};

class WorkspaceFolderWatcher {
 public:
  // Watches the engine's `_design-systems` folder and the registered
  // repositories that exist (building none of them), and starts the
  // reconciliation task. Throws with the context "creating ws debouncer" or
  // "watching {ds_dir}"; nothing is left running then.
  static std::unique_ptr<WorkspaceFolderWatcher> start(boost::asio::any_io_executor executor,
                                                       std::shared_ptr<workspace_sync_engine::WorkspaceSyncEngine> engine,
                                                       std::filesystem::path sync_root, WatcherOptions options = {});

  // Cancels the reconciliation task and stops the debounced watcher; event
  // tasks already spawned finish on their own.
  ~WorkspaceFolderWatcher();
  WorkspaceFolderWatcher(const WorkspaceFolderWatcher&) = delete;
  WorkspaceFolderWatcher& operator=(const WorkspaceFolderWatcher&) = delete;

  struct Shared;

  // One reconciliation pass; with `schedule_builds` a newly watched root or a
  // changed slug requests a build.
  static void reconcile_local_roots(Shared& shared, bool schedule_builds);

  // The routing map now (tests).
  LocalRoots local_roots() const;

 private:
  WorkspaceFolderWatcher(std::shared_ptr<Shared> shared, std::unique_ptr<runtime::TaskGroup> tasks);
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<runtime::TaskGroup> reconcile_task_;
};

// Asks whichever process syncs this design-system folder (`vellumtide sync`
// or the desktop app) for a pull now, as after a design system was made on
// the backend from here: sets the folder's modification time, a change its
// watcher sees. False when there is no such folder (nothing syncs it yet) or
// its time cannot be set; never throws.
bool ask_for_pull(const std::filesystem::path& ds_dir);

}  // namespace vellumtide::workspace_watcher
