/*
 * Finds and records the local folder behind a design system and starts servings from it, either
 * plain or as an apply with a confirmation dialog. `bind_design_system_folder` writes the record
 * that `lookup_folder` reads for the other commands. Both serve commands go through
 * `prepare_serve`, start the serving with `spawn_serve` and leave its handle with the app's state.
 * They answer once it is recorded, so a later failure reaches the log through the callback from
 * `warn_on_failure`, not the page. Lookups and checks on the disk are passed to
 * `runtime::run_blocking`.
 */
#include "tray/commands/ds_folder_commands.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/error.hpp"
#include "core/base/logging.hpp"
#include "core/base/shown.hpp"
#include "core/base/text.hpp"
#include "core/manifest/init.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/task_group.hpp"
#include "core/serve/folder_serve_task.hpp"
#include "core/state/folder_sources.hpp"
#include "tray/commands/app_commands.hpp"
#include "tray/commands/args.hpp"
#include "tray/commands/import_commands.hpp"
#include "tray/state.hpp"

namespace vellumtide::tray::commands {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using folder_sources::FolderSourceEntry;

namespace {

auto serve_log() { return logging::get("vellumtide_tray::folder_serve"); }

// A serving's end as a warning with the run and the whole error chain.
folder_serve::ServeFailed warn_on_failure(std::string_view message, std::string run_id) {
  // The callback owns copies of both texts, since the serving may fail long after the command that
  // started it has returned.
  return [message = std::string(message), run_id = std::move(run_id)](const std::exception_ptr& error) {
    serve_log()->warn("{} run_id={} error={}", message, run_id, format_chain(error));
  };
}

// The design system's recorded folder while it is usable; the lookup's
// error when `folder-sources.json` cannot be read.
asio::awaitable<std::optional<FolderSourceEntry>> lookup_folder(std::string design_system_id) {
  // The id moves into the callable, so the lookup does not depend on this coroutine's parameter.
  auto resolve = [design_system_id = std::move(design_system_id)] { return folder_sources::resolve(design_system_id); };
  co_return co_await runtime::run_blocking(std::move(resolve));
}

// Steps shared by both serve commands: signed in, a usable recorded folder,
// and that folder authorised for this run.
struct ServeStart {
  convex_client::ConvexHttpClient client;
  FolderSourceEntry entry;
};

// The steps run in a fixed order: a signed-out user hears "Not signed in" before any folder is
// looked up, and the folder is recorded as an import root only when there is an entry for it. Both
// results are handed over by value, for the caller to move into the serving.
asio::awaitable<ServeStart> prepare_serve(AppState& state, std::string design_system_id) {
  std::optional<convex_client::ConvexHttpClient> client = co_await state.build_client();
  if (!client)
    throw Error("Not signed in");
  std::optional<FolderSourceEntry> entry = co_await lookup_folder(std::move(design_system_id));
  if (!entry)
    throw Error(std::string(kNeedsRepick));
  co_await state.record_import_root(entry->root);
  co_return ServeStart{std::move(*client), std::move(*entry)};
}

asio::awaitable<bool> confirm_apply(shell::AppHandle app, std::string label,
                                    std::vector<folder_apply::PlannedFile> plan) {
  std::string title(kApplyTitle);
  std::string message = apply_confirmation_message(label, plan);
  std::string apply = "Apply";
  std::string cancel = "Cancel";
  // Starts as false, so every path that does not bring back an answer from the dialog counts as a
  // refusal.
  bool approved = false;
  try {
    approved = co_await app.dialogs().message(std::move(title), std::move(message), std::move(apply), std::move(cancel));
  } catch (const std::exception& e) {
    // A cancellation has to go on to the caller; taken as a refusal, it would let the cancelled
    // work carry on from here.
    if (runtime::chain_is_cancellation(e))
      throw;
    // No answer is no approval.
    serve_log()->warn("folder-apply: the confirmation dialog failed: {}", format_chain(e));
  }
  co_return approved;
}

std::string scope_text(const folder_apply::WriteScope& scope) {
  // No scope and an empty scope look different in the log: the first gives "none", the second
  // "[]".
  if (!scope)
    return "none";
  return fmt::format("[{}]", fmt::join(*scope, ", "));
}

}  // namespace

std::string apply_confirmation_message(std::string_view label, const std::vector<folder_apply::PlannedFile>& plan) {
  const std::size_t n = plan.size();
  std::string lines;
  // Lists at most `kApplyListedFiles` names, with line breaks between them and none after the
  // last.
  for (std::size_t i = 0; i < std::min(n, kApplyListedFiles); ++i) {
    if (i > 0)
      lines += '\n';
    lines += "  " + text::shown_name(plan[i].rel);
  }
  // The tail counts only what was left out: with three files more than the limit it says "…and 3
  // more", and with exactly the limit it does not appear. The sentence below still gives the full
  // number `n`.
  if (n > kApplyListedFiles)
    lines += fmt::format("\n  …and {} more", n - kApplyListedFiles);
  return fmt::format(
      "Vellumtide wants to write {} file{} into {}:\n\n{}\n\nYour existing files are backed up first, and nothing is "
      "committed — review with `git diff`.",
      n, text::plural(n), label, lines);
}

std::shared_ptr<const folder_apply::Approve> make_apply_confirmation(shell::AppHandle app, std::string label) {
  // The callable hands everything to a coroutine that owns its copies: the
  // callable itself may be gone before the dialog is answered.
  return std::make_shared<const folder_apply::Approve>(
      [app = std::move(app), label = std::move(label)](std::vector<folder_apply::PlannedFile> plan) {
        // Passes copies of `app` and `label`, because the callable is const and may be asked more
        // than once; the plan belongs to this one call and is moved.
        return confirm_apply(app, label, std::move(plan));
      });
}

asio::awaitable<fs::path> resolve_picked_root(AppState& state, std::optional<std::string> path) {
  // A path with a NUL inside is refused, because the system's file calls would stop reading at the
  // NUL and so look at a different, shorter path.
  if (!path || path->find('\0') != std::string::npos)
    throw Error(std::string(kNeedsRepick));
  auto resolve = [text = *path]() -> std::optional<fs::path> {
    std::error_code ec;
    // Needs the path to exist, and resolves links and `..`, so `authorise_folder` judges the real
    // location and not the spelling the page sent. The error code form turns a failure into none,
    // which ends in the same request to pick again as a missing path.
    fs::path canonical = fs::canonical(fs::path(text), ec);
    if (ec)
      return std::nullopt;
    return canonical;
  };
  std::optional<fs::path> canonical = co_await runtime::run_blocking(std::move(resolve));
  if (!canonical)
    throw Error(std::string(kNeedsRepick));
  co_return co_await authorise_folder(state, std::move(*canonical));
}

// Asks the backend for a grant first and passes it to the serving. `app` is held by reference
// across both waits, so the caller must keep it alive until this coroutine ends.
asio::awaitable<void> spawn_folder_serve_authorized(const shell::AppHandle& app, convex_client::ConvexHttpClient client,
                                                    std::string run_id, std::string run_kind, fs::path folder) {
  // Copies for the grant request, which consumes its arguments; the originals are still needed for
  // the log callback and the serving.
  std::string grant_kind = run_kind;
  std::string grant_run = run_id;
  convex_client::FolderServeGrant grant;
  try {
    grant = co_await client.authorize_folder_serve(std::move(grant_kind), std::move(grant_run));
  } catch (const std::exception& e) {
    // Cancellation travels on unchanged, without the text that other failures are given below.
    if (runtime::chain_is_cancellation(e))
      throw;
    with_context("Could not start serving the folder");
  }
  // Made in a statement of its own, before `run_id` is moved into the serving's options; inside
  // that call the order of evaluation could leave the callback with an emptied id.
  folder_serve::ServeFailed on_failure = warn_on_failure("folder-serve ended with error", run_id);
  folder_serve::ServeHandle handle =
      folder_serve::spawn_serve(app.executor(),
                                {.client = std::move(client),
                                 .run_id = std::move(run_id),
                                 .run_kind = std::move(run_kind),
                                 .folder = std::move(folder),
                                 .grant = std::move(grant)},
                                std::move(on_failure));
  co_await app.state()->record_folder_serve(std::move(handle));
}

Answer resolve_design_system_folder(const shell::AppHandle&, const json::Json& args) {
  std::string design_system_id = text(args, "designSystemId");
  std::optional<FolderSourceEntry> entry = co_await lookup_folder(std::move(design_system_id));
  // A design system without a usable folder is a normal answer, JSON null, and not an error.
  if (!entry)
    co_return nullptr;
  json::OrderedJson out = json::OrderedJson::object();
  out["root"] = path_text(entry->root);
  out["label"] = entry->label;
  out["manifestPath"] = entry->manifest_path;
  co_return out;
}

Answer bind_design_system_folder(const shell::AppHandle& app, const json::Json& args) {
  std::string workspace_id = text(args, "workspaceId");
  std::string design_system_id = text(args, "designSystemId");
  std::optional<std::string> manifest_arg = optional_text(args, "manifestPath");
  std::optional<std::string> run_id = optional_text(args, "runId");
  std::optional<std::string> path = optional_text(args, "path");
  AppState& state = *app.state();

  // A run's own folder was checked when the run started serving it.
  std::optional<fs::path> folder;
  // The folder of a known run wins, and `path` is then not looked at. With no run id, or a run
  // that has no folder, the page's path goes through `resolve_picked_root`.
  if (run_id)
    folder = co_await state.folder_import_path(*run_id);
  if (!folder)
    folder = co_await resolve_picked_root(state, std::move(path));

  // A manifest path of nothing but spaces becomes empty, which is stored as no manifest and skips
  // the check for the file below.
  const std::string manifest(text::trim(manifest_arg.value_or("")));
  // `folder` is copied into `root` and not moved, because `label` is worked out from it two fields
  // later. A clock before the epoch is raised to 0 before the cast: -5 would otherwise turn into
  // 18446744073709551611.
  FolderSourceEntry entry{
      .workspace_id = std::move(workspace_id),
      .design_system_id = std::move(design_system_id),
      .root = *folder,
      .manifest_path = manifest,
      .label = live_source::init::folder_label(*folder, "folder"),
      .recorded_at = static_cast<std::uint64_t>(std::max<std::int64_t>(state.clock().now_ms(), 0)),
  };
  auto bind = [entry = std::move(entry)] {
    std::error_code ec;
    // Tested here for both sources of the folder, since a run's folder may have gone since it was
    // checked. An error while testing also counts as not a directory.
    if (!fs::is_directory(entry.root, ec))
      throw Error(std::string(kNeedsRepick));
    if (!entry.manifest_path.empty() && !folder_sources::manifest_exists(entry.root, entry.manifest_path))
      throw Error(fmt::format("Couldn't find {} in that folder — is it the right repository?", entry.manifest_path));
    // Comes last, so a failed check leaves the existing record as it was.
    folder_sources::upsert(entry);
  };
  co_await runtime::run_blocking(std::move(bind));
  co_return nullptr;
}

Answer serve_folder_for_design_system(const shell::AppHandle& app, const json::Json& args) {
  std::string design_system_id = text(args, "designSystemId");
  std::string run_id = text(args, "runId");
  std::string run_kind = text(args, "runKind");
  ServeStart start = co_await prepare_serve(*app.state(), std::move(design_system_id));
  // The run kind goes through unchecked: the backend refuses one it does not
  // know, and the serving logs it.
  folder_serve::ServeFailed on_failure = warn_on_failure("folder-serve (design system) ended with error", run_id);
  // No `.grant` is given here, unlike in `spawn_folder_serve_authorized`, so that field keeps its
  // default.
  folder_serve::ServeHandle handle = folder_serve::spawn_serve(
      app.executor(),
      {.client = std::move(start.client),
       .run_id = std::move(run_id),
       .run_kind = std::move(run_kind),
       .folder = start.entry.root},
      std::move(on_failure));
  co_await app.state()->record_folder_serve(std::move(handle));
  co_return nullptr;
}

Answer start_component_apply(const shell::AppHandle& app, const json::Json& args) {
  std::string design_system_id = text(args, "designSystemId");
  std::string run_id = text(args, "runId");
  ServeStart start = co_await prepare_serve(*app.state(), std::move(design_system_id));
  // Copied out because the scope lookup, the log line and the serving each use it.
  const fs::path root = start.entry.root;

  // The session must be complete before `spawn_serve`, which takes it over: the staging directory
  // comes from the run id, the approval asks under the folder's label, and the write scope is
  // derived from the folder's source tree.
  folder_apply::ApplySession session;
  session.staging_dir = folder_apply::apply_state_dir("apply-staging", run_id);
  session.approve = make_apply_confirmation(app, start.entry.label);
  auto derive = [root] { return folder_apply::derive_ds_source_tree(root); };
  session.write_scope = co_await runtime::run_blocking(std::move(derive));
  serve_log()->info("folder-apply: write scope for {} resolved to {}", root.string(), scope_text(session.write_scope));

  folder_serve::ServeFailed on_failure = warn_on_failure("folder-apply ended with error", run_id);
  // Setting `.mode` to the session is what makes this serving an apply. The run kind is fixed
  // here, not read from the page as in `serve_folder_for_design_system`.
  folder_serve::ServeHandle handle = folder_serve::spawn_serve(app.executor(),
                                                               {.client = std::move(start.client),
                                                                .run_id = std::move(run_id),
                                                                .run_kind = "componentApply",
                                                                .folder = root,
                                                                .mode = std::move(session)},
                                                               std::move(on_failure));
  co_await app.state()->record_folder_serve(std::move(handle));
  co_return nullptr;
}

}  // namespace vellumtide::tray::commands
