#include "core/base/locks.hpp"

#include <spdlog/spdlog.h>

#include "core/base/logging.hpp"

namespace vellumtide::locks {

void log_poison_recovery(const SourceLocation& caller) noexcept {
  try {
    logging::get("vellumtide_sync_core::locks")
        ->warn("recovering poisoned mutex at {} — a thread panicked while holding it; continuing with the "
               "guarded value",
               to_string(caller));
  } catch (...) {
    // A warning that cannot be written must not stop the caller.
  }
}

}  // namespace vellumtide::locks
