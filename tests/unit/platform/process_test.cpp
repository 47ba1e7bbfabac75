/*
 * Runs real shell scripts to check how process groups are ended and listed. One test goes through
 * run_sync and then probes the pid of a background child; the other forks its own group leader and
 * reads the group back with group_members. In both, the script tells the test what it needs
 * through a file in a temporary directory, a pid in one and a ready mark in the other.
 */
#include "core/platform/process.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/text.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Signal 0 delivers nothing and only tests whether the pid exists. Only ESRCH counts as gone: a
// zombie nobody has reaped yet still exists, hence the polling.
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
    // PID stands for a path known only at run time. The shell writes that file before it prints
    // the answer, so it is complete whether the script exits or is timed out.
    script.replace(script.find("PID"), 3, pid_file.string());
    Command command("/bin/sh");
    command.arg("-c").arg(script);
    command.stdout_mode = Stdio::Pipe;
    command.stderr_mode = Stdio::Pipe;
    SyncRunOptions options;
    options.timeout = c.timeout;
    // A non-interactive shell leaves background jobs in its own group, so the sleeping child can
    // be ended together with the leader.
    options.new_process_group = true;
    // The 10 s bound checked below is also under the first case's 20 s time-out, so a call that
    // returned only because of its deadline would fail.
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

// What a time-out names: every live process of the group, whatever its
// name holds, its arguments on one escaped line.
TEST(GroupMembers, NamesEachProcessOfTheGroupOnly) {
  testing::TempDir dir;
  // A program whose name holds the ")" and spaces /proc's stat brackets.
  const fs::path odd = dir / "x) y";
  fs::copy_file("/bin/sleep", odd);
  const fs::path ready = dir / "ready";
  // The final wait keeps the shell alive as leader while its children run.
  const std::string script = fmt::format("'{}' 30 & sleep 29 '\033[31mred' & touch '{}'; wait", odd.string(),
                                         ready.string());
  // The child makes itself a group leader, so its pid is also the group id used for listing and
  // killing. If exec fails, _exit ends it without running the test program's exit handlers.
  const pid_t leader = ::fork();
  ASSERT_GE(leader, 0);
  if (leader == 0) {
    ::setpgid(0, 0);
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 500 && !fs::exists(ready); ++i)
    std::this_thread::sleep_for(10ms);
  std::vector<GroupMember> members;
  // Tries for about 2 s until the leader and both children are seen; the last list is kept, so a
  // failure can print it.
  for (int i = 0; i < 200 && members.size() < 3; ++i) {
    members = group_members(leader);
    std::this_thread::sleep_for(10ms);
  }
  ::kill(-leader, SIGKILL);
  ::waitpid(leader, nullptr, 0);

  // Checked only after the group has been killed, so an early return here leaves no processes
  // running.
  ASSERT_EQ(members.size(), 3u) << describe_members(members);
  EXPECT_EQ(members[0].pid, leader);
  EXPECT_EQ(members[0].command, "sh -c " + text::one_line(script));
  std::vector<std::string> children{members[1].command, members[2].command};
  // Sorted because the order of the two children is not part of what is tested; the leader must
  // still come first.
  std::sort(children.begin(), children.end());
  EXPECT_EQ(children, (std::vector<std::string>{odd.string() + " 30", "sleep 29 [31mred"}));
  EXPECT_EQ(describe_members(members, 1), fmt::format("{} (pid {}), …", members[0].command, leader));
  // Only the leader was waited for, so its killed children may linger as zombies; the list must be
  // empty all the same.
  EXPECT_TRUE(group_members(leader).empty());
}

}  // namespace
}  // namespace vellumtide::platform
