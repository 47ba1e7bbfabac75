/*
 * Lowers the process's file-size limit for a scope and counts down a shared inotify watch budget.
 */
#include "tests/support/limits.hpp"

#include <sys/inotify.h>

#include <cerrno>

namespace vellumtide::testing {

ScopedFileSizeLimit::ScopedFileSizeLimit(rlim_t bytes) {
  ::getrlimit(RLIMIT_FSIZE, &saved_);
  // Without this, the write that crosses the limit kills the process.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &saved_action_);
  rlimit low = saved_;
  // Only the soft limit drops; with the hard limit untouched, the destructor can raise it again
  // without privileges.
  low.rlim_cur = bytes;
  ::setrlimit(RLIMIT_FSIZE, &low);
}

ScopedFileSizeLimit::~ScopedFileSizeLimit() {
  ::setrlimit(RLIMIT_FSIZE, &saved_);
  ::sigaction(SIGXFSZ, &saved_action_, nullptr);
}

std::atomic<int> inotify_watches_left{0};

int add_inotify_watch_within_budget(int fd, const char* path, std::uint32_t mask) {
  // fetch_sub returns the old value: with 2 left, two calls pass and the third sees 0.
  if (inotify_watches_left.fetch_sub(1) <= 0) {
    errno = ENOSPC;
    return -1;
  }
  return ::inotify_add_watch(fd, path, mask);
}

}  // namespace vellumtide::testing
