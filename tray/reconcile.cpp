/*
 * Brings the running sync engines in line with the projects and workspaces the backend lists for
 * the signed-in user. `reconcile_projects` runs a pass and stores its outcome; the pass copies
 * what it needs from the shared record, fetches both listings, makes a plan, then removes,
 * archives, moves and starts engines and merges the new ones into the record. Slow work such as
 * network calls and engine starts runs without the record's lock, so the folder or the session can
 * change meanwhile. The pass therefore compares the engine generation before it adds engines.
 * Until they are added, new engines are held only by the pass's local lists, and an abort has to
 * stop them.
 */
#include "tray/reconcile.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/backend/session_client.hpp"
#include "core/base/error.hpp"
#include "core/base/logging.hpp"
#include "core/base/shown.hpp"
#include "core/checks/agent_docs.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/channel.hpp"
#include "core/state/auth.hpp"
#include "core/state/folder_claims.hpp"
#include "core/state/session.hpp"
#include "core/sync/reconcile_plan.hpp"
#include "core/sync/serializer.hpp"
#include "tray/flat_layout.hpp"
#include "tray/workspace_docs.hpp"

namespace vellumtide::tray {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using convex_client::ProjectSummary;
using convex_client::WorkspaceSummary;
using sync_engine::SyncEngine;
using workspace_sync_engine::WorkspaceSyncEngine;
using workspace_watcher::WorkspaceFolderWatcher;

namespace {

auto reconcile_log() { return logging::get("vellumtide_tray::reconcile"); }

constexpr std::string_view kWritabilityQuery = "billing/queries:getWorkspaceWritabilityForCurrentUser";

using Writability = reconcile_plan::IdMap<WorkspaceWritability>;

// What the pass copies from the record at its start.
struct Snapshot {
  fs::path root;
  // Compared with the record's value before engines are added; a difference means the sync folder
  // changed while the pass was running.
  std::uint64_t generation = 0;
  auth::StoredAuth session;
  reconcile_plan::IdSet running_projects;
  std::vector<std::string> running_workspaces;
  // Serve four purposes: input to the plan, source of known writability, slugs for archiving, and
  // the baseline for deciding which workspace documents changed.
  std::vector<ProjectStatus> previous_rows;
  std::vector<WorkspaceStatus> previous_workspace_rows;
  reconcile_plan::IdMap<EngineFailure> failures;
};

// Holds `inner` and adds the time it was held to the pass's figures.
class InnerSection {
 public:
  // `stats` may be null, in which case nothing is counted. The clock starts in the constructor,
  // after the lock has been obtained, so time spent waiting for it is not part of `inner_held`.
  static asio::awaitable<InnerSection> enter(AppState& state, PassStats* stats) {
    auto guard = co_await state.inner.lock();
    co_return InnerSection(std::move(guard), stats);
  }
  // A moved-from optional stays engaged, so `guard_` is exchanged for nullopt. Otherwise the
  // destructor of the source would count the same section a second time.
  InnerSection(InnerSection&& other) noexcept
      : guard_(std::exchange(other.guard_, std::nullopt)), stats_(std::exchange(other.stats_, nullptr)), since_(other.since_) {}
  InnerSection& operator=(InnerSection&&) = delete;
  ~InnerSection() { release(); }

  Inner* operator->() const { return &**guard_; }
  Inner& operator*() const { return **guard_; }
  // Lets go early, for paths that go on to await something. A second call, or the destructor
  // afterwards, finds no guard and does nothing. The section must not be dereferenced after this,
  // since `guard_` is then empty.
  void release() {
    if (!guard_)
      return;
    guard_.reset();
    if (stats_) {
      stats_->inner_held += std::chrono::steady_clock::now() - since_;
      ++stats_->inner_sections;
    }
  }

 private:
  InnerSection(runtime::AsyncMutex<Inner>::Guard guard, PassStats* stats)
      : guard_(std::move(guard)), stats_(stats), since_(std::chrono::steady_clock::now()) {}
  std::optional<runtime::AsyncMutex<Inner>::Guard> guard_;
  PassStats* stats_;
  std::chrono::steady_clock::time_point since_;
};

// An error in its alternate form, for error texts stored or logged.
std::string chain(const std::exception_ptr& error) { return format_chain(error); }

// Rethrows `error` unless it is a cancellation of this task, which ends the
// pass instead of being logged as a failure.
void rethrow_if_cancelled(const std::exception& error) {
  // The bare `throw` rethrows the exception being handled, so this may be called only from inside
  // a catch block.
  if (runtime::chain_is_cancellation(error))
    throw;
}

// ---- Listing ----

// The session-gone path of a listing failure: the stored record is marked
// on the blocking pool (it waits for the token store's lease), then the
// record in memory.
asio::awaitable<void> expire_session(AppState& state) {
  // The two marks are independent: if the stored one fails, the failure is logged and the record
  // in memory is still marked. Only a cancellation skips the second step.
  try {
    auto mark = [clock = &state.clock()] { auth::mark_expired(*clock); };
    co_await runtime::run_blocking(std::move(mark));
  } catch (const std::exception& e) {
    rethrow_if_cancelled(e);
    reconcile_log()->debug("marking the stored session expired failed: {}", format_chain(e));
  }
  co_await state.mark_auth_expired();
}

// Awaits a listing and, on failure, throws an Error that carries `what` with the original as its
// cause. A failure that means the session is gone also expires the session first. `gone_line` is a
// format string with one placeholder for the error text. A cancellation passes through unchanged.
template <class T>
asio::awaitable<T> listed(AppState& state, asio::awaitable<T> listing, std::string_view what,
                          std::string_view gone_line) {
  // The failure is kept and dealt with after the handler, because `co_await` is not allowed inside
  // a catch block and `expire_session` has to be awaited.
  std::exception_ptr failure;
  try {
    co_return co_await std::move(listing);
  } catch (const std::exception& e) {
    rethrow_if_cancelled(e);
    failure = std::current_exception();
  }
  bool gone = false;
  // Rethrown only to get a `std::exception` reference for the classification; nothing is awaited
  // in this handler.
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    gone = convex_client::is_session_gone(e);
  }
  if (gone) {
    reconcile_log()->warn(fmt::runtime(gone_line), chain(failure));
    co_await expire_session(state);
  }
  throw Error(std::string(what), failure);
}

// ---- Writability ----

using ProbeResult = std::pair<std::string, std::optional<WorkspaceWritability>>;

// Takes its arguments by value because it is spawned as a task of its own and must not depend on
// the caller's variables. Ordinary failures give the id with nullopt, so one failed lookup leaves
// the others alone; a cancellation is rethrown and reaches the completion handler.
asio::awaitable<ProbeResult> probe_writability(std::string workspace_id, convex_client::ConvexHttpClient client) {
  json::Json args = json::Json::object();
  args["workspaceId"] = workspace_id;
  try {
    std::string query(kWritabilityQuery);
    json::Json reply = co_await client.query(std::move(query), std::move(args));
    WorkspaceWritability read = context("parsing getWorkspaceWritabilityForCurrentUser",
                                        [&] { return read_workspace_writability(reply); });
    co_return ProbeResult{std::move(workspace_id), read};
  } catch (const std::exception& e) {
    rethrow_if_cancelled(e);
    reconcile_log()->debug("workspace writability lookup failed for {}: {}", workspace_id, format_chain(e));
  }
  co_return ProbeResult{std::move(workspace_id), std::nullopt};
}

// The previous rows' entries, then a probe of each new workspace, at most
// `max_parallel` at once.
asio::awaitable<Writability> writability_of(const std::vector<ProjectStatus>& previous_rows,
                                            const std::vector<const WorkspaceSummary*>& new_workspaces,
                                            const convex_client::ConvexHttpClient& client,
                                            asio::any_io_executor executor, std::size_t max_parallel) {
  // Several projects can share a workspace; `insert_or_assign` lets the last of their rows win. A
  // workspace whose probe fails gets no new entry here, and the row builders then fall back to
  // their defaults.
  Writability entries;
  for (const ProjectStatus& row : previous_rows)
    entries.insert_or_assign(row.workspace_id, WorkspaceWritability{row.workspace_writable, row.caller_can_write,
                                                                    row.workspace_owner_email_hint});
  if (new_workspaces.empty())
    co_return entries;
  struct Finished {
    std::exception_ptr failure;
    ProbeResult result;
  };
  // Holds one slot for each probe that may be outstanding, so `try_send` finds room: `running`
  // drops only after a result is received. The shared pointer lets a probe that finishes late
  // still report into a live channel.
  auto results = std::make_shared<runtime::Channel<Finished>>(executor, max_parallel);
  std::size_t next = 0;
  std::size_t running = 0;
  // Keeps the window full until nothing is left. With 6 workspaces and a limit of 4, four probes
  // start at once, the next two start as results arrive, and the loop ends when `next` is 6 and
  // `running` is 0. `max_parallel` must be above zero, or the receive below would wait for a probe
  // that was never started.
  while (next < new_workspaces.size() || running > 0) {
    while (running < max_parallel && next < new_workspaces.size()) {
      auto report = [results](std::exception_ptr failure, ProbeResult result) {
        results->try_send(boost::system::error_code{}, Finished{failure, std::move(result)});
      };
      asio::co_spawn(asio::make_strand(executor), probe_writability(new_workspaces[next++]->id, client),
                     std::move(report));
      ++running;
    }
    Finished finished = co_await results->async_receive(asio::use_awaitable);
    --running;
    // Ordinary lookup errors are turned into nullopt inside the probe, so what arrives here is
    // mainly a cancelled probe. It is skipped like a failed lookup.
    if (finished.failure) {
      reconcile_log()->debug("writability probe task failed: {}", chain(finished.failure));
      continue;
    }
    if (finished.result.second)
      entries.insert_or_assign(std::move(finished.result.first), std::move(*finished.result.second));
  }
  co_return entries;
}

// Null when the workspace has no entry. The pointer refers into `entries`, so it is good only
// while that map is left unchanged.
const WorkspaceWritability* entry_of(const Writability& entries, std::string_view workspace_id) {
  auto found = entries.find(workspace_id);
  return found == entries.end() ? nullptr : &found->second;
}

// ---- Rows ----

ProjectStatus project_row(const ProjectSummary& project, const Writability& entries) {
  // A workspace without an entry is shown as writable with no owner hint, so a failed lookup does
  // not present a project as read-only.
  const WorkspaceWritability* entry = entry_of(entries, project.workspace_id);
  return ProjectStatus{
      .id = project.id,
      .slug = project.slug,
      .name = project.name,
      .workspace_id = project.workspace_id,
      .workspace_slug = project.workspace_slug,
      .workspace_name = project.workspace_name,
      .workspace_writable = entry ? entry->writable : true,
      .caller_can_write = entry ? entry->caller_can_write : true,
      .workspace_owner_email_hint = entry ? entry->owner_email_hint : std::nullopt,
      .framework = project.framework,
  };
}

// Uses the same defaults as `project_row` for a workspace without an entry. Rows come out ordered
// by name, and equal names keep the order of the listing. The order is case-sensitive: "Zed" sorts
// before "apple" because its first byte is 0x5A against 0x61.
std::vector<WorkspaceStatus> workspace_rows(const std::vector<WorkspaceSummary>& workspaces,
                                            const Writability& entries) {
  std::vector<WorkspaceStatus> rows;
  rows.reserve(workspaces.size());
  for (const WorkspaceSummary& workspace : workspaces) {
    const WorkspaceWritability* entry = entry_of(entries, workspace.id);
    rows.push_back(WorkspaceStatus{
        .id = workspace.id,
        .slug = workspace.slug,
        .name = workspace.name,
        .writable = entry ? entry->writable : true,
        .caller_can_write = entry ? entry->caller_can_write : true,
        .owner_email_hint = entry ? entry->owner_email_hint : std::nullopt,
    });
  }
  // std::string's < compares bytes as unsigned char.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const WorkspaceStatus& a, const WorkspaceStatus& b) { return a.name < b.name; });
  return rows;
}

// ---- Engines ----

void route(AppState& state, const std::shared_ptr<SyncEngine>& engine) {
  // `try_emplace` finds or creates the slot in one lookup, so the engine that held the folder can
  // still be compared before it is overwritten. Replacing an engine of the same project is silent;
  // only a different project id is warned about.
  auto map = state.engines_by_path->lock_recover(SourceLocation::current());
  auto [slot, added] = map->try_emplace(engine->project_dir, nullptr);
  if (!added && slot->second && slot->second->project_id() != engine->project_id)
    reconcile_log()->warn("reconcile: routing {} to project {} replaces the engine of project {}",
                          engine->project_dir.string(), engine->project_id, slot->second->project_id());
  slot->second = sync_engine::watched_engine(engine);
}

// Erases by folder alone, whichever engine the slot holds; a folder with no entry is left as it
// is. Callers unroute before they stop or move the engine, so no lookup by path finds one that is
// on its way out.
void unroute(AppState& state, const fs::path& folder) {
  state.engines_by_path->lock_recover(SourceLocation::current())->erase(folder);
}

// Stops the engines one after another and returns once the last one has stopped. Call it without
// the record's lock, which would otherwise be held through all the waits.
asio::awaitable<void> stop_projects(const std::vector<std::shared_ptr<SyncEngine>>& engines) {
  for (const std::shared_ptr<SyncEngine>& engine : engines)
    co_await engine->stop();
}

// Makes sure the record holds the lock for `root`. If it already does, the first section returns
// at once. Otherwise the lock is taken on the blocking pool with the record unlocked and installed
// in a second section. If taking it fails, the exception ends the pass and the record keeps the
// lock it had.
asio::awaitable<void> take_root_lock(AppState& state, const fs::path& root, PassStats* stats) {
  {
    InnerSection inner = co_await InnerSection::enter(state, stats);
    if (inner->root_lock && inner->root_lock_folder == root)
      co_return;
  }
  auto take = [root] { return root_lock::RootLock::take(root, root_lock::Holder::desktop_app); };
  root_lock::RootLock lock = co_await runtime::run_blocking(std::move(take));
  InnerSection inner = co_await InnerSection::enter(state, stats);
  // Replaced only now: the old folder's lock is let go once this one holds.
  inner->root_lock = std::move(lock);
  inner->root_lock_folder = root;
}

std::string archive_label(std::string_view kind, std::string_view relative) {
  return fmt::format("{} {}", kind, relative);
}

// Logs how the archiving went and passes no reported refusal or failure on, so one folder cannot
// end the pass. When the outcome carries neither a problem nor a new place, nothing is logged.
void archive(const fs::path& root, std::string_view kind, const std::string& relative, const Clock& clock) {
  sync_host::ArchiveOutcome outcome = sync_host::archive_removed(root, relative, clock);
  if (outcome.unsafe) {
    reconcile_log()->error("reconcile: not archiving {}: {} cannot be a folder name", archive_label(kind, relative),
                           text::shown_quoted(outcome.unsafe->slug));
  } else if (outcome.failure) {
    reconcile_log()->warn("reconcile: archiving {} failed: {}", archive_label(kind, relative), chain(outcome.failure));
  } else if (outcome.moved) {
    reconcile_log()->info("reconcile: archived {} → {}", archive_label(kind, relative), outcome.moved->string());
  }
}

}  // namespace

// ---- Reading the writability reply ----

WorkspaceWritability read_workspace_writability(const json::Json& value) {
  constexpr std::string_view kWhat = "struct WorkspaceWritability";
  // Reads the whole list as strings before taking the first, so a later element of the wrong type
  // fails the reply as well. An empty list means no hint.
  auto first_email = [](const json::Json& list) -> std::optional<std::string> {
    std::vector<std::string> emails = json::read_array(list, json::as<std::string>);
    if (emails.empty())
      return std::nullopt;
    return std::move(emails.front());
  };
  // The positional form: writable, caller can write, owner emails, in that order. Trailing
  // elements may be left out and then keep the struct's own defaults, so `[false, true]` sets the
  // two flags and leaves the hint alone. An empty array or more than three elements is an error.
  if (value.is_array()) {
    if (value.empty() || value.size() > 3)
      throw Error(fmt::format("invalid length {}, expected {} with 1 to 3 elements", value.size(), kWhat));
    WorkspaceWritability out;
    out.writable = context("element 0", [&] { return json::as<bool>(value[0]); });
    if (value.size() > 1)
      out.caller_can_write = context("element 1", [&] { return json::as<bool>(value[1]); });
    if (value.size() > 2)
      out.owner_email_hint = context("element 2", [&] { return first_email(value[2]); });
    return out;
  }
  const json::Json& object = json::expect_object(value, kWhat);
  WorkspaceWritability out;
  // In the object form only `writable` is required. A missing `callerCanWrite` reads as true and a
  // missing `expiredOwnerEmails` as no hint.
  out.writable = json::required<bool>(object, "writable");
  out.caller_can_write = json::defaulted<bool>(object, "callerCanWrite", true);
  out.owner_email_hint = json::defaulted(object, "expiredOwnerEmails", first_email, std::optional<std::string>());
  return out;
}

// ---- Starters ----

sync_host::Starters real_starters(const PassContext& context) {
  sync_host::Starters starters;
  // Both starters hold their own copy of the context. This one adds no error handling: exceptions
  // from the start reach whoever awaits it.
  starters.project = [context](fs::path folder, ProjectSummary project) {
    return sync_host::start_project_engine(std::move(folder), std::move(project), context.client, context.session_id,
                                           context.executor);
  };
  // This lambda is a coroutine and its captures live in the closure, not in the coroutine frame.
  // The `Starters` object must therefore stay alive until the awaitable has finished, as the
  // pass's local does.
  starters.workspace = [context](WorkspaceSummary workspace) -> asio::awaitable<std::optional<sync_host::WorkspaceStarted>> {
    // Copied first because `workspace` is moved into the start call, while the handlers below
    // still need both values for their messages.
    const std::string slug = workspace.slug;
    const std::string id = workspace.id;
    try {
      workspace_watcher::WatcherOptions options;
      sync_host::WorkspaceStarted started = co_await sync_host::start_ws_engine(
          context.root, std::move(workspace), context.client, context.session_id, context.executor, std::move(options));
      // Attached after the start has succeeded, and only if there is a sink for the events.
      if (context.sink)
        started.engine->set_state_change_emitter(make_state_change_emitter(context.sink, context.executor));
      // A caught failure ends in nullopt instead, so a workspace that cannot start is logged and
      // the pass goes on to the next one.
      co_return started;
    } catch (const sync_host::UnsafeFolderName& e) {
      reconcile_log()->error("reconcile: workspace {} has the slug {}, which {}, so it cannot be a folder name — not "
                             "syncing it",
                             id, text::shown_quoted(slug), e.problem);
    } catch (const sync_host::WatcherStartFailed& e) {
      reconcile_log()->warn("ws watcher failed for {}: {}", sync_host::design_system_folder(context.root, slug).string(),
                            chain(e.cause()));
    } catch (const std::exception& e) {
      rethrow_if_cancelled(e);
      reconcile_log()->warn("ws engine failed for {}: {}", slug, format_chain(e));
    }
    co_return std::nullopt;
  };
  return starters;
}

// ---- The pass ----

asio::awaitable<void> reconcile_projects_inner(AppState& state, PassStats* stats) {
  // Held until the pass returns, so passes run one at a time. Other code can still change the
  // record between the pass's sections, which is what the generation checks are for.
  auto serial = co_await state.reconcile_lock.lock();

  Snapshot snap;
  {
    // Everything is copied in one section, so the values belong together and the lock is not held
    // over the network calls that follow. Without a folder or a session the pass fails here,
    // before it has touched anything.
    InnerSection inner = co_await InnerSection::enter(state, stats);
    if (!inner->folder)
      throw Error("no folder set");
    if (!inner->session)
      throw Error("not signed in");
    snap.root = *inner->folder;
    snap.generation = inner->engine_generation;
    snap.session = *inner->session;
    for (const auto& engine : inner->engines)
      snap.running_projects.insert(engine->project_id);
    for (const auto& engine : inner->ws_engines)
      snap.running_workspaces.push_back(engine->workspace_id);
    snap.previous_rows = inner->projects;
    snap.previous_workspace_rows = inner->workspaces;
    snap.failures = inner->engine_failures;
  }
  const fs::path& root = snap.root;

  // Owns a copy of the path because it runs on the blocking pool. A root that already exists is
  // not an error.
  auto create_root = [root] {
    context(fmt::format("creating {}", root.string()), [&] { fs::create_directories(root); });
  };
  co_await runtime::run_blocking(std::move(create_root));
  // Before any engine: two programs syncing one folder multiply every save.
  co_await take_root_lock(state, root, stats);

  convex_client::ConvexHttpClient client = convex_client::client_for(auth::current_store(), snap.session);
  // Both listings must succeed before anything is planned. If either one fails the pass ends here,
  // so an incomplete answer is never read as projects having been removed.
  std::vector<WorkspaceSummary> workspaces = co_await listed(
      state, client.list_my_workspaces(), "listing workspaces", "session expired while listing workspaces: {}");
  std::vector<ProjectSummary> projects =
      co_await listed(state, client.list_accessible_projects(), "listing accessible projects",
                      "session expired while listing projects: {}");
  auto load_session_id = [] { return context("loading daemon session id", [] { return session::load_or_create(); }); };
  const std::string session_id = co_await runtime::run_blocking(std::move(load_session_id));

  // Captures by reference, which works because the pass waits for the job and leaves the lists
  // alone meanwhile. The layout is migrated before the pass archives, moves or starts anything
  // under the root.
  auto migrate = [&] { migrate_flat_layout(root, projects, workspaces); };
  co_await runtime::run_blocking(std::move(migrate));
  // These documents are not needed for syncing, so a failure is only logged; a cancellation still
  // ends the pass.
  try {
    co_await agent_docs::write_sync_root_docs(root, client);
  } catch (const std::exception& e) {
    rethrow_if_cancelled(e);
    reconcile_log()->warn("writing the sync root's documents failed: {}", format_chain(e));
  }

  // ---- The plan ----
  std::vector<reconcile_plan::PreviousProject> previous;
  previous.reserve(snap.previous_rows.size());
  for (const ProjectStatus& row : snap.previous_rows)
    previous.push_back({row.id, row.workspace_id, row.workspace_slug, row.slug});
  // The plan refers to candidates and new workspaces by pointer, so `projects` and `workspaces`
  // must stay unmodified for as long as it is used, which is up to the claims and starts.
  const reconcile_plan::Plan plan = reconcile_plan::make_plan({
      .projects = projects,
      .workspaces = workspaces,
      .previous = previous,
      .running_projects = &snap.running_projects,
      .running_workspaces = snap.running_workspaces,
      .failures = &snap.failures,
      .now = state.clock().monotonic(),
  });
  if (plan.suppress_archive)
    reconcile_log()->warn(
        "reconcile: fetch returned zero projects and zero workspaces while {} projects / {} ws engines were live — "
        "suppressing archive this tick",
        snap.previous_rows.size(), snap.running_workspaces.size());
  reconcile_log()->info(
      "reconcile: fetched {} projects in {} workspaces; current {} projects in {} workspaces; add {} projects, add {} "
      "workspaces, remove {} projects, remove {} workspaces",
      projects.size(), workspaces.size(), snap.previous_rows.size(), snap.running_workspaces.size(),
      plan.candidates.size(), plan.new_workspaces.size(), plan.removed_projects.size(), plan.removed_workspaces.size());
  // Checked once up front so that a large listing is not walked when debug output is off.
  if (reconcile_log()->should_log(spdlog::level::debug)) {
    for (const ProjectSummary& project : projects)
      reconcile_log()->debug("reconcile fetched: project {} ({}) in workspace {} ({})", project.slug, project.id,
                             project.workspace_slug, project.workspace_id);
  }

  // Probes and engine starts are spawned on this executor instead of the one the pass itself runs
  // on, so that up to `max_parallel` of them can proceed side by side.
  const asio::any_io_executor executor = sync_host::unstranded(co_await asio::this_coro::executor);
  const std::size_t max_parallel = sync_host::kMaxParallelStarts;
  // Only new workspaces are asked about. For the others the values of the previous project rows
  // are carried over.
  const Writability writability =
      co_await writability_of(snap.previous_rows, plan.new_workspaces, client, executor, max_parallel);

  // ---- Removals: out of the record in one section, then stopped ----
  std::vector<std::shared_ptr<SyncEngine>> removed_engines;
  std::vector<std::shared_ptr<WorkspaceSyncEngine>> removed_ws;
  if (!plan.removed_projects.empty() || !plan.removed_workspaces.empty()) {
    InnerSection inner = co_await InnerSection::enter(state, stats);
    auto& engines = inner->engines;
    // Moves the engines to be removed to the end and keeps the order of the rest. The tail is then
    // moved out into `removed_engines`, which keeps the engines alive for stopping after the lock
    // is released.
    auto kept = std::stable_partition(engines.begin(), engines.end(), [&](const auto& engine) {
      return !plan.removed_project_set.contains(engine->project_id);
    });
    for (auto it = kept; it != engines.end(); ++it) {
      unroute(state, (*it)->project_dir);
      reconcile_log()->info("reconcile: unrouting project {} (removed from project list)", (*it)->project_id);
      removed_engines.push_back(std::move(*it));
    }
    engines.erase(kept, engines.end());
    if (!plan.removed_workspaces.empty()) {
      auto& ws_engines = inner->ws_engines;
      auto& ws_watchers = inner->ws_watchers;
      // Engines and watchers are paired by index, so both lists are compacted in step. With
      // engines A, B, C and B removed: A stays and `out` becomes 1, B is moved out and its watcher
      // reset, C moves to slot 1, and both lists are cut to 2. The `i < ws_watchers.size()` tests
      // allow for a watcher list that is shorter.
      std::size_t out = 0;
      for (std::size_t i = 0; i < ws_engines.size(); ++i) {
        if (plan.removed_workspace_set.contains(ws_engines[i]->workspace_id)) {
          removed_ws.push_back(std::move(ws_engines[i]));
          if (i < ws_watchers.size())
            ws_watchers[i].reset();  // stops its watcher
          continue;
        }
        // Until the first removal `out` equals `i`, and the test avoids moving an entry onto
        // itself.
        if (out != i) {
          ws_engines[out] = std::move(ws_engines[i]);
          if (i < ws_watchers.size())
            ws_watchers[out] = std::move(ws_watchers[i]);
        }
        ++out;
      }
      ws_engines.resize(out);
      // The minimum keeps a shorter watcher list from being padded with empty entries.
      ws_watchers.resize(std::min(out, ws_watchers.size()));
    }
  }
  // Done outside the section because stopping is awaited, and before the archives because those
  // move the folders the engines work in.
  for (const std::shared_ptr<SyncEngine>& engine : removed_engines) {
    reconcile_log()->info("reconcile: stopping engine for project {}", engine->project_id);
    co_await engine->stop();
  }
  removed_engines.clear();
  for (const std::shared_ptr<WorkspaceSyncEngine>& engine : removed_ws) {
    reconcile_log()->info("reconcile: stopping ws engine for {}", engine->workspace_id);
    // Unlike a project engine's stop, this one is a plain call with nothing to await.
    engine->stop();
  }
  removed_ws.clear();

  // ---- Archives ----
  if (!plan.suppress_archive) {
    // The views point into the snapshot's rows, which outlive this block. A removed workspace with
    // no previous row is not archived, since its slug is then unknown.
    reconcile_plan::IdMap<std::string_view> previous_ws_slugs;
    for (const WorkspaceStatus& row : snap.previous_workspace_rows)
      previous_ws_slugs.insert_or_assign(row.id, row.slug);
    for (const std::string& id : plan.removed_workspaces) {
      if (auto slug = previous_ws_slugs.find(id); slug != previous_ws_slugs.end())
        archive(root, "workspace", std::string(slug->second), state.clock());
    }
    reconcile_plan::IdMap<const ProjectStatus*> previous_by_id;
    for (const ProjectStatus& row : snap.previous_rows)
      previous_by_id.try_emplace(row.id, &row);
    for (const std::string& id : plan.removed_projects) {
      // A project whose workspace is removed too is passed over, because the workspace's folder
      // was dealt with above. Any other is archived by its path under the root: workspace slug
      // "acme" and project slug "site" give "acme/site".
      auto row = previous_by_id.find(id);
      if (row == previous_by_id.end() || plan.removed_workspace_set.contains(row->second->workspace_id))
        continue;
      archive(root, "project", row->second->workspace_slug + "/" + row->second->slug, state.clock());
    }
  }

  // ---- Reslugs ----
  const PassContext pass_context{root, client, session_id, executor, state.event_sink()};
  // The options can supply their own starters; the real ones are used when they do not.
  const sync_host::Starters starters =
      state.options().starters ? state.options().starters(pass_context) : real_starters(pass_context);
  // No list in the record holds these engines until the merge, so each abort before then has to
  // stop them.
  std::vector<std::shared_ptr<SyncEngine>> restarted;
  if (!plan.reslugged.empty()) {
    // The engines to be moved leave the record in one section, and the slow stop, move and restart
    // run after the lock is released. The second member points into `plan.reslugged`.
    std::vector<std::pair<std::shared_ptr<SyncEngine>, const reconcile_plan::Reslug*>> taken;
    {
      InnerSection inner = co_await InnerSection::enter(state, stats);
      for (const reconcile_plan::Reslug& entry : plan.reslugged) {
        auto& engines = inner->engines;
        auto found = std::find_if(engines.begin(), engines.end(),
                                  [&](const auto& engine) { return engine->project_id == entry.project->id; });
        // A project with no engine in the record is skipped, and its folder is not moved here.
        if (found == engines.end())
          continue;
        unroute(state, (*found)->project_dir);
        // The moved-from pointer is erased right away. The next search reads `project_id` through
        // each element, so a null must not stay in the list.
        taken.emplace_back(std::move(*found), &entry);
        engines.erase(found);
      }
    }
    auto stop = [](std::shared_ptr<SyncEngine> engine) -> asio::awaitable<void> { co_await engine->stop(); };
    auto move = [](const fs::path& from, const fs::path& to) { serializer::move_project_folder(from, to); };
    // Turns a failed restart into nullopt, so one project cannot end the pass; a cancellation goes
    // through. A null engine without an exception counts as not started too.
    auto start = [&starters](fs::path folder,
                             const ProjectSummary& project) -> asio::awaitable<std::optional<std::shared_ptr<SyncEngine>>> {
      std::shared_ptr<SyncEngine> engine;
      try {
        engine = co_await starters.project(std::move(folder), project);
      } catch (const std::exception& e) {
        rethrow_if_cancelled(e);
        reconcile_log()->warn("reconcile: engine restart failed for reslugged {}: {}", project.slug, format_chain(e));
        co_return std::nullopt;
      }
      if (!engine)
        co_return std::nullopt;
      co_return engine;
    };
    for (auto& [engine, entry] : taken) {
      const ProjectSummary& fresh = *entry->project;
      // Copied before the call because `engine` itself is moved into it.
      fs::path old_folder = engine->project_dir;
      sync_host::Reslugged<std::shared_ptr<SyncEngine>> outcome =
          co_await sync_host::move_reslugged<std::shared_ptr<SyncEngine>>(std::move(engine), std::move(old_folder),
                                                                         root, fresh, stop, move, start);
      // A failed move does not rule out an engine: one restarted on the old folder is also kept in
      // `restarted` below. `moved` only decides whether the restart is logged.
      if (outcome.move_failure)
        reconcile_log()->error(
            "reconcile: moving reslugged project {} folder {} → {} failed: {} — keeping it on the old folder for now",
            fresh.id, entry->old_slug, fresh.slug, chain(outcome.move_failure));
      else
        reconcile_log()->info("reconcile: moved reslugged project {} folder {} → {}", fresh.id, entry->old_slug,
                              fresh.slug);
      if (!outcome.restarted)
        continue;
      if (outcome.moved)
        reconcile_log()->info("reconcile: restarted engine for reslugged project {}", fresh.slug);
      restarted.push_back(std::move(*outcome.restarted));
    }
  }

  // ---- New workspace engines ----
  std::vector<std::shared_ptr<WorkspaceSyncEngine>> started_ws;
  std::vector<std::unique_ptr<WorkspaceFolderWatcher>> started_watchers;
  for (const WorkspaceSummary* workspace : plan.new_workspaces) {
    // Workspaces are started one at a time. A nullopt was already logged by the starter. Engine
    // and watcher are appended together so that their positions match in the two lists.
    std::optional<sync_host::WorkspaceStarted> started = co_await starters.workspace(*workspace);
    if (!started)
      continue;
    reconcile_log()->info("reconcile: started ws engine for {}", workspace->slug);
    started_ws.push_back(std::move(started->engine));
    started_watchers.push_back(std::move(started->watcher));
  }

  // ---- Entry check of the project phase ----
  {
    InnerSection inner = co_await InnerSection::enter(state, stats);
    // A sign-out or a folder change during the awaits above makes these engines belong to a setup
    // that is no longer wanted. Check and insertion share one section, so nothing can change
    // between them.
    if (!inner->session || inner->engine_generation != snap.generation) {
      reconcile_log()->info(
          "reconcile: aborting before the project phase — stopping the {} ws engine(s) just started",
          started_ws.size());
      // Released first because the stops below are awaited and the record is not needed any more.
      inner.release();
      for (const std::shared_ptr<WorkspaceSyncEngine>& engine : started_ws)
        engine->stop();
      started_watchers.clear();
      // Restarted for a reslug and held by no list: stopped as well, or they
      // would run on unrouted.
      co_await stop_projects(restarted);
      co_return;
    }
    for (auto& engine : started_ws)
      inner->ws_engines.push_back(std::move(engine));
    for (auto& watcher : started_watchers)
      inner->ws_watchers.push_back(std::move(watcher));
    // Starts the progress display at zero. The total is still the number of candidates; it becomes
    // the length of the start list once the claims have dropped some.
    inner->startup = daemon_status::StartupPhase::watching(0, plan.candidates.size());
  }

  // ---- Claims ----
  std::vector<sync_host::StartItem> start_list;
  {
    folder_claims::FolderClaims claims;
    {
      // Running and restarted engines claim their folders before any candidate does, so a new
      // project cannot take the folder of one that is already syncing. The restarted ones are
      // added separately because the record does not list them yet.
      InnerSection inner = co_await InnerSection::enter(state, stats);
      for (const auto& engine : inner->engines)
        claims.record(engine->project_dir, engine->project_id);
    }
    for (const auto& engine : restarted)
      claims.record(engine->project_dir, engine->project_id);
    for (const ProjectSummary* candidate : plan.candidates) {
      sync_host::ClaimOutcome outcome = sync_host::claim_project_folder(claims, root, *candidate);
      if (const auto* unsafe = std::get_if<sync_host::UnsafeSlug>(&outcome)) {
        reconcile_log()->error(
            "reconcile: project {} has the folder name {}, which {}, so it cannot be a folder name — not syncing it",
            candidate->id, text::shown_quoted(unsafe->slug), unsafe->problem);
        // Both refusals leave the project off the start list and out of `failures`, so they do not
        // count towards its retry delay.
        continue;
      }
      if (const auto* conflict = std::get_if<folder_claims::ClaimConflict>(&outcome)) {
        reconcile_log()->error(
            "reconcile: project {} ({}/{}) maps to the same sync folder as already-synced project {} at {} — refusing "
            "to start a second engine; this project will NOT sync until its slug is unique",
            candidate->id, candidate->workspace_slug, candidate->slug, conflict->holder, conflict->path.string());
        continue;
      }
      // The only alternative left after the two checks above. Failing to create the folder or to
      // write its marker is logged, and the project is still put on the start list.
      sync_host::Claimed& claimed = std::get<sync_host::Claimed>(outcome);
      if (claimed.create_failure)
        reconcile_log()->warn("reconcile: _component.json for {} failed: creating {}: {}", candidate->slug,
                              claimed.folder.string(), *claimed.create_failure);
      else if (claimed.marker_failure)
        reconcile_log()->warn("reconcile: _component.json for {} failed: {}", candidate->slug,
                              chain(claimed.marker_failure));
      start_list.push_back(sync_host::StartItem{std::move(claimed.folder), candidate});
    }
  }

  // ---- Starts ----
  std::vector<std::shared_ptr<SyncEngine>> started;
  std::vector<std::pair<std::string, std::string>> failures;  // completion order
  std::size_t finished_count = 0;
  // Called for each finished start and finds its project by `finished.index`, so `start_list` must
  // not change while starts are running. A failed start advances the progress as well: three
  // starts with one failure still end at 3 of 3.
  auto on_finished = [&](sync_host::StartFinished finished) -> asio::awaitable<void> {
    ++finished_count;
    const ProjectSummary& project = *start_list[finished.index].project;
    if (finished.engine) {
      reconcile_log()->info("reconcile: started engine for project {}", project.slug);
      started.push_back(std::move(finished.engine));
    } else if (finished.failure) {
      // A cancelled start says nothing about the project, so it is logged but not added to
      // `failures`; its failure count and next retry stay as they were.
      bool cancelled = false;
      try {
        std::rethrow_exception(finished.failure);
      } catch (const std::exception& e) {
        cancelled = runtime::chain_is_cancellation(e);
      } catch (...) {
      }
      if (cancelled) {
        reconcile_log()->warn("reconcile: engine start task failed: {}", chain(finished.failure));
      } else {
        reconcile_log()->warn("engine failed for {}: {}", project.slug, chain(finished.failure));
        failures.emplace_back(project.id, chain(finished.failure));
      }
    }
    InnerSection inner = co_await InnerSection::enter(state, stats);
    inner->startup = daemon_status::StartupPhase::watching(std::min(finished_count, start_list.size()),
                                                          start_list.size());
  };
  co_await sync_host::start_project_engines(executor, start_list, starters.project, on_finished, max_parallel);
  // Starts finish in varying order; sorting by project id makes the order in which they are routed
  // and listed repeatable. The restarted engines follow after the sorted ones.
  std::stable_sort(started.begin(), started.end(),
                   [](const auto& a, const auto& b) { return a->project_id < b->project_id; });
  for (auto& engine : restarted)
    started.push_back(std::move(engine));
  restarted.clear();

  // ---- Merge ----
  std::vector<std::shared_ptr<WorkspaceSyncEngine>> ws_engines_now;
  std::vector<ProjectStatus> rows;
  {
    InnerSection inner = co_await InnerSection::enter(state, stats);
    // The same check as before the project phase, repeated because the starts took time. `started`
    // now includes the restarted engines, so stopping it covers both. The workspace engines are
    // already in the record and are not stopped here.
    if (inner->engine_generation != snap.generation || !inner->session) {
      reconcile_log()->info("reconcile: aborting merge ({}) — stopping the {} project engine(s) just started",
                            inner->engine_generation != snap.generation ? "sync folder changed mid-reconcile"
                                                                         : "signed out mid-reconcile",
                            started.size());
      inner.release();
      co_await stop_projects(started);
      co_return;
    }
    // Routing needs the pointers intact, so it has a loop of its own before the next one moves
    // them into the record.
    for (const auto& engine : started) {
      route(state, engine);
      // A project that came after the watcher's walk may lie where the walk
      // passed over.
      if (inner->root_watcher)
        inner->root_watcher->watch_project(engine->project_dir);
    }
    for (auto& engine : started) {
      // A successful start clears the failure record, so a later failure counts from the beginning
      // again. This has to come before the move, which empties `engine`.
      inner->engine_failures.erase(engine->project_id);
      inner->engines.push_back(std::move(engine));
    }
    for (const auto& [id, error] : failures) {
      auto held = inner->engine_failures.find(id);
      // The earlier record, or null for a first failure, decides the new count and the time of the
      // next attempt. The plan of a later pass receives these records.
      EngineFailure record =
          reconcile_plan::next_failure(held == inner->engine_failures.end() ? nullptr : &held->second,
                                       state.clock().monotonic());
      inner->engine_failures.insert_or_assign(id, record);
      // A first failure was already logged when the start finished, so this line appears from the
      // second one on. The remaining time is cut off at zero in case the retry moment has passed
      // by now.
      if (record.fail_count >= 2) {
        const auto left = std::max(record.next_retry - state.clock().monotonic(), Clock::MonoTime::duration::zero());
        reconcile_log()->warn("reconcile: project {} has failed to start {} times, next retry in {}: {}", id,
                              record.fail_count,
                              reconcile_plan::duration_text(std::chrono::duration_cast<std::chrono::nanoseconds>(left)),
                              error);
      }
    }
    // Drops the records of projects that are no longer listed, so the map does not collect ids
    // that can never start.
    std::erase_if(inner->engine_failures, [&](const auto& entry) { return !plan.listed_projects.contains(entry.first); });
    rows.reserve(projects.size());
    for (const ProjectSummary& project : projects)
      rows.push_back(project_row(project, writability));
    // Copied, not moved: the document step below still needs `rows`. The engine pointers are
    // copied for the same reason, so both can be used without the lock.
    inner->projects = rows;
    inner->workspaces = workspace_rows(workspaces, writability);
    ws_engines_now = inner->ws_engines;
  }

  // ---- Workspace documents ----
  const auto groups = project_doc_groups(rows);
  // Taken from the snapshot, so a workspace whose engine was started in this pass is not among
  // those running at the start.
  std::set<std::string> running_at_start(snap.running_workspaces.begin(), snap.running_workspaces.end());
  const std::set<std::string> changed = changed_workspaces(snap.previous_rows, running_at_start, workspaces, projects);
  // Captures by reference; the pass waits for the job, so the locals stay alive. It runs on the
  // blocking pool with the record's lock already released.
  auto write_documents = [&] { write_workspace_documents(root, changed, workspaces, ws_engines_now, groups); };
  co_await runtime::run_blocking(std::move(write_documents));
}

// Runs a pass and records how it ended, then rethrows a failure to the caller. A cancellation
// leaves before the record is touched, so it is stored neither as an error nor as a completed
// sync.
asio::awaitable<void> reconcile_projects(AppState& state) {
  std::exception_ptr failure;
  try {
    co_await reconcile_projects_inner(state);
  } catch (const std::exception& e) {
    rethrow_if_cancelled(e);
    // Kept for later because the record's lock has to be awaited, which a catch block does not
    // allow.
    failure = std::current_exception();
  }
  // A clock reading before the epoch is stored as 0.
  const double now_ms = static_cast<double>(std::max<std::int64_t>(state.clock().now_ms(), 0));
  {
    auto inner = co_await state.inner.lock();
    // Set after a failure too: the first attempt is over, and the reason is in `projects_error`.
    // `last_sync_at_ms` moves only on success, so after a failure it still shows the last good
    // pass.
    inner->projects_loaded = true;
    inner->startup = daemon_status::StartupPhase::ready();
    if (failure) {
      inner->projects_error = chain(failure);
    } else {
      inner->projects_error.reset();
      inner->last_sync_at_ms = now_ms;
    }
  }
  if (failure)
    std::rethrow_exception(failure);
}

// Switches to `folder`. What is running is stopped first, while the record still names the old
// folder; only then is the new one set, and the pass takes it as its root. A failing pass throws
// to the caller, with the new folder already in place.
asio::awaitable<void> start_engines(AppState& state, fs::path folder) {
  co_await state.stop_all();
  {
    auto inner = co_await state.inner.lock();
    inner->folder = std::move(folder);
  }
  co_await reconcile_projects(state);
}

}  // namespace vellumtide::tray
