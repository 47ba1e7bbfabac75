/*
 * Brings up, records and winds down the engines of a sync session, adding console and log output
 * to the sync_host functions that do the work. Projects start in stages: folders are claimed in
 * listing order, the engines start through the session's starters under a limit on parallelism,
 * and each success is entered in the session's maps and lists. A workspace or project that fails
 * to start is logged and gives an empty result, so the others go on, whereas cancellation is
 * rethrown. Shutdown empties the same session fields, after the supervisor has ended.
 */
#include "cli/sync/sync_session.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "cli/output.hpp"
#include "core/base/error.hpp"
#include "core/base/logging.hpp"
#include "core/runtime/blocking.hpp"
#include "cli/sync/sync_log.hpp"

namespace vellumtide::cli {
namespace asio = boost::asio;
namespace fs = std::filesystem;

// The lambdas below capture copies of these members, so assigning a new `client`, `root` or
// `session_id` to the session later does not reach the starters.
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
  // Copied before `workspace` is moved into the start, since the messages on success and on
  // failure both need them.
  const std::string id = workspace.id;
  const std::string slug = workspace.slug;
  try {
    WorkspaceStarted started = co_await sync_host::start_ws_engine(
        std::move(root), std::move(workspace), std::move(client), std::move(session_id), executor, std::move(options));
    print_out(fmt::format("  ✓ workspace `{}` design-system sync\n", slug));
    co_return started;
  } catch (const sync_host::UnsafeFolderName& e) {
    sync_log()->warn("workspace {} has the slug {}, which {}, so it cannot be a folder name — not syncing it", id,
                     shown_slug(slug), e.problem);
  } catch (const sync_host::WatcherStartFailed& e) {
    sync_log()->error("  ✗ workspace `{}` watcher failed: {}", slug, format_chain(e.cause()));
  } catch (const std::exception& e) {
    // Cancellation is no failure of this workspace: swallowing it would turn a requested stop into
    // an empty result, and the caller would carry on.
    if (runtime::chain_is_cancellation(e))
      throw;
    sync_log()->error("  ✗ workspace `{}` engine failed: {}", slug, format_chain(e));
  }
  co_return std::nullopt;
}

asio::awaitable<bool> add_workspace(SyncSession& session, const WorkspaceSummary& workspace) {
  std::optional<WorkspaceStarted> started = co_await session.starters.workspace(workspace);
  if (!started)
    co_return false;
  // Engine and watcher are appended together because the two lists are index-parallel: the
  // reconcile pass removes a workspace by erasing the same index from both.
  session.ws_engines.push_back(std::move(started->engine));
  session.ws_watchers.push_back(std::move(started->watcher));
  session.known_workspaces[workspace.id] = workspace;
  co_return true;
}

// ---- Projects ----

std::optional<fs::path> claim_project_folder(folder_claims::FolderClaims& claims, const fs::path& root,
                                             const ProjectSummary& project) {
  // An unsafe slug or a conflict gives no folder. A successful claim gives one even when creating
  // it or writing its marker file failed, which is only warned about.
  sync_host::ClaimOutcome outcome = sync_host::claim_project_folder(claims, root, project);
  if (const auto* unsafe = std::get_if<sync_host::UnsafeSlug>(&outcome)) {
    sync_log()->warn("project {} has the folder name {}, which {}, so it cannot be a folder name — not syncing it",
                     project.id, shown_slug(unsafe->slug), unsafe->problem);
    return std::nullopt;
  }
  if (const auto* conflict = std::get_if<folder_claims::ClaimConflict>(&outcome)) {
    sync_log()->error(
        "project {} ({}/{}) maps to the same sync folder as already-synced project {} at {} — refusing to start a "
        "second engine; it will NOT sync until its slug is unique",
        project.id, project.workspace_slug, project.slug, conflict->holder, conflict->path.string());
    return std::nullopt;
  }
  // Both refusals have returned by now. A further alternative in the variant would need its own
  // branch above, or std::get throws bad_variant_access.
  sync_host::Claimed& claimed = std::get<sync_host::Claimed>(outcome);
  if (claimed.create_failure)
    sync_log()->warn("couldn't create {}: {}", claimed.folder.string(), *claimed.create_failure);
  if (claimed.marker_failure)
    sync_log()->warn("couldn't write _component.json for {}: {}", project.slug, format_chain(claimed.marker_failure));
  return std::move(claimed.folder);
}

asio::awaitable<std::shared_ptr<SyncEngine>> start_project_engine(fs::path folder, ProjectSummary project,
                                                                  convex_client::ConvexHttpClient client,
                                                                  std::string session_id,
                                                                  asio::any_io_executor executor) {
  std::shared_ptr<SyncEngine> engine;
  try {
    // `project` is passed without a move because the messages below still read its slugs and name.
    engine = co_await sync_host::start_project_engine(std::move(folder), project, std::move(client),
                                                      std::move(session_id), std::move(executor));
  } catch (const std::exception& e) {
    // As with workspaces, cancellation goes up to the caller instead of becoming a null engine.
    if (runtime::chain_is_cancellation(e))
      throw;
    sync_log()->error("  ✗ {}/{}: engine failed: {}", project.workspace_slug, project.slug, format_chain(e));
    co_return nullptr;
  }
  print_out(fmt::format("  ✓ {}/{} ({})\n", project.workspace_slug, project.slug, project.name));
  co_return engine;
}

void record_project_engine(SyncSession& session, std::shared_ptr<SyncEngine> engine, const ProjectSummary& project) {
  {
    // The inner scope releases the map's lock before the watcher slot is locked, so this function
    // never holds both. The map already has the engine by the time the watcher is told of its
    // folder.
    auto map = session.engine_map->lock_recover(SourceLocation::current());
    (*map)[engine->project_dir] = sync_engine::watched_engine(engine);
  }
  // The slot may be empty, and then no watch is added here. The lock lasts through the
  // watch_project call, so stop_all cannot swap the watcher out in the middle of it.
  if (auto slot = session.watcher_slot->lock_recover(SourceLocation::current()); slot->has_value())
    (*slot)->watch_project(engine->project_dir);
  // This moves `engine` away, so the uses of its project_dir must stay above.
  session.project_engines.push_back(std::move(engine));
  session.known_projects[project.id] = project;
}

daemon_status::SyncTroubles engine_troubles(const SyncSession& session) {
  return sync_host::engine_troubles(session.project_engines, session.root);
}

asio::awaitable<void> start_project_engines(SyncSession& session, const std::vector<ProjectSummary>& projects,
                                            std::size_t max_parallel) {
  // The items point into `projects`, so the caller must keep that vector alive and unchanged until
  // this coroutine ends.
  std::vector<sync_host::StartItem> claimed;
  {
    // One claims table serves the whole batch and is filled before any engine starts, so when two
    // projects map to the same folder the first listed keeps it, however fast either would have
    // started.
    folder_claims::FolderClaims claims;
    for (const ProjectSummary& project : projects) {
      if (std::optional<fs::path> folder = claim_project_folder(claims, session.root, project))
        claimed.push_back(sync_host::StartItem{std::move(*folder), &project});
    }
  }
  auto record = [&](sync_host::StartFinished finished) -> asio::awaitable<void> {
    if (finished.failure) {
      sync_log()->error("engine start task failed: {}", format_chain(finished.failure));
      co_return;
    }
    // start_project_engine has already logged the reason when it returns null, so nothing is added
    // here.
    if (!finished.engine)
      co_return;
    // The first listed project with the engine's id.
    const std::string& id = finished.engine->project_id;
    auto listed = std::find_if(projects.begin(), projects.end(), [&id](const ProjectSummary& p) { return p.id == id; });
    // `index` counts within `claimed`, which leaves out refused projects: if the first of three is
    // refused and the others are claimed, index 0 means projects[1]. Indexing `projects` with it
    // would record the wrong summary.
    record_project_engine(session, std::move(finished.engine),
                          listed != projects.end() ? *listed : *claimed[finished.index].project);
  };
  // `record` captures this frame's locals by reference, so it must not run after this await ends.
  // It also appends to the session's engine list without a lock, so its calls must not overlap.
  co_await sync_host::start_project_engines(session.executor, claimed, session.starters.project, record, max_parallel);
  // Results arrive in any order; the shutdown walks the engines by id.
  std::stable_sort(session.project_engines.begin(), session.project_engines.end(),
                   [](const auto& a, const auto& b) { return a->project_id < b->project_id; });
}

// ---- Removal and shutdown ----

void archive_removed(const fs::path& root, std::string_view relative, std::string_view label, const Clock& clock,
                     const serializer::RenameFn& rename) {
  // The outcome is read as refusal, then failure, then success; with none of these set, nothing is
  // reported.
  sync_host::ArchiveOutcome outcome = sync_host::archive_removed(root, relative, clock, rename);
  if (outcome.unsafe)
    sync_log()->error("not archiving {}: {} cannot be a folder name", label, shown_slug(outcome.unsafe->slug));
  else if (outcome.failure)
    sync_log()->warn("archiving {} failed: {}", label, format_chain(outcome.failure));
  else if (outcome.moved)
    print_out(fmt::format("  ⊟ archived {} → {}\n", label, outcome.moved->string()));
}

asio::awaitable<void> stop_all(SyncSession& session, std::chrono::milliseconds deadline) {
  if (session.supervisor) {
    // First: a supervisor still running could restart the watcher below.
    session.supervisor->cancel();
    co_await session.supervisor->wait();
  }
  sync_host::EngineSet set;
  // The swap takes the watcher out under the lock and leaves the set's fresh, empty one in the
  // slot. The lock is a temporary that ends with this statement, so it is not held while the
  // engines stop.
  set.root_watcher.swap(*session.watcher_slot->lock_recover(SourceLocation::current()));
  // Copied where the lists below are moved, so the session keeps its map.
  set.engine_map = session.engine_map;
  set.project_engines = std::move(session.project_engines);
  set.ws_engines = std::move(session.ws_engines);
  set.ws_watchers = std::move(session.ws_watchers);
  // The standard leaves the content of a moved-from vector unspecified, so clearing makes sure
  // that the session lists no engine while the await below is stopping them.
  session.project_engines.clear();
  session.ws_engines.clear();
  session.ws_watchers.clear();
  co_await sync_host::stop_engines(set, session.executor, deadline);
  session.known_workspaces.clear();
  session.known_projects.clear();
}

}  // namespace vellumtide::cli
