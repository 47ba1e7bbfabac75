/*
 * Checks one state's source by running a Node script on it and reading back the findings it
 * prints. run_validator gets the script onto disk, waits for a permit, writes the source and the
 * design-system scope into a JSON envelope, runs the process and passes its result to read_output,
 * which parses the last report line through read_report_line. The permits are one semaphore shared
 * by the whole process unless a caller brings its own. Trouble with the run is thrown, so an empty
 * list means a check that ran and listed nothing.
 */
#include "core/checks/state_validator.hpp"

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "core/checks/embedded_scripts.hpp"
#include "core/checks/node_checker.hpp"
#include "core/node/embedded_node.hpp"
#include "core/runtime/semaphore.hpp"

namespace vellumtide::state_validator {
namespace asio = boost::asio;
namespace {

auto log() { return logging::get("vellumtide_sync_core::state_validator"); }

constexpr std::string_view kName = "state-validator";

// How much of an unreadable report line an error quotes.
constexpr std::size_t kQuotedReportChars = 400;

struct ClassName {
  ErrorClass error_class;
  std::string_view json;
};
// Read in both directions, by read_class and class_json_name, so a new ErrorClass needs a row
// here: without one its name is refused on reading and it is written as "parse".
constexpr ClassName kClassNames[] = {
    {ErrorClass::BannedIdentifier, "bannedIdentifier"},
    {ErrorClass::Parse, "parse"},
    {ErrorClass::UnresolvedIdentifier, "unresolvedIdentifier"},
    {ErrorClass::Runtime, "runtime"},
};

ErrorClass read_class(const json::Json& value) {
  const std::string name = json::as<std::string>(value);
  for (const ClassName& entry : kClassNames) {
    if (entry.json == name)
      return entry.error_class;
  }
  throw Error(fmt::format("unknown variant {}, expected one of `bannedIdentifier`, `parse`, "
                          "`unresolvedIdentifier`, `runtime`",
                          json::describe(value)));
}

// A finding is one line of a status file: a parse error of a long line
// once quoted all of it.
constexpr std::size_t kMaxMessageBytes = 4096;

// The fields are read in this order, so with several keys missing the error names the first: a
// finding without message and line fails on message. Only the message is capped.
StateError read_state_error(const json::Json& value) {
  const json::Json& object = json::expect_object(value, "StateError");
  return StateError{
      .message = text::capped(json::required<std::string>(object, "message"), kMaxMessageBytes),
      .identifier = json::optional<std::string>(object, "identifier"),
      .hint_title = json::optional<std::string>(object, "hintTitle"),
      .hint_suggestion = json::optional<std::string>(object, "hintSuggestion"),
      .line = json::required(object, "line", json::strict_integer<std::uint32_t>),
      .column = json::required(object, "column", json::strict_integer<std::uint32_t>),
      .error_class = json::required(object, "class", read_class),
  };
}

// The first `limit` characters of a UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
      continue;  // a continuation byte
    // The test comes at a lead byte, so the cut falls between characters: with limit 2, "aéb"
    // stops at b and returns the three bytes of "aé".
    if (chars++ == limit)
      return text.substr(0, i);
  }
  return text;
}

std::vector<StateError> read_output(const node_checker::RunResult& run) {
  // Cut output may have lost the report line, so it is refused. Exit code 2 passes, because there
  // the script reports its own failure, which says more than the truncation.
  if (run.output_truncated && run.status.code != 2)
    throw Error("state-validator printed more than its output limit");
  const std::string line = node_checker::last_report_line(run, kName);
  try {
    return read_report_line(line);
  } catch (...) {
    with_context("parsing state-validator stdout as JSON: {}", first_chars(line, kQuotedReportChars));
  }
}

std::size_t online_processors() {
  // sysconf gives -1 when the count is unknown. The result is at least 1, as a semaphore of zero
  // permits would let no run start.
  const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<std::size_t>(count) : 4;
}

}  // namespace

std::string_view class_json_name(ErrorClass error_class) {
  for (const ClassName& entry : kClassNames) {
    if (entry.error_class == error_class)
      return entry.json;
  }
  return "parse";
}

std::vector<StateError> read_report_line(std::string_view line) {
  const json::Json report = json::parse_strict(line);
  const json::Json& object = json::expect_object(report, "ValidationResultJson");
  // Only the presence and type of ok are checked; its value is dropped, so {"ok": false, "errors":
  // []} gives an empty list.
  json::required<bool>(object, "ok");
  return json::required(object, "errors", json::array_of(read_state_error));
}

std::string stdin_envelope(std::string_view code, const DesignSystemScope& scope, bool vue) {
  json::OrderedJson envelope;
  envelope["code"] = code;
  envelope["framework"] = vue ? "vue" : "react";
  envelope["scope"] = scope.scope;
  envelope["scopeNamespaces"] = scope.scope_namespaces;
  // Source text that is not UTF-8 cannot be sent as JSON; replacing the
  // bad bytes keeps the check going and its positions.
  return envelope.dump(-1, ' ', false, json::OrderedJson::error_handler_t::replace);
}

// The local static is built once even when threads arrive together, and the semaphore is never
// deleted, so no destructor runs at exit under a waiting run.
runtime::Semaphore& validator_permits() {
  static runtime::Semaphore* const permits = [] {
    const std::size_t count = online_processors();
    log()->debug("state validator capped at {} concurrent node processes", count);
    return new runtime::Semaphore(count);  // never closed: outlives every engine
  }();
  return *permits;
}

asio::awaitable<std::vector<StateError>> run_validator(std::string code, DesignSystemScope scope, bool vue,
                                                       RunOptions options) {
  const std::string_view text = options.script_text.empty()
                                    ? embedded_scripts::embedded_script(embedded_scripts::Script::StateValidator)
                                    : options.script_text;
  const std::filesystem::path script = co_await embedded_node::ensure_embedded_bundle(options.script_name, text);

  runtime::Semaphore& permits = options.permits != nullptr ? *options.permits : validator_permits();
  // Taken before the envelope is built, so queued runs hold just their source and scope, not a
  // second copy of them. The permit is a local, so it stays held until the coroutine ends, by
  // return or by throw.
  runtime::Semaphore::Permit permit = co_await permits.acquire();

  std::string envelope =
      context("building state-validator stdin envelope", [&] { return stdin_envelope(code, scope, vue); });
  // Clearing alone would keep the buffer allocated while Node runs.
  code.clear();
  code.shrink_to_fit();  // the envelope holds it now
  node_checker::Invocation invocation{
      .name = std::string(kName), .program = options.program, .script = script, .script_args = {"--stdin-json"}};
  invocation.environment = node_checker::minimal_environment();
  // The parse and the walk take about 100 MB per MB of source.
  invocation.sandbox = node_checker::Invocation::Sandbox{
      .readable = {}, .heap_mb = node_checker::heap_for_input(envelope.size(), 256, 128, 3072)};
  const std::optional<node_checker::RunResult> run =
      co_await node_checker::run(std::move(invocation), std::move(envelope),
                                 {.deadline = options.deadline, .max_output_bytes = options.max_output_bytes});
  if (!run)
    throw Error(node_checker::deadline_message(kName, options.deadline));
  co_return read_output(*run);
}

}  // namespace vellumtide::state_validator
