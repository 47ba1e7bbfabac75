#pragma once
// Runs the built `vellumtide` program as a user would: a temporary HOME, the
// fake backend on loopback, and the program's standard output, standard
// error and exit code.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::testing {

struct CliResult {
  int exit_code = -1;  // -1: ended by a signal or still running at the limit
  std::string out;
  std::string err;
};

// A started program whose standard output is read as it comes (or, with a
// terminal, whose terminal is read and typed into).
class CliProcess {
 public:
  CliProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
             bool terminal = false);
  ~CliProcess();
  CliProcess(const CliProcess&) = delete;
  CliProcess& operator=(const CliProcess&) = delete;

  // Reads output until it contains `text`; what was read so far. Throws
  // after `limit`.
  std::string read_until(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20));
  void type(const std::string& keys);
  // Sends `signal_number` to the program (SIGINT: what Ctrl-C sends).
  void signal(int signal_number);
  // Reads to the end and waits for the exit.
  CliResult finish(std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  pid_t pid_ = -1;
  int out_ = -1;  // standard output, or the terminal
  int err_ = -1;  // standard error (the terminal holds both)
  std::string out_text_;
};

// A temporary HOME and a fake backend for one test, with the environment the
// program runs in.
class CliEnv {
 public:
  CliEnv();

  FakeBackend& backend() { return backend_; }
  const std::filesystem::path& home() const { return home_.path(); }
  std::filesystem::path state_dir() const { return home() / ".vellumtide"; }
  // The environment of every run; tests add or override entries.
  std::map<std::string, std::string> env;

  // Writes cli-auth.json for a fresh session of the fake backend.
  void sign_in();
  // Replaces what the fake backend's directory functions serve.
  void seed(const json::Json& directory);
  json::Json directory();
  // Argument objects of the calls to `function_path`, oldest first.
  std::vector<json::Json> calls(const std::string& function_path);
  // Every function path called, oldest first.
  std::vector<std::string> called_paths();

  // Standard input is empty and not a terminal.
  CliResult run(const std::vector<std::string>& args);

 private:
  TempDir home_;
  FakeBackend backend_;
};

// The lines of a program's output (a line feed ends each; no empty last
// line), as `--json` commands print one record a line.
std::vector<std::string> out_lines(const std::string& out);

// Wall-clock milliseconds since the epoch, as the backend stamps rows.
inline double now_ms() {
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace vellumtide::testing
