#include "cli/sync/sync_session.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "cli/output.hpp"
#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "core/checks/state_status.hpp"
#include "core/node/process_registry.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/race.hpp"
#include "core/runtime/sleep.hpp"
#include "core/sync/host_services.hpp"
#include "core/sync/serializer.hpp"
#include "cli/sync/sync_log.hpp"

namespace vellumtide::cli {
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace {

// What one start task hands back to the command's task.
struct StartOutcome {
  std::exception_ptr failure;
  std::shared_ptr<SyncEngine> engine;
  std::size_t index = 0;  // into the claimed projects
};

}  // namespace

asio::any_io_executor unstranded(const asio::any_io_executor& executor) {
  using Strand = asio::strand<asio::io_context::executor_type>;
  if (const auto* strand = executor.target<Strand>())
    return strand->get_inner_executor();
  return executor;
}

SyncSession::SyncSession(fs::path root_in, convex_client::ConvexHttpClient client_in, std::string session_id_in,
                         asio::any_io_executor executor_in)
    : root(std::move(root_in)),
      client(std::move(client_in)),
      session_id(std::move(session_id_in)),
      executor(unstranded(executor_in)) {
  // The starters own copies: a session may be moved.
  starters.project = [client = client, session_id = session_id, executor = executor](
                         fs::path folder, ProjectSummary project) {
    return start_project_engine(std::move(folder), std::move(project), client, session_id, executor);
  };
  starters.workspace = [root = root, client = client, session_id = session_id,
                        executor = executor](WorkspaceSummary workspace) {
    workspace_watcher::WatcherOptions options;
    return start_ws_engine(root, std::move(workspace), client, session_id, executor, std::move(options));
  };
}

// ---- Workspaces ----

asio::awaitable<std::optional<WorkspaceStarted>> start_ws_engine(fs::path root, WorkspaceSummary workspace,
                                                                 convex_client::ConvexHttpClient client,
                                                                 std::string session_id,
                                                                 asio::any_io_executor executor,
                                                                 workspace_watcher::WatcherOptions options) {
  if (std::optional<std::string> problem = folder_claims::folder_name_problem(workspace.slug)) {
    sync_log()->warn("workspace {} has the slug {}, which {}, so it cannot be a folder name — not syncing it",
                     workspace.id, shown_slug(workspace.slug), *problem);
    co_return std::nullopt;
  }
  const std::string slug = workspace.slug;
  std::shared_ptr<WorkspaceSyncEngine> engine;
  try {
    workspace_sync_engine::StartOptions start_options{
        .sync_root = root,
        .workspace = std::move(workspace),
        .client = std::move(client),
        .session_id = std::move(session_id),
        .services = host_services::workspace_services(),
        .executor = executor,
    };
    engine = co_await WorkspaceSyncEngine::start(std::move(start_options));
  } catch (const std::exception& e) {
    sync_log()->error("  ✗ workspace `{}` engine failed: {}", slug, format_chain(e));
    co_return std::nullopt;
  }
  std::unique_ptr<WorkspaceFolderWatcher> watcher;
  try {
    watcher = WorkspaceFolderWatcher::start(executor, engine, root, std::move(options));
  } catch (const std::exception& e) {
    sync_log()->error("  ✗ workspace `{}` watcher failed: {}", slug, format_chain(e));
    // Nobody holds the engine now; left running, a later pass would start
    // a second one beside it.
    engine->stop();
    co_return std::nullopt;
  }
  print_out(fmt::format("  ✓ workspace `{}` design-system sync\n", slug));
  co_return WorkspaceStarted{std::move(engine), std::move(watcher)};
}

asio::awaitable<bool> add_workspace(SyncSession& session, const WorkspaceSummary& workspace) {
  std::optional<WorkspaceStarted> started = co_await session.starters.workspace(workspace);
  if (!started)
    co_return false;
  session.ws_engines.push_back(std::move(started->engine));
  session.ws_watchers.push_back(std::move(started->watcher));
  session.known_workspaces[workspace.id] = workspace;
  co_return true;
}

// ---- Projects ----

std::optional<fs::path> claim_project_folder(folder_claims::FolderClaims& claims, const fs::path& root,
                                             const ProjectSummary& project) {
  for (const std::string* slug : {&project.workspace_slug, &project.slug}) {
    if (std::optional<std::string> problem = folder_claims::folder_name_problem(*slug)) {
      sync_log()->warn("project {} has the folder name {}, which {}, so it cannot be a folder name — not syncing it",
                       project.id, shown_slug(*slug), *problem);
      return std::nullopt;
    }
  }
  folder_claims::ClaimResult claim = claims.claim(root, project.workspace_slug, project.slug, project.id);
  if (const auto* conflict = std::get_if<folder_claims::ClaimConflict>(&claim)) {
    sync_log()->error(
        "project {} ({}/{}) maps to the same sync folder as already-synced project {} at {} — refusing to start a "
        "second engine; it will NOT sync until its slug is unique",
        project.id, project.workspace_slug, project.slug, conflict->holder, conflict->path.string());
    return std::nullopt;
  }
  fs::path folder = std::get<fs::path>(std::move(claim));
  if (!project.component_context)
    return folder;

  const convex_client::ComponentContext& component = *project.component_context;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    sync_log()->warn("couldn't create {}: {}", folder.string(), ec.message());
    return folder;
  }
  try {
    serializer::seed_component_json(folder, component.design_system_id, std::nullopt, component.component_name,
                                    component.component_source_path);
  } catch (const std::exception& e) {
    sync_log()->warn("couldn't write _component.json for {}: {}", project.slug, format_chain(e));
  }
  return folder;
}

asio::awaitable<std::shared_ptr<SyncEngine>> start_project_engine(fs::path folder, ProjectSummary project,
                                                                  convex_client::ConvexHttpClient client,
                                                                  std::string session_id,
                                                                  asio::any_io_executor executor) {
  std::shared_ptr<SyncEngine> engine;
  try {
    sync_engine::EngineOptions options{
        .project_id = project.id,
        .project_dir = std::move(folder),
        .client = std::move(client),
        .session_id = std::move(session_id),
        .executor = std::move(executor),
        // Checks the states after each save and writes `_status.md`.
        .status_writer = state_status::make_status_file_writer(),
    };
    engine = co_await SyncEngine::start(std::move(options));
  } catch (const std::exception& e) {
    sync_log()->error("  ✗ {}/{}: engine failed: {}", project.workspace_slug, project.slug, format_chain(e));
    co_return nullptr;
  }
  print_out(fmt::format("  ✓ {}/{} ({})\n", project.workspace_slug, project.slug, project.name));
  co_return engine;
}

void record_project_engine(SyncSession& session, std::shared_ptr<SyncEngine> engine, const ProjectSummary& project) {
  {
    auto map = session.engine_map->lock_recover(SourceLocation::current());
    (*map)[engine->project_dir] = sync_engine::watched_engine(engine);
  }
  if (auto slot = session.watcher_slot->lock_recover(SourceLocation::current()); slot->has_value())
    (*slot)->watch_project(engine->project_dir);
  session.project_engines.push_back(std::move(engine));
  session.known_projects[project.id] = project;
}

daemon_status::SyncTroubles engine_troubles(const SyncSession& session) {
  daemon_status::SyncTroubles troubles;
  for (const auto& engine : session.project_engines) {
    troubles.bad_rows += locks::lock_recover(engine->bad_rows)->size();
    troubles.refused_appends += engine->refused_appends.load();
    if (engine->push_stopped.load()) {
      fs::path relative = engine->project_dir.lexically_relative(session.root);
      troubles.push_stopped.push_back(relative.empty() ? engine->project_dir.string() : relative.string());
    }
  }
  return troubles;
}

asio::awaitable<void> start_project_engines(SyncSession& session, const std::vector<ProjectSummary>& projects,
                                            std::size_t max_parallel) {
  std::vector<std::pair<const ProjectSummary*, fs::path>> claimed;
  {
    folder_claims::FolderClaims claims;
    for (const ProjectSummary& project : projects) {
      if (std::optional<fs::path> folder = claim_project_folder(claims, session.root, project))
        claimed.emplace_back(&project, std::move(*folder));
    }
  }
  max_parallel = std::max<std::size_t>(max_parallel, 1);
  // Room for every task that can run at once, so a finishing task never
  // waits to report.
  auto results = std::make_shared<runtime::Channel<StartOutcome>>(session.executor, max_parallel);
  std::size_t next = 0;
  std::size_t running = 0;
  while (next < claimed.size() || running > 0) {
    while (running < max_parallel && next < claimed.size()) {
      const std::size_t index = next++;
      auto report = [results, index](std::exception_ptr failure, std::shared_ptr<SyncEngine> engine) {
        results->try_send(boost::system::error_code{}, StartOutcome{failure, std::move(engine), index});
      };
      asio::co_spawn(asio::make_strand(session.executor),
                     session.starters.project(claimed[index].second, *claimed[index].first), std::move(report));
      ++running;
    }
    StartOutcome outcome = co_await results->async_receive(asio::use_awaitable);
    --running;
    if (outcome.failure) {
      sync_log()->error("engine start task failed: {}", format_chain(outcome.failure));
      continue;
    }
    if (!outcome.engine)
      continue;
    // The first listed project with the engine's id.
    const std::string& id = outcome.engine->project_id;
    auto listed = std::find_if(projects.begin(), projects.end(), [&id](const ProjectSummary& p) { return p.id == id; });
    record_project_engine(session, std::move(outcome.engine),
                          listed != projects.end() ? *listed : *claimed[outcome.index].first);
  }
  // Results arrive in any order; the shutdown walks the engines by id.
  std::stable_sort(session.project_engines.begin(), session.project_engines.end(),
                   [](const auto& a, const auto& b) { return a->project_id < b->project_id; });
}

// ---- Removal and shutdown ----

void archive_removed(const fs::path& root, std::string_view relative, std::string_view label, const Clock& clock,
                     const serializer::RenameFn& rename) {
  for (std::string_view component : text::split(relative, "/")) {
    if (!folder_claims::is_safe_folder_name(component)) {
      sync_log()->error("not archiving {}: {} cannot be a folder name", label, shown_slug(component));
      return;
    }
  }
  try {
    if (std::optional<fs::path> moved = serializer::archive_folder_with(root, relative, clock, rename))
      print_out(fmt::format("  ⊟ archived {} → {}\n", label, moved->string()));
  } catch (const std::exception& e) {
    sync_log()->warn("archiving {} failed: {}", label, format_chain(e));
  }
}

namespace {

// Project engines whose stop has ended: the tasks that count them may
// outlive the shutdown's wait, so they share the count.
using StoppedCount = std::shared_ptr<std::atomic<std::size_t>>;

asio::awaitable<void> stop_project(std::shared_ptr<SyncEngine> engine, StoppedCount stopped) {
  co_await engine->stop();
  // A stop cut short at the deadline returns too, with the engine still
  // ending.
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() == asio::cancellation_type::none)
    ++*stopped;
}

// What the root watcher had not handed on yet (a save in the last debounce
// window) reaches the documents now, so the engines' last push takes it.
asio::awaitable<void> rescan_all(std::vector<std::shared_ptr<watcher::WatchedEngine>> engines) {
  for (auto& engine : engines) {
    auto work = [engine] { engine->rescan_disk_inner(false); };
    try {
      co_await runtime::run_blocking(std::move(work));
    } catch (const std::exception& e) {
      if (runtime::chain_is_cancellation(e))
        throw;
      sync_log()->warn("final rescan of {} failed: {}", engine->project_id(), format_chain(e));
    }
  }
}

asio::awaitable<void> stop_engines(SyncSession& session, StoppedCount stopped) {
  if (session.supervisor) {
    // First: a supervisor still running could restart the watcher below.
    session.supervisor->cancel();
    co_await session.supervisor->wait();
  }
  std::optional<watcher::RootWatcher> root_watcher;
  {
    auto slot = session.watcher_slot->lock_recover(SourceLocation::current());
    root_watcher.swap(*slot);
  }
  if (root_watcher)
    co_await root_watcher->stop();
  std::vector<std::shared_ptr<watcher::WatchedEngine>> watched;
  {
    auto map = session.engine_map->lock_recover(SourceLocation::current());
    for (const auto& entry : *map)
      watched.push_back(entry.second);
  }
  co_await rescan_all(std::move(watched));
  // All at once: each engine's last push has its own bound, and a hung
  // backend must not cost that bound once per project.
  runtime::TaskGroup stopping(session.executor);
  for (const std::shared_ptr<SyncEngine>& engine : session.project_engines)
    stopping.spawn(stop_project(engine, stopped));
  co_await stopping.wait();
  for (const std::shared_ptr<WorkspaceSyncEngine>& engine : session.ws_engines)
    engine->stop();
}

// Every build tool still running (an install, the bundler) is ended before
// the program is: a stopped engine no longer waits for them, and left alone
// they would go on writing into the repository after the program has gone.
asio::awaitable<void> end_build_groups(SyncSession& session) {
  constexpr std::chrono::milliseconds kGrace{5000};
  runtime::TaskGroup ending(session.executor);
  for (const std::shared_ptr<WorkspaceSyncEngine>& engine : session.ws_engines) {
    if (engine->build_registry)
      ending.spawn(process_registry::BuildProcessRegistry::shutdown_all(engine->build_registry, kGrace));
  }
  co_await ending.wait();
}

}  // namespace

asio::awaitable<void> stop_all(SyncSession& session, std::chrono::milliseconds deadline) {
  auto stopped = std::make_shared<std::atomic<std::size_t>>(0);
  auto ended = co_await runtime::race(stop_engines(session, stopped), runtime::sleep_for(deadline));
  if (ended.index() == 1) {
    const std::size_t engines = session.project_engines.size();
    const std::size_t still = engines - std::min(stopped->load(), engines);
    sync_log()->warn(
        "stopping took longer than {}s, with {} of {} project engine{} still stopping; edits not sent yet stay in the "
        "files and go up at the next start",
        std::chrono::duration_cast<std::chrono::seconds>(deadline).count(), still, engines, text::plural(engines));
    for (const std::shared_ptr<WorkspaceSyncEngine>& engine : session.ws_engines)
      engine->stop();
  }
  co_await end_build_groups(session);
  session.engine_map->lock_recover(SourceLocation::current())->clear();
  session.ws_watchers.clear();
  session.ws_engines.clear();
  session.known_workspaces.clear();
  session.project_engines.clear();
  session.known_projects.clear();
}

}  // namespace vellumtide::cli
