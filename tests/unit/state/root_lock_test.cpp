// The sync folder's lock: one holder at a time, and a refusal that names
// the program holding it.

#include "core/state/root_lock.hpp"

#include <unistd.h>

#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::root_lock {
namespace {

std::string refusal(const std::filesystem::path& root) {
  try {
    RootLock::take(root);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "taken";
}

TEST(RootLock, TheRefusalNamesTheProgramThatHoldsTheFolder) {
  struct Case {
    const char* name;
    std::optional<Holder> holder;  // none: a lock file written by hand
    std::string file;
    std::string by;
  } cases[] = {
      {"a sync", Holder::sync, "", fmt::format("another `vellumtide sync` (pid {})", ::getpid())},
      {"the desktop app", Holder::desktop_app, "", fmt::format("the desktop app (pid {})", ::getpid())},
      {"an older sync's file", std::nullopt, "4242\n", "another `vellumtide sync` (pid 4242)"},
      {"garbage", std::nullopt, "desktop-app\n\x1b[2J", "another `vellumtide sync` (pid unknown)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    std::optional<RootLock> held;
    std::optional<RootLock> by_hand;
    if (c.holder) {
      held.emplace(RootLock::take(dir.path(), *c.holder));
    } else {
      // Held by a lock whose file then gets the case's content.
      by_hand.emplace(RootLock::take(dir.path()));
      // In place: the lock is on this very file.
      std::ofstream(dir.path() / std::string(kLockName), std::ios::binary | std::ios::trunc) << c.file;
    }
    EXPECT_EQ(refusal(dir.path()), fmt::format("{} is already being synced by {}. Stop that one first: two syncs on "
                                               "one folder send every edit back and forth.",
                                               dir.path().string(), c.by));
    held.reset();
    by_hand.reset();
    EXPECT_EQ(refusal(dir.path()), "taken") << "let go with its holder";
  }
}

}  // namespace
}  // namespace vellumtide::root_lock
