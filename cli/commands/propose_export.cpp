// `propose` and `export`: hand a project to a cloud agent as an
// implementation plan or a change request, and optionally follow the run.
#include <fmt/format.h>

#include "cli/dispatch.hpp"
#include "cli/helpers.hpp"
#include "cli/outbound_runs.hpp"
#include "cli/output.hpp"
#include "cli/resolve.hpp"
#include "cli/run_args.hpp"
#include "cli/waits/run_waits.hpp"
#include "core/base/error.hpp"
#include "core/base/atomic_file.hpp"

namespace vellumtide::cli {
namespace asio = boost::asio;
using json::Json;
namespace {

// Starts a cloud run for a project and, when asked, waits for it to end. Both commands check the
// arguments, sign in, resolve the typed workspace and project into records, create the run, report
// its id and then wait. Target keeps the signed-in client together with both records, so the later
// calls reuse that client. Propose has a further step: it reads the finished run and writes its
// plan to a file.
struct Target {
  convex_client::ConvexHttpClient client;
  WorkspaceSummary workspace;
  ProjectSummary project;
};

// The strings are taken by value because a coroutine keeps its parameters across a suspension, but
// not what a reference points to. The project comes second, as its lookup needs the id of the
// workspace found.
asio::awaitable<Target> resolve_target(std::string workspace, std::string project) {
  auto client = signed_in_client();
  ClientListings listings(client);
  WorkspaceSummary found_workspace = co_await resolve_workspace_summary(listings, std::move(workspace));
  ProjectSummary found_project = co_await resolve_project_in_workspace(listings, found_workspace.id, std::move(project));
  co_return Target{std::move(client), std::move(found_workspace), std::move(found_project)};
}

void print_created(std::string_view kind_path, const std::string& workspace, const std::string& run_id) {
  print_err(fmt::format("→ run id: {}\n→ open: <editor>/w/{}/{}/{}\n", run_id, workspace, kind_path, run_id));
}

// The plan as the whole file. Written beside it and renamed over it, so a
// failed write leaves an earlier file whole; no folder is made.
void write_plan(const std::string& path, const std::string& markdown) {
  try {
    atomic_file::write_file_atomic(path, markdown);
  } catch (...) {
    with_context("writing plan to {}", path);
  }
}

// After a wait that ended well: the run's plan, written to `--out`.
asio::awaitable<void> save_plan(const convex_client::ConvexHttpClient& client, const std::string& run_id,
                                const std::string& out, bool json) {
  // The reference parameters must outlive this suspension; cmd_propose awaits the call at once, so
  // its frame keeps them alive.
  std::optional<convex_client::OutboundRun> run = co_await client.proposal_get(run_id);
  // A missing run, like a run without a plan below, ends the command normally and leaves a file
  // already at `out` untouched.
  if (!run) {
    if (!json)
      print_err(fmt::format("→ run not found when reading plan: {}\n", run_id));
    co_return;
  }
  if (!run->plan_markdown) {
    if (!json)
      print_err("→ no plan Markdown to write (the run produced none)\n");
    co_return;
  }
  write_plan(out, *run->plan_markdown);
  if (!json)
    print_err(fmt::format("→ wrote plan to {}\n", out));
}

asio::awaitable<void> cmd_propose(Propose args) {
  // Checked before signing in, so an exception from here comes before a run is created.
  std::optional<std::string> brief = check_propose(args);
  Target target = co_await resolve_target(args.workspace, args.project);
  if (!args.json)
    print_err(fmt::format("→ proposing {} to {} ({})\n", target.project.name, args.repo, args.destination));
  // The ids come from the resolved records, not from the typed text. A state is sent only when the
  // unit is "state"; with another unit it is left out.
  ProposalRequest request{
      .workspace_id = target.workspace.id,
      .source_project_id = target.project.id,
      .state_id = args.unit == "state" ? args.state : std::nullopt,
      .repo = {.repo = args.repo, .host = args.host, .ref = args.base},
      .destination = args.destination,
      .team_id = args.team,
      .parent_id = args.parent,
      .brief = std::move(brief),
  };
  std::string run_id = co_await proposal_create(target.client, std::move(request));
  if (args.json)
    print_out(json_line(Json{{"destination", args.destination}, {"mode", "propose"}, {"repo", args.repo}, {"runId", run_id}}));
  else
    print_created("proposal", args.workspace, run_id);
  if (!args.wait)
    co_return;
  // run_id is copied, since save_plan needs it after the wait. The last flag says whether a plan
  // file was asked for.
  RunWaitRequest wait{run_id, args.timeout, args.json, args.out.has_value()};
  co_await outbound_wait_for_terminal(target.client, std::move(wait), "proposal");
  if (args.out)
    co_await save_plan(target.client, run_id, *args.out, args.json);
}

asio::awaitable<void> cmd_export(Export args) {
  std::optional<std::string> brief = check_export(args);
  Target target = co_await resolve_target(args.workspace, args.project);
  // Used for the progress line and the JSON only; the request carries repo and host as given.
  std::string target_repo = convex_client::build_export_target(args.repo, args.host).first;
  if (!args.json)
    print_err(fmt::format("→ exporting {} to {} (base {})\n", target.project.name, target_repo, args.base));
  // Unit "single" with state "s1" sends the list ["s1"]; another unit, or no state, sends an empty
  // list.
  ExportRequest request{
      .workspace_id = target.workspace.id,
      .project_id = target.project.id,
      .unit = args.unit,
      .state_ids = args.unit == "single" && args.state ? std::vector<std::string>{*args.state}
                                                        : std::vector<std::string>{},
      .repo_path = args.repo,
      .host = args.host,
      .base_branch = args.base,
      .verify_command = args.verify_cmd,
      .allow_dependency_changes = args.allow_dependency_changes,
      .brief = std::move(brief),
  };
  std::string run_id = co_await export_create(target.client, std::move(request));
  if (args.json)
    print_out(json_line(Json{{"mode", "export"}, {"repo", target_repo}, {"runId", run_id}}));
  else
    print_created("export", args.workspace, run_id);
  if (args.wait) {
    RunWaitRequest wait{run_id, args.timeout, args.json};
    co_await outbound_wait_for_terminal(target.client, std::move(wait), "export");
  }
}

}  // namespace

void register_run_commands(Registry& registry) {
  registry.add<Propose>(cmd_propose);
  registry.add<Export>(cmd_export);
}

}  // namespace vellumtide::cli
