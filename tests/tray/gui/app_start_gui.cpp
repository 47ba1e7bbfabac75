// The desktop app itself in a real window under Xvfb: after start the main
// window shows the splash page and the icon its first menu, closing the
// window only hides it, and a termination request ends the app with status
// 0, its status record gone. Run as `xvfb-run -a dbus-run-session -- ctest
// -L gui`; without a display every test skips.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/json.hpp"
#include "tests/support/temp.hpp"

extern char** environ;

namespace vellumtide::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json::Json;

constexpr auto kPageWait = 60s;  // a sanitized WebKit on a loaded machine

// The program with its control channel: lines in, "@@ " lines out.
class App {
 public:
  explicit App(const fs::path& home, std::vector<std::string> extra_env = {}) {
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      if (!entry.starts_with("HOME=") && !entry.starts_with("XDG_RUNTIME_DIR=") && !entry.starts_with("VELLUMTIDE"))
        env.emplace_back(entry);
    }
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
    env.push_back("WEBKIT_DISABLE_COMPOSITING_MODE=1");
    env.push_back("NO_COLOR=1");
    env.push_back("VELLUMTIDE_TRAY_TEST_CONTROL=1");
    // No update check leaves the machine.
    env.push_back("VELLUMTIDE_TRAY_TEST_PRODUCT_SITE=http://127.0.0.1:9");
    env.insert(env.end(), extra_env.begin(), extra_env.end());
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
    std::string program = VELLUMTIDE_TRAY_PROGRAM;
    char* argv[] = {program.data(), nullptr};
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0)
      throw std::runtime_error("spawning the app");
    stdin_ = in[1];
    reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
  }

  ~App() {
    if (!exited_)
      ::kill(pid_, SIGKILL);
    wait_exit(10s);
    ::close(stdin_);
    reader_.join();
  }

  void send(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // The first "@@ " line from `from` on that starts with `prefix` (without
  // the marker); empty after the wait.
  std::string wait_for(std::string_view prefix, std::size_t from = 0, std::chrono::seconds wait = kPageWait) {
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
  std::size_t answers() {
    std::lock_guard lock(mutex_);
    return answers_.size();
  }
  std::string ask(const std::string& request, std::string_view prefix) {
    const std::size_t from = answers();
    send(request);
    return wait_for(prefix, from, 20s);
  }
  std::string output() {
    std::lock_guard lock(mutex_);
    return all_;
  }

  void terminate() { ::kill(pid_, SIGTERM); }
  bool alive() { return ::waitpid(pid_, &status_, WNOHANG) == 0; }
  // The exit status, or -1 when it did not end within `limit`.
  int wait_exit(std::chrono::milliseconds limit) {
    if (exited_)
      return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (::waitpid(pid_, &status_, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline)
        return -1;
      std::this_thread::sleep_for(5ms);
    }
    exited_ = true;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  }

 private:
  void read_lines(int fd) {
    std::string pending;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0)
        break;
      std::lock_guard lock(mutex_);
      all_.append(buffer, static_cast<std::size_t>(n));
      pending.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
        if (pending.starts_with("@@ "))
          answers_.push_back(pending.substr(3, end - 3));
      }
      changed_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int status_ = 0;
  bool exited_ = false;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> answers_;
  std::string all_;
  bool closed_ = false;
};

struct AppGuiTest : ::testing::Test {
  TempDir home;
  fs::path shots;

  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0')
      GTEST_SKIP() << "no display: run under xvfb-run";
    const char* out_dir = std::getenv("VT_SCREENSHOT_DIR");
    shots = fs::path(out_dir != nullptr ? out_dir : VELLUMTIDE_BINARY_DIR);
    fs::create_directories(shots);
  }
};

TEST_F(AppGuiTest, StartsVisibleHidesOnCloseAndEndsWithZeroOnTermination) {
  App app(home.path());
  const std::string loaded = app.wait_for("loaded main ");
  ASSERT_FALSE(loaded.empty()) << app.output();
  EXPECT_EQ(app.ask("window", "window "), "window visible=1");

  // Until the first rebuild (the health loop's first pass, 8 s in) the
  // icon shows the set-up hook's menu.
  const Json tray = Json::parse(app.ask("tray", "tray ").substr(5));
  EXPECT_EQ(tray["menu"], Json::parse(R"([{"id":"show_main","text":"Show Vellumtide","enabled":true},
                                         {"id":"quit","text":"Quit Vellumtide","enabled":true}])"));
  EXPECT_TRUE(tray["template"].get<bool>());

  const fs::path shot = shots / "tray_app_after_start.png";
  EXPECT_EQ(app.ask("snapshot " + shot.string(), "snapshot"), "snapshot ");
  std::printf("screenshot of the window after start: %s\n", shot.c_str());
  EXPECT_GT(fs::file_size(shot), 1000u);

  // Closing hides the window; the app lives on in the menu bar.
  EXPECT_EQ(app.ask("close", "closed"), "closed ");
  EXPECT_EQ(app.ask("window", "window "), "window visible=0");
  EXPECT_TRUE(app.alive());

  const fs::path record = home / ".vellumtide" / "daemon-status.json";
  ASSERT_TRUE(fs::exists(record)) << "the start-up record";
  const auto asked = std::chrono::steady_clock::now();
  app.terminate();
  const int code = app.wait_exit(10s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  EXPECT_EQ(code, 0) << app.output();
  EXPECT_FALSE(fs::exists(record));
  std::printf("termination to exit without builds: %lld ms\n", static_cast<long long>(took.count()));
}

TEST_F(AppGuiTest, ASetUpFailureEndsTheAppWithStatus101AndItsError) {
  App app(home.path(), {"VELLUMTIDE_TRAY_TEST_FAIL=setup"});
  EXPECT_EQ(app.wait_exit(60s), 101);
  EXPECT_TRUE(app.wait_for("loaded ", 0, 0s).empty()) << "no page loads after a failed set-up";
  const std::string out = app.output();
  EXPECT_NE(out.find("set-up failed: the set-up failed as the test asked"), std::string::npos) << out;
}

}  // namespace
}  // namespace vellumtide::testing
