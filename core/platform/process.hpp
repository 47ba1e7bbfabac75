#pragma once
// Child processes, started from an argument vector (never a shell string),
// optionally as the leader of a new process group, with their outputs
// captured up to a size bound.
//
// Two ways to wait: `run_sync` blocks the calling thread (short version
// probes), `AsyncChild` waits on the runtime through a pidfd and the pipes,
// so a wait is cancellable. A child that is dropped before it was reaped is
// sent SIGTERM (its group, when it leads one), SIGKILL after a grace, and is
// reaped in the background: no zombies, no orphaned tools.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/base/error.hpp"

namespace vellumtide::platform {

enum class Stdio { Null, Inherit, Pipe };

// A program to start and everything it starts with. Plain data; copyable.
struct Command {
  Command() = default;
  explicit Command(std::string program_name) : program(std::move(program_name)) {}

  // A name without "/" is looked up on the command's own PATH when `env`
  // sets one, else on the process's PATH.
  std::string program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> cwd;
  // Changes to the inherited environment, applied in order; a value of
  // nullopt removes the variable.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  // Start from an empty environment instead of the inherited one.
  bool clear_env = false;
  Stdio stdin_mode = Stdio::Null;
  std::optional<std::string> stdin_bytes;  // set: fed to the child, then closed
  Stdio stdout_mode = Stdio::Inherit;
  Stdio stderr_mode = Stdio::Inherit;

  Command& arg(std::string value) {
    args.push_back(std::move(value));
    return *this;
  }
  template <class Range>
  Command& append_args(const Range& values) {
    for (const auto& value : values)
      args.emplace_back(value);
    return *this;
  }
  Command& set_env(std::string name, std::string value) {
    env.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Command& remove_env(std::string name) {
    env.emplace_back(std::move(name), std::nullopt);
    return *this;
  }
  Command& current_dir(std::filesystem::path dir) {
    cwd = std::move(dir);
    return *this;
  }

  // The value the child will see for `name`: the last change, else the
  // process environment.
  std::optional<std::string> effective_env(std::string_view name) const;
  // "program arg arg" for logs and messages.
  std::string display() const;
};

// How a process ended: exactly one of code and signal is set.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
  bool success() const { return code == 0; }
  bool operator==(const ExitStatus&) const = default;
};

// "Some(1)" for an exit code, "None" for a process ended by a signal.
std::string format_exit_code(const std::optional<int>& code);
// "exit status: 1", or "signal: 9" for a process ended by a signal.
std::string format_exit_status(const ExitStatus& status);

// A process of a group, as a time-out names it.
struct GroupMember {
  pid_t pid = 0;
  std::string command;  // its arguments joined by spaces, escaped, cut to kGroupMemberCommandLimit
};
inline constexpr std::size_t kGroupMemberCommandLimit = 160;

struct Output {
  ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
  // Bytes dropped beyond the capture bound (the head is kept).
  std::size_t stdout_dropped = 0;
  std::size_t stderr_dropped = 0;
  // The child had reported its work done (CaptureOptions::finished) and was
  // ended after the finish grace; `status` is how it ended.
  bool ended_after_finish = false;
  // After a time-out: what of the child's group was still running when the
  // wait gave up, before the group was ended.
  std::vector<GroupMember> left_running;
};

// A failed start or wait. The message is the OS reason written as
// "No such file or directory (os error 2)", which callers match on.
class ProcessError : public Error {
 public:
  enum class Kind { NotFound, PermissionDenied, TimedOut, Other };
  ProcessError(Kind kind, int os_error, const std::string& message) : Error(message), kind_(kind), os_error_(os_error) {}
  static ProcessError from_errno(int os_error);
  Kind kind() const noexcept { return kind_; }
  int os_error() const noexcept { return os_error_; }

 private:
  Kind kind_;
  int os_error_;
};

struct SpawnOptions {
  bool new_process_group = false;  // the child leads a group whose id is its pid
  // The child gets SIGKILL when the thread that started it ends, and so when
  // this process ends however it ends (a killed parent takes its checkers).
  // Start such children from a thread that lives as long as they should.
  bool die_with_parent = false;
  // RLIMIT_AS of the child, in bytes.
  std::optional<std::uint64_t> address_space_limit;
  // Descriptors the child gets beyond 0-2, as {child's number, parent's fd};
  // the parent's stays open (its owner closes it once the child has it).
  std::vector<std::pair<int, int>> extra_fds;
};

struct CaptureOptions {
  std::size_t max_bytes_per_stream = std::size_t{64} << 20;
  // After a time-out's or an abandonment's SIGTERM, the group (or process)
  // gets SIGKILL when it has not ended within this grace.
  std::chrono::milliseconds kill_grace{5000};
  // SIGKILL at once instead of SIGTERM and the grace: for children that
  // hold nothing a wind-down could save (the embedded checkers).
  bool kill_at_once = false;
  // The time-out counts from when standard input has been written and
  // closed; the writing itself may take up to the same time-out.
  bool timeout_after_input = false;
  // Once the leader has exited, whatever is left of its group gets SIGKILL
  // (a group leader's children outlive it otherwise), before the outputs
  // are read to their end.
  bool end_group_at_exit = false;
  // For a tool whose work may be done before it exits (a config it loaded
  // started a server that keeps it alive): shown each new piece of standard
  // output with a little of what came before, it says whether the output
  // reports the work done. The child then has `finish_grace` to exit before
  // its group is ended as after a time-out, and the wait gives the output.
  std::function<bool(std::string_view stdout_tail)> finished;
  std::chrono::milliseconds finish_grace{3000};
};

// The processes of group `pgid` now, lowest pid first and at most `limit`,
// read from /proc (nothing where it cannot be read). Each command line is
// read to 4 KiB at most.
std::vector<GroupMember> group_members(pid_t pgid, std::size_t limit = 8);
// "node build.mjs (pid 12), sleep 30 (pid 13)", with ", …" when there were more.
std::string describe_members(const std::vector<GroupMember>& members, std::size_t limit = 8);

// Resolves `command.program` as a spawn would; throws ProcessError.
std::filesystem::path resolve_program(const Command& command);

// A child waited for on the runtime. Not thread-safe: one task owns it.
class AsyncChild {
 public:
  // Throws ProcessError when the program cannot be started.
  static AsyncChild spawn(boost::asio::any_io_executor executor, const Command& command, SpawnOptions options = {},
                          CaptureOptions capture = {});
  AsyncChild(AsyncChild&&) noexcept;
  AsyncChild& operator=(AsyncChild&&) noexcept;
  // Not reaped yet: SIGTERM, SIGKILL after the grace, reaped in the background.
  ~AsyncChild();

  pid_t pid() const;

  // Feeds standard input, reads the piped outputs to their end and waits for
  // the exit. With a time-out that passes first: SIGTERM to the group (or
  // process), its outputs read on while it winds down, SIGKILL after the
  // grace, and nullopt once it has ended and is reaped. Cancelling the
  // awaiting task ends the child the same way before the cancel completes.
  boost::asio::awaitable<std::optional<Output>> wait_with_output(
      std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt);

  // After wait_with_output gave nullopt: what the outputs held when the
  // child had ended (its status unset).
  Output take_partial_output();

 private:
  struct Impl;
  explicit AsyncChild(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct SyncRunOptions {
  std::optional<std::chrono::steady_clock::duration> timeout;
  // On time-out the process (or, with new_process_group, its group) gets
  // this signal; the call then reaps it and throws a TimedOut error.
  int timeout_signal = 9;  // SIGKILL
  bool new_process_group = false;
  std::size_t max_bytes_per_stream = std::size_t{64} << 20;
  // After the process has exited, its pipes are read on this long at most:
  // a background child may hold them open for good. The call then returns
  // what it read; with new_process_group, the group gets timeout_signal.
  std::chrono::milliseconds drain_after_exit{500};
};

// Starts the command and blocks the calling thread until it has exited and
// its piped outputs are read (see drain_after_exit). Throws ProcessError
// (start failure, time-out).
Output run_sync(const Command& command, const SyncRunOptions& options = {});

// Starts the command and lets it go: it runs in a session of its own (a
// double fork with setsid between), so it is never this process's child and
// nothing is left to reap, with /dev/null as its standard input and outputs
// whatever the command says. Returns once the program has been executed;
// throws ProcessError when it could not be (not found, not runnable, no
// process to be had).
void spawn_detached(const Command& command);

// "1s", "1.5s", "600s": whole or fractional seconds, no trailing zeros.
std::string format_seconds(std::chrono::steady_clock::duration duration);

}  // namespace vellumtide::platform
