#pragma once
// Bounds for tests that tell linear work from quadratic work, or a leak from
// memory given back. Sanitized builds run code several times slower and keep
// freed memory in quarantine, so both bounds follow the build.

#include <chrono>
#include <cstddef>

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

// Memory the process holds for its data: resident bytes, or, under
// AddressSanitizer, the bytes its allocator has handed out and not had back
// (resident memory there includes the quarantine of freed blocks).
std::size_t memory_in_use();

}  // namespace vellumtide::testing
