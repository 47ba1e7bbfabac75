#pragma once
// PATH for Node tools. Both programs start their tools by name, and a
// desktop app launched from the Dock inherits a bare PATH, so at start-up
// each extends its PATH once: the login shell's `node` folder, the usual
// Homebrew folders, nvm/fnm/volta/bun folders, then the old value. A program
// started from a shell or CI inherits the user's own PATH, whose Node is the
// one the user runs: that PATH then goes first.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vellumtide::macos_env {

struct Timings {
  std::chrono::milliseconds login_shell_timeout{10000};
};

// The environment the PATH is built from (each unset, or not valid UTF-8,
// as nullopt).
struct PathInputs {
  std::optional<std::string> shell;
  std::optional<std::string> home;
  std::optional<std::string> nvm_dir;
  std::optional<std::string> path;

  static PathInputs from_environment();
};

using LoginShellProbe = std::function<std::optional<std::filesystem::path>(const std::string& shell)>;

enum class PathOrder {
  LoginShellFirst,  // the desktop app: its inherited PATH is the launcher's
  InheritedFirst,   // the command line: its inherited PATH is the user's
};

// The new PATH value. Pure apart from the probe and reads of the version
// manager folders under HOME.
std::string build_tooling_path(const PathInputs& inputs, const LoginShellProbe& probe,
                               PathOrder order = PathOrder::LoginShellFirst);

// Runs `<shell> -lc "command -v node 2>/dev/null"` and answers the folder of
// the `node` it prints; none on any failure. A shell that does not answer
// in time is killed (with its group) and a warning logged.
std::optional<std::filesystem::path> login_shell_node_dir_with(const std::string& shell,
                                                               std::chrono::milliseconds timeout);

// nvm's default alias and installed versions (newest first), fnm's default.
std::vector<std::string> version_manager_node_dirs(const std::filesystem::path& home,
                                                   const std::optional<std::string>& nvm_dir);

// Once per process: builds the PATH and writes it into the environment.
// The desktop app calls it at start-up; the command-line program leaves it
// to the first Node tool command built (node_manager), so commands that
// start none never run the login shell.
void ensure_path_for_tooling(const Timings& timings = {}, PathOrder order = PathOrder::LoginShellFirst);

// The command-line program turns this on at start, with its inherited PATH
// first; node_manager then calls ensure_path_before_tool() before each Node
// tool command and each check of the running Node, so both see one PATH.
// Off (tests, other hosts of the library), the PATH stays as the process was
// given it.
void extend_path_before_first_tool();
void ensure_path_before_tool();

}  // namespace vellumtide::macos_env
