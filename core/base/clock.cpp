#include "core/base/clock.hpp"

namespace vellumtide {

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

}  // namespace vellumtide
