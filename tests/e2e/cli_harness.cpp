/*
 * Starts the built program as a child process, collects what it prints, and gives each test its
 * own environment and fake backend. CliEnv::run passes the env map to a CliProcess and waits in
 * finish(). The constructor connects the child to a terminal or to two pipes; read_until() and
 * finish() both read through pump(), which sets a descriptor to -1 once it has closed it. finish()
 * comes last: it moves the collected output away and sets pid_ to -1 after the child is reaped, so
 * the destructor kills only a child that is still unreaped.
 */
#include "tests/e2e/cli_harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "core/base/text.hpp"
#include "tests/support/temp.hpp"

extern char** environ;

namespace vellumtide::testing {

namespace {

using Clock = std::chrono::steady_clock;

// The pointers refer to the strings' own buffers, so texts must outlive the result and stay
// unchanged. The null entry marks the end of the list for execve.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts)
    out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Reads what is available from the open descriptors in `fds` into `sinks`
// until `done` holds, every descriptor is at its end, or the deadline.
template <class Done>
void pump(std::vector<int*> fds, std::vector<std::string*> sinks, Clock::time_point deadline, Done done) {
  // done is tested before each wait, so text that was read earlier satisfies it without another
  // read.
  while (!done()) {
    std::vector<pollfd> polled;
    // Maps a polled entry back to its place in fds. If fds[0] is closed and fds[1] is open, polled
    // has one entry and which[0] is 1, so the bytes go to sinks[1].
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (*fds[i] >= 0) {
        polled.push_back({*fds[i], POLLIN, 0});
        which.push_back(i);
      }
    }
    if (polled.empty())
      return;
    // Worked out anew on each round, so a program that keeps printing cannot extend the limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
      throw std::runtime_error("timed out waiting for the program's output");
    int ready = ::poll(polled.data(), polled.size(), static_cast<int>(left));
    if (ready < 0 && errno == EINTR)
      continue;
    for (std::size_t k = 0; k < polled.size(); ++k) {
      // poll also reports hang-up and error without being asked, so testing for any event lets the
      // read below find the end of the output.
      if (polled[k].revents == 0)
        continue;
      char buffer[65536];
      ssize_t n = ::read(polled[k].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[which[k]]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(*fds[which[k]]);  // end of output (a terminal reports EIO)
        *fds[which[k]] = -1;
      }
    }
  }
}

}  // namespace

CliProcess::CliProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                       bool terminal) {
  std::vector<std::string> argv{VELLUMTIDE_CLI_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envp;
  for (const auto& [name, value] : env)
    envp.push_back(name + "=" + value);
  // Built before the fork, so the child has nothing left to allocate before execve.
  auto argv_ptrs = pointers(argv);
  auto envp_ptrs = pointers(envp);

  if (terminal) {
    // The terminal serves as the child's input, output and error together. out_ therefore carries
    // both streams, and err_ stays -1, which pump() skips.
    pid_ = ::forkpty(&out_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      ::execve(argv_ptrs[0], argv_ptrs.data(), envp_ptrs.data());
      ::_exit(127);
    }
    return;
  }
  int out_pipe[2], err_pipe[2];
  // Close-on-exec drops the original pipe ends in the started program. The copies made by dup2 do
  // not inherit the flag, so descriptors 1 and 2 stay open.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ == 0) {
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::execve(argv_ptrs[0], argv_ptrs.data(), envp_ptrs.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent's write ends are closed by now; if they stayed open, reading would never reach the
  // end of the output.
  out_ = out_pipe[0];
  err_ = err_pipe[0];
}

CliProcess::~CliProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (int fd : {out_, err_}) {
    if (fd >= 0)
      ::close(fd);
  }
}

std::string CliProcess::read_until(const std::string& text, std::chrono::milliseconds limit) {
  // Standard error is drained and dropped so that a full pipe cannot block the program. A later
  // finish() returns only the errors printed after this.
  std::string ignored;
  pump({&out_, &err_}, {&out_text_, &ignored}, Clock::now() + limit,
       [&] { return out_text_.find(text) != std::string::npos; });
  // pump() also returns when all output has ended, so the text has to be looked for again.
  if (out_text_.find(text) == std::string::npos)
    throw std::runtime_error("the program ended without printing " + text + "; it printed: " + out_text_);
  return out_text_;
}

void CliProcess::type(const std::string& keys) {
  // Works only with a terminal, where out_ can be written as well as read.
  if (::write(out_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
    throw std::runtime_error("typing into the terminal");
}

void CliProcess::signal(int signal_number) {
  // After finish() pid_ is -1, and kill with -1 would signal every process the user may signal.
  if (pid_ > 0)
    ::kill(pid_, signal_number);
}

CliResult CliProcess::finish(std::chrono::milliseconds limit) {
  CliResult result;
  pump({&out_, &err_}, {&out_text_, &result.err}, Clock::now() + limit, [] { return false; });
  result.out = std::move(out_text_);
  int status = 0;
  // The exit gets a limit of its own, because a program can close its output and keep running. On
  // timeout pid_ is kept, so the destructor still kills the child.
  auto deadline = Clock::now() + limit;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline)
      return result;
    ::usleep(1000);
  }
  pid_ = -1;
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

CliEnv::CliEnv() {
  // The child receives only this map, so nothing else from the test runner's environment reaches
  // it.
  env["HOME"] = home().string();
  env["PATH"] = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  env["NO_COLOR"] = "1";
  env["VITE_CONVEX_URL"] = backend_.url();
  if (const char* tmp = std::getenv("TMPDIR"))
    env["TMPDIR"] = tmp;
}

void CliEnv::sign_in() {
  json::Json session = backend_.session();
  json::OrderedJson record = {{"deploymentUrl", backend_.url()},
                              {"token", session.at("token")},
                              {"refreshToken", session.at("refreshToken")}};
  write_text(state_dir() / "cli-auth.json", record.dump(2));
}

void CliEnv::seed(const json::Json& directory) { backend_.control("POST", "/_control/directory", directory); }

json::Json CliEnv::directory() { return backend_.control("GET", "/_control/directory"); }

std::vector<json::Json> CliEnv::calls(const std::string& function_path) {
  std::vector<json::Json> out;
  // The logged body is JSON text inside the entry and needs a second parse; a body
  // {"args":[{"a":1}]} yields {"a":1}.
  for (const auto& entry : backend_.calls_to(function_path))
    out.push_back(json::Json::parse(entry.at("body").get<std::string>()).at("args")[0]);
  return out;
}

std::vector<std::string> CliEnv::called_paths() {
  std::vector<std::string> out;
  for (const auto& entry : backend_.log()) {
    if (entry.at("path").is_string())
      out.push_back(entry.at("path"));
  }
  return out;
}

std::vector<std::string> out_lines(const std::string& out) {
  std::vector<std::string> lines;
  for (std::string_view line : text::lines(out))
    lines.emplace_back(line);
  return lines;
}

CliResult CliEnv::run(const std::vector<std::string>& args) {
  CliProcess process(args, env);
  return process.finish();
}

}  // namespace vellumtide::testing
