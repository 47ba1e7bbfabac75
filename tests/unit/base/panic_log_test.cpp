#include "core/base/panic_log.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "core/base/logging.hpp"
#include "tests/support/budget.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::panic_log {
namespace {

using logging::ScopedCapture;

constexpr const char* kTarget = "vellumtide_sync_core::panic_log";

// Replaces the process's hook with one that records payloads, and puts the
// original back afterwards.
struct HookTest : ::testing::Test {
  Hook saved = take_hook();
  std::vector<std::string> seen;
  std::mutex seen_mutex;

  void SetUp() override {
    set_hook([this](const PanicInfo& info) {
      std::lock_guard lock(seen_mutex);
      seen.push_back(info.payload);
    });
  }
  void TearDown() override {
    set_hook(saved);
    logging::get(kTarget)->set_level(spdlog::level::info);
  }
};

TEST_F(HookTest, ExplicitPanicIsLoggedOnceThenReportedByThePreviousHook) {
  install("cli");
  ScopedCapture capture;
  // clang-format off
  int line = __LINE__; try { panic("index 7 out of range"); } catch (const Panic& p) { EXPECT_STREQ(p.what(), "index 7 out of range"); }
  // clang-format on
  auto lines = capture.sink().lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::err);
  EXPECT_EQ(lines[0].logger, kTarget);
  const std::string& message = lines[0].message;
  std::string head = fmt::format("[cli] PANIC on thread 'main' at {}:{}:", __FILE__, line);
  ASSERT_EQ(message.rfind(head, 0), 0u) << message;
  size_t digits = message.find_first_not_of("0123456789", head.size());
  EXPECT_GT(digits, head.size()) << "a column follows the line";
  std::string rest = message.substr(digits);
  EXPECT_EQ(rest.rfind(": index 7 out of range\n", 0), 0u) << message;
  EXPECT_NE(rest.find(" 0# "), std::string::npos) << "a backtrace follows:\n" << message;
  EXPECT_EQ(seen, std::vector<std::string>{"index 7 out of range"});
}

TEST_F(HookTest, ThreadNamesAndFilteredLevels) {
  install("tray");
  ScopedCapture capture;
  auto panic_on_thread = [](std::function<void()> before) {
    std::thread([&] {
      before();
      try {
        panic("worker failed");
      } catch (const Panic&) {
      }
    }).join();
  };
  panic_on_thread([] {});
  panic_on_thread([] { set_thread_name("sync-engine-worker-7"); });
  auto messages = capture.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].rfind("[tray] PANIC on thread '<unnamed>' at ", 0), 0u) << messages[0];
  EXPECT_EQ(messages[1].rfind("[tray] PANIC on thread 'sync-engine-worker-7' at ", 0), 0u) << messages[1];

  capture.sink().clear();
  logging::get(kTarget)->set_level(spdlog::level::critical);
  panic_on_thread([] {});
  EXPECT_TRUE(capture.messages().empty()) << "error records are filtered out";
  EXPECT_EQ(seen.size(), 3u) << "the previous hook still reports every panic";
}

// What escapes here is not caught by anyone (the test framework included).
void uncaught(const std::function<void()>& fail) noexcept { fail(); }

// Panics that end the process, each in a child whose standard output (the
// log) and standard error (the previous reports) go to files.
TEST(PanicLog, ProcessEndingPanics) {
  struct {
    const char* why;
    std::function<void()> fail;
    int signal;
    std::string logged;  // the record's first line
    std::string reported;  // part of what the previous hook printed
  } cases[] = {
      {"uncaught number", [] { uncaught([] { throw 42; }); }, SIGABRT,
       "[cli] PANIC on thread 'main' at <unknown>: <non-string panic payload>",
       "terminate called after throwing an instance of 'int'"},
      {"uncaught error", [] { uncaught([] { throw std::runtime_error("disk on fire"); }); }, SIGABRT,
       "[cli] PANIC on thread 'main' at <unknown>: disk on fire", "thread 'main' panicked at <unknown>:\ndisk on fire"},
      {"uncaught explicit panic", [] { uncaught([] { panic("broken invariant"); }); }, SIGABRT,
       "[cli] PANIC on thread 'main' at ", "broken invariant"},
      {"fatal signal", [] { ::raise(SIGSEGV); }, SIGSEGV,
       "[cli] PANIC on thread 'main' at <unknown>: fatal signal SIGSEGV", "fatal signal SIGSEGV"},
      {"fatal failure under a catch-all", [] { try { fatal("random source gone"); } catch (...) {} }, SIGABRT,
       "[cli] PANIC on thread 'main' at ", "random source gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    testing::TempDir dir;
    auto out = dir / "out.log";
    auto err = dir / "err.log";
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
      ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
      logging::init({.console = true, .levels = "info"});
      set_hook(nullptr);  // the default report, as in a fresh process
      install("cli");
      c.fail();
      ::_exit(99);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);
    std::string log = testing::read_text(out);
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z error \[cli\] PANIC )")))
        << "a log line: UTC time, level, message:\n" << log;
    EXPECT_EQ(log.find("PANIC"), log.rfind("PANIC")) << "logged once:\n" << log;
    EXPECT_NE(log.find(" 0# "), std::string::npos) << "with a backtrace:\n" << log;
    std::string report = testing::read_text(err);
    EXPECT_NE(report.find(c.reported), std::string::npos) << report;
  }
}

// A stack overflow can only be reported from another stack, and signal
// stacks belong to one thread: each thread the project starts has its own.
// The sanitizer reports a stack overflow itself, so a sanitized build runs
// the helper's plain build.
TEST(PanicLog, StackOverflowOnEveryKindOfThreadIsReported) {
  const std::string program =
      (testing::kSanitized ? testing::helper_program("plain/stack_overflow_plain")
                           : testing::helper_program("stack_overflow_helper"))
          .string();
  for (std::string mode : {"runtime", "blocking", "watcher"}) {
    SCOPED_TRACE(mode);
    testing::TempDir dir;
    auto out = dir / "out.log";
    // The watched folder is the test's own, gone with it.
    const std::string watched = (dir / "watched").string();
    std::filesystem::create_directories(watched);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
      ::execl(program.c_str(), program.c_str(), mode.c_str(), mode == "watcher" ? watched.c_str() : nullptr,
              nullptr);
      ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    std::string log = testing::read_text(out);
    EXPECT_NE(log.find("[cli] PANIC on thread "), std::string::npos) << log;
    EXPECT_NE(log.find("fatal signal SIGSEGV"), std::string::npos) << log;
    if (mode == "watcher") {
      EXPECT_TRUE(std::filesystem::exists(dir / "watched" / "changed"));
    }
  }
}

// A fault inside malloc or under a lock the report needs would hang the
// report; the alarm set first still ends the process.
TEST(PanicLog, HangingFatalSignalReportStillEndsTheProcess) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    install("cli");
    set_fatal_signal_report_limit(std::chrono::seconds(1));
    set_hook([](const PanicInfo&) {
      for (;;)
        ::pause();
    });
    ::raise(SIGSEGV);
    ::_exit(99);
  }
  int status = 0;
  pid_t done = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the report hung the process";
  }
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGALRM);
}

}  // namespace
}  // namespace vellumtide::panic_log
