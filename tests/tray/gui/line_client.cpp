/*
 * Spawns a child with pipes on its standard input and output and lets the caller talk to it line
 * by line. A reader thread splits the output into lines with their arrival times and wakes the
 * waiting callers; the lines, the times, the raw output and the closed flag are shared under one
 * mutex. The process id and exit state are not under it, as the reader never touches them.
 * Shutdown runs in a fixed order: close the input, wait, kill if needed, reap, then join the
 * reader.
 */
#include "tests/tray/gui/line_client.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

extern char** environ;

namespace vellumtide::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> child_environment(const fs::path& home, const std::vector<std::string_view>& dropped) {
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Left out rather than overridden later: with two entries of one name, getenv commonly finds
    // the first, which would be the inherited one.
    if (entry.starts_with("HOME=") || entry.starts_with("XDG_RUNTIME_DIR=") ||
        std::any_of(dropped.begin(), dropped.end(), [&](std::string_view d) { return entry.starts_with(d); }))
      continue;
    env.emplace_back(entry);
  }
  env.push_back("HOME=" + home.string());
  env.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
  env.push_back("WEBKIT_DISABLE_COMPOSITING_MODE=1");
  return env;
}

void set_entries(std::vector<std::string>& env, const std::vector<std::string>& extra) {
  for (const std::string& entry : extra) {
    // The name keeps its '=', so "VT_A=1" looks for "VT_A=" and leaves "VT_AB=2" alone. Each entry
    // must therefore contain one.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    auto same = std::find_if(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(name); });
    if (same != env.end())
      *same = entry;
    else
      env.push_back(entry);
  }
}

LineClient::LineClient(const fs::path& program, std::vector<std::string> env, Options options)
    : options_(std::move(options)) {
  // These pointers lead into the strings of `env`, which must stay unchanged until the spawn has
  // returned.
  std::vector<char*> envp;
  for (auto& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  // Close-on-exec keeps the child from inheriting the spare pipe ends; a copy of its own input's
  // write end would keep it from ever seeing end of input. The dup2 copies on 0 and 1 do not carry
  // the flag. Standard error stays the parent's.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  // Taken before the spawn, so times measured from it include starting the process.
  started_ = std::chrono::steady_clock::now();
  const int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // The child's two ends are closed here by now, whether or not the spawn worked; holding on to
  // the output's write end would keep the reader from seeing end of file.
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    throw std::runtime_error("spawning " + path);
  }
  stdin_ = in[1];
  // Started after the last throw above, since destroying a joinable thread ends the program.
  reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
}

LineClient::~LineClient() {
  ::close(stdin_);
  // With a grace of 0 the child is checked once and then killed. A child already reaped returns
  // its stored status, so its old process id is not signalled.
  if (wait_exit(options_.exit_grace) == -1)
    ::kill(pid_, SIGKILL);
  wait_exit(10s);
  reader_.join();
}

void LineClient::send(const std::string& line) {
  const std::string text = line + "\n";
  if (::write(stdin_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    throw std::runtime_error("writing to the child");
}

std::string LineClient::wait_for(std::string_view prefix, std::size_t from) {
  return wait_for(prefix, from, options_.line_wait);
}

std::string LineClient::wait_for(std::string_view prefix, std::size_t from, std::chrono::seconds wait) {
  std::unique_lock lock(mutex_);
  std::string found;
  // Lines are searched before the closed flag is looked at, so an answer written just before the
  // child ended is still found.
  changed_.wait_for(lock, wait, [&] {
    for (std::size_t i = from; i < lines_.size(); ++i) {
      if (lines_[i].starts_with(prefix)) {
        found = lines_[i];
        return true;
      }
    }
    return closed_;
  });
  return found;
}

std::string LineClient::ask(const std::string& request, std::string_view prefix) {
  // Counted before sending, so an earlier answer with the same prefix, such as a previous "visible
  // yes", is not taken for this one.
  const std::size_t from = count();
  send(request);
  return wait_for(prefix, from, options_.ask_wait);
}

std::vector<std::string> LineClient::lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::size_t LineClient::count() {
  std::lock_guard lock(mutex_);
  return lines_.size();
}

std::string LineClient::output() {
  std::lock_guard lock(mutex_);
  return all_;
}

std::chrono::steady_clock::time_point LineClient::arrival(std::size_t index) {
  std::lock_guard lock(mutex_);
  return arrivals_.at(index);
}

std::chrono::steady_clock::time_point LineClient::arrival(std::string_view prefix) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].starts_with(prefix))
      return arrivals_[i];
  }
  return started_;
}

void LineClient::terminate() { ::kill(pid_, SIGTERM); }

// May reap the child as a side effect; wait_exit keeps the status for later calls.
bool LineClient::alive() { return !exited_ && wait_exit(0ms) == -1; }

int LineClient::wait_exit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!exited_) {
    // A child can be reaped only once, so the result is stored and later calls skip the loop. A
    // child killed by SIGKILL (9) gives 137.
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
      exited_ = true;
      break;
    }
    // Tested after waitpid, so a limit of 0 still checks once.
    if (std::chrono::steady_clock::now() >= deadline)
      return -1;
    std::this_thread::sleep_for(5ms);
  }
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
}

void LineClient::read_lines(int fd) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0)
      break;
    // Taken before the lock, so waiting for it does not delay the time; lines completed by one
    // read share it.
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    all_.append(buffer, static_cast<std::size_t>(n));
    pending.append(buffer, static_cast<std::size_t>(n));
    // An incomplete line stays in `pending` for the next read. With the marker "T:", "T:ready" is
    // kept as "ready"; a last line without a newline appears only in the raw output.
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      if (pending.starts_with(options_.marker)) {
        lines_.push_back(pending.substr(options_.marker.size(), end - options_.marker.size()));
        arrivals_.push_back(now);
      }
    }
    changed_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

}  // namespace vellumtide::testing
