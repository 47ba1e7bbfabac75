#pragma once
// Panics: failures that unwind a thread because an invariant broke. Every
// panic is reported to the process's panic hook; `install` puts a hook in
// front that logs the tag, the thread, the location, the payload and a
// backtrace (the desktop app has no terminal, so its log is the only place a
// panic can be seen afterwards), then lets the previous hook report as
// before.
//
// Three ways to panic reach the hook:
//   - `panic(...)`: an explicit invariant failure; reported at the failure
//     point, then thrown as `Panic` to unwind (a task boundary may catch it);
//   - an exception nobody catches, or any other `std::terminate`;
//   - a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL): best effort. The
//     report runs under an alarm, so a fault inside malloc or under a lock
//     the report needs still ends the process (by SIGALRM).
//
// The hook may run on several threads at once; it touches nothing shared but
// the logger.

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/base/source_location.hpp"

namespace vellumtide::panic_log {

struct PanicInfo {
  std::string payload;   // the failure text, or "<non-string panic payload>"
  std::string location;  // "file:line:col"
};

using Hook = std::function<void(const PanicInfo&)>;

// Thrown by `panic` after the hook ran. Not a vellumtide::Error: ordinary
// error handling must not mistake a broken invariant for an expected failure.
class Panic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Puts the logging hook (owning `tag` and the hook it replaces) in place.
// Call once per process, after logging is set up.
void install(const char* tag);

// Gives the calling thread an alternate signal stack of its own, so a stack
// overflow on it is reported like any fatal signal. `install` does it for its
// thread; every thread the project starts calls it first.
void guard_thread_stack();

// Reports an invariant failure to the hook and throws `Panic`.
[[noreturn]] void panic(std::string message, SourceLocation location = SourceLocation::current());

// Reports a failure that nothing may survive or catch (a broken random
// source) to the hook, then aborts the process.
[[noreturn]] void fatal(std::string message, SourceLocation location = SourceLocation::current());

// How long the report of a fatal signal may take before SIGALRM ends the
// process; 10 s unless set.
void set_fatal_signal_report_limit(std::chrono::seconds limit);

// The current hook (the platform's default report when none was set) is
// taken out and the default left behind; `set_hook` replaces it.
Hook take_hook();
void set_hook(Hook hook);

// Names the calling thread for panic reports (and for the OS, truncated).
void set_thread_name(std::string_view name);
// "main" on the main thread, the thread's name, or "<unnamed>".
std::string current_thread_name();

}  // namespace vellumtide::panic_log
