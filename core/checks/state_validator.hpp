#pragma once
// One static check of one state's source by the embedded state-validator
// script under Node: the envelope it reads on standard input, the report
// line it prints, and the run with its deadline. Runs are capped
// process-wide by one permit semaphore, so many projects checking at once
// cannot start a Node process per state each.
//
// `run_validator` may be awaited from any task; the semaphore is safe from
// any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace vellumtide::runtime {
class Semaphore;
}

namespace vellumtide::state_validator {

// In the order findings are listed: banned first, runtime last.
enum class ErrorClass { BannedIdentifier, Parse, UnresolvedIdentifier, Runtime };

// "bannedIdentifier", "parse", "unresolvedIdentifier", "runtime".
std::string_view class_json_name(ErrorClass error_class);

// One finding of the script, or of a canvas (class Runtime).
struct StateError {
  std::string message;
  std::optional<std::string> identifier;
  std::optional<std::string> hint_title;
  std::optional<std::string> hint_suggestion;  // may hold several lines
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  ErrorClass error_class = ErrorClass::Parse;
  bool operator==(const StateError&) const = default;
};

// What a project's states may reference: every scope entry and namespace of
// the workspace's design systems, each list sorted by bytes, no repeats.
struct DesignSystemScope {
  std::vector<std::string> scope;
  std::vector<std::string> scope_namespaces;
  bool operator==(const DesignSystemScope&) const = default;
};

// The findings of one report line `{"ok": bool, "errors": [...]}`. Throws
// with the reader's reason ("missing field `line`", "duplicate field ...",
// an unknown class).
std::vector<StateError> read_report_line(std::string_view line);

// The standard input of one run: `code`, `framework`, `scope`,
// `scopeNamespaces`, in that order, on one line.
std::string stdin_envelope(std::string_view code, const DesignSystemScope& scope, bool vue);

// How a run is made. The defaults are the real thing; tests pass a script of
// their own, a short deadline or a semaphore of one permit.
struct RunOptions {
  std::string_view script_name = "state-validator";
  // Must stay alive until the run completes. Empty: the embedded script.
  std::string_view script_text;
  std::string program = "node";
  std::chrono::milliseconds deadline{5000};
  std::size_t max_output_bytes = std::size_t{8} << 20;  // per stream
  runtime::Semaphore* permits = nullptr;                // null: validator_permits()
};

// The process-wide cap on validator processes: the logical processors
// online, 4 when that is unknown. Created on first use, never closed.
runtime::Semaphore& validator_permits();

// Checks one state. A failure of the check itself throws: "spawning `node
// {script}`", "state-validator exceeded 5s deadline", "state-validator
// reported infra failure (exit 2): {stderr}", "state-validator produced no
// stdout (exit Some(0), stderr=...)", "state-validator stdout was not
// utf-8", "parsing state-validator stdout as JSON: {line, 400 characters at
// most}". The permit is held from before the start to the end of the run.
boost::asio::awaitable<std::vector<StateError>> run_validator(std::string code, DesignSystemScope scope, bool vue,
                                                              RunOptions options);

}  // namespace vellumtide::state_validator
