#pragma once
// Runs one fixed command with administrator rights after the system's own
// authentication prompt: `pkexec` (polkit) with an argument vector. Nothing
// here goes through a shell; a caller that needs one names it in the vector
// with a fixed script and passes its paths as positional arguments, so no
// path is ever parsed as shell text. The program never sees a password.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace vellumtide::platform {

// The runner's program name, as messages name it.
std::string_view elevated_program();

struct ElevatedOk {};
// The user dismissed the prompt.
struct ElevatedCancelled {};
// The command, or the runner itself (not authorised), failed: its standard
// error, trimmed, at most 4 KiB.
struct ElevatedFailed {
  std::string message;
};
// The runner could not be started or waited for: the system's reason.
struct ElevatedCouldntRun {
  std::string error;
};
using ElevatedOutcome = std::variant<ElevatedOk, ElevatedCancelled, ElevatedFailed, ElevatedCouldntRun>;

// Starts the runner with `argv` in a process group of its own, its output
// discarded and its standard error kept up to 4 KiB, and waits for it on the
// runtime. Cancelling the wait ends the group.
boost::asio::awaitable<ElevatedOutcome> run_elevated(std::vector<std::string> argv);

}  // namespace vellumtide::platform
