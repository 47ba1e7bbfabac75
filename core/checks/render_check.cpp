#include "core/checks/render_check.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/base/fs_util.hpp"
#include "core/base/json.hpp"
#include "core/base/shown.hpp"
#include "core/base/text.hpp"
#include "core/checks/node_checker.hpp"
#include "core/checks/render_check_script.hpp"
#include "core/importer/scratch_dir.hpp"
#include "core/live_source/registry.hpp"
#include "core/live_source/sidecar.hpp"
#include "core/manifest/manifest.hpp"
#include "core/node/embedded_node.hpp"

namespace vellumtide::render_check {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json::Json;

namespace {

constexpr std::string_view kName = embedded_scripts::kRenderCheckName;

RenderError read_error(const Json& value) {
  const Json& o = json::expect_object(value, "struct RenderError");
  return {
      .message = json::required<std::string>(o, "message"),
      .category = json::required<std::string>(o, "category"),
      .module = json::optional<std::string>(o, "module"),
  };
}

StateRenderResult read_result(const Json& value) {
  const Json& o = json::expect_object(value, "struct StateRenderResult");
  return {
      .state_id = json::required<std::string>(o, "stateId"),
      .name = json::required<std::string>(o, "name"),
      .ok = json::required<bool>(o, "ok"),
      .error = json::optional(o, "error", read_error),
  };
}

RenderFatal read_fatal(const Json& value) {
  const Json& o = json::expect_object(value, "struct RenderFatal");
  return {.message = json::required<std::string>(o, "message"), .module = json::optional<std::string>(o, "module")};
}

std::string envelope_for(std::string framework, const fs::path& bundle_js, std::vector<StateToCheck> states) {
  try {
    Json list = Json::array();
    for (auto& state : states)
      list.push_back({{"code", std::move(state.code)}, {"name", std::move(state.name)}, {"stateId", std::move(state.state_id)}});
    Json value = {{"bundleJsPath", text::from_utf8_lossy(bundle_js.string())},
                  {"framework", std::move(framework)},
                  {"states", std::move(list)}};
    return value.dump();
  } catch (...) {
    with_context("building render-check stdin envelope");
  }
}

}  // namespace

RenderReport read_report(std::string_view text) {
  const Json value = json::parse_strict(text, {.quote_input = false});
  const Json& o = json::expect_object(value, "struct RenderReport");
  return {
      .ok = json::defaulted<bool>(o, "ok", false),
      .results = json::defaulted(o, "results", json::array_of(read_result), {}),
      .fatal = json::optional(o, "fatal", read_fatal),
      .duration_ms = json::defaulted(o, "durationMs", json::strict_integer<std::uint64_t>, std::uint64_t{0}),
  };
}

namespace bundle_source {

namespace registry = live_source::registry;
namespace sidecar = live_source::sidecar;

std::variant<LocalBundle, std::string> locate(std::string_view workspace_id, std::string_view slug) {
  std::vector<registry::RegistryEntry> entries;
  try {
    entries = registry::for_workspace(workspace_id);
  } catch (const std::exception& e) {
    return fmt::format("reading the local design-system registry: {}", format_chain(e));
  }
  const auto entry = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.slug == slug; });
  // A slug that is no folder name has no scratch folder of its own.
  if (entry == entries.end() || !fs_util::is_single_component(slug))
    return fmt::format(
        "design system `{}` is not registered on this machine, so there is no local build to render against. "
        "`vellumtide live register` points the daemon at its repo.",
        slug);
  const fs::path& repo = entry->repo_root;

  std::optional<sidecar::Sidecar> record;
  try {
    record = sidecar::read(repo);
  } catch (const std::exception& e) {
    return fmt::format("reading `.vellumtide/live.json` in {}: {}", repo.string(), format_chain(e));
  }
  if (!record)
    return fmt::format("no `.vellumtide/live.json` in {} — the repo is in the registry but not set up to build.",
                       repo.string());
  // The record's workspace id is not compared: the registry already chose.
  const auto& list = record->design_systems;
  const auto own = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.slug == slug; });
  if (own == list.end())
    return fmt::format("`.vellumtide/live.json` in {} does not carry an entry for `{}`.", repo.string(), slug);
  // The bundle found through the manifest is run: it must be the repository's.
  if (!sidecar::manifest_path_stays_inside(own->manifest_path))
    return fmt::format("`.vellumtide/live.json` in {} names a manifest outside the repository: {}", repo.string(),
                       text::shown(own->manifest_path));

  const fs::path manifest_path = repo / own->manifest_path;
  std::optional<std::string> install_cwd;
  try {
    install_cwd = live_source::manifest::load_manifest(manifest_path).install.install_cwd;
  } catch (const std::exception& e) {
    return fmt::format("loading manifest {}: {}", manifest_path.string(), format_chain(e));
  }
  const fs::path manifest_dir = manifest_path.has_parent_path() ? manifest_path.parent_path() : repo;
  const fs::path scratch = importer::bundler::scratch_dir_for(manifest_dir, install_cwd, slug,
                                                               importer::bundler::kLiveBuildFolder);
  return LocalBundle{.bundle_js = scratch / "dist" / "bundle.js", .slug = std::string(slug)};
}

}  // namespace bundle_source

asio::awaitable<RenderReport> run_check(std::string framework, fs::path bundle_js, std::vector<StateToCheck> states,
                                        Options options) {
  const std::string_view script =
      options.script_text ? std::string_view(*options.script_text) : embedded_scripts::render_check_script();
  const fs::path script_path = co_await embedded_node::ensure_embedded_bundle(kName, script);
  std::string envelope = envelope_for(std::move(framework), bundle_js, std::move(states));

  node_checker::Invocation invocation;
  invocation.name = std::string(kName);
  invocation.program = options.program;
  invocation.script = script_path;
  invocation.script_args = {"--stdin-json"};
  invocation.environment = node_checker::minimal_environment();
  const node_checker::Limits limits{.deadline = options.deadline, .max_output_bytes = options.max_output_bytes};
  const std::string output =
      co_await node_checker::run_for_whole_report(std::move(invocation), std::move(envelope), limits);
  try {
    co_return read_report(output);
  } catch (...) {
    // The whole output, escaped: a broken report is read by whoever fixes it.
    with_context("parsing render-check output: {}", text::error_excerpt(output, output.size() + 1));
  }
}

}  // namespace vellumtide::render_check
