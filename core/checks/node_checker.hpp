#pragma once
// One run of an embedded Node checker script: `node [options] <script>
// [args]`, one JSON envelope on standard input, the report on standard
// output. The envelope is written while both outputs are drained (a checker
// that prints a lot before reading cannot deadlock us), standard input is
// closed, and only then does the deadline start. A run past its deadline,
// or abandoned by its caller (the awaiting task cancelled), gets SIGKILL and
// is reaped before the call returns.
//
// The child leads a process group of its own, which is killed after every
// run (after a normal exit too: what it started goes with it), and it dies
// with this process. SIGPIPE is ignored process-wide from the first run
// on: a checker that exits without reading its input must not end this
// process.
//
// A sandboxed checker (one that reads other people's code) also starts
// with Node's permission model where the running Node has it (reads of its
// script and the given folders only; no writes, child processes, workers
// or native addons), in a temporary folder of its own as HOME, TMPDIR and
// working folder, with a heap and an address-space bound.

#include <chrono>
#include <cstddef>
#include <cstdint>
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
  // Set: the run is sandboxed as above.
  struct Sandbox {
    std::vector<std::filesystem::path> readable;  // besides the script
    std::uint64_t heap_mb = 1024;                 // --max-old-space-size
  };
  std::optional<Sandbox> sandbox;
  // Set, for a sandboxed run on a Node with a compile cache (22.1 on): the
  // folder of this script's caches (one per heap limit, which Node keys
  // them by). Each is written by a run of the script
  // alone (`--warm-compile-cache`) the first time; each checker gets a copy
  // in its own folder, so nothing a checker runs can write what the next
  // one loads.
  std::optional<std::filesystem::path> compile_cache;
  // The report comes on descriptor 3, which only the script itself writes
  // to (RunResult::report_bytes); standard output is then the code's.
  bool report_on_fd3 = false;
};

// The Node flags that turn on the permission model for a Node of this
// version: "--permission" from 22.13 (and 23.5), "--experimental-permission"
// from 20 (with its warning silenced from 20.11), none before.
std::vector<std::string> permission_flags(std::string_view node_version);

// `sized_mb` for an input of `input_bytes`: `base_mb` plus `mb_per_mb` for
// each MiB of input, at most `cap_mb`.
std::uint64_t heap_for_input(std::size_t input_bytes, std::uint64_t base_mb, std::uint64_t mb_per_mb,
                             std::uint64_t cap_mb);

struct Limits {
  std::chrono::steady_clock::duration deadline = std::chrono::seconds(5);
  std::size_t max_output_bytes = std::size_t{64} << 20;  // per stream; the head is kept
};

// How the checker ended and what it printed, bytes as read.
struct RunResult {
  platform::ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
  std::string report_bytes;       // descriptor 3, with report_on_fd3
  bool output_truncated = false;  // a stream passed max_output_bytes
  std::optional<std::uint64_t> heap_mb;  // the sandbox's heap limit
};

// Why a checker that ended without a report ended, for its error: "ran out
// of memory (heap limit 1024 MB)" when Node said so, "was killed by signal
// 9 (SIGKILL)", or "exited with code 3".
std::string ending(const RunResult& run);

// Ended without a report it should have left: by a signal, out of memory,
// or with a code other than 0 and 1.
bool ended_abnormally(const RunResult& run);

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
//   no such line: "{name} {ending} before it reported" when it ended
//   abnormally, else "{name} produced no stdout (exit Some(n)|None, stderr={stderr})"
std::string last_report_line(const RunResult& run, std::string_view name);

// Runs a checker that prints its report as its whole output, and gives
// that output trimmed at both ends. Throws Error, besides what `run` throws:
//   the deadline passed: "{name} exceeded {seconds}s deadline" (the child killed)
//   exit code 2, whatever the output:
//     "{name} reported infra failure (exit 2): {stderr, trimmed}"
//   a stream passed max_output_bytes: "{name} printed more than its output limit"
//   no report and an abnormal end (or none on fd 3 at all):
//     "{name} {ending} before it reported"
//   "{name} stdout was not valid UTF-8" ("report" for a report on fd 3)
// With report_on_fd3 the report is descriptor 3's, else standard output's.
boost::asio::awaitable<std::string> run_for_whole_report(Invocation invocation, std::string envelope, Limits limits);

// PATH, HOME, TMPDIR and LANG as this process has them: what a checker
// needs, and nothing of this process's secrets (VELLUMTIDE_* tokens, or a
// variable that would switch on a checker's error reporting).
std::vector<std::pair<std::string, std::string>> minimal_environment();

// "{name} exceeded {seconds}s deadline"
std::string deadline_message(std::string_view name, std::chrono::steady_clock::duration deadline);

}  // namespace vellumtide::node_checker
