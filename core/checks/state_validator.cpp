#include "core/checks/state_validator.hpp"

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "core/node/embedded_node.hpp"
#include "core/platform/process.hpp"
#include "core/runtime/semaphore.hpp"
#include "core/runtime/task_group.hpp"

namespace vellumtide::state_validator {
namespace asio = boost::asio;
namespace {

auto log() { return logging::get("vellumtide_sync_core::state_validator"); }

// How much of an unreadable report line an error quotes.
constexpr std::size_t kQuotedReportChars = 400;

struct ClassName {
  ErrorClass error_class;
  std::string_view json;
};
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

StateError read_state_error(const json::Json& value) {
  const json::Json& object = json::expect_object(value, "StateError");
  return StateError{
      .message = json::required<std::string>(object, "message"),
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
    if (chars++ == limit)
      return text.substr(0, i);
  }
  return text;
}

// The report is the last line with something besides white space: the
// script may log before it and a stray newline may follow it.
std::optional<std::string_view> last_non_blank_line(std::string_view out) {
  std::optional<std::string_view> last;
  for (std::string_view line : text::lines(out)) {
    if (!text::trim(line).empty())
      last = line;
  }
  return last;
}

std::vector<StateError> read_output(const platform::Output& output) {
  if (output.status.code == 2) {
    throw Error(fmt::format("state-validator reported infra failure (exit 2): {}",
                            text::trim(text::from_utf8_lossy(output.stderr_bytes))));
  }
  if (output.stdout_dropped > 0)
    throw Error(fmt::format("state-validator printed more than {} bytes", output.stdout_bytes.size()));
  if (!text::is_valid_utf8(output.stdout_bytes))
    throw Error("state-validator stdout was not utf-8");
  const std::optional<std::string_view> line = last_non_blank_line(output.stdout_bytes);
  if (!line) {
    throw Error(fmt::format("state-validator produced no stdout (exit {}, stderr={})",
                            platform::format_exit_code(output.status.code),
                            text::from_utf8_lossy(output.stderr_bytes)));
  }
  try {
    return read_report_line(*line);
  } catch (...) {
    with_context("parsing state-validator stdout as JSON: {}", first_chars(*line, kQuotedReportChars));
  }
}

std::size_t online_processors() {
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
  if (options.script_text.empty())
    throw Error("the state validator script is not built into this program");
  const std::filesystem::path script =
      co_await embedded_node::ensure_embedded_bundle(options.script_name, options.script_text);

  runtime::Semaphore& permits = options.permits != nullptr ? *options.permits : validator_permits();
  runtime::Semaphore::Permit permit = co_await permits.acquire();

  platform::Command command(options.program);
  command.arg(script.string()).arg("--stdin-json");
  command.stdin_mode = platform::Stdio::Pipe;
  command.stdin_bytes = context("building state-validator stdin envelope", [&] { return stdin_envelope(code, scope, vue); });
  command.stdout_mode = platform::Stdio::Pipe;
  command.stderr_mode = platform::Stdio::Pipe;
  code.clear();
  code.shrink_to_fit();  // the envelope holds it now

  std::optional<platform::AsyncChild> child;
  try {
    // Its own group, so anything the script starts dies with it; no grace:
    // a checker past its deadline has nothing left to save.
    child.emplace(platform::AsyncChild::spawn(co_await asio::this_coro::executor, command,
                                              {.new_process_group = true},
                                              {.max_bytes_per_stream = options.max_output_bytes,
                                               .kill_grace = std::chrono::milliseconds(0)}));
  } catch (...) {
    with_context("spawning `{} {}`", options.program, script.string());
  }
  std::optional<platform::Output> output;
  try {
    output = co_await child->wait_with_output(options.deadline);
  } catch (const std::exception& e) {
    if (runtime::is_cancellation(e))
      throw;
    with_context("awaiting state-validator output");
  }
  if (!output)
    throw Error(fmt::format("state-validator exceeded {} deadline", platform::format_seconds(options.deadline)));
  co_return read_output(*output);
}

}  // namespace vellumtide::state_validator
