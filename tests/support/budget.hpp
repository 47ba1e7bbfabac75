#pragma once
// Bounds for tests that tell linear work from quadratic work, or a leak from
// memory given back. Sanitized builds run code several times slower and keep
// freed memory in quarantine, so both bounds follow the build.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <type_traits>

namespace vellumtide::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// A wall-clock bound for work that takes milliseconds when it is linear.
inline constexpr std::chrono::duration<double> time_budget(std::chrono::duration<double> plain) {
  return kSanitized ? plain * 10 : plain;
}

// The calling thread's CPU time: work timed by it is not slowed by other
// processes taking the cores, as wall time is on a loaded machine.
struct ThreadCpuClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ThreadCpuClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

// How many times more CPU time `run(4 * n)` takes than `run(n)`: about 4 for
// linear work, 16 for quadratic. Assert it under kLinearGrowth, and pick n so
// that the linear work takes milliseconds. `run(size)` works on the calling
// thread and either returns the duration of the part that counts, measured
// with ThreadCpuClock (set-up excluded), or returns nothing and counts whole.
// The two sizes run in turn, three times each, quick work repeated until it
// has taken 5 ms, and the fastest of each size counts; a ratio at or over
// kLinearGrowth is measured again, up to three times.
inline constexpr double kLinearGrowth = 8.0;

template <class Run>
double growth_of(Run&& run, std::size_t n) {
  const auto once = [&](std::size_t size) -> double {
    if constexpr (std::is_void_v<std::invoke_result_t<Run&, std::size_t>>) {
      const auto start = ThreadCpuClock::now();
      run(size);
      return std::chrono::duration<double>(ThreadCpuClock::now() - start).count();
    } else {
      return std::chrono::duration<double>(run(size)).count();
    }
  };
  const auto seconds = [&](std::size_t size) {
    double total = 0;
    for (int calls = 1;; ++calls) {
      total += once(size);
      if (total >= 0.005)
        return total / calls;
    }
  };
  // Warm caches and the allocator at both sizes before timing: the first
  // run at a size also pays for the memory it touches first.
  once(n);
  once(4 * n);
  double small = 1e300, large = 1e300, ratio = 1e300;
  for (int attempt = 0; attempt < 3 && ratio >= kLinearGrowth; ++attempt) {
    for (int i = 0; i < 3; ++i) {
      small = std::min(small, seconds(n));
      large = std::min(large, seconds(4 * n));
    }
    ratio = large / std::max(small, 1e-9);
  }
  return ratio;
}

// Memory the process holds for its data: resident bytes, or, under
// AddressSanitizer, the bytes its allocator has handed out and not had back
// (resident memory there includes the quarantine of freed blocks).
std::size_t memory_in_use();

// The most memory_in_use() rose over its value at construction while the
// object lived, as seen by a thread that samples it every 100 µs: transient
// peaks (a vector's two buffers while it grows) count, not only what is
// held at the end.
class MemoryPeak {
 public:
  MemoryPeak();
  ~MemoryPeak();
  MemoryPeak(const MemoryPeak&) = delete;
  MemoryPeak& operator=(const MemoryPeak&) = delete;

  // Stops sampling; the peak over the baseline in bytes.
  std::size_t stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vellumtide::testing
