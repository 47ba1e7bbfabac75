#pragma once
// The render check: whether each state of a project renders against its
// design system's bundle as the live build left it on this machine, with no
// browser. `bundle_source::locate` (core/live_source/bundle_source.hpp)
// finds that bundle; `run_check` runs the embedded "render-check" script on
// it under Node and reads its report back.
//
// The script evaluates the bundle, which is the user's code, so it starts
// with the minimal environment of the other checkers. Its bundle lives in
// the library only the `vellumtide` program links
// (render_check_script.hpp): a program calling `run_check` links it too.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace vellumtide::render_check {

// One state to render: its id and name come back in its result.
struct StateToCheck {
  std::string state_id;
  std::string name;
  std::string code;  // a JSX expression, or a Vue single-file source
};

struct RenderError {
  std::string message;
  std::string category;  // "parse_error", "unknown_component", "missing_context", ...
  std::optional<std::string> module;  // where a bundle-evaluation error came from
};

struct StateRenderResult {
  std::string state_id;
  std::string name;
  bool ok = false;
  std::optional<RenderError> error;
};

// The bundle could not be read or loaded: no state was rendered.
struct RenderFatal {
  std::string message;
  std::optional<std::string> module;
};

struct RenderReport {
  bool ok = false;
  std::vector<StateRenderResult> results;
  std::optional<RenderFatal> fatal;
  std::uint64_t duration_ms = 0;
};

// The script's report: one JSON object; `ok`, `results` and `durationMs`
// default when absent, null in an optional field is absent, a key given
// twice or a missing required field fails the whole report. Throws Error.
RenderReport read_report(std::string_view text);

struct Options {
  std::chrono::steady_clock::duration deadline = std::chrono::seconds(120);
  std::optional<std::string> script_text;  // tests: a fake script; unset: the embedded one
  std::string program = "node";
  // Per stream: a report is a line per state, so this much is a bundle
  // printing without end; the output is cut there and the run fails.
  std::size_t max_output_bytes = std::size_t{32} << 20;
  // Set: where the script's compile caches are kept (the program's state
  // directory); a Node without one ignores it.
  std::optional<std::filesystem::path> compile_cache_root;
};

// Renders `states` against the bundle. A state that fails is a result, not
// an error; so is a bundle that cannot load (the report's `fatal`). Errors:
//   "spawning `node {script}`: …", "writing stdin to render-check: …",
//   "render-check exceeded 120s deadline" (the child killed),
//   "awaiting render-check output: …",
//   "render-check reported infra failure (exit 2): {stderr, trimmed}",
//   "render-check printed more than its output limit" (a stream was cut),
//   "render-check stdout was not valid UTF-8",
//   "parsing render-check output: {stdout, trimmed}: …".
// `options` is not defaulted: an awaited coroutine's defaulted parameter is
// destroyed twice under g++ 12.
boost::asio::awaitable<RenderReport> run_check(std::string framework, std::filesystem::path bundle_js,
                                               std::vector<StateToCheck> states, Options options);

}  // namespace vellumtide::render_check
