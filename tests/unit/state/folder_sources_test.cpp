/*
 * Checks the list that remembers from which local folder each design system came, kept as a JSON
 * array under the temporary home. upsert() reads the list, replaces or appends one entry and
 * writes it back; resolve() looks an entry up and returns it only while its folder, and its
 * manifest if one is recorded, are still on disk. The file is the state these calls share, so a
 * damaged list stops both reading and updating.
 */
#include "core/state/folder_sources.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "core/base/error.hpp"
#include "core/base/logging.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::folder_sources {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempHome;
using testing::write_text;

struct FolderSourcesTest : ::testing::Test {
  TempHome home;
  testing::TempDir repos;
  fs::path dir = home.path() / ".vellumtide";
  fs::path file = dir / "folder-sources.json";

  // Workspace, label and time are the same for every entry made here, so tests tell entries apart
  // by design system, root and manifest.
  FolderSourceEntry entry(std::string ds, fs::path root, std::string manifest = "") {
    return FolderSourceEntry{"ws1", std::move(ds), std::move(root), std::move(manifest), "Acme UI", 1700000000000};
  }
  void put(const std::string& text) {
    fs::create_directories(dir);
    write_text(file, text);
  }
};

TEST_F(FolderSourcesTest, UpsertKeepsOneEntryPerDesignSystem) {
  // No file yet counts as an empty list, not as an error.
  EXPECT_TRUE(read().empty());
  EXPECT_EQ(resolve("ds1"), std::nullopt);

  upsert(entry("ds1", "/src/acme", "vellumtide.yaml"));
  EXPECT_EQ(read_text(file), R"([
  {
    "workspaceId": "ws1",
    "designSystemId": "ds1",
    "root": "/src/acme",
    "manifestPath": "vellumtide.yaml",
    "label": "Acme UI",
    "recordedAt": 1700000000000
  }
])");
  upsert(entry("ds2", "/src/two"));
  auto moved = entry("ds1", "/src/acme-v2");
  // The changed workspace shows that the design system id alone picks the entry to replace;
  // matching on both would have appended a third.
  moved.workspace_id = "ws9";
  upsert(moved);
  auto list = read();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], moved) << "replaced in place";
  EXPECT_EQ(list[1].design_system_id, "ds2");

  // An empty list is still written, as [], and the file stays.
  write({});
  EXPECT_EQ(read_text(file), "[]");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(FolderSourcesTest, ReadingRules) {
  // Leaves out recordedAt so that each case can supply its own, valid or not, without making a
  // duplicate key.
  const std::string base = R"("workspaceId": "w", "designSystemId": "d", "root": "/r", "label": "L")";
  struct {
    const char* why;
    std::string text;
    std::string error;  // empty: reads
  } cases[] = {
      {"missing manifestPath reads as empty", "[{" + base + R"(, "recordedAt": 1}])", ""},
      {"unknown keys are ignored", "[{" + base + R"(, "recordedAt": 1, "future": [true]}])", ""},
      {"null manifestPath", "[{" + base + R"(, "recordedAt": 1, "manifestPath": null}])", "field `manifestPath`"},
      {"fractional recordedAt", "[{" + base + R"(, "recordedAt": 1.5}])", "field `recordedAt`"},
      {"negative recordedAt", "[{" + base + R"(, "recordedAt": -1}])", "field `recordedAt`"},
      {"duplicate key", "[{" + base + R"(, "recordedAt": 1, "root": "/s"}])", "duplicate key"},
      {"text after the array", "[] x", "syntax error"},
      {"an object", "{}", "expected a list of folder sources"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    put(c.text);
    if (c.error.empty()) {
      auto list = read();
      ASSERT_EQ(list.size(), 1u);
      EXPECT_EQ(list[0].manifest_path, "");
      continue;
    }
    try {
      read();
      ADD_FAILURE() << "expected an error";
    } catch (const Error& e) {
      std::string chain = format_chain(e);
      EXPECT_EQ(chain.rfind("parsing " + file.string() + ": ", 0), 0u) << chain;
      EXPECT_NE(chain.find(c.error), std::string::npos) << chain;
    }
    // upsert() has to parse the existing list before changing it, so the same fault throws here
    // instead of replacing the entries with one.
    EXPECT_THROW(upsert(entry("d", "/r")), Error) << "a damaged list is never overwritten";
  }
}

TEST_F(FolderSourcesTest, ResolveChecksTheDisk) {
  fs::create_directories(repos / "acme" / "design");
  write_text(repos / "acme" / "design" / "vellumtide.yaml", "");
  // Exists but is no directory, so a mere existence check on the root would accept it.
  write_text(repos / "plain-file", "");
  write({
      entry("ok", repos / "acme", "design/vellumtide.yaml"),
      entry("no-manifest-recorded", repos / "acme"),
      entry("gone", repos / "deleted"),
      entry("file-root", repos / "plain-file"),
      entry("manifest-gone", repos / "acme", "vellumtide.yaml"),
  });
  // Started after write(), so that only lines from resolve() are counted.
  logging::ScopedCapture capture;
  EXPECT_EQ(resolve("ok")->root, repos / "acme");
  EXPECT_EQ(resolve("no-manifest-recorded")->manifest_path, "");
  EXPECT_TRUE(capture.messages().empty());

  for (const char* id : {"gone", "file-root"}) {
    SCOPED_TRACE(id);
    capture.sink().clear();
    EXPECT_EQ(resolve(id), std::nullopt);
    auto lines = capture.sink().lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::info);
    EXPECT_EQ(lines[0].message.rfind("folder-sources: recorded root is gone — needs a re-pick", 0), 0u);
  }
  capture.sink().clear();
  EXPECT_EQ(resolve("manifest-gone"), std::nullopt);
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_EQ(capture.messages()[0].rfind("folder-sources: manifest missing under recorded root — needs a re-pick", 0),
            0u);
  EXPECT_EQ(resolve("unknown"), std::nullopt);
}

TEST_F(FolderSourcesTest, ManifestExists) {
  fs::path root = repos / "repo";
  fs::create_directories(root / "design");
  write_text(root / "design" / "vellumtide.yaml", "");
  // Has to exist: the .. cases must fail because of their path, not because the file is missing.
  write_text(repos / "outside.yaml", "");
  // Backslashes count as separators, which is why \design\vellumtide.yaml is refused as absolute.
  // An absolute path is refused even when it points inside the root, and so is a .. part that
  // stays inside, as in design/../design/vellumtide.yaml. A directory is not a manifest either.
  struct {
    std::string manifest;
    bool exists;
  } cases[] = {
      {"design/vellumtide.yaml", true},
      {"design\\vellumtide.yaml", true},
      {"./design//vellumtide.yaml", true},
      {"", false},
      {"../outside.yaml", false},
      {"design/../../outside.yaml", false},
      {"design/../design/vellumtide.yaml", false},
      {(root / "design" / "vellumtide.yaml").string(), false},
      {"\\design\\vellumtide.yaml", false},
      {"design", false},
      {"design/missing.yaml", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest);
    EXPECT_EQ(manifest_exists(root, c.manifest), c.exists);
  }
}

}  // namespace
}  // namespace vellumtide::folder_sources
