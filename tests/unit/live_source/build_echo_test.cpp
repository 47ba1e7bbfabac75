/*
 * Checks how file events caused by a build are told apart from a person's saves. Events are
 * collected per pair of workspace and name once a first build has started. The next build of that
 * pair turns them into its echo set, and those paths count as echoes while it runs and for two
 * seconds after. A BuildWindow starts the build when opened and ends it when destroyed, so the
 * block scopes in the tests stand for the length of a build.
 */
#include "core/live_source/build_echo.hpp"

#include <gtest/gtest.h>

#include "core/base/logging.hpp"

namespace vellumtide::live_source::build_echo {
namespace {
using namespace std::chrono_literals;

// The clock is declared before the map that is built from it. It moves only through advance, which
// makes the time limits exact.
struct BuildEchoTest : ::testing::Test {
  FixedClock clock;
  EchoMap map{clock};

  void note(const char* path) { map.note_event("ws", "kit", path); }
  bool echo(const char* path) { return map.is_build_echo("ws", "kit", path); }
};

TEST_F(BuildEchoTest, TheFirstBuildSuppressesNothingAndTheSecondItsWrites) {
  note("/r/early.css");  // before any build of the key: not kept
  EXPECT_FALSE(echo("/r/early.css"));
  {
    BuildWindow first = BuildWindow::open("ws", "kit", map);
    note("/r/dist.css");
    // Nothing was collected before the first build, so even a path noted during it is not an echo
    // yet.
    EXPECT_FALSE(echo("/r/dist.css"));
  }
  note("/r/gap.css");  // between the builds: part of the next echo set
  BuildWindow second = BuildWindow::open("ws", "kit", map);
  EXPECT_TRUE(echo("/r/dist.css"));
  EXPECT_TRUE(echo("/r/gap.css"));
  EXPECT_FALSE(echo("/r/early.css"));
  // Both parts of the key must match.
  EXPECT_FALSE(map.is_build_echo("ws", "other", "/r/dist.css"));
  EXPECT_FALSE(map.is_build_echo("ws2", "kit", "/r/dist.css"));
}

// The install rewrites the lockfile and the guard restores it: two writes,
// no save, on the first build too. Outside a build's window it is a save.
TEST_F(BuildEchoTest, TheLockfilesTheGuardRestoresAreNeverSaves) {
  {
    BuildWindow first = BuildWindow::open("ws", "kit", map);
    note("/r/package-lock.json");
    EXPECT_TRUE(echo("/r/package-lock.json"));
    // This path was never noted: lockfiles are recognised by file name, in subfolders too.
    EXPECT_TRUE(echo("/r/pkg/pnpm-lock.yaml"));
    EXPECT_FALSE(echo("/r/src/index.ts"));
  }
  clock.advance(3s);
  EXPECT_FALSE(echo("/r/package-lock.json"));
}

TEST_F(BuildEchoTest, TheWindowStaysOpenExactlyTwoSecondsAfterTheBuild) {
  { BuildWindow first = BuildWindow::open("ws", "kit", map); note("/r/a"); }
  { BuildWindow second = BuildWindow::open("ws", "kit", map); }
  clock.advance(2s);
  EXPECT_TRUE(echo("/r/a"));
  // The limit is inclusive, so one nanosecond more closes the window.
  clock.advance(1ns);
  EXPECT_FALSE(echo("/r/a"));
}

TEST_F(BuildEchoTest, ABuildStartDiscardsThePreviousEchoSet) {
  { BuildWindow first = BuildWindow::open("ws", "kit", map); note("/r/a"); }
  { BuildWindow second = BuildWindow::open("ws", "kit", map); EXPECT_TRUE(echo("/r/a")); }
  // Nothing was noted during the second build, so the third starts with an empty set.
  BuildWindow third = BuildWindow::open("ws", "kit", map);
  EXPECT_FALSE(echo("/r/a")) << "noted only before the previous build started";
}

TEST_F(BuildEchoTest, PathsCompareByComponent) {
  { BuildWindow first = BuildWindow::open("ws", "kit", map); note("/r//src/a.css/"); }
  BuildWindow second = BuildWindow::open("ws", "kit", map);
  // Doubled and trailing slashes do not matter, but upper and lower case do.
  EXPECT_TRUE(echo("/r/src/a.css"));
  EXPECT_FALSE(echo("/r/src/A.css"));
}

TEST_F(BuildEchoTest, AMovedWindowEndsTheBuildOnce) {
  { BuildWindow first = BuildWindow::open("ws", "kit", map); note("/r/a"); }
  std::optional<BuildWindow> held;
  {
    BuildWindow second = BuildWindow::open("ws", "kit", map);
    held.emplace(std::move(second));
  }
  // Ten seconds is well past the two-second tail, so an echo here means that the build still
  // counts as running.
  clock.advance(10s);
  EXPECT_TRUE(echo("/r/a")) << "the moved-from window did not end the build";
  // The end is recorded now, and the tail is counted from this moment.
  held.reset();
  clock.advance(3s);
  EXPECT_FALSE(echo("/r/a"));
}

TEST_F(BuildEchoTest, APoisonedLockIsRecovered) {
  { BuildWindow first = BuildWindow::open("ws", "kit", map); note("/r/a"); }
  try {
    // The exception leaves the block while the lock is held, and that marks the mutex as poisoned.
    auto records = map.records.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(map.records.is_poisoned());
  logging::ScopedCapture capture;
  BuildWindow second = BuildWindow::open("ws", "kit", map);
  // The path was noted before the failure, so recovery keeps the records instead of starting
  // empty.
  EXPECT_TRUE(echo("/r/a"));
  ASSERT_FALSE(capture.messages().empty());
  EXPECT_TRUE(capture.messages()[0].starts_with("recovering poisoned mutex at ")) << capture.messages()[0];
}

}  // namespace
}  // namespace vellumtide::live_source::build_echo
