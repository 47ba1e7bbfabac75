/*
 * Sets known soft and hard limits, calls raise_open_file_limit, and checks its result, the
 * kernel's limits and the logged message. The number of failed checks is what reaches the parent.
 */
#include "core/base/fd_limit.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/base/logging.hpp"
#include "tests/support/child.hpp"

namespace vellumtide::fd_limit {
namespace {

// Each row runs in a child, whose limits can be lowered without touching the
// test process.
TEST(FdLimit, RaisesTheSoftLimitUpToTheTarget) {
  // A soft limit below 8192 rises to 8192 or to the hard limit, whichever is lower: 256 with a
  // hard limit of 4096 ends at 4096.
  struct {
    rlim_t soft, hard, expected;
    const char* message;
  } cases[] = {
      {8192, 10240, 8192, "[fd-limit] soft limit already 8192; leaving it alone"},
      {8191, 10240, 8192, "[fd-limit] raised the open-file soft limit 8191 -> 8192"},
      {256, 4096, 4096, "[fd-limit] raised the open-file soft limit 256 -> 4096"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.soft);
    int failures = testing::failures_in_child([&] {
      rlimit limits{c.soft, c.hard};
      // The four checks below add up to 4 at most, so 10 can only mean that the setup failed.
      if (::setrlimit(RLIMIT_NOFILE, &limits) != 0)
        return 10;
      logging::ScopedCapture capture;
      int failures = 0;
      failures += raise_open_file_limit() != c.expected;
      ::getrlimit(RLIMIT_NOFILE, &limits);
      failures += limits.rlim_cur != c.expected;
      // The hard limit must stay as it was, since an unprivileged process cannot raise it again
      // after lowering it.
      failures += limits.rlim_max != c.hard;
      auto messages = capture.messages();
      failures += messages != std::vector<std::string>{c.message};
      return failures;
    });
    EXPECT_EQ(failures, 0) << "checks that failed in the child";
  }
}

}  // namespace
}  // namespace vellumtide::fd_limit
