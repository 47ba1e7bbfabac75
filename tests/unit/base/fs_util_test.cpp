// Joining outside names under a root, and the size-capped reader.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "core/base/fs_util.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::fs_util {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The result is tidied as text: "./ws//proj/" loses its dot, the doubled slash and the trailing
// one. The path need not exist yet. A component is a step upwards only if it is exactly "..", so
// "..hidden" is an ordinary name.
TEST(JoinInside, AcceptsNamesBelowTheRoot) {
  TempDir dir;
  fs::create_directories(dir / "root/ws");
  // The link is followed to judge where it leads, but the returned path keeps the name "alias";
  // paths compare by their components, so "ws/proj" would not match.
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

// Some escapes show in the text alone, such as "ws/../../outside", which climbs two levels after
// going down one. "ws/out/file" looks harmless as text and is caught only by resolving the link on
// disk.
TEST(JoinInside, RefusesEscapes) {
  TempDir dir;
  fs::create_directories(dir / "root/ws");
  fs::create_directories(dir / "outside");
  fs::create_directory_symlink(dir / "outside", dir / "root/ws/out");
  fs::create_symlink(dir / "nowhere", dir / "root/dangling");
  // The NUL row gives its length of 3, because a view built from the bare literal would end at
  // "a".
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
      // The {:?} format quotes and escapes the path, so the NUL byte shows up in the message as
      // visible text.
      EXPECT_EQ(std::string(e.what()), fmt::format("refusing path {:?}: {}", c.relative, c.why));
    }
  }
}

// Failure is reported through an empty descriptor and errno, not by an exception. A link must be
// told apart from a plain file in the middle of a path: "link" gives ELOOP even with O_DIRECTORY,
// while "file.txt/f.txt" keeps ENOTDIR.
TEST(OpenBeneath, ALinkAnywhereOnTheWayFailsWithEloop) {
  TempDir dir;
  fs::create_directories(dir / "real/sub");
  std::ofstream(dir / "real/sub/f.txt") << "x";
  std::ofstream(dir / "file.txt") << "x";
  fs::create_directory_symlink(dir / "real", dir / "link");
  UniqueFd root(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
  struct {
    std::string_view rel;
    int flags;
    int error;  // 0: opens
  } cases[] = {
      {"real/sub/f.txt", O_RDONLY, 0},
      {"real/sub", O_RDONLY | O_DIRECTORY, 0},
      {"link/sub/f.txt", O_RDONLY, ELOOP},
      {"link", O_RDONLY | O_DIRECTORY, ELOOP},  // the kernel says ENOTDIR here
      {"link", O_RDONLY, ELOOP},
      {"file.txt/f.txt", O_RDONLY, ENOTDIR},
      {"real/missing/f.txt", O_RDONLY, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    // Cleared so that an ELOOP left from an earlier row cannot satisfy the check in this one.
    errno = 0;
    UniqueFd fd = open_beneath(root.get(), c.rel, c.flags);
    EXPECT_EQ(static_cast<bool>(fd), c.error == 0);
    if (c.error != 0) {
      EXPECT_EQ(errno, c.error);
    }
  }
}

// "..a" passes because just the exact names "." and ".." are special. The last bad name has a
// trailing NUL, kept by the explicit length 2; a C call would see it as "a".
TEST(SingleComponent, OnlyOneNormalName) {
  EXPECT_TRUE(is_single_component("home"));
  EXPECT_TRUE(is_single_component("..a"));
  for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."),
                               std::string_view("a/b"), std::string_view("/a"), std::string_view("a\0", 2)}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(is_single_component(bad));
  }
}

// The cap is inclusive: 100 bytes pass a cap of 100 and fail one of 99.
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

using namespace std::chrono_literals;
using testing::write_text;

// Returns the error text, or the marker "<read>" if nothing was thrown, so a read that wrongly
// succeeds shows up as a plain mismatch in the caller's comparison.
std::string read_error(const fs::path& path, std::size_t max_bytes = kDefaultMaxFileBytes) {
  try {
    read_file(path, max_bytes);
  } catch (const Error& e) {
    return format_chain(e);
  }
  return "<read>";
}

TEST(ReadFile, RefusesWhatIsNotASmallRegularFile) {
  TempDir dir;
  write_text(dir / "ten", "0123456789");
  fs::create_directories(dir / "folder");
  // Sparse: the size is what counts, and the reader must not read it.
  UniqueFd big(::open((dir / "big").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  // Sets the size to 300 * 1048576 = 314572800 bytes without writing any data.
  ASSERT_EQ(::ftruncate(big.get(), off_t{300} << 20), 0);

  // The type has to be checked as well as the size: /dev/zero never reaches an end, so a reader
  // that merely counted bytes would give the wrong error.
  struct {
    const char* why;
    fs::path path;
    std::size_t max_bytes;
    std::string error;  // empty: reads
  } cases[] = {
      {"exactly at the cap", dir / "ten", 10, ""},
      {"one byte over the cap", dir / "ten", 9, "reading " + (dir / "ten").string() +
                                                    ": file is larger than 9 bytes"},
      {"300 MB", dir / "big", kDefaultMaxFileBytes,
       "reading " + (dir / "big").string() + ": file is larger than 4 MiB"},
      {"a directory", dir / "folder", kDefaultMaxFileBytes,
       "reading " + (dir / "folder").string() + ": not a regular file"},
      {"a device", "/dev/zero", kDefaultMaxFileBytes, "reading /dev/zero: not a regular file"},
      {"missing", dir / "missing", kDefaultMaxFileBytes,
       "reading " + (dir / "missing").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A row that reads successfully is compared with its own cap, so a new one needs a file of
    // exactly max_bytes bytes.
    if (c.error.empty())
      EXPECT_EQ(read_file(c.path, c.max_bytes).size(), c.max_bytes);
    else
      EXPECT_EQ(read_error(c.path, c.max_bytes), c.error);
    // The optional form turns every one of those failures into none.
    EXPECT_EQ(read_file_or_none(c.path, c.max_bytes).has_value(), c.error.empty());
  }
  // This form turns a missing file into none but still throws for other failures, as the FIFO test
  // below shows; read_file_or_none hides both.
  EXPECT_EQ(read_file_if_exists(dir / "missing"), std::nullopt);
}

// A plain open of a FIFO for reading blocks until a writer comes. The read therefore runs in its
// own thread, and the test waits for it no longer than 5 seconds.
TEST(ReadFile, FifoInAFilesPlaceDoesNotHang) {
  TempDir dir;
  fs::path fifo = dir / "daemon-status.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto reading = std::async(std::launch::async, [&] { return read_error(fifo); });
  // The future of std::async waits for its thread when destroyed. Without a writer to free the
  // stuck open, leaving the test through FAIL would hang there.
  if (reading.wait_for(5s) != std::future_status::ready) {
    // Let the stuck open go, so the test ends with a failure, not a hang.
    UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
    FAIL() << "the read waited for a writer";
  }
  EXPECT_EQ(reading.get(), "reading " + fifo.string() + ": not a regular file");
  // True means that an Error was thrown. A FIFO exists, so it must not be reported as an absent
  // file.
  auto maybe = std::async(std::launch::async, [&] {
    try {
      read_file_if_exists(fifo);
    } catch (const Error&) {
      return true;
    }
    return false;
  });
  ASSERT_EQ(maybe.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(maybe.get());
}

// "same but longer" begins with the whole file, so matching the bytes that are there is not
// enough; "diff" has the right length, so neither is matching the size. Missing files and FIFOs
// count as different and raise no error.
TEST(ReadFile, HasContentComparesWithoutReadingMore) {
  TempDir dir;
  write_text(dir / "a", "same");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_TRUE(has_content(dir / "a", "same"));
  EXPECT_FALSE(has_content(dir / "a", "same but longer"));
  EXPECT_FALSE(has_content(dir / "a", "diff"));
  EXPECT_FALSE(has_content(dir / "missing", ""));
  EXPECT_FALSE(has_content(dir / "fifo", ""));
}

}  // namespace
}  // namespace vellumtide::fs_util
