#pragma once
// Process limits lowered for one scope.

#include <signal.h>
#include <sys/resource.h>

namespace vellumtide::testing {

// Holds the file-size limit low, so that any write past `bytes` fails with
// EFBIG: a write failure that root cannot bypass (unlike permissions).
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes);
  ~ScopedFileSizeLimit();
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  struct sigaction saved_action_ {};
};

}  // namespace vellumtide::testing
