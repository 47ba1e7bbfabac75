/*
 * Checks the two guards placed around an install that runs inside the user's repo. LockfileGuard
 * records the lockfiles when captured and puts them back when it is destroyed, so the tests end
 * its scope before looking at the files. RepoWriteProbe changes nothing: it records the paths git
 * reports as dirty before the install, and repo_write_warning names those that appeared since.
 * Both must be captured before the install writes anything.
 */
#include "core/importer/install_guards.hpp"

#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "core/base/logging.hpp"
#include "core/platform/process.hpp"
#include "tests/support/budget.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::importer::bundler {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Thirty hours back, so a file written during the test cannot share this time by chance.
fs::file_time_type old_time() {
  return fs::file_time_type::clock::now() - std::chrono::hours(30);
}

TEST(LockfileGuard, PutsEveryLockfileBackAsItWas) {
  TempDir repo;
  write_text(repo / "package-lock.json", "{\"old\":1}");
  write_text(repo / "yarn.lock", "unchanged");
  write_text(repo / "bun.lock", "deleted by the install");
  for (const char* name : {"package-lock.json", "yarn.lock", "bun.lock"})
    fs::last_write_time(repo / name, old_time());
  fs::permissions(repo / "package-lock.json", fs::perms(0640));
  // Read back from disk because old_time() follows the clock and gives a new value on each call.
  const auto lock_time = fs::last_write_time(repo / "package-lock.json");
  const auto yarn_time = fs::last_write_time(repo / "yarn.lock");

  logging::ScopedCapture capture;
  {
    auto guard = LockfileGuard::capture(repo.path(), repo.path() / "");  // same folder, with a trailing slash
    // Two spellings of one folder give six entries, not twelve. Only three of the lockfiles exist;
    // absent ones are recorded too, which is how a lockfile created later is recognised as new.
    EXPECT_EQ(guard.entry_count(), 6u);
    write_text(repo / "package-lock.json", "{\"rewritten\":2}");
    write_text(repo / "pnpm-lock.yaml", "created");
    fs::remove(repo / "bun.lock");
  }
  EXPECT_EQ(read_text(repo / "package-lock.json"), "{\"old\":1}");
  EXPECT_EQ(fs::last_write_time(repo / "package-lock.json"), lock_time);
  EXPECT_EQ(fs::status(repo / "package-lock.json").permissions(), fs::perms(0640));
  // Absent at capture, so putting it back means removing it.
  EXPECT_FALSE(fs::exists(repo / "pnpm-lock.yaml"));
  // This odd text is the file's original content, so the deleted lockfile has been written again.
  EXPECT_EQ(read_text(repo / "bun.lock"), "deleted by the install");
  // An unchanged lockfile is not rewritten, or its time would have moved.
  EXPECT_EQ(fs::last_write_time(repo / "yarn.lock"), yarn_time);

  auto messages = capture.messages();
  // One message each for the rewritten, the created and the deleted lockfile, and none for
  // yarn.lock.
  EXPECT_EQ(messages.size(), 3u);
  const std::string restored = " \u2014 the install rewrote it, and we do not modify the repo";
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "[bundler] restored " + (repo / "package-lock.json").string() + restored),
            messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "[bundler] restored " + (repo / "pnpm-lock.yaml").string() + restored),
            messages.end());
}

// Makes the capture of package-lock.json fail in one of two ways, then checks that the install's
// version stays and that the log explains why. A directory named yarn.lock must survive as well.
void expect_unreadable_left_alone(bool oversize) {
  TempDir repo;
  write_text(repo / "package-lock.json", "before");
  // One byte over 256 MiB, the smallest size past the cap.
  if (oversize)
    fs::resize_file(repo / "package-lock.json", (std::uintmax_t{256} << 20) + 1);
  fs::create_directory(repo / "yarn.lock");
  logging::ScopedCapture capture;
  {
    // Declared out here so that the guard from either branch lives until after the simulated
    // install and is destroyed at the end of this block.
    std::optional<LockfileGuard> guard;
    if (oversize) {
      guard.emplace(LockfileGuard::capture(repo.path(), repo.path()));
    } else {
      // Out of descriptors while capturing: the open fails with EMFILE.
      rlimit saved{};
      ::getrlimit(RLIMIT_NOFILE, &saved);
      rlimit low = saved;
      // A soft limit of 3 allows only descriptors 0 to 2, the standard streams. The saved limit is
      // restored right after the capture, since the write below needs a descriptor.
      low.rlim_cur = 3;
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
      guard.emplace(LockfileGuard::capture(repo.path(), repo.path()));
      ::setrlimit(RLIMIT_NOFILE, &saved);
    }
    write_text(repo / "package-lock.json", "written by the install");
  }
  EXPECT_EQ(read_text(repo / "package-lock.json"), "written by the install");
  EXPECT_TRUE(fs::is_directory(repo / "yarn.lock"));
  const auto messages = capture.messages();
  // Only the beginning is compared, because the reason after the colon differs between the two
  // cases.
  const std::string prefix = "[bundler] could not snapshot " + (repo / "package-lock.json").string() +
                             " before the install, so it is not restored after it: ";
  EXPECT_NE(std::find_if(messages.begin(), messages.end(), [&](const std::string& m) { return m.starts_with(prefix); }),
            messages.end());
  for (const std::string& m : messages)
    EXPECT_FALSE(m.starts_with("[bundler] restored")) << m;
}

// A lockfile that could not be read at capture is unknown, not absent: it is
// left as the install leaves it, never deleted. Two ways to fail the read:
// a lockfile past the size cap (sparse, so it costs no disk), and running
// out of descriptors, which a sanitized build cannot do (its runtime needs
// descriptors of its own while the limit is down).
TEST(LockfileGuard, WhatCouldNotBeSnapshottedIsLeftAlone) {
  for (bool oversize : {true, false}) {
    SCOPED_TRACE(oversize ? "past the size cap" : "out of descriptors");
    if (!oversize && vellumtide::testing::kSanitized)
      continue;
    expect_unreadable_left_alone(oversize);
  }
}

// A linked lockfile is put back as the link; its target is never written.
TEST(LockfileGuard, LinkedLockfilesAreNotFollowed) {
  TempDir repo;
  TempDir outside;
  write_text(outside / "shared-lock.json", "shared");
  struct {
    const char* why;
    std::function<void()> install;
  } cases[] = {
      {"the install replaces the link with a file",
       [&] {
         fs::remove(repo / "package-lock.json");
         write_text(repo / "package-lock.json", "rewritten");
       }},
      {"the install points the link elsewhere",
       [&] {
         fs::remove(repo / "package-lock.json");
         fs::create_symlink("/etc/hostname", repo / "package-lock.json");
       }},
      {"the install creates a link where there was none",
       [&] { fs::create_symlink(outside / "shared-lock.json", repo / "yarn.lock"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Removes the link itself, not its target, and does nothing on the first pass when there is
    // none.
    fs::remove(repo / "package-lock.json");
    fs::create_symlink(outside / "shared-lock.json", repo / "package-lock.json");
    {
      auto guard = LockfileGuard::capture(repo.path(), repo.path());
      c.install();
    }
    EXPECT_TRUE(fs::is_symlink(repo / "package-lock.json"));
    EXPECT_EQ(fs::read_symlink(repo / "package-lock.json"), outside / "shared-lock.json");
    // symlink_status looks at the link itself, so even a dangling link would be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(repo / "yarn.lock")));
    EXPECT_EQ(read_text(outside / "shared-lock.json"), "shared");
  }
}

TEST(LockfileGuard, GuardsInstallDirAndRootSeparately) {
  TempDir repo;
  fs::create_directories(repo / "packages/ui");
  auto guard = LockfileGuard::capture(repo / "packages/ui", repo.path());
  // Six lockfile names in each of two different folders.
  EXPECT_EQ(guard.entry_count(), 12u);
}

TEST(RepoWriteProbe, PorcelainParsing) {
  using namespace std::string_literals;
  // Records end in NUL and hold a two-letter status, a space and the path. A rename is followed by
  // its old name as an extra record, which is skipped, and paths under node_modules are left out.
  EXPECT_EQ(parse_porcelain_z("?? a\0R  new\0old\0 M node_modules/x\0"s), (std::set<std::string>{"a", "new"}));
  EXPECT_EQ(parse_porcelain_z(""), std::set<std::string>{});
  // A record too short to hold a path is skipped and parsing goes on with the next.
  EXPECT_EQ(parse_porcelain_z("XY\0?? b\0"s), std::set<std::string>{"b"});
}

TEST(RepoWriteProbe, WarningListsNewPathsOnly) {
  std::set<std::string> before{"old"};
  std::set<std::string> after{"old"};
  EXPECT_EQ(repo_write_warning_for(before, after), std::nullopt);
  // Twelve new paths exceed the ten that are listed, giving `+2 more`. The zero padding makes the
  // set's text order match the numbers, and `old` is not counted because it was there before.
  for (int i = 0; i < 12; ++i)
    after.insert(fmt::format("p{:02}", i));
  auto warning = repo_write_warning_for(before, after);
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->code, "repo_modified_by_install");
  EXPECT_TRUE(warning->message.starts_with(
      "The install wrote 12 path(s) into your repo: p00, p01, p02, p03, p04, p05, p06, p07, p08, p09, +2 more. "
      "Vellumtide does not modify the repo it builds"))
      << warning->message;
}

TEST(RepoWriteProbe, RealGitRepository) {
  TempDir repo;
  auto git = [&](const std::vector<std::string>& args) { return testing::git_in(repo.path(), args); };
  // No repository: no set, no warning.
  EXPECT_EQ(git_dirty_paths(repo.path()), std::nullopt);
  EXPECT_EQ(repo_write_warning(RepoWriteProbe::capture(repo.path())), std::nullopt);

  ASSERT_TRUE(git({"init", "-q"}));
  // Dirty before the capture, so it must not be blamed on the install.
  write_text(repo / "dirty-before", "x");
  auto probe = RepoWriteProbe::capture(repo.path());
  ASSERT_TRUE(probe.before);
  write_text(repo / ".yarnrc.yml", "x");
  fs::create_directories(repo / "node_modules/y");
  write_text(repo / "node_modules/y/z", "x");
  auto warning = repo_write_warning(probe);
  ASSERT_TRUE(warning);
  // Two files were written after the capture, but the one under node_modules is expected from an
  // install and is not counted.
  EXPECT_TRUE(warning->message.starts_with("The install wrote 1 path(s) into your repo: .yarnrc.yml."))
      << warning->message;
}

}  // namespace
}  // namespace vellumtide::importer::bundler
