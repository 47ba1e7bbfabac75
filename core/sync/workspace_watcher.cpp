/*
 * Turns debounced file-system batches into two kinds of work: pushing an edited design-system YAML
 * and requesting a live build of a repository's slug. A batch goes from `batch_handler` on the
 * watcher's thread to an `event_task` on the runtime, then path by path through `handle_path`,
 * which asks `classify_event` where it belongs. Everything shares one `Shared`: tasks hold it
 * strongly, the handler weakly. Its routing map is filled by `reconcile_local_roots`, which needs
 * the debouncer already stored there, so `start` stores it before the first pass and spawns the
 * periodic loop last.
 */
#include "core/sync/workspace_watcher.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/base/error.hpp"
#include "core/base/fs_util.hpp"
#include "core/base/logging.hpp"
#include "core/base/shown.hpp"
#include "core/base/text.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/sleep.hpp"
#include "core/runtime/task_group.hpp"
#include "core/sync/workspace_sync_engine.hpp"
#include "core/ycrdt/encoding.hpp"

namespace vellumtide::workspace_watcher {

// ---- Classification ----

namespace fs = std::filesystem;
namespace asio = boost::asio;
using workspace_sync_engine::BuildTrigger;
using workspace_sync_engine::RegistryEntry;
using workspace_sync_engine::WorkspaceSyncEngine;

namespace {

// Looked up once, on the first call; the static pointer keeps the logger alive for the returned
// reference, and its initialization may be raced by the watcher's thread and the runtime's.
logging::Logger& log() {
  static const std::shared_ptr<logging::Logger> logger = logging::get("vellumtide_sync_core::workspace_watcher");
  return *logger;
}

// Case counts: `a.yaml` passes, `a.YAML` does not. A bare `.yaml` passes here too;
// `dropped_by_name` is what turns it away.
bool is_yaml_name(const fs::path& name) {
  const std::string& text = name.native();
  return text.size() >= 5 && text.ends_with(".yaml") && text != "." && text != ".." && text::is_valid_utf8(text);
}

}  // namespace

// The slug is copied into the result, so the caller may release the routing map's lock as soon as
// this returns.
EventClass classify_event(const LocalRoots& roots, const fs::path& sync_root, const fs::path& ds_dir,
                          const fs::path& path, bool is_dir) {
  // A path that fails this test is not ignored yet: it falls through to the YAML test below, which
  // is how a design-system file inside the sync folder is still found.
  if (!is_dir && !roots.empty() && !fs_util::has_component_prefix(path, sync_root) && !is_ignored_path(path)) {
    const std::string* best = nullptr;
    std::size_t best_depth = 0;
    // With `/w/app` → `app` and `/w/app/ui` → `ui`, a save of `/w/app/ui/x.ts` matches both; the
    // second root has one component more, so the slug is `ui`. `best` points into the map, which
    // must not change during the loop.
    for (const auto& [root, slug] : roots) {
      if (!fs_util::has_component_prefix(path, root))
        continue;
      const std::size_t depth = fs_util::component_count(root);
      if (best == nullptr || depth > best_depth) {
        best = &slug;
        best_depth = depth;
      }
    }
    if (best != nullptr)
      return {EventClass::Kind::LocalSource, *best};
  }
  // Only the YAML files directly in the design-system folder are design
  // systems: a stray .yaml elsewhere must never be pushed as one.
  if (is_yaml_name(path.filename()) &&
      fs_util::without_dot_components(path.parent_path()) == fs_util::without_dot_components(ds_dir))
    return {EventClass::Kind::DesignSystemYaml, {}};
  return {};
}

// ---- The watcher ----

struct WorkspaceFolderWatcher::Shared {
  // A strong reference: an event task that outlives the watcher still has its engine.
  std::shared_ptr<WorkspaceSyncEngine> engine;
  std::string workspace_id;
  fs::path ds_dir;
  fs::path sync_root;
  asio::any_io_executor executor;
  // Locked for a lookup, a copy or a single change, and released before any suspension or disk
  // access.
  locks::Mutex<LocalRoots> local_roots;
  // Registered roots already reported as absent, so that a missing repository is warned about once
  // and not on every pass.
  locks::Mutex<std::set<fs::path>> missing_roots;
  // Emptied when the watcher is released; passes still running skip it then.
  locks::Mutex<std::unique_ptr<file_watcher::DebouncedWatcher>> debouncer;
};

namespace {

using Shared = WorkspaceFolderWatcher::Shared;

// Both parameters are taken by value: they live in the coroutine's frame and stay valid while the
// push is suspended.
asio::awaitable<void> handle_yaml_path(std::shared_ptr<WorkspaceSyncEngine> engine, fs::path path) {
  // Only a name the pull wrote maps back to a slug: exactly one ".yaml" comes
  // off, so `a.yaml.yaml` is never the file of `a`.
  std::optional<std::string> slug = engine->slug_for_yaml_file(path);
  if (!slug) {
    log().debug("[ws-watcher] {} is no design system's file — ignoring (UI is the only path to create rows)",
                text::shown(path.filename().native()));
    co_return;
  }
  co_await engine->push_local_edit(std::move(*slug));
}

// Judges the last component alone and needs no disk access: `.a.yaml`, `a.yaml.tmp` and
// `_tmp_a.yaml` all go. A plain name inside a dotted folder passes and is left to
// `classify_event`.
bool dropped_by_name(const fs::path& path) {
  const fs::path name = path.filename();
  const std::string& text = name.native();
  return text.empty() || text == "." || text == ".." || !text::is_valid_utf8(text) || text.starts_with(".") ||
         text.ends_with(".tmp") || text.starts_with("_tmp_");
}

// The YAML files directly in the design-system folder, by name; blocking.
std::vector<fs::path> list_yaml_files(const fs::path& ds_dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  // With the error-code overloads a folder that cannot be opened or read further ends the loop
  // instead of throwing; the names found so far are still returned, after a warning.
  for (fs::directory_iterator it(ds_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (!dropped_by_name(path) && is_yaml_name(path.filename()))
      out.push_back(path);
  }
  if (ec)
    log().warn("[ws-watcher] listing {} failed: {}", ds_dir.string(), ec.message());
  // Directory order is unspecified; sorting makes the pushes of a rescan run in a repeatable
  // order.
  std::sort(out.begin(), out.end());
  return out;
}

// Each design system's file goes the way of a save; one that still holds
// the engine's text sends nothing.
asio::awaitable<void> rescan_yaml_files(std::shared_ptr<WorkspaceSyncEngine> engine, std::vector<fs::path> yamls) {
  for (const auto& path : yamls) {
    // Caught per file, so one failed push does not keep the remaining files from being read.
    try {
      co_await handle_yaml_path(engine, path);
    } catch (const std::exception& e) {
      log().warn("ws watcher handle error on {}: {}", path.string(), format_chain(e));
    }
  }
}

asio::awaitable<std::vector<fs::path>> yaml_files_of(fs::path ds_dir) {
  auto list = [ds_dir = std::move(ds_dir)] { return list_yaml_files(ds_dir); };
  co_return co_await runtime::run_blocking(std::move(list));
}

asio::awaitable<void> handle_path(std::shared_ptr<Shared> shared, fs::path path) {
  if (dropped_by_name(path))
    co_return;
  std::error_code ec;
  // A path that is already gone gives false here rather than an exception, so deleting a source
  // file still counts as a change of its repository.
  const bool is_dir = fs::is_directory(path, ec);
  if (is_dir && fs_util::without_dot_components(path) == fs_util::without_dot_components(shared->ds_dir)) {
    // The folder itself changed: it came back (a checkout, a restore), and
    // what it holds now was never seen as saves; or `ask_for_pull` touched
    // it, and the backend holds a design system the folder lacks.
    shared->engine->request_pull();
    std::vector<fs::path> yamls = co_await yaml_files_of(shared->ds_dir);
    log().info("[ws-watcher] {} appeared or was touched — pulling, and reading its {} YAML file(s) again",
               path.string(), yamls.size());
    co_await rescan_yaml_files(shared->engine, std::move(yamls));
    co_return;
  }
  EventClass what;
  {
    // The inner block ends the lock before the awaits below; holding it there would block the
    // reconciliation passes for as long as the push or the checks take.
    auto roots = locks::lock_recover(shared->local_roots);
    what = classify_event(*roots, shared->sync_root, shared->ds_dir, path, is_dir);
  }
  switch (what.kind) {
    case EventClass::Kind::Ignore:
      log().debug("[ws-watcher] dropped event at {}", path.string());
      co_return;
    case EventClass::Kind::DesignSystemYaml:
      co_await handle_yaml_path(shared->engine, std::move(path));
      co_return;
    case EventClass::Kind::LocalSource:
      break;
  }
  // The manual request is a file of the machine's state: off the runtime.
  struct Verdict {
    bool manual = false;
    bool echo = false;
  };
  // The captured references point into this coroutine's frame, which stays suspended until the
  // await below is done; the lambda must not be kept longer than that.
  auto decide = [&shared, &what, &path] {
    auto& services = shared->engine->services();
    Verdict verdict;
    // A manual request outranks the echo check: if one was taken, `is_build_echo` is not asked and
    // the build is scheduled as Manual. Without one, an echo ends the event with no build, and
    // anything else builds as Watch. The event is noted in every case, ahead of the echo check.
    verdict.manual = services.take_manual_request(shared->workspace_id, what.slug);
    services.note_build_event(shared->workspace_id, what.slug, path);
    verdict.echo = !verdict.manual && services.is_build_echo(shared->workspace_id, what.slug, path);
    return verdict;
  };
  const Verdict verdict = co_await runtime::run_blocking(std::move(decide));
  const bool manual = verdict.manual;
  if (verdict.echo) {
    log().debug("[ws-watcher] suppressed (our own build wrote it): {}", path.string());
    co_return;
  }
  log().info("[ws-watcher] local-source change for slug={} at {} (manual={})", what.slug, path.string(), manual);
  shared->engine->schedule_live_build_with(what.slug, manual ? BuildTrigger::Manual : BuildTrigger::Watch);
}

// The system dropped notifications (inotify's queue overflowed): anything
// watched may have changed unseen, so everything watched counts as changed.
// Each repository builds again, and each design system's file goes the way
// of a save; one that still holds the engine's text sends nothing.
asio::awaitable<void> rescan_all(std::shared_ptr<Shared> shared) {
  // A copy, since the awaits below must not run under the lock; a repository added meanwhile is
  // not part of this rescan.
  const LocalRoots roots = *locks::lock_recover(shared->local_roots);
  // A set, because several roots may route to one slug: `/a` → `x` and `/b` → `x` request a single
  // build of `x`.
  std::set<std::string> slugs;
  for (const auto& [root, slug] : roots)
    slugs.insert(slug);
  std::vector<fs::path> yamls = co_await yaml_files_of(shared->ds_dir);

  std::vector<std::string> shown_slugs;
  for (const auto& slug : slugs)
    shown_slugs.push_back(text::shown(slug));
  log().info("[ws-watcher] file events were lost — rescanning {} YAML file(s) of the design-system folder and "
             "building every watched repository (slugs: {})",
             yamls.size(), shown_slugs.empty() ? "none" : text::join(shown_slugs, ", "));

  for (const auto& slug : slugs) {
    auto take_manual = [&shared, &slug] {
      return shared->engine->services().take_manual_request(shared->workspace_id, slug);
    };
    const bool manual = co_await runtime::run_blocking(std::move(take_manual));
    shared->engine->schedule_live_build_with(slug, manual ? BuildTrigger::Manual : BuildTrigger::Watch);
  }
  co_await rescan_yaml_files(shared->engine, std::move(yamls));
}

asio::awaitable<void> event_task(std::shared_ptr<Shared> shared, std::vector<file_watcher::Event> events) {
  for (auto& event : events) {
    // The paths of such an event are not looked at, as the rescan covers everything watched. If it
    // fails, the batch's later events are still handled.
    if (event.need_rescan) {
      try {
        co_await rescan_all(shared);
      } catch (const std::exception& e) {
        log().warn("[ws-watcher] rescan after lost events failed: {}", format_chain(e));
      }
      continue;
    }
    for (auto& path : event.paths) {
      try {
        // Passed as a copy: `handle_path` moves from its own parameter, and the catch below still
        // needs the name.
        co_await handle_path(shared, path);
      } catch (const std::exception& e) {
        log().warn("ws watcher handle error on {}: {}", path.string(), format_chain(e));
      }
    }
  }
}

// The handler is owned by the debouncer, which `Shared` owns in turn; a strong pointer here would
// close a cycle and neither would ever be freed.
file_watcher::Handler batch_handler(std::weak_ptr<Shared> weak) {
  return [weak = std::move(weak)](file_watcher::Batch batch) {
    if (auto* errors = std::get_if<std::vector<file_watcher::WatchError>>(&batch)) {
      for (const auto& error : *errors)
        log().warn("ws watcher error: {}", error.message);
      return;
    }
    std::shared_ptr<Shared> shared = weak.lock();
    if (!shared)
      return;
    auto events = std::get<std::vector<file_watcher::Event>>(std::move(batch));
    // Copied out first: `shared` is moved in the same call below, and the order in which arguments
    // are evaluated is unspecified.
    auto executor = shared->executor;
    // The strand is new for each batch, so it orders nothing between batches. Being detached, the
    // task is not reached by the destructor's cancel.
    asio::co_spawn(asio::make_strand(executor), event_task(std::move(shared), std::move(events)), asio::detached);
  };
}

// Sleeps before its first pass because `start` has just run one. There is no exit condition: the
// loop runs until its task group is cancelled, and it holds `Shared` until then.
asio::awaitable<void> reconcile_loop(std::shared_ptr<Shared> shared, std::chrono::milliseconds interval) {
  for (;;) {
    co_await runtime::sleep_for(interval);
    // Holds `Shared` by value, so a pass still running when the loop is cancelled keeps the state
    // it works on.
    auto pass = [shared] {
      try {
        WorkspaceFolderWatcher::reconcile_local_roots(*shared, true);
      } catch (const std::exception& e) {
        log().error("[ws-watcher] live-source reconcile panicked for workspace {} — contained, the loop continues: {}",
                    shared->workspace_id, format_chain(e));
      }
    };
    co_await runtime::run_blocking(std::move(pass));
  }
}

// With current `/a` → `x`, `/b` → `y` and wanted `/b` → `z`, `/c` → `x`, the result is added `/c`,
// reslugged `/b` → `z` and removed `/a`.
struct ReconcileDiff {
  std::vector<std::pair<fs::path, std::string>> added;
  std::vector<std::pair<fs::path, std::string>> reslugged;
  std::vector<fs::path> removed;
};

}  // namespace

// Passes must not overlap, since each one compares against a snapshot of the routing map and then
// edits the map entry by entry. `start` finishes its pass before spawning the loop, and the loop
// awaits each pass before sleeping again.
void WorkspaceFolderWatcher::reconcile_local_roots(Shared& shared, bool schedule_builds) {
  const std::string& id = shared.workspace_id;
  std::vector<RegistryEntry> entries;
  try {
    // A failed read leaves the routes as they are; going on with an empty list would remove every
    // one of them.
    entries = shared.engine->services().registry_for_workspace(id);
  } catch (const std::exception& e) {
    log().warn("[ws-watcher] reading live-sources registry failed: {}", format_chain(e));
    return;
  }
  // Roots compare component by component; of two entries for one root the
  // later wins.
  LocalRoots wanted;
  for (auto& entry : entries)
    wanted.insert_or_assign(fs_util::without_dot_components(entry.repo_root), std::move(entry.slug));

  auto is_directory = [](const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
  };
  // A root that is back is forgotten here, so a later disappearance is reported again.
  std::erase_if(*locks::lock_recover(shared.missing_roots), is_directory);
  const LocalRoots current = *locks::lock_recover(shared.local_roots);

  ReconcileDiff diff;
  for (const auto& [root, slug] : wanted) {
    auto it = current.find(root);
    if (it == current.end())
      diff.added.emplace_back(root, slug);
    else if (it->second != slug)
      diff.reslugged.emplace_back(root, slug);
  }
  for (const auto& [root, slug] : current)
    if (!wanted.contains(root))
      diff.removed.push_back(root);

  std::size_t watched = 0;
  for (const auto& [root, slug] : diff.added) {
    // A missing root gets no route, so it turns up in `added` again on the next pass and is
    // watched once the folder exists.
    if (!is_directory(root)) {
      if (locks::lock_recover(shared.missing_roots)->insert(root).second)
        log().warn("[ws-watcher] registered repo {} no longer exists — skipping until next init-live", root.string());
      continue;
    }
    try {
      // The lock is held through `watch`, so the destructor cannot take the debouncer away in the
      // middle of the call.
      auto debouncer = locks::lock_recover(shared.debouncer);
      if (!*debouncer)
        return;  // the watcher is being released
      (*debouncer)->watch(root, file_watcher::Recursion::Recursive);
    } catch (const std::exception& e) {
      log().warn("[ws-watcher] watching {} for slug {} failed: {}", root.string(), slug, format_chain(e));
      continue;
    }
    // Routed only after `watch` succeeded: a root whose watch failed stays out of the map and is
    // tried again by the next pass.
    locks::lock_recover(shared.local_roots)->insert_or_assign(root, slug);
    ++watched;
    log().debug("[ws-watcher] now watching local repo {} for slug {}", root.string(), slug);
    if (schedule_builds) {
      log().info("[ws-watcher] scheduling initial build for newly-watched slug `{}`", slug);
      shared.engine->schedule_live_build_with(slug, BuildTrigger::Watch);
    }
  }
  // The root is watched already, so changing its route is enough; later saves go to the new slug.
  for (const auto& [root, slug] : diff.reslugged) {
    locks::lock_recover(shared.local_roots)->insert_or_assign(root, slug);
    if (schedule_builds) {
      log().info("[ws-watcher] slug for watched repo {} changed → `{}`; rerouting + scheduling build", root.string(),
                 slug);
      shared.engine->schedule_live_build_with(slug, BuildTrigger::Watch);
    }
  }
  for (const auto& root : diff.removed) {
    locks::lock_recover(shared.local_roots)->erase(root);
    log().debug("[ws-watcher] repo {} no longer registered — dropped from routing map", root.string());
  }
  if (!schedule_builds && watched > 0)
    log().info("[ws-watcher] seeded {} local repo watch(es) for workspace {}; boot builds are the resume sweep's call, "
               "not ours",
               watched, id);
  if (watched > 0 || !diff.reslugged.empty() || !diff.removed.empty())
    log().debug("[ws-watcher] reconcile: +{} watch(es), {} slug update(s), {} drop(s)", watched,
                diff.reslugged.size(), diff.removed.size());
}

std::unique_ptr<WorkspaceFolderWatcher> WorkspaceFolderWatcher::start(asio::any_io_executor executor,
                                                                       std::shared_ptr<WorkspaceSyncEngine> engine,
                                                                       fs::path sync_root, WatcherOptions options) {
  auto shared = std::make_shared<Shared>();
  // The id and folder are copied before `engine` is moved from two lines below.
  shared->workspace_id = engine->workspace_id;
  shared->ds_dir = engine->ds_dir;
  shared->engine = std::move(engine);
  shared->sync_root = std::move(sync_root);
  shared->executor = executor;

  file_watcher::Options watcher_options;
  watcher_options.window = options.window;
  watcher_options.skip_directory = [](const fs::path& dir) { return is_ignored_path(dir); };
  watcher_options.thread_name = "ws-watcher";
  std::unique_ptr<file_watcher::DebouncedWatcher> debouncer;
  try {
    debouncer = options.factory(std::move(watcher_options), batch_handler(shared));
  } catch (...) {
    with_context("creating ws debouncer");
  }
  try {
    // Not recursive, matching the rule that a design system's YAML lies directly in this folder.
    // If this throws, the local pointer releases the debouncer, and no task has been spawned yet.
    debouncer->watch(shared->ds_dir, file_watcher::Recursion::NonRecursive);
  } catch (...) {
    with_context("watching {}", shared->ds_dir.string());
  }
  *locks::lock_recover(shared->debouncer) = std::move(debouncer);

  reconcile_local_roots(*shared, false);
  auto tasks = std::make_unique<runtime::TaskGroup>(executor);
  tasks->spawn(reconcile_loop(shared, options.reconcile_interval));
  // The constructor is private, which `std::make_unique` could not call.
  return std::unique_ptr<WorkspaceFolderWatcher>(new WorkspaceFolderWatcher(std::move(shared), std::move(tasks)));
}

WorkspaceFolderWatcher::WorkspaceFolderWatcher(std::shared_ptr<Shared> shared, std::unique_ptr<runtime::TaskGroup> tasks)
    : shared_(std::move(shared)), reconcile_task_(std::move(tasks)) {}

WorkspaceFolderWatcher::~WorkspaceFolderWatcher() {
  // Cancelled first so that the loop starts no further pass; one already running finds the
  // debouncer empty at its next root to watch and returns.
  reconcile_task_->cancel();
  // The lock lasts for this statement alone: the thread is joined below without it, so a running
  // pass waiting for the lock is not held up by the join.
  std::unique_ptr<file_watcher::DebouncedWatcher> debouncer = std::move(*locks::lock_recover(shared_->debouncer));
  debouncer.reset();  // joins its thread: no batch arrives after this
}

LocalRoots WorkspaceFolderWatcher::local_roots() const { return *locks::lock_recover(shared_->local_roots); }

// The touch comes back to the watching process as an event on the folder itself, which
// `handle_path` answers with `request_pull` and a fresh read of the YAML files.
bool ask_for_pull(const fs::path& ds_dir) {
  // The folder only, never what a link in its place names.
  struct stat st {};
  if (::lstat(ds_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return false;
  // `UTIME_NOW` in the nanosecond field makes the kernel use the current time and disregard the
  // seconds; the first entry is the access time, the second the modification time.
  const std::array<timespec, 2> now{timespec{0, UTIME_NOW}, timespec{0, UTIME_NOW}};
  // The flag repeats the no-link rule of the `lstat` above, should the folder be replaced by a
  // link between the two calls.
  return ::utimensat(AT_FDCWD, ds_dir.c_str(), now.data(), AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace vellumtide::workspace_watcher
