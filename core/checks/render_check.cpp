#include "core/checks/render_check.hpp"

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/checks/node_checker.hpp"
#include "core/checks/render_check_script.hpp"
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
