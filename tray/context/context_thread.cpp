/*
 * Runs a job on a thread of its own with an explicitly chosen stack size and waits for it to end.
 * The thread body stores an exception in the shared job, and the caller reads it after the join; a
 * failed job ends the process, so a return means the work finished.
 */
#include "tray/context/context_thread.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/base/panic_log.hpp"

namespace vellumtide::tray::main {
namespace {

struct ContextJob {
  const std::function<void()>* work;
  std::exception_ptr failure;
};

void* context_thread_body(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  pthread_setname_np(pthread_self(), "vt-context");
  panic_log::guard_thread_stack();
  try {
    (*job->work)();
  } catch (...) {
    // An exception leaving a thread's entry function would end in std::terminate, before the
    // report below could be written.
    job->failure = std::current_exception();
  }
  return nullptr;
}

std::string one_line(const std::exception_ptr& failure) {
  std::string reason = format_chain(failure);
  for (char& c : reason) {
    if (c == '\n' || c == '\r')
      c = ' ';
  }
  return reason;
}

}  // namespace

void run_on_context_thread(const std::function<void()>& work) {
  ContextJob job{&work, nullptr};
  pthread_attr_t attr;
  pthread_t thread;
  bool started = pthread_attr_init(&attr) == 0;
  if (started) {
    started = pthread_attr_setstacksize(&attr, kContextThreadStackBytes) == 0 &&
              pthread_create(&thread, &attr, context_thread_body, &job) == 0;
    pthread_attr_destroy(&attr);
  }
  if (!started)
    panic_log::panic("unable to create thread with 8MiB stack");
  // The join keeps `job`, which lives on this stack, valid while the thread uses it, and makes
  // `failure` readable here without a lock.
  pthread_join(thread, nullptr);
  if (!job.failure)
    return;
  // No shell and no window exist yet: the line on standard error is all a
  // user or a log collector can see.
  std::string line =
      fmt::format("vellumtide-tray: the generated application context panicked during its creation: {}\n",
                  one_line(job.failure));
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::exit(kContextPanicExitCode);
}

}  // namespace vellumtide::tray::main
