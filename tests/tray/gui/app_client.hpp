#pragma once
// Runs vellumtide-tray of a test build with its control channel
// (VELLUMTIDE_TRAY_TEST_CONTROL): a temporary HOME and XDG_RUNTIME_DIR,
// NO_COLOR, no update check leaving the machine, and its "@@ " answers
// collected by a thread of its own. For the app's window tests and its
// start-up benchmark.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vellumtide::testing {

class App {
 public:
  // Starts `program` at once; `extra_env` entries are "NAME=value".
  App(const std::filesystem::path& program, const std::filesystem::path& home,
      std::vector<std::string> extra_env = {});
  // Kills it when it still runs and reaps it.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  void send(const std::string& line);
  // The first answer (without "@@ ") from index `from` on that starts with
  // `prefix`; empty after the wait or once the app closed its output.
  std::string wait_for(std::string_view prefix, std::size_t from = 0,
                       std::chrono::seconds wait = std::chrono::seconds(60));
  std::size_t answers();
  // Sends `request` and waits for the answer that starts with `prefix`.
  std::string ask(const std::string& request, std::string_view prefix);
  // Everything it wrote on standard output.
  std::string output();
  // When the app was started and when the first answer starting with
  // `prefix` arrived (the start when none did).
  std::chrono::steady_clock::time_point started() const { return started_; }
  std::chrono::steady_clock::time_point arrival(std::string_view prefix);

  void terminate();
  bool alive();
  // The exit status (128 + signal for a signal), or -1 when it did not end
  // within `limit`.
  int wait_exit(std::chrono::milliseconds limit);

 private:
  void read_lines(int fd);

  pid_t pid_ = -1;
  int stdin_ = -1;
  int status_ = 0;
  bool exited_ = false;
  std::chrono::steady_clock::time_point started_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> answers_;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
  std::string all_;
  bool closed_ = false;
};

}  // namespace vellumtide::testing
