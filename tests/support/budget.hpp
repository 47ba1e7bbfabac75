#pragma once
// Bounds for tests that tell linear work from quadratic work, or a leak from
// memory given back. Sanitized builds run code several times slower and keep
// freed memory in quarantine, so both bounds follow the build.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>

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

// How much longer `work(4 * n)` takes than `work(n)`, both timed in this run,
// so a loaded machine slows both alike: about 4 for linear work, 16 for
// quadratic: assert it under kLinearGrowth, and pick n so that the linear
// work takes milliseconds. A ratio at or over kLinearGrowth is measured again,
// up to three times, and the smallest is returned: one preempted run does not
// fail a test.
inline constexpr double kLinearGrowth = 8.0;
double growth_ratio(const std::function<void(std::size_t)>& work, std::size_t n);

// How many times longer `run(4 * n)` takes than `run(n)`: about 4 for linear
// work, 16 for quadratic. `run(size)` returns the time of the part measured
// (set-up excluded). The two sizes run in turn, five times each, and the
// fastest run of each counts, so a busy machine slows both alike; a ratio at
// or over kLinearGrowth is measured again, up to three times. Compare with a
// bound between the two, such as 8.
template <class Run>
double growth_of(Run&& run, std::size_t n) {
  auto seconds = [&](std::size_t size) {
    return std::max(std::chrono::duration<double>(run(size)).count(), 1e-6);
  };
  double small = 1e300, large = 1e300, ratio = 1e300;
  for (int attempt = 0; attempt < 3 && ratio >= kLinearGrowth; ++attempt) {
    for (int i = 0; i < 5; ++i) {
      small = std::min(small, seconds(n));
      large = std::min(large, seconds(4 * n));
    }
    ratio = large / small;
  }
  return ratio;
}

// Memory the process holds for its data: resident bytes, or, under
// AddressSanitizer, the bytes its allocator has handed out and not had back
// (resident memory there includes the quarantine of freed blocks).
std::size_t memory_in_use();

}  // namespace vellumtide::testing
