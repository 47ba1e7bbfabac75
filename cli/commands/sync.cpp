// `vellumtide sync [folder]`: keeps the whole sync folder in step with every
// workspace and project the user can reach, until Ctrl-C.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "cli/dispatch.hpp"
#include "cli/helpers.hpp"
#include "cli/output.hpp"
#include "cli/sync/sync_loop.hpp"
#include "cli/sync/sync_session.hpp"
#include "cli/sync/sync_steady.hpp"
#include "core/base/error.hpp"
#include "core/base/fd_limit.hpp"
#include "core/base/logging.hpp"
#include "core/checks/agent_docs.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/sleep.hpp"
#include "core/runtime/task_group.hpp"
#include "core/state/auth.hpp"
#include "core/state/root_lock.hpp"
#include "core/state/session.hpp"
#include "core/state/settings.hpp"
#include "cli/sync/sync_log.hpp"

namespace vellumtide::cli {
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace {


// As often as the desktop app writes its own; `sync status` calls a record
// older than 30 s wedged.
constexpr std::chrono::seconds kHeartbeatInterval{8};

// The folder must be one this run can write and the only sync of it: taking
// its lock creates a file in it. Both before the folder is remembered.
root_lock::RootLock claim_sync_root(const fs::path& root) {
  require_folder(root);
  return root_lock::RootLock::take(root);
}

daemon_status::DaemonStatus heartbeat_of(const SyncSession& session, daemon_status::StartupPhase phase) {
  daemon_status::DaemonStatus status;
  status.pid = static_cast<std::uint32_t>(::getpid());
  status.version = VELLUMTIDE_VERSION;
  status.variant = "cli";
  status.sync_root = session.root;
  status.signed_in = true;
  {
    auto slot = session.watcher_slot->lock_recover(SourceLocation::current());
    if (slot->has_value()) {
      watcher::WatcherHealth health = (*slot)->health();
      status.watcher_running = health.liveness_alive;
      status.watcher_degraded = health.canary_failing || health.unwatched_folders > 0;
      status.watcher_root = health.root;
      status.last_event_age_ms = static_cast<std::uint64_t>(health.since_last_event.count());
      status.watcher_panics = health.panics;
    }
  }
  std::error_code ec;
  status.sync_root_missing = !fs::is_directory(session.root, ec);
  status.projects = session.project_engines.size();
  status.workspaces = session.ws_engines.size();
  status.troubles = engine_troubles(session);
  status.updated_at_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(system_clock().now_ms(), 0));
  status.startup = phase;
  return status;
}

// On the command's strand, so it reads the session between the command's
// own steps; the write itself goes to the blocking pool.
asio::awaitable<void> beat(const SyncSession& session, daemon_status::StartupPhase phase) {
  daemon_status::DaemonStatus status = heartbeat_of(session, phase);
  auto write = [root = session.root, status] { root_lock::write_heartbeat(root, status); };
  try {
    co_await runtime::run_blocking(std::move(write));
  } catch (const std::exception& e) {
    sync_log()->debug("writing the sync heartbeat failed: {}", format_chain(e));
  }
}

asio::awaitable<void> keep_heartbeat(const SyncSession& session, const daemon_status::StartupPhase& phase) {
  for (;;) {
    co_await beat(session, phase);
    co_await runtime::sleep_for(kHeartbeatInterval);
  }
}

void remember_sync_root(const fs::path& root) {
  try {
    settings::save_sync_folder(root);
  } catch (const std::exception& e) {
    sync_log()->warn("persisting sync folder to settings.json failed: {}", format_chain(e));
  }
}

// A failed listing is no workspaces, without a word.
asio::awaitable<std::vector<WorkspaceSummary>> list_workspaces_quietly(const convex_client::ConvexHttpClient& client) {
  try {
    co_return co_await client.list_my_workspaces();
  } catch (const std::exception&) {
    co_return std::vector<WorkspaceSummary>{};
  }
}

void start_root_watcher(SyncSession& session) {
  try {
    watcher::RootWatcher started = watcher::RootWatcher::start(session.executor, session.root, session.engine_map);
    session.watcher_slot->lock_recover(SourceLocation::current())->emplace(std::move(started));
  } catch (const std::exception& e) {
    sync_log()->error("root watcher failed to start: {} — falling back to periodic rescan only", format_chain(e));
  }
}

// A second Ctrl-C (or stop signal) while the engines stop ends the process
// at once; the kernel drops the folder's lock with it.
asio::awaitable<void> exit_at_second_interrupt(InterruptListener& interrupts) {
  try {
    co_await interrupts.interrupted();
  } catch (const boost::system::system_error&) {
    co_return;  // cancelled (the listener's channel says so its own way): the shutdown ended first
  }
  print_out("Stopping at once. Edits not sent yet stay in the files and go up at the next start.\n");
  std::_Exit(130);
}

asio::awaitable<void> cmd_sync(SyncFolder args) {
  std::optional<auth::StoredAuth> record = auth::load_from(auth::current_store());
  if (!record)
    throw Error("Not signed in. Run `vellumtide login` first.");
  // Hundreds of engines hold sockets, watches and children: more than the
  // usual 1024 descriptors.
  try {
    fd_limit::raise_open_file_limit();
  } catch (const std::exception& e) {
    sync_log()->warn("reading the open-file limit failed: {}", format_chain(e));
  }

  fs::path root = resolve_folder(args.folder);
  root_lock::RootLock lock = claim_sync_root(root);
  remember_sync_root(root);
  convex_client::ConvexHttpClient client = client_for(auth::current_store(), *record);
  co_await agent_docs::write_sync_root_docs(root, client);

  print_out("Fetching accessible projects...\n");
  std::vector<ProjectSummary> projects = co_await client.list_accessible_projects();
  print_out(fmt::format("Found {} project(s) to materialize into {}.\n", projects.size(), root.string()));

  asio::any_io_executor executor = co_await asio::this_coro::executor;
  SyncSession session(root, client, session::load_or_create(), executor);
  daemon_status::StartupPhase phase = daemon_status::StartupPhase::starting();
  struct ClearHeartbeat {
    const fs::path& root;
    ~ClearHeartbeat() { root_lock::clear_heartbeat(root); }
  } clear_heartbeat{root};
  // On this task's strand: see keep_heartbeat. Declared after the clearing,
  // so it is cancelled before the record goes.
  runtime::TaskGroup heartbeat(executor);
  heartbeat.spawn(keep_heartbeat(session, phase));

  std::vector<WorkspaceSummary> workspaces = co_await list_workspaces_quietly(client);
  for (const WorkspaceSummary& workspace : workspaces)
    co_await add_workspace(session, workspace);

  start_root_watcher(session);
  print_out(fmt::format("Materializing {} project(s)...\n", projects.size()));
  co_await start_project_engines(session, projects);
  if (session.project_engines.empty() && session.ws_engines.empty() && (!projects.empty() || !workspaces.empty())) {
    heartbeat.cancel();
    co_await heartbeat.wait();
    co_await stop_all(session);
    throw Error("No project or workspace could be started (see the errors above); nothing is syncing.");
  }
  projects.clear();
  phase = daemon_status::StartupPhase::ready();
  co_await beat(session, phase);

  // Installed for the rest of the run, so a Ctrl-C (or SIGTERM, SIGHUP)
  // during a pass never ends the process; it is heard while the loop waits.
  InterruptListener interrupts(executor, kStopSignals);
  start_supervisor(session);

  print_out(
      "\nSync running. Edit files here or in the browser — changes propagate.\n"
      "Deleting a project/workspace in the browser archives its local folder under `_archived/`.\n"
      "Press Ctrl+C to stop.\n\n");
  GridTimer timer(system_clock(), kReconcileInterval);
  auto pass = [&session] { return reconcile_session(session); };
  co_await run_until_interrupted(interrupts, timer, pass);

  print_out("\nShutting down...\n");
  runtime::TaskGroup second_press(executor);
  if (interrupts.installed())
    second_press.spawn(exit_at_second_interrupt(interrupts));
  heartbeat.cancel();
  co_await heartbeat.wait();
  co_await stop_all(session);
  second_press.cancel();
  co_await second_press.wait();
  sync_log()->info("bye");
}

}  // namespace

void register_sync_commands(Registry& registry) { registry.add<SyncFolder>(cmd_sync); }

}  // namespace vellumtide::cli
