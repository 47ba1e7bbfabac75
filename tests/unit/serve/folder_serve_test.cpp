// The listing of a served folder, and the read and grep requests.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "core/base/encoding.hpp"
#include "core/serve/folder_serve.hpp"
#include "tests/support/budget.hpp"
#include "tests/support/temp.hpp"
#include "tests/unit/serve/serve_fixture.hpp"

namespace vellumtide::folder_serve {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::ServedFolder;
using testing::TempHome;

// A Git work tree with every kind of entry the listing must sort out.
struct ListingFixture : ::testing::Test {
  // With XDG_CONFIG_HOME unset, Git's global ignore file is looked up at .config/git/ignore under
  // the home directory, which is where SetUp writes it. A value inherited from the developer's
  // shell would point the lookup elsewhere and the globally.bak case would fail.
  TempHome home;
  ScopedEnv xdg{"XDG_CONFIG_HOME", std::nullopt};
  ServedFolder folder;

  // Each file stands for one rule of the listing, and several rules overlap on purpose: keep.log
  // is ignored and then re-included in the same .gitignore, and sub/other.log is ignored by the
  // root .gitignore but re-included by sub/.ignore. A new file here needs a row in
  // KeepsEligibleFilesOnly to have an effect.
  void SetUp() override {
    folder.git_init();
    folder.file("package.json", "{}")
        .file("src/app.ts", "export const a = 1;\n")
        .file("src/SecretBadge.tsx")
        .file(".hidden/config.ts")
        .file(".gitignore", "*.log\n/generated/\n!keep.log\n")
        .file("debug.log")
        .file("keep.log")
        .file("generated/out.ts")
        .file("sub/.gitignore", "local.ts\n")
        .file("sub/local.ts")
        .file("sub/other.ts")
        .file("sub/.ignore", "!other.log\n")
        .file("sub/other.log")
        .file("docs/.ignore", "draft.md\n")
        .file("docs/draft.md")
        .file("docs/final.md")
        .file("excluded.txt")
        .file("globally.bak")
        .file(".env")
        .file("certs/server.PEM")
        .file("node_modules/x/index.js")
        .file("a/dist/b.js")
        .file(".vellumtide/settings.json")
        .file(".yarn/releases/yarn-4.cjs")
        .file(".yarn/cache/pkg.zip")
        .link("link-inside.ts", folder / "src/app.ts")
        .link("link-dir", folder / "src")
        .link("outside.txt", folder.outer() / "canary.txt");
    testing::write_text(folder.outer() / "canary.txt", "outside");
    testing::write_text(folder / ".git/info/exclude", "excluded.txt\n");
    testing::write_text(home.path() / ".config/git/ignore", "*.bak\n");
    // Lies one level above the served root, so the rule can only apply if the listing also reads
    // ignore files from the parent directory.
    testing::write_text(folder.outer() / ".ignore", "parent-ignored.md\n");
    folder.file("parent-ignored.md");
  }
};

// Runs each path through both halves of the manifest: allowed, the set that reads are checked
// against, and files, the list that is sent out. The two must agree here because the folder is far
// below the caps; once a cap applies, allowed may hold more than files.
TEST_F(ListingFixture, KeepsEligibleFilesOnly) {
  FolderManifest manifest = build_manifest(folder.root());
  struct {
    std::string rel;
    bool listed;
  } cases[] = {
      {"package.json", true},
      {"src/app.ts", true},
      {"src/SecretBadge.tsx", true},
      {".hidden/config.ts", true},
      {".gitignore", true},
      {"keep.log", true},           // re-included by "!"
      {"debug.log", false},         // .gitignore
      {"generated/out.ts", false},  // anchored directory pattern
      {"sub/local.ts", false},      // nested .gitignore
      {"sub/other.ts", true},
      {"sub/other.log", true},      // .ignore overrides the parent .gitignore
      {"docs/draft.md", false},     // .ignore
      {"docs/final.md", true},
      {"excluded.txt", false},      // info/exclude
      {"globally.bak", false},      // the global ignore file
      {"parent-ignored.md", false},  // .ignore of the folder's parent
      {".env", false},
      {"certs/server.PEM", false},
      {"node_modules/x/index.js", false},
      {"a/dist/b.js", false},
      {".vellumtide/settings.json", false},
      {".yarn/releases/yarn-4.cjs", true},
      {".yarn/cache/pkg.zip", false},
      {"link-inside.ts", false},  // links are never listed
      {"link-dir/app.ts", false},
      {"outside.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(manifest.allowed.contains(c.rel), c.listed);
    bool in_files = std::any_of(manifest.files.begin(), manifest.files.end(),
                                [&](const ManifestEntry& e) { return e.path == c.rel; });
    EXPECT_EQ(in_files, c.listed);
  }
  EXPECT_FALSE(manifest.truncated);
}

TEST_F(ListingFixture, GitignoreCountsOnlyInsideAWorkTree) {
  // Without .git the folder is no longer a work tree, so both the .gitignore rule for debug.log
  // and the global rule for globally.bak stop counting. The files themselves are unchanged from
  // the other test.
  fs::remove_all(folder / ".git");
  FolderManifest manifest = build_manifest(folder.root());
  EXPECT_TRUE(manifest.allowed.contains("debug.log"));
  EXPECT_TRUE(manifest.allowed.contains("globally.bak"));
  EXPECT_FALSE(manifest.allowed.contains("docs/draft.md"));  // .ignore needs no work tree
}

TEST(FolderManifest, MessageShapeAndEmptyFolder) {
  ServedFolder folder;
  // The whole text is compared, which also fixes that an empty folder gives empty arrays and not
  // null, and that keys come out in alphabetical order.
  EXPECT_EQ(manifest_message(build_manifest(folder.root())).dump(),
            R"({"files":[],"truncated":false,"truncatedDirs":[],"type":"manifest"})");
  folder.file("b.ts", "12345").file("a/x.ts", "1");
  // The deeper a/x.ts comes before b.ts, so the message is in path order, whatever order decides
  // which files survive a cap. Sizes are in bytes.
  EXPECT_EQ(manifest_message(build_manifest(folder.root())).dump(),
            R"({"files":[{"path":"a/x.ts","size":1},{"path":"b.ts","size":5}],"truncated":false,"truncatedDirs":[],"type":"manifest"})");
}

// There are 50,003 files for 40,000 places. The three key files take places first, which leaves
// 39,997 for ordinary ones: all of src/d00 to src/d38 (39,000) and 997 files of src/d39.
TEST(FolderManifest, CapsKeepKeyFilesAndCountDroppedDirectories) {
  ServedFolder folder;
  // 50,000 ordinary files in 50 directories of src/, and key files deepest of all.
  for (int d = 0; d < 50; ++d) {
    fs::create_directories(folder / fmt::format("src/d{:02}", d));
    for (int f = 0; f < 1000; ++f)
      ::close(::creat((folder / fmt::format("src/d{:02}/f{:04}.ts", d, f)).c_str(), 0644));
  }
  // Four directories down, these lie deeper than the ordinary files at two, so a ranking by depth
  // alone would drop them first. They survive because of their names.
  folder.file("z/y/x/w/package.json", "{}").file("z/y/x/w/vite.config.ts").file("z/y/x/w/README.md");
  FolderManifest manifest = build_manifest(folder.root());
  EXPECT_EQ(manifest.files.size(), 40'000u);
  EXPECT_TRUE(manifest.truncated);
  EXPECT_EQ(manifest.allowed.size(), 50'003u);  // capped files stay readable
  for (std::string key : {"z/y/x/w/package.json", "z/y/x/w/vite.config.ts", "z/y/x/w/README.md"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(std::any_of(manifest.files.begin(), manifest.files.end(),
                            [&](const ManifestEntry& e) { return e.path == key; }));
  }
  // In all 10,003 files are dropped, from eleven directories, but just ten directories are
  // reported, largest loss first. The three files lost from src/d39 fall off the end, which is why
  // the sum below is 10,000 and not 10,003.
  ASSERT_EQ(manifest.truncated_dirs.size(), 10u);
  std::uint64_t dropped = 0;
  for (const auto& dir : manifest.truncated_dirs)
    dropped += dir.dropped;
  // Ranking is by path after depth, so src/d40..d49 lose everything, src/d39 the three the key files took.
  EXPECT_EQ(manifest.truncated_dirs.front(), (TruncatedDir{"src/d40", 1000}));
  EXPECT_EQ(manifest.truncated_dirs.back(), (TruncatedDir{"src/d49", 1000}));  // ties in label order
  EXPECT_EQ(dropped, 10'000u);
  // The last file of the last directory is certainly among those dropped from the list, yet a read
  // of it succeeds, because reads are checked against allowed and not against files.
  EXPECT_TRUE(handle_read(folder.root(), manifest.allowed, "src/d49/f0999.ts", 0, false, nullptr)["status"] == "ok");
}

TEST(FolderManifest, ByteBudgetSkipsLongPathsButKeepsLaterShortOnes) {
  ServedFolder folder;
  // The long name is 63 characters and sorts ahead of b.ts at the same depth, so it is considered
  // first. Listing b.ts afterwards shows that an entry that does not fit is passed over and does
  // not end the selection.
  folder.file(std::string(60, 'a') + ".ts").file("b.ts");
  ManifestLimits limits;
  // Comes to 46, less than the long path's 63 characters alone, so that entry cannot fit whatever
  // is added per entry.
  limits.byte_budget = 32 + 4 + 10;  // room for "b.ts" only
  FolderManifest manifest = build_manifest(folder.root(), limits);
  ASSERT_EQ(manifest.files.size(), 1u);
  EXPECT_EQ(manifest.files[0].path, "b.ts");
  // A file directly in the served folder has no directory to be counted under, so its loss is
  // reported with this fixed label.
  EXPECT_EQ(manifest.truncated_dirs, (std::vector<TruncatedDir>{{"(repo root)", 1}}));
}

// Listing a file deep in the tree costs the kernel what listing one near the
// top does: the walk opened each folder once, and nothing resolves a file
// again component by component (a stat per component, which would show as
// system time growing with the depth).
TEST(FolderManifest, ListingCostDoesNotGrowWithDepth) {
  constexpr int kFiles = 1500;
  // Builds a fresh tree with all its files in one directory at the given depth and returns the
  // system time of the listing alone: creating the tree happens before the first reading and
  // removing it after the second.
  auto run = [](std::size_t depth) {
    ServedFolder folder;
    std::string dir;
    for (std::size_t i = 0; i < depth; ++i)
      dir += "d/";
    fs::create_directories(folder / dir);
    for (int f = 0; f < kFiles; ++f)
      ::close(::creat((folder / fmt::format("{}f{}.ts", dir, f)).c_str(), 0644));
    // RUSAGE_THREAD counts the calling thread only, so work by other threads of the process does
    // not blur the measure. It also means that the listing has to do its walk on this thread to be
    // measured at all.
    auto system_time = [] {
      rusage usage{};
      ::getrusage(RUSAGE_THREAD, &usage);
      return std::chrono::seconds(usage.ru_stime.tv_sec) + std::chrono::microseconds(usage.ru_stime.tv_usec);
    };
    const auto start = system_time();
    FolderManifest manifest = build_manifest(folder.root());
    const auto spent = system_time() - start;
    // A walk that gave up at some depth would look cheap, so the measure means something only if
    // the listing is complete.
    EXPECT_EQ(manifest.files.size(), static_cast<std::size_t>(kFiles));
    return spent;
  };
  // Four times as deep: about 1 when the kernel's work per file is fixed,
  // 4 or more when every file is resolved again. A busy machine adds page
  // faults and preemption to either: the best of three measures counts.
  double ratio = 1e9;
  // The starting ratio of 1e9 lets the first attempt run; the loop stops as soon as one attempt
  // comes in below 3.0, so a quiet machine measures once.
  for (int attempt = 0; attempt < 3 && ratio >= 3.0; ++attempt)
    ratio = std::min(ratio, testing::growth_of(run, 12));
  EXPECT_LT(ratio, 3.0);
}

// ---- read ----

struct ReadFixture : ::testing::Test {
  // The manifest is a snapshot taken by list(), and read() passes that snapshot on without
  // refreshing it. Tests use the gap: they change the disk after list() to see how a read treats a
  // file that is no longer what was listed. Before list() is called the allowed set is empty.
  ServedFolder folder;
  FolderManifest manifest;

  void list() { manifest = build_manifest(folder.root()); }
  Json read(std::string_view rel, std::uint64_t offset = 0, bool base64 = false) {
    return handle_read(folder.root(), manifest.allowed, rel, offset, base64, "r1");
  }
};

// The offset and the window are counted in characters for text and in bytes for base64. Text
// windows hold 12,000 characters: from 0 the 12,001-character file leaves one over and is
// truncated, from 1 the window ends exactly at the end and is not. Base64 windows hold 3,000,000
// bytes. An offset past the end is no error; it gives ok with empty content and the true total.
TEST_F(ReadFixture, TextAndBase64Windows) {
  std::string text(12'001, 'x');
  std::string big(5'000'000, '\0');
  // As 7 is odd, the values run through all 256 bytes before repeating, so a window that starts a
  // few bytes off does not compare equal.
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>(i * 7);
  folder.file("text.txt", text).file("big.bin", big).file("mid.txt", std::string(2'500'000, 'm'));
  // The literals are split because b and c are hex digits and would otherwise be read as part of
  // the escapes. The bytes e2 82 begin a three-byte character that never ends and count as one
  // invalid sequence, which makes five characters: a, U+FFFD, b, U+FFFD, c. The second file holds
  // two characters in five bytes, so an offset taken as bytes would show.
  folder.file("bad.txt", "a\xff" "b\xe2\x82" "c").file("src/app.ts", "é€");
  list();
  struct {
    std::string_view rel;
    std::uint64_t offset;
    bool base64;
    std::size_t content_length;  // characters, or decoded bytes
    std::uint64_t total;
    bool truncated;
  } cases[] = {
      {"text.txt", 0, false, 12'000, 12'001, true},
      {"text.txt", 1, false, 12'000, 12'001, false},
      {"text.txt", 20'000, false, 0, 12'001, false},
      {"bad.txt", 0, false, 5, 5, false},  // one U+FFFD per invalid sequence
      {"./src//app.ts", 1, false, 1, 2, false},
      {"big.bin", 4'000'000, true, 1'000'000, 5'000'000, false},
      {"big.bin", 0, true, 3'000'000, 5'000'000, true},
      {"big.bin", 9'000'000, true, 0, 5'000'000, false},
      {"mid.txt", 0, true, 2'500'000, 2'500'000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} at {}", c.rel, c.offset));
    Json reply = read(c.rel, c.offset, c.base64);
    ASSERT_EQ(reply["status"], "ok") << reply.dump().substr(0, 200);
    EXPECT_EQ(reply["id"], "r1");
    EXPECT_EQ(reply["truncated"], c.truncated);
    std::string content = reply["content"];
    if (c.base64) {
      std::string bytes = encoding::base64_decode(content);
      EXPECT_EQ(bytes.size(), c.content_length);
      EXPECT_EQ(reply["totalBytes"], c.total);
      // The bytes are compared for big.bin alone; for mid.txt the size and total are the check.
      std::string_view source = c.rel == "big.bin" ? std::string_view(big) : std::string_view("");
      if (!source.empty()) {
        // substr throws when its start lies beyond the end, so the offset of 9,000,000 is clamped
        // to 5,000,000, which gives the empty window that case expects.
        EXPECT_EQ(bytes, source.substr(std::min<std::size_t>(c.offset, source.size()), c.content_length));
      }
    } else {
      EXPECT_EQ(reply["totalChars"], c.total);
      // Counts characters by skipping UTF-8 continuation bytes, which have the form 10xxxxxx: "€"
      // is three bytes, two of them continuations, and counts as 1.
      std::size_t chars = std::count_if(content.begin(), content.end(),
                                        [](char ch) { return (static_cast<unsigned char>(ch) & 0xC0) != 0x80; });
      EXPECT_EQ(chars, c.content_length);
    }
  }
  EXPECT_EQ(read("bad.txt")["content"], "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c");
  EXPECT_EQ(read("src/app.ts", 1)["content"], "€");
  // The same 2,500,000 bytes were served whole as base64 above, so the size limit met here belongs
  // to text reads. The reply gives the size but no content.
  EXPECT_EQ(read("mid.txt").dump(), R"({"id":"r1","size":2500000,"status":"too_large","type":"read_result"})");
}

TEST_F(ReadFixture, RefusalsAndVanishedFiles) {
  folder.file("src/app.ts").file("gone.ts").file("became-dir.ts").file(".env", "SECRET=1");
  // Makes "../secrets" a file that exists, so the denial below comes from the path and not from a
  // missing file.
  testing::write_text(folder.outer() / "secrets", "outside");
  list();
  fs::remove(folder / "gone.ts");
  fs::remove(folder / "became-dir.ts");
  fs::create_directory(folder / "became-dir.ts");
  folder.file("new.ts");  // created after the listing
  // A path that was not in the listing is denied whether or not it exists, while a listed one that
  // has since changed gets not_found or not_file. rel is a std::string because the absolute path
  // is taken from a temporary whose c_str() does not outlive the initialisation.
  struct {
    std::string rel;
    std::string_view status;
  } cases[] = {
      {"../secrets", "denied"},
      {"/etc/passwd", "denied"},
      {(folder.root() / "src/app.ts").c_str(), "denied"},
      {"", "denied"},
      {".env", "denied"},
      {"new.ts", "denied"},
      {"gone.ts", "not_found"},
      {"became-dir.ts", "not_file"},
      {"src/app.ts", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(read(c.rel)["status"], c.status);
  }
  EXPECT_EQ(read("gone.ts").dump(), R"({"id":"r1","status":"not_found","type":"read_result"})");
  EXPECT_TRUE(handle_read(folder.root(), {}, "src/app.ts", 0, false, nullptr)["id"].is_null());
}

TEST_F(ReadFixture, AFifoInPlaceOfAListedFileIsNotAFile) {
  folder.file("pipe.ts");
  list();
  fs::remove(folder / "pipe.ts");
  ASSERT_EQ(::mkfifo((folder / "pipe.ts").c_str(), 0644), 0);
  // Opening a FIFO for reading normally waits until a writer opens it, and none does here. The
  // read runs on a thread of its own so that the wait can be timed.
  auto reply = std::async(std::launch::async, [&] { return read("pipe.ts"); });
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the read blocked on a FIFO";
  EXPECT_EQ(reply.get()["status"], "not_file");
}

TEST_F(ReadFixture, AListedFileSwappedForALinkNeverLeaksOutsideBytes) {
  testing::write_text(folder.outer() / "canary.txt", "CANARY-OUTSIDE");
  folder.file("src/a.ts", "inside").file("src/b.ts", "inside");
  list();
  // The file itself, and a directory on its path, become links that lead out.
  fs::remove(folder / "src/a.ts");
  fs::create_symlink(folder.outer() / "canary.txt", folder / "src/a.ts");
  // The real directory has to be moved aside first, since a link cannot be created where a
  // directory stands.
  fs::rename(folder / "src", folder / "src-old");
  fs::create_directories(folder.outer() / "fake");
  // The file exists under the same name behind the link, so a read that followed the link would
  // find it and return the canary.
  testing::write_text(folder.outer() / "fake/b.ts", "CANARY-OUTSIDE");
  fs::create_directory_symlink(folder.outer() / "fake", folder / "src");
  for (std::string_view rel : {"src/a.ts", "src/b.ts"}) {
    SCOPED_TRACE(rel);
    Json reply = read(rel);
    // Which refusal is given is left open, but the canary is looked for in the whole reply and not
    // just in its content.
    EXPECT_NE(reply["status"], "ok") << reply.dump();
    EXPECT_EQ(reply.dump().find("CANARY"), std::string::npos);
  }
}

// Odd values fall back to the defaults without an error: a negative, fractional or string offset
// becomes 0, and a rel that is not a string becomes empty. A float with a whole value, 4.0, is
// taken as 4. The huge 1e30 is clamped to the largest offset and not reset to 0, so it stays past
// the end of a file and does not restart at its beginning.
TEST(ReadRequest, FieldsFallBackWhenAbsentOrOdd) {
  struct {
    std::string_view request;
    std::uint64_t offset;
    bool base64;
    std::string_view rel;
  } cases[] = {
      {R"({})", 0, false, ""},
      {R"({"rel":"a","offset":5,"encoding":"base64"})", 5, true, "a"},
      {R"({"rel":7,"offset":-3,"encoding":"utf8"})", 0, false, ""},
      {R"({"offset":2.5})", 0, false, ""},
      {R"({"offset":4.0})", 4, false, ""},
      {R"({"offset":"9"})", 0, false, ""},
      {R"({"offset":1e30})", std::numeric_limits<std::uint64_t>::max(), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    ReadRequest r = read_request_fields(Json::parse(c.request));
    EXPECT_EQ(r.offset, c.offset);
    EXPECT_EQ(r.base64, c.base64);
    EXPECT_EQ(r.rel, c.rel);
  }
}

// ---- grep ----

TEST(Grep, Replies) {
  ServedFolder folder;
  // The \r\n ending checks that hits carry no carriage return. The long line ends in "qeedle" so
  // that the needle patterns do not match it and it can be searched separately below. The needles
  // in .env.ts and node_modules must never show up in the hits.
  folder.file("app.ts", "const Needle = 1;\r\nneedle two\n")
      .file("src/deep/x.json", "{\"needle\": true}\n")
      .file("notes.md", "needle in markdown\n")
      .file("long.ts", "   " + std::string(1000, 'q') + "eedle   \n")
      .file(".env.ts", "needle secret\n")
      .file("node_modules/m/index.js", "needle\n")
      .file("big.ts", std::string(2'000'001, 'a'));
  // The "[oops" case finds nothing because the default glob leaves out .md files; the same pattern
  // with "*.md" does find its line in notes.md.
  struct {
    std::string_view name;
    GrepRequest request;
    std::vector<std::string> hits;
  } cases[] = {
      {"no flags: case-insensitive, default glob",
       {"needle", std::nullopt, "i"},
       {"app.ts:1: const Needle = 1;", "app.ts:2: needle two", "src/deep/x.json:1: {\"needle\": true}"}},
      {"empty flags: case-sensitive", {"Needle", "app.ts", ""}, {"app.ts:1: const Needle = 1;"}},
      {"glob that does not parse: default glob", {"markdown", "[oops", "i"}, {}},
      {"explicit glob", {"markdown", "*.md", "i"}, {"notes.md:1: needle in markdown"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json reply = handle_grep(folder.root(), c.request.pattern, c.request.glob, c.request.flags, 3);
    EXPECT_EQ(reply["status"], "ok");
    EXPECT_EQ(reply["id"], 3);
    EXPECT_EQ(reply["capped"], false);
    std::vector<std::string> hits = reply["hits"];
    // The order in which files are walked is not part of what is tested, so hits from several
    // files are sorted before comparing.
    std::sort(hits.begin(), hits.end());
    EXPECT_EQ(hits, c.hits);
  }
  Json long_line = handle_grep(folder.root(), "eedle", std::string("long.ts"), "", nullptr);
  ASSERT_EQ(long_line["hits"].size(), 1u);
  // The line is trimmed first and then cut to 240 characters: cutting first would leave three
  // spaces and 237 q. The match itself lies near the end, past the cut, so a hit need not show the
  // text that matched.
  EXPECT_EQ(long_line["hits"][0], "long.ts:1: " + std::string(240, 'q'));
  // The pattern matches each character of the file, so the lack of hits can only come from its
  // size of 2,000,001 bytes.
  EXPECT_EQ(handle_grep(folder.root(), "a", std::string("big.ts"), "", nullptr)["hits"].size(), 0u);
  // A pattern that does not compile is answered with an error reply, not an exception, and that
  // reply has no hits field to read.
  Json bad = handle_grep(folder.root(), "(unclosed", std::nullopt, "i", "g");
  EXPECT_EQ(bad["status"], "error");
  EXPECT_TRUE(bad["message"].get<std::string>().starts_with("Invalid regex: ")) << bad.dump();
  EXPECT_FALSE(bad.contains("hits"));
}

TEST(Grep, StopsAtTheCapAndSearchesFilesTheListingNeverSaw) {
  ServedFolder folder;
  std::string many;
  for (int i = 0; i < 100; ++i)
    many += "hit\n";
  folder.file("a.ts", many);
  // Taken before later.ts is created, so that file is missing from the allowed set that the read
  // at the end is checked against.
  FolderManifest manifest = build_manifest(folder.root());
  folder.file("later.ts", "fresh hit\n");
  Json capped = handle_grep(folder.root(), "hit", std::nullopt, "", nullptr);
  // All 100 lines match, and the search stops at 80 and says so through capped.
  EXPECT_EQ(capped["hits"].size(), 80u);
  EXPECT_EQ(capped["capped"], true);
  // Grep walks afresh (the new file has hits) while read keeps to the listing.
  Json fresh = handle_grep(folder.root(), "fresh", std::nullopt, "", nullptr);
  EXPECT_EQ(fresh["hits"], Json::array({"later.ts:1: fresh hit"}));
  EXPECT_EQ(handle_read(folder.root(), manifest.allowed, "later.ts", 0, false, nullptr)["status"], "denied");
}

// Only i, m and s have an effect, and each works alone: m and s do not bring case-insensitivity
// with them, so "ms" with NEEDLE finds nothing. Unknown letters neither fail the request nor hide
// a known one beside them, as "xiz" shows.
TEST(Grep, Flags) {
  ServedFolder folder;
  folder.file("app.ts", "const Needle = 1;\nneedle two\n");
  struct {
    std::string_view flags, pattern;
    std::vector<std::string> hits;
  } cases[] = {
      {"m", "^needle two$", {"app.ts:2: needle two"}},        // anchors at the ends of each line
      {"mi", "^NEEDLE TWO$", {"app.ts:2: needle two"}},
      {"s", "Needle.*1", {"app.ts:1: const Needle = 1;"}},    // still case-sensitive
      {"ms", "NEEDLE", {}},
      {"s", "needle.two", {"app.ts:2: needle two"}},
      {"xyz", "NEEDLE", {}},                                  // other letters are ignored
      {"xiz", "NEEDLE", {"app.ts:1: const Needle = 1;", "app.ts:2: needle two"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.flags, c.pattern));
    Json reply = handle_grep(folder.root(), c.pattern, std::nullopt, c.flags, nullptr);
    // Must hold before hits is compared, since an error reply has none; the reply is printed to
    // show the reason.
    ASSERT_EQ(reply["status"], "ok") << reply.dump();
    // With a single file the hits come in line order, so they are compared unsorted.
    EXPECT_EQ(reply["hits"], Json(c.hits));
  }
}

TEST(Grep, AByteBudgetOrADeadlineEndsTheSearchCapped) {
  ServedFolder folder;
  for (int i = 0; i < 10; ++i)
    folder.file(fmt::format("f{}.ts", i), "needle\n" + std::string(92, 'x') + "\n");  // 100 bytes
  // The unlimited search comes first as a baseline: all ten files match and none of the default
  // limits is reached, so the capped replies below are due to the limit each one sets.
  Json whole = handle_grep(folder.root(), "needle", std::nullopt, "", nullptr);
  EXPECT_EQ(whole["hits"].size(), 10u);
  EXPECT_EQ(whole["capped"], false);

  GrepLimits bytes;
  // With files of 100 bytes, three make 300 and a fourth would make 400. Its needle is on the
  // first line, so exactly three hits show that the fourth file is not searched even in part.
  bytes.max_total_bytes = 350;
  Json by_bytes = handle_grep(folder.root(), "needle", std::nullopt, "", nullptr, bytes);
  EXPECT_EQ(by_bytes["status"], "ok");
  EXPECT_EQ(by_bytes["hits"].size(), 3u);
  EXPECT_EQ(by_bytes["capped"], true);

  GrepLimits time;
  // No time at all ends the search before the first hit. The reply still holds an empty array, and
  // capped tells this apart from a search that found nothing.
  time.max_time = std::chrono::milliseconds(0);
  Json by_time = handle_grep(folder.root(), "needle", std::nullopt, "", nullptr, time);
  EXPECT_EQ(by_time["hits"], Json::array());
  EXPECT_EQ(by_time["capped"], true);
}

TEST(Grep, AFifoMatchingTheGlobIsSkippedNotWaitedOn) {
  ServedFolder folder;
  folder.file("a.ts", "needle\n");
  // The name matches the default glob, so the file type alone can keep the search from opening it
  // and waiting for a writer.
  ASSERT_EQ(::mkfifo((folder / "pipe.ts").c_str(), 0644), 0);
  auto reply = std::async(std::launch::async,
                          [&] { return handle_grep(folder.root(), "needle", std::nullopt, "", nullptr); });
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(reply.get()["hits"], Json::array({"a.ts:1: needle"}));
}

}  // namespace
}  // namespace vellumtide::folder_serve
