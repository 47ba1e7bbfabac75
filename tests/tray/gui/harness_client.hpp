#pragma once
// Runs the shell harness (tests/tray/gui/shell_harness.cpp) with pipes on
// its standard input and output, for the window tests and the shell's
// benchmark: a temporary HOME and XDG_RUNTIME_DIR, the editor origin
// pointed at the local backend, and its output lines collected by a thread
// of its own.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/fake_backend.hpp"

namespace vellumtide::testing {

// Real-time waits stay short, but a loaded machine running the sanitized
// WebKit processes needs a few seconds for a first page.
inline constexpr std::chrono::seconds kPageWait{30};

class Harness {
 public:
  // `editor_path`: what load_editor answers, on the backend; empty: it
  // answers "offline".
  Harness(const std::filesystem::path& program, const FakeBackend& backend, const std::filesystem::path& home,
          const std::string& editor_path);
  // Closes its input (the harness then exits) and reaps it.
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status once it ended (killed after 10 s); -1 for a signal.
  int exit_status();

  void send(const std::string& line);
  // The first line from index `from` on that starts with `prefix`; empty
  // after the wait or when the harness closed its output.
  std::string wait_for(std::string_view prefix, std::size_t from = 0, std::chrono::seconds wait = kPageWait);
  // Sends `request` and waits for the line that starts with `answer`.
  std::string ask(const std::string& request, std::string_view answer);
  std::vector<std::string> lines();
  std::size_t count();
  // When the line at `index` arrived.
  std::chrono::steady_clock::time_point arrival(std::size_t index);

 private:
  void read_lines(int fd);

  pid_t pid_ = -1;
  std::optional<int> status_;
  int stdin_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
  bool closed_ = false;
};

}  // namespace vellumtide::testing
