#include "core/locks.hpp"

#include <spdlog/spdlog.h>

#include "core/logging.hpp"

namespace vellumtide::locks {

void log_poison_recovery(const std::source_location& caller) noexcept {
  try {
    logging::get("vellumtide_sync_core::locks")
        ->warn("recovering poisoned mutex at {}:{}:{} — a thread panicked while holding it; continuing with the "
               "guarded value",
               caller.file_name(), caller.line(), caller.column());
  } catch (...) {
    // A warning that cannot be written must not stop the caller.
  }
}

}  // namespace vellumtide::locks
