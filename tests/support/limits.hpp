#pragma once
// Process limits lowered for one scope.

#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdint>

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

// inotify_add_watch that fails with ENOSPC once `inotify_watches_left` is
// spent, as the kernel does at fs.inotify.max_user_watches. For the
// watchers' add_watch parameter.
extern std::atomic<int> inotify_watches_left;
int add_inotify_watch_within_budget(int fd, const char* path, std::uint32_t mask);

}  // namespace vellumtide::testing
