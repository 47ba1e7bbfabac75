// Start-up of the checkers as the program runs them: the render check for 1
// and 30 states, and the static check for 33 states (one Node per state, as
// many at once as the permits allow), each best of 5. Three ways: as the
// runner started them before the sandbox (no permission model, no compile
// cache), sandboxed without the compile cache, and sandboxed with it (warmed
// once). Prints JSON.
//
//   checker_startup_bench [node]      (default: node on PATH)
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>
#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/checks/embedded_scripts.hpp"
#include "core/checks/node_checker.hpp"
#include "core/checks/render_check.hpp"
#include "core/checks/render_check_script.hpp"
#include "core/checks/state_validator.hpp"
#include "core/node/embedded_node.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/semaphore.hpp"
#include "core/runtime/task_group.hpp"

namespace {

using namespace vellumtide;
namespace fs = std::filesystem;
namespace asio = boost::asio;

// Takes the fastest round, which other load on the machine disturbs least. `fn` must block until
// its work is done, as rt.block_on does, or only the launch would be timed. With no rounds the
// result is the starting 1e18.
template <class Fn>
double best_ms(int rounds, Fn&& fn) {
  double best = 1e18;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// Each state has its own id, name and label, so no two carry the same code: state 2 is s2, "State
// 2" and label 2.
std::vector<render_check::StateToCheck> states(int count) {
  std::vector<render_check::StateToCheck> out;
  for (int i = 0; i < count; ++i)
    out.push_back({fmt::format("s{}", i), fmt::format("State {}", i), fmt::format("<Button>label {}</Button>", i)});
  return out;
}

// The runner as it was: the script on its own, no sandbox, no cache.
asio::awaitable<void> render_unsandboxed(std::string node, fs::path bundle, int count) {
  // Yields a path on disk for the embedded script, since Node is started here with a script file.
  const fs::path script = co_await embedded_node::ensure_embedded_bundle(embedded_scripts::kRenderCheckName,
                                                                         embedded_scripts::render_check_script());
  nlohmann::json list = nlohmann::json::array();
  // All states go into one list for a single process, so the 1 and 30 state figures differ by the
  // cost of the added states and not by more Node starts.
  for (const auto& s : states(count))
    list.push_back({{"code", s.code}, {"name", s.name}, {"stateId", s.state_id}});
  node_checker::Invocation invocation;
  invocation.name = "render-check";
  invocation.program = node;
  invocation.script = script;
  invocation.script_args = {"--stdin-json"};
  invocation.environment = node_checker::minimal_environment();
  invocation.report_on_fd3 = true;
  // Written out by hand because this way does not go through render_check::run_check; the keys
  // have to stay the ones the embedded script reads.
  const std::string envelope =
      nlohmann::json{{"bundleJsPath", bundle.string()}, {"framework", "react"}, {"reportKey", "k"}, {"states", list}}.dump();
  // One deadline covers the whole run, however many states it has.
  const node_checker::Limits limits{.deadline = std::chrono::seconds(120)};
  co_await node_checker::run_for_whole_report(std::move(invocation), envelope, limits);
}

// Button is the one component the generated states use and the test bundle exports.
state_validator::DesignSystemScope button_scope() {
  state_validator::DesignSystemScope scope;
  scope.scope.push_back("Button");
  return scope;
}

// Checks one state in one Node process. Both branches get the same code, scope and 60 second
// deadline, so the difference between their times comes from how the process is started and
// prepared.
asio::awaitable<void> validate_one(std::string node, int i, bool sandboxed) {
  const std::string code = fmt::format("<Button>label {}</Button>", i);
  if (sandboxed) {
    // Named: g++ 12 destroys a temporary in a co_await operand twice.
    state_validator::RunOptions options;
    options.program = node;
    options.deadline = std::chrono::seconds(60);
    co_await state_validator::run_validator(code, button_scope(), false, std::move(options));
    co_return;
  }
  // The runner as it was: the caller's environment, no sandbox.
  const std::string_view text = embedded_scripts::embedded_script(embedded_scripts::Script::StateValidator);
  const fs::path script = co_await embedded_node::ensure_embedded_bundle("state-validator", text);
  // Held until the coroutine ends, so the slot comes free only after the process has finished.
  // Dropping the permit earlier would let all 33 processes run at once and make the figure
  // incomparable.
  auto permit = co_await state_validator::validator_permits().acquire();
  node_checker::Invocation invocation{.name = "state-validator", .program = node, .script = script,
                                      .script_args = {"--stdin-json"}};
  // Uses the validator's own envelope builder, so the input format cannot drift from the real one.
  std::string envelope = state_validator::stdin_envelope(code, button_scope(), false);
  const node_checker::Limits limits{.deadline = std::chrono::seconds(60)};
  co_await node_checker::run(std::move(invocation), std::move(envelope), limits);
}

// Spawns every check at once and returns when the last is done. The group sets no limit of its
// own: how many run together is decided by the permits. Each task takes its own copy of `node`, so
// none depends on this frame's string.
asio::awaitable<void> validate_all(std::string node, int count, bool sandboxed) {
  runtime::TaskGroup group(co_await asio::this_coro::executor);
  for (int i = 0; i < count; ++i)
    group.spawn(validate_one(node, i, sandboxed));
  co_await group.wait();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string node = argc > 1 ? argv[1] : "node";
  // The process id keeps two benchmark runs at the same time out of each other's files.
  const fs::path work = fs::temp_directory_path() / fmt::format("vt-checker-bench-{}", ::getpid());
  const fs::path bundle = work / "dist" / "bundle.js";
  fs::create_directories(bundle.parent_path());
  // A minimal module that exports the Button the states render, so the time measured is mostly
  // start-up and not bundle loading.
  std::FILE* file = std::fopen(bundle.c_str(), "w");
  std::fputs("import { jsx } from 'react/jsx-runtime';\nexport const Button = (props) => jsx('button', props);\n", file);
  std::fclose(file);
  runtime::Runtime rt(4);
  const int rounds = 5;

  // The options are built anew for each call because run_check takes them by move. Without `cache`
  // the root stays unset; with it, every call shares one directory, which is how the untimed first
  // call below benefits the timed ones.
  auto sandboxed = [&](int count, bool cache) {
    render_check::Options options;
    options.program = node;
    if (cache)
      options.compile_cache_root = work / "compile-cache";
    const auto report = rt.block_on(render_check::run_check("react", bundle, states(count), std::move(options)));
    if (!report.ok)
      std::fprintf(stderr, "render check failed\n");
  };
  sandboxed(1, true);  // warms the cache
  std::string out = "{";
  // Each pass appends one object and a trailing comma, which is valid only because the static
  // check's object always follows. For 30 states the key is render_30_states_ms.
  for (int count : {1, 30}) {
    const double before = best_ms(rounds, [&] { rt.block_on(render_unsandboxed(node, bundle, count)); });
    const double plain = best_ms(rounds, [&] { sandboxed(count, false); });
    const double cached = best_ms(rounds, [&] { sandboxed(count, true); });
    out += fmt::format("\"render_{}_states_ms\": {{\"unsandboxed\": {:.0f}, \"sandboxed\": {:.0f}, "
                       "\"sandboxed_compile_cache\": {:.0f}}}, ",
                       count, before, plain, cached);
  }
  const double unsandboxed = best_ms(rounds, [&] { rt.block_on(validate_all(node, 33, false)); });
  const double validate = best_ms(rounds, [&] { rt.block_on(validate_all(node, 33, true)); });
  // Adds the last entries and closes the outer brace opened at the start. The permits are read
  // after both groups were waited for, when none of these checks holds one, so the number is the
  // full limit.
  out += fmt::format("\"static_check_33_states_ms\": {{\"unsandboxed\": {:.0f}, \"sandboxed\": {:.0f}}}, "
                     "\"permits\": {}}}",
                     unsandboxed, validate, state_validator::validator_permits().available());
  std::puts(out.c_str());
  // Takes the compile cache along with the bundle, so the next run warms its own.
  fs::remove_all(work);
  return 0;
}
