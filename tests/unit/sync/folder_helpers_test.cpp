// The folder file helpers: atomic writes, slugs and titles, stamps, the
// trash and the archive, moves and copies, and the lenient JSON reader.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/clock.hpp"
#include "core/base/error.hpp"
#include "core/base/logging.hpp"
#include "core/sync/serializer.hpp"
#include "core/sync/written_files.hpp"
#include "tests/support/budget.hpp"
#include "tests/support/limits.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::serializer {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// 15 December 2026, 08:13:33 UTC.
FixedClock stamp_clock() { return FixedClock(Clock::WallTime{std::chrono::seconds{1797322413}}); }

// Runs fn and returns the text format_chain makes of what it throws, so a test can compare the
// full message. When nothing is thrown the result is "no error", which then shows up in the failed
// comparison. Exceptions not derived from std::exception pass through.
std::string error_chain(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return format_chain(e);
  }
  return "no error";
}

// Lists files and directories alike, relative to dir. Directory iteration has no specified order,
// so the names are sorted before two trees are compared. File contents play no part.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    names.push_back(fs::relative(entry.path(), dir).string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AtomicWrite, CreatesTheFolderChainAndReplacesTheFile) {
  TempDir dir;
  const fs::path target = dir / "a/b/c.json";
  atomic_write(target, "one");
  EXPECT_EQ(read_text(target), "one");
  struct stat before {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);
  atomic_write(target, "one");  // identical content is still replaced
  struct stat after {};
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  // The replacement is written as a separate file while the old one still exists, so the two
  // cannot share an inode number. An equal number would mean the target was left alone or
  // rewritten in place.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_FALSE(fs::exists(dir / "a/b/c.json.tmp"));
}

TEST(AtomicWrite, FailuresNameTheStep) {
  TempDir dir;
  write_text(dir / "file", "x");
  // "file" is a regular file, so no directory can be made beneath it. The message names the parent
  // being created, not the target itself.
  EXPECT_EQ(error_chain([&] { atomic_write(dir / "file/sub/x.json", "y"); }),
            fmt::format("creating {}: Not a directory", (dir / "file/sub").string()));

  // A directory in the target's place: the rename fails, the temporary file
  // is removed and the target is untouched.
  fs::create_directories(dir / "target/keep");
  EXPECT_EQ(error_chain([&] { atomic_write(dir / "target", "y"); }),
            fmt::format("renaming {} → {}: Is a directory", (dir / "target.tmp").string(), (dir / "target").string()));
  EXPECT_FALSE(fs::exists(dir / "target.tmp"));
  EXPECT_TRUE(fs::is_directory(dir / "target/keep"));

  // A full disk (here: the file-size limit) fails the write itself.
  write_text(dir / "big.json", "old");
  {
    // The 4096 bytes exceed the 1024 allowed, so the write stops with EFBIG. The inner scope lifts
    // the limit again before the checks below.
    testing::ScopedFileSizeLimit limit(1024);
    EXPECT_EQ(error_chain([&] { atomic_write(dir / "big.json", std::string(4096, 'x')); }),
              fmt::format("writing {}: File too large", (dir / "big.json.tmp").string()));
  }
  EXPECT_FALSE(fs::exists(dir / "big.json.tmp"));
  EXPECT_EQ(read_text(dir / "big.json"), "old");
}

// The third argument is what read_back saw earlier. The result is true only when the new content
// went in; each kind of change since that read gives false and leaves no temporary file.
TEST(ReplaceUnlessChanged, AFileChangedSinceItWasReadIsPutBack) {
  TempDir dir;
  const fs::path target = dir / "states" / "home.jsx";
  const fs::path temp = dir / "states" / "home.jsx.tmp";
  write_text(target, "<Old/>");

  // Unchanged since the read: replaced.
  EXPECT_TRUE(replace_unless_changed(target, "<New/>", read_back(target)));
  EXPECT_EQ(read_text(target), "<New/>");
  EXPECT_FALSE(fs::exists(temp));

  // An editor saving in place truncated the file after the read and still
  // writes into it: its file goes back in place, and what it writes lands.
  const OnDisk read = read_back(target);
  // O_TRUNC empties the file at once, which is the change to be noticed. The descriptor stays
  // bound to this inode, whatever later happens to the name.
  const int editor = ::open(target.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(editor, 0);
  EXPECT_FALSE(replace_unless_changed(target, "<Engine/>", read));
  // These bytes go to the inode opened above. They can be read under the target's name only if
  // that same file was put back; a copy of it under the name would stay empty.
  ASSERT_EQ(::write(editor, "<Saved/>", 8), 8);
  ::close(editor);
  EXPECT_EQ(read_text(target), "<Saved/>");
  EXPECT_FALSE(fs::exists(temp));

  // Deleted since the read: not written back here.
  const OnDisk before_delete = read_back(target);
  fs::remove(target);
  EXPECT_FALSE(replace_unless_changed(target, "<Engine/>", before_delete));
  EXPECT_FALSE(fs::exists(target));

  // Missing when read, made since: the new file stays.
  const OnDisk missing = read_back(target);
  // read_back accepted the absent file and returned a value for it, so "was missing" is a state
  // that can be compared too. A file that now exists no longer matches it.
  write_text(target, "<Made/>");
  EXPECT_FALSE(replace_unless_changed(target, "<Engine/>", missing));
  EXPECT_EQ(read_text(target), "<Made/>");
  EXPECT_FALSE(fs::exists(temp));
}

// Each case plants something at the target's name plus ".tmp" before the write. The write must
// still succeed, without following a link, blocking on a FIFO or keeping old bytes.
TEST(AtomicWrite, NeverWritesThroughWhatLiesAtTheTemporaryName) {
  TempDir dir;
  write_text(dir / "outside.txt", "not the folder's");
  ::mkfifo((dir / "fifo").c_str(), 0600);
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> plant;
  } cases[] = {
      {"a link out of the folder", [&](const fs::path& temp) { fs::create_symlink(dir / "outside.txt", temp); }},
      {"a FIFO, which would block the open", [&](const fs::path& temp) { ::mkfifo(temp.c_str(), 0600); }},
      {"a killed pass's leftover", [&](const fs::path& temp) { write_text(temp, "half"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path target = dir / "states" / "home.jsx";
    // The planting needs the parent folder. The cases share one directory, so from the second case
    // on the target already exists as well.
    fs::create_directories(target.parent_path());
    c.plant(dir / "states" / "home.jsx.tmp");
    atomic_write(target, "<Home/>");
    EXPECT_EQ(read_text(target), "<Home/>");
    // symlink_status examines the name itself. Plain exists would follow a link, and would report
    // a dangling one as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "states" / "home.jsx.tmp")));
    EXPECT_EQ(read_text(dir / "outside.txt"), "not the folder's");
  }
}

// The writers share one target and so one temporary name. Without taking turns, one could rename
// or truncate the file another is still filling, which would show as a failure or as mixed
// content.
TEST(AtomicWrite, ConcurrentWritersOfOneTargetTakeTurns) {
  TempDir dir;
  const fs::path target = dir / "_status.md";
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      // Each thread writes a single letter of its own, 'a' to 'f', so a mix of two writers is
      // visible in the result.
      const std::string content(4096, static_cast<char>('a' + t));
      for (int i = 0; i < 100; ++i) {
        // An exception leaving a thread's function would end the whole process, so failures are
        // counted here and checked after the joins.
        try {
          atomic_write(target, content);
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string final = read_text(target);
  ASSERT_EQ(final.size(), 4096u);
  // Which thread writes last is left open, so the expected letter is taken from the file itself.
  EXPECT_EQ(final, std::string(4096, final[0]));  // one writer's bytes, never a mix
}

TEST(Slugs, SlugifyDedupAndTitles) {
  // ASCII letters are lowercased, and a run of other characters becomes one hyphen, trimmed at the
  // ends: in "Café—menu!!" the é and the dash together give the single hyphen of "caf-menu". If
  // nothing is left the slug is "state".
  struct {
    std::string text, slug;
  } slugs[] = {
      {"Home Screen", "home-screen"}, {"Beta 2.0", "beta-2-0"}, {"Café—menu!!", "caf-menu"},
      {"!!!", "state"},              {"", "state"},             {"a--b", "a-b"},
      {"abc-", "abc"},               {"  Lead", "lead"},        {"日本", "state"},
      // Long names stop at a word break within the byte limit.
      {std::string(150, 'a') + " " + std::string(100, 'b'), std::string(150, 'a')},
      {std::string(300, 'c'), std::string(200, 'c')},
      {std::string(199, 'd') + " e", std::string(199, 'd')},
  };
  // The limit is 200 bytes. 150 a's and 100 b's would be cut inside the b's, so the slug falls
  // back to the break and keeps 150. 300 c's have no break and are cut at 200. 199 d's plus "-e"
  // make 201, and the cut must not leave a trailing hyphen.
  for (const auto& c : slugs) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(slugify(c.text), c.slug);
  }

  // An empty name falls back to the id, so ("Home", "") counts as a third "home". "Home 2" gives
  // "home-2", which the second "Home" already holds, so the suffix is added to that whole slug:
  // "home-2-2".
  struct {
    std::vector<std::pair<std::string_view, std::string_view>> states;  // (id, name)
    std::vector<std::string> want;
  } dedups[] = {
      {{{"1", "Home"}, {"2", "Home"}, {"Home", ""}}, {"home", "home-2", "home-3"}},
      {{{"1", "Home"}, {"2", "Home"}, {"3", "Home 2"}}, {"home", "home-2", "home-2-2"}},
      {{{"x", "!!"}, {"y", "??"}}, {"state", "state-2"}},
  };
  for (const auto& c : dedups) {
    SCOPED_TRACE(c.want.back());
    // state_slug_dedup records each slug it hands out in this set, so every case needs a fresh
    // one.
    SlugSet used;
    std::vector<std::string> got;
    for (const auto& [id, name] : c.states)
      got.push_back(state_slug_dedup(id, name, used));
    EXPECT_EQ(got, c.want);
  }

  // Hyphens and underscores both separate words, and empty words are dropped. Only the first
  // letter of a word is changed, so "aBC" becomes "ABC". With no words left the title is "Untitled
  // state".
  struct {
    std::string_view slug, title;
  } titles[] = {
      {"home-screen", "Home Screen"}, {"my_state-2", "My State 2"}, {"aBC", "ABC"},
      {"", "Untitled state"},         {"-_-", "Untitled state"},    {"--a__b-", "A B"},
  };
  for (const auto& c : titles) {
    SCOPED_TRACE(c.slug);
    EXPECT_EQ(title_case_from_slug(c.slug), c.title);
  }
}

// Trying suffixes from 2 upwards on every call would cost about 200 million lookups for 20000
// equal names. The growth check guards against that.
TEST(Slugs, ManyStatesOfOneNameStayLinear) {
  SlugSet used;
  std::string last;
  for (int i = 0; i < 20000; ++i)
    last = state_slug_dedup("id", "Home", used);
  // The first state takes plain "home" and the second "home-2", so the number equals the count of
  // states so far.
  EXPECT_EQ(last, "home-20000");
  EXPECT_LT(testing::growth_of(
                [](std::size_t n) {
                  // A new set for each run keeps the measured cost dependent on n alone.
                  SlugSet fresh;
                  for (std::size_t i = 0; i < n; ++i)
                    state_slug_dedup("id", "Home", fresh);
                },
                5000),
            testing::kLinearGrowth);
  // A later name that collides with a suffixed slug still gets a free one.
  EXPECT_EQ(state_slug_dedup("id", "Home 2", used), "home-2-2");
}

TEST(Stamps, UtcStampAndTrashedNames) {
  FixedClock clock = stamp_clock();
  EXPECT_EQ(utc_stamp(clock), "20261215-081333");
  // A time before 1970 is clamped to the epoch instead of giving an earlier date.
  EXPECT_EQ(utc_stamp(FixedClock(Clock::WallTime{std::chrono::seconds{-5}})), "19700101-000000");

  TempDir dir;
  // The stamp goes before the last dot: "a.b.c" splits into "a.b" and ".c". ".jsx" counts as all
  // extension, unlike in std::filesystem, so its trashed name starts with the hyphen. A name
  // without a dot gets the stamp at its end.
  struct {
    std::string_view name, trashed;
  } cases[] = {
      {"home.jsx", "home-20261215-081333.jsx"},
      {"a.b.c", "a.b-20261215-081333.c"},
      {".jsx", "-20261215-081333.jsx"},
      {"Makefile", "Makefile-20261215-081333"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(dir / "states" / c.name, "x");
    trash_file(dir.path(), "states", c.name, clock);
    EXPECT_FALSE(fs::exists(dir / "states" / c.name));
    EXPECT_EQ(read_text(dir / "_trash/states" / c.trashed), "x");
  }
}

TEST(Trash, KeepsEveryCopyAndIgnoresMissingFiles) {
  TempDir dir;
  FixedClock clock = stamp_clock();
  // Trashing a missing file is silently accepted, and the _trash folder is not created for it.
  trash_file(dir.path(), "states", "gone.jsx", clock);
  EXPECT_FALSE(fs::exists(dir / "_trash"));

  // The fixed clock gives all three the same stamp. The oldest copy keeps the plain stamped name
  // and later ones get "-2" and "-3", so no copy overwrites another.
  for (std::string content : {"first", "second", "third"}) {
    write_text(dir / "states/home.jsx", content);
    trash_file(dir.path(), "states", "home.jsx", clock);  // same second each time
  }
  EXPECT_EQ(read_text(dir / "_trash/states/home-20261215-081333.jsx"), "first");
  EXPECT_EQ(read_text(dir / "_trash/states/home-20261215-081333-2.jsx"), "second");
  EXPECT_EQ(read_text(dir / "_trash/states/home-20261215-081333-3.jsx"), "third");
}

TEST(Trash, ACopyBeforeOverwriteLeavesTheFileInPlace) {
  TempDir dir;
  FixedClock clock = stamp_clock();
  write_text(dir / "states/edited.jsx", "<Mine/>");
  write_text(dir / "project.json", "{broken");
  EXPECT_EQ(copy_to_trash(dir.path(), "states", "edited.jsx", clock), dir / "_trash/states/edited-20261215-081333.jsx");
  EXPECT_EQ(copy_to_trash(dir.path(), "states", "edited.jsx", clock), dir / "_trash/states/edited-20261215-081333-2.jsx");
  // An empty subfolder places the copy directly under _trash. The content is broken JSON, and it
  // is copied byte for byte.
  EXPECT_EQ(copy_to_trash(dir.path(), "", "project.json", clock), dir / "_trash/project-20261215-081333.json");
  EXPECT_EQ(read_text(dir / "states/edited.jsx"), "<Mine/>") << "a kill before the replacement loses nothing";
  EXPECT_EQ(read_text(dir / "_trash/states/edited-20261215-081333-2.jsx"), "<Mine/>");
  EXPECT_EQ(read_text(dir / "_trash/project-20261215-081333.json"), "{broken");
  // Unlike trash_file, a missing source is an error here.
  EXPECT_THROW(copy_to_trash(dir.path(), "states", "missing.jsx", clock), Error);
}

TEST(Archive, MovesUnderArchivedKeepingTheParentPath) {
  TempDir dir;
  FixedClock clock = stamp_clock();
  write_text(dir / "ws/proj/project.json", "{}");
  write_text(dir / "solo/a.txt", "a");
  // Only the last path component gets the stamp; "ws" is recreated unchanged under _archived.
  EXPECT_EQ(archive_folder(dir.path(), "ws/proj", clock), dir / "_archived/ws/proj-20261215-081333");
  EXPECT_EQ(read_text(dir / "_archived/ws/proj-20261215-081333/project.json"), "{}");
  EXPECT_EQ(archive_folder(dir.path(), "solo", clock), dir / "_archived/solo-20261215-081333");

  // A second folder of the same name in the same second lands beside it.
  write_text(dir / "ws/proj/project.json", "again");
  EXPECT_EQ(archive_folder(dir.path(), "ws/proj", clock), dir / "_archived/ws/proj-20261215-081333-2");
  EXPECT_EQ(read_text(dir / "_archived/ws/proj-20261215-081333/project.json"), "{}");

  TempDir empty;
  // A missing folder is reported as nullopt, not thrown, and no empty _archived folder is left
  // behind.
  EXPECT_EQ(archive_folder(empty.path(), "ws/none", clock), std::nullopt);
  EXPECT_TRUE(fs::is_empty(empty.path()));
}

TEST(Archive, RefusesPathsThatLeaveTheRoot) {
  TempDir dir;
  fs::create_directories(dir / "root/inside");
  fs::create_directories(dir / "outside/victim");
  fs::create_directory_symlink(dir / "outside", dir / "root/link");
  // "" and "." name the root itself, "inside/../../outside" climbs out midway, and "link/victim"
  // leaves through a symlink although its text looks harmless. The folders named outside do exist,
  // so the error comes from the path and not from absence.
  for (std::string_view relative : {"", "..", "../outside", "/etc", "inside/../../outside", "link/victim", "."}) {
    SCOPED_TRACE(relative);
    EXPECT_THROW(archive_folder(dir / "root", relative), Error);
  }
  EXPECT_TRUE(fs::exists(dir / "outside/victim"));
}

TEST(Move, RefusesMissingSourceAndExistingDestination) {
  TempDir dir;
  write_text(dir / "a/project.json", "{}");
  fs::create_directories(dir / "b");
  EXPECT_EQ(error_chain([&] { move_project_folder(dir / "none", dir / "c"); }),
            fmt::format("source {} does not exist", (dir / "none").string()));
  // "b" is an empty directory, which a bare POSIX rename would replace without complaint, so the
  // destination has to be checked beforehand.
  EXPECT_EQ(error_chain([&] { move_project_folder(dir / "a", dir / "b"); }),
            fmt::format("destination {} already exists", (dir / "b").string()));
  EXPECT_TRUE(fs::exists(dir / "a/project.json"));
  // The missing parents "x/y" are created by the move.
  move_project_folder(dir / "a", dir / "x/y/a");
  EXPECT_EQ(read_text(dir / "x/y/a/project.json"), "{}");
  EXPECT_FALSE(fs::exists(dir / "a"));
}

TEST(Copy, CopiesTreesWithModesAndRefusesToCopyIntoItself) {
  TempDir dir;
  write_text(dir / "from/a.txt", "a");
  write_text(dir / "from/sub/deep/b.sh", "b");
  fs::permissions(dir / "from/sub/deep/b.sh", fs::perms(0755));
  copy_dir_recursive(dir / "from", dir / "to");
  EXPECT_EQ(listing(dir / "to"), listing(dir / "from"));
  EXPECT_EQ(fs::status(dir / "to/sub/deep/b.sh").permissions() & fs::perms::all, fs::perms(0755));
  // The destination lies inside the source, so a recursive copy could meet its own output. It is
  // refused before any directory is made, as the next check shows.
  EXPECT_THROW(copy_dir_recursive(dir / "from", dir / "from/sub/copy"), Error);
  EXPECT_FALSE(fs::exists(dir / "from/sub/copy"));
}

// Text after the value, a repeated key, a byte that is invalid in UTF-8, empty input and a missing
// file all give an empty optional, with no exception. Whitespace around the value is accepted.
TEST(ReadJsonValue, AbsentOnAnyFault) {
  TempDir dir;
  struct {
    std::string_view text;
    bool valid;
  } cases[] = {
      {" {\"a\": [1, 2]}\n\t", true},
      {"{\"a\": 1} trailing", false},
      {"{\"a\": 1, \"a\": 2}", false},
      {"{\"a\": \"\xff\"}", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_text(dir / "f.json", std::string(c.text));
    EXPECT_EQ(read_json_value(dir / "f.json").has_value(), c.valid);
  }
  // Nesting is limited to 128 levels: 128 brackets still parse and 129 do not.
  write_text(dir / "deep.json", std::string(128, '[') + std::string(128, ']'));
  EXPECT_TRUE(read_json_value(dir / "deep.json").has_value());
  write_text(dir / "deep.json", std::string(129, '[') + std::string(129, ']'));
  EXPECT_FALSE(read_json_value(dir / "deep.json").has_value());
  EXPECT_FALSE(read_json_value(dir / "missing.json").has_value());
}

// The comparison is exact: keys in alphabetical order, two-space indent, a final newline, and the
// version as 1.0, not 1. Quotes are escaped while "ý" stays as it is, and the empty description is
// still written.
TEST(Seeds, ProjectAndComponentFiles) {
  TempDir dir;
  seed_project_json(dir / "p", "id1", "my-proj", "Mý \"proj\"", "goal", "", "ds1", "react");
  EXPECT_EQ(read_text(dir / "p/project.json"),
            "{\n  \"description\": \"\",\n  \"designSystemId\": \"ds1\",\n  \"framework\": \"react\",\n"
            "  \"goal\": \"goal\",\n  \"id\": \"id1\",\n  \"name\": \"Mý \\\"proj\\\"\",\n  \"slug\": \"my-proj\",\n"
            "  \"version\": 1.0\n}\n");
  // The absent slug is written as null, not left out, and "pending" starts as true without being
  // passed in.
  seed_component_json(dir / "c", "ds1", std::nullopt, "Button", "src/Button.tsx");
  EXPECT_EQ(read_text(dir / "c/_component.json"),
            "{\n  \"componentName\": \"Button\",\n  \"componentSourcePath\": \"src/Button.tsx\",\n"
            "  \"designSystemId\": \"ds1\",\n  \"designSystemSlug\": null,\n  \"pending\": true\n}\n");
}

}  // namespace
}  // namespace vellumtide::serializer
