// Joining outside names under a root, and the size-capped reader.

#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "core/base/fs_util.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::fs_util {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(JoinInside, AcceptsNamesBelowTheRoot) {
  TempDir dir;
  fs::create_directories(dir / "root/ws");
  fs::create_directory_symlink(dir / "root/ws", dir / "root/alias");  // a link that stays inside
  struct {
    std::string_view relative;
    fs::path want;
  } cases[] = {
      {"ws/proj", dir / "root/ws/proj"},
      {"./ws//proj/", dir / "root/ws/proj"},
      {"alias/proj", dir / "root/alias/proj"},
      {"not/yet/there", dir / "root/not/yet/there"},
      {"..hidden", dir / "root/..hidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    EXPECT_EQ(join_inside(dir / "root", c.relative), c.want);
  }
}

TEST(JoinInside, RefusesEscapes) {
  TempDir dir;
  fs::create_directories(dir / "root/ws");
  fs::create_directories(dir / "outside");
  fs::create_directory_symlink(dir / "outside", dir / "root/ws/out");
  fs::create_symlink(dir / "nowhere", dir / "root/dangling");
  struct {
    std::string_view relative, why;
  } cases[] = {
      {"", "empty"},
      {".", "names no file"},
      {"..", "leaves its folder"},
      {"ws/../../outside", "leaves its folder"},
      {"/etc/passwd", "absolute"},
      {std::string_view("a\0b", 3), "contains a NUL byte"},
      {"ws/out/file", "resolves outside its folder"},
      {"dangling/file", "goes through a dangling symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    try {
      join_inside(dir / "root", c.relative);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), fmt::format("refusing path {:?}: {}", c.relative, c.why));
    }
  }
}

TEST(SingleComponent, OnlyOneNormalName) {
  EXPECT_TRUE(is_single_component("home"));
  EXPECT_TRUE(is_single_component("..a"));
  for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."),
                               std::string_view("a/b"), std::string_view("/a"), std::string_view("a\0", 2)}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(is_single_component(bad));
  }
}

TEST(ReadFileCapped, RefusesLargerFiles) {
  TempDir dir;
  testing::write_text(dir / "f", std::string(100, 'x'));
  EXPECT_EQ(read_file_capped(dir / "f", 100).size(), 100u);
  try {
    read_file_capped(dir / "f", 99);
    FAIL() << "accepted";
  } catch (const Error& e) {
    EXPECT_EQ(format_chain(e), fmt::format("reading {}: file is larger than 99 bytes", (dir / "f").string()));
  }
}

}  // namespace
}  // namespace vellumtide::fs_util
