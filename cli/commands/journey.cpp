// `journey import|survey|pick|refine|status`: start, steer and follow
// journey-import runs, serving a local checkout to the agent when asked.
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "cli/dispatch.hpp"
#include "cli/folder_serve_task.hpp"
#include "cli/helpers.hpp"
#include "cli/output.hpp"
#include "cli/resolve.hpp"
#include "cli/run_args.hpp"
#include "cli/waits/run_waits.hpp"
#include "core/base/error.hpp"
#include "core/base/text.hpp"

namespace vellumtide::cli {
namespace asio = boost::asio;
using json::Json;
namespace {

// What journey_create needs besides the source, resolved in one go. The signed-in client travels
// along so that the handler goes on with the same one for serving and waiting.
struct JourneyTarget {
  convex_client::ConvexHttpClient client;
  std::string workspace_id;
  std::string design_system_id;
  std::string framework;
};

// The design system is looked up inside the workspace just found, so the workspace has to be
// resolved first.
asio::awaitable<JourneyTarget> resolve_journey_target(std::string workspace, std::string design_system) {
  auto client = signed_in_client();
  ClientListings listings(client);
  WorkspaceSummary found = co_await resolve_workspace_summary(listings, std::move(workspace));
  DesignSystemRow row = co_await resolve_design_system_row(listings, found.id, std::move(design_system));
  // A row that records no framework is treated as react.
  std::string framework = row.framework.value_or("react");
  // client can be moved out here because listings, which was built on it, is not used again.
  co_return JourneyTarget{std::move(client), found.id, row.id, std::move(framework)};
}

asio::awaitable<void> cmd_journey_import(JourneyImport args) {
  std::string journey = required_trimmed(args.journey, "--journey cannot be empty");
  std::string summary = required_trimmed(args.summary, "--summary cannot be empty");
  std::optional<ImportFolder> folder;
  // With a folder the host and repository checks are skipped, since those flags are then not used.
  // All three arms run before the sign-in.
  if (args.folder) {
    folder = resolve_import_folder(*args.folder);
  } else if (args.repo) {
    validate_host(args.host);
    validate_repo_spec(*args.repo, args.host);
  } else {
    throw Error(
        "pass a repository (`owner/name`) or `--folder <path>`. A folder is read by this process and never leaves "
        "your machine, but the command has to stay running for the whole import.");
  }
  JourneyTarget target = co_await resolve_journey_target(args.workspace, args.design_system);
  // Dereferencing args.repo is sound here: with neither a folder nor a repository the command has
  // already thrown.
  const std::string shown = folder ? fmt::format("folder `{}`", folder->label) : *args.repo;
  if (!args.json)
    print_err(fmt::format("→ starting targeted run on {}\n", shown));
  // One arm names AgentRepoSource outright because the two alternatives are different types and
  // the conditional needs a common one; the other arm then converts to it.
  convex_client::AgentRepoSource source = folder ? convex_client::AgentRepoSource(convex_client::AgentFolder{folder->label})
                                                 : convex_client::AgentRepo{*args.repo, args.host, args.ref};
  // Named locals: g++ 12 frees temporaries built in a co_await's arguments
  // twice.
  std::optional<convex_client::JourneyTargeted> targeted = convex_client::JourneyTargeted{journey, summary};
  std::string run_id = co_await target.client.journey_create(target.workspace_id, target.design_system_id,
                                                             target.framework, source, targeted);
  // Declared outside the if so that the handle lasts through the wait and can be aborted at the
  // end.
  std::optional<FolderServeHandle> serving;
  if (folder) {
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    serving = spawn_folder_serve(executor, target.client, run_id, "journey", folder->path);
  }

  if (args.json) {
    // The record has either folderLabel or repo, never both, so a reader can tell the two kinds of
    // source apart by the key.
    Json record = {{"mode", "import"}, {"runId", run_id}};
    if (folder)
      record["folderLabel"] = folder->label;
    else
      record["repo"] = *args.repo;
    print_out(json_line(record));
  } else {
    std::string lines =
        fmt::format("→ run id: {}\n→ open: <editor>/w/{}/journey-import/{}\n", run_id, args.workspace, run_id);
    if (folder)
      lines += fmt::format("→ serving {} — keep this command running until the run finishes\n", shown);
    print_err(lines);
  }
  // This command has no timeout to pass on, so the request carries none. The wait keeps the
  // process alive, and with it the serving that the agent depends on.
  if (args.wait) {
    // A wait that ends the process ends the serving with it.
    RunWaitRequest request{run_id, std::nullopt, args.json};
    co_await journey_wait_for_terminal(target.client, std::move(request));
  } else if (folder && !args.json) {
    print_err(
        "→ without --wait this command exits now and the folder stops being served. Re-run with --wait for a folder "
        "import.\n");
  }
  // Stops the serving explicitly once the wait is over, or at once when there was none; a
  // repository run has no handle to stop.
  if (serving)
    serving->abort();
}

asio::awaitable<void> cmd_journey_survey(JourneySurvey args) {
  validate_host(args.host);
  validate_repo_spec(args.repo, args.host);
  JourneyTarget target = co_await resolve_journey_target(args.workspace, args.design_system);
  if (!args.json)
    print_err(fmt::format("→ starting survey run on {}\n", args.repo));
  convex_client::AgentRepoSource source = convex_client::AgentRepo{args.repo, args.host, args.ref};
  // The empty value is what sets a survey apart from an import: both go through journey_create,
  // but only an import names a journey and a summary.
  std::optional<convex_client::JourneyTargeted> untargeted;
  std::string run_id = co_await target.client.journey_create(target.workspace_id, target.design_system_id,
                                                             target.framework, source, untargeted);
  if (args.json)
    print_out(json_line(Json{{"mode", "survey"}, {"repo", args.repo}, {"runId", run_id}}));
  else
    print_err(fmt::format("→ run id: {}\n", run_id));
  if (args.wait) {
    RunWaitRequest request{run_id, std::nullopt, args.json};
    co_await journey_wait_for_terminal(target.client, std::move(request));
  }
}

asio::awaitable<void> cmd_journey_pick(JourneyPick args) {
  // Refused before the sign-in, so an empty pick never reaches the backend.
  if (args.journey_ids.empty())
    throw Error("Provide at least one journey id");
  auto client = signed_in_client();
  Json picks = {{"journeyIds", args.journey_ids}, {"parentRunId", args.parent_run_id}};
  Json reply = co_await client.mutation("journeyImports:markJourneysPicked", std::move(picks));
  // Points into reply instead of copying the array, so reply must stay alive and unchanged while
  // ids is in use. It stays null if the reply is no object or childRunIds is not an array.
  const Json* ids = nullptr;
  if (reply.is_object())
    if (auto it = reply.find("childRunIds"); it != reply.end() && it->is_array())
      ids = &*it;
  if (ids == nullptr)
    throw Error("markJourneysPicked did not return childRunIds");
  std::vector<std::string> children;
  // Entries that are not strings are skipped, so the count printed below covers only the ids that
  // are kept.
  for (const Json& id : *ids)
    if (id.is_string())
      children.push_back(id.get<std::string>());
  if (args.json) {
    print_out(json_line(Json{{"childRunIds", children}, {"parentRunId", args.parent_run_id}}));
    co_return;
  }
  // The count goes to the error stream and the ids to standard output, one per line, so a pipe
  // receives only ids. One child reads "1 child run"; none reads "0 child runs".
  print_err(fmt::format("→ spawned {} child run{}\n", children.size(), children.size() == 1 ? "" : "s"));
  std::string lines;
  for (const std::string& id : children)
    lines += id + "\n";
  if (!lines.empty())
    print_out(lines);
}

asio::awaitable<void> cmd_journey_refine(JourneyRefine args) {
  std::string text = required_trimmed(args.text, "Refinement text cannot be empty");
  auto client = signed_in_client();
  Json refinement = {{"runId", args.run_id}, {"text", text}};
  co_await client.mutation("journeyImports:submitRefinement", std::move(refinement));
  if (args.json)
    print_out(json_line(Json{{"queued", true}, {"runId", args.run_id}}));
  else
    print_err("→ refinement queued; worker will re-claim on its next poll\n");
  // Waits on the same run id, because a refinement continues the run rather than starting another.
  if (args.wait) {
    RunWaitRequest request{args.run_id, std::nullopt, args.json};
    co_await journey_wait_for_terminal(client, std::move(request));
  }
}

asio::awaitable<void> cmd_journey_status(JourneyStatus args) {
  auto client = signed_in_client();
  // The wait takes over the reporting, so the single read and the exit codes below apply only
  // without --wait.
  if (args.wait) {
    RunWaitRequest request{args.run_id, args.timeout, args.json};
    co_await journey_wait_for_terminal(client, std::move(request));
    co_return;
  }
  std::optional<convex_client::JourneyImportRun> run = co_await client.journey_get(args.run_id);
  // Status 3 is kept for a run that does not exist, apart from the 1 of a failed run. With --json
  // the error is a record on standard output, so a script still gets something to parse.
  if (!run) {
    if (args.json)
      print_out(json_line(Json{{"error", "not_found"}, {"runId", args.run_id}}));
    else
      print_err(fmt::format("Run not found: {}\n", args.run_id));
    throw ExitRequest(3);
  }
  emit_journey_status(*run, args.json);
  // The status is printed first, so the caller gets the details as well as the failing exit code.
  if (run->status == "failed")
    throw ExitRequest(1);
}

}  // namespace

// Binds each journey handler to its argument type; they are local to this file, so this is how
// dispatch gets to them.
void register_journey_commands(Registry& registry) {
  registry.add<JourneyImport>(cmd_journey_import);
  registry.add<JourneySurvey>(cmd_journey_survey);
  registry.add<JourneyPick>(cmd_journey_pick);
  registry.add<JourneyRefine>(cmd_journey_refine);
  registry.add<JourneyStatus>(cmd_journey_status);
}

}  // namespace vellumtide::cli
