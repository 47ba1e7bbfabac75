/*
 * Checks first how changes are merged into a batch, without touching the disk, then runs a real
 * inotify watcher over temporary folders. Changes made by a test are gathered for one window and
 * handed to a handler on the watcher's thread; the collector stores them under a mutex while the
 * test's thread polls it. To show that something is not reported, tests often write a marker file
 * afterwards and wait for that first, since events arrive in order. The overflow tests hold the
 * watcher's thread inside its first batch so that the kernel's queue fills up.
 */
#include "core/platform/file_watcher.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "core/platform/inotify_watcher.hpp"
#include "tests/support/limits.hpp"
#include "tests/support/temp.hpp"
#include "tests/support/wait.hpp"

namespace vellumtide::file_watcher {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::TempDir;
using testing::write_text;
using ::testing::HasSubstr;

// The false is the rescan flag: these events name paths, while a rescan event has the flag set and
// no paths.
Event ev(std::vector<fs::path> paths, Writer writer = Writer::Unknown) {
  return Event{std::move(paths), false, writer};
}

TEST(BatchBuilder, UniquePathsInFirstSeenOrderWithRenamePairs) {
  BatchBuilder batch;
  batch.add("/r/a");
  batch.add("/r/b");
  batch.add("/r/a");                 // seen: dropped
  // The number is the cookie that ties the two halves of a rename together.
  batch.moved_from(7, "/r/c");
  batch.add("/r/d");                 // between the halves
  batch.moved_to(7, "/r/e");         // joins /r/c
  batch.moved_to(9, "/r/f");         // its other half was never seen
  // /r/b already has an event of its own, so the rename cannot become a pair: that event is marked
  // Done and /r/g gets a separate one.
  batch.moved_from(11, "/r/b");      // already in the batch: the halves part
  batch.moved_to(11, "/r/g");
  batch.need_rescan();
  batch.need_rescan();               // one flagged event per batch
  batch.add("/r/h");
  // Counts paths, not events: a, b, c, d, e, f, g and h. The pair counts twice and the rescan not
  // at all.
  EXPECT_EQ(batch.path_count(), 8u);
  // A renamed file is no longer being written at either name.
  const Writer done = Writer::Done;
  // The pair c, e stands where c was first seen, ahead of d, although e came after d.
  std::vector<Event> expected = {ev({"/r/a"}),       ev({"/r/b"}, done), ev({"/r/c", "/r/e"}, done),
                                 ev({"/r/d"}),       ev({"/r/f"}, done), ev({"/r/g"}, done),
                                 Event{{}, true},    ev({"/r/h"})};
  EXPECT_EQ(batch.take(), expected);
  EXPECT_TRUE(batch.empty());
  batch.moved_to(7, "/r/x");  // a cookie of the last batch pairs nothing
  batch.add("/r/a");          // and its paths may come again
  EXPECT_EQ(batch.take(), (std::vector<Event>{ev({"/r/x"}, done), ev({"/r/a"})}));
}

TEST(BatchBuilder, AnEventTellsWhatItsWindowLastSawOfTheWriter) {
  // The latest state wins, except that Unknown never replaces a known one.
  BatchBuilder batch;
  batch.add("/r/open", Writer::Writing);
  batch.add("/r/open", Writer::Unknown);  // a change of attributes says nothing
  batch.add("/r/saved", Writer::Writing);
  batch.add("/r/saved", Writer::Done);
  batch.add("/r/again", Writer::Done);
  batch.add("/r/again", Writer::Writing);  // a new save begun after the close
  batch.add("/r/touched");
  EXPECT_EQ(batch.take(), (std::vector<Event>{ev({"/r/open"}, Writer::Writing), ev({"/r/saved"}, Writer::Done),
                                              ev({"/r/again"}, Writer::Writing), ev({"/r/touched"})}));
}

// Collects what a watcher delivers, for waiting on from the test thread.
class Collector {
 public:
  // The handler keeps a pointer to this collector, so the collector must outlive the watcher that
  // calls it.
  Handler handler() {
    return [this](Batch batch) {
      std::lock_guard lock(mutex_);
      // Counts every delivery, error batches included.
      ++batches_;
      if (auto* errors = std::get_if<std::vector<WatchError>>(&batch))
        for (auto& error : *errors)
          errors_.push_back(error.message);
      else
        for (auto& event : std::get<std::vector<Event>>(batch))
          events_.push_back(event);
    };
  }
  // Returns a copy, so the test can look through it while the watcher's thread adds more.
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  int batches() const {
    std::lock_guard lock(mutex_);
    return batches_;
  }
  // Matches either half of a rename, whatever the writer state.
  bool saw(const fs::path& path) const {
    std::lock_guard lock(mutex_);
    return std::any_of(events_.begin(), events_.end(), [&](const Event& e) {
      return std::find(e.paths.begin(), e.paths.end(), path) != e.paths.end();
    });
  }
  // Compares whole events: the paths in their order, the rescan flag and the writer state.
  bool saw_event(const Event& wanted) const {
    std::lock_guard lock(mutex_);
    return std::find(events_.begin(), events_.end(), wanted) != events_.end();
  }
  // Leaves the batch count alone. A batch still on its way can arrive after the clear.
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
    errors_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<std::string> errors_;
  int batches_ = 0;
};

// The short default keeps waits brief; tests that need several changes in one batch pass a longer
// window.
Options quick(std::chrono::milliseconds window = std::chrono::milliseconds(10)) {
  Options options;
  options.window = window;
  return options;
}

// Tests create their watchers as locals, so these are destroyed before `seen` and the folder they
// use.
struct InotifyTest : ::testing::Test {
  TempDir dir;
  Collector seen;
};

TEST_F(InotifyTest, RecursiveWatchReportsNestedChangesAndNewFolders) {
  fs::create_directories(dir / "a/b");
  InotifyWatcher watcher(quick(), seen.handler());
  watcher.watch(dir.path(), Recursion::Recursive);
  // The root, a and a/b each take one watch.
  EXPECT_EQ(watcher.watch_count(), 3u);

  write_text(dir / "a/b/one.txt", "1");
  ASSERT_TRUE(eventually([&] { return seen.saw(dir / "a/b/one.txt"); }));

  // A new tree whose files exist before its watches can land.
  fs::create_directories(dir / "n/m/k");
  // If this file is made before k has its watch, the kernel sends no event for it, and only
  // listing the new folder can find it.
  write_text(dir / "n/m/k/early.txt", "e");
  ASSERT_TRUE(eventually([&] { return seen.saw(dir / "n/m/k/early.txt"); }));
  EXPECT_TRUE(seen.saw(dir / "n"));
  // Three more watches: n, n/m and n/m/k. Waiting for them makes sure that the next write is
  // caught by a watch and not by the listing.
  ASSERT_TRUE(eventually([&] { return watcher.watch_count() == 6u; }));
  // And what comes later below it is seen through its own watch.
  write_text(dir / "n/m/k/late.txt", "l");
  EXPECT_TRUE(eventually([&] { return seen.saw(dir / "n/m/k/late.txt"); }));
}

TEST_F(InotifyTest, AFileWrittenAndStillOpenIsBeingWrittenUntilItsWriterClosesIt) {
  const fs::path file = dir / "state.jsx";
  write_text(file, "before\n");
  InotifyWatcher watcher(quick(), seen.handler());
  watcher.watch(dir.path(), Recursion::Recursive);
  // Truncated and held open, as a slow writer does.
  const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The truncation alone is a change, so the event comes before a single byte is written.
  ASSERT_TRUE(eventually([&] { return seen.saw_event(Event{{file}, false, Writer::Writing}); }));
  EXPECT_FALSE(seen.saw_event(Event{{file}, false, Writer::Done}));
  ASSERT_EQ(::write(fd, "after\n", 6), 6);
  ::close(fd);
  EXPECT_TRUE(eventually([&] { return seen.saw_event(Event{{file}, false, Writer::Done}); }));
  // A file renamed into place is complete.
  seen.clear();
  write_text(dir / ".state.jsx.swp", "renamed\n");
  fs::rename(dir / ".state.jsx.swp", file);
  // Both forms are right, depending on where the window ends. If the write and the rename share a
  // batch, the old name already has an event and the halves part; if the write went out in an
  // earlier batch, the rename travels as a pair.
  EXPECT_TRUE(eventually([&] {
    return seen.saw_event(Event{{dir / ".state.jsx.swp", file}, false, Writer::Done}) ||
           seen.saw_event(Event{{file}, false, Writer::Done});
  }));
}

TEST_F(InotifyTest, FlatWatchSeesOnlyItsOwnEntries) {
  fs::create_directories(dir / "sub");
  InotifyWatcher watcher(quick(), seen.handler());
  watcher.watch(dir.path(), Recursion::NonRecursive);
  write_text(dir / "sub/inner.txt", "x");
  fs::create_directories(dir / "new");
  write_text(dir / "new/inner.txt", "x");
  write_text(dir / "top.txt", "x");
  // top.txt is written last, so once it is seen an event for either inner file would have been
  // delivered already.
  ASSERT_TRUE(eventually([&] { return seen.saw(dir / "top.txt"); }));
  EXPECT_TRUE(seen.saw(dir / "new"));
  EXPECT_FALSE(seen.saw(dir / "sub/inner.txt"));
  EXPECT_FALSE(seen.saw(dir / "new/inner.txt"));
  EXPECT_EQ(watcher.watch_count(), 1u);
}

TEST_F(InotifyTest, WatchesCanBeAddedLater) {
  fs::create_directories(dir / "one");
  fs::create_directories(dir / "two");
  InotifyWatcher watcher(quick(), seen.handler());
  watcher.watch(dir / "one", Recursion::Recursive);
  write_text(dir / "two/x", "x");
  // The first walk of a folder passed to `watch` reports nothing it finds, unlike the listing of a
  // folder that appears below an existing watch. So x must stay unseen.
  watcher.watch(dir / "two", Recursion::Recursive);
  write_text(dir / "two/y", "y");
  ASSERT_TRUE(eventually([&] { return seen.saw(dir / "two/y"); }));
  EXPECT_FALSE(seen.saw(dir / "two/x")) << "written before its watch";
}

TEST_F(InotifyTest, RenamesTravelAsPairsAndMovedFoldersKeepTheirWatches) {
  fs::create_directories(dir / "d/inner");
  write_text(dir / "old.txt", "x");
  // Wide enough for both halves of a rename to fall into one window.
  InotifyWatcher watcher(quick(std::chrono::milliseconds(50)), seen.handler());
  watcher.watch(dir.path(), Recursion::Recursive);

  fs::rename(dir / "old.txt", dir / "new.txt");
  ASSERT_TRUE(eventually([&] { return seen.saw(dir / "new.txt"); }));
  EXPECT_TRUE(seen.saw_event(ev({dir / "old.txt", dir / "new.txt"}, Writer::Done)));

  // A watch belongs to the folder itself and not to its name, so d and d/inner keep theirs; what
  // has to change is the path the watcher has on record for each.
  fs::rename(dir / "d", dir / "e");
  ASSERT_TRUE(eventually([&] { return seen.saw(dir / "e"); }));
  seen.clear();
  write_text(dir / "e/inner/after.txt", "x");
  ASSERT_TRUE(eventually([&] { return seen.saw(dir / "e/inner/after.txt"); }))
      << "the moved folder reports under its new path";
  EXPECT_FALSE(seen.saw(dir / "d/inner/after.txt"));

  // Moved out of the tree: its watches go, and with them their budget.
  TempDir outside;
  std::size_t before = watcher.watch_count();
  fs::rename(dir / "e", outside / "e");
  // Three watches before (the root, e and e/inner), one after.
  ASSERT_TRUE(eventually([&] { return watcher.watch_count() == before - 2; }));
  write_text(outside / "e/inner/gone.txt", "x");
  // Its event follows any the moved folder could still send, so seeing it makes the check below
  // meaningful.
  write_text(dir / "marker", "x");
  ASSERT_TRUE(eventually([&] { return seen.saw(dir / "marker"); }));
  EXPECT_FALSE(seen.saw(dir / "e/inner/gone.txt"));
}

TEST_F(InotifyTest, AFolderMovedOutAndRecreatedInOneWindowIsWatchedAnew) {
  fs::create_directories(dir / "tree/d/inner");
  TempDir outside;
  // The window must hold both the move and the new creation, so that old and new folders of the
  // same name meet in one batch.
  InotifyWatcher watcher(quick(std::chrono::milliseconds(300)), seen.handler());
  watcher.watch(dir / "tree", Recursion::Recursive);
  // Both inside one window: the new folders take the old names.
  fs::rename(dir / "tree/d", outside / "d");
  fs::create_directories(dir / "tree/d/inner");
  ASSERT_TRUE(eventually([&] { return seen.saw(dir / "tree/d"); }));
  // The count was also 3 before the swap, so it cannot tell old watches from new ones. The two
  // writes below do: one to the copy outside, one to the new folder.
  ASSERT_TRUE(eventually([&] { return watcher.watch_count() == 3u; }));
  seen.clear();
  write_text(outside / "d/inner/moved-out.txt", "x");
  write_text(dir / "tree/d/inner/new.txt", "x");
  ASSERT_TRUE(eventually([&] { return seen.saw(dir / "tree/d/inner/new.txt"); }));
  EXPECT_FALSE(seen.saw(dir / "tree/d/inner/moved-out.txt")) << "the moved-out copy is not ours";
}

TEST_F(InotifyTest, OneWindowGivesOneBatchOfUniquePaths) {
  // All forty writes should fit into this window; a 10 ms one could split them into several
  // batches.
  InotifyWatcher watcher(quick(std::chrono::milliseconds(300)), seen.handler());
  watcher.watch(dir.path(), Recursion::Recursive);
  for (int i = 0; i < 20; ++i) {
    write_text(dir / "a.txt", std::to_string(i));
    write_text(dir / "b.txt", std::to_string(i));
  }
  ASSERT_TRUE(eventually([&] { return seen.batches() >= 1; }));
  EXPECT_TRUE(eventually([&] { return seen.events().size() >= 2u; }));
  // Each file changed twenty times but gives one event, in the order first seen.
  EXPECT_EQ(seen.batches(), 1);
  // Each written and closed.
  EXPECT_EQ(seen.events(),
            (std::vector<Event>{ev({dir / "a.txt"}, Writer::Done), ev({dir / "b.txt"}, Writer::Done)}));
}

TEST_F(InotifyTest, AFullBatchIsDeliveredBeforeItsWindowEnds) {
  // With a window of ten minutes, only the limit of three paths can bring a batch in time.
  Options options = quick(std::chrono::minutes(10));
  options.max_batch_paths = 3;
  InotifyWatcher watcher(options, seen.handler());
  watcher.watch(dir.path(), Recursion::Recursive);
  for (auto name : {"a", "b", "c", "d"})
    write_text(dir / name, "x");
  ASSERT_TRUE(eventually([&] { return seen.batches() >= 1; }));
  // At least three, as the fourth file may or may not have joined by then.
  EXPECT_GE(seen.events().size(), 3u);
}

TEST_F(InotifyTest, IgnoredFoldersAreNeitherWatchedNorReported) {
  fs::create_directories(dir / "node_modules/pkg/lib");
  fs::create_directories(dir / "src");
  Options options = quick();
  // Judges a folder by its last name alone, so a match at any depth is skipped together with all
  // below it. The parameter hides the fixture's `dir`.
  options.skip_directory = [](const fs::path& dir) {
    return dir.filename() == "node_modules" || dir.filename() == "dist";
  };
  InotifyWatcher watcher(options, seen.handler());
  watcher.watch(dir.path(), Recursion::Recursive);
  EXPECT_EQ(watcher.watch_count(), 2u) << "the root and src";

  fs::create_directories(dir / "dist/assets");
  write_text(dir / "dist/assets/x.js", "x");
  write_text(dir / "node_modules/pkg/lib/y.js", "y");
  write_text(dir / "src/z.js", "z");
  // Written last, so events from the skipped folders would have arrived before it.
  ASSERT_TRUE(eventually([&] { return seen.saw(dir / "src/z.js"); }));
  EXPECT_TRUE(seen.saw(dir / "dist")) << "the folder's own creation is a change of its parent";
  EXPECT_FALSE(seen.saw(dir / "dist/assets/x.js"));
  EXPECT_FALSE(seen.saw(dir / "node_modules/pkg/lib/y.js"));
  EXPECT_EQ(watcher.watch_count(), 2u);
}

TEST_F(InotifyTest, AWatchThatCannotBeAddedIsAnErrorNamingTheReason) {
  InotifyWatcher watcher(quick(), seen.handler());
  try {
    // The failure is thrown to the caller of `watch`; it does not go through the handler.
    watcher.watch(dir / "missing", Recursion::Recursive);
    FAIL() << "watching a missing folder succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "adding an inotify watch on " + (dir / "missing").string() + ": No such file or directory");
  }
}

TEST_F(InotifyTest, RunningOutOfWatchesNamesTheSystemLimit) {
  for (auto sub : {"a", "b", "c", "d"})
    fs::create_directories(dir / "tree" / sub);
  fs::create_directories(dir / "small");
  // The last argument replaces the call that adds a watch with one that draws on
  // inotify_watches_left, so the limit can be reached without touching the system's setting.
  InotifyWatcher watcher(quick(), seen.handler(), testing::add_inotify_watch_within_budget);

  // The tree and its four folders need five watches, so the walk fails part way, with some already
  // added.
  testing::inotify_watches_left = 3;
  try {
    watcher.watch(dir / "tree", Recursion::Recursive);
    FAIL() << "the walk exceeded the budget without an error";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("the inotify watch limit is reached (fs.inotify.max_user_watches = "));
    EXPECT_THAT(e.what(), HasSubstr("sysctl fs.inotify.max_user_watches="));
  }
  // Those added before the failure have to be taken back.
  EXPECT_EQ(watcher.watch_count(), 0u) << "nothing is left half-watched";

  // A folder that appears later and finds no watch left comes as an error batch.
  testing::inotify_watches_left = 1;
  watcher.watch(dir / "small", Recursion::Recursive);
  fs::create_directories(dir / "small/new");
  ASSERT_TRUE(eventually([&] { return !seen.errors().empty(); }));
  EXPECT_THAT(seen.errors()[0], HasSubstr("adding an inotify watch on " + (dir / "small/new").string()));
  EXPECT_THAT(seen.errors()[0], HasSubstr("fs.inotify.max_user_watches"));
}

TEST_F(InotifyTest, AFolderThatCannotBeWatchedAsksForARescanAndIsTriedAgain) {
  fs::create_directories(dir / "spare");
  InotifyWatcher watcher(quick(), seen.handler(), testing::add_inotify_watch_within_budget);
  // Exactly enough for the root and `spare`.
  testing::inotify_watches_left = 2;
  watcher.watch(dir.path(), Recursion::Recursive);
  EXPECT_EQ(watcher.unwatched_folders(), 0u);

  testing::inotify_watches_left = 0;
  fs::create_directories(dir / "late");
  write_text(dir / "late/early.txt", "x");
  // An event with no path and the flag set tells the receiver to look for itself, since changes
  // below `late` cannot be reported.
  ASSERT_TRUE(eventually([&] { return seen.saw_event(Event{{}, true}); })) << "changes in it go unseen: rescan";
  ASSERT_TRUE(eventually([&] { return !seen.errors().empty(); }));
  EXPECT_THAT(seen.errors()[0], HasSubstr("adding an inotify watch on " + (dir / "late").string()));
  EXPECT_EQ(watcher.unwatched_folders(), 1u);
  // A folder without a watch is not listed either, so its file stays unreported for now.
  EXPECT_FALSE(seen.saw(dir / "late/early.txt"));

  // A watch given back lets the folder be watched; what it holds is reported.
  testing::inotify_watches_left = 100;
  fs::remove(dir / "spare");
  ASSERT_TRUE(eventually([&] { return seen.saw(dir / "late/early.txt"); }));
  EXPECT_EQ(watcher.unwatched_folders(), 0u);
  write_text(dir / "late/after.txt", "x");
  EXPECT_TRUE(eventually([&] { return seen.saw(dir / "late/after.txt"); }));
}

TEST_F(InotifyTest, FoldersLeftUnwatchedAreTriedAgainOnATimer) {
  fs::create_directories(dir / "tree");
  Options options = quick();
  // Short, so that the timer fires well within the wait below.
  options.retry_unwatched = std::chrono::milliseconds(50);
  InotifyWatcher watcher(options, seen.handler(), testing::add_inotify_watch_within_budget);
  // Enough for the tree only; a, b and c all stay unwatched.
  testing::inotify_watches_left = 1;
  watcher.watch(dir / "tree", Recursion::Recursive);
  for (auto sub : {"a", "b", "c"})
    fs::create_directories(dir / "tree" / sub);
  ASSERT_TRUE(eventually([&] { return watcher.unwatched_folders() == 3u; }));
  // The limit is raised; no watch is given back and nothing changes.
  testing::inotify_watches_left = 100;
  // Nothing has been removed or changed since the budget was raised, so only the timer can bring
  // the count to 0.
  ASSERT_TRUE(eventually([&] { return watcher.unwatched_folders() == 0u; }));
  for (auto sub : {"a", "b", "c"})
    write_text(dir / "tree" / sub / "x.txt", "x");
  EXPECT_TRUE(eventually([&] {
    return seen.saw(dir / "tree/a/x.txt") && seen.saw(dir / "tree/b/x.txt") && seen.saw(dir / "tree/c/x.txt");
  }));
}

// A watcher whose first batch holds its thread, so the kernel's queue can be
// made to overflow; `while_full` runs once it has, its changes among the
// dropped events.
struct OverflowTest : InotifyTest {
  // Holds the watcher in its first batch, fills the queue, runs the caller's changes while events
  // are being dropped, then lets the watcher go on and waits for the rescan event.
  void overflow_then(const fs::path& root, const std::function<void()>& while_full) {
    write_text(root / "first", "x");
    // The count rises on entry to the handler, so at 1 the watcher's thread is held or about to
    // be, and no longer reads the queue.
    ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
    int limit = std::stoi(testing::read_text("/proc/sys/fs/inotify/max_queued_events"));
    write_text(root / "p", "x");
    write_text(root / "q", "x");
    auto stamp = fs::file_time_type::clock::now();
    // Each pass queues two events. With a limit of 16384 the loop runs 8203 times and makes 16406,
    // a little more than fits.
    for (int i = 0; i <= limit / 2 + 10; ++i) {
      // Cheap attribute changes, alternating: the kernel folds only identical
      // consecutive events.
      fs::last_write_time(root / "p", stamp);
      fs::last_write_time(root / "q", stamp);
    }
    while_full();
    release();
    ASSERT_TRUE(eventually([&] { return seen.saw_event(Event{{}, true}); }));
  }

  // The flag is set under the mutex, so the waiting thread cannot miss the change between its
  // check and its sleep. It stays set, so a later wait would pass at once.
  void release() {
    {
      std::lock_guard lock(gate);
      opened = true;
    }
    opened_cv.notify_all();
  }

  // Only the first call waits; the exchange on the counter picks it. Its batch is delivered after
  // the release and not lost, so the collector still gets everything.
  Handler held_handler() {
    return [this, inner = seen.handler()](Batch batch) {
      if (calls.fetch_add(1) == 0) {
        std::unique_lock lock(gate);
        opened_cv.wait(lock, [&] { return opened; });
      }
      inner(std::move(batch));
    };
  }

  std::mutex gate;
  std::condition_variable opened_cv;
  bool opened = false;
  std::atomic<int> calls{0};
};

TEST_F(OverflowTest, QueueOverflowAsksForARescanAndRewatchesNewFolders) {
  InotifyWatcher watcher(quick(std::chrono::milliseconds(5)), held_handler());
  watcher.watch(dir.path(), Recursion::Recursive);
  // The creation event is dropped, so the folder can only be found by walking the tree again after
  // the overflow.
  overflow_then(dir.path(), [&] { fs::create_directories(dir / "unseen"); });
  // The folder made while events were dropped is watched after all.
  write_text(dir / "unseen/later", "x");
  EXPECT_TRUE(eventually([&] { return seen.saw(dir / "unseen/later"); }));
}

TEST_F(OverflowTest, FoldersMovedOrRemovedDuringAnOverflowAreFollowed) {
  fs::create_directories(dir / "tree/a/inner");
  fs::create_directories(dir / "tree/gone");
  InotifyWatcher watcher(quick(std::chrono::milliseconds(5)), held_handler());
  watcher.watch(dir / "tree", Recursion::Recursive);
  // The tree, a, a/inner and gone.
  ASSERT_EQ(watcher.watch_count(), 4u);
  overflow_then(dir / "tree", [&] {
    // The watches of a and a/inner survive the rename, but the event that tells their new path is
    // lost. Without a new walk they would go on reporting under tree/a.
    fs::rename(dir / "tree/a", dir / "tree/b");
    fs::remove(dir / "tree/gone");  // its IN_IGNORED is dropped with the rest
  });
  EXPECT_TRUE(eventually([&] { return watcher.watch_count() == 3u; })) << "the tree, b and b/inner";
  seen.clear();
  write_text(dir / "tree/b/inner/x", "x");
  ASSERT_TRUE(eventually([&] { return seen.saw(dir / "tree/b/inner/x"); }));
  EXPECT_FALSE(seen.saw(dir / "tree/a/inner/x"));
}

TEST_F(OverflowTest, AFolderSwappedForALinkBeforeItsCreationIsHandledIsNotFollowed) {
  fs::create_directories(dir / "repo");
  for (int i = 0; i < 20; ++i)
    fs::create_directories(dir / "outside" / std::to_string(i) / "deeper");
  InotifyWatcher watcher(quick(std::chrono::milliseconds(5)), held_handler());
  watcher.watch(dir / "repo", Recursion::Recursive);
  write_text(dir / "repo/first", "x");
  ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));  // the watcher's thread is held

  // Made as a folder, handled when it is already a link out of the tree.
  fs::create_directory(dir / "repo/sub");
  fs::remove(dir / "repo/sub");
  fs::create_directory_symlink("../outside", dir / "repo/sub");
  release();
  write_text(dir / "repo/marker", "x");
  // The marker comes after the events for `sub`, so these have been handled when the watches are
  // counted.
  ASSERT_TRUE(eventually([&] { return seen.saw(dir / "repo/marker"); }));
  EXPECT_EQ(watcher.watch_count(), 1u) << "only the repository itself";
  write_text(dir / "outside/0/deeper/x", "x");
  write_text(dir / "repo/marker2", "x");
  ASSERT_TRUE(eventually([&] { return seen.saw(dir / "repo/marker2"); }));
  EXPECT_FALSE(seen.saw(dir / "repo/sub/0/deeper/x"));

  // A root handed to `watch` may be a link: it is the caller's choice.
  Collector other_seen;
  InotifyWatcher other(quick(), other_seen.handler());
  other.watch(dir / "repo/sub", Recursion::Recursive);
  // The link's target, its twenty folders and one `deeper` in each: 1 + 20 + 20.
  EXPECT_EQ(other.watch_count(), 41u);
}

TEST_F(InotifyTest, ARootReplacedAtItsPathIsWatchedAgain) {
  fs::create_directories(dir / "root/sub");
  Options options = quick();
  // How often a missing root is looked for; short to keep the test quick.
  options.root_retry_interval = std::chrono::milliseconds(20);
  InotifyWatcher watcher(options, seen.handler());
  watcher.watch(dir / "root", Recursion::Recursive);
  ASSERT_EQ(watcher.watch_count(), 2u);

  // Removed and made again (a repository deleted and cloned anew).
  fs::remove_all(dir / "root");
  // Both watches are gone, but the root alone is remembered as unwatched. Its subfolder is not
  // counted, as it would be found again by walking the root.
  ASSERT_TRUE(eventually([&] { return watcher.watch_count() == 0u && watcher.unwatched_folders() == 1u; }));
  fs::create_directories(dir / "root/sub");
  write_text(dir / "root/sub/early.txt", "x");
  ASSERT_TRUE(eventually([&] { return watcher.unwatched_folders() == 0u; }));
  // Made before or while the new root was being watched, so it has to be reported from the listing
  // if no watch caught it.
  ASSERT_TRUE(eventually([&] { return seen.saw(dir / "root/sub/early.txt"); })) << "saved while it was unwatched";
  write_text(dir / "root/sub/late.txt", "x");
  ASSERT_TRUE(eventually([&] { return seen.saw(dir / "root/sub/late.txt"); }));

  // Moved away: nothing is reported under the old path any more, and a
  // folder made at the path is watched.
  fs::rename(dir / "root", dir / "moved");
  ASSERT_TRUE(eventually([&] { return watcher.unwatched_folders() == 1u; }));
  seen.clear();
  write_text(dir / "moved/sub/after.txt", "x");
  fs::create_directories(dir / "root");
  ASSERT_TRUE(eventually([&] { return watcher.unwatched_folders() == 0u; }));
  write_text(dir / "root/new.txt", "x");
  ASSERT_TRUE(eventually([&] { return seen.saw(dir / "root/new.txt"); }));
  EXPECT_FALSE(seen.saw(dir / "root/sub/after.txt"));
  // Just the new, empty root; nothing is left from the moved one.
  EXPECT_EQ(watcher.watch_count(), 1u);
}

TEST_F(InotifyTest, DroppingTheWatcherStopsDelivery) {
  std::atomic<int> calls{0};
  {
    InotifyWatcher watcher(quick(), [&](Batch) { calls.fetch_add(1); });
    watcher.watch(dir.path(), Recursion::Recursive);
    write_text(dir / "x", "x");
    ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
    write_text(dir / "y", "y");  // pending in the window when the watcher goes
  }
  // Read after the watcher is destroyed, so it does not matter whether y was still delivered. What
  // counts is that the number stays the same from here on.
  int after = calls.load();
  write_text(dir / "z", "z");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(calls.load(), after);
}

TEST_F(InotifyTest, AHandlerMayDropItsOwnWatcher) {
  std::mutex mutex;
  std::unique_ptr<InotifyWatcher> watcher;
  std::atomic<bool> dropped{false};
  // The handler runs on the watcher's own thread, so the watcher is destroyed on that thread; a
  // destructor that simply joined it would wait for itself.
  watcher = std::make_unique<InotifyWatcher>(quick(), [&](Batch) {
    std::unique_ptr<InotifyWatcher> mine;
    {
      std::lock_guard lock(mutex);
      mine = std::move(watcher);
    }
    mine.reset();
    // Uses a capture after the watcher is gone, so the running handler must stay alive beyond its
    // watcher.
    dropped = true;
  });
  watcher->watch(dir.path(), Recursion::Recursive);
  write_text(dir / "x", "x");
  EXPECT_TRUE(eventually([&] { return dropped.load(); }));
}

TEST_F(InotifyTest, WatchesOfRemovedFoldersAreGivenBack) {
  InotifyWatcher watcher(quick(), seen.handler());
  watcher.watch(dir.path(), Recursion::Recursive);
  for (int round = 0; round < 200; ++round) {
    fs::create_directories(dir / "churn/a/b");
    // The root, churn, a and b. Waiting here lets each creation be handled in full before the
    // removal; a watch not given back would show as a count that never returns to 1.
    ASSERT_TRUE(eventually([&] { return watcher.watch_count() == 4u; })) << "round " << round;
    fs::remove_all(dir / "churn");
    ASSERT_TRUE(eventually([&] { return watcher.watch_count() == 1u; })) << "round " << round;
  }
}

}  // namespace
}  // namespace vellumtide::file_watcher
