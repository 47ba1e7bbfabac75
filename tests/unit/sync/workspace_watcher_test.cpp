/*
 * Runs a table of absolute paths through is_ignored_path and compares each answer with the
 * expected flag, pairing names that must match at any depth with near misses that differ only in
 * case or length.
 */
#include "core/sync/workspace_watcher.hpp"

#include <gtest/gtest.h>

namespace vellumtide::workspace_watcher {
namespace {

TEST(WorkspaceWatcher, IgnoredPathsMatchWholeComponentsAnywhere) {
  struct {
    const char* path;
    bool ignored;
  } cases[] = {
      {"/r/node_modules/react/index.js", true},
      {"/r/dist", true},
      {"/r/.vellumtide-live-build/x", true},
      {"/Users/me/build/acme/src/Button.tsx", true},  // above the repository's root counts too
      {"/r/src/Button.tsx", false},
      {"/r/Dist/x", false},              // case matters
      {"/r/distribution/x", false},      // whole names only
      {"/r/my.git/x", false},
      {"/r/.vellumtide-import-scratch", true},
      {"/r/styled-system-studio/a", true},
  };
  for (const auto& c : cases) {
    // Names the path in a failure, since the comparison itself only shows two booleans.
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_ignored_path(c.path), c.ignored);
  }
}

}  // namespace
}  // namespace vellumtide::workspace_watcher
