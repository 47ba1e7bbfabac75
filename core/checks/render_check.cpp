#include "core/checks/render_check.hpp"

#include <fmt/format.h>

#include "core/base/crypto.hpp"
#include "core/base/encoding.hpp"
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
// A message is one line of a report: a state's parse error once quoted the
// whole megabyte-long line it failed on.
constexpr std::size_t kMaxMessageBytes = 4096;

RenderError read_error(const Json& value) {
  const Json& o = json::expect_object(value, "struct RenderError");
  return {
      .message = text::capped(json::required<std::string>(o, "message"), kMaxMessageBytes),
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
  return {.message = text::capped(json::required<std::string>(o, "message"), kMaxMessageBytes),
          .module = json::optional<std::string>(o, "module")};
}

// 1 GB and 64 MB for each MB of bundle and states, in steps of 512 MB:
// each step has a compile cache of its own (Node keys it by the heap limit).
std::uint64_t heap_mb(std::size_t input_bytes) {
  return (node_checker::heap_for_input(input_bytes, 1024, 64, 4096) + 511) / 512 * 512;
}

// The script shares the deadline out among the bundle and the states; what
// it keeps back covers its start and the report.
std::uint64_t time_budget_ms(std::chrono::steady_clock::duration deadline) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline).count()) * 4 / 5;
}

std::string envelope_for(std::string framework, const fs::path& bundle_js, std::vector<StateToCheck> states,
                         const std::string& key, std::uint64_t budget_ms) {
  try {
    Json list = Json::array();
    for (auto& state : states)
      list.push_back({{"code", std::move(state.code)}, {"name", std::move(state.name)}, {"stateId", std::move(state.state_id)}});
    Json value = {{"bundleJsPath", text::from_utf8_lossy(bundle_js.string())},
                  {"framework", std::move(framework)},
                  {"reportKey", key},
                  {"states", std::move(list)},
                  {"timeBudgetMs", budget_ms}};
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (...) {
    with_context("building render-check stdin envelope");
  }
}

// Only a report of this run counts: its key, and a result for each state
// sent, in order, by id.
void check_report_is_this_runs(const Json& value, const std::string& key, const std::vector<std::string>& sent,
                               const RenderReport& report) {
  const Json* given = value.is_object() && value.contains("key") ? &value["key"] : nullptr;
  if (given == nullptr || !given->is_string() || given->get<std::string>() != key)
    throw Error("render-check's report does not carry this run's key: it was not written by the check");
  if (report.results.size() != sent.size())
    throw Error(fmt::format("render-check's report names {} state(s), not the {} sent", report.results.size(),
                            sent.size()));
  for (std::size_t i = 0; i < sent.size(); ++i)
    if (report.results[i].state_id != sent[i])
      throw Error(fmt::format("render-check's report names state {} where {} was sent",
                              text::error_excerpt(report.results[i].state_id, 200), text::error_excerpt(sent[i], 200)));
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
  // The checker runs in a folder of its own: a relative path would lead elsewhere.
  std::error_code absolute_error;
  if (const fs::path absolute = fs::absolute(bundle_js, absolute_error); !absolute_error)
    bundle_js = absolute;
  std::vector<std::string> sent;
  for (const auto& state : states)
    sent.push_back(state.state_id);
  const std::string key = encoding::hex_encode(crypto::random_bytes(16));
  std::string envelope =
      envelope_for(std::move(framework), bundle_js, std::move(states), key, time_budget_ms(options.deadline));

  std::error_code ec;
  const auto bundle_bytes = fs::file_size(bundle_js, ec);
  node_checker::Invocation invocation;
  invocation.name = std::string(kName);
  invocation.program = options.program;
  invocation.script = script_path;
  invocation.script_args = {"--stdin-json"};
  invocation.environment = node_checker::minimal_environment();
  invocation.report_on_fd3 = true;
  if (options.compile_cache_root)
    invocation.compile_cache = *options.compile_cache_root / script_path.stem();
  // The bundle's folder holds its chunks and source maps.
  invocation.sandbox = node_checker::Invocation::Sandbox{
      .readable = {bundle_js.parent_path()},
      .heap_mb = heap_mb(envelope.size() + (ec ? 0 : bundle_bytes))};
  const node_checker::Limits limits{.deadline = options.deadline, .max_output_bytes = options.max_output_bytes};
  const std::string output =
      co_await node_checker::run_for_whole_report(std::move(invocation), std::move(envelope), limits);
  RenderReport report;
  Json value;
  try {
    value = json::parse_strict(output, {.quote_input = false});
    report = read_report(output);
  } catch (...) {
    // The whole output, escaped: a broken report is read by whoever fixes it.
    with_context("parsing render-check output: {}", text::error_excerpt(output, output.size() + 1));
  }
  check_report_is_this_runs(value, key, sent, report);
  co_return report;
}

}  // namespace vellumtide::render_check
