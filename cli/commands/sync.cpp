// `vellumtide sync [folder]`: keeps the whole sync folder in step with every
// workspace and project the user can reach, until Ctrl-C.
#include <system_error>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "cli/dispatch.hpp"
#include "cli/helpers.hpp"
#include "cli/output.hpp"
#include "cli/sync_loop.hpp"
#include "cli/sync_session.hpp"
#include "cli/sync_steady.hpp"
#include "core/base/error.hpp"
#include "core/base/logging.hpp"
#include "core/checks/agent_docs.hpp"
#include "core/state/auth.hpp"
#include "core/state/session.hpp"
#include "core/state/settings.hpp"

namespace vellumtide::cli {
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace {

auto log() { return logging::get("vellumtide::sync"); }

void remember_sync_root(const fs::path& root) {
  try {
    settings::save_sync_folder(root);
  } catch (const std::exception& e) {
    log()->warn("persisting sync folder to settings.json failed: {}", format_chain(e));
  }
}

asio::awaitable<void> write_agent_docs(const fs::path& root, const convex_client::ConvexHttpClient& client) {
  std::string agents = co_await agent_docs::fetch_sync_root_agents_md(client);
  try {
    agent_docs::write_if_changed(root / "AGENTS.md", agents);
  } catch (const std::exception& e) {
    log()->warn("writing sync-root AGENTS.md failed: {}", format_chain(e));
  }
  try {
    agent_docs::write_if_changed(root / "CLAUDE.md", agent_docs::claude_md_pointer());
  } catch (const std::exception& e) {
    log()->warn("writing sync-root CLAUDE.md failed: {}", format_chain(e));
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
    log()->error("root watcher failed to start: {} — falling back to periodic rescan only", format_chain(e));
  }
}

asio::awaitable<void> cmd_sync(SyncFolder args) {
  std::optional<auth::StoredAuth> record = auth::load_from(auth::current_store());
  if (!record)
    throw Error("Not signed in. Run `vellumtide login` first.");

  fs::path root = resolve_folder(args.folder);
  remember_sync_root(root);
  convex_client::ConvexHttpClient client = client_for(auth::current_store(), *record);
  co_await write_agent_docs(root, client);

  print_out("Fetching accessible projects...\n");
  std::vector<ProjectSummary> projects = co_await client.list_accessible_projects();
  print_out(fmt::format("Found {} project(s) to materialize into {}.\n", projects.size(), root.string()));

  asio::any_io_executor executor = co_await asio::this_coro::executor;
  SyncSession session(root, client, session::load_or_create(), executor);
  std::vector<WorkspaceSummary> workspaces = co_await list_workspaces_quietly(client);
  for (const WorkspaceSummary& workspace : workspaces)
    co_await add_workspace(session, workspace);

  start_root_watcher(session);
  print_out(fmt::format("Materializing {} project(s)...\n", projects.size()));
  co_await start_project_engines(session, projects);
  projects.clear();

  // Installed for the rest of the run, so a Ctrl-C during a pass never ends
  // the process; it is heard while the loop waits.
  InterruptListener interrupts(executor);
  start_supervisor(session);

  print_out(
      "\nSync running. Edit files here or in the browser — changes propagate.\n"
      "Deleting a project/workspace in the browser archives its local folder under `_archived/`.\n"
      "Press Ctrl+C to stop.\n\n");
  GridTimer timer(system_clock(), kReconcileInterval);
  auto pass = [&session] { return reconcile_session(session); };
  co_await run_until_interrupted(interrupts, timer, pass);

  print_out("\nShutting down...\n");
  co_await stop_all(session);
  log()->info("bye");
}

}  // namespace

void register_sync_commands(Registry& registry) { registry.add<SyncFolder>(cmd_sync); }

}  // namespace vellumtide::cli
