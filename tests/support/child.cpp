/*
 * Forks, runs the checks in the child and turns its wait status into a result for the parent.
 */
#include "tests/support/child.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <system_error>

namespace vellumtide::testing {

int failures_in_child(const std::function<int()>& checks) {
  pid_t pid = ::fork();
  if (pid < 0)
    throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) {
    // Stays 100 if checks() throws, since the assignment then never happens.
    int failures = 100;
    try {
      failures = checks();
    } catch (...) {
    }
    ::_exit(failures);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid)
    throw std::system_error(errno, std::generic_category(), "waitpid");
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vellumtide::testing
