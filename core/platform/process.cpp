#include "core/platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "core/base/fs_util.hpp"
#include "core/base/text.hpp"
#include "core/runtime/notify.hpp"
#include "core/runtime/race.hpp"
#include "core/runtime/sleep.hpp"

extern char** environ;

namespace vellumtide::platform {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using fs_util::UniqueFd;

// ---------------------------------------------------------------------------
// Command

std::optional<std::string> Command::effective_env(std::string_view name) const {
  for (auto it = env.rbegin(); it != env.rend(); ++it)
    if (it->first == name)
      return it->second;
  if (clear_env)
    return std::nullopt;
  std::string key(name);
  if (const char* value = std::getenv(key.c_str()); value != nullptr)
    return std::string(value);
  return std::nullopt;
}

std::string Command::display() const {
  std::string out = program;
  for (const auto& a : args) {
    out += ' ';
    out += a;
  }
  return out;
}

std::string format_exit_code(const std::optional<int>& code) {
  return code ? fmt::format("Some({})", *code) : std::string("None");
}

std::string format_exit_status(const ExitStatus& status) {
  return status.code ? fmt::format("exit status: {}", *status.code)
                     : fmt::format("signal: {}", status.signal.value_or(0));
}

ProcessError ProcessError::from_errno(int os_error) {
  Kind kind = os_error == ENOENT                         ? Kind::NotFound
              : (os_error == EACCES || os_error == EPERM) ? Kind::PermissionDenied
                                                          : Kind::Other;
  return ProcessError(kind, os_error, fmt::format("{} (os error {})", std::strerror(os_error), os_error));
}

namespace {

// How many of a timed-out group's processes its error names.
constexpr std::size_t kLeftRunningShown = 8;

// At most `limit` bytes of a /proc file; empty when it cannot be read (the
// process may have gone meanwhile).
std::string read_proc_file(const fs::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return {};
  std::string out(limit, '\0');
  std::size_t got = 0;
  while (got < limit) {
    const ssize_t n = ::read(fd, out.data() + got, limit - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

}  // namespace

std::vector<GroupMember> group_members(pid_t pgid, std::size_t limit) {
  std::vector<GroupMember> members;
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name.size() > 9)
      continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    // "pid (comm) state ppid pgrp ...": comm may hold spaces and brackets,
    // so the fields count from its last ")".
    const std::string stat = read_proc_file(it->path() / "stat", 1024);
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos)
      continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    long ppid = 0, pgrp = 0;
    if (!(fields >> state >> ppid >> pgrp) || pgrp != pgid || state == "Z")
      continue;
    std::string command = read_proc_file(it->path() / "cmdline", 4096);
    while (!command.empty() && command.back() == '\0')
      command.pop_back();
    std::replace(command.begin(), command.end(), '\0', ' ');
    if (command.empty())
      command = "[" + stat.substr(stat.find('(') + 1, close - stat.find('(') - 1) + "]";
    members.push_back({pid, text::error_excerpt(text::one_line(command), kGroupMemberCommandLimit)});
  }
  std::sort(members.begin(), members.end(), [](const GroupMember& a, const GroupMember& b) { return a.pid < b.pid; });
  if (members.size() > limit)
    members.resize(limit);
  return members;
}

std::string describe_members(const std::vector<GroupMember>& members, std::size_t limit) {
  std::string out;
  for (std::size_t i = 0; i < members.size() && i < limit; ++i) {
    if (i > 0)
      out += ", ";
    out += fmt::format("{} (pid {})", members[i].command, members[i].pid);
  }
  if (members.size() > limit)
    out += ", …";
  return out;
}

std::string format_seconds(std::chrono::steady_clock::duration duration) {
  double seconds = std::chrono::duration<double>(duration).count();
  std::string text = fmt::format("{:.9f}", seconds);
  while (!text.empty() && text.back() == '0')
    text.pop_back();
  if (!text.empty() && text.back() == '.')
    text.pop_back();
  return text + "s";
}

// ---------------------------------------------------------------------------
// Spawning

namespace {

bool is_executable_file(const fs::path& path, int& error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return false;
  if (::access(path.c_str(), X_OK) != 0) {
    error = EACCES;  // found but not runnable: reported if nothing better turns up
    return false;
  }
  return true;
}

std::vector<std::string> child_environment(const Command& command) {
  std::vector<std::string> out;
  for (char** entry = environ; !command.clear_env && entry != nullptr && *entry != nullptr; ++entry)
    out.emplace_back(*entry);
  for (const auto& [name, value] : command.env) {
    std::string prefix = name + "=";
    std::erase_if(out, [&](const std::string& e) { return e.starts_with(prefix); });
    if (value)
      out.push_back(prefix + *value);
  }
  return out;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings)
    out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A command's argument and environment vectors as exec takes them, pointing
// into strings of their own: neither copied nor moved.
struct ExecArgs {
  explicit ExecArgs(const Command& command) : env_strings(child_environment(command)) {
    argv_strings.push_back(command.program);
    argv_strings.insert(argv_strings.end(), command.args.begin(), command.args.end());
    argv = c_strings(argv_strings);
    envp = c_strings(env_strings);
  }
  ExecArgs(const ExecArgs&) = delete;
  ExecArgs& operator=(const ExecArgs&) = delete;

  std::vector<std::string> argv_strings;
  std::vector<std::string> env_strings;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// The parent's ends of a freshly started child.
struct RawChild {
  pid_t pid = -1;
  bool group = false;
  UniqueFd pidfd;
  UniqueFd stdin_fd;  // a socket: writes to a closed reader fail with EPIPE, not SIGPIPE
  UniqueFd stdout_fd;
  UniqueFd stderr_fd;
};

class SpawnResources {
 public:
  SpawnResources() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnResources() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnResources(const SpawnResources&) = delete;
  SpawnResources& operator=(const SpawnResources&) = delete;
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

void check(int rc) {
  if (rc != 0)
    throw ProcessError::from_errno(rc);
}

}  // namespace

fs::path resolve_program(const Command& command) {
  const std::string& program = command.program;
  if (program.empty())
    throw ProcessError::from_errno(ENOENT);
  if (program.find('/') != std::string::npos)
    return program;
  std::string path = command.effective_env("PATH").value_or("/usr/bin:/bin");
  int error = ENOENT;
  for (std::string_view dir : text::split(path, ":")) {
    fs::path candidate = (dir.empty() ? fs::path(".") : fs::path(dir)) / program;
    if (is_executable_file(candidate, error))
      return candidate;
  }
  throw ProcessError::from_errno(error);
}

namespace {

// What the child does with its descriptors before exec, in order.
struct FdAction {
  enum class Kind { OpenNull, Dup } kind;
  int target;
  int source = -1;   // Dup: the parent's descriptor
  int flags = 0;     // OpenNull: O_RDONLY or O_WRONLY
};

// The pipe through which a forked child reports a failure before exec:
// close-on-exec, so a successful exec closes it with nothing sent.
struct ReportPipe {
  UniqueFd read;
  UniqueFd write;
};

ReportPipe report_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    throw ProcessError::from_errno(errno);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// In a forked child before exec: sends `error` back through the report
// pipe and ends the child. Async-signal-safe.
[[noreturn]] void report_and_exit(int report_fd, int error) {
  while (::write(report_fd, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// The errno the child reported; none once the pipe closed empty (its exec
// ran). Call with the parent's write end closed.
std::optional<int> reported_error(const ReportPipe& report) {
  int error = 0;
  ssize_t n;
  while ((n = ::read(report.read.get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof error))
    return error;
  return std::nullopt;
}

// In a forked child before exec: every signal at its default action and
// none blocked, as the program expects to start. Async-signal-safe.
void reset_signals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < 32; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP)
      ::sigaction(sig, &dfl, nullptr);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
}

// A child started by fork, for what posix_spawn cannot do (a death signal,
// a resource limit). Between fork and exec only async-signal-safe calls:
// everything is prepared before. A failure before exec is sent back as its
// errno through a close-on-exec pipe.
pid_t fork_exec(const fs::path& program, char* const* argv, char* const* envp, const std::vector<FdAction>& actions,
                const std::optional<fs::path>& cwd, const SpawnOptions& options) {
  ReportPipe report = report_pipe();
  const pid_t parent = ::getpid();
  rlimit address_space{};
  if (options.address_space_limit)
    address_space.rlim_cur = address_space.rlim_max = static_cast<rlim_t>(*options.address_space_limit);

  const pid_t pid = ::fork();
  if (pid < 0)
    throw ProcessError::from_errno(errno);
  if (pid == 0) {
    const auto fail = [&](int error) { report_and_exit(report.write.get(), error); };
    if (options.new_process_group && ::setpgid(0, 0) != 0)
      fail(errno);
    if (options.die_with_parent) {
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        fail(errno);
      if (::getppid() != parent)  // the parent ended before the signal was set
        ::_exit(127);
    }
    if (options.address_space_limit && ::setrlimit(RLIMIT_AS, &address_space) != 0)
      fail(errno);
    reset_signals();
    // Sources first moved above every target, so no dup2 overwrites a
    // source still to be used.
    int moved[16];
    const std::size_t count = std::min<std::size_t>(actions.size(), 16);
    for (std::size_t i = 0; i < count; ++i) {
      moved[i] = -1;
      if (actions[i].kind == FdAction::Kind::Dup) {
        moved[i] = ::fcntl(actions[i].source, F_DUPFD_CLOEXEC, 64);
        if (moved[i] < 0)
          fail(errno);
      }
    }
    for (std::size_t i = 0; i < count; ++i) {
      int fd = moved[i];
      if (actions[i].kind == FdAction::Kind::OpenNull) {
        fd = ::open("/dev/null", actions[i].flags | O_CLOEXEC);
        if (fd < 0)
          fail(errno);
      }
      // dup2 onto itself keeps close-on-exec: cleared by hand then.
      if (fd == actions[i].target ? ::fcntl(fd, F_SETFD, 0) < 0 : ::dup2(fd, actions[i].target) < 0)
        fail(errno);
    }
    if (cwd && ::chdir(cwd->c_str()) != 0)
      fail(errno);
    ::execve(program.c_str(), argv, envp);
    fail(errno);
  }
  report.write = UniqueFd();
  if (const std::optional<int> error = reported_error(report)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw ProcessError::from_errno(*error);
  }
  return pid;
}

RawChild spawn_raw(const Command& command, const SpawnOptions& options) {
  fs::path program = resolve_program(command);
  const bool new_group = options.new_process_group;
  const bool forked = options.die_with_parent || options.address_space_limit || !options.extra_fds.empty();
  if (options.extra_fds.size() > 13)
    throw ProcessError::from_errno(EMFILE);
  SpawnResources res;
  std::vector<UniqueFd> child_ends;  // closed in the parent once the child has them
  std::vector<FdAction> actions;

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t empty;
  sigemptyset(&empty);
  check(::posix_spawnattr_setsigmask(&res.attr_, &empty));
  // Ignored signals are inherited through exec: a parent that ignores
  // SIGPIPE must not hand that to a shell.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig = 1; sig < 32; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP)
      sigaddset(&defaults, sig);
  check(::posix_spawnattr_setsigdefault(&res.attr_, &defaults));
  if (new_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    check(::posix_spawnattr_setpgroup(&res.attr_, 0));
  }
  check(::posix_spawnattr_setflags(&res.attr_, flags));

  const auto dup_to = [&](int source, int target) {
    actions.push_back({.kind = FdAction::Kind::Dup, .target = target, .source = source});
    check(::posix_spawn_file_actions_adddup2(&res.actions_, source, target));
  };
  const auto null_to = [&](int target, int open_flags) {
    actions.push_back({.kind = FdAction::Kind::OpenNull, .target = target, .flags = open_flags});
    check(::posix_spawn_file_actions_addopen(&res.actions_, target, "/dev/null", open_flags, 0));
  };

  RawChild child;
  child.group = new_group;
  if (command.stdin_bytes) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
      throw ProcessError::from_errno(errno);
    child.stdin_fd = UniqueFd(fds[0]);
    child_ends.emplace_back(fds[1]);
    ::shutdown(fds[0], SHUT_RD);
    dup_to(fds[1], STDIN_FILENO);
  } else if (command.stdin_mode != Stdio::Inherit) {
    null_to(STDIN_FILENO, O_RDONLY);
  }

  auto output = [&](Stdio mode, int target) -> UniqueFd {
    if (mode == Stdio::Inherit)
      return UniqueFd();
    if (mode == Stdio::Null) {
      null_to(target, O_WRONLY);
      return UniqueFd();
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
      throw ProcessError::from_errno(errno);
    child_ends.emplace_back(fds[1]);
    dup_to(fds[1], target);
    return UniqueFd(fds[0]);
  };
  child.stdout_fd = output(command.stdout_mode, STDOUT_FILENO);
  child.stderr_fd = output(command.stderr_mode, STDERR_FILENO);
  for (const auto& [target, source] : options.extra_fds)
    dup_to(source, target);

  if (command.cwd && !forked)
    check(::posix_spawn_file_actions_addchdir_np(&res.actions_, command.cwd->c_str()));

  ExecArgs exec(command);

  pid_t pid = -1;
  if (forked)
    pid = fork_exec(program, exec.argv.data(), exec.envp.data(), actions, command.cwd, options);
  else
    check(::posix_spawn(&pid, program.c_str(), &res.actions_, &res.attr_, exec.argv.data(), exec.envp.data()));
  child.pid = pid;
  child.pidfd = UniqueFd(pidfd_open(pid));
  return child;
}

void signal_child(pid_t pid, bool group, int sig) {
  if (group)
    ::killpg(pid, sig);
  else
    ::kill(pid, sig);
}

ExitStatus to_exit_status(int status) {
  ExitStatus out;
  if (WIFEXITED(status))
    out.code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    out.signal = WTERMSIG(status);
  return out;
}

// Blocking reap, repeated when a signal interrupts it.
ExitStatus wait_blocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return {};
  }
  return to_exit_status(status);
}

// The exit status once the child has exited, without reaping it: the zombie
// keeps the pid, and with it the process-group id, reserved until we reap.
std::optional<ExitStatus> observe_exit(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return errno == ECHILD ? std::optional(ExitStatus{}) : std::nullopt;
  if (info.si_pid == 0)
    return std::nullopt;
  ExitStatus out;
  if (info.si_code == CLD_EXITED)
    out.code = info.si_status;
  else
    out.signal = info.si_status;
  return out;
}

void append_bounded(std::string& buffer, std::size_t& dropped, std::size_t limit, const char* data, std::size_t n) {
  std::size_t room = buffer.size() < limit ? limit - buffer.size() : 0;
  std::size_t take = std::min(room, n);
  buffer.append(data, take);
  dropped += n - take;
}

}  // namespace

// ---------------------------------------------------------------------------
// spawn_detached

void spawn_detached(const Command& command) {
  const fs::path program = resolve_program(command);
  ExecArgs exec(command);
  const char* cwd = command.cwd ? command.cwd->c_str() : nullptr;

  // The grandchild's exec closes the report pipe; a failure before it sends
  // its errno. Between fork and exec only async-signal-safe calls.
  ReportPipe report = report_pipe();
  const pid_t middle = ::fork();
  if (middle < 0)
    throw ProcessError::from_errno(errno);
  if (middle == 0) {
    const auto fail = [&](int error) { report_and_exit(report.write.get(), error); };
    if (::setsid() < 0)
      fail(errno);
    const pid_t grandchild = ::fork();
    if (grandchild < 0)
      fail(errno);
    if (grandchild > 0)
      ::_exit(0);  // the grandchild goes to init, which reaps it
    reset_signals();
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0)
      fail(errno);
    for (int target = 0; target < 3; ++target)
      if (::dup2(null, target) < 0)
        fail(errno);
    if (cwd != nullptr && ::chdir(cwd) != 0)
      fail(errno);
    ::execve(program.c_str(), exec.argv.data(), exec.envp.data());
    fail(errno);
  }
  report.write = UniqueFd();
  // The middle process exits at once; ECHILD only where SIGCHLD is ignored,
  // and then the kernel has reaped it.
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  if (const std::optional<int> error = reported_error(report))
    throw ProcessError::from_errno(*error);
}

// ---------------------------------------------------------------------------
// run_sync

Output run_sync(const Command& command, const SyncRunOptions& options) {
  RawChild child = spawn_raw(command, SpawnOptions{.new_process_group = options.new_process_group});
  const auto now = [] { return std::chrono::steady_clock::now(); };
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (options.timeout)
    deadline = now() + *options.timeout;
  Output out;
  std::string_view input = command.stdin_bytes ? std::string_view(*command.stdin_bytes) : std::string_view();
  if (child.stdin_fd && input.empty())
    child.stdin_fd = UniqueFd();
  // The leader is observed, not reaped, until the end: its zombie keeps the
  // group id from being reused while we may still signal the group.
  std::optional<ExitStatus> status;
  std::array<char, 65536> buffer;

  while (!status || child.stdout_fd || child.stderr_fd) {
    std::vector<pollfd> fds;
    if (child.stdin_fd)
      fds.push_back({child.stdin_fd.get(), POLLOUT, 0});
    if (child.stdout_fd)
      fds.push_back({child.stdout_fd.get(), POLLIN, 0});
    if (child.stderr_fd)
      fds.push_back({child.stderr_fd.get(), POLLIN, 0});
    if (!status && child.pidfd)
      fds.push_back({child.pidfd.get(), POLLIN, 0});

    int wait_ms = (!status && !child.pidfd) ? 25 : -1;  // no pidfd: poll the exit
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now());
      int left_ms = static_cast<int>(std::max<long long>(0, left.count()));
      wait_ms = wait_ms < 0 ? left_ms : std::min(wait_ms, left_ms);
    }
    int n = ::poll(fds.data(), fds.size(), wait_ms);
    if (n < 0 && errno != EINTR)
      throw ProcessError::from_errno(errno);

    for (const pollfd& p : fds) {
      if (p.revents == 0)
        continue;
      if (p.fd == child.stdin_fd.get()) {
        ssize_t w = ::send(p.fd, input.data(), input.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0)
          input.remove_prefix(static_cast<std::size_t>(w));
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || input.empty())
          child.stdin_fd = UniqueFd();  // done, or the child stopped reading
      } else if (p.fd == child.stdout_fd.get() || p.fd == child.stderr_fd.get()) {
        bool is_out = p.fd == child.stdout_fd.get();
        ssize_t r = ::read(p.fd, buffer.data(), buffer.size());
        if (r > 0) {
          if (is_out)
            append_bounded(out.stdout_bytes, out.stdout_dropped, options.max_bytes_per_stream, buffer.data(), r);
          else
            append_bounded(out.stderr_bytes, out.stderr_dropped, options.max_bytes_per_stream, buffer.data(), r);
        } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
          (is_out ? child.stdout_fd : child.stderr_fd) = UniqueFd();
        }
      }
    }
    if (!status) {
      status = observe_exit(child.pid);
      if (status) {
        // Something the leader started may hold the pipes for good: what it
        // writes soon is read, then the call returns what it has.
        const auto drained = now() + options.drain_after_exit;
        deadline = deadline ? std::min(*deadline, drained) : drained;
      }
    }

    if (deadline && now() >= deadline && (!status || child.stdout_fd || child.stderr_fd)) {
      // The group is ended on every time-out, and after an exit whose
      // leftovers hold the pipes when the call started the group.
      if (!status || child.group)
        signal_child(child.pid, child.group, options.timeout_signal);
      child.stdout_fd = UniqueFd();
      child.stderr_fd = UniqueFd();
      wait_blocking(child.pid);
      if (status) {
        out.status = *status;
        return out;
      }
      throw ProcessError(ProcessError::Kind::TimedOut, ETIMEDOUT,
                         fmt::format("`{}` did not exit within {}", command.program, format_seconds(*options.timeout)));
    }
  }
  wait_blocking(child.pid);
  out.status = *status;
  return out;
}

// ---------------------------------------------------------------------------
// AsyncChild

struct AsyncChild::Impl {
  asio::any_io_executor executor;
  RawChild raw;
  CaptureOptions capture;
  std::optional<std::string> input;
  std::optional<ExitStatus> status;  // observed; the zombie is kept until reaped
  bool reaped = false;
  Output output;
  bool finish_reported = false;  // CaptureOptions::finished said so
  runtime::Notify finish_seen;
  // The output pipes, open until their end is read: a cancelled read leaves
  // them open, so a group winding down after its SIGTERM can still print
  // (dying of EPIPE is no wind-down).
  std::optional<asio::posix::stream_descriptor> stdout_pipe;
  std::optional<asio::posix::stream_descriptor> stderr_pipe;

  ~Impl() {
    if (!reaped && raw.pid > 0)
      abandon();
  }

  void open_pipes() {
    if (raw.stdout_fd)
      stdout_pipe.emplace(executor, raw.stdout_fd.release());
    if (raw.stderr_fd)
      stderr_pipe.emplace(executor, raw.stderr_fd.release());
  }

  // SIGTERM now; SIGKILL to what is left once the leader has exited or the
  // grace has passed, whichever comes first; then reap. The zombie leader is
  // kept until after the SIGKILL, so its group id cannot have been reused.
  // For a child dropped unfinished; a wait that gives up uses end_group.
  void abandon() {
    signal_child(raw.pid, raw.group, capture.kill_at_once ? SIGKILL : SIGTERM);
    const auto grace = capture.kill_at_once ? std::chrono::milliseconds(0) : capture.kill_grace;
    asio::co_spawn(executor, reap_later(executor, raw.pid, raw.group, std::move(raw.pidfd), grace), asio::detached);
    reaped = true;  // handed over
  }

  static asio::awaitable<void> reap_later(asio::any_io_executor executor, pid_t pid, bool group, UniqueFd pidfd,
                                          std::chrono::milliseconds grace) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(executor, grace);
    try {
      // The first *success*: a wait for the exit that fails cannot tell it
      // has happened, so the grace runs out before the SIGKILL.
      co_await (await_exit(executor, pid, pidfd) || timer.async_wait(asio::use_awaitable));
    } catch (const std::exception&) {
    }
    signal_child(pid, group, SIGKILL);
    co_await await_exit(executor, pid, pidfd);
    wait_blocking(pid);
  }

  // Waits for the exit; the status. The child is not reaped.
  static asio::awaitable<ExitStatus> await_exit(asio::any_io_executor executor, pid_t pid, UniqueFd& pidfd) {
    if (pidfd) {
      asio::posix::stream_descriptor descriptor(executor, pidfd.get());
      struct Release {
        asio::posix::stream_descriptor& d;
        ~Release() { d.release(); }  // the fd stays owned by `pidfd`
      } release{descriptor};
      while (true) {
        if (auto status = observe_exit(pid))
          co_return *status;
        co_await descriptor.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
      }
    }
    asio::steady_timer timer(executor);
    while (true) {
      if (auto status = observe_exit(pid))
        co_return *status;
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

  asio::awaitable<void> feed_stdin() {
    if (!raw.stdin_fd)
      co_return;
    asio::local::stream_protocol::socket socket(executor, asio::local::stream_protocol(), raw.stdin_fd.release());
    if (input && !input->empty()) {
      // A child that exits without reading its input is not an error.
      co_await asio::async_write(socket, asio::buffer(*input), asio::as_tuple(asio::use_awaitable));
    }
    boost::system::error_code ignored;
    socket.shutdown(asio::socket_base::shutdown_send, ignored);
    socket.close(ignored);
  }

  // Reads to the end of the pipe, keeping what fits under the cap.
  asio::awaitable<void> drain(std::optional<asio::posix::stream_descriptor>& pipe, std::string& buffer,
                              std::size_t& dropped) {
    std::array<char, 65536> chunk;
    while (pipe) {
      auto [ec, n] = co_await pipe->async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      append_bounded(buffer, dropped, capture.max_bytes_per_stream, chunk.data(), n);
      if (&buffer == &output.stdout_bytes && capture.finished && !finish_reported && n > 0) {
        // The chunk with the bytes kept before it, so a report split across
        // two reads is seen whole; past the cap, the chunk alone.
        constexpr std::size_t kOverlap = 256;
        std::string_view tail(chunk.data(), n);
        if (dropped == 0) {
          tail = buffer;
          tail.remove_prefix(buffer.size() > n + kOverlap ? buffer.size() - n - kOverlap : 0);
        }
        if (capture.finished(tail)) {
          finish_reported = true;
          finish_seen.notify_one();
        }
      }
      if (ec == asio::error::eof)
        pipe.reset();
      else if (ec)
        throw boost::system::system_error(ec);
    }
  }

  asio::awaitable<void> wait_exit() {
    status = co_await await_exit(executor, raw.pid, raw.pidfd);
    // The leader is a zombie until reaped: its group id cannot be reused yet.
    if (capture.end_group_at_exit && raw.group)
      signal_child(raw.pid, true, SIGKILL);
  }

  // Both outputs read to their end and the leader exited.
  asio::awaitable<void> outputs_and_exit() {
    using namespace asio::experimental::awaitable_operators;
    co_await (drain(stdout_pipe, output.stdout_bytes, output.stdout_dropped) &&
              drain(stderr_pipe, output.stderr_bytes, output.stderr_dropped) && wait_exit());
  }

  asio::awaitable<void> run_to_end() {
    using namespace asio::experimental::awaitable_operators;
    co_await (feed_stdin() && outputs_and_exit());
  }

  // Ends once the output has reported the work done and the finish grace
  // has passed since, or at the time-out.
  asio::awaitable<void> finish_then_grace(std::optional<std::chrono::steady_clock::duration> timeout) {
    if (!timeout) {
      co_await finish_seen.notified();
    } else if (auto seen = co_await runtime::race(finish_seen.notified(), runtime::sleep_for(*timeout));
               seen.index() == 1) {
      co_return;
    }
    co_await runtime::sleep_for(capture.finish_grace);
  }

  // Ends when the time-out has passed after the input was written, or when
  // writing it took longer than the time-out.
  asio::awaitable<void> input_then_timeout(std::chrono::steady_clock::duration timeout) {
    if (auto fed = co_await runtime::race(feed_stdin(), runtime::sleep_for(timeout)); fed.index() == 1)
      co_return;
    co_await runtime::sleep_for(timeout);
  }

  // Returns once the group has ended: SIGTERM, the outputs read on (past the
  // cap, discarded) until the group has closed them and the leader has
  // exited or the grace has passed, SIGKILL to whatever is left, and a last
  // short wait for the pipes, which a process outside the group may hold.
  asio::awaitable<void> end_group() {
    using namespace asio::experimental::awaitable_operators;
    signal_child(raw.pid, raw.group, capture.kill_at_once ? SIGKILL : SIGTERM);
    const auto wind_down = [this](std::chrono::milliseconds limit) -> asio::awaitable<void> {
      asio::steady_timer timer(executor, limit);
      try {
        // The first *success*, as in reap_later: a failed read is no sign
        // that the group has ended.
        co_await (outputs_and_exit() || timer.async_wait(asio::use_awaitable));
      } catch (const std::exception&) {
      }
    };
    if (!capture.kill_at_once)
      co_await wind_down(capture.kill_grace);
    signal_child(raw.pid, raw.group, SIGKILL);
    co_await wind_down(std::chrono::milliseconds(500));
    stdout_pipe.reset();
    stderr_pipe.reset();
    wait_blocking(raw.pid);
    reaped = true;
  }
};

AsyncChild::AsyncChild(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AsyncChild::AsyncChild(AsyncChild&&) noexcept = default;
AsyncChild& AsyncChild::operator=(AsyncChild&&) noexcept = default;
AsyncChild::~AsyncChild() = default;

AsyncChild AsyncChild::spawn(asio::any_io_executor executor, const Command& command, SpawnOptions options,
                             CaptureOptions capture) {
  auto impl = std::make_unique<Impl>();
  impl->executor = std::move(executor);
  impl->capture = capture;
  impl->input = command.stdin_bytes;
  impl->raw = spawn_raw(command, options);
  impl->open_pipes();
  return AsyncChild(std::move(impl));
}

pid_t AsyncChild::pid() const { return impl_->raw.pid; }

Output AsyncChild::take_partial_output() { return std::exchange(impl_->output, Output{}); }

asio::awaitable<std::optional<Output>> AsyncChild::wait_with_output(
    std::optional<std::chrono::steady_clock::duration> timeout) {
  using namespace asio::experimental::awaitable_operators;
  Impl& impl = *impl_;
  bool finished = false;
  std::exception_ptr failure;  // a cancel, possibly wrapped by the parallel waits
  try {
    if (impl.capture.finished) {
      auto winner = co_await runtime::race(impl.run_to_end(), impl.finish_then_grace(timeout));
      finished = winner.index() == 0;
    } else if (!timeout) {
      co_await impl.run_to_end();
      finished = true;
    } else {
      // A failed read ends the wait now, not at the time-out.
      auto winner = impl.capture.timeout_after_input
                        ? co_await runtime::race(impl.outputs_and_exit(), impl.input_then_timeout(*timeout))
                        : co_await runtime::race(impl.run_to_end(), runtime::sleep_for(*timeout));
      finished = winner.index() == 0;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!finished) {
    // A time-out, a cancel or a failed wait returns only once the group has
    // ended, so what the caller does next (putting files back) cannot race
    // its late writes.
    if (failure) {
      // The wind-down runs apart, where no cancel reaches it. The task's
      // own cancellation state is left as it is: resetting it would forget
      // a cancel already received, and a caller that goes on to wait for
      // anything would then wait for a cancel that has come and gone.
      const bool throw_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
      co_await asio::this_coro::throw_if_cancelled(false);
      co_await asio::co_spawn(impl.executor, impl.end_group(),
                              asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
      co_await asio::this_coro::throw_if_cancelled(throw_if_cancelled);
      // A cancel reaches the caller as one, however the parallel waits
      // wrapped it.
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
      std::rethrow_exception(failure);
    }
    if (!impl.finish_reported && impl.raw.group)
      impl.output.left_running = group_members(impl.raw.pid, kLeftRunningShown + 1);
    co_await impl.end_group();
    if (impl.finish_reported) {
      Output out = std::exchange(impl.output, Output{});
      if (impl.status)
        out.status = *impl.status;
      out.ended_after_finish = true;
      co_return out;
    }
    co_return std::nullopt;
  }
  wait_blocking(impl.raw.pid);  // already exited: returns at once
  impl.reaped = true;
  impl.output.status = *impl.status;
  co_return std::move(impl.output);
}

}  // namespace vellumtide::platform
