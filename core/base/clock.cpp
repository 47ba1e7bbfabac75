#include "core/base/clock.hpp"

#include <type_traits>

namespace vellumtide {

// Awaitable functions default a `const Clock&` to system_clock(): that binds
// no temporary only while no Clock can be made.
static_assert(std::is_abstract_v<Clock>);

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

}  // namespace vellumtide
