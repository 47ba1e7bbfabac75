// The project folder writer and its readers: a golden folder, the rules a
// pass applies to files already on disk, and the strict state readers.

#include <gtest/gtest.h>

#include "core/base/clock.hpp"
#include "core/base/error.hpp"
#include "core/base/logging.hpp"
#include "core/sync/folder_writer.hpp"
#include "core/sync/serializer.hpp"
#include "core/sync/yjs_schema.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::serializer {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

using ycrdt::Any;
using ycrdt::Prelim;
using ycrdt::PrelimMap;
using ycrdt::PrelimText;

// 15 December 2026, 08:13:33.250 UTC.
FixedClock serializer_clock() { return FixedClock(Clock::WallTime{std::chrono::milliseconds{1797322413250}}); }

// Maps relative path to content for every regular file, at any depth and including dot files.
// Directories leave no entry of their own, so an extra empty folder would go unnoticed in a
// comparison.
std::map<std::string, std::string> folder_files(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file())
      files[fs::relative(entry.path(), dir).string()] = read_text(entry.path());
  return files;
}

// Directory iteration has no defined order, hence the sort. It goes by byte value: "Notes.tsx"
// comes before "_order.json", which comes before "cart.jsx". Subfolders are listed as well, but
// not entered.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Leaves out width and height. The code is a shared text, not a plain string.
PrelimMap state(std::string id, std::string name, std::string code) {
  return PrelimMap{{{"id", std::move(id)}, {"name", std::move(name)}, {"code", PrelimText{std::move(code)}}}};
}

// A small project used by most cases; edits go through `edit`.
struct SerializedProject {
  // Must stay declared before roots, whose initializer reads it.
  ycrdt::Doc doc;
  yjs_schema::Roots roots = yjs_schema::get_roots(doc);
  TempDir dir;
  FixedClock clock = serializer_clock();

  template <class Edit>
  void edit(Edit&& fn) {
    // The transaction lasts only for this call, so it has ended before a later write() reads the
    // document.
    auto txn = doc.write(std::string(yjs_schema::kOriginLocal));
    fn(txn);
  }
  void add_state(std::string id, std::string name, std::string code) {
    // One transaction per state. The order of calls is the order in the array, which decides who
    // gets the plain slug when names clash.
    edit([&](ycrdt::WriteTxn& txn) { roots.states.push_back(txn, state(std::move(id), std::move(name), std::move(code))); });
  }
  std::set<fs::path> write() { return write_ydoc_to_folder(doc, dir.path(), clock); }
  fs::path path(const std::string& relative) const { return dir / relative; }
};

// Mixes valid values with wrongly typed ones in a single pass and compares the whole folder with
// the fixture, so a change in formatting, in a default or in a file name shows up here.
TEST(FolderWriter, GoldenProject) {
  SerializedProject p;
  p.edit([&](ycrdt::WriteTxn& txn) {
    const auto& meta = p.roots.meta;
    meta.insert(txn, "id", "p1");
    meta.insert(txn, "slug", "checkout");
    meta.insert(txn, "name", "Checkout — flow");
    meta.insert(txn, "goal", "Pay\tfast");
    meta.insert(txn, "description", 3.0);  // not a string: ""
    meta.insert(txn, "designSystemId", "ds1");
    meta.insert(txn, "version", Any(ycrdt::BigInt{2}));
    meta.insert(txn, "extra", "ignored");
    p.roots.states.push_back(txn, PrelimMap{{{"id", "s1"}, {"name", "Home"}, {"width", 390.0}, {"height", 844.5},
                                             {"code", PrelimText{"<div data-pid=\"a\">Hi ✓</div>\n"}}}});
    // The same name as s1, so its source becomes home-2.jsx.
    p.roots.states.push_back(txn, PrelimMap{{{"id", "s2"}, {"name", "Home"}, {"width", "auto"}, {"height", "tall"},
                                             {"code", PrelimText{"export default () => null;\n"}}}});
    // A non-map entry gets no source file: only three sources are expected from the four entries.
    p.roots.states.push_back(txn, Prelim("not a state"));
    // With an empty name the slug comes from the id, lowercased: "S3" gives s3.jsx.
    p.roots.states.push_back(txn, PrelimMap{{{"id", "S3"}, {"name", ""}, {"width", Any(ycrdt::BigInt{1200})},
                                             {"code", PrelimText{""}}}});
    p.roots.transitions.push_back(txn, PrelimMap{{{"id", "t1"}, {"fromStateId", "s1"}, {"toStateId", "s2"},
                                                  {"label", "Go"}, {"fromElementPid", "a"}}});
    p.roots.transitions.push_back(txn, PrelimMap{{{"id", "t2"}, {"fromStateId", "s2"}, {"toStateId", "s1"},
                                                  {"label", 5.0}, {"fromElementPid", 7.0}}});
    p.roots.sticky_notes.push_back(txn, PrelimMap{{{"id", "n1"}, {"text", "Say \"hi\"\n"}, {"color", "yellow"},
                                                   {"x", 10.5}, {"y", Any(ycrdt::BigInt{20})}, {"height", "big"}}});
    // Plain values nested in a snapshot, with the keys set as b and then a; the fixture fixes how
    // the order and the bytes come out.
    ycrdt::AnyMap plain;
    plain.set("b", Any(1));
    plain.set("a", Any(ycrdt::Bytes{'a', 'b', 'c'}));
    p.roots.snapshots.push_back(txn, PrelimMap{{{"z", PrelimText{"shared"}}, {"data", Any(std::move(plain))},
                                                {"list", ycrdt::PrelimArray{{Prelim(1e16), Prelim(1.5e-7)}}}}});
  });
  const std::set<fs::path> written = p.write();

  const fs::path golden = fs::path(VELLUMTIDE_SOURCE_DIR) / "tests/fixtures/sync/golden_project";
  // The folder includes .sync-state.json, which holds the write time, so this comparison depends
  // on the fixed clock.
  EXPECT_EQ(folder_files(p.dir.path()), folder_files(golden));
  // The returned set leaves out .sync-state.json, although the pass writes it.
  EXPECT_EQ(written, (std::set<fs::path>{p.path("project.json"), p.path("transitions.json"),
                                         p.path("stickyNotes.json"), p.path("snapshots.json"),
                                         p.path("comments.json"), p.path("states/home.jsx"),
                                         p.path("states/home-2.jsx"), p.path("states/s3.jsx"),
                                         p.path("states/_order.json")}));
}

// Every list file is written even with nothing to put in it, and missing meta fields get defaults
// instead of being dropped.
TEST(FolderWriter, EmptyDocument) {
  SerializedProject p;
  p.write();
  EXPECT_EQ(read_text(p.path("project.json")),
            "{\n  \"description\": \"\",\n  \"designSystemId\": \"\",\n  \"framework\": \"react\",\n"
            "  \"goal\": \"\",\n  \"id\": \"\",\n  \"name\": \"\",\n  \"slug\": \"\",\n  \"version\": 1.0\n}\n");
  for (const char* name : {"transitions.json", "stickyNotes.json", "snapshots.json", "comments.json",
                           "states/_order.json"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read_text(p.path(name)), "[]\n");
  }
  EXPECT_EQ(names_in(p.path("states")), std::vector<std::string>{"_order.json"});
  EXPECT_EQ(read_text(p.path(".sync-state.json")), "{\n  \"stateSlugs\": [],\n  \"lastWriteMs\": 1797322413250\n}\n");
}

// Three passes over one folder; each expects the files and the trash the previous one left.
TEST(FolderWriter, RenameAndFrameworkSwitchTrashOldSources) {
  SerializedProject p;
  p.add_state("s1", "Home", "<Home/>");
  p.add_state("s2", "Cart", "<Cart/>");
  // .tsx is not a state source extension, so the cleanup must leave this file alone in every pass.
  write_text(p.path("states/Notes.tsx"), "kept");
  p.write();
  EXPECT_EQ(names_in(p.path("states")), (std::vector<std::string>{"Notes.tsx", "_order.json", "cart.jsx", "home.jsx"}));

  // Rename: the new name is written and the old file trashed in one pass.
  p.edit([&](ycrdt::WriteTxn& txn) {
    p.roots.states.get(txn, 0)->as<ycrdt::MapRef>().insert(txn, "name", "Landing");
  });
  std::set<fs::path> written = p.write();
  EXPECT_EQ(names_in(p.path("states")),
            (std::vector<std::string>{"Notes.tsx", "_order.json", "cart.jsx", "landing.jsx"}));
  // The trash name is the old stem, the clock's UTC time and the old extension: 08:13:33 on 15
  // December 2026 gives home-20261215-081333.jsx. The clock never moves here, so only the
  // different stems keep the trashed names apart.
  EXPECT_EQ(read_text(p.path("_trash/states/home-20261215-081333.jsx")), "<Home/>");

  // Framework "vue": every source is rewritten as .vue, every .jsx trashed.
  p.edit([&](ycrdt::WriteTxn& txn) { p.roots.meta.insert(txn, "framework", "vue"); });
  written = p.write();
  EXPECT_EQ(names_in(p.path("states")),
            (std::vector<std::string>{"Notes.tsx", "_order.json", "cart.vue", "landing.vue"}));
  // The home entry is left from the rename; the other two come from the switch.
  EXPECT_EQ(names_in(p.path("_trash/states")),
            (std::vector<std::string>{"cart-20261215-081333.jsx", "home-20261215-081333.jsx",
                                      "landing-20261215-081333.jsx"}));
  EXPECT_FALSE(written.contains(p.path(".sync-state.json")));
  // Slugs stand in document order, not sorted: the renamed state keeps its first place, so landing
  // precedes cart.
  EXPECT_EQ(read_sync_state_manifest(p.dir.path()),
            (SyncStateManifest{{"landing", "cart"}, 1797322413250}));
}

// One state for each pairing: empty code over a file with text, empty code with no file, differing
// text and equal text. The files are placed before the first pass, so no manifest exists yet.
TEST(FolderWriter, StateSourcesAgainstWhatIsOnDisk) {
  SerializedProject p;
  p.add_state("s1", "Empty over text", "");
  p.add_state("s2", "Empty no file", "");
  p.add_state("s3", "Edited", "<Doc/>");
  p.add_state("s4", "Same", "<Same/>");
  write_text(p.path("states/empty-over-text.jsx"), "<Users work/>");
  write_text(p.path("states/edited.jsx"), "<Local edit/>");
  write_text(p.path("states/same.jsx"), "<Same/>");
  logging::ScopedCapture capture;
  const std::set<fs::path> written = p.write();

  EXPECT_EQ(read_text(p.path("states/empty-over-text.jsx")), "<Users work/>");
  // The path is reported although its content was kept, so being in the set does not mean the
  // bytes changed.
  EXPECT_TRUE(written.contains(p.path("states/empty-over-text.jsx")));
  EXPECT_EQ(read_text(p.path("states/empty-no-file.jsx")), "");
  EXPECT_EQ(read_text(p.path("states/edited.jsx")), "<Doc/>");
  EXPECT_EQ(read_text(p.path("states/same.jsx")), "<Same/>");
  // Only the differing file is archived; the equal one and the preserved one leave no copy.
  EXPECT_EQ(names_in(p.path("_trash/states")), std::vector<std::string>{"edited-20261215-081333.jsx"});
  EXPECT_EQ(read_text(p.path("_trash/states/edited-20261215-081333.jsx")), "<Local edit/>");
  // Messages follow document order, with the total last. Preserving a file does not count towards
  // that total.
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{
                "[serializer] yjs has empty body for state 'empty-over-text' but disk file is non-empty — preserving "
                "disk content (not overwriting with empty)",
                "[serializer] archived differing local states/edited.jsx to _trash before overwrite (#189)",
                "[serializer] archived 1 differing local file(s) to _trash before overwrite (#189)",
            }));
}

TEST(FolderWriter, AFailedWriteEndsThePass) {
  SerializedProject p;
  p.add_state("s1", "Home", "<Home/>");
  // A non-empty directory stands where the file should go, so the final rename fails, whatever
  // user runs the test.
  fs::create_directories(p.path("stickyNotes.json/blocker"));
  try {
    p.write();
    FAIL() << "expected an error";
  } catch (const Error& e) {
    // Content goes to a .tmp file beside the target and is then renamed over it; the error names
    // both paths.
    EXPECT_EQ(format_chain(e), fmt::format("renaming {} → {}: Is a directory", p.path("stickyNotes.json.tmp").string(),
                                           p.path("stickyNotes.json").string()));
  }
  // These three checks fix the order of a pass: transitions come before sticky notes, while states
  // and the manifest come after. A pass that fails midway keeps what it already wrote and leaves
  // no new manifest.
  EXPECT_TRUE(fs::exists(p.path("transitions.json")));
  EXPECT_FALSE(fs::exists(p.path("states")));
  EXPECT_FALSE(fs::exists(p.path(".sync-state.json")));
}

// Slugs are handed out in array order. The second "Home" takes home-2, so the state really named
// "home-2" moves on to home-2-2. An empty name falls back to the id, s4, and a name with no usable
// characters becomes "state".
TEST(FolderWriter, SlugHelpersMatchTheWriter) {
  SerializedProject p;
  p.add_state("s1", "Home", "a");
  p.add_state("s2", "Home", "b");
  p.add_state("s3", "home-2", "c");
  p.add_state("s4", "", "d");
  p.add_state("s5", "¿?", "e");
  p.write();
  EXPECT_EQ(doc_source_slugs(p.doc), (std::set<std::string>{"home", "home-2", "home-2-2", "s4", "state"}));
  // '-' sorts before '.', which puts home-2-2.jsx ahead of home-2.jsx and both ahead of home.jsx.
  EXPECT_EQ(names_in(p.path("states")), (std::vector<std::string>{"_order.json", "home-2-2.jsx", "home-2.jsx",
                                                                  "home.jsx", "s4.jsx", "state.jsx"}));
  // No framework is set in this document, so this is the default extension.
  EXPECT_EQ(state_file_ext_from_doc(p.doc), "jsx");
  // A bare ".jsx" counts, though std::filesystem sees no extension in such a name. Matching is
  // case-sensitive.
  EXPECT_TRUE(is_state_source_file(".jsx"));
  EXPECT_TRUE(is_state_source_file("a.vue"));
  EXPECT_FALSE(is_state_source_file("a.JSX"));
  EXPECT_FALSE(is_state_source_file("a.tsx"));
}

TEST(FolderWriter, StatePrelimKeepsOnlyNumberOrStringWidths) {
  ycrdt::Doc doc;
  ycrdt::ArrayRef states = yjs_schema::states_array(doc);
  {
    // Scoped so that the write transaction ends before the read below begins.
    auto txn = doc.write();
    states.push_back(txn, state_prelim("a", "A", OrderedJson(390), 844.0, "<A/>"));
    states.push_back(txn, state_prelim("b", "B", OrderedJson("auto"), std::nullopt, ""));
    // A boolean width is dropped, key and all, rather than written as null; an absent height is
    // treated the same way.
    states.push_back(txn, state_prelim("c", "C", OrderedJson(true), std::nullopt, ""));
  }
  auto txn = doc.read();
  EXPECT_EQ(ycrdt::value_to_json(txn, ycrdt::Value{states}),
            R"([{"code":"<A/>","height":844,"id":"a","name":"A","width":390},)"
            R"({"code":"","id":"b","name":"B","width":"auto"},{"code":"","id":"c","name":"C"}])");
  // The JSON above looks the same for a plain string and a shared text, so the type of the code is
  // checked separately.
  EXPECT_TRUE(yjs_schema::state_code_text(*yjs_schema::map_at(states, txn, 0), txn).has_value());
}

TEST(StateOrderReader, StrictAboutShapeLenientAboutExtras) {
  TempDir dir;
  struct {
    std::string_view text;
    // An empty optional means the file was rejected, while an empty vector is the valid result of
    // "[]".
    std::optional<std::vector<StateOrderEntry>> want;
  } cases[] = {
      {"[]", std::vector<StateOrderEntry>{}},
      {R"([{"id":"a","name":"A","slug":"a","width":"auto","height":null,"extra":[1]}])",
       std::vector<StateOrderEntry>{{"a", "A", "a", OrderedJson("auto"), std::nullopt}}},
      {R"([{"id":"a","name":"A","slug":"a","width":null,"height":7}])",
       std::vector<StateOrderEntry>{{"a", "A", "a", std::nullopt, 7.0}}},
      {R"([{"id":"a","name":"A"}])", std::nullopt},                      // no slug
      {R"([{"id":"a","name":"A","slug":"a","slug":"b"}])", std::nullopt},  // repeated key
      {R"([{"id":1,"name":"A","slug":"a"}])", std::nullopt},              // wrong type
      {R"([{"id":"a","name":"A","slug":"a","height":"7"}])", std::nullopt},
      {R"({"id":"a"})", std::nullopt},
      {"[] x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_text(dir / "_order.json", std::string(c.text));
    EXPECT_EQ(read_state_order(dir / "_order.json"), c.want);
  }
  // A missing file gives the same result as a malformed one, so a caller cannot tell them apart.
  EXPECT_EQ(read_state_order(dir / "missing.json"), std::nullopt);
}

// Absent fields fall back to an empty list and 0, and unknown keys are ignored, but one bad or
// repeated field rejects the whole manifest. The largest 64-bit value, 18446744073709551615, must
// survive exactly, which a detour through double would not allow.
TEST(SyncStateManifestReader, FieldsAreOptionalButTyped) {
  TempDir dir;
  struct {
    std::string_view text;
    std::optional<SyncStateManifest> want;
  } cases[] = {
      {R"({"lastWriteMs": 5})", SyncStateManifest{{}, 5}},
      {R"({"stateSlugs": ["a", "b"], "other": 1})", SyncStateManifest{{"a", "b"}, 0}},
      {R"({"lastWriteMs": 18446744073709551615})", SyncStateManifest{{}, 18446744073709551615u}},
      {R"({"lastWriteMs": 1.5})", std::nullopt},
      {R"({"lastWriteMs": -1})", std::nullopt},
      {R"({"lastWriteMs": 1, "lastWriteMs": 2})", std::nullopt},
      {R"({"stateSlugs": [1]})", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The reader takes the folder and finds this file name itself, so the name has to match.
    write_text(dir / ".sync-state.json", std::string(c.text));
    EXPECT_EQ(read_sync_state_manifest(dir.path()), c.want);
  }
}

}  // namespace
}  // namespace vellumtide::serializer
