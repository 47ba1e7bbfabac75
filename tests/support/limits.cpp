#include "tests/support/limits.hpp"

namespace vellumtide::testing {

ScopedFileSizeLimit::ScopedFileSizeLimit(rlim_t bytes) {
  ::getrlimit(RLIMIT_FSIZE, &saved_);
  // Without this, the write that crosses the limit kills the process.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &saved_action_);
  rlimit low = saved_;
  low.rlim_cur = bytes;
  ::setrlimit(RLIMIT_FSIZE, &low);
}

ScopedFileSizeLimit::~ScopedFileSizeLimit() {
  ::setrlimit(RLIMIT_FSIZE, &saved_);
  ::sigaction(SIGXFSZ, &saved_action_, nullptr);
}

}  // namespace vellumtide::testing
