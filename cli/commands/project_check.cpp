// `project check`: renders every state of a project, as the sync folder
// holds it, against the design system's locally built bundle, and reports
// which states throw. The backend is asked only for the project and the
// design system's slug; the states and the bundle are local files.
#include <sys/stat.h>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "cli/dispatch.hpp"
#include "cli/helpers.hpp"
#include "cli/output.hpp"
#include "cli/resolve.hpp"
#include "cli/waits/wait_interrupt.hpp"
#include "core/backend/convex_client.hpp"
#include "core/base/error.hpp"
#include "core/base/fs_util.hpp"
#include "core/base/json.hpp"
#include "core/checks/render_check.hpp"
#include "core/checks/state_status.hpp"
#include "core/live_source/bundle_source.hpp"
#include "core/runtime/blocking.hpp"
#include "core/state/folder_claims.hpp"
#include "core/state/state_dir.hpp"
#include "core/state/settings.hpp"

namespace vellumtide::cli {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using render_check::RenderReport;
using render_check::StateToCheck;

namespace {

// A reason the check could not run; `project_id` once the project folder
// was read (the early failures carry none).
struct Unavailable {
  std::string reason;
  std::optional<std::string> project_id;
};

// Any stat failure counts as absent, a folder that may not be searched included. Links are
// followed, so a dangling one is absent, and a file passes as well as a directory; callers learn
// that something is there, not what it is.
bool has_metadata(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// Writes an explicit null, so a key stays in the JSON output whether or not it has a value.
json::Json text_or_null(const std::optional<std::string>& value) {
  return value ? json::Json(*value) : json::Json(nullptr);
}

// Exit status 2 means the check gave no verdict, as distinct from 1 for a render that failed and 3
// for a project that was not found. Since this is [[noreturn]], the exit helpers must not return
// either: coming back from here would be undefined behaviour.
[[noreturn]] void could_not_run(const ProjectCheck& args, const Unavailable& failure) {
  if (args.json)
    exit_with_json({{"outcome", "unavailable"},
                    {"project", args.project},
                    {"projectId", text_or_null(failure.project_id)},
                    {"reason", failure.reason}},
                   2);
  print_err(fmt::format("Could not run the render check: {}\n", failure.reason));
  exit_with(2);
}

// What the project folder holds: its framework and states, in order.
struct ProjectOnDisk {
  fs::path folder;
  std::string framework;
  std::vector<state_status::StateOnDisk> states;
};

// Both names come from the backend: each must be one plain folder name,
// or nothing outside the sync folder is looked at.
ProjectOnDisk read_project_folder(const convex_client::ProjectSummary& project) {
  const std::optional<fs::path> sync = settings::load_sync_folder();
  if (!sync)
    throw Unavailable{"no sync folder is configured. Run `vellumtide sync <folder>` first — the check reads the "
                      "states from disk."};
  const fs::path folder = *sync / project.workspace_slug / project.slug;
  // Evaluated before the stat below, and `||` skips that stat when a name is refused. A refused
  // name and a missing folder give the same message.
  const bool safe = folder_claims::is_safe_folder_name(project.workspace_slug) &&
                    folder_claims::is_safe_folder_name(project.slug);
  if (!safe || !has_metadata(folder))
    throw Unavailable{fmt::format(
        "project folder {} not found. Run `vellumtide sync` and let the project materialise first.", folder.string())};
  // Tested on its own, so a project folder without its order file gets advice to sync rather than
  // a read error.
  const fs::path order = folder / "states" / "_order.json";
  if (!has_metadata(order))
    throw Unavailable{fmt::format("{} not found, so the project's states could not be listed. Run `vellumtide sync` "
                                  "and let the project materialise first.",
                                  order.string())};
  ProjectOnDisk out{.folder = folder, .framework = state_status::read_project_framework(folder), .states = {}};
  try {
    // Any framework other than `vue` reads the `jsx` files, so `react` and an unknown value take
    // the same path.
    out.states = state_status::read_states_on_disk(folder, out.framework == "vue" ? "vue" : "jsx");
  } catch (const std::exception& e) {
    // Unavailable carries plain text and no nested exception, so the whole chain of causes is
    // flattened into the reason here.
    throw Unavailable{fmt::format("reading the project's states from the sync folder: {}", format_chain(e))};
  }
  return out;
}

// `designSystemId` of project.json: an object's key, or an array's first
// element; absent, null and "" are none.
std::optional<std::string> read_design_system_id(const fs::path& folder) {
  const std::string text =
      context("reading project.json from the sync folder", [&] { return fs_util::read_file(folder / "project.json"); });
  return context("parsing project.json", [&]() -> std::optional<std::string> {
    const json::Json meta = json::parse_strict(text);
    std::optional<std::string> id;
    // `{"designSystemId": "ds1"}` and `["ds1"]` both give `ds1`, while `[]` and `[null]` give
    // none. The empty() test must come first, as indexing an empty const array is undefined. A
    // bare string or number is an error, not "none".
    if (meta.is_object())
      id = json::optional<std::string>(meta, "designSystemId");
    else if (meta.is_array())
      id = meta.empty() || meta[0].is_null() ? std::nullopt : std::optional(json::as<std::string>(meta[0]));
    else
      throw Error(fmt::format("invalid type: {}, expected struct Meta", json::describe(meta)));
    return id && !id->empty() ? id : std::nullopt;
  });
}

asio::awaitable<std::string> resolve_design_system_slug(const convex_client::ConvexHttpClient& client,
                                                         const convex_client::ProjectSummary& project,
                                                         const fs::path& folder) {
  // Captures a copy of the path, so the blocking job doesn't lean on the caller's reference.
  auto read_id = [folder] { return read_design_system_id(folder); };
  const std::optional<std::string> id = co_await runtime::run_blocking(std::move(read_id));
  // This and the other errors thrown here are turned by check() into Unavailable with the project
  // id, so they end in exit status 2.
  if (!id)
    throw Error("project.json does not name a design system, so there is nothing to render against.");
  std::vector<convex_client::DesignSystemMeta> listed;
  try {
    listed = co_await client.list_design_systems_meta_for_workspace(project.workspace_id);
  } catch (...) {
    with_context("listing the workspace's design systems");
  }
  for (const auto& meta : listed) {
    if (meta.id != *id)
      continue;
    // An empty slug can't be used to locate a bundle, so a match without one leaves the loop and
    // ends in the same error as no match.
    if (meta.slug.empty())
      break;
    co_return meta.slug;
  }
  throw Error(fmt::format("the design system this project points at ({}) is not in this workspace.", *id));
}

json::Json report_json(const ProjectCheck& args, const std::string& project_id, const std::string& slug,
                       const RenderReport& report) {
  json::Json states = json::Json::array();
  // Keeps the report's order. `error` is null when the result carries none, whatever `ok` says, so
  // a reader should take the verdict from `ok`.
  for (const auto& result : report.results) {
    json::Json error = nullptr;
    if (result.error)
      error = {{"category", result.error->category},
               {"message", result.error->message},
               {"module", text_or_null(result.error->module)}};
    states.push_back({{"error", std::move(error)}, {"name", result.name}, {"ok", result.ok}, {"stateId", result.state_id}});
  }
  json::Json fatal = nullptr;
  if (report.fatal)
    fatal = {{"message", report.fatal->message}, {"module", text_or_null(report.fatal->module)}};
  return {{"designSystem", slug},
          {"durationMs", report.duration_ms},
          {"fatal", std::move(fatal)},
          {"outcome", report.ok ? "ok" : "failed"},
          {"project", args.project},
          {"projectId", project_id},
          {"states", std::move(states)}};
}

void print_report(const RenderReport& report) {
  // A bundle that failed to load goes to standard error, apart from the list of states that
  // follows on standard output.
  if (report.fatal) {
    std::string err = fmt::format("\nThe design system's bundle could not be loaded, so no state was rendered.\n  {}\n",
                                  report.fatal->message);
    if (report.fatal->module)
      err += fmt::format("  in {}\n", *report.fatal->module);
    print_err(err);
  }
  std::string out;
  std::size_t failed = 0;
  for (const auto& result : report.results) {
    if (result.ok) {
      out += fmt::format("  ok    {}\n", result.name);
      continue;
    }
    ++failed;
    // A failed result need not carry an error, hence the fallback text and the second test before
    // the module is read.
    out += fmt::format("  FAIL  {} — {}\n", result.name, result.error ? result.error->message : "render failed");
    if (result.error && result.error->module)
      out += fmt::format("        in {}\n", *result.error->module);
  }
  out += "\n";
  if (failed > 0)
    out += fmt::format("{} of {} state(s) failed to render.\n", failed, report.results.size());
  else
    out += fmt::format("{} state(s) rendered. Effects and layout are not covered — this is a server-side render, not "
                       "a browser.\n",
                       report.results.size());
  print_out(out);
}

asio::awaitable<RenderReport> render(const ProjectCheck& args, const ProjectOnDisk& project, const fs::path& bundle_js,
                                     std::string project_id) {
  std::vector<StateToCheck> states;
  // A state with no id is reported under its slug: id "" with slug `checkout` gives `checkout`, so
  // a result can still be matched to its state.
  for (const auto& state : project.states)
    states.push_back({.state_id = state.id.empty() ? state.slug : state.id, .name = state.name, .code = state.code});
  if (!args.json)
    print_err(fmt::format("→ rendering {} state(s) against {}…\n", states.size(), bundle_js.string()));
  // Comes before the bundle test, so a project without states passes even on a machine where the
  // design system was never built.
  if (states.empty())
    co_return RenderReport{.ok = true};
  // Thrown outside the try block below, so the catch-all there doesn't wrap this message a second
  // time.
  if (!has_metadata(bundle_js))
    throw Unavailable{
        fmt::format("no locally built bundle at {}. The check renders against the bundle on disk, so the design system "
                    "has to have been built on this machine — `vellumtide live build --wait`, or open the tray and let "
                    "it rebuild.",
                    bundle_js.string()),
        project_id};
  // The cancellation state can be read only with co_await, which C++ doesn't allow in a catch
  // handler. The exception is therefore kept here and sorted out after the handler.
  std::exception_ptr failure;
  try {
    render_check::Options options;
    options.compile_cache_root = auth::state_dir() / "node-compile-cache";
    // The await sits inside the try block so that a failure during the run, not just while setting
    // it up, lands in the handler.
    co_return co_await render_check::run_check(project.framework, bundle_js, std::move(states), std::move(options));
  } catch (...) {
    failure = std::current_exception();
  }
  // After an interrupt the original exception goes on unchanged, so that stop_at_interrupt deals
  // with it. Turning it into Unavailable would report Ctrl-C as a check that could not run, with
  // exit status 2.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
    std::rethrow_exception(failure);
  throw Unavailable{format_chain(failure), std::move(project_id)};
}

asio::awaitable<void> check(const ProjectCheck& args, const convex_client::ConvexHttpClient& client,
                            const convex_client::ProjectSummary& project) {
  // Reading the states touches the disk, so it goes through run_blocking instead of holding up the
  // coroutine's executor. The lambda has its own copy of the project.
  auto read = [project] { return read_project_folder(project); };
  const ProjectOnDisk on_disk = co_await runtime::run_blocking(std::move(read));

  std::string slug;
  try {
    slug = co_await resolve_design_system_slug(client, project, on_disk.folder);
  } catch (const std::exception& e) {
    // The folder has been read by now, so failures from here on carry the project id.
    throw Unavailable{format_chain(e), project.id};
  }
  auto locate = [workspace = project.workspace_id, slug] { return render_check::bundle_source::locate(workspace, slug); };
  const auto located = co_await runtime::run_blocking(std::move(locate));
  // locate answers with a variant: a string is the reason there is no bundle, and the other
  // alternative is the bundle itself. `bundle` below refers into `located`, which therefore has to
  // stay alive through the render.
  if (const auto* reason = std::get_if<std::string>(&located))
    throw Unavailable{*reason, project.id};
  const auto& bundle = std::get<render_check::bundle_source::LocalBundle>(located);

  const RenderReport report = co_await render(args, on_disk, bundle.bundle_js, project.id);
  if (args.json) {
    print_out(json_line(report_json(args, project.id, bundle.slug, report)));
  } else {
    print_report(report);
  }
  // Comes after the report is printed, because exit_with ends the command. Returning normally is
  // the passing case.
  if (!report.ok)
    exit_with(1);
}

asio::awaitable<void> cmd_project_check(ProjectCheck args) {
  auto client = signed_in_client();
  ClientListings listings(client);
  // An optional, because it is assigned inside the try block and used after it; the handler leaves
  // by exiting or rethrowing, so it is set by the time it is dereferenced.
  std::optional<convex_client::ProjectSummary> project;
  try {
    project = co_await resolve_project_summary(listings, args.project);
  } catch (const std::exception& e) {
    // An ExitRequest already holds its exit status, so it passes through untouched; otherwise it
    // would be reported as a project not found, with status 3.
    if (dynamic_cast<const ExitRequest*>(&e) != nullptr)
      throw;
    // The outermost layer alone: what was not found, not how the listing went.
    const std::string reason = e.what();
    if (args.json)
      exit_with_json({{"outcome", "not_found"}, {"project", args.project}, {"reason", reason}}, 3);
    print_err(reason + "\n");
    exit_with(3);
  }
  try {
    // Ctrl-C stops the wait, and with it the checker (killed and reaped
    // before the cancel completes): exit 130.
    co_await stop_at_interrupt(check(args, client, *project), "Stopped the render check.\n");
  } catch (const Unavailable& failure) {
    // Unavailable has no base class, so the std::exception handlers on the way up let it through
    // to here, the one place that turns it into output and an exit status.
    could_not_run(args, failure);
  }
}

}  // namespace

void register_project_check(Registry& registry) { registry.add<ProjectCheck>(cmd_project_check); }

}  // namespace vellumtide::cli
