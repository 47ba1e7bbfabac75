// Reading project files back into the document: the smallest text edit,
// identities of states, rebuilt arrays, and files that must change nothing.

#include <gtest/gtest.h>

#include "core/base/logging.hpp"
#include "core/sync/serializer.hpp"
#include "core/sync/yjs_schema.hpp"
#include "core/ycrdt/updates.hpp"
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

// A project document with its folder, counting the updates it emits.
struct Project {
  ycrdt::Doc doc{ycrdt::DocOptions{.client_id = 1}};
  yjs_schema::Roots roots = yjs_schema::get_roots(doc);
  TempDir dir;
  std::vector<std::pair<ycrdt::Origin, ycrdt::Bytes>> updates;

  Project() {
    doc.observe_update_v1([this](const ycrdt::Origin& origin, const ycrdt::Bytes& u) { updates.emplace_back(origin, u); });
  }
  void add_state(std::string id, std::string name, std::string code) {
    auto txn = doc.write(std::string("vt-remote"));
    roots.states.push_back(txn, PrelimMap{{{"id", std::move(id)}, {"name", std::move(name)},
                                           {"code", PrelimText{std::move(code)}}}});
  }
  void write_folder() {
    write_ydoc_to_folder(doc, dir.path());
    updates.clear();
  }
  std::string json() {
    auto txn = doc.read();
    return ycrdt::roots_to_json(txn);
  }
  std::string code_of(std::uint64_t index) {
    auto txn = doc.read();
    return yjs_schema::state_code_string(*yjs_schema::map_at(roots.states, txn, index), txn);
  }
  std::uint64_t state_count() {
    auto txn = doc.read();
    return roots.states.len(txn);
  }
  std::string state_field(std::uint64_t index, std::string_view key) {
    auto txn = doc.read();
    return yjs_schema::map_string(*yjs_schema::map_at(roots.states, txn, index), txn, key);
  }
  fs::path path(const std::string& relative) const { return dir / relative; }
};

std::string long_code() {
  std::string code;
  for (int i = 0; i < 400; ++i)
    code += "<p data-pid=\"p" + std::to_string(i) + "\">line " + std::to_string(i) + "</p>\n";
  return code;
}

TEST(DiskApply, UnchangedOrMissingFilesChangeNothing) {
  Project p;
  p.add_state("s1", "Home", "<Home/>");
  {
    auto txn = p.doc.write();
    p.roots.meta.insert(txn, "name", "Proj");
    p.roots.transitions.push_back(txn, PrelimMap{{{"id", "t1"}, {"fromStateId", "s1"}, {"toStateId", "s1"},
                                                  {"label", "Go"}}});
    p.roots.sticky_notes.push_back(txn, PrelimMap{{{"id", "n1"}, {"x", 1.0}, {"y", 2.0}, {"width", 3.0},
                                                   {"height", 4.0}, {"text", "t"}, {"color", "c"}}});
  }
  p.write_folder();
  apply_meta_from_disk(p.doc, p.dir.path());
  apply_state_code_from_disk(p.doc, p.dir.path(), "home");
  apply_transitions_from_disk(p.doc, p.dir.path());
  apply_sticky_notes_from_disk(p.doc, p.dir.path());
  apply_states_order_from_disk(p.doc, p.dir.path());
  EXPECT_TRUE(p.updates.empty()) << "files equal to the document make no change";

  const std::string before = p.json();
  fs::remove(p.path("states/home.jsx"));
  apply_state_code_from_disk(p.doc, p.dir.path(), "home");
  struct {
    const char* file;
    const char* content;  // nullptr: deleted
  } broken[] = {
      {"transitions.json", nullptr}, {"transitions.json", "{\"not\": \"an array\"}"},
      {"stickyNotes.json", "[1, 2"}, {"stickyNotes.json", nullptr},
      {"states/_order.json", "[{\"id\": \"s1\"}]"}, {"states/_order.json", nullptr},
      {"project.json", "[]"},        {"project.json", nullptr},
  };
  for (const auto& b : broken) {
    SCOPED_TRACE(b.file);
    if (b.content)
      write_text(p.path(b.file), b.content);
    else
      fs::remove(p.path(b.file));
    apply_meta_from_disk(p.doc, p.dir.path());
    apply_transitions_from_disk(p.doc, p.dir.path());
    apply_sticky_notes_from_disk(p.doc, p.dir.path());
    apply_states_order_from_disk(p.doc, p.dir.path());
  }
  EXPECT_TRUE(p.updates.empty());
  EXPECT_EQ(p.json(), before);
}

TEST(DiskApply, OneChangedCharacterKeepsTheRestOfTheText) {
  Project p;
  const std::string code = long_code();
  p.add_state("s1", "Home", code);
  p.write_folder();

  // A peer edits the start of the text while the file changes near the end.
  ycrdt::Doc peer(ycrdt::DocOptions{.client_id = 2});
  {
    auto txn = peer.write();
    auto source = p.doc.read();
    txn.apply_update(ycrdt::encode_state_as_update(source));
  }
  {
    auto txn = peer.write();
    auto states = txn.get_or_create_array("states");
    yjs_schema::state_code_text(*yjs_schema::map_at(states, txn, 0), txn)->insert(txn, 0, "// peer\n");
  }
  std::string edited = code;
  const std::size_t at = edited.rfind("line 390");
  edited[at + 5] = '9';
  write_text(p.path("states/home.jsx"), edited);
  apply_state_code_from_disk(p.doc, p.dir.path(), "home");
  ASSERT_EQ(p.updates.size(), 1u);
  EXPECT_EQ(p.updates[0].first, std::optional<std::string>("vt-local"));
  EXPECT_EQ(p.code_of(0), edited);

  // The update deletes one unit and inserts one: a handful of bytes, not the text.
  EXPECT_LT(p.updates[0].second.size(), 64u);
  {
    auto txn = p.doc.write(std::string("vt-remote"));
    auto peer_txn = peer.read();
    txn.apply_update(ycrdt::encode_state_as_update(peer_txn));
  }
  EXPECT_EQ(p.code_of(0), "// peer\n" + edited);
}

TEST(DiskApply, SplitSurrogatePairFallsBackToFullReplace) {
  Project p;
  p.add_state("s1", "Emoji", "\xF0\x9F\x98\x80");  // U+1F600
  p.write_folder();
  write_text(p.path("states/emoji.jsx"), "\xF0\x9F\x98\x81");  // U+1F601: same high surrogate
  logging::ScopedCapture capture;
  apply_state_code_from_disk(p.doc, p.dir.path(), "emoji");
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>{"apply_text_diff: post-diff Y.Text mismatch (expected 2 u16, got 2 u16, ops=3); "
                                     "falling back to full-replace"});
  EXPECT_EQ(p.code_of(0), "\xF0\x9F\x98\x81");
}

TEST(DiskApply, StateIdentity) {
  Project p;
  p.add_state("s1", "Home", "<Home/>");
  p.add_state("s2", "Cart", "<Cart/>");
  p.write_folder();

  // The other extension is read when the framework's own file is missing.
  fs::remove(p.path("states/cart.jsx"));
  write_text(p.path("states/cart.vue"), "<template/>");
  apply_state_code_from_disk(p.doc, p.dir.path(), "cart");
  EXPECT_EQ(p.code_of(1), "<template/>");

  // A slug no entry lists becomes a new state; _order.json stays as it was.
  const std::string order = read_text(p.path("states/_order.json"));
  write_text(p.path("states/new_idea-2.jsx"), "<New/>");
  apply_state_code_from_disk(p.doc, p.dir.path(), "new_idea-2");
  ASSERT_EQ(p.state_count(), 3u);
  const std::string id = p.state_field(2, "id");
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
  EXPECT_EQ(p.state_field(2, "name"), "New Idea 2");
  EXPECT_EQ(p.code_of(2), "<New/>");
  EXPECT_EQ(read_text(p.path("states/_order.json")), order);

  // Saving it again before _order.json lists it edits that state instead of
  // adding another: its computed slug is "new-idea-2", so the file under that
  // name finds it.
  write_text(p.path("states/new-idea-2.jsx"), "<New again/>");
  apply_state_code_from_disk(p.doc, p.dir.path(), "new-idea-2");
  apply_state_code_from_disk(p.doc, p.dir.path(), "new-idea-2");
  EXPECT_EQ(p.state_count(), 3u);
  EXPECT_EQ(p.code_of(2), "<New again/>");
}

TEST(DiskApply, StateCodeIsSanitizedAgainstOtherStates) {
  Project p;
  p.add_state("s1", "Home", R"(<a data-pid="hero"/>)");
  p.add_state("s2", "Cart", "<Cart/>");
  p.write_folder();
  write_text(p.path("states/cart.jsx"), R"(<b data-pid="hero" data-transition="t" data-transition="t"/>)");
  apply_state_code_from_disk(p.doc, p.dir.path(), "cart");
  const std::string code = p.code_of(1);
  EXPECT_EQ(code.find("hero"), std::string::npos);
  EXPECT_EQ(code.size(), std::string(R"(<b data-pid="123456789abc" data-transition="t"/>)").size());
}

TEST(DiskApply, ProjectFields) {
  struct {
    std::string file;
    std::optional<std::string> name;  // expected meta "name", absent = not set
    std::optional<double> version;
  } cases[] = {
      {R"({"name": "New", "id": "x", "framework": "vue"})", "New", std::nullopt},
      {R"({"name": null, "version": 2})", std::nullopt, 2.0},
      {R"({"version": 1})", std::nullopt, std::nullopt},  // 1 is what a missing version means
      {R"({"version": 1.0000000000000002})", std::nullopt, std::nullopt},
      {R"({"name": 5, "version": "3"})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Project p;
    write_text(p.path("project.json"), c.file);
    apply_meta_from_disk(p.doc, p.dir.path());
    auto txn = p.doc.read();
    EXPECT_EQ(yjs_schema::map_string_opt(p.roots.meta, txn, "name"), c.name);
    EXPECT_EQ(yjs_schema::map_number(p.roots.meta, txn, "version"), c.version);
    EXPECT_FALSE(p.roots.meta.contains(txn, "id"));
    EXPECT_FALSE(p.roots.meta.contains(txn, "framework"));
    EXPECT_EQ(p.updates.size(), c.name || c.version ? 1u : 0u);
  }
}

TEST(DiskApply, ArraysRebuildFromTheirFiles) {
  Project p;
  write_text(p.path("transitions.json"),
             R"([{"id": "t1", "fromStateId": "a", "toStateId": "b", "label": 5, "extra": "x"}, 7,
                 {"id": "t2", "fromElementPid": "p"}])");
  write_text(p.path("stickyNotes.json"), R"([{"id": "n1", "x": 3, "y": 1.5, "text": "hi", "color": 1}])");
  apply_transitions_from_disk(p.doc, p.dir.path());
  apply_sticky_notes_from_disk(p.doc, p.dir.path());
  auto txn = p.doc.read();
  EXPECT_EQ(p.roots.transitions.to_json(txn),
            R"([{"fromStateId":"a","id":"t1","toStateId":"b"},{"fromElementPid":"p","id":"t2"}])");
  EXPECT_EQ(p.roots.sticky_notes.to_json(txn), R"([{"id":"n1","text":"hi","x":3,"y":1.5}])");
}

TEST(DiskApply, StatesFollowTheOrderFile) {
  Project p;
  p.add_state("s1", "Home", "<Home/>");
  p.add_state("s2", "Cart", "<Cart/>");
  p.add_state("s3", "Gone", "<Gone/>");
  p.write_folder();
  write_text(p.path("states/fresh.jsx"), "<Fresh/>");
  write_text(p.path("states/_order.json"), R"([
    {"id": "s2", "name": "Basket", "slug": "cart", "width": 390, "height": 844},
    {"id": "s1", "name": "Home", "slug": "home"},
    {"id": "s9", "name": "Fresh", "slug": "fresh"},
    {"id": "s8", "name": "No file", "slug": "nofile"},
    {"id": "s7", "name": "Escape", "slug": "../../secret"}
  ])");
  write_text(p.dir / "secret.jsx", "outside");
  apply_states_order_from_disk(p.doc, p.dir.path());
  ASSERT_EQ(p.updates.size(), 1u);
  auto txn = p.doc.read();
  EXPECT_EQ(p.roots.states.to_json(txn),
            R"([{"code":"<Cart/>","height":844,"id":"s2","name":"Basket","width":390},)"
            R"({"code":"<Home/>","id":"s1","name":"Home"},{"code":"<Fresh/>","id":"s9","name":"Fresh"},)"
            R"({"code":"","id":"s8","name":"No file"},{"code":"","id":"s7","name":"Escape"}])");
}

}  // namespace
}  // namespace vellumtide::serializer
