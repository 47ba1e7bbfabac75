/*
 * Builds a command with a controlled home and environment, runs it to its end and packs the exit
 * code and captured output into a ProgramRun.
 */
#include "tests/support/program_run.hpp"

#include <chrono>

#include "core/platform/process.hpp"

namespace vellumtide::testing {

ProgramRun run_in_home(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::filesystem::path& home, std::initializer_list<const char*> removed,
                       const std::vector<std::pair<std::string, std::string>>& env) {
  platform::Command command(program.string());
  command.append_args(args);
  command.set_env("HOME", home.string());
  command.set_env("SHELL", "/bin/sh");
  command.current_dir(home);
  // Runs after HOME and SHELL are set and before env is applied, so a name in both lists ends up
  // with its value from env.
  for (const char* name : removed)
    command.remove_env(name);
  for (const auto& [name, value] : env)
    command.set_env(name, value);
  command.stdout_mode = platform::Stdio::Pipe;
  command.stderr_mode = platform::Stdio::Pipe;
  platform::Output output = platform::run_sync(command, {.timeout = std::chrono::seconds(60)});
  return {output.status.code.value_or(-1), output.stdout_bytes, output.stderr_bytes};
}

}  // namespace vellumtide::testing
