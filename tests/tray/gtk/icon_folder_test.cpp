// The folder the icon files go to: private, this user's own, never a link.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "tests/support/temp.hpp"
#include "tray/shell/gtk_tray_icon.hpp"

namespace vellumtide::tray::shell {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  // lstat reports on the path itself, so a link put in the folder's place would show its own mode
  // and not its target's.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits: a plain private
  // directory, 040700, gives 0700, while a stray sticky bit would give 01700 and fail the
  // comparison.
  return st.st_mode & 07777;
}

// Folds the path or the whole error chain into one string, so a throw where a path was expected
// shows its message in the failed comparison.
std::string outcome() {
  try {
    return icon_folder().string();
  } catch (const std::exception& e) {
    return "error: " + format_chain(e);
  }
}

TEST(IconFolder, IsAPrivateFolderUnderTheRuntimeDirElseTheStateDir) {
  vellumtide::testing::TempHome home;
  vellumtide::testing::TempDir runtime;
  const fs::path under_runtime = runtime.path() / "vellumtide";
  const fs::path under_state = home.path() / ".vellumtide" / "run";
  {
    vellumtide::testing::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
    EXPECT_EQ(outcome(), under_runtime.string());
    EXPECT_EQ(mode_of(under_runtime), 0700);
    // One made too open before is closed again.
    ASSERT_EQ(::chmod(under_runtime.c_str(), 0755), 0);
    EXPECT_EQ(outcome(), under_runtime.string());
    EXPECT_EQ(mode_of(under_runtime), 0700);
  }
  // Unset, empty and relative values must all fall back alike; the passes share one home, so later
  // ones meet the folder already made.
  for (const std::optional<std::string>& unusable : {std::optional<std::string>(), std::optional<std::string>(""),
                                                     std::optional<std::string>("relative/run")}) {
    SCOPED_TRACE(unusable.value_or("(unset)"));
    vellumtide::testing::ScopedEnv env("XDG_RUNTIME_DIR", unusable);
    EXPECT_EQ(outcome(), under_state.string());
    EXPECT_EQ(mode_of(under_state), 0700);
    EXPECT_EQ(mode_of(under_state.parent_path()), 0700);
  }
}

TEST(IconFolder, RefusesALinkAFileAndAnotherUsersFolder) {
  vellumtide::testing::TempDir runtime;
  vellumtide::testing::TempDir elsewhere;
  vellumtide::testing::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
  const fs::path dir = runtime.path() / "vellumtide";

  // The target is a real directory, so a check that followed the link would accept it.
  fs::create_directory_symlink(elsewhere.path(), dir);
  EXPECT_EQ(outcome(), "error: " + dir.string() + " is not a directory");
  // Removes only the link, freeing the name for the next case.
  fs::remove(dir);

  vellumtide::testing::write_text(dir, "x");
  EXPECT_EQ(outcome(), "error: " + dir.string() + " is not a directory");
  fs::remove(dir);

  // Placed after the first two cases so that they still run without root.
  if (::geteuid() != 0)
    GTEST_SKIP() << "handing a folder to another user needs root";
  fs::create_directory(dir);
  // chown takes bare numbers, so no account 4242 has to exist; it only has to differ from root's
  // 0.
  ASSERT_EQ(::chown(dir.c_str(), 4242, 4242), 0);
  EXPECT_EQ(outcome(), "error: " + dir.string() + " belongs to another user");
}

}  // namespace
}  // namespace vellumtide::tray::shell
