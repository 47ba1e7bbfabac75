#pragma once
// Runs checks in a forked child, for state that is process-wide and sticky
// (store selection, resource limits, a changed user). GoogleTest assertions
// do not cross the fork, so the checks count their own failures.

#include <functional>

namespace vellumtide::testing {

// The child's count of failed checks (its exit status); 100 when the checks
// threw, -1 when the child died of a signal.
int failures_in_child(const std::function<int()>& checks);

}  // namespace vellumtide::testing
