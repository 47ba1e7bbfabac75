#include "core/base/panic_log.hpp"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>

#include <boost/stacktrace.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/base/error.hpp"
#include "core/base/logging.hpp"

namespace vellumtide::panic_log {

namespace {

constexpr const char* kLogTarget = "vellumtide_sync_core::panic_log";
constexpr std::string_view kNonString = "<non-string panic payload>";
constexpr std::array kFatalSignals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};

std::mutex hook_mutex;
Hook& current_hook() {
  static auto* hook = new Hook();  // empty: the default report
  return *hook;
}

thread_local std::optional<std::string> thread_name;

// The platform's default report, as on a terminal.
void default_report(const PanicInfo& info) {
  std::string text = fmt::format("thread '{}' panicked at {}:\n{}\n", current_thread_name(), info.location, info.payload);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void run_hook(const PanicInfo& info) {
  Hook hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = current_hook();
  }
  if (hook)
    hook(info);
  else
    default_report(info);
}

void log_panic(const char* tag, const PanicInfo& info) {
  auto logger = logging::get(kLogTarget);
  if (!logger->should_log(spdlog::level::err))
    return;
  // Forced capture: nothing in the environment switches it off.
  std::string backtrace = boost::stacktrace::to_string(boost::stacktrace::stacktrace());
  logger->error("[{}] PANIC on thread '{}' at {}: {}\n{}", tag, current_thread_name(), info.location, info.payload,
                backtrace);
  logger->flush();
}

std::string payload_of(const std::exception_ptr& current) {
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return format_chain(e);
  } catch (const char* text) {
    return text;
  } catch (const std::string& text) {
    return text;
  } catch (...) {
    return std::string(kNonString);
  }
}

// Uncaught exceptions and explicit std::terminate calls.
std::terminate_handler previous_terminate = nullptr;

void on_terminate() noexcept {
  static std::atomic<bool> reporting{false};
  if (!reporting.exchange(true)) {
    try {
      std::exception_ptr current = std::current_exception();
      bool reported = false;
      if (current) {
        try {
          std::rethrow_exception(current);
        } catch (const Panic&) {
          reported = true;  // `panic` ran the hook where it failed
        } catch (...) {
        }
      }
      if (!reported) {
        run_hook(PanicInfo{
            .payload = current ? payload_of(current) : "std::terminate called without an active exception",
            .location = "<unknown>",
        });
      }
    } catch (...) {
    }
  }
  if (previous_terminate != nullptr)
    previous_terminate();
  std::abort();
}

// Fatal signals: reported best effort (logging is not async-signal-safe, but
// the process is going down anyway), then the previous disposition handles
// the signal again.
std::array<struct sigaction, kFatalSignals.size()> previous_actions{};

std::atomic<unsigned> fatal_report_seconds{10};

void on_fatal_signal(int signal) {
  // First, before anything that could block: if the report deadlocks (the
  // fault came from inside malloc, or under a lock the logger takes), the
  // alarm's default action still ends the process.
  ::alarm(fatal_report_seconds.load());
  static std::atomic<bool> reporting{false};
  for (size_t i = 0; i < kFatalSignals.size(); ++i)
    if (kFatalSignals[i] == signal)
      ::sigaction(signal, &previous_actions[i], nullptr);
  if (!reporting.exchange(true)) {
    try {
      const char* name = sigabbrev_np(signal);
      run_hook(PanicInfo{.payload = fmt::format("fatal signal SIG{}", name != nullptr ? name : "?"),
                         .location = "<unknown>"});
    } catch (...) {
    }
  }
  ::raise(signal);
}

// A stack overflow faults on the thread's own stack, so the report runs on
// another one: signal stacks are per thread, and this one lives until its
// thread ends. A thread that already has one (a sanitizer gives each of its
// threads one) keeps it.
class AltSignalStack {
 public:
  AltSignalStack() {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) && current.ss_size >= kSize)
      return;
    void* memory = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED)
      return;  // no report on overflow; everything else still works
    stack_t alt{};
    alt.ss_sp = memory;
    alt.ss_size = kSize;
    if (::sigaltstack(&alt, nullptr) != 0) {
      ::munmap(memory, kSize);
      return;
    }
    memory_ = memory;
  }
  ~AltSignalStack() {
    if (memory_ == nullptr)
      return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    ::munmap(memory_, kSize);
  }
  AltSignalStack(const AltSignalStack&) = delete;
  AltSignalStack& operator=(const AltSignalStack&) = delete;

 private:
  static constexpr std::size_t kSize = 256 * 1024;  // the report formats a backtrace
  void* memory_ = nullptr;
};

void install_process_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    previous_terminate = std::set_terminate(on_terminate);
    guard_thread_stack();

    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    action.sa_flags = SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < kFatalSignals.size(); ++i)
      ::sigaction(kFatalSignals[i], &action, &previous_actions[i]);
  });
}

// Threads start with the name of the thread that created them (usually the
// program's), so that name means "never named".
std::string inherited_name() {
  std::string_view program = program_invocation_short_name;
  return std::string(program.substr(0, 15));
}

}  // namespace

void guard_thread_stack() { thread_local AltSignalStack stack; }

void install(const char* tag) {
  Hook previous = take_hook();
  set_hook([tag, previous = std::move(previous)](const PanicInfo& info) {
    try {
      log_panic(tag, info);
    } catch (...) {
      // The report below must still run.
    }
    previous(info);
  });
  install_process_handlers();
}

void panic(std::string message, SourceLocation location) {
  run_hook(PanicInfo{
      .payload = message,
      .location = to_string(location),
  });
  throw Panic(message);
}

void fatal(std::string message, SourceLocation location) {
  try {
    run_hook(PanicInfo{.payload = std::move(message), .location = to_string(location)});
  } catch (...) {
    // Ending the process matters more than the report.
  }
  std::abort();
}

void set_fatal_signal_report_limit(std::chrono::seconds limit) {
  fatal_report_seconds = static_cast<unsigned>(std::max<std::chrono::seconds::rep>(limit.count(), 1));
}

Hook take_hook() {
  std::lock_guard lock(hook_mutex);
  Hook taken = std::exchange(current_hook(), Hook());
  return taken ? taken : Hook(default_report);
}

void set_hook(Hook hook) {
  std::lock_guard lock(hook_mutex);
  current_hook() = std::move(hook);
}

void set_thread_name(std::string_view name) {
  thread_name = std::string(name);
  std::string os_name(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), os_name.c_str());
}

std::string current_thread_name() {
  if (static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid())
    return "main";
  if (thread_name)
    return *thread_name;
  char buffer[16] = {};
  if (::pthread_getname_np(::pthread_self(), buffer, sizeof buffer) != 0 || buffer[0] == '\0' ||
      buffer == inherited_name())
    return "<unnamed>";
  return buffer;
}

}  // namespace vellumtide::panic_log
