/*
 * Validates one design system's YAML with a Node script and its module loader, and shapes the
 * report for its readers. validate is the way in: it awaits run_validator, which unpacks both
 * scripts, sends a JSON envelope and gives the last report line to read_report. A report that says
 * not ok is still a ValidationResult; a run that fails becomes an InfraFailure, unless the caller
 * cancelled, when the exception goes on. into_status and human_summary then turn a result into a
 * status record or terminal text.
 */
#include "core/checks/validator.hpp"

#include <exception>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/base/build_settings.hpp"
#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/checks/embedded_scripts.hpp"
#include "core/checks/node_checker.hpp"
#include "core/node/embedded_node.hpp"

namespace vellumtide::validator {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json::Json;

namespace {

constexpr std::size_t kReportQuoteChars = 400;

// A check of shape alone: the values are discarded, and a missing key or wrong type throws.
void read_meta(const Json& meta) {
  const Json& o = json::expect_object(meta, "struct ValidationMetaJson");
  (void)json::required<std::string>(o, "validatorVersion");
  (void)json::required<double>(o, "durationMs");
  (void)json::required<double>(o, "yamlBytes");
}

// The first `count` characters (not bytes) of a UTF-8 line.
std::string_view head_chars(std::string_view line, std::size_t count) {
  std::size_t i = 0;
  // Each round takes one lead byte and then its continuation bytes, so the cut does not split a
  // character: count 2 on "aéb" ends at i = 3, after "aé".
  for (std::size_t chars = 0; i < line.size() && chars < count; ++chars) {
    ++i;
    while (i < line.size() && (static_cast<unsigned char>(line[i]) & 0xC0) == 0x80)
      ++i;
  }
  return line.substr(0, i);
}

// options is held by reference across the suspensions, which works because validate awaits this at
// once and keeps the object in its own frame.
asio::awaitable<ValidationResult> run_validator(std::string yaml, bool skip_bundle_fetch, const Options& options) {
  const std::string_view script =
      options.script_text ? std::string_view(*options.script_text)
                          : embedded_scripts::embedded_script(embedded_scripts::Script::Validator);
  const std::string_view loader =
      options.loader_text ? std::string_view(*options.loader_text)
                          : embedded_scripts::embedded_script(embedded_scripts::Script::ValidatorLoader);
  const fs::path script_path = co_await embedded_node::ensure_embedded_bundle("validator", script);
  const fs::path loader_path = co_await embedded_node::ensure_embedded_bundle("validator-loader", loader);

  std::string envelope;
  try {
    json::OrderedJson value = json::OrderedJson::object();
    value["skipBundleFetch"] = skip_bundle_fetch;
    value["yaml"] = std::move(yaml);
    // dump throws on text that is not UTF-8, so such YAML ends as a failure of the check and Node
    // is not started.
    envelope = value.dump();
  } catch (...) {
    with_context("building validator stdin envelope");
  }

  node_checker::Invocation invocation;
  invocation.name = "validator";
  invocation.program = options.program;
  // Node reads these flags only ahead of the script path; behind it they would be the script's own
  // arguments.
  invocation.node_options = {"--experimental-loader=" + loader_path.string(), "--no-warnings=ExperimentalWarning"};
  invocation.script = script_path;
  invocation.script_args = {"--stdin-json"};
  invocation.environment = node_checker::minimal_environment();

  std::optional<node_checker::RunResult> run =
      co_await node_checker::run(std::move(invocation), std::move(envelope), {.deadline = options.deadline});
  if (!run)
    throw Error(fmt::format("{} — {} slow or node hung", node_checker::deadline_message("validator", options.deadline),
                            build_settings::kEsmCdnHost));

  const std::string line = node_checker::last_report_line(*run, "validator");
  try {
    co_return read_report(line);
  } catch (...) {
    with_context("parsing validator stdout as JSON: {}", head_chars(line, kReportQuoteChars));
  }
}

}  // namespace

std::string_view source_text(ValidationResult::Source source) {
  switch (source) {
    case ValidationResult::Source::CliImport:
      return "cli-import";
    case ValidationResult::Source::DaemonWatcher:
      return "daemon-watcher";
    case ValidationResult::Source::DaemonHealth:
      return "daemon-health";
  }
  // Reached only by a value outside the enum; the switch has no default, so compilers can warn
  // about an enumerator left out.
  return "";
}

// Moves phase and errors out of the result, so call human_summary first if both are wanted.
convex_client::DesignSystemStatus ValidationResult::into_status(Source source, double checked_at_ms) && {
  convex_client::DesignSystemStatus status;
  status.ok = ok;
  status.phase = std::move(phase);
  status.errors = std::move(errors);
  status.checked_at = checked_at_ms;
  status.source = std::string(source_text(source));
  status.writer_version = std::string(build_settings::kVersion);
  return status;
}

std::string ValidationResult::human_summary() const {
  if (ok)
    return "Validation passed.";
  std::string out = fmt::format("Validation failed (phase: {}).\n", phase);
  for (const ValidationErrorJson& error : errors) {
    if (error.path.empty())
      out += fmt::format("  - {}\n", error.message);
    else
      out += fmt::format("  - {}: {}\n", error.path, error.message);
    if (error.hint_title)
      out += fmt::format("    Hint: {}\n", *error.hint_title);
    // A hint may span lines; each gets the same indent, so it stays under its finding.
    if (error.hint_suggestion)
      for (std::string_view line : text::lines(*error.hint_suggestion))
        out += fmt::format("    {}\n", line);
  }
  return out;
}

ValidationResult read_report(std::string_view line) {
  // The parser names the position, not the text: the caller quotes its head.
  const Json value = json::parse_strict(line, {.quote_input = false});
  const Json& o = json::expect_object(value, "struct ValidationResultJson");
  ValidationResult result{
      .ok = json::required<bool>(o, "ok"),
      .phase = json::required<std::string>(o, "phase"),
      .errors = json::required(o, "errors", json::array_of(convex_client::read_design_system_status_error)),
      .warnings = json::defaulted(o, "warnings", json::array_of(convex_client::read_design_system_status_error), {}),
  };
  // meta may be absent or null, but an object with a key missing fails the whole report, even when
  // ok is true.
  if (auto it = o.find("meta"); it != o.end() && !it->is_null()) {
    try {
      read_meta(*it);
    } catch (...) {
      with_context("field `meta`");
    }
  }
  return result;
}

asio::awaitable<Outcome> validate(std::string yaml, bool skip_bundle_fetch, Options options) {
  std::exception_ptr failure;
  try {
    co_return co_await run_validator(std::move(yaml), skip_bundle_fetch, options);
  } catch (...) {
    // co_await is not allowed inside a handler, so the exception is kept here and the cancellation
    // state is asked after the block.
    failure = std::current_exception();
  }
  // An abandoned run is the caller's cancel, not a finding about the check.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
    std::rethrow_exception(failure);
  co_return InfraFailure{format_chain(failure)};
}

}  // namespace vellumtide::validator
