#pragma once
// Runs vellumtide-tray of a test build with its control channel
// (VELLUMTIDE_TRAY_TEST_CONTROL), its "@@ " answers collected by a thread of
// its own. For the app's window tests and its start-up benchmark.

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

// The environment of a launch: this one's without HOME, XDG_RUNTIME_DIR,
// UBSAN_OPTIONS and VELLUMTIDE*, then `home` as HOME and the parent of the
// runtime folder, NO_COLOR, the control channel, no update check leaving the
// machine, and WebKit's known sanitizer report suppressed; an `extra` entry
// ("NAME=value") replaces one of the same name or is added.
std::vector<std::string> app_environment(const std::filesystem::path& home, const std::vector<std::string>& extra = {});

class AppProcess {
 public:
  // Starts `program` at once with exactly `env`.
  AppProcess(const std::filesystem::path& program, std::vector<std::string> env);
  // Kills it when it still runs and reaps it.
  ~AppProcess();
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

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
