// Reading project files back into the document: the smallest text edit,
// identities of states, rebuilt arrays, and files that must change nothing.

#include <chrono>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/logging.hpp"
#include "core/sync/disk_apply.hpp"
#include "core/sync/folder_writer.hpp"
#include "core/sync/serializer.hpp"
#include "core/sync/yjs_schema.hpp"
#include "core/ycrdt/doc.hpp"
#include "core/ycrdt/updates.hpp"
#include "core/sync/orphan_adoption.hpp"
#include "tests/support/budget.hpp"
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
  // The id is fixed at 1 because the peer documents below use 2. Two documents that are merged
  // must not share a client id, or their edits would be taken for one another's.
  ycrdt::Doc doc{ycrdt::DocOptions{.client_id = 1}};
  // Initialised from doc, so doc has to stay declared above it.
  yjs_schema::Roots roots = yjs_schema::get_roots(doc);
  TempDir dir;
  std::vector<std::pair<ycrdt::Origin, ycrdt::Bytes>> updates;

  // The observer captures this, so a Project has to stay where it was built: a moved one would
  // leave the callback writing to the old object.
  Project() {
    doc.observe_update_v1([this](const ycrdt::Origin& origin, const ycrdt::Bytes& u) { updates.emplace_back(origin, u); });
  }
  // The code goes in as a nested shared text, not a plain string, which is what lets a later apply
  // edit it in place and merge with a peer's edits.
  void add_state(std::string id, std::string name, std::string code) {
    auto txn = doc.write(std::string("vt-remote"));
    roots.states.push_back(txn, PrelimMap{{{"id", std::move(id)}, {"name", std::move(name)},
                                           {"code", PrelimText{std::move(code)}}}});
  }
  // Forgets the updates made while setting up, so that what a test counts afterwards comes from
  // the applies and remote edits that follow.
  void write_folder() {
    write_ydoc_to_folder(doc, dir.path());
    updates.clear();
  }
  std::string json() {
    auto txn = doc.read();
    return ycrdt::roots_to_json(txn);
  }
  // Dereferences the lookup without a check, so index has to name an existing state. state_field
  // below has the same precondition.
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

// Runs in two halves over one document: first the files exactly as the writer left them, then the
// same files deleted or malformed.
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

  // Compared besides the update count, so the test covers both what was sent out and what the
  // document holds.
  const std::string before = p.json();
  // A missing state file does not empty or delete the state: its code must still be in the JSON at
  // the end.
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
  // The damage adds up, as no file is restored between rounds. transitions.json is deleted in the
  // first round, comes back as an object in the second and is read in that form by the later
  // rounds too.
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
  // Nothing has cleared the list since write_folder, so this covers the deleted state file and
  // each of the broken rounds together.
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
    // The peer starts from the full state of the first document instead of building an equal one.
    // Both then hold the same elements under the same ids, and later updates merge into them
    // instead of adding a second copy.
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
  // One update means the whole edit was made in a single transaction.
  ASSERT_EQ(p.updates.size(), 1u);
  // Applies from disk carry the origin "vt-local", which tells them from the "vt-remote" edits the
  // tests make.
  EXPECT_EQ(p.updates[0].first, std::optional<std::string>("vt-local"));
  EXPECT_EQ(p.code_of(0), edited);

  // The update deletes one unit and inserts one: a handful of bytes, not the text.
  EXPECT_LT(p.updates[0].second.size(), 64u);
  {
    // The peer's full state still holds the old digit. Merging it adds only the inserted line,
    // because this document already knows the other elements and keeps its own deletion of the
    // digit.
    auto txn = p.doc.write(std::string("vt-remote"));
    auto peer_txn = peer.read();
    txn.apply_update(ycrdt::encode_state_as_update(peer_txn));
  }
  EXPECT_EQ(p.code_of(0), "// peer\n" + edited);
}

// In UTF-16 the two emoji are D83D DE00 and D83D DE01. A unit by unit difference keeps D83D and
// swaps the second half, which cuts a surrogate pair inside the shared text.
TEST(DiskApply, SplitSurrogatePairFallsBackToFullReplace) {
  Project p;
  p.add_state("s1", "Emoji", "\xF0\x9F\x98\x80");  // U+1F600
  p.write_folder();
  write_text(p.path("states/emoji.jsx"), "\xF0\x9F\x98\x81");  // U+1F601: same high surrogate
  // Has to exist before the apply, since it collects what is logged during its lifetime.
  logging::ScopedCapture capture;
  apply_state_code_from_disk(p.doc, p.dir.path(), "emoji");
  // Expected and resulting text are both 2 units long, so the mismatch shows only when the
  // contents are compared. The list must hold this one message and no other.
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>{"apply_text_diff: post-diff Y.Text mismatch (expected 2 u16, got 2 u16, ops=3); "
                                     "falling back to full-replace"});
  EXPECT_EQ(p.code_of(0), "\xF0\x9F\x98\x81");
}

// Follows how a file name finds its state: by the slug in _order.json, by the slug computed from a
// state's name, or, when neither fits, by making a new state.
TEST(DiskApply, StateIdentity) {
  Project p;
  p.add_state("s1", "Home", "<Home/>");
  p.add_state("s2", "Cart", "<Cart/>");
  p.write_folder();

  // The other extension is read when the framework's own file is missing.
  fs::remove(p.path("states/cart.jsx"));
  write_text(p.path("states/cart.vue"), "<template/>");
  // The caller passes the slug without an extension; finding cart.vue in place of cart.jsx is up
  // to the apply.
  apply_state_code_from_disk(p.doc, p.dir.path(), "cart");
  EXPECT_EQ(p.code_of(1), "<template/>");

  // A slug no entry lists becomes a new state; _order.json stays as it was.
  const std::string order = read_text(p.path("states/_order.json"));
  write_text(p.path("states/new_idea-2.jsx"), "<New/>");
  apply_state_code_from_disk(p.doc, p.dir.path(), "new_idea-2");
  ASSERT_EQ(p.state_count(), 3u);
  const std::string id = p.state_field(2, "id");
  // The generated id has the text form of a version 4 UUID: 36 characters with hyphens, and the
  // version digit 4 at index 14.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
  // The name is made from the slug: "_" and "-" become spaces and the words get capitals, so
  // "new_idea-2" gives "New Idea 2".
  EXPECT_EQ(p.state_field(2, "name"), "New Idea 2");
  EXPECT_EQ(p.code_of(2), "<New/>");
  EXPECT_EQ(read_text(p.path("states/_order.json")), order);

  // Saving it again before _order.json lists it edits that state instead of
  // adding another: its computed slug is "new-idea-2", so the file under that
  // name finds it.
  write_text(p.path("states/new-idea-2.jsx"), "<New again/>");
  // The second call reads an unchanged file. It would raise the count to 4 if the state were not
  // found again.
  apply_state_code_from_disk(p.doc, p.dir.path(), "new-idea-2");
  apply_state_code_from_disk(p.doc, p.dir.path(), "new-idea-2");
  EXPECT_EQ(p.state_count(), 3u);
  EXPECT_EQ(p.code_of(2), "<New again/>");

  // So does the file under the name out of slug form it came with.
  write_text(p.path("states/new_idea-2.jsx"), "<New once more/>");
  // "new_idea-2" equals neither a slug in _order.json nor the computed slug "new-idea-2", so a
  // plain comparison with those two would add a state on each pass.
  for (int i = 0; i < 2; ++i)
    apply_state_code_from_disk(p.doc, p.dir.path(), "new_idea-2");
  EXPECT_EQ(p.state_count(), 3u);
  EXPECT_EQ(p.code_of(2), "<New once more/>");
}

TEST(DiskApply, StateCodeIsSanitizedAgainstOtherStates) {
  Project p;
  p.add_state("s1", "Home", R"(<a data-pid="hero"/>)");
  p.add_state("s2", "Cart", "<Cart/>");
  p.write_folder();
  // Two things need repair: "hero" already belongs to the Home state, and data-transition appears
  // twice on one element.
  write_text(p.path("states/cart.jsx"), R"(<b data-pid="hero" data-transition="t" data-transition="t"/>)");
  apply_state_code_from_disk(p.doc, p.dir.path(), "cart");
  const std::string code = p.code_of(1);
  EXPECT_EQ(code.find("hero"), std::string::npos);
  // The replacement id is not predictable, so only the length is compared. It fits an id of 12
  // characters and a single data-transition attribute.
  EXPECT_EQ(code.size(), std::string(R"(<b data-pid="123456789abc" data-transition="t"/>)").size());
}

TEST(DiskApply, ProjectFields) {
  struct {
    std::string file;
    // A name that is null or not a string counts as no name, as the second and last cases show.
    std::optional<std::string> name;  // expected meta "name", absent = not set
    // 1.0000000000000002 is the next double above 1 and still counts as version 1, so the
    // comparison with the default allows for rounding. The string "3" is not converted to a
    // number.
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
    // A fresh document per case, without write_folder: meta starts empty, so a value found there
    // was put there by this file.
    Project p;
    write_text(p.path("project.json"), c.file);
    apply_meta_from_disk(p.doc, p.dir.path());
    auto txn = p.doc.read();
    EXPECT_EQ(yjs_schema::map_string_opt(p.roots.meta, txn, "name"), c.name);
    EXPECT_EQ(yjs_schema::map_number(p.roots.meta, txn, "version"), c.version);
    // The first case supplies both keys, and neither may reach the document from the file.
    EXPECT_FALSE(p.roots.meta.contains(txn, "id"));
    EXPECT_FALSE(p.roots.meta.contains(txn, "framework"));
    // Name and version share one transaction, so a change gives one update. A file with nothing to
    // take must not emit even an empty one.
    EXPECT_EQ(p.updates.size(), c.name || c.version ? 1u : 0u);
  }
}

TEST(DiskApply, ArraysRebuildFromTheirFiles) {
  Project p;
  // Covers three kinds of bad input: a label that is not a string is dropped, an unknown key is
  // dropped, and the 7, not being an object, is skipped. The second object lacks most keys and is
  // still taken.
  write_text(p.path("transitions.json"),
             R"([{"id": "t1", "fromStateId": "a", "toStateId": "b", "label": 5, "extra": "x"}, 7,
                 {"id": "t2", "fromElementPid": "p"}])");
  write_text(p.path("stickyNotes.json"), R"([{"id": "n1", "x": 3, "y": 1.5, "text": "hi", "color": 1}])");
  apply_transitions_from_disk(p.doc, p.dir.path());
  apply_sticky_notes_from_disk(p.doc, p.dir.path());
  auto txn = p.doc.read();
  // Keys that were absent or of the wrong type stay absent; the rebuild fills in no defaults. The
  // JSON lists keys in alphabetical order, not in the order of the file.
  EXPECT_EQ(p.roots.transitions.to_json(txn),
            R"([{"fromStateId":"a","id":"t1","toStateId":"b"},{"fromElementPid":"p","id":"t2"}])");
  EXPECT_EQ(p.roots.sticky_notes.to_json(txn), R"([{"id":"n1","text":"hi","x":3,"y":1.5}])");
}

// Here the file and the stored element differ although nobody edited the file. Comparing the two
// directly would see a change and rebuild the array, which would replace elements that peers may
// be editing.
TEST(DiskApply, AnUntouchedArrayFileKeepsElementsTheWriterNormalises) {
  // Elements as other clients store them, which the writer prints with
  // defaults, as doubles, or without keys it does not know.
  struct {
    const char* why;
    // Picks both the array the element goes into and the apply that reads its file.
    bool transition;
    PrelimMap element;
  } cases[] = {
      {"sticky note without width", false,
       PrelimMap{{{"id", "n1"}, {"x", 1.0}, {"y", 2.0}, {"height", 4.0}, {"text", "t"}, {"color", "c"}}}},
      {"integer x", false,
       PrelimMap{{{"id", "n1"}, {"x", Any(ycrdt::BigInt{7})}, {"y", 2.0}, {"width", 3.0}, {"height", 4.0},
                  {"text", "t"}, {"color", "c"}}}},
      {"transition without label", true, PrelimMap{{{"id", "t1"}, {"fromStateId", "a"}, {"toStateId", "b"}}}},
      {"extra key", true,
       PrelimMap{{{"id", "t1"}, {"fromStateId", "a"}, {"toStateId", "b"}, {"label", "Go"}, {"createdBy", "web"}}}},
  };
  // Not const, because the element is moved into the document; each case can be used once.
  for (auto& c : cases) {
    SCOPED_TRACE(c.why);
    Project p;
    const ycrdt::ArrayRef& array = c.transition ? p.roots.transitions : p.roots.sticky_notes;
    {
      auto txn = p.doc.write(std::string("vt-remote"));
      array.push_back(txn, std::move(c.element));
    }
    p.write_folder();
    const std::string before = p.json();
    c.transition ? apply_transitions_from_disk(p.doc, p.dir.path()) : apply_sticky_notes_from_disk(p.doc, p.dir.path());
    EXPECT_TRUE(p.updates.empty()) << "an untouched file rebuilt the array";
    EXPECT_EQ(p.json(), before);
  }
}

TEST(DiskApply, ApplyCapsRefuseOversizedFilesAndOrders) {
  Project p;
  p.add_state("s1", "Home", "<Home/>");
  p.write_folder();
  const std::string before = p.json();
  // One large state file named by many ids: far more code than its bytes.
  const std::string big(kMaxApplyBytes / 8 + 1, 'x');
  write_text(p.path("states/big.jsx"), big);
  std::string order = R"([{"id":"s1","name":"Home","slug":"home"})";
  // The ids b0 to b7 differ, as an order that repeats an id is refused for that reason alone and
  // would hide the cap.
  for (int i = 0; i < 8; ++i)
    order += R"(,{"id":"b)" + std::to_string(i) + R"(","name":"Big","slug":"big"})";
  order += "]";
  // This call takes the order as text, so _order.json on disk stays as written; only the state
  // files are read from the folder.
  EXPECT_FALSE(apply_states_order(p.doc, p.dir.path(), order));
  // More elements than an apply takes.
  std::string notes = "[";
  // The <= makes one element more than the cap, the smallest count that has to be refused.
  for (std::size_t i = 0; i <= kMaxApplyElements; ++i)
    notes += i == 0 ? "{}" : ",{}";
  notes += "]";
  EXPECT_FALSE(apply_sticky_notes(p.doc, notes));
  // A refusal is all or nothing: the states and notes that would have fitted are not applied
  // either.
  EXPECT_TRUE(p.updates.empty());
  EXPECT_EQ(p.json(), before);
}

// The order file decides which states exist, their sequence and their names, while the code of a
// new state comes from the file its slug names.
TEST(DiskApply, StatesFollowTheOrderFile) {
  Project p;
  p.add_state("s1", "Home", "<Home/>");
  p.add_state("s2", "Cart", "<Cart/>");
  p.add_state("s3", "Gone", "<Gone/>");
  p.write_folder();
  write_text(p.path("states/fresh.jsx"), "<Fresh/>");
  // s3 is left out and so removed, and s2 gets a new name and a size but keeps its slug. s9 is new
  // and has a file; s8 and s7 still become states, with empty code.
  write_text(p.path("states/_order.json"), R"([
    {"id": "s2", "name": "Basket", "slug": "cart", "width": 390, "height": 844},
    {"id": "s1", "name": "Home", "slug": "home"},
    {"id": "s9", "name": "Fresh", "slug": "fresh"},
    {"id": "s8", "name": "No file", "slug": "nofile"},
    {"id": "s7", "name": "Escape", "slug": "../../secret"}
  ])");
  write_text(p.dir / "secret.jsx", "outside");
  apply_states_order_from_disk(p.doc, p.dir.path());
  // Removal, rename, reorder and additions arrive as one update, so a peer does not see a half
  // changed list.
  ASSERT_EQ(p.updates.size(), 1u);
  auto txn = p.doc.read();
  EXPECT_EQ(p.roots.states.to_json(txn),
            R"([{"code":"<Cart/>","height":844,"id":"s2","name":"Basket","width":390},)"
            R"({"code":"<Home/>","id":"s1","name":"Home"},{"code":"<Fresh/>","id":"s9","name":"Fresh"},)"
            R"({"code":"","id":"s8","name":"No file"},{"code":"","id":"s7","name":"Escape"}])");
}

TEST(DiskApply, AStateLeftOutOfTheOrderKeepsTheOthersAndTheirConcurrentEdits) {
  Project p;
  p.add_state("s1", "Home", "<Home/>");
  p.add_state("s2", "Cart", "<Cart/>");
  p.add_state("s3", "About", "<About/>");
  p.write_folder();
  // A collaborator edits About on a copy of the document...
  ycrdt::Doc peer{ycrdt::DocOptions{.client_id = 2}};
  ycrdt::Bytes edit;
  {
    auto txn = p.doc.read();
    const ycrdt::Bytes full = ycrdt::encode_state_as_update(txn);
    auto peer_txn = peer.write();
    peer_txn.apply_update(full);
  }
  // Registered after the copy was loaded, so edit receives the peer's insert alone and not the
  // full state.
  peer.observe_update_v1([&](const ycrdt::Origin&, const ycrdt::Bytes& u) { edit = u; });
  {
    auto states = yjs_schema::states_array(peer);
    auto txn = peer.write();
    // Index 2 is About, and offset 1 is just behind the "<", so the text becomes "<Our About/>".
    yjs_schema::state_code_text(*yjs_schema::map_at(states, txn, 2), txn)->insert(txn, 1, "Our ");
  }
  // ...while the user drops Cart from the order and renames Home.
  write_text(p.path("states/_order.json"), R"([
    {"id": "s1", "name": "Start", "slug": "home"},
    {"id": "s3", "name": "About", "slug": "about"}
  ])");
  apply_states_order_from_disk(p.doc, p.dir.path());
  {
    // The peer's insert refers to elements inside About's text. It shows up only if the apply kept
    // that very text; a state rebuilt with the same id and code would lose it.
    auto txn = p.doc.write(std::string("vt-remote"));
    txn.apply_update(edit);
  }
  auto txn = p.doc.read();
  // Home is renamed in place: its slug is still "home", so the new name does not cut it off from
  // its file.
  EXPECT_EQ(p.roots.states.to_json(txn),
            R"([{"code":"<Home/>","id":"s1","name":"Start"},{"code":"<Our About/>","id":"s3","name":"About"}])");
}

// A three-way apply: what differs between base and file is the user's change and is written; what
// differs between base and document belongs to the collaborator and stays.
TEST(DiskApply, AStaleJsonFileAppliesOnlyWhatTheUserChangedFromItsBase) {
  // Each file as the user's editor loaded it (the base) and saved it, while
  // a collaborator's change (a remote edit here) reached the document.
  struct Case {
    const char* why;
    // Changes only the document, after the folder was written, which is what makes the user's file
    // stale.
    std::function<void(Project&)> collaborator;
    std::function<bool(Project&, std::string_view base)> save;
    std::string base;
    // Only the part of the JSON the case is about; it is searched for inside the whole.
    std::string expected;  // the document's roots as JSON
  };
  // The transaction ends when this helper returns, so the collaborator's edit is complete before
  // the save starts.
  auto remote = [](Project& p, auto edit) {
    auto txn = p.doc.write(std::string("vt-remote"));
    edit(txn);
  };
  // The order as it stands for the two states each case begins with. An id missing here is one the
  // user never saw.
  const std::string order_base = R"([{"id":"s1","name":"Home","slug":"home"},{"id":"s2","name":"Cart","slug":"cart"}])";
  Case cases[] = {
      {"project.json: the collaborator's rename stays beside the user's goal",
       [&](Project& p) { remote(p, [&](auto& txn) { p.roots.meta.insert(txn, "name", "Store"); }); },
       [](Project& p, std::string_view base) { return apply_meta(p.doc, R"({"name":"Shop","goal":"Sell"})", base); },
       R"({"name":"Shop","goal":""})",
       R"("meta":{"goal":"Sell","name":"Store"})"},
      {"transitions.json: the collaborator's transition stays beside the user's relabel",
       [&](Project& p) {
         // t2 is in neither the base nor the saved file. Its absence from the file is therefore no
         // deletion, and it stays behind the relabelled t1.
         remote(p, [&](auto& txn) {
           p.roots.transitions.push_back(txn, PrelimMap{{{"id", "t2"}, {"fromStateId", "s2"}, {"toStateId", "s1"},
                                                        {"label", "Back"}}});
         });
       },
       [](Project& p, std::string_view base) {
         return apply_transitions(
             p.doc, R"([{"id":"t1","fromStateId":"s1","toStateId":"s2","label":"Buy now"}])", base);
       },
       R"([{"id":"t1","fromStateId":"s1","toStateId":"s2","label":"Buy"}])",
       R"("transitions":[{"fromStateId":"s1","id":"t1","label":"Buy now","toStateId":"s2"},)"
       R"({"fromStateId":"s2","id":"t2","label":"Back","toStateId":"s1"}])"},
      {"transitions.json: only a transition the base listed is deleted",
       [&](Project& p) {
         // The saved file is empty. t1 was in the base, so the user deleted it; t2 was not, so it
         // survives.
         remote(p, [&](auto& txn) {
           p.roots.transitions.push_back(txn, PrelimMap{{{"id", "t2"}, {"fromStateId", "s2"}, {"toStateId", "s1"},
                                                        {"label", "Back"}}});
         });
       },
       [](Project& p, std::string_view base) { return apply_transitions(p.doc, "[]", base); },
       R"([{"id":"t1","fromStateId":"s1","toStateId":"s2","label":"Buy"}])",
       R"("transitions":[{"fromStateId":"s2","id":"t2","label":"Back","toStateId":"s1"}])"},
      {"_order.json: the collaborator's new state stays through the user's reorder",
       [&](Project& p) { p.add_state("s3", "About", "<About/>"); },
       [](Project& p, std::string_view base) {
         // The user swaps the two states and renames s1. s3 was added behind s2 and stays behind
         // it, which gives s2, s3, s1.
         return apply_states_order(
             p.doc, p.dir.path(),
             R"([{"id":"s2","name":"Cart","slug":"cart"},{"id":"s1","name":"Start","slug":"home"}])", base);
       },
       order_base,
       R"("states":[{"code":"<Cart/>","id":"s2","name":"Cart"},{"code":"<About/>","id":"s3","name":"About"},)"
       R"({"code":"<Home/>","id":"s1","name":"Start"}])"},
      {"_order.json: a state the base listed and the file dropped goes; a collaborator's rename stays",
       [&](Project& p) {
         // Index 0 is s1. Base and file both call it "Home", so the user did not touch the name
         // and "Landing" wins.
         remote(p, [&](auto& txn) {
           yjs_schema::map_at(p.roots.states, txn, 0)->insert(txn, "name", "Landing");
         });
       },
       [](Project& p, std::string_view base) {
         return apply_states_order(p.doc, p.dir.path(), R"([{"id":"s1","name":"Home","slug":"home"}])", base);
       },
       order_base, R"("states":[{"code":"<Home/>","id":"s1","name":"Landing"}])"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.why);
    Project p;
    // The states, meta and transition set up here equal the bases of the cases. If they drifted
    // apart, the difference would be taken for a collaborator's change.
    p.add_state("s1", "Home", "<Home/>");
    p.add_state("s2", "Cart", "<Cart/>");
    {
      auto txn = p.doc.write(std::string("vt-remote"));
      p.roots.meta.insert(txn, "name", "Shop");
      p.roots.meta.insert(txn, "goal", "");
      p.roots.transitions.push_back(
          txn, PrelimMap{{{"id", "t1"}, {"fromStateId", "s1"}, {"toStateId", "s2"}, {"label", "Buy"}}});
    }
    p.write_folder();
    // Comes after write_folder and before save; the other way round there would be no concurrent
    // change to keep.
    c.collaborator(p);
    ASSERT_TRUE(c.save(p, c.base));
    EXPECT_NE(p.json().find(c.expected), std::string::npos) << p.json();
  }
}

// Guards against rebuilding the whole list on a reorder, which would throw away edits a peer made
// at the same time.
TEST(DiskApply, AReorderRemakesOnlyTheStatesThatMoved) {
  Project p;
  // One string serves as id, name and slug, so s1 is stored in states/s1.jsx.
  for (const char* id : {"s1", "s2", "s3", "s4", "s5"})
    p.add_state(id, id, std::string("<") + id + "/>");
  p.write_folder();
  // A collaborator edits every state on a copy of the document...
  ycrdt::Doc peer{ycrdt::DocOptions{.client_id = 2}};
  ycrdt::Bytes edit;
  {
    auto txn = p.doc.read();
    const ycrdt::Bytes full = ycrdt::encode_state_as_update(txn);
    auto peer_txn = peer.write();
    peer_txn.apply_update(full);
  }
  peer.observe_update_v1([&](const ycrdt::Origin&, const ycrdt::Bytes& u) { edit = u; });
  {
    auto states = yjs_schema::states_array(peer);
    auto txn = peer.write();
    // All five inserts share one transaction and so reach the observer as one update. Separate
    // transactions would each overwrite edit, leaving only the last.
    for (std::uint64_t i = 0; i < 5; ++i)
      yjs_schema::state_code_text(*yjs_schema::map_at(states, txn, i), txn)->insert(txn, 1, "!");
  }
  // ...while the user moves the first state to the end.
  write_text(p.path("states/_order.json"), R"([
    {"id": "s2", "name": "s2", "slug": "s2"}, {"id": "s3", "name": "s3", "slug": "s3"},
    {"id": "s4", "name": "s4", "slug": "s4"}, {"id": "s5", "name": "s5", "slug": "s5"},
    {"id": "s1", "name": "s1", "slug": "s1"}
  ])");
  // s2 to s5 keep their order among themselves, so moving s1 alone is enough. The moved state is a
  // new element with a copy of the code.
  ASSERT_TRUE(apply_states_order_from_disk(p.doc, p.dir.path()));
  {
    auto txn = p.doc.write(std::string("vt-remote"));
    txn.apply_update(edit);
  }
  // Only the moved state was made again; the collaborator's edit of the
  // four that kept their place is there.
  auto txn = p.doc.read();
  // "<s1/>" has no "!" because the peer's insert went to the text of the element that was
  // replaced. This is the accepted cost of a move.
  EXPECT_EQ(p.roots.states.to_json(txn),
            R"([{"code":"<!s2/>","id":"s2","name":"s2"},{"code":"<!s3/>","id":"s3","name":"s3"},)"
            R"({"code":"<!s4/>","id":"s4","name":"s4"},{"code":"<!s5/>","id":"s5","name":"s5"},)"
            R"({"code":"<s1/>","id":"s1","name":"s1"}])");
}

TEST(DiskApply, AnOrderNamingOneStateTwiceIsRefused) {
  Project p;
  p.add_state("s1", "Home", "<Home/>");
  p.write_folder();
  const std::string before = p.json();
  // The repeated id is new to the document, so the check has to look within the order itself and
  // not only at existing states.
  EXPECT_FALSE(apply_states_order(p.doc, p.dir.path(), R"([{"id": "s2", "name": "A", "slug": "home"},)"
                                                        R"({"id": "s2", "name": "B", "slug": "home"}])"));
  EXPECT_EQ(p.json(), before);
}

// `lines` lines of JSX with an element id each.
std::string jsx_lines(std::size_t lines, std::string_view tag = "p") {
  // The tag is also the prefix of the ids, so calls with different tags can give texts whose ids
  // do not clash.
  std::string code;
  for (std::size_t i = 0; i < lines; ++i)
    code += fmt::format("<{} data-pid=\"{}{}\">line {} of the state</{}>\n", tag, tag, i, i, tag);
  return code;
}

TEST(DiskApply, ManySmallEditsCostTheTextNotEditsTimesText) {
  // One word changed on every 200th line: the edits grow with the text,
  // sparse enough that the difference itself stays linear.
  auto run = [](std::size_t lines) {
    const std::string before = jsx_lines(lines);
    std::string after = before;
    // Counts the lines, as "line " occurs once in each; 2'000 lines get 10 edits. The replacement
    // has the same length, so the position stays valid for the next search.
    std::size_t seen = 0;
    for (std::size_t at = after.find("line "); at != std::string::npos; at = after.find("line ", at + 1))
      if (++seen % 200 == 0)
        after.replace(at, 4, "LINE");
    ycrdt::Doc doc(ycrdt::DocOptions{.client_id = 1});
    ycrdt::TextRef text = doc.get_or_create_text("code");
    {
      auto txn = doc.write();
      text.insert(txn, 0, before);
    }
    // Counts the CPU time of this thread, so other load on the machine disturbs the measurement
    // less. Building the texts and the document is kept outside.
    const auto t0 = testing::ThreadCpuClock::now();
    {
      auto txn = doc.write(std::string("vt-local"));
      // Takes the old text as an argument, and it has to be what the shared text holds at that
      // moment, as the edit positions are worked out from it.
      apply_text_diff(txn, text, before, after);
    }
    const auto took = testing::ThreadCpuClock::now() - t0;
    auto txn = doc.read();
    // Checked at each size that runs, so a fast but wrong result does not pass.
    EXPECT_EQ(text.get_string(txn), after);
    return std::chrono::duration<double>(took);
  };
  EXPECT_LT(testing::growth_of(run, 2'000), testing::kLinearGrowth);
}

TEST(DiskApply, ApplyingManyStateFilesReadsEachStatesIdsOncePerPass) {
  // n states of a few KB, each file then saved with one new line: every
  // apply needs the element ids of all the other states.
  auto run = [](std::size_t states) {
    Project p;
    for (std::size_t i = 0; i < states; ++i)
      p.add_state(fmt::format("s{}", i), fmt::format("State {}", i), jsx_lines(60, fmt::format("e{}x", i)));
    p.write_folder();
    // Each file gets the same id "new", so each apply has to know the ids of the other states to
    // see the clash.
    for (std::size_t i = 0; i < states; ++i) {
      const fs::path file = p.path(fmt::format("states/state-{}.jsx", i));
      write_text(file, read_text(file) + "<b data-pid=\"new\">added</b>\n");
    }
    // Lives across the whole pass and is handed to each apply, so ids collected once can be used
    // again. Collecting them afresh each time would make the work grow with the square of the
    // number of states.
    StatePids pids;
    const auto t0 = testing::ThreadCpuClock::now();
    for (std::size_t i = 0; i < states; ++i)
      EXPECT_TRUE(apply_state_code_from_disk(p.doc, p.dir.path(), fmt::format("state-{}", i), &pids));
    const auto took = testing::ThreadCpuClock::now() - t0;
    // The repeated id was renumbered everywhere but in one state.
    std::size_t kept = 0;
    // The first state applied finds "new" unused and keeps it; the later ones find it taken. More
    // than one left would mean the shared index missed ids added during the pass.
    for (std::size_t i = 0; i < states; ++i)
      kept += p.code_of(i).find("data-pid=\"new\"") != std::string::npos ? 1 : 0;
    EXPECT_EQ(kept, 1u);
    return std::chrono::duration<double>(took);
  };
  EXPECT_LT(testing::growth_of(run, 20), testing::kLinearGrowth);
}

TEST(DiskApply, OneIndexOverAPassReadsAnOrderFileChangedMeanwhile) {
  // The index keeps the parsed _order.json between applies; the file
  // changing under it (a rename here, then a broken file) must be seen.
  Project p;
  p.add_state("s1", "Home", "<Home/>");
  p.add_state("s2", "Cart", "<Cart/>");
  p.write_folder();
  StatePids pids;
  write_text(p.path("states/home.jsx"), "<Home again/>");
  // Fills the index with the first _order.json, in which s2 still has the slug "cart".
  ASSERT_TRUE(apply_state_code_from_disk(p.doc, p.dir.path(), "home", &pids));
  // Only the slug of s2 changes. Its name still computes to "cart", so "basket" leads to s2
  // through the new file alone; with the old one in use, a third state would appear.
  write_text(p.path("states/_order.json"), R"([
    {"id": "s1", "name": "Home", "slug": "home"},
    {"id": "s2", "name": "Cart", "slug": "basket"}
  ])");
  write_text(p.path("states/basket.jsx"), "<Basket/>");
  ASSERT_TRUE(apply_state_code_from_disk(p.doc, p.dir.path(), "basket", &pids));
  EXPECT_EQ(p.state_count(), 2u);
  EXPECT_EQ(p.code_of(0), "<Home again/>");
  EXPECT_EQ(p.code_of(1), "<Basket/>");

  // A broken order file names no state: the file is found by its slug rule.
  write_text(p.path("states/_order.json"), "[{\"id\": ");
  write_text(p.path("states/cart.jsx"), "<Cart again/>");
  ASSERT_TRUE(apply_state_code_from_disk(p.doc, p.dir.path(), "cart", &pids));
  EXPECT_EQ(p.state_count(), 2u);
  EXPECT_EQ(p.code_of(1), "<Cart again/>");
}

// Lines changed on one side take that side's version, and clashes are settled so that no new text
// is lost: a replacement beats a deletion, and two different replacements are both kept, the
// document's first.
TEST(ThreeWayMerge, MergesByLinesAsDiff3Does) {
  // Some literals below are split before an "a", since a hex escape would otherwise take the
  // letter in as one more digit.
  struct Case {
    const char* what;
    std::string base;     // what the engine wrote, the text the editor loaded
    std::string current;  // the document now
    std::string edited;   // the file the user saved
    // Compared exactly, line ends included, so a missing final newline or a CRLF has to come out
    // as it went in.
    std::string merged;
  } cases[] = {
      {"nobody else changed it: the file", "a\nb\n", "a\nb\n", "a\nB\n", "a\nB\n"},
      {"the user changed nothing: the document", "a\nb\n", "a\nx\nb\n", "a\nb\n", "a\nx\nb\n"},
      {"changes in different lines are both taken", "one\ntwo\nthree\n", "one\ntwo\nmid\nthree\n",
       "ONE\ntwo\nthree\n", "ONE\ntwo\nmid\nthree\n"},
      {"a line the collaborator deleted stays deleted", "one\ntwo\nthree\n", "one\nthree\n",
       "one\ntwo\nthree\nfour\n", "one\nthree\nfour\n"},
      {"insert beside insert: the collaborator's first", "a\nc\n", "a\nb1\nc\n", "a\nb2\nc\n", "a\nb1\nb2\nc\n"},
      {"the same insert on both sides is taken once", "a\nc\n", "a\nb\nc\n", "a\nb\nc\n", "a\nb\nc\n"},
      {"the same insert, and the collaborator's next to it", "a\nc\n", "a\nb\nb2\nc\n", "a\nb\nc\n",
       "a\nb\nb2\nc\n"},
      {"delete beside a fresh insert keeps the insert", "a\nb\nc\n", "a\nb\nn\nc\n", "a\nc\n", "a\nn\nc\n"},
      {"delete beside a fresh insert before it", "a\nb\nc\n", "a\nn\nb\nc\n", "a\nc\n", "a\nn\nc\n"},
      {"lines the user cut keep what a collaborator put between them", "a1\nb2\nc3\nd4\n", "a1\nb2\nXX\nc3\nd4\n",
       "a1\nd4\n", "a1\nXX\nd4\n"},
      {"a cut of one of two alike lines keeps the line a collaborator put after it", "<A x/>\n<A y/>\n<A z/>\n",
       "<A x/>\n<A y/>\n<B/>\n<A z/>\n", "<A x/>\n<A z/>\n", "<A x/>\n<B/>\n<A z/>\n"},
      {"replace versus delete keeps the replacement", "a\nx\nc\n", "a\nX\nc\n", "a\nc\n", "a\nX\nc\n"},
      {"delete versus replace keeps the replacement", "a\nx\nc\n", "a\nc\n", "a\nY\nc\n", "a\nY\nc\n"},
      {"both replace one line: both lines, neither cut", "a\nold line\nc\n", "a\npeer 1\nc\n", "a\nuser 2\nc\n",
       "a\npeer 1\nuser 2\nc\n"},
      {"the user deletes the line above a collaborator's new one", "a\nb\nc\n", "a\nb\npeer\nc\n", "a\nc\n",
       "a\npeer\nc\n"},
      {"edits at the first line", "a\nb\n", "p\na\nb\n", "u\na\nb\n", "p\nu\na\nb\n"},
      {"edits at the last line", "a\nb\n", "a\nb\np\n", "a\nb\nu\n", "a\nb\np\nu\n"},
      {"the first line deleted beside an insert at the top", "a\nb\n", "p\na\nb\n", "b\n", "p\nb\n"},
      {"the last line deleted beside an append", "a\nb\n", "a\nb\np\n", "a\n", "a\np\n"},
      {"no final newline: appends on both sides stay apart", "a", "a\np", "a\nu", "a\np\nu"},
      {"no final newline: one side appends, the other edits", "a\nb", "a\nb\np", "A\nb", "A\nb\np"},
      {"CRLF lines", "a\r\nb\r\nc\r\n", "a\r\np\r\nb\r\nc\r\n", "a\r\nb\r\nu\r\nc\r\n", "a\r\np\r\nb\r\nu\r\nc\r\n"},
      {"CRLF: a line with no end gets one before the next", "a\r\nb", "a\r\nb\r\np", "a\r\nb\r\nu",
       "a\r\nb\r\np\r\nu"},
      {"the engine's own earlier write, read back, is not applied twice", "a\nb\n", "a\nc1\nc2\n", "a\nc1\nb\n",
       "a\nc1\nc2\n"},
      {"one line changed at places apart merges by characters", "<main>cart</main>\n",
       "<main><h1>peer</h1>cart</main>\n", "<main>cart, edited</main>\n", "<main><h1>peer</h1>cart, edited</main>\n"},
      {"one line changed at one place keeps both lines", "<p>x</p>\n", "<p>x peer</p>\n", "<p>x user</p>\n",
       "<p>x peer</p>\n<p>x user</p>\n"},
      {"characters outside the basic plane stay whole", "\xF0\x9F\x98\x80" "a", "\xF0\x9F\x98\x80" "ab",
       "\xF0\x9F\x98\x80\xF0\x9F\x98\x81" "a", "\xF0\x9F\x98\x80\xF0\x9F\x98\x81" "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The order of the arguments matters. With base "a c", document "a b1 c" and file "a b2 c" the
    // result is "a b1 b2 c"; swapping the last two would put b2 first.
    EXPECT_EQ(merge_three_way(c.base, c.current, c.edited), c.merged);
  }
}

TEST(ThreeWayMerge, LongTextsMergeInLinearTime) {
  auto run = [](std::size_t lines) {
    std::string base;
    for (std::size_t i = 0; i < lines; ++i)
      base += fmt::format("  <p>line {}</p>\n", i);
    // The two changes sit at opposite ends, so the three texts share neither their first nor their
    // last line. Skipping a common start and end of all three would not shorten the work.
    std::string current = "<!-- peer -->\n" + base;
    std::string edited = base + "<!-- user -->\n";
    const auto t0 = testing::ThreadCpuClock::now();
    const std::string merged = merge_three_way(base, current, edited);
    const auto took = testing::ThreadCpuClock::now() - t0;
    // Checks the merged text inside the run, after the clock has stopped, so the comparison adds
    // nothing to the measured time.
    EXPECT_EQ(merged, "<!-- peer -->\n" + base + "<!-- user -->\n");
    return std::chrono::duration<double>(took);
  };
  EXPECT_LT(testing::growth_of(run, 5'000), testing::kLinearGrowth);
}

}  // namespace
}  // namespace vellumtide::serializer
