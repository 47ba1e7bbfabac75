#pragma once
// One run of an embedded Node checker script: `node [options] <script>
// [args]`, one JSON envelope on standard input, the report on standard
// output. The envelope is written while both outputs are drained (a checker
// that prints a lot before reading cannot deadlock us), standard input is
// closed, and only then does the deadline start. A run past its deadline,
// or abandoned by its caller (the awaiting task cancelled), gets SIGKILL and
// is reaped before the call returns.
//
// The child leads a process group of its own, so whatever it starts goes
// with it. SIGPIPE is ignored process-wide from the first run on: a checker
// that exits without reading its input must not end this process.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/platform/process.hpp"

namespace vellumtide::node_checker {

struct Invocation {
  std::string name;                         // the checker's name in errors
  std::string program = "node";             // looked up on PATH
  std::vector<std::string> node_options;    // before the script
  std::filesystem::path script;
  std::vector<std::string> script_args;     // after the script
  // Set: the child starts with exactly these variables (a checker that
  // loads outside code must not see the caller's secrets). Unset: the
  // caller's environment.
  std::optional<std::vector<std::pair<std::string, std::string>>> environment;
};

struct Limits {
  std::chrono::steady_clock::duration deadline = std::chrono::seconds(5);
  std::size_t max_output_bytes = std::size_t{64} << 20;  // per stream; the head is kept
};

// How the checker ended and what it printed, bytes as read.
struct RunResult {
  platform::ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool output_truncated = false;  // a stream passed max_output_bytes
};

// nullopt: the deadline passed and the child was killed. Throws when `node`
// cannot be started ("spawning `node {script}`: {OS reason}") or the wait
// fails ("awaiting {name} output"); a cancel is rethrown as it is.
boost::asio::awaitable<std::optional<RunResult>> run(Invocation invocation, std::string envelope, Limits limits = {});

// Throws "{name} reported infra failure (exit 2): {stderr, trimmed}" when
// the checker exited with 2, whatever it printed.
void throw_if_checker_failed(const RunResult& run, std::string_view name);

// The report of a checker that prints it as its last line: the last line of
// standard output that holds more than blanks, untrimmed. `name` is the
// checker's name in the errors, which are thrown as Error:
//   exit code 2, whatever the output:
//     "{name} reported infra failure (exit 2): {stderr, trimmed}"
//   "{name} stdout was not utf-8"
//   no such line: "{name} produced no stdout (exit Some(n)|None, stderr={stderr})"
std::string last_report_line(const RunResult& run, std::string_view name);

// Runs a checker that prints its report as its whole output, and gives
// that output trimmed at both ends. Throws Error, besides what `run` throws:
//   the deadline passed: "{name} exceeded {seconds}s deadline" (the child killed)
//   exit code 2, whatever the output:
//     "{name} reported infra failure (exit 2): {stderr, trimmed}"
//   a stream passed max_output_bytes: "{name} printed more than its output limit"
//   "{name} stdout was not valid UTF-8"
boost::asio::awaitable<std::string> run_for_whole_report(Invocation invocation, std::string envelope, Limits limits);

// PATH, HOME, TMPDIR and LANG as this process has them: what a checker
// needs, and nothing of this process's secrets (VELLUMTIDE_* tokens, or a
// variable that would switch on a checker's error reporting).
std::vector<std::pair<std::string, std::string>> minimal_environment();

// "{name} exceeded {seconds}s deadline"
std::string deadline_message(std::string_view name, std::chrono::steady_clock::duration deadline);

}  // namespace vellumtide::node_checker
