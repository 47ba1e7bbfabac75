#include "core/platform/process.hpp"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/temp.hpp"

namespace vellumtide::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
    if (::kill(pid, 0) != 0 && errno == ESRCH)
      return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A leader that exits while something it started holds the pipes returns
// what it printed; a group the call started is ended with it, on a time-out
// as after an exit.
TEST(RunSync, LeftoversHoldingThePipesNeitherBlockNorSurvive) {
  testing::TempDir dir;
  struct {
    const char* why;
    std::string script;
    std::optional<std::chrono::steady_clock::duration> timeout;
    bool timed_out;
  } cases[] = {
      {"exited, a child holds stdout", "sleep 30 & echo $! > PID; echo answer", 20s, false},
      {"exited, no deadline", "sleep 30 & echo $! > PID; echo answer", std::nullopt, false},
      {"timed out with a child", "sleep 30 & echo $! > PID; echo answer; sleep 30", 300ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const fs::path pid_file = dir / "pid";
    fs::remove(pid_file);
    std::string script = c.script;
    script.replace(script.find("PID"), 3, pid_file.string());
    Command command("/bin/sh");
    command.arg("-c").arg(script);
    command.stdout_mode = Stdio::Pipe;
    command.stderr_mode = Stdio::Pipe;
    SyncRunOptions options;
    options.timeout = c.timeout;
    options.new_process_group = true;
    const auto start = std::chrono::steady_clock::now();
    bool timed_out = false;
    try {
      const Output out = run_sync(command, options);
      EXPECT_EQ(out.stdout_bytes, "answer\n");
      EXPECT_EQ(out.status.code, 0);
    } catch (const ProcessError& e) {
      timed_out = e.kind() == ProcessError::Kind::TimedOut;
    }
    EXPECT_EQ(timed_out, c.timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // not the child's 30 s
    const pid_t child = std::stoi(testing::read_text(pid_file));
    EXPECT_TRUE(gone_within(child, 3s)) << "the group was left running";
  }
}

}  // namespace
}  // namespace vellumtide::platform
