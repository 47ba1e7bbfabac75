/*
 * Replaces files in a fresh temporary directory and judges the result by what the disk shows:
 * content, permission bits, inode and number of entries. The count proves that no temporary file
 * stays behind, which works because each test's target is the sole entry it expects in its
 * directory. The last test runs many writers against one reader, where the rule is that a reader
 * sees one complete payload or no file yet.
 */
#include "core/base/atomic_file.hpp"

#include <sys/stat.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::atomic_file {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Counts the direct entries by walking the iterator to its end. A subdirectory counts as one,
// whatever it holds.
size_t entries_in(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(AtomicFile, ReplacesContentWithCallersMode) {
  TempDir dir;
  auto target = dir / "auth.json";
  write_text(target, "old");
  write_file_atomic(target, "new content", {.mode = 0600});
  EXPECT_EQ(read_text(target), "new content");
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file-type bits that stat also puts into st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(entries_in(dir.path()), 1u) << "no temporary file left behind";
}

TEST(AtomicFile, ModeNeverWidensPastTheUmask) {
  TempDir dir;
  // The expected mode is mode & ~umask: 0644 under 077 gives 0600, while 0600 under 027 loses
  // nothing.
  struct {
    mode_t umask, mode, expected;
  } cases[] = {
      {077, 0644, 0600},  // the user asked for private files
      {022, 0644, 0644},
      {0, 0600, 0600},    // a token store stays private under any umask
      {027, 0600, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("umask {:03o}, mode {:03o}", c.umask, c.mode));
    // The rows share one target, so from the second row on the write replaces a file that has the
    // previous row's mode. Row two must reach 0644 although the old file has 0600.
    auto target = dir / "settings.json";
    // The umask belongs to the whole process, so it is put back before the ASSERT below can leave
    // the test.
    mode_t previous = ::umask(c.umask);
    write_file_atomic(target, "{}", {.mode = c.mode});
    ::umask(previous);
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.expected);
  }
}

TEST(AtomicFile, FailureKeepsOldFileAndLeavesNoTemporary) {
  TempDir dir;
  // Renaming a file over a non-empty directory fails after the temporary
  // file has been written: the worst moment to fail.
  auto target = dir / "busy";
  fs::create_directories(target / "child");
  try {
    write_file_atomic(target, "data");
    FAIL() << "expected an error";
  } catch (const Error& e) {
    // The word comes from the error's context and shows that the failure happened at the rename,
    // not earlier.
    EXPECT_NE(format_chain(e).find("renaming"), std::string::npos) << format_chain(e);
  }
  EXPECT_TRUE(fs::is_directory(target / "child"));
  // The one entry is "busy" itself; a temporary file left beside it would make two.
  EXPECT_EQ(entries_in(dir.path()), 1u);

  // A missing parent fails before anything is written.
  EXPECT_THROW(write_file_atomic(dir / "missing" / "x.json", "data"), Error);
}

TEST(AtomicFile, WriteIfChangedSkipsEqualContent) {
  TempDir dir;
  auto target = dir / "_status.md";
  EXPECT_TRUE(write_file_if_changed(target, "v1"));
  // Time and inode together cover both ways to rewrite: writing in place would move the time, and
  // renaming a new file over the old one would change the inode.
  auto first = fs::last_write_time(target);
  struct stat before{};
  ::stat(target.c_str(), &before);
  EXPECT_FALSE(write_file_if_changed(target, "v1"));
  struct stat after{};
  ::stat(target.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino) << "unchanged content must not be rewritten";
  EXPECT_EQ(fs::last_write_time(target), first);
  EXPECT_TRUE(write_file_if_changed(target, "v2"));
  EXPECT_EQ(read_text(target), "v2");

  // A FIFO in the file's place is replaced, never opened for a comparison
  // that would wait for a writer.
  auto fifo = dir / "fifo.md";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(write_file_if_changed(fifo, "v1"));
  EXPECT_EQ(read_text(fifo), "v1");
}

TEST(AtomicFile, ConcurrentWritersNeverTearTheFile) {
  TempDir dir;
  auto target = dir / "shared.json";
  constexpr int kWriters = 8;
  constexpr int kRounds = 50;
  // Payload w is 65536 + w copies of one letter, so writer 2 has 65538 times 'c'. A mixture of two
  // payloads or a shortened one therefore equals none of them.
  std::vector<std::string> payloads;
  for (int w = 0; w < kWriters; ++w)
    payloads.push_back(std::string(64 * 1024 + w, static_cast<char>('a' + w)));

  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      std::string seen;
      try {
        seen = read_text(target);
      } catch (...) {
        continue;  // not created yet
      }
      bool whole = false;
      for (const auto& p : payloads)
        whole = whole || seen == p;
      if (!whole)
        ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value because the loop changes it while the threads already run.
    writers.emplace_back([&, w] {
      for (int r = 0; r < kRounds; ++r)
        write_file_atomic(target, payloads[static_cast<size_t>(w)], {.sync_directory = false});
    });
  }
  for (auto& t : writers)
    t.join();
  // Set after the writers are joined, so the reader keeps looking through all 8 * 50 = 400
  // replacements.
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

}  // namespace
}  // namespace vellumtide::atomic_file
