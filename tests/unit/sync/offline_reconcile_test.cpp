// State source scans, adoption of files made while no engine ran, and
// offline deletions dropped from _order.json.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/logging.hpp"
#include "core/sync/folder_writer.hpp"
#include "core/sync/offline_reconcile.hpp"
#include "core/sync/orphan_adoption.hpp"
#include "core/sync/serializer.hpp"
#include "core/sync/yjs_schema.hpp"
#include "tests/support/child.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::serializer {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Sets the entry's own modification time (a link's, not its target's).
void set_mtime(const fs::path& path, std::int64_t seconds, long nanoseconds) {
  const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A project whose document has one state, "Home", written to its folder.
struct ReconcileProject {
  TempDir dir;
  ycrdt::Doc doc;

  ReconcileProject() {
    yjs_schema::Roots roots = yjs_schema::get_roots(doc);
    {
      auto txn = doc.write();
      roots.states.push_back(txn, state_prelim("s1", "Home", std::nullopt, std::nullopt, "<Home/>"));
    }
    write_ydoc_to_folder(doc, dir.path());
  }
  std::string order() { return read_text(dir / "states/_order.json"); }
};

TEST(SourceScan, SlugsOfStateSources) {
  TempDir dir;
  for (const char* name : {"a.jsx", "b.vue.jsx", "c.jsx.vue", ".jsx", "d.vue", "x.tsx", "A.JSX", "_order.json", "jsx"})
    write_text(dir / "states" / name, "");
  fs::create_directory(dir / "states/folder.jsx");                     // folders count
  fs::create_symlink(dir / "nowhere", dir / "states/dangling.jsx");    // and links, even broken ones
  write_text(dir / "states" / "bad\xff.jsx", "");                             // names that are not UTF-8 do not
  auto slugs = scan_source_slugs(dir / "states");
  ASSERT_TRUE(slugs.has_value());
  std::sort(slugs->begin(), slugs->end());
  EXPECT_EQ(*slugs, (std::vector<std::string>{"", "a", "b.vue", "c.jsx", "d", "dangling", "folder"}));

  EXPECT_EQ(scan_source_slugs(dir / "missing"), std::vector<std::string>{});  // none, not a failure
  write_text(dir / "file", "");
  EXPECT_EQ(scan_source_slugs(dir / "file"), std::nullopt);  // cannot be listed
  EXPECT_EQ(scan_source_slugs_with_mtime(dir / "file"), std::nullopt);
}

TEST(SourceScan, ModificationTimesInMilliseconds) {
  TempDir dir;
  write_text(dir / "states/a.jsx", "");
  write_text(dir / "target.jsx", "");
  fs::create_symlink(dir / "target.jsx", dir / "states/link.jsx");
  set_mtime(dir / "states/a.jsx", 1'700'000'000, 123'987'654);
  set_mtime(dir / "target.jsx", 1'000, 0);
  set_mtime(dir / "states/link.jsx", 2'000'000'000, 5'000'000);
  auto scanned = scan_source_slugs_with_mtime(dir / "states");
  ASSERT_TRUE(scanned.has_value());
  std::sort(scanned->begin(), scanned->end(), [](const auto& x, const auto& y) { return x.slug < y.slug; });
  EXPECT_EQ(*scanned, (std::vector<SourceSlug>{{"a", 1'700'000'000'123}, {"link", 2'000'000'000'005}}));

  // Before the epoch reads as 0 (where the file system keeps such times).
  set_mtime(dir / "states/a.jsx", -5, 0);
  struct stat st {};
  if (::lstat((dir / "states/a.jsx").c_str(), &st) == 0 && st.st_mtim.tv_sec < 0) {
    scanned = scan_source_slugs_with_mtime(dir / "states");
    ASSERT_TRUE(scanned.has_value());
    for (const auto& s : *scanned) {
      if (s.slug == "a") {
        EXPECT_EQ(s.mtime_ms, 0u);
      }
    }
  }
}

TEST(OfflineReconcile, AdoptsOnlyFilesNobodyKnows) {
  ReconcileProject p;
  write_text(p.dir / "states/new.jsx", "<New/>");       // made offline
  write_text(p.dir / "states/deleted.jsx", "<Gone/>");  // written last time, its state deleted elsewhere since
  write_text(p.dir / ".sync-state.json", R"({"stateSlugs": ["home", "deleted"], "lastWriteMs": 1})");
  logging::ScopedCapture capture(spdlog::level::info);
  adopt_orphans_from_disk(p.doc, p.dir.path());
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>{"[serializer] adopting unsynced state 'new' from disk (issue #178)"});
  EXPECT_EQ(doc_source_slugs(p.doc), (std::set<std::string>{"home", "new"}));
  {
    auto states = yjs_schema::states_array(p.doc);
    auto txn = p.doc.read();
    ASSERT_EQ(states.len(txn), 2u);
    auto adopted = yjs_schema::map_at(states, txn, 1);
    EXPECT_EQ(yjs_schema::map_string(*adopted, txn, "name"), "New");
    EXPECT_EQ(yjs_schema::state_code_string(*adopted, txn), "<New/>");
  }

  // Adopted once: a second pass finds it in the document.
  capture.sink().clear();
  adopt_orphans_from_disk(p.doc, p.dir.path());
  EXPECT_EQ(capture.messages(), std::vector<std::string>{});
  EXPECT_EQ(doc_source_slugs(p.doc), (std::set<std::string>{"home", "new"}));
}

TEST(OfflineReconcile, WithoutManifestEveryUnknownFileIsAdopted) {
  ReconcileProject p;
  fs::remove(p.dir / ".sync-state.json");
  write_text(p.dir / "states/other.jsx", "<Other/>");
  adopt_orphans_from_disk(p.doc, p.dir.path());
  EXPECT_EQ(doc_source_slugs(p.doc), (std::set<std::string>{"home", "other"}));

  // No states folder at all: nothing to adopt, nothing to drop.
  ReconcileProject bare;
  fs::remove_all(bare.dir / "states");
  adopt_orphans_from_disk(bare.doc, bare.dir.path());
  EXPECT_EQ(doc_source_slugs(bare.doc), (std::set<std::string>{"home"}));
  EXPECT_EQ(reconcile_offline_deletions(bare.dir.path()), 0u);
  EXPECT_FALSE(fs::exists(bare.dir / "states"));
}

TEST(OfflineReconcile, DropsEntriesWhoseFilesWentAway) {
  TempDir dir;
  write_text(dir / "states/_order.json", R"([{"id": "1", "name": "Home", "slug": "home"},
    {"id": "2", "name": "Gone", "slug": "gone", "width": 390},
    {"id": "3", "name": "Never", "slug": "never", "width": "auto", "height": 844}])");
  write_text(dir / "states/home.jsx", "");
  EXPECT_EQ(reconcile_offline_deletions(dir.path()), 0u);  // no manifest

  write_text(dir / ".sync-state.json", R"({"stateSlugs": ["home", "gone"]})");
  logging::ScopedCapture capture(spdlog::level::info);
  EXPECT_EQ(reconcile_offline_deletions(dir.path()), 1u);
  // "never" was not written last time: a missing file alone drops nothing.
  EXPECT_EQ(read_text(dir / "states/_order.json"),
            "[\n  {\n    \"id\": \"1\",\n    \"name\": \"Home\",\n    \"slug\": \"home\"\n  },\n"
            "  {\n    \"id\": \"3\",\n    \"name\": \"Never\",\n    \"slug\": \"never\",\n"
            "    \"width\": \"auto\",\n    \"height\": 844.0\n  }\n]\n");
  EXPECT_EQ(capture.messages(), std::vector<std::string>{
                                    "[serializer] reconciled 1 offline deletion(s) — dropped from _order.json (#189)"});
  EXPECT_EQ(reconcile_offline_deletions(dir.path()), 0u);  // nothing left to drop

  TempDir no_order;
  write_text(no_order / ".sync-state.json", R"({"stateSlugs": ["home"]})");
  EXPECT_EQ(reconcile_offline_deletions(no_order.path()), 0u);
  EXPECT_FALSE(fs::exists(no_order / "states/_order.json"));
}

TEST(OfflineReconcile, ABrokenOrderFileIsLeftAlone) {
  for (const std::string broken : {"", "[", "{}", R"([{"id": "1", "slug": "gone"}])", "[1]"}) {
    SCOPED_TRACE(broken);
    TempDir dir;
    write_text(dir / "states/_order.json", broken);
    write_text(dir / ".sync-state.json", R"({"stateSlugs": ["gone"]})");
    EXPECT_EQ(reconcile_offline_deletions(dir.path()), 0u);
    EXPECT_EQ(read_text(dir / "states/_order.json"), broken);
  }
}

// Taking a folder that cannot be listed for an empty one would drop every
// state the last write produced.
TEST(OfflineReconcile, AnUnlistableFolderDropsNothing) {
  ReconcileProject p;
  const std::string order = p.order();
  write_text(p.dir / "states/late.jsx", "<Late/>");
  fs::permissions(p.dir.path(), fs::perms::all);
  for (const char* file : {".sync-state.json", "states/_order.json"})
    fs::permissions(p.dir / file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                      fs::perms::others_read);
  fs::permissions(p.dir / "states", fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
  auto checks = [&] {
    int failures = !read_sync_state_manifest(p.dir.path()).has_value();  // the manifest is there to go by
    failures += reconcile_offline_deletions(p.dir.path()) != 0;
    adopt_orphans_from_disk(p.doc, p.dir.path());
    failures += doc_source_slugs(p.doc) != std::set<std::string>{"home"};
    return failures;
  };
  // Root lists any folder: the checks run as another user.
  const int failures = ::geteuid() != 0 ? checks() : testing::failures_in_child([&] {
    if (::setuid(54321) != 0)
      return 100;
    return checks();
  });
  fs::permissions(p.dir / "states", fs::perms::owner_all);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(p.order(), order);
}

// Writes the folder over and over, each pass with every state's code
// changed, so every pass replaces every state file (keeping the old one in
// _trash first), until the process is killed. Makes FOLDER/.started after
// the first pass. Runs in a forked child: a fork costs far less than
// starting a sanitized program, 200 times over.
[[noreturn]] void write_passes_until_killed(const fs::path& folder) {
  try {
    ycrdt::Doc doc;
    auto states = yjs_schema::states_array(doc);
    {
      auto txn = doc.write();
      for (int i = 0; i < 5; ++i)
        states.push_back(txn, ycrdt::PrelimMap{{{"id", "s" + std::to_string(i)},
                                                {"name", "State " + std::to_string(i)},
                                                {"code", ycrdt::PrelimText{"<main/>\n"}}}});
    }
    for (std::uint64_t pass = 0;; ++pass) {
      {
        auto txn = doc.write();
        for (std::uint64_t i = 0; i < 5; ++i) {
          auto code = yjs_schema::state_code_text(*yjs_schema::map_at(states, txn, i), txn);
          code->insert(txn, 0, "<p>" + std::to_string(pass) + "</p>");
        }
      }
      write_ydoc_to_folder(doc, folder);
      if (pass == 0)
        ::close(::open((folder / ".started").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      // A few passes per run are enough; the trash copies stay few.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  } catch (...) {
    ::_exit(1);
  }
}

// A pass killed anywhere leaves every state file in place, so the next
// start never takes a state for deleted offline.
TEST(OfflineReconcile, AFolderPassKilledAnywhereLosesNoStateFile) {
  TempDir dir;
  const fs::path folder = dir / "project";
  std::mt19937 random(27);
  int missing = 0;
  for (int kill = 0; kill < 200; ++kill) {
    fs::remove(folder / ".started");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
      write_passes_until_killed(folder);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(folder / ".started") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 8000)(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the pass ended by itself after kill " << kill;
    for (int i = 0; i < 5; ++i)
      missing += fs::exists(folder / "states" / ("state-" + std::to_string(i) + ".jsx")) ? 0 : 1;
    ASSERT_EQ(reconcile_offline_deletions(folder), 0u) << "after kill " << kill;
  }
  EXPECT_EQ(missing, 0);
}

}  // namespace
}  // namespace vellumtide::serializer
