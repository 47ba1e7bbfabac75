/*
 * Starts, tracks and stops the sync engines of a host program: one engine per workspace with its
 * folder watcher, and one per project. A project's folder is claimed first, then its engine is
 * started, alone or in a bounded parallel batch that reports each result as it comes in. Expected
 * failures of claiming and archiving come back as values, while a failed engine start throws or
 * reaches the batch's callback as an exception pointer. Shutdown works on a shared EngineSet in a
 * fixed order: watcher, final rescan, project engines, workspace engines, then build tools. A
 * deadline bounds the first four steps, and the set is emptied whichever way they end.
 */
#include "core/sync/sync_host.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/base/locks.hpp"
#include "core/base/logging.hpp"
#include "core/base/shown.hpp"
#include "core/base/text.hpp"
#include "core/checks/state_status.hpp"
#include "core/node/process_registry.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/race.hpp"
#include "core/runtime/sleep.hpp"
#include "core/sync/host_services.hpp"
#include "core/sync/root_supervisor.hpp"
#include "core/sync/serializer.hpp"

namespace vellumtide::sync_host {
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace {

// The stop's own lines, the same for every program that hosts engines.
auto host_log() { return logging::get("vellumtide::sync"); }

}  // namespace

// Without this, strands made from a caller's strand would all run through that one strand, so the
// work would take turns instead of running in parallel. Only a strand directly over an io_context
// executor is unwrapped; any other executor comes back unchanged.
asio::any_io_executor unstranded(const asio::any_io_executor& executor) {
  using Strand = asio::strand<asio::io_context::executor_type>;
  if (const auto* strand = executor.target<Strand>())
    return strand->get_inner_executor();
  return executor;
}

// The base is initialised before the members, so the message reads slug_in before it is moved into
// slug.
UnsafeFolderName::UnsafeFolderName(std::string slug_in, std::string problem_in)
    : Error(fmt::format("{} cannot be a folder name", text::shown_quoted(slug_in))),
      slug(std::move(slug_in)),
      problem(std::move(problem_in)) {}

// The throwing form of the name check, for callers with no outcome value to return;
// claim_project_folder reports the same problem as an UnsafeSlug instead.
void check_folder_name(std::string_view slug) {
  if (std::optional<std::string> problem = folder_claims::folder_name_problem(slug))
    throw UnsafeFolderName(std::string(slug), std::move(*problem));
}

// ---- Workspaces ----

fs::path design_system_folder(const fs::path& root, std::string_view workspace_slug) {
  return root / workspace_slug / "_design-systems";
}

asio::awaitable<WorkspaceStarted> start_ws_engine(fs::path root, WorkspaceSummary workspace,
                                                  convex_client::ConvexHttpClient client, std::string session_id,
                                                  asio::any_io_executor executor,
                                                  workspace_watcher::WatcherOptions options) {
  // Checked before the engine starts, so a refused slug leaves nothing running that would need
  // stopping.
  check_folder_name(workspace.slug);
  workspace_sync_engine::StartOptions start_options{
      .sync_root = root,
      .workspace = std::move(workspace),
      .client = std::move(client),
      .session_id = std::move(session_id),
      .services = host_services::workspace_services(),
      .executor = executor,
  };
  std::shared_ptr<WorkspaceSyncEngine> engine = co_await WorkspaceSyncEngine::start(std::move(start_options));
  std::unique_ptr<WorkspaceFolderWatcher> watcher;
  try {
    // The watcher needs a running engine, hence this order. Root, executor and the engine pointer
    // are copied up to here because each is used again after the engine's start.
    watcher = WorkspaceFolderWatcher::start(executor, engine, root, std::move(options));
  } catch (const std::exception&) {
    // Nobody holds the engine now; left running, a later pass would start
    // a second one beside it.
    engine->stop();
    throw WatcherStartFailed("starting the workspace folder watcher", std::current_exception());
  }
  co_return WorkspaceStarted{std::move(engine), std::move(watcher)};
}

// ---- Projects ----

asio::awaitable<std::shared_ptr<SyncEngine>> start_project_engine(fs::path folder, ProjectSummary project,
                                                                  convex_client::ConvexHttpClient client,
                                                                  std::string session_id,
                                                                  asio::any_io_executor executor) {
  // Clock, timings and sleeper keep their defaults, so the engine runs on the system clock with
  // the standard schedule. Each engine gets a status writer of its own; a null one would switch
  // the parse-status runs off.
  sync_engine::EngineOptions options{
      .project_id = project.id,
      .project_dir = std::move(folder),
      .client = std::move(client),
      .session_id = std::move(session_id),
      .executor = std::move(executor),
      // Checks the states after each save and writes `_status.md`.
      .status_writer = state_status::make_status_file_writer(),
  };
  co_return co_await SyncEngine::start(std::move(options));
}

// Returns the first thing that blocks the claim: a bad workspace slug, a bad project slug, or a
// conflict with another claim. Trouble after that point does not undo the claim; it is recorded in
// the returned Claimed beside the folder.
ClaimOutcome claim_project_folder(folder_claims::FolderClaims& claims, const fs::path& root,
                                  const ProjectSummary& project) {
  for (const std::string* slug : {&project.workspace_slug, &project.slug}) {
    if (std::optional<std::string> problem = folder_claims::folder_name_problem(*slug))
      return UnsafeSlug{*slug, std::move(*problem)};
  }
  folder_claims::ClaimResult claim = claims.claim(root, project.workspace_slug, project.slug, project.id);
  if (auto* conflict = std::get_if<folder_claims::ClaimConflict>(&claim))
    return std::move(*conflict);
  Claimed claimed{std::get<fs::path>(std::move(claim)), std::nullopt, nullptr};
  // An ordinary project needs nothing on disk yet, since the engine's start creates its folder. A
  // component project gets its folder and marker here, before any engine runs.
  if (!project.component_context)
    return claimed;

  const convex_client::ComponentContext& component = *project.component_context;
  std::error_code ec;
  fs::create_directories(claimed.folder, ec);
  if (ec) {
    claimed.create_failure = ec.message();
    // The marker has nowhere to go without the folder, so seeding is skipped and only
    // create_failure is set.
    return claimed;
  }
  try {
    serializer::seed_component_json(claimed.folder, component.design_system_id, std::nullopt,
                                    component.component_name, component.component_source_path);
  } catch (const std::exception&) {
    claimed.marker_failure = std::current_exception();
  }
  return claimed;
}

// Keeps up to max_parallel starts running and refills the window as they finish. With 5 items and
// a limit of 2, items 0 and 1 start; when either ends, on_finished runs to completion, and only
// then does item 2 start. Results come in finishing order, so the index tells which item each
// belongs to. The items, start and on_finished are held by reference and must outlive the whole
// run.
asio::awaitable<void> start_project_engines(asio::any_io_executor executor, std::span<const StartItem> items,
                                            const Starters::Project& start, const OnStartFinished& on_finished,
                                            std::size_t max_parallel) {
  // With a limit of 0 no start would ever be spawned, and the receive below would wait forever.
  max_parallel = std::max<std::size_t>(max_parallel, 1);
  executor = unstranded(executor);
  // Room for every task that can run at once, so a finishing task never
  // waits to report.
  auto results = std::make_shared<runtime::Channel<StartFinished>>(executor, max_parallel);
  std::size_t next = 0;
  std::size_t running = 0;
  while (next < items.size() || running > 0) {
    while (running < max_parallel && next < items.size()) {
      const std::size_t index = next++;
      auto report = [results, index](std::exception_ptr failure, std::shared_ptr<SyncEngine> engine) {
        // A failed start arrives with its exception and a null engine, so it uses up its place in
        // the window like a successful one.
        results->try_send(boost::system::error_code{}, StartFinished{index, std::move(engine), failure});
      };
      asio::co_spawn(asio::make_strand(executor), start(items[index].folder, *items[index].project),
                     std::move(report));
      ++running;
    }
    StartFinished finished = co_await results->async_receive(asio::use_awaitable);
    --running;
    co_await on_finished(std::move(finished));
  }
}

daemon_status::SyncTroubles engine_troubles(std::span<const std::shared_ptr<SyncEngine>> engines,
                                            const fs::path& root) {
  daemon_status::SyncTroubles troubles;
  for (const auto& engine : engines) {
    troubles.bad_rows += locks::lock_recover(engine->bad_rows)->size();
    troubles.refused_appends += engine->refused_appends.load();
    if (engine->push_stopped.load()) {
      // A project at root/acme/site is listed as acme/site. The result is empty when no relative
      // path can be formed, for instance between an absolute and a relative path; the full path is
      // shown then.
      fs::path relative = engine->project_dir.lexically_relative(root);
      troubles.push_stopped.push_back(relative.empty() ? engine->project_dir.string() : relative.string());
    }
  }
  return troubles;
}

// ---- Removal ----

ArchiveOutcome archive_removed(const fs::path& root, std::string_view relative, const Clock& clock,
                               const serializer::RenameFn& rename) {
  // Every component is checked before anything is moved, so one bad name leaves the folder where
  // it is. A failure of the move itself is kept in the outcome rather than thrown.
  ArchiveOutcome out;
  for (std::string_view component : text::split(relative, "/")) {
    if (std::optional<std::string> problem = folder_claims::folder_name_problem(component)) {
      out.unsafe = UnsafeSlug{std::string(component), std::move(*problem)};
      return out;
    }
  }
  try {
    out.moved = serializer::archive_folder_with(root, relative, clock, rename);
  } catch (const std::exception&) {
    out.failure = std::current_exception();
  }
  return out;
}

// ---- Shutdown ----

namespace {

// Project engines whose stop has ended: the tasks that count them may
// outlive the stop's wait, so they share the count.
using StoppedCount = std::shared_ptr<std::atomic<std::size_t>>;

asio::awaitable<void> stop_project(std::shared_ptr<SyncEngine> engine, StoppedCount stopped) {
  co_await engine->stop();
  // A stop cut short at the deadline returns too, with the engine still
  // ending.
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  // Only a stop that ran to its end is counted, which lets the deadline warning tell how many
  // engines are still ending.
  if (state.cancelled() == asio::cancellation_type::none)
    ++*stopped;
}

// What the root watcher had not handed on yet (a save in the last debounce
// window) reaches the documents now, so the engines' last push takes it.
asio::awaitable<void> rescan_all(std::vector<std::shared_ptr<watcher::WatchedEngine>> engines) {
  auto work = [engines = std::move(engines)](std::stop_token stop) {
    root_supervisor::rescan_engines(engines, *host_log(), stop, {.warn_if_changed = false, .name = "final rescan"});
  };
  co_await runtime::run_blocking(std::move(work));
}

// The order matters: the watcher stops first so it hands on no more changes, the rescan then feeds
// late saves to the documents, and the project engines push them while stopping. Workspace engines
// stop only after every project engine has ended.
asio::awaitable<void> stop_in_order(EngineSet& set, asio::any_io_executor executor, StoppedCount stopped) {
  if (set.root_watcher) {
    std::optional<watcher::RootWatcher> root_watcher;
    // Swapping leaves the set's optional empty at once; moving from it would leave it engaged with
    // a moved-from watcher.
    root_watcher.swap(set.root_watcher);
    co_await root_watcher->stop();
  }
  if (set.engine_map)
    co_await rescan_all(root_supervisor::registered_engines(*set.engine_map));
  // All at once: each engine's last push has its own bound, and a hung
  // backend must not cost that bound once per project.
  runtime::TaskGroup stopping(executor);
  for (const std::shared_ptr<SyncEngine>& engine : set.project_engines)
    stopping.spawn(stop_project(engine, stopped));
  co_await stopping.wait();
  for (const std::shared_ptr<WorkspaceSyncEngine>& engine : set.ws_engines)
    engine->stop();
}

// Every build tool still running (an install, the bundler) is ended with
// its engine: a stopped engine no longer waits for them, and left alone
// they would go on writing into the repository after the engine has gone.
asio::awaitable<void> end_build_groups(const EngineSet& set, asio::any_io_executor executor) {
  // The grace period is given to each registry, but they shut down side by side, so several
  // workspaces do not add their periods together.
  constexpr std::chrono::milliseconds kGrace{5000};
  runtime::TaskGroup ending(executor);
  for (const std::shared_ptr<WorkspaceSyncEngine>& engine : set.ws_engines) {
    if (engine->build_registry)
      ending.spawn(process_registry::BuildProcessRegistry::shutdown_all(engine->build_registry, kGrace));
  }
  co_await ending.wait();
}

}  // namespace

// The deadline covers only the ordered stop. Ending the build tools comes after it and can take
// longer, so the whole call may outlast the deadline.
asio::awaitable<void> stop_engines(EngineSet& set, asio::any_io_executor executor,
                                   std::chrono::milliseconds deadline) {
  executor = unstranded(executor);
  auto stopped = std::make_shared<std::atomic<std::size_t>>(0);
  auto ended = co_await runtime::race(stop_in_order(set, executor, stopped), runtime::sleep_for(deadline));
  // Index 1 means the sleep finished first and the ordered stop was cut short.
  if (ended.index() == 1) {
    const std::size_t engines = set.project_engines.size();
    // With 5 engines and 3 counted as stopped, 2 are reported. The min keeps the unsigned
    // subtraction from wrapping below zero.
    const std::size_t still = engines - std::min(stopped->load(), engines);
    host_log()->warn(
        "stopping took longer than {}s, with {} of {} project engine{} still stopping; edits not sent yet stay in the "
        "files and go up at the next start",
        std::chrono::duration_cast<std::chrono::seconds>(deadline).count(), still, engines, text::plural(engines));
    // The ordered stop reaches the workspace engines last, so at the deadline they may not have
    // been told to stop yet.
    for (const std::shared_ptr<WorkspaceSyncEngine>& engine : set.ws_engines)
      engine->stop();
  }
  // This must come before the set is cleared, because the build registries are found through its
  // workspace engines.
  co_await end_build_groups(set, executor);
  if (set.engine_map)
    set.engine_map->lock_recover(SourceLocation::current())->clear();
  // Watchers are released before the engines they work with.
  set.root_watcher.reset();
  set.ws_watchers.clear();
  set.ws_engines.clear();
  set.project_engines.clear();
}

}  // namespace vellumtide::sync_host
