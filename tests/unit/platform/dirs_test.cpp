/*
 * Checks where the home and temporary folders come from: HOME and TMPDIR win when set and not
 * empty, otherwise the account database and /tmp answer.
 */
#include "core/platform/dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/temp.hpp"

namespace vellumtide::platform {
namespace {

TEST(Dirs, HomeFromEnvironmentElseAccountDatabase) {
  {
    testing::ScopedEnv home("HOME", "/custom/home");
    EXPECT_EQ(home_dir(), std::filesystem::path("/custom/home"));
  }
  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  // Two passes, an empty HOME and no value at all; both must give the account's folder.
  for (std::optional<std::string> value : {std::optional<std::string>(""), std::optional<std::string>()}) {
    testing::ScopedEnv home("HOME", value);
    EXPECT_EQ(home_dir(), std::filesystem::path(entry->pw_dir));
  }
}

TEST(Dirs, TempDirHonoursTmpdir) {
  {
    testing::ScopedEnv tmp("TMPDIR", "/var/tmp/x");
    EXPECT_EQ(temp_dir(), std::filesystem::path("/var/tmp/x"));
  }
  testing::ScopedEnv tmp("TMPDIR", "");
  EXPECT_EQ(temp_dir(), std::filesystem::path("/tmp"));
}

}  // namespace
}  // namespace vellumtide::platform
