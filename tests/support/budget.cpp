#include "tests/support/budget.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <limits>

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

namespace {

// Seconds per call of work(n); quick work is repeated until the total is long
// enough for the clock and the scheduler not to decide the figure.
double seconds_for(const std::function<void(std::size_t)>& work, std::size_t n) {
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t calls = 1;; ++calls) {
    work(n);
    const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (total >= 0.005)
      return total / static_cast<double>(calls);
  }
}

}  // namespace

double growth_ratio(const std::function<void(std::size_t)>& work, std::size_t n) {
  work(n);  // warm caches and allocators before timing
  double best = std::numeric_limits<double>::infinity();
  for (int attempt = 0; attempt < 3 && best >= kLinearGrowth; ++attempt) {
    const double small = seconds_for(work, n);
    const double large = seconds_for(work, 4 * n);
    best = std::min(best, large / small);
  }
  return best;
}

std::size_t memory_in_use() {
#ifdef VT_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
#endif
}

}  // namespace vellumtide::testing
