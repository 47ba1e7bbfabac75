/*
 * Reads the calling thread's CPU clock and the process's memory use, and runs a sampler thread
 * that keeps the highest memory reading. Constructing a MemoryPeak takes the baseline and starts
 * the sampler. stop() ends the sampler and takes one last reading, and the destructor calls it
 * too, so the thread is joined before its state goes.
 */
#include "tests/support/budget.hpp"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <limits>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#define VT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VT_ASAN 1
#endif
#endif

#ifdef VT_ASAN
// Declared here rather than through <sanitizer/allocator_interface.h>, which
// only clang ships; both runtimes export it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace vellumtide::testing {

ThreadCpuClock::time_point ThreadCpuClock::now() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

std::size_t memory_in_use() {
#ifdef VT_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  // statm counts in pages: 500 resident pages of 4096 bytes give 2048000.
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
#endif
}

struct MemoryPeak::State {
  std::size_t baseline = memory_in_use();
  std::atomic<std::size_t> peak{baseline};
  std::atomic<bool> done{false};
  // Declared last because the thread starts at once and reads peak and done.
  std::thread sampler{[this] {
    while (!done.load()) {
      std::size_t now = memory_in_use();
      if (now > peak.load())
        peak.store(now);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }};
};

MemoryPeak::MemoryPeak() : state_(std::make_unique<State>()) {}

MemoryPeak::~MemoryPeak() { stop(); }

std::size_t MemoryPeak::stop() {
  if (state_->sampler.joinable()) {
    state_->done.store(true);
    state_->sampler.join();
  }
  const std::size_t last = memory_in_use();
  // The peak starts at the baseline, so the unsigned subtraction cannot wrap.
  return std::max(state_->peak.load(), last) - state_->baseline;
}

}  // namespace vellumtide::testing
