// `project list|create|update|rm|resync`; `status` and `check` belong to the run
// commands.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <system_error>

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "cli/dispatch.hpp"
#include "cli/helpers.hpp"
#include "cli/output.hpp"
#include "cli/resolve.hpp"
#include "cli/sync/sync_session.hpp"
#include "core/base/error.hpp"
#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "core/state/folder_claims.hpp"
#include "core/state/root_lock.hpp"
#include "core/state/session.hpp"
#include "core/state/settings.hpp"
#include "core/sync/serializer.hpp"

namespace vellumtide::cli {
namespace asio = boost::asio;
namespace {

// "({n} states)" with the count rounded half away from zero into 0..2^32-1;
// empty without a count.
std::string states_text(const std::optional<double>& count) {
  if (!count)
    return "";
  double rounded = std::round(*count);
  constexpr double kMax = std::numeric_limits<std::uint32_t>::max();
  // Written as `!(rounded > 0)` so that NaN, which fails every ordered comparison, also becomes 0.
  // Both tests must come before the cast, since converting a double outside the range of uint32_t
  // is undefined. So 2.5 gives 3, -4 gives 0 and 5e9 gives 4294967295.
  auto n = !(rounded > 0) ? 0 : rounded > kMax ? std::numeric_limits<std::uint32_t>::max()
                                                 : static_cast<std::uint32_t>(rounded);
  return fmt::format("({} states)", n);
}

// A new project's document: one empty state, keys sorted, compact.
std::string initial_project_body() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // The id is the creation time in milliseconds, so a clock at 1700000000000 gives
  // `state-1700000000000`. The floor of 0 keeps a clock set before 1970 from putting a second
  // minus sign into the id.
  json::Json state = {
      {"code", ""}, {"id", fmt::format("state-{}", std::max<std::int64_t>(ms, 0))}, {"name", "Initial State"},
      {"nodes", json::Json::array()}};
  json::Json body = {
      {"comments", json::Json::array()},     {"snapshots", json::Json::array()},
      {"states", json::Json::array({state})}, {"stickyNotes", json::Json::array()},
      {"transitions", json::Json::array()},
  };
  return body.dump();
}

// Writes the new project's project.json into the sync folder, if there is
// one, so the project is usable before the daemon's next pass. Only ever a
// warning: the project exists on the backend either way.
void seed_new_project(const WorkspaceSummary& workspace, const convex_client::ProjectCreated& created,
                      const std::string& name, const ProjectCreate& args, const DesignSystemRow& design_system,
                      const std::string& framework) {
  // Having no sync folder is a normal setup, so it returns without the warning below.
  std::optional<std::filesystem::path> root = settings::load_sync_folder();
  if (!root)
    return;
  auto log = logging::get("vellumtide::project");
  std::filesystem::path folder = folder_claims::project_folder_path(*root, workspace.slug, created.slug);
  try {
    // The path above is so far just text. Both slugs are checked before anything is written, and a
    // bad one throws into the handler below, so it ends as a warning like a failed write does.
    for (const std::string& component : {workspace.slug, created.slug}) {
      if (!folder_claims::is_safe_folder_name(component))
        throw Error(fmt::format("'{}' cannot be a folder name", component));
    }
    serializer::seed_project_json(folder, created.id, created.slug, name, args.goal, args.description,
                                  design_system.id, framework);
  } catch (const std::exception& e) {
    // The exception stops here because the backend already holds the project. Letting it out would
    // make `create` report failure, and running it again would ask for a second project.
    log->warn("Couldn't seed project.json at {}: {}. Daemon's reconcile will populate it on the next pass.",
              folder.string(), format_chain(e));
  }
}

asio::awaitable<void> cmd_project_list(ProjectList args) {
  auto client = signed_in_client();
  std::vector<ProjectSummary> projects = co_await client.list_accessible_projects();
  std::optional<std::string> workspace_id;
  // The workspace is resolved just when `--workspace` is given; otherwise the ordering below gets
  // nullopt.
  if (args.workspace) {
    ClientListings listings(client);
    workspace_id = (co_await resolve_workspace_summary(listings, *args.workspace)).id;
  }
  projects = convex_client::order_project_listing(std::move(projects), workspace_id);
  if (projects.empty()) {
    print_out("No projects found.\n");
    co_return;
  }
  // A first pass finds the widths, since the first row can't be padded until the longest one is
  // known. The extra 1 is for the slash: `acme/shop` takes 4 + 4 + 1 = 9.
  std::size_t reference_width = 0;
  std::size_t name_width = 0;
  for (const ProjectSummary& p : projects) {
    reference_width = std::max(reference_width, p.workspace_slug.size() + p.slug.size() + 1);
    name_width = std::max(name_width, p.name.size());
  }
  std::string table;
  for (const ProjectSummary& p : projects) {
    table += fmt::format("{}  {}  {}\n", pad_right(p.workspace_slug + "/" + p.slug, reference_width),
                         pad_right(p.name, name_width), states_text(p.states_count));
  }
  print_out(table);
}

asio::awaitable<void> cmd_project_create(ProjectCreate args) {
  std::string name = required_name(args.name);
  auto client = signed_in_client();
  ClientListings listings(client);
  WorkspaceSummary workspace = co_await resolve_workspace_summary(listings, args.workspace);
  // Needs the workspace id, so it has to follow the workspace lookup: the design system is
  // searched for in the workspace that will hold the project.
  DesignSystemRow design_system = co_await resolve_design_system_row(listings, workspace.id, args.design_system);
  // A design system that names no framework counts as `react`, both in the conflict test and in
  // the project that gets created.
  std::string framework = design_system.framework.value_or("react");
  // Tested before create_project, so a conflict leaves nothing behind. `--framework vue` against a
  // design system without a framework fails, as it is compared with the `react` default; leaving
  // the flag out takes the design system's value.
  if (args.framework && *args.framework != framework) {
    throw Error(fmt::format(
        "--framework `{}` conflicts with design-system `{}` (framework: `{}`). A project's framework must match its "
        "design system's framework — the canvas iframe runtime is framework-specific. Either drop --framework to "
        "inherit from the DS, or pick a different design system whose framework matches.",
        *args.framework, design_system.slug, framework));
  }
  convex_client::ProjectCreated created = co_await client.create_project(
      workspace.id, name, args.goal, args.description, design_system.id, initial_project_body(), framework);
  seed_new_project(workspace, created, name, args, design_system, framework);
  // The slug and id come from the backend's answer, not from the name typed, so the line shows the
  // reference that later commands can use.
  print_out(fmt::format(
      "Created project '{}' in workspace '{}' (slug: {}/{}, id: {}, framework: {}, design system: {}).\n", name,
      workspace.slug, workspace.slug, created.slug, created.id, framework, design_system.slug));
}

asio::awaitable<void> cmd_project_update(ProjectUpdate args) {
  // Tests whether a flag was given, not what it holds, so `--goal ""` counts as an update. It runs
  // before sign-in, so an empty command fails without a request.
  if (!args.name && !args.goal && !args.description && !args.design_system)
    throw Error("Nothing to update. Pass at least one of --name, --goal, --description, --design-system.");
  auto client = signed_in_client();
  ClientListings listings(client);
  ProjectSummary project = co_await resolve_project_summary(listings, args.project);
  // Fields whose flags are absent stay nullopt. The design system is filled in below, because its
  // flag has to be turned into an id first.
  convex_client::ProjectUpdate update{.name = args.name, .goal = args.goal, .description = args.description};
  // Looked up in the project's own workspace, which is why the project must be resolved first.
  if (args.design_system)
    update.design_system_id = (co_await resolve_design_system_row(listings, project.workspace_id, *args.design_system)).id;
  co_await client.update_project(project.id, std::move(update));
  print_out(fmt::format("Updated project '{}/{}'.\n", project.workspace_slug, project.slug));
}

asio::awaitable<void> cmd_project_rm(ProjectRm args) {
  auto client = signed_in_client();
  ClientListings listings(client);
  ProjectSummary project = co_await resolve_project_summary(listings, args.project);
  // Built from the resolved project, so the person confirms the name and workspace that will be
  // deleted, not the reference they typed.
  std::string question = fmt::format(
      "Delete project '{}' in workspace '{}'? This will remove all states, transitions, snapshots, and comments. "
      "Cannot be undone.",
      project.name, project.workspace_slug);
  if (!confirm_destructive(question, args.yes)) {
    print_out("Aborted. Project not deleted.\n");
    // Declining exits with 1, so a script can tell it from a deletion that went through.
    throw ExitRequest(1);
  }
  json::Json remove_args = {{"projectId", project.id}};
  co_await client.mutation("projects:remove", std::move(remove_args));
  print_out(fmt::format("Deleted project {0}/{1}.\nSync daemon will remove {0}/{1}/ on next pass.\n",
                        project.workspace_slug, project.slug));
}

// The project's folder in the sync folder, which must already exist: a
// resync pushes local files, so without them there is nothing to push.
std::filesystem::path existing_project_folder(const ProjectSummary& project) {
  std::optional<std::filesystem::path> root = settings::load_sync_folder();
  if (!root)
    throw Error("No sync folder configured. Run `vellumtide sync <folder>` first so there are local files to push.");
  // The slugs come from the backend and are about to be joined to a local path, so each must be a
  // plain folder name. The message shows a bad one as quoted JSON with control characters escaped,
  // and the `replace` handler keeps invalid UTF-8 from making dump throw.
  for (const std::string& component : {project.workspace_slug, project.slug}) {
    if (!folder_claims::is_safe_folder_name(component))
      throw Error(fmt::format("Project {} cannot be synced: {} cannot be a folder name.", project.id,
                              json::Json(component).dump(-1, ' ', false, json::Json::error_handler_t::replace)));
  }
  std::filesystem::path folder = folder_claims::project_folder_path(*root, project.workspace_slug, project.slug);
  std::error_code ec;
  // The error_code overload keeps status from throwing, and any error it sets is reported as a
  // missing folder. Links are followed, so one whose target is gone counts as missing too.
  if (std::filesystem::status(folder, ec).type() == std::filesystem::file_type::not_found || ec)
    throw Error(fmt::format(
        "Project folder {} not found — nothing local to resync. Run `vellumtide sync` and let the project materialise "
        "first.",
        folder.string()));
  return folder;
}

asio::awaitable<void> cmd_project_resync(ProjectResync args) {
  auto client = signed_in_client();
  ClientListings listings(client);
  ProjectSummary project = co_await resolve_project_summary(listings, args.project);
  // Checked before the lock and the engine, so a project with no local files fails before either
  // is set up.
  std::filesystem::path folder = existing_project_folder(project);
  // A running `sync` of the folder would take the pushed state for edits
  // of its own and push them again.
  root_lock::RootLock lock = root_lock::RootLock::take(std::filesystem::canonical(*settings::load_sync_folder()));
  std::string session_id = session::load_or_create();
  // Progress goes to standard error and the result to standard output, so a pipe receives the
  // result alone.
  if (!args.json)
    print_err(fmt::format("→ hydrating {} and reconciling local files…\n", args.project));

  asio::any_io_executor executor = unstranded(co_await asio::this_coro::executor);
  sync_engine::EngineOptions options{
      .project_id = project.id,
      .project_dir = folder,
      .client = client,
      .session_id = std::move(session_id),
      .executor = executor,
  };
  // Declared outside the try block because the push and the stop below need it. If start fails,
  // with_context has to leave by throwing, as the pointer is still null at that point.
  std::shared_ptr<sync_engine::SyncEngine> engine;
  try {
    engine = co_await sync_engine::SyncEngine::start(std::move(options));
  } catch (...) {
    with_context("starting one-shot sync engine for resync");
  }
  // C++ doesn't allow co_await inside a catch handler, so a failed push is kept here and the
  // engine is stopped after the handler ends. That way stop() is awaited whether the push worked
  // or not.
  std::exception_ptr push_failure;
  try {
    co_await engine->push_full_state();
  } catch (...) {
    push_failure = std::current_exception();
  }
  co_await engine->stop();
  // Reported after the engine has stopped. The rethrow inside a try block gives with_context a
  // current exception to label, and no success line is printed on this path.
  if (push_failure) {
    try {
      std::rethrow_exception(push_failure);
    } catch (...) {
      with_context("pushing local doc state to the cloud");
    }
  }
  if (args.json)
    print_out(json_line(json::Json{{"outcome", "resynced"}, {"projectId", project.id}}));
  else
    print_out(fmt::format("✓ Resynced {} — local state pushed to the cloud.\n", args.project));
}

}  // namespace

// Each verb is paired with the argument struct its handler takes by value; a new verb needs a
// struct, a handler and a line here.
void register_project_commands(Registry& registry) {
  registry.add<ProjectList>(cmd_project_list);
  registry.add<ProjectCreate>(cmd_project_create);
  registry.add<ProjectUpdate>(cmd_project_update);
  registry.add<ProjectRm>(cmd_project_rm);
  registry.add<ProjectResync>(cmd_project_resync);
}

}  // namespace vellumtide::cli
