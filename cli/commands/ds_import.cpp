// `design-system import start|status|publish|refine|cancel`: drive a cloud
// import run from a repository or from a checkout this process serves.
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "cli/dispatch.hpp"
#include "cli/folder_serve_task.hpp"
#include "cli/helpers.hpp"
#include "cli/output.hpp"
#include "cli/resolve.hpp"
#include "cli/run_args.hpp"
#include "cli/waits/ds_import_wait.hpp"
#include "core/base/error.hpp"
#include "core/base/text.hpp"

namespace vellumtide::cli {
namespace asio = boost::asio;
using json::Json;
namespace {

// Creates the run and returns its id, which every later step of the import needs: serving the
// folder, waiting and publishing.
asio::awaitable<std::string> create_run(const convex_client::ConvexHttpClient& client, const std::string& workspace_id,
                                        const convex_client::AgentRepoSource& source,
                                        const std::optional<std::string>& framework) {
  Json args = {{"workspaceId", workspace_id}, {"repoSource", convex_client::build_agent_repo_source(source)}};
  // The key is left out when no framework was given, rather than sent as null.
  if (framework)
    args["frameworkHint"] = *framework;
  Json reply = co_await client.mutation("designSystemImports:create", std::move(args));
  // The reply's shape is checked step by step: a reply that is no object, has no runId, or has one
  // that is not a string ends in the throw below.
  if (reply.is_object()) {
    if (auto it = reply.find("runId"); it != reply.end() && it->is_string())
      co_return it->get<std::string>();
  }
  throw Error("designSystemImports:create did not return runId");
}

// The folder a folder run needs served again, checked before anything is
// sent; none for a run from a repository.
std::optional<ImportFolder> folder_for(const convex_client::DesignSystemImportRun& run,
                                       const std::optional<Path>& folder, std::string_view verb) {
  // The run itself says how it was started, so callers have to fetch it first. A --folder passed
  // for a repository run is ignored.
  if (run.repo_source.kind != "folder")
    return std::nullopt;
  // The verb is set into the sentence: "publishing" gives "so publishing needs it served again".
  if (!folder)
    throw Error(fmt::format(
        "This run imported a local folder, so {} needs it served again — pass `--folder <path>`.", verb));
  return resolve_import_folder(*folder);
}

asio::awaitable<void> cmd_ds_import_start(DsImportStart args) {
  if (!args.repo && !args.folder)
    throw Error("Give a repository (`acme/bazaar-ui`) or a local checkout (`--folder .`).");
  validate_host(args.host);
  if (args.repo)
    validate_repo_spec(*args.repo, args.host);
  auto client = signed_in_client();
  ClientListings listings(client);
  WorkspaceSummary workspace = co_await resolve_workspace_summary(listings, args.workspace);

  std::optional<ImportFolder> folder;
  convex_client::AgentRepoSource source;
  if (args.folder) {
    // Resolved before the run is created, so a bad path fails without leaving a run behind that
    // has no folder to read. Only the label goes into the source; the path stays in this process.
    folder = resolve_import_folder(*args.folder);
    source = convex_client::AgentFolder{folder->label};
  } else {
    source = convex_client::AgentRepo{*args.repo, args.host, args.ref};
  }
  // Progress goes to the error stream and is dropped with --json, which keeps standard output for
  // the one JSON record.
  if (!args.json)
    print_err(fmt::format("→ importing from {}\n", folder ? folder->path.string() : *args.repo));
  std::string run_id = co_await create_run(client, workspace.id, source, args.framework);
  // Serving needs the run id, so it can start only after the creation, and it must start before
  // the wait below, during which the agent reads the folder.
  if (folder) {
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    spawn_folder_serve(executor, client, run_id, "designSystem", folder->path);
  }

  if (args.json) {
    Json source_json = folder ? Json{{"kind", "folder"}, {"label", folder->label}}
                              : Json{{"host", args.host ? Json(*args.host) : Json(nullptr)},
                                     {"kind", "repo"},
                                     {"repo", *args.repo}};
    print_out(json_line(Json{{"runId", run_id}, {"source", source_json}, {"workspaceId", workspace.id}}));
  } else {
    std::string lines = fmt::format("→ run id: {}\n→ open: <editor>/w/{}/design-system-import/{}\n", run_id,
                                    args.workspace, run_id);
    if (folder)
      lines += "→ serving this folder to the agent — keep this terminal open\n";
    print_err(lines);
  }

  // --publish implies waiting, because there is nothing to publish until the import has ended.
  if (args.wait || args.publish) {
    RunWaitRequest request{run_id, args.timeout, args.json};
    // The request is copied here, not moved, because the publish step below uses it again.
    co_await ds_import_wait_for_terminal(client, request, true);
    if (!args.publish)
      co_return;
    // Read again after the wait, since the manifest is a result of the run. Without one there is
    // nothing staged, and the command exits with status 1 even if the wait itself went well.
    convex_client::DesignSystemImportRun run = co_await ds_import_require_run(client, run_id);
    if (!run.generated_manifest) {
      if (!args.json)
        print_err("→ nothing staged to publish\n");
      throw ExitRequest(1);
    }
    std::optional<Path> served = folder ? std::optional<Path>(folder->path) : std::nullopt;
    co_await ds_import_publish_and_wait(client, std::move(request), served, true);
    co_return;
  }
  // Reached only with neither --wait nor --publish, when the process is about to end and the
  // serving with it.
  if (folder && !args.json)
    print_err(fmt::format("→ note: a folder import needs this command running. Re-run with --wait, or publish later "
                          "with `design-system import publish {} --folder <path>`.\n",
                          run_id));
}

asio::awaitable<void> cmd_ds_import_status(DsImportStatus args) {
  auto client = signed_in_client();
  if (args.wait) {
    RunWaitRequest request{args.run_id, args.timeout, args.json};
    co_await ds_import_wait_for_terminal(client, std::move(request), true);
    co_return;
  }
  // Without --wait this is a single read of the run, printed as it stands.
  convex_client::DesignSystemImportRun run = co_await ds_import_require_run(client, args.run_id);
  emit_ds_import_status(run, args.json);
}

asio::awaitable<void> cmd_ds_import_publish(DsImportPublish args) {
  auto client = signed_in_client();
  convex_client::DesignSystemImportRun run = co_await ds_import_require_run(client, args.run_id);
  // Checked before the publish is sent, so a folder run without --folder fails here and the run is
  // left as it was.
  std::optional<ImportFolder> folder = folder_for(run, args.folder, "publishing");
  std::optional<Path> served = folder ? std::optional<Path>(folder->path) : std::nullopt;
  RunWaitRequest request{args.run_id, args.timeout, args.json};
  // Here --wait decides whether to stay until the publish ends, whereas the start command always
  // passes true.
  co_await ds_import_publish_and_wait(client, std::move(request), served, args.wait);
}

asio::awaitable<void> cmd_ds_import_refine(DsImportRefine args) {
  // Trimmed before the test, so text made only of blanks is refused before the sign-in; the
  // trimmed form is what gets sent.
  std::string text(text::trim(args.text));
  if (text.empty())
    throw Error("Refinement text cannot be empty");
  auto client = signed_in_client();
  convex_client::DesignSystemImportRun run = co_await ds_import_require_run(client, args.run_id);
  // The folder is served before the refinement is submitted, so it is already there when the agent
  // takes up the new text.
  if (std::optional<ImportFolder> folder = folder_for(run, args.folder, "refining")) {
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    spawn_folder_serve(executor, client, args.run_id, "designSystem", folder->path);
  }
  Json refinement = {{"runId", args.run_id}, {"text", text}};
  co_await client.mutation("designSystemImports:submitRefinement", std::move(refinement));
  if (!args.json)
    print_err("→ refinement submitted\n");
  if (args.wait) {
    RunWaitRequest request{args.run_id, args.timeout, args.json};
    co_await ds_import_wait_for_terminal(client, std::move(request), true);
  }
}

asio::awaitable<void> cmd_ds_import_cancel(DsImportCancel args) {
  auto client = signed_in_client();
  Json cancel = {{"runId", args.run_id}};
  co_await client.mutation("designSystemImports:cancel", std::move(cancel));
  // Reports a request, not a result: the run may go on until its worker's next turn, hence
  // "cancel_requested" and not "cancelled".
  if (args.json)
    print_out(json_line(Json{{"runId", args.run_id}, {"status", "cancel_requested"}}));
  else
    print_err("→ cancellation requested; the worker stops at its next turn\n");
}

}  // namespace

// Each handler is found by its argument type, so a new import subcommand needs both a type of its
// own and a line here.
void register_ds_import_commands(Registry& registry) {
  registry.add<DsImportStart>(cmd_ds_import_start);
  registry.add<DsImportStatus>(cmd_ds_import_status);
  registry.add<DsImportPublish>(cmd_ds_import_publish);
  registry.add<DsImportRefine>(cmd_ds_import_refine);
  registry.add<DsImportCancel>(cmd_ds_import_cancel);
}

}  // namespace vellumtide::cli
