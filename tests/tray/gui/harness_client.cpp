#include "tests/tray/gui/harness_client.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace vellumtide::testing {

using namespace std::chrono_literals;

Harness::Harness(const std::filesystem::path& program, const FakeBackend& backend, const std::filesystem::path& home,
                 const std::string& editor_path) {
  std::filesystem::create_directories(home / "run");
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (!entry.starts_with("HOME=") && !entry.starts_with("XDG_RUNTIME_DIR=") && !entry.starts_with("VT_"))
      env.emplace_back(entry);
  }
  env.push_back("HOME=" + home.string());
  env.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
  env.push_back("WEBKIT_DISABLE_COMPOSITING_MODE=1");
  env.push_back("VT_EDITOR_ORIGIN=" + backend.url());
  env.push_back("VT_EDITOR_URL=" + (editor_path.empty() ? "" : backend.url() + editor_path));
  std::vector<char*> envp;
  for (auto& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);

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
  const int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    throw std::runtime_error("spawning " + path);
  }
  stdin_ = in[1];
  reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
}

Harness::~Harness() {
  ::close(stdin_);
  exit_status();
  reader_.join();
}

int Harness::exit_status() {
  if (status_)
    return *status_;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return *status_;
}

void Harness::send(const std::string& line) {
  const std::string text = line + "\n";
  if (::write(stdin_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    throw std::runtime_error("writing to the harness");
}

std::string Harness::wait_for(std::string_view prefix, std::size_t from, std::chrono::seconds wait) {
  std::unique_lock lock(mutex_);
  std::string found;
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

std::string Harness::ask(const std::string& request, std::string_view answer) {
  const std::size_t from = count();
  send(request);
  return wait_for(answer, from, 10s);
}

std::vector<std::string> Harness::lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::size_t Harness::count() {
  std::lock_guard lock(mutex_);
  return lines_.size();
}

std::chrono::steady_clock::time_point Harness::arrival(std::size_t index) {
  std::lock_guard lock(mutex_);
  return arrivals_.at(index);
}

void Harness::read_lines(int fd) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0)
      break;
    pending.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      std::lock_guard lock(mutex_);
      lines_.push_back(pending.substr(0, end));
      arrivals_.push_back(std::chrono::steady_clock::now());
      changed_.notify_all();
    }
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

}  // namespace vellumtide::testing
