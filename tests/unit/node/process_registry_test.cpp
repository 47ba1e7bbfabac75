/*
 * Runs real /bin/sh scripts through the grouped-run functions and checks what comes back: output,
 * exit status, time-outs, cancellation and shutdown. A script tells the test its process ids by
 * writing them to files in the temporary folder; the test polls for the file, then probes the pid
 * or group with signal 0 to see whether it has ended. Tests that only need the result block on the
 * coroutine, while those that must act on a running child spawn it and keep a future. A registry
 * is passed where registration or shutdown matters, otherwise nullptr.
 */
#include "core/node/process_registry.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/base/logging.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::process_registry {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::Command;
using testing::TempDir;

// The whole script travels as one argument after -c, so the shell does the parsing and `$$` in it
// is the pid of the process that was started.
Command sh(std::string script) {
  Command command("/bin/sh");
  command.arg("-c").arg(std::move(script));
  return command;
}

// True once `pid` names no process at all (also no zombie of ours).
bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Signal 0 delivers nothing and only asks whether the pid exists. A failure other than ESRCH,
    // such as EPERM, counts as still there.
    if (::kill(pid, 0) != 0 && errno == ESRCH)
      return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

pid_t read_pid(const std::filesystem::path& file) {
  // Gives up with -1 after 500 tries of 10 ms, about 5 s.
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(file);
    pid_t pid = 0;
    // The shell creates the file before echo writes to it, so an empty file is normal for a
    // moment: the extraction fails and the loop tries again.
    if (in >> pid && pid > 0)
      return pid;
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

void wait_registered(const RegistryHandle& registry, std::size_t count) {
  // Waits up to 500 times 5 ms, 2.5 s. A failed ASSERT below leaves only this helper; the calling
  // test goes on.
  for (int i = 0; i < 500 && registry->size() != count; ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(registry->size(), count);
}

struct ProcessRegistryTest : ::testing::Test {
  runtime::Runtime rt{2};
  TempDir dir;

  // Blocks the test's thread until the task is done. An exception thrown inside the task comes out
  // here, which the catch blocks and EXPECT_THROW checks rely on.
  template <class T>
  T run(asio::awaitable<T> task) {
    return rt.block_on(std::move(task));
  }
};

TEST_F(ProcessRegistryTest, ChildLeadsItsOwnGroupWithItsForks) {
  // Field 5 of /proc/<pid>/stat is the process group; `cut` reads its own.
  auto out = run(output_grouped(sh("echo $$; cut -d' ' -f5 /proc/$$/stat; cut -d' ' -f5 /proc/self/stat"), nullptr));
  // With a shell of pid 4321 the output is 4321 three times: its pid, its group, and the group of
  // the forked `cut`. Splitting on spaces finds field 5 because the command names `sh` and `cut`
  // hold no space.
  std::istringstream lines(out.stdout_bytes);
  std::string pid, pgid, child_pgid;
  lines >> pid >> pgid >> child_pgid;
  EXPECT_EQ(pgid, pid);
  EXPECT_EQ(child_pgid, pid);
  // The group must differ from the test's own, or a signal sent to it would also hit the test
  // program.
  EXPECT_NE(std::to_string(::getpgrp()), pid);
}

TEST_F(ProcessRegistryTest, CapturesLargeOutputsOnBothStreamsAtOnce) {
  // Five million bytes are far more than a pipe holds. A reader that drained stdout to its end
  // before touching stderr would hang: the shell keeps stdout open while it waits for the stderr
  // writer, which is stuck on a full pipe.
  auto out = run(output_grouped(
      sh("head -c 5000000 /dev/zero | tr '\\0' e >&2 & head -c 5000000 /dev/zero | tr '\\0' o; wait"), nullptr));
  EXPECT_EQ(out.stdout_bytes, std::string(5000000, 'o'));
  EXPECT_EQ(out.stderr_bytes, std::string(5000000, 'e'));
  EXPECT_EQ(out.status.code, 0);
}

TEST_F(ProcessRegistryTest, NonZeroExitIsAnOutputAndStdinIsFed) {
  // `cat` ends only at end of input, so the run finishes only if stdin is closed after the bytes
  // are written.
  Command command = sh("cat; echo err >&2; exit 1");
  command.stdin_bytes = "input bytes";
  auto out = run(output_grouped(command, nullptr));
  // A failing exit status is part of the result; it is not thrown.
  EXPECT_EQ(out.status.code, 1);
  EXPECT_EQ(out.stdout_bytes, "input bytes");
  EXPECT_EQ(out.stderr_bytes, "err\n");
}

TEST_F(ProcessRegistryTest, StartFailureIsReturnedUnchangedAndRegistersNothing) {
  auto registry = BuildProcessRegistry::create();
  try {
    run(output_grouped(Command("/nonexistent/tool"), registry));
    FAIL() << "expected a spawn failure";
  } catch (const platform::ProcessError& e) {
    EXPECT_EQ(e.kind(), platform::ProcessError::Kind::NotFound);
    EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
  }
  // Ids count up from 0, so receiving 0 here proves that the failed start took none.
  EXPECT_EQ(BuildProcessRegistry::register_group(registry, 1).id(), 0u);
}

TEST_F(ProcessRegistryTest, ProgramIsLookedUpOnTheCommandsOwnPath) {
  testing::write_text(dir / "tool", "#!/bin/sh\necho from-own-path\n");
  std::filesystem::permissions(dir / "tool", std::filesystem::perms(0755));
  Command command("tool");
  // PATH holds nothing but the temporary folder. The script still runs, as its first line names
  // /bin/sh in full and echo is built into the shell.
  command.set_env("PATH", dir.path().string());
  EXPECT_EQ(run(output_grouped(command, nullptr)).stdout_bytes, "from-own-path\n");
}

TEST_F(ProcessRegistryTest, RegistrationIdsAreNeverReused) {
  auto registry = BuildProcessRegistry::create();
  {
    auto a = BuildProcessRegistry::register_group(registry, 100);
    auto b = BuildProcessRegistry::register_group(registry, 100);  // same group: two entries
    EXPECT_EQ(a.id(), 0u);
    EXPECT_EQ(b.id(), 1u);
    EXPECT_EQ(registry->size(), 2u);
  }
  // Both handles left their scope, and each removed its own entry although the group number was
  // the same.
  EXPECT_EQ(registry->size(), 0u);
  // Ids 0 and 1 are free again by now, yet the next one is 2: the counter does not follow the
  // size.
  EXPECT_EQ(BuildProcessRegistry::register_group(registry, 100).id(), 2u);
}

TEST_F(ProcessRegistryTest, TimeOutTerminatesTheWholeGroup) {
  auto registry = BuildProcessRegistry::create();
  auto pids = dir / "pids";
  auto started = std::chrono::steady_clock::now();
  try {
    // `$!` is the pid of the background sleep, a child of the shell. Signalling the leader alone
    // would leave it running for 30 s.
    run(output_grouped_with_timeout(sh(fmt::format("sleep 30 & echo $! > {}; wait", pids.string())), 300ms,
                                    registry));
    FAIL() << "expected a time-out";
  } catch (const platform::ProcessError& e) {
    EXPECT_EQ(e.kind(), platform::ProcessError::Kind::TimedOut);
    EXPECT_TRUE(std::string(e.what()).starts_with("process group ")) << e.what();
    EXPECT_TRUE(std::string(e.what()).ends_with(" did not exit within 0.3s")) << e.what();
  }
  // Far below the 30 s sleep, so the time-out and not the script's own end finished the run.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(registry->size(), 0u);
  pid_t grandchild = read_pid(pids);
  ASSERT_GT(grandchild, 0);
  // The sleep is not a direct child of this process, so whoever adopts it reaps it; hence a poll
  // instead of a single check.
  EXPECT_TRUE(gone_within(grandchild, 3s)) << "the forked sleep got no SIGTERM";
}

TEST_F(ProcessRegistryTest, GroupIgnoringTermIsKilledAfterTheGraceAndReaped) {
  auto pid_file = dir / "pid";
  RunnerOptions options;
  // SIGTERM comes at 500 ms and is ignored, so SIGKILL is due at about 700 ms. The sleep inherits
  // the ignored signal from the shell and needs the SIGKILL too.
  options.capture.kill_grace = 200ms;
  EXPECT_THROW(run(output_grouped_with_timeout(
                   sh(fmt::format("trap '' TERM; echo $$ > {}; sleep 30", pid_file.string())), 500ms, nullptr, options)),
               platform::ProcessError);
  pid_t leader = read_pid(pid_file);
  ASSERT_GT(leader, 0);
  // ESRCH also means no zombie is left: a zombie still answers kill(pid, 0).
  EXPECT_TRUE(gone_within(leader, 3s));
}

TEST_F(ProcessRegistryTest, CancelledRunEndsRegistrationAndTheGroup) {
  auto registry = BuildProcessRegistry::create();
  auto pid_file = dir / "pid";
  asio::cancellation_signal cancel;
  // The run and the cancel on one strand, as a caller's are: a signal is
  // not for two threads at once.
  auto strand = asio::make_strand(rt.io_context());
  // `exec` turns the shell into the sleep under the same pid, so the pid in the file is the
  // group's only process.
  auto done = asio::co_spawn(strand,
                             output_grouped(sh(fmt::format("echo $$ > {}; exec sleep 30", pid_file.string())), registry),
                             asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  // Cancelling before the child is registered would test a run that never started.
  wait_registered(registry, 1);
  pid_t leader = read_pid(pid_file);
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  EXPECT_ANY_THROW(done.get());  // operation_aborted, possibly wrapped by the parallel wait
  EXPECT_EQ(registry->size(), 0u);
  EXPECT_TRUE(gone_within(leader, 3s));
}

// A time-out or a cancel returns once the group has ended: a tool that logs
// while it cleans up on SIGTERM finishes its cleanup (no EPIPE), and no
// member of the group is left to write after the caller moves on.
TEST_F(ProcessRegistryTest, TimeOutAndCancelReturnOnceTheGroupHasEnded) {
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancel" : "time-out");
    // Both passes share one folder. With a common name the second pass could read the marker or
    // pid that the first one left.
    const std::filesystem::path marker = dir / (cancel ? "cancel.cleaned" : "timeout.cleaned");
    const std::filesystem::path pid_file = dir / (cancel ? "cancel.pid" : "timeout.pid");
    // The leader and a background helper both print while they wind down.
    const std::string body = fmt::format(
        "trap 'echo winding down; echo to stderr >&2; sleep 0.3; echo still here; echo done > {0}; exit 0' TERM\n"
        "(trap 'sleep 0.2; echo helper done; exit 0' TERM; while :; do sleep 0.05; done) &\n"
        "echo $$ > {1}\n"
        "while :; do sleep 0.05; done\n",
        marker.string(), pid_file.string());
    RunnerOptions options;
    // Well above the 0.3 s cleanup, so no SIGKILL cuts it short.
    options.capture.kill_grace = 3s;
    if (!cancel) {
      EXPECT_THROW(run(output_grouped_with_timeout(sh(body), 300ms, nullptr, options)), platform::ProcessError);
    } else {
      asio::cancellation_signal signal;
      auto strand = asio::make_strand(rt.io_context());
      // No time limit is given, so only the cancel can end this run.
      auto done = asio::co_spawn(strand, output_grouped_with_timeout(sh(body), std::nullopt, nullptr, options),
                                 asio::bind_cancellation_slot(signal.slot(), asio::use_future));
      const pid_t leader = read_pid(pid_file);
      ASSERT_GT(leader, 0);
      // The helper sets its trap in parallel with the leader writing its pid; the pause gives it
      // time to do so.
      std::this_thread::sleep_for(100ms);
      asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
      EXPECT_ANY_THROW(done.get());
    }
    const pid_t leader = read_pid(pid_file);
    ASSERT_GT(leader, 0);
    // Read once without polling: the call itself has to wait for the cleanup.
    EXPECT_EQ(testing::read_text(marker), "done\n") << "the cleanup did not finish before the call returned";
    // No member of the group is left; the helper, reparented when the
    // leader exited, may take its reaper a moment.
    bool group_gone = false;
    for (int i = 0; i < 100 && !group_gone; ++i) {
      // Probing the group fails with ESRCH only when no member is left, so this covers the helper
      // and the short sleeps as well as the leader.
      group_gone = ::killpg(leader, 0) != 0 && errno == ESRCH;
      if (!group_gone)
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(group_gone);
  }
}

// A run cut short by its time-out still hands back what the group printed,
// its wind-down included.
TEST_F(ProcessRegistryTest, TimedOutRunKeepingPartialOutputReturnsWhatWasPrinted) {
  auto registry = BuildProcessRegistry::create();
  // This variant reports a time-out as a flag on the result instead of throwing. The script prints
  // "started", gets SIGTERM at 300 ms, and its trap adds "terminated" before it exits.
  GroupedRun cut = run(output_grouped_keeping_partial(
      sh("trap 'echo terminated; exit 0' TERM; echo started; echo warning >&2; while :; do sleep 0.05; done"), 300ms,
      registry));
  EXPECT_TRUE(cut.timed_out);
  EXPECT_EQ(cut.output.stdout_bytes, "started\nterminated\n");
  EXPECT_TRUE(cut.output.stderr_bytes.starts_with("warning\n"));  // the shell may report the killed sleep
  EXPECT_EQ(registry->size(), 0u);
  EXPECT_TRUE(gone_within(cut.pgid, 3s));

  // A run that ends by itself before the limit keeps its own exit status.
  GroupedRun whole = run(output_grouped_keeping_partial(sh("echo done; exit 4"), 10s, nullptr));
  EXPECT_FALSE(whole.timed_out);
  EXPECT_EQ(whole.output.stdout_bytes, "done\n");
  EXPECT_EQ(whole.output.status.code, 4);
}

// A tool whose config started a long-lived child: once it has printed its
// result it gets the finish grace, then its group ends and the run counts as
// finished, long before the time-out. One that reports nothing is untouched.
TEST_F(ProcessRegistryTest, AToolThatLingersAfterReportingItsWorkDoneIsEnded) {
  RunnerOptions options;
  options.capture.finished = [](std::string_view tail) { return tail.find("built in ") != std::string_view::npos; };
  options.capture.finish_grace = 200ms;
  auto registry = BuildProcessRegistry::create();
  const auto pid_file = dir / "server";
  const auto start = std::chrono::steady_clock::now();
  // The text the predicate looks for arrives in two writes, "built" and 0.1 s later " in 95ms", so
  // it is found only if the tail joins them. The background sleep holds the shell in `wait` and
  // keeps the output pipe open.
  GroupedRun run_ = run(output_grouped_keeping_partial(
      sh(fmt::format("sleep 60 & echo $! > {}; printf 'transforming...\\n\\342\\234\\223 built'; sleep 0.1; "
                     "echo ' in 95ms'; wait",
                     pid_file.string())),
      60s, registry, options));
  // The sleep and the time-out are both 60 s, so ending within 20 s can only come from the finish
  // grace.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_FALSE(run_.timed_out);
  EXPECT_TRUE(run_.output.ended_after_finish);
  EXPECT_TRUE(testing::has(run_.output.stdout_bytes, "built in 95ms")) << run_.output.stdout_bytes;
  EXPECT_TRUE(gone_within(read_pid(pid_file), 3s)) << "the config's child was left running";
  EXPECT_EQ(registry->size(), 0u);

  // Reports its work and exits within the 200 ms grace, so nothing has to end it and its status 3
  // survives.
  GroupedRun plain = run(output_grouped_keeping_partial(sh("echo built in 1ms; exit 3"), 60s, nullptr, options));
  EXPECT_FALSE(plain.output.ended_after_finish);
  EXPECT_EQ(plain.output.status.code, 3);
  // The predicate never matches here, so no finish grace starts and the ordinary time-out applies.
  GroupedRun silent = run(output_grouped_keeping_partial(sh("echo working; sleep 60"), 300ms, nullptr, options));
  EXPECT_TRUE(silent.timed_out);
}

// A stop ends what is running and what starts while it runs.
TEST_F(ProcessRegistryTest, AGroupStartedDuringTheShutdownIsEndedToo) {
  auto registry = BuildProcessRegistry::create();
  // This shutdown finds nothing and returns before the next group starts; that group, registered
  // with the same registry, must still get SIGTERM.
  run(BuildProcessRegistry::shutdown_all(registry, 100ms));
  const auto start = std::chrono::steady_clock::now();
  platform::Output out = run(output_grouped(sh("sleep 30"), registry));
  EXPECT_EQ(out.status.signal, SIGTERM);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST_F(ProcessRegistryTest, ShutdownOnEmptyRegistrySetsTheFlagSilently) {
  logging::ScopedCapture capture;
  auto registry = BuildProcessRegistry::create();
  run(BuildProcessRegistry::shutdown_all(registry, 3s));
  EXPECT_TRUE(registry->is_shutting_down());
  EXPECT_TRUE(capture.messages().empty());
}

TEST_F(ProcessRegistryTest, ShutdownTermsGroupsAndKillsOnlyThoseLeft) {
  struct Case {
    std::string script;
    bool expect_kill;
  } cases[] = {
      {"READY; exec sleep 30", false},         // ends on SIGTERM within the grace
      {"trap '' TERM; READY; sleep 30", true},  // ignores it
  };
  // Each pass needs a new registry, since the shutdown flag stays set, and a new capture, or
  // messages of the first case could be found in the second.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    logging::ScopedCapture capture;
    auto registry = BuildProcessRegistry::create();
    // The script says when its trap is set, so the signal cannot come first.
    auto ready = dir / "ready";
    // A file left by the first case would satisfy read_pid before the second script has set its
    // trap.
    std::filesystem::remove(ready);
    std::string script = c.script;
    // Writes a 1 because read_pid accepts only a number above zero.
    script.replace(script.find("READY"), 5, fmt::format("echo 1 > {}", ready.string()));
    auto done = asio::co_spawn(rt.executor(), output_grouped(sh(script), registry), asio::use_future);
    wait_registered(registry, 1);
    ASSERT_GT(read_pid(ready), 0);
    // The 500 ms grace appears as "0s" in the message looked for below, being less than one whole
    // second.
    run(BuildProcessRegistry::shutdown_all(registry, 500ms));
    auto out = done.get();
    // In the second case the sleep inherits the ignored SIGTERM, so only SIGKILL ends the group.
    EXPECT_EQ(out.status.signal, c.expect_kill ? SIGKILL : SIGTERM);
    auto messages = capture.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "process_registry: SIGTERM to 1 build group(s)"),
              messages.end());
    bool killed = std::find(messages.begin(), messages.end(),
                            "process_registry: SIGKILL to 1 remaining build group(s) after 0s grace") != messages.end();
    EXPECT_EQ(killed, c.expect_kill);
    EXPECT_TRUE(registry->is_shutting_down());
  }
}

// Group 0 is the caller's own and group 1 init's: an entry naming either is
// skipped with a warning, at the shutdown and when registered during it.
TEST_F(ProcessRegistryTest, GroupsZeroAndOneAreNeverSignalled) {
  logging::ScopedCapture capture;
  auto registry = BuildProcessRegistry::create();
  {
    // Both handles live until the block ends, so the entries are still there after the grace and
    // the SIGKILL round meets them too.
    auto own = BuildProcessRegistry::register_group(registry, 0);
    auto init = BuildProcessRegistry::register_group(registry, 1);
    run(BuildProcessRegistry::shutdown_all(registry, 10ms));
    // Registered after the shutdown, so it adds one SIGTERM warning and no SIGKILL one. That is
    // why group 0 has two SIGTERM lines below and group 1 has one, while both count in the "2
    // build group(s)" totals.
    auto late = BuildProcessRegistry::register_group(registry, 0);
  }
  // The registry keeps no order among its entries.
  std::vector<std::string> messages = capture.messages();
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "process_registry: SIGKILL to 2 remaining build group(s) after 0s grace",
                          "process_registry: SIGTERM to 2 build group(s)",
                          "process_registry: not sending SIGKILL to process group 0: not a build's group",
                          "process_registry: not sending SIGKILL to process group 1: not a build's group",
                          "process_registry: not sending SIGTERM to process group 0: not a build's group",
                          "process_registry: not sending SIGTERM to process group 0: not a build's group",
                          "process_registry: not sending SIGTERM to process group 1: not a build's group",
                      }));
}

TEST(FormatSeconds, WritesSecondsWithoutTrailingZeros) {
  EXPECT_EQ(platform::format_seconds(1s), "1s");
  EXPECT_EQ(platform::format_seconds(1500ms), "1.5s");
  // Only zeros after the decimal point may go: 600 must not shrink to 6.
  EXPECT_EQ(platform::format_seconds(600s), "600s");
}

}  // namespace
}  // namespace vellumtide::process_registry
