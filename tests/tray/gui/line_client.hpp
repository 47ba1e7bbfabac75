#pragma once
// A child process spoken to over a line protocol: requests on its standard
// input, its standard output read by a thread of its own into lines. The
// window tests' two programs (the shell harness and the app with its control
// channel) and their benchmarks drive their child through it.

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

// The environment of a window test's child: this one's without HOME,
// XDG_RUNTIME_DIR and the entries starting with one of `dropped`, then
// `home` as HOME and the parent of the runtime folder (made, owner only)
// and WebKit without compositing.
std::vector<std::string> child_environment(const std::filesystem::path& home,
                                           const std::vector<std::string_view>& dropped);
// Each `extra` entry ("NAME=value") replaces the one of the same name in
// `env` or is added.
void set_entries(std::vector<std::string>& env, const std::vector<std::string>& extra);

class LineClient {
 public:
  struct Options {
    // Only the lines starting with it are kept, without it; empty: every line.
    std::string marker;
    // How long wait_for and ask wait by default.
    std::chrono::seconds line_wait{30};
    std::chrono::seconds ask_wait{10};
    // How long the destructor lets the child end by itself once its input
    // is closed before it kills it.
    std::chrono::milliseconds exit_grace{0};
  };

  // Starts `program` at once with exactly `env`.
  LineClient(const std::filesystem::path& program, std::vector<std::string> env, Options options);
  // Closes its input, kills it when it did not end within the grace, reaps it.
  ~LineClient();
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  pid_t pid() const { return pid_; }

  void send(const std::string& line);
  // The first kept line from index `from` on that starts with `prefix`;
  // empty after the wait or once the child closed its output.
  std::string wait_for(std::string_view prefix, std::size_t from = 0);
  std::string wait_for(std::string_view prefix, std::size_t from, std::chrono::seconds wait);
  // Sends `request` and waits for the line that starts with `prefix`.
  std::string ask(const std::string& request, std::string_view prefix);
  std::vector<std::string> lines();
  std::size_t count();
  // Everything it wrote on standard output.
  std::string output();
  // When the child was started, when the kept line at `index` arrived, and
  // when the first one starting with `prefix` did (the start when none did).
  std::chrono::steady_clock::time_point started() const { return started_; }
  std::chrono::steady_clock::time_point arrival(std::size_t index);
  std::chrono::steady_clock::time_point arrival(std::string_view prefix);

  void terminate();
  bool alive();
  // The exit status (128 + signal for a signal), or -1 when it did not end
  // within `limit`.
  int wait_exit(std::chrono::milliseconds limit);

 private:
  void read_lines(int fd);

  Options options_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int status_ = 0;
  bool exited_ = false;
  std::chrono::steady_clock::time_point started_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
  std::string all_;
  bool closed_ = false;
};

}  // namespace vellumtide::testing
