/*
 * Takes the lock on one folder twice within a process, to check the wait, the time-out error and
 * the release. It then separates a missing folder, which gives an empty result, from a plain file,
 * which throws.
 */
#include "core/base/dir_lock.hpp"

#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::dir_lock {
namespace {
using namespace std::chrono_literals;

TEST(DirLock, ASecondHolderWaitsAndGivesUpWithAClearError) {
  testing::TempDir dir;
  std::optional<DirLock> held = DirLock::take(dir.path());
  ASSERT_TRUE(held);
  try {
    DirLock::take(dir.path(), {.poll_interval = 1ms, .give_up_after = 30ms});
    ADD_FAILURE() << "taken twice";
  } catch (const Error& e) {
    EXPECT_EQ(format_chain(e), "locking " + dir.path().string() + ": another process has held the lock for over 30 ms");
  }
  // Destroying the holder is what releases the lock, so the same 30 ms limit is now enough.
  held.reset();
  EXPECT_TRUE(DirLock::take(dir.path(), {.poll_interval = 1ms, .give_up_after = 30ms}));
}

TEST(DirLock, AMissingFolderHasNothingToLock) {
  testing::TempDir dir;
  EXPECT_FALSE(DirLock::take(dir / "missing"));
  testing::write_text(dir / "file", "x");
  try {
    DirLock::take(dir / "file");
    ADD_FAILURE() << "a file locked as a folder";
  } catch (const Error& e) {
    EXPECT_EQ(format_chain(e), "locking " + (dir / "file").string() + ": Not a directory");
  }
}

}  // namespace
}  // namespace vellumtide::dir_lock
