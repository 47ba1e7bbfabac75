#include "tests/tray/gui/app_client.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "tests/support/temp.hpp"

extern char** environ;

namespace vellumtide::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> app_environment(const fs::path& home, const std::vector<std::string>& extra) {
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (!entry.starts_with("HOME=") && !entry.starts_with("XDG_RUNTIME_DIR=") && !entry.starts_with("VELLUMTIDE") &&
        !entry.starts_with("UBSAN_OPTIONS="))
      env.emplace_back(entry);
  }
  env.push_back("HOME=" + home.string());
  env.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
  env.push_back("WEBKIT_DISABLE_COMPOSITING_MODE=1");
  env.push_back("NO_COLOR=1");
  env.push_back("VELLUMTIDE_TRAY_TEST_CONTROL=1");
  // No update check leaves the machine.
  env.push_back("VELLUMTIDE_TEST_PRODUCT_SITE=http://127.0.0.1:9");
  // JavaScriptCore, built without the sanitizers, releases its shared
  // pointers through our instrumented copy of libstdc++'s inline code, whose
  // vptr check then misreads JavaScriptCore's type information.
  write_text(home / "ubsan.supp", "vptr:shared_ptr_base.h\n");
  env.push_back("UBSAN_OPTIONS=print_stacktrace=1:suppressions=" + (home / "ubsan.supp").string());
  for (const std::string& entry : extra) {
    const std::string name = entry.substr(0, entry.find('=') + 1);
    auto same = std::find_if(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(name); });
    if (same != env.end())
      *same = entry;
    else
      env.push_back(entry);
  }
  return env;
}

AppProcess::AppProcess(const fs::path& program, std::vector<std::string> env) {
  std::vector<char*> envp;
  for (auto& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  started_ = std::chrono::steady_clock::now();
  const int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0)
    throw std::runtime_error("spawning the app");
  stdin_ = in[1];
  reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
}

AppProcess::~AppProcess() {
  if (!exited_ && wait_exit(0ms) == -1)
    ::kill(pid_, SIGKILL);
  wait_exit(10s);
  ::close(stdin_);
  reader_.join();
}

void AppProcess::send(const std::string& line) {
  const std::string text = line + "\n";
  if (::write(stdin_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    throw std::runtime_error("writing to the app");
}

std::string AppProcess::wait_for(std::string_view prefix, std::size_t from, std::chrono::seconds wait) {
  std::unique_lock lock(mutex_);
  std::string found;
  changed_.wait_for(lock, wait, [&] {
    for (std::size_t i = from; i < answers_.size(); ++i) {
      if (answers_[i].starts_with(prefix)) {
        found = answers_[i];
        return true;
      }
    }
    return closed_;
  });
  return found;
}

std::size_t AppProcess::answers() {
  std::lock_guard lock(mutex_);
  return answers_.size();
}

std::string AppProcess::ask(const std::string& request, std::string_view prefix) {
  const std::size_t from = answers();
  send(request);
  return wait_for(prefix, from, 20s);
}

std::string AppProcess::output() {
  std::lock_guard lock(mutex_);
  return all_;
}

std::chrono::steady_clock::time_point AppProcess::arrival(std::string_view prefix) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < answers_.size(); ++i) {
    if (answers_[i].starts_with(prefix))
      return arrivals_[i];
  }
  return started_;
}

void AppProcess::terminate() { ::kill(pid_, SIGTERM); }

bool AppProcess::alive() { return !exited_ && wait_exit(0ms) == -1; }

int AppProcess::wait_exit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!exited_) {
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
      exited_ = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return -1;
    std::this_thread::sleep_for(5ms);
  }
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
}

void AppProcess::read_lines(int fd) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0)
      break;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    all_.append(buffer, static_cast<std::size_t>(n));
    pending.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      if (pending.starts_with("@@ ")) {
        answers_.push_back(pending.substr(3, end - 3));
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
