/*
 * Reads, prints, awaits and publishes design-system import runs. A single read turns a missing run
 * into an exit request, and the terminal wait polls through that same read. Publishing optionally
 * serves a folder, sends the mutation, and then either hands over to the wait or reports the
 * acknowledgement itself. Status output is built from a run record alone, as JSON or as text, so
 * the wait's printer and a direct status print give the same result.
 */
#include "cli/waits/ds_import_wait.hpp"

#include <cmath>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "cli/dispatch.hpp"
#include "cli/folder_serve_task.hpp"
#include "cli/output.hpp"
#include "cli/waits/wait_interrupt.hpp"
#include "core/backend/convex_client.hpp"
#include "core/base/error.hpp"

namespace vellumtide::cli {
namespace asio = boost::asio;
using convex_client::DesignSystemImportRun;
using json::Json;

namespace {

constexpr std::size_t kNamesPerRow = 6;

// Keeps only the proposals marked as included, in their original order. The pointers refer into
// `run`, so they are valid only while that run lives and its component list is unchanged.
std::vector<const convex_client::DsImportProposedComponent*> curated(const DesignSystemImportRun& run) {
  std::vector<const convex_client::DsImportProposedComponent*> out;
  for (const auto& component : run.proposed_components)
    if (component.included)
      out.push_back(&component);
  return out;
}

}  // namespace

asio::awaitable<DesignSystemImportRun> ds_import_require_run(const convex_client::ConvexHttpClient& client,
                                                             std::string run_id) {
  Json args = {{"runId", run_id}};
  Json reply = co_await client.query("designSystemImports:getById", std::move(args));
  // A null reply means there is no such run. The exit code travels as an exception, so awaiting
  // coroutines unwind before the process ends; `run_id` was copied into the arguments because the
  // message still needs it.
  if (reply.is_null()) {
    print_err(fmt::format("→ run not found: {}\n", run_id));
    throw ExitRequest(3);
  }
  co_return context("parsing designSystemImports:getById",
                    [&] { return convex_client::read_design_system_import_run(reply); });
}

// The keys set at the start are present in every reply, while the later ones are left out when the
// run has no value for them. A time that is not finite is written as null, since JSON has no
// number for it.
Json ds_import_status_json(const DesignSystemImportRun& run) {
  Json out = {
      {"runId", run.id},
      {"sourceKind", run.repo_source.kind},
      {"staged", run.generated_manifest.has_value()},
      {"status", run.status},
      {"updatedAt", std::isfinite(run.updated_at) ? Json(run.updated_at) : Json(nullptr)},
      {"workspaceId", run.workspace_id},
  };
  if (run.classified_hint)
    out["classifiedHint"] = *run.classified_hint;
  // Tests the full proposal list, not the curated one: no proposals leaves the key out, but
  // proposals of which none is included give an empty array.
  if (!run.proposed_components.empty()) {
    Json components = Json::array();
    for (const auto* component : curated(run))
      components.push_back({{"category", component->category ? Json(*component->category) : Json(nullptr)},
                            {"name", component->name}});
    out["components"] = std::move(components);
  }
  if (run.current_phase)
    out["currentPhase"] = *run.current_phase;
  if (run.final_design_system_id)
    out["designSystemId"] = *run.final_design_system_id;
  if (run.last_error)
    out["lastError"] = *run.last_error;
  return out;
}

std::string ds_import_status_text(const DesignSystemImportRun& run) {
  std::string text = fmt::format("Run {}\n  status: {}\n", run.id, run.status);
  if (run.current_phase)
    text += fmt::format("  phase:  {}\n", *run.current_phase);
  if (auto components = curated(run); !components.empty()) {
    text += fmt::format("  components ({}):\n", components.size());
    // Each pass prints one row of names, and the minimum cuts the last row short: with 8
    // components the rows start at 0 and 6 and hold 6 and 2 names.
    for (std::size_t row = 0; row < components.size(); row += kNamesPerRow) {
      std::string names;
      for (std::size_t i = row; i < std::min(components.size(), row + kNamesPerRow); ++i)
        names += (i == row ? "" : "  ") + components[i]->name;
      text += fmt::format("    {}\n", names);
    }
  }
  if (run.final_design_system_id)
    text += fmt::format("  design system: {}\n", *run.final_design_system_id);
  if (run.last_error)
    text += fmt::format("  error:  {}\n", *run.last_error);
  if (run.classified_hint)
    text += fmt::format("  hint:   {}\n", *run.classified_hint);
  // An idle run has two meanings, told apart by the manifest: with one it is staged and can be
  // published, without one the agent ended with nothing to publish.
  if (run.status == "idle") {
    if (run.generated_manifest)
      text += fmt::format("  → staged and waiting for you: `design-system import publish {}`\n", run.id);
    else
      text += "  → the agent stopped without a workable config\n";
  }
  return text;
}

void emit_ds_import_status(const DesignSystemImportRun& run, bool json, const RunOutput& output) {
  if (json)
    output.out(json_line(ds_import_status_json(run)));
  else
    output.err(ds_import_status_text(run));
}

asio::awaitable<void> ds_import_wait(RunFetch<DesignSystemImportRun> fetch, RunWaitRequest request, bool idle_ends,
                                     RunOutput output, RunWaitTimings timings) {
  // Copied out now because `request` is moved into the wait below, while the printer needs the
  // flag for as long as the wait lasts.
  const bool json = request.json;
  // With `idle_ends` false an idle status does not count as success. The wait after a publish
  // needs this, since a staged run is idle beforehand and could otherwise end the wait before
  // reaching "done".
  auto success = [idle_ends](std::string_view status) { return status == "done" || (idle_ends && status == "idle"); };
  auto print = [json, output](const DesignSystemImportRun& run) { emit_ds_import_status(run, json, output); };
  co_await wait_for_run<DesignSystemImportRun>(std::move(fetch), std::move(request), success, print, output,
                                               std::move(timings));
}

asio::awaitable<void> ds_import_wait_for_terminal(const convex_client::ConvexHttpClient& client,
                                                  RunWaitRequest request, bool idle_ends) {
  // A missing run ends the process inside the read, as every command of
  // the group reports it.
  auto fetch = [&client, id = request.run_id]() -> asio::awaitable<std::optional<DesignSystemImportRun>> {
    co_return co_await ds_import_require_run(client, id);
  };
  std::string message = interrupted_run_message(request.run_id);
  // Creating the awaitable runs nothing yet; the wait begins once it is awaited under the
  // interrupt handling. The interrupt message is built first, while `request` still holds the run
  // id.
  asio::awaitable<void> wait = ds_import_wait(fetch, std::move(request), idle_ends, RunOutput::standard(), RunWaitTimings{});
  co_await stop_at_interrupt(std::move(wait), std::move(message));
}

asio::awaitable<void> ds_import_publish_and_wait(const convex_client::ConvexHttpClient& client,
                                                 RunWaitRequest request, std::optional<std::filesystem::path> folder,
                                                 bool wait) {
  // Serving is started before the publish request goes out, so that the folder is already on offer
  // when the run begins to publish.
  if (folder) {
    // Released, not stopped: the folder stays served until the program ends.
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    spawn_folder_serve(executor, client, request.run_id, "designSystem", *folder);
  }
  Json args = {{"runId", request.run_id}};
  Json reply = co_await client.mutation("designSystemImports:publishToWorkspace", std::move(args));
  convex_client::DsImportPublishAck ack = context(
      "parsing designSystemImports:publishToWorkspace", [&] { return convex_client::read_ds_import_publish_ack(reply); });
  // The acknowledged status is optional, and an absent one compares unequal to "done", so it is
  // announced as publishing.
  if (!request.json)
    print_err(ack.status == "done" ? "→ already published\n" : "→ publishing\n");
  if (wait) {
    co_await ds_import_wait_for_terminal(client, std::move(request), false);
    co_return;
  }
  // Reached only without a wait; otherwise the wait does the JSON printing, and the
  // acknowledgement is not printed as well. Missing values become null, so all three keys are
  // present in the line.
  if (request.json) {
    auto or_null = [](const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); };
    print_out(json_line(
        Json{{"designSystemId", or_null(ack.design_system_id)}, {"runId", request.run_id}, {"status", or_null(ack.status)}}));
  }
}

}  // namespace vellumtide::cli
