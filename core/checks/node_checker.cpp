#include "core/checks/node_checker.hpp"

#include <csignal>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <type_traits>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/base/text.hpp"

namespace vellumtide::node_checker {

// Awaitable functions default it in the header: only a type without a
// destructor survives g++ 12's handling of such a default.
static_assert(std::is_trivially_destructible_v<Limits>);

namespace asio = boost::asio;

namespace {

void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

platform::Command command_for(const Invocation& invocation, std::string envelope) {
  platform::Command command(invocation.program);
  command.append_args(invocation.node_options);
  command.arg(invocation.script.string());
  command.append_args(invocation.script_args);
  if (invocation.environment) {
    command.clear_env = true;
    for (const auto& [name, value] : *invocation.environment)
      command.set_env(name, value);
  }
  command.stdin_mode = platform::Stdio::Pipe;
  command.stdin_bytes = std::move(envelope);
  command.stdout_mode = platform::Stdio::Pipe;
  command.stderr_mode = platform::Stdio::Pipe;
  return command;
}

}  // namespace

asio::awaitable<std::optional<RunResult>> run(Invocation invocation, std::string envelope, Limits limits) {
  ignore_sigpipe_once();
  const platform::Command command = command_for(invocation, std::move(envelope));
  platform::CaptureOptions capture;
  capture.max_bytes_per_stream = limits.max_output_bytes;
  capture.kill_at_once = true;
  capture.timeout_after_input = true;

  std::optional<platform::AsyncChild> child;
  try {
    child.emplace(platform::AsyncChild::spawn(co_await asio::this_coro::executor, command,
                                              platform::SpawnOptions{.new_process_group = true}, capture));
  } catch (...) {
    with_context("spawning `{} {}`", invocation.program, invocation.script.string());
  }

  std::optional<platform::Output> output;
  std::exception_ptr failure;
  try {
    output = co_await child->wait_with_output(limits.deadline);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      std::rethrow_exception(failure);
    try {
      std::rethrow_exception(failure);
    } catch (...) {
      with_context("awaiting {} output", invocation.name);
    }
  }
  if (!output)
    co_return std::nullopt;
  co_return RunResult{
      .status = output->status,
      .stdout_bytes = std::move(output->stdout_bytes),
      .stderr_bytes = std::move(output->stderr_bytes),
      .output_truncated = output->stdout_dropped > 0 || output->stderr_dropped > 0,
  };
}

void throw_if_checker_failed(const RunResult& run, std::string_view name) {
  // A checker's own text can be long or hold control characters: quoted as
  // an excerpt, so an error line stays bounded and safe to print.
  if (run.status.code == 2)
    throw Error(fmt::format("{} reported infra failure (exit 2): {}", name,
                            text::error_excerpt(text::trim(text::from_utf8_lossy(run.stderr_bytes)))));
}

std::string last_report_line(const RunResult& run, std::string_view name) {
  throw_if_checker_failed(run, name);
  if (!text::is_valid_utf8(run.stdout_bytes))
    throw Error(fmt::format("{} stdout was not utf-8", name));
  const std::vector<std::string_view> lines = text::lines(run.stdout_bytes);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (!text::trim(*it).empty())
      return std::string(*it);
  throw Error(fmt::format("{} produced no stdout (exit {}, stderr={})", name, platform::format_exit_code(run.status.code),
                          text::error_excerpt(text::from_utf8_lossy(run.stderr_bytes))));
}

asio::awaitable<std::string> run_for_whole_report(Invocation invocation, std::string envelope, Limits limits) {
  const std::string name = invocation.name;
  const auto result = co_await run(std::move(invocation), std::move(envelope), limits);
  if (!result)
    throw Error(deadline_message(name, limits.deadline));
  throw_if_checker_failed(*result, name);
  // A cut report is no report; quoting it would only carry the flood on.
  if (result->output_truncated)
    throw Error(fmt::format("{} printed more than its output limit", name));
  if (!text::is_valid_utf8(result->stdout_bytes))
    throw Error(fmt::format("{} stdout was not valid UTF-8", name));
  co_return std::string(text::trim(result->stdout_bytes));
}

std::vector<std::pair<std::string, std::string>> minimal_environment() {
  std::vector<std::pair<std::string, std::string>> env;
  for (const char* name : {"PATH", "HOME", "TMPDIR", "LANG"})
    if (const char* value = std::getenv(name); value != nullptr)
      env.emplace_back(name, value);
  return env;
}

std::string deadline_message(std::string_view name, std::chrono::steady_clock::duration deadline) {
  return fmt::format("{} exceeded {} deadline", name, platform::format_seconds(deadline));
}

}  // namespace vellumtide::node_checker
