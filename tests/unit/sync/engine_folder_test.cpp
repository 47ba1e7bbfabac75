// The engine's folder side: the folder write and its stamps, the catch-all
// rescan, the disk writer and rescan loops, parse-status reporting, and the
// engine driven by the root watcher.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "core/base/logging.hpp"
#include "core/sync/folder_writer.hpp"
#include "core/sync/serializer.hpp"
#include "core/sync/watcher.hpp"
#include "core/sync/yjs_schema.hpp"
#include "core/ycrdt/value.hpp"
#include "tests/support/fake_watcher.hpp"
#include "tests/support/limits.hpp"
#include "tests/unit/sync/sync_engine_fixture.hpp"

namespace vellumtide::sync_engine {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using convex_client::StateRenderParseError;
using json::Json;
using state_status::StateValidationResult;
using std::chrono::milliseconds;
using testing::read_text;
using testing::write_text;

// The engine's last folder write in these tests; files are dated around it.
constexpr std::uint64_t kLastWrite = 1'700'000'000'000;

// A state validator that returns what the test sets and records its calls.
struct FakeStatusWriter final : state_status::StatusFileWriter {
  // One recorded run. The arguments are taken by value and moved in, so a test can still read them
  // once the coroutine and its caller are gone.
  struct Call {
    fs::path project_dir;
    std::optional<state_status::RuntimeStatusSnapshot> runtime;
    state_status::SyncHealth health;
  };
  // Guards the calls and the failure switch: the status task records on the engine's executor
  // while the test polls call_count() or clears the failure.
  std::mutex mutex;
  std::vector<Call> calls;
  std::vector<StateValidationResult> results;
  // When set, a run throws this text instead of returning results. The call is recorded first, so
  // failed runs count in call_count() and take up an index in calls.
  std::optional<std::string> failure;

  // The lock is held for the whole body, which is sound because nothing here suspends with
  // co_await. Results are copied out rather than moved, so a later run returns the same ones
  // again.
  asio::awaitable<std::vector<StateValidationResult>> validate_and_write_status_file(
      fs::path project_dir, std::optional<state_status::RuntimeStatusSnapshot> runtime,
      state_status::SyncHealth health) override {
    std::lock_guard lock(mutex);
    calls.push_back({std::move(project_dir), std::move(runtime), health});
    if (failure)
      throw Error(*failure);
    co_return results;
  }
  std::size_t call_count() {
    std::lock_guard lock(mutex);
    return calls.size();
  }
};

// The helpers put the document and the folder into a known, agreeing state. A test then changes
// one side, drives the engine by hand or through its loops, and compares the document's JSON with
// the files.
struct EngineFolderTest : SyncEngineTest {
  // A project with meta, one state ("hero"), one transition and one sticky
  // note, written to its folder with every file dated kLastWrite, which is
  // also the engine's last write. A fresh engine and folder each call.
  void fresh_project(bool hydrated, bool record_waits = false) {
    replace_engine({}, record_waits);
    for (const auto& entry : fs::directory_iterator(dir.path()))
      fs::remove_all(entry.path());
    {
      // The remote origin keeps these edits out of the queue for the backend, so a later queued()
      // count shows only what the test itself caused. The inner block ends the write transaction
      // before the serializer reads the document.
      auto roots = yjs_schema::get_roots(*engine->doc);
      auto txn = engine->doc->write(std::string(kOriginRemote));
      roots.meta.insert(txn, "name", "Project");
      roots.states.push_back(txn, ycrdt::PrelimMap{{{"id", "s1"}, {"name", "Hero"},
                                                    {"code", ycrdt::PrelimText{"<main>hero</main>\n"}}}});
      roots.transitions.push_back(txn, ycrdt::PrelimMap{{{"id", "t1"}, {"fromStateId", "s1"}, {"toStateId", "s1"}}});
      roots.sticky_notes.push_back(txn, ycrdt::PrelimMap{{{"id", "n1"}, {"text", "note"}}});
    }
    // No record of written files is passed here, so the engine does not yet know these contents as
    // its own. Tests that depend on that knowledge call write_to_disk() once before they touch a
    // file.
    serializer::write_ydoc_to_folder(*engine->doc, dir.path(), clock);
    // The loop visits directories too, so "states" gets the same date. A rescan takes files
    // strictly newer than last_write_ms, which means nothing written here counts as edited until a
    // test writes or dates a file later.
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
      set_mtime(entry.path(), kLastWrite);
    engine->last_write_ms = kLastWrite;
    engine->hydrated = hydrated;
    // The edits above have asked for a folder write. Taking those wake-ups out lets a test count
    // the ones it causes.
    drain(engine->disk_channel());
  }
  // A snapshot of the whole document as JSON. The read transaction ends on return, so the caller
  // may open a write transaction straight afterwards.
  Json doc_json() {
    auto txn = engine->doc->read();
    return json::parse_strict(ycrdt::roots_to_json(txn));
  }
  // Plays a collaborator who replaces a state's whole source: removal and insertion share one
  // transaction under the remote origin. The index is a position in the states array and must
  // exist, because the lookup is dereferenced without a check.
  void set_code(std::uint64_t index, const std::string& code) {
    auto roots = yjs_schema::get_roots(*engine->doc);
    auto txn = engine->doc->write(std::string(kOriginRemote));
    auto text = yjs_schema::state_code_text(*yjs_schema::map_at(roots.states, txn, index), txn);
    text->remove_range(txn, 0, text->len(txn));
    text->insert(txn, 0, code);
  }
  // File paths relative to the folder, without directories. They are sorted because directory
  // iteration has no fixed order and callers compare the list as a whole. The folder must exist,
  // or the iterator throws.
  std::vector<std::string> listing(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
      if (!entry.is_directory())
        names.push_back(entry.path().lexically_relative(folder).string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// ---- Folder write ----

TEST_F(EngineFolderTest, NothingIsWrittenBeforeHydration) {
  // fresh_project() has filled the folder through the serializer, so it is emptied again and the
  // time stamp zeroed. Whatever turned up afterwards could then only come from write_to_disk().
  fresh_project(false);
  for (const auto& entry : fs::directory_iterator(dir.path()))
    fs::remove_all(entry.path());
  engine->last_write_ms = 0;
  engine->write_to_disk();
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_EQ(engine->last_write_ms.load(), 0u);
}

TEST_F(EngineFolderTest, APassWritesOnlyChangedFilesAndKnowsItsOwnEchoByContent) {
  fresh_project(true);
  clock.advance(milliseconds(5));
  engine->write_to_disk();
  // A pass at time T records T minus 1000 ms. A file stamped T, saved while the pass ran, is
  // therefore still newer than the last write, and the next rescan looks at it instead of skipping
  // it.
  EXPECT_EQ(engine->last_write_ms.load(), static_cast<std::uint64_t>(clock.now_ms()) - 1'000)
      << "the rescan looks again from a little before the pass";
  const fs::path hero = dir / "states" / "hero.jsx";
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    // The three dotfiles may be rewritten by a pass although no project file changed, so they are
    // left out. Directories are checked as well: "states" would get a new date if an entry in it
    // were created, renamed or removed.
    if (entry.path().filename() != ".sync-state.json" && entry.path().filename() != ".sync-written.json" &&
        entry.path().filename() != ".sync-unsent.bin") {
      EXPECT_EQ(file_mtime_ms(entry.path()), kLastWrite) << entry.path() << " holds what the document says";
    }
  }
  EXPECT_TRUE(engine->is_echo(hero));
  // A doubled slash names the same file and must still match the record, whereas a name in another
  // letter case on the next line must not.
  EXPECT_TRUE(engine->is_echo(dir.path() / "states//hero.jsx"));
  EXPECT_FALSE(engine->is_echo(dir / "states" / "Hero.jsx"));

  set_code(0, "<main>remote</main>\n");
  engine->write_to_disk();
  EXPECT_EQ(read_text(hero), "<main>remote</main>\n");
  // The rewritten file gets its date from the real file system, so it can no longer be kLastWrite.
  // project.json still has the old date, which shows the pass replaced the one file whose content
  // changed.
  EXPECT_NE(file_mtime_ms(hero), kLastWrite);
  EXPECT_EQ(file_mtime_ms(dir / "project.json"), kLastWrite);
  EXPECT_FALSE(fs::exists(dir / "_trash")) << "a file that held the engine's own write is no conflict";
  EXPECT_TRUE(engine->is_echo(hero));

  // The same bytes saved again are still the engine's; anything else is not.
  write_text(hero, "<main>saved</main>\n");
  EXPECT_FALSE(engine->is_echo(hero));
  write_text(hero, "<main>remote</main>\n");
  EXPECT_TRUE(engine->is_echo(hero));
}

// Each case saves a file behind the engine's back and then starts a pass for an unrelated reason.
// The pass has to read the folder before it writes; otherwise it would put the document's older
// content over the save, or move the save to _trash.
TEST_F(EngineFolderTest, AnEditMadeBeforeAPassIsTakenFirstNeverMovedAside) {
  struct Case {
    std::string file;
    std::string content;
    std::string pointer;  // into the document's JSON
    std::string expected;
  } cases[] = {
      {"states/hero.jsx", "<main>saved</main>\n", "/states/0/code", "<main>saved</main>\n"},
      {"project.json", R"({"name": "Renamed"})", "/meta/name", "Renamed"},
      {"transitions.json", R"([{"id": "t2"}])", "/transitions/0/id", "t2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    fresh_project(true);
    // This pass records the present contents as the engine's own. The save that follows differs
    // from that record, and that is how the next pass can tell it from an old write of the
    // engine's.
    engine->write_to_disk();
    write_text(dir / c.file, c.content);
    // A collaborator's edit elsewhere starts the next pass before the
    // watcher reports the save.
    {
      auto notes = yjs_schema::get_roots(*engine->doc).sticky_notes;
      auto txn = engine->doc->write(std::string(kOriginRemote));
      notes.push_back(txn, ycrdt::PrelimMap{{{"id", "n2"}, {"text", "peer"}}});
    }
    engine->write_to_disk();
    EXPECT_EQ(doc_json().at(Json::json_pointer(c.pointer)), c.expected);
    // Two notes, n1 and the peer's n2, show that taking the saved file did not undo the edit that
    // started the pass.
    EXPECT_EQ(doc_json().at("stickyNotes").size(), 2u);
    EXPECT_FALSE(fs::exists(dir / "_trash"));
    EXPECT_GT(queued(), 0u) << "the save goes to the backend";
  }
}

TEST_F(EngineFolderTest, ASaveOfTheTextTheEditorLoadedKeepsACollaboratorsEdit) {
  fresh_project(true);
  engine->write_to_disk();
  // This text becomes the common base: the pass below writes and records it, and both the peer and
  // the user start their changes from it.
  set_code(0, "<main>\n  <h1>Hero</h1>\n  <p>Body</p>\n</main>\n");
  engine->write_to_disk();
  const fs::path hero = dir / "states" / "hero.jsx";
  // The collaborator adds a line; before the engine writes it, the user
  // saves the text the editor loaded with a change of their own.
  {
    auto roots = yjs_schema::get_roots(*engine->doc);
    auto txn = engine->doc->write(std::string(kOriginRemote));
    auto code = yjs_schema::state_code_text(*yjs_schema::map_at(roots.states, txn, 0), txn);
    // Offset 23 is the start of the third line: "<main>" and its newline take 7 characters, the
    // indented h1 line with its newline 16. The peer's line thus lands between the heading and the
    // body.
    code->insert(txn, 23, "  <p>From a peer</p>\n");
  }
  write_text(hero, "<main>\n  <h1>Hero</h1>\n  <p>Body, edited</p>\n</main>\n");
  // The file lacks the peer's line, yet that is no deletion. Measured against the text last
  // written, the user changed just "Body" to "Body, edited", and that change alone goes into the
  // document.
  engine->ingest({watcher::DiskApply::Kind::StateCode, "hero"});
  const std::string both = "<main>\n  <h1>Hero</h1>\n  <p>From a peer</p>\n  <p>Body, edited</p>\n</main>\n";
  EXPECT_EQ(doc_json().at("states").at(0).at("code"), both);
  engine->write_to_disk();
  EXPECT_EQ(read_text(hero), both);
  EXPECT_FALSE(fs::exists(dir / "_trash"));
}

// The written-files record serves as the base when a changed file is merged. Here it is one write
// behind the file, so the engine's own last write looks like a user's edit, and taking it must not
// insert the same line twice.
TEST_F(EngineFolderTest, AWriteWhoseRecordAKillLostIsNotAppliedAgain) {
  fresh_project(true);
  set_code(0, "<main>\n  <p>one</p>\n</main>\n");
  engine->write_to_disk();
  const fs::path hero = dir / "states" / "hero.jsx";
  const fs::path record = dir / serializer::kWrittenRecordName;
  const std::string older_record = read_text(record);
  // Inserts a line directly behind the first occurrence of a given text, as a collaborator would.
  // That text must be present, since the search result is used unchecked; the sources here are
  // plain ASCII, so string positions match text positions.
  auto insert_line = [&](const std::string& after, const std::string& line) {
    auto roots = yjs_schema::get_roots(*engine->doc);
    auto txn = engine->doc->write(std::string(kOriginRemote));
    auto code = yjs_schema::state_code_text(*yjs_schema::map_at(roots.states, txn, 0), txn);
    const std::string text = code->get_string(txn);
    code->insert(txn, static_cast<std::uint32_t>(text.find(after) + after.size()), line);
  };
  // A collaborator's line is written, and the run is killed before it
  // saves the record of that write; the restart reads the older record.
  insert_line("<p>one</p>\n", "  <p>peer 1</p>\n");
  engine->write_to_disk();
  // Puts the record back to the state before "peer 1" was written and has the engine load it, as a
  // restart would. The file on disk keeps the newer text.
  write_text(record, older_record);
  engine->restore_written_files();
  // Meanwhile the same state changed again, next to that line.
  insert_line("<p>peer 1</p>\n", "  <p>peer 2</p>\n");
  // Against the older record, the file appears to add "peer 1", while the document has added "peer
  // 1" and "peer 2". The line both sides share must come out once, with "peer 2" kept behind it.
  engine->ingest({watcher::DiskApply::Kind::StateCode, "hero"});
  const std::string both = "<main>\n  <p>one</p>\n  <p>peer 1</p>\n  <p>peer 2</p>\n</main>\n";
  EXPECT_EQ(doc_json().at("states").at(0).at("code"), both);
  engine->write_to_disk();
  EXPECT_EQ(read_text(hero), both);
}

TEST_F(EngineFolderTest, AStateWhoseDeletionWasTakenIsForgottenAndThePassesGoQuiet) {
  fresh_project(true);
  {
    auto roots = yjs_schema::get_roots(*engine->doc);
    auto txn = engine->doc->write(std::string(kOriginRemote));
    roots.states.push_back(txn, ycrdt::PrelimMap{{{"id", "s2"}, {"name", "Gone"},
                                                  {"code", ycrdt::PrelimText{"<main>gone</main>\n"}}}});
  }
  engine->write_to_disk();
  const fs::path gone = dir / "states" / "gone.jsx";
  ASSERT_TRUE(fs::exists(gone));
  // Deleted while no engine ran, and the deletion reconciled: file and
  // state are gone, the record still names the file.
  fs::remove(gone);
  {
    auto roots = yjs_schema::get_roots(*engine->doc);
    auto txn = engine->doc->write(std::string(kOriginRemote));
    // Index 1 is the state s2 pushed above; s1 stays at index 0.
    roots.states.remove_range(txn, 1, 1);
  }
  engine->write_to_disk();
  // Empties the channel, so that the count taken after the three passes below covers those passes
  // alone.
  drain(engine->disk_channel());
  const auto stamp_of = [&](const char* name) { return fs::last_write_time(dir / name); };
  const auto state_stamp = stamp_of(".sync-state.json");
  const auto record_stamp = stamp_of(serializer::kWrittenRecordName);
  // Once neither the document nor the folder has the file, its entry must leave the record too.
  // The unchanged stamps below then show that later passes have nothing left to write, not even
  // their own bookkeeping.
  EXPECT_EQ(read_text(dir / serializer::kWrittenRecordName).find("gone.jsx"), std::string::npos);
  clock.advance(std::chrono::seconds(5));
  for (int pass = 0; pass < 3; ++pass)
    engine->write_to_disk();
  EXPECT_EQ(drain(engine->disk_channel()), 0u) << "no pass asks for another";
  EXPECT_EQ(stamp_of(".sync-state.json"), state_stamp);
  EXPECT_EQ(stamp_of(serializer::kWrittenRecordName), record_stamp);
  EXPECT_FALSE(fs::exists(gone));
}

TEST_F(EngineFolderTest, AFileItsWriterHasOpenIsLeftUntilTheCloseOrALongQuiet) {
  fresh_project(true);
  engine->write_to_disk();
  const fs::path hero = dir / "states" / "hero.jsx";
  // Marks the file as open in another program. From here until the mark ends, neither ingest() nor
  // a folder pass may touch it: reading could take half a save, and writing could destroy it.
  engine->writer_seen(hero, file_watcher::Writer::Writing);
  write_text(hero, "<main>first half</main>\n");
  set_code(0, "<main>remote</main>\n");
  engine->ingest({watcher::DiskApply::Kind::StateCode, "hero"});
  engine->write_to_disk();
  EXPECT_EQ(doc_json().at("states").at(0).at("code"), "<main>remote</main>\n") << "not taken while open";
  EXPECT_EQ(read_text(hero), "<main>first half</main>\n") << "not written over while open";
  // A writer quiet for the whole bound is gone.
  clock.advance(Timings{}.open_write_bound);
  // The clock has moved by exactly the bound, so a quiet spell of that length is already enough
  // for the file to be taken.
  engine->ingest({watcher::DiskApply::Kind::StateCode, "hero"});
  // The check looks for a part of the text and not for equality, because the document changed too
  // ("remote") and the file's text is merged with it.
  EXPECT_NE(doc_json().at("states").at(0).at("code").get<std::string>().find("first half"), std::string::npos);
  // A close takes the file at once.
  engine->writer_seen(hero, file_watcher::Writer::Writing);
  write_text(hero, "<main>first half, closed</main>\n");
  engine->ingest({watcher::DiskApply::Kind::StateCode, "hero"});
  EXPECT_EQ(doc_json().at("states").at(0).at("code").get<std::string>().find("closed"), std::string::npos);
  // The same content was refused one step earlier while the mark was set. Reporting the close
  // lifts the mark, and ingest() takes the file without the clock moving.
  engine->writer_seen(hero, file_watcher::Writer::Done);
  engine->ingest({watcher::DiskApply::Kind::StateCode, "hero"});
  EXPECT_NE(doc_json().at("states").at(0).at("code").get<std::string>().find("closed"), std::string::npos);
}

TEST_F(EngineFolderTest, OnlyAFileThatCannotBeTakenIsKeptInTrashBeforeItIsReplaced) {
  fresh_project(true);
  engine->write_to_disk();
  write_text(dir / "transitions.json", "[{\"id\": ");  // saved halfway through an edit
  // The text is not complete JSON, so it cannot go into the document, which still holds t1. The
  // file is now at odds with the document, and the next passes have to decide what becomes of it.
  engine->ingest({watcher::DiskApply::Kind::Transitions, {}});
  set_code(0, "<main>remote</main>\n");
  logging::ScopedCapture capture;
  // Just written, it may be a save under way: left as it is.
  engine->write_to_disk();
  EXPECT_FALSE(fs::exists(dir / "_trash"));
  EXPECT_EQ(read_text(dir / "transitions.json"), "[{\"id\": ");
  // Still broken seconds later: put aside, then replaced.
  fs::last_write_time(dir / "transitions.json", fs::file_time_type::clock::now() - std::chrono::seconds(5));
  // Two clocks are involved: the file's date comes from the real file system, the engine's time
  // from the test clock. Both are shifted by five seconds, so the file is old by either.
  clock.advance(std::chrono::seconds(5));
  engine->write_to_disk();
  // The test clock stands still between the pass and this line, so the stamp in the archived name
  // can be computed here. Comparing the whole listing also shows that nothing else was put in
  // _trash.
  const std::string copy = "transitions-" + serializer::utc_stamp(clock) + ".json";
  EXPECT_EQ(listing(dir / "_trash"), std::vector<std::string>{copy});
  EXPECT_EQ(read_text(dir / "_trash" / copy), "[{\"id\": ");
  // The replacement comes from the document: t1 is back, since the broken file never changed it.
  EXPECT_EQ(json::parse_strict(read_text(dir / "transitions.json")).at(0).at("id"), "t1");
  EXPECT_TRUE(contains_line(capture.messages(),
                            "[serializer] archived differing local transitions.json to _trash before overwrite (#189)"));
}

TEST_F(EngineFolderTest, AnOrderSaveCaughtHalfwayIsTakenOnceCompleteNeverReplaced) {
  fresh_project(true);
  {
    auto states = yjs_schema::get_roots(*engine->doc).states;
    auto txn = engine->doc->write(std::string(kOriginRemote));
    states.push_back(txn, ycrdt::PrelimMap{{{"id", "s2"}, {"name", "Extra"},
                                            {"code", ycrdt::PrelimText{"<main>extra</main>\n"}}}});
  }
  engine->write_to_disk();
  const fs::path order = dir / "states" / "_order.json";
  // The list follows the document's order, so entry 0 is "hero" and entry 1 is "extra". Erasing
  // entry 1 is how a user deletes that state by editing the file.
  Json kept = json::parse_strict(read_text(order));
  ASSERT_EQ(kept.size(), 2u);
  kept.erase(1);  // the user deletes "extra"
  // An in-place save truncates first, and the empty file keeps its old time
  // stamp until the kernel sets the new one.
  write_text(order, "");
  // With this date the file no longer passes for just written, the ground on which a broken
  // transitions.json is spared in the test above. An empty file has to be left alone even when its
  // date is old.
  fs::last_write_time(order, fs::file_time_type::clock::now() - std::chrono::seconds(5));
  set_code(0, "<main>remote</main>\n");  // a collaborator's edit starts a pass
  engine->write_to_disk();
  EXPECT_EQ(read_text(order), "") << "a save under way is left alone";
  EXPECT_FALSE(fs::exists(dir / "_trash"));

  write_text(order, kept.dump(2) + "\n");
  fs::remove(dir / "states" / "extra.jsx");
  // The completed list must be read before anything is written. A pass that wrote first would
  // still have s2 in the document and would bring back both the list entry and extra.jsx.
  engine->write_to_disk();
  EXPECT_EQ(doc_json().at("states").size(), 1u);
  EXPECT_EQ(json::parse_strict(read_text(order)).size(), 1u);
  EXPECT_FALSE(fs::exists(dir / "states" / "extra.jsx")) << "the deleted state stays deleted";
  EXPECT_FALSE(fs::exists(dir / "_trash"));
}

TEST_F(EngineFolderTest, AFileSavedAgainSinceItWasRefusedIsNotReplaced) {
  fresh_project(true);
  serializer::WrittenFiles record;
  // Fills the record with the digests of the present files, so the save made next is known not to
  // be the engine's.
  serializer::write_ydoc_to_folder(*engine->doc, dir.path(), clock, &record);
  const fs::path transitions = dir / "transitions.json";
  const std::string saved = R"([{"id": "t2"}])";
  write_text(transitions, saved);
  // The pass refused it empty, halfway through this save.
  const serializer::Conflicts conflicts{{transitions, serializer::digest_of("")}};
  // The conflict names the file together with the digest of the content that was refused, here the
  // empty text. The file now holds something else, so the permission to replace it no longer
  // applies and the newer save stays.
  serializer::write_ydoc_to_folder(*engine->doc, dir.path(), clock, &record, conflicts);
  EXPECT_EQ(read_text(transitions), saved);
  EXPECT_FALSE(fs::exists(dir / "_trash"));
}

TEST_F(EngineFolderTest, AFileAKilledWriteSwappedOutIsKeptUnlessTheEngineWroteIt) {
  struct Case {
    const char* what;
    std::string left;  // under the temporary name
    bool kept;
  } cases[] = {
      {"a save the write swapped out", "<main>hero, saved</main>\n", true},
      {"an earlier write of the engine's", "<main>first</main>\n", false},
      {"the write itself, killed before its swap", "<main>next</main>\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_project(true);
    serializer::WrittenFiles record;
    serializer::write_ydoc_to_folder(*engine->doc, dir.path(), clock, &record);
    // Two writes give the record a history: "second" is the present content of hero.jsx and
    // "first" an earlier one. A leftover holding "first" can then be recognised as the engine's
    // own and dropped.
    for (const char* code : {"<main>first</main>\n", "<main>second</main>\n"}) {
      set_code(0, code);
      serializer::write_ydoc_to_folder(*engine->doc, dir.path(), clock, &record);
    }
    const fs::path hero = dir / "states" / "hero.jsx";
    write_text(dir / "states" / "hero.jsx.tmp", c.left);
    // The pass below has to write this text. In the third case the leftover already holds the same
    // bytes, so deleting it loses nothing.
    set_code(0, "<main>next</main>\n");
    logging::ScopedCapture capture;
    serializer::write_ydoc_to_folder(*engine->doc, dir.path(), clock, &record);
    EXPECT_EQ(read_text(hero), "<main>next</main>\n");
    EXPECT_FALSE(fs::exists(dir / "states" / "hero.jsx.tmp"));
    // Content the engine never wrote may be the sole copy of a user's save, so it is archived. The
    // copy carries the real file's name plus a time stamp, states/hero-<stamp>.jsx, without the
    // temporary suffix.
    if (c.kept) {
      const std::string copy = "states/hero-" + serializer::utc_stamp(clock) + ".jsx";
      EXPECT_EQ(listing(dir / "_trash"), std::vector<std::string>{copy});
      EXPECT_EQ(read_text(dir / "_trash" / copy), c.left);
      EXPECT_TRUE(contains_line(capture.messages(),
                                "[serializer] kept states/hero.jsx.tmp of an interrupted write in _trash"));
    } else {
      EXPECT_FALSE(fs::exists(dir / "_trash"));
    }
  }
}

// Removing a source file does not delete the state, which would take an edit of _order.json. The
// document keeps the state, and ingest() answers the missing file by asking for a pass that writes
// it back.
TEST_F(EngineFolderTest, ADeletedStateFileIsWrittenBackAtOnce) {
  fresh_project(true);
  engine->write_to_disk();
  drain(engine->disk_channel());
  fs::remove(dir / "states" / "hero.jsx");
  engine->ingest({watcher::DiskApply::Kind::StateCode, "hero"});
  EXPECT_EQ(drain(engine->disk_channel()), 1u) << "a pass is asked for";
  engine->write_to_disk();
  EXPECT_EQ(read_text(dir / "states" / "hero.jsx"), "<main>hero</main>\n");
  EXPECT_EQ(doc_json().at("states").size(), 1u);
}

TEST_F(EngineFolderTest, AFailedWriteLeavesTheLastWriteTimeAlone) {
  write_text(dir / "blocker", "a file where the project folder's parent should be");
  auto blocked = SyncEngine::create({.project_id = kProject,
                                     .project_dir = dir / "blocker" / "project",
                                     .client = convex_client::ConvexHttpClient(backend.url()),
                                     .executor = rt.executor(),
                                     .clock = &clock});
  // Without hydration write_to_disk() would return before it touched the folder, and the failure
  // meant here would not occur. The folder cannot be created because its parent is a regular file.
  blocked->hydrated = true;
  blocked->last_write_ms = 42;
  EXPECT_THROW(blocked->write_to_disk(), std::exception);
  // Had a failed pass moved this time forward, later rescans would treat files saved before it as
  // old and pass them over.
  EXPECT_EQ(blocked->last_write_ms.load(), 42u);
}

TEST_F(EngineFolderTest, AWriteThatFailedIsTriedAgainWithoutADocumentChange) {
  fresh_project(true, true);
  // The source is a little over 64 KiB, far above the 4096-byte limit set below, so writing this
  // file fails until the limit is lifted.
  const std::string big = "<main>" + std::string(64 * 1024, 'x') + "</main>\n";
  set_code(0, big);
  drain(engine->disk_channel());
  // A full disk, until the first retry's wait.
  std::optional<testing::ScopedFileSizeLimit> full(std::in_place, 4096);
  // Lifts the limit at the first retry wait, so the first attempt fails and the second can
  // succeed. The channel was drained and is woken just once, which leaves the writer's own retry
  // as the cause of the second attempt.
  sleeps.hook = [&](Wait what, std::size_t index) {
    if (what == Wait::DiskRetry && index == 0)
      full.reset();
  };
  logging::ScopedCapture capture;
  engine->spawn(SyncEngine::disk_writer(engine));
  wake(engine->disk_channel());
  EXPECT_TRUE(eventually([&] { return read_text(dir / "states" / "hero.jsx") == big; }));
  run(engine->stop());
  // Does nothing if the hook has already run. If the retry never came, this lifts the limit before
  // the checks below.
  full.reset();
  EXPECT_TRUE(contains_line(capture.messages(), "[sync:proj_1] disk error: 1 state file(s) not written; trying again"))
      << ::testing::PrintToString(capture.messages());
  EXPECT_EQ(sleeps.of(Wait::DiskRetry), std::vector<std::int64_t>{1'000});
  // A write that fails partway has to clear away its temporary file as well as report the error.
  for (const auto& name : listing(dir.path()))
    EXPECT_FALSE(name.ends_with(".tmp")) << name;
}

// ---- Rescan ----

TEST_F(EngineFolderTest, RescanTakesFilesNewerThanTheLastWriteAndGatesTheRestOnHydration) {
  // The last field separates two kinds of file: a state's source and project.json are taken at any
  // time, while the three files that rebuild a whole array wait for hydration. Rebuilding from a
  // partial document could drop what has not been downloaded yet.
  struct Case {
    std::string file;
    std::string content;
    std::string pointer;  // into the document's JSON
    std::string expected;
    bool needs_hydration;
  } cases[] = {
      {"states/hero.jsx", "<main>edited</main>\n", "/states/0/code", "<main>edited</main>\n", false},
      {"project.json", R"({"name": "Renamed"})", "/meta/name", "Renamed", false},
      {"states/_order.json", R"([{"id": "s1", "name": "Renamed", "slug": "hero"}])", "/states/0/name", "Renamed", true},
      {"transitions.json", R"([{"id": "t2"}])", "/transitions/0/id", "t2", true},
      {"stickyNotes.json", R"([{"id": "n2"}])", "/stickyNotes/0/id", "n2", true},
  };
  for (const auto& c : cases) {
    for (const bool hydrated : {false, true}) {
      SCOPED_TRACE(c.file + (hydrated ? ", hydrated" : ", not hydrated"));
      fresh_project(hydrated);
      const Json before = doc_json();
      write_text(dir / c.file, c.content);
      set_mtime(dir / c.file, kLastWrite);
      logging::ScopedCapture capture;
      engine->rescan_disk_inner(false);
      EXPECT_EQ(doc_json(), before) << "a file as old as the last write is the engine's own";
      // The notice depends on hydration alone: it appears even in this first rescan, where no file
      // is newer than the last write.
      EXPECT_EQ(contains_line(capture.messages(),
                              "[sync:proj_1] skipping disk→doc rebuild until the project is fully downloaded"),
                !hydrated);

      // One millisecond is enough, as the comparison is strict: equal to the last write is
      // skipped, kLastWrite + 1 is taken.
      set_mtime(dir / c.file, kLastWrite + 1);
      engine->rescan_disk_inner(false);
      const Json after = doc_json();
      if (hydrated || !c.needs_hydration)
        EXPECT_EQ(after.at(Json::json_pointer(c.pointer)), c.expected);
      else
        EXPECT_EQ(after, before);
    }
  }
}

// A save that lands while a pass runs, after the pass read the file, is
// stamped no later than the pass: the rescan that follows must still take it
// (no watcher event may come, and no other pass).
TEST_F(EngineFolderTest, RescanTakesASaveStampedWhileThePassRan) {
  fresh_project(true);
  engine->write_to_disk();
  const fs::path hero = dir / "states" / "hero.jsx";
  write_text(hero, "<main>saved during the pass</main>\n");
  // Dated exactly at the pass's own time, which is 1000 ms after the last_write_ms that pass
  // stored. Without that margin the two would be equal and the save would be skipped.
  set_mtime(hero, static_cast<std::uint64_t>(clock.now_ms()));
  engine->rescan_disk_inner(false);
  EXPECT_EQ(doc_json().at("states").at(0).at("code"), "<main>saved during the pass</main>\n");
}

// A source file that no state names becomes a new state. Before the download is complete, the file
// may belong to a state that has not arrived yet, so adopting it would create a duplicate.
TEST_F(EngineFolderTest, OrphanSourcesAreAdoptedOnlyOnceHydrated) {
  for (const bool hydrated : {false, true}) {
    SCOPED_TRACE(hydrated);
    fresh_project(hydrated);
    write_text(dir / "states" / "stray.jsx", "<p>made while no engine ran</p>\n");
    engine->rescan_disk_inner(false);
    EXPECT_EQ(doc_json().at("states").size(), hydrated ? 2u : 1u);
  }
}

TEST_F(EngineFolderTest, AFileOutOfSlugFormIsAdoptedOnceAndKeptInTrash) {
  fresh_project(true);
  write_text(dir / "states" / "HomePage.jsx", "<p>home, made while no engine ran</p>\n");
  write_text(dir / "states" / "hero.jsx.jsx", "<p>not hero's source</p>\n");
  EXPECT_TRUE(engine->rescan_disk_inner(false));
  engine->write_to_disk();
  // Written under the slug names; the originals are in _trash, not lost.
  EXPECT_EQ(read_text(dir / "states" / "homepage.jsx"), "<p>home, made while no engine ran</p>\n");
  EXPECT_EQ(read_text(dir / "states" / "hero-jsx.jsx"), "<p>not hero's source</p>\n");
  EXPECT_EQ(read_text(dir / "states" / "hero.jsx"), "<main>hero</main>\n");
  EXPECT_FALSE(fs::exists(dir / "states" / "HomePage.jsx"));
  EXPECT_FALSE(fs::exists(dir / "states" / "hero.jsx.jsx"));
  std::size_t trashed = 0;
  for (const auto& name : listing(dir / "_trash"))
    trashed += name.starts_with("states/HomePage-") || name.starts_with("states/hero.jsx-") ? 1 : 0;
  EXPECT_EQ(trashed, 2u);

  // A state edited since is not reverted by the next rescans.
  const Json states = doc_json().at("states");
  // Both files were adopted in one rescan, in an order the test does not rely on, so the state is
  // looked up by name. It keeps the name "HomePage" even though its file uses the slug.
  std::uint64_t home = 0;
  while (home < states.size() && states[home].at("name") != "HomePage")
    ++home;
  ASSERT_LT(home, states.size());
  set_code(home, "<p>home, edited by a collaborator</p>\n");
  engine->write_to_disk();
  // A false result means the rescan changed nothing: the file holds the engine's own write of the
  // collaborator's text, and no original is left to adopt.
  EXPECT_FALSE(engine->rescan_disk_inner(true));
  EXPECT_EQ(doc_json().at("states").size(), 3u);
  EXPECT_EQ(read_text(dir / "states" / "homepage.jsx"), "<p>home, edited by a collaborator</p>\n");
}

TEST_F(EngineFolderTest, RescanWarnsOnlyWhenAskedAndTheDocumentChanged) {
  const std::string warning =
      "[sync:proj_1] periodic rescan ingested disk changes the watcher missed — watcher may have stalled";
  struct Case {
    bool warn_if_changed;
    bool edit;
    bool warned;
  } cases[] = {
      {false, true, false},
      {true, false, false},
      {true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "warn_if_changed " << c.warn_if_changed << ", edit " << c.edit);
    fresh_project(true);
    if (c.edit)
      write_text(dir / "project.json", R"({"name": "Renamed"})");
    logging::ScopedCapture capture;
    // The warning needs both conditions. A rescan that was not asked to warn takes the edit
    // silently, and one that finds nothing new has no missed change to report.
    engine->rescan_disk_inner(c.warn_if_changed);
    EXPECT_EQ(contains_line(capture.messages(), warning), c.warned);
  }
}

TEST_F(EngineFolderTest, AFailedApplyIsLoggedAndTheRescanGoesOn) {
  write_text(dir / "transitions.json", R"([{"id": "t2"}])");
  write_text(dir / "stickyNotes.json", R"([{"id": "n2"}])");
  // A document whose "transitions" is a map: the array rebuild throws.
  engine->doc->get_or_create_map("transitions");
  // Both array files are skipped before hydration, so without this neither the failure nor the
  // success after it would happen.
  engine->hydrated = true;
  logging::ScopedCapture capture;
  engine->rescan_disk_inner(false);
  EXPECT_TRUE(contains_line(capture.messages(), "[sync:proj_1] rescan transitions.json failed: "));
  // The sticky notes still arrive, so one file's exception is caught for that file and does not
  // end the rescan.
  EXPECT_EQ(doc_json().at("stickyNotes").at(0).at("id"), "n2");
}

// ---- Disk writer and rescan loop ----

TEST_F(EngineFolderTest, ABurstOfUpdatesGivesOneFolderWriteAndOneStatusWakeUp) {
  fresh_project(true, true);
  // Changes the document without waking the writer by hand: the document change itself asks for
  // the folder write.
  auto edit = [&](int i) {
    auto meta = yjs_schema::get_meta(*engine->doc);
    auto txn = engine->doc->write(std::string(kOriginRemote));
    meta.insert(txn, "name", "edit " + std::to_string(i));
  };
  // Edits 1 to 49 arrive during the first settle wait. Together with edit 0, fifty changes must
  // end in one pass, whose output then holds "edit 49".
  sleeps.hook = [&](Wait what, std::size_t index) {
    if (what == Wait::DiskSettle && index == 0)
      for (int i = 1; i < 50; ++i)
        edit(i);  // while the writer lets the burst settle
  };
  edit(0);
  engine->spawn(SyncEngine::disk_writer(engine));
  std::size_t woken = 0;
  ASSERT_TRUE(eventually([&] { return (woken += drain(engine->status_channel())) > 0; }));
  run(engine->stop());
  // Drained again after the stop, so a second status wake-up that came after the polling ended
  // would be counted too.
  woken += drain(engine->status_channel());
  EXPECT_EQ(woken, 1u);
  EXPECT_EQ(sleeps.of(Wait::DiskSettle), std::vector<std::int64_t>{200});
  EXPECT_NE(read_text(dir / "project.json").find("\"edit 49\""), std::string::npos);
}

TEST_F(EngineFolderTest, AFailedFolderWriteIsLoggedAndWakesNoStatusRun) {
  write_text(dir / "blocker", "");
  auto blocked = SyncEngine::create({.project_id = kProject,
                                     .project_dir = dir / "blocker" / "project",
                                     .client = convex_client::ConvexHttpClient(backend.url()),
                                     .executor = rt.executor(),
                                     .clock = &clock,
                                     .timings = {.disk_settle = milliseconds(1)}});
  blocked->hydrated = true;
  logging::ScopedCapture capture;
  blocked->spawn(SyncEngine::disk_writer(blocked));
  wake(blocked->disk_channel());
  ASSERT_TRUE(eventually([&] { return contains_line(capture.messages(), "[sync:proj_1] disk error: "); }));
  run(blocked->stop());
  // Read after the engine has stopped, when no late wake-up can follow. A failed pass leaves no
  // new folder content to validate, so the status task must not be woken.
  EXPECT_EQ(drain(blocked->status_channel()), 0u);
}

TEST_F(EngineFolderTest, TheRescanLoopCatchesMissedEditsAndBacksOffWhileThereAreNone) {
  fresh_project(true, true);
  // No disk writer runs in this test, so last_write_ms stays put and this file remains newer than
  // it for every rescan. Later rescans still count as quiet, because what matters is whether the
  // document changed.
  write_text(dir / "project.json", R"({"name": "Renamed"})");
  set_mtime(dir / "project.json", kLastWrite + 1000);
  logging::ScopedCapture capture;
  engine->spawn(SyncEngine::rescan_loop(engine));
  ASSERT_TRUE(eventually([&] { return sleeps.of(Wait::Rescan).size() >= 6; }));
  run(engine->stop());
  // The first rescan finds the missed edit; the quiet ones that follow
  // double the spacing up to its maximum.
  const auto waits = sleeps.of(Wait::Rescan);
  // The first 20'000 comes before the first rescan and the second follows the edit it found, which
  // keeps the short spacing. Quiet rescans then give 40'000, 80'000 and 160'000, where it stays.
  // The loop may have waited more often before the stop, so just six are compared.
  EXPECT_EQ(std::vector<std::int64_t>(waits.begin(), waits.begin() + 6),
            (std::vector<std::int64_t>{20'000, 20'000, 40'000, 80'000, 160'000, 160'000}));
  EXPECT_EQ(doc_json().at("meta").at("name"), "Renamed");
  const auto lines = capture.messages();
  EXPECT_TRUE(contains_line(lines, "[sync:proj_1] periodic rescan ingested disk changes the watcher missed"));
  EXPECT_TRUE(contains_line(lines, "[sync:proj_1] rescan loop stop"));
}

// ---- Parse status ----

StateValidationResult clean(std::string id, std::string slug) { return {std::nullopt, std::move(id), std::move(slug)}; }
StateValidationResult broken(std::string id, std::string slug, StateRenderParseError error) {
  return {std::move(error), std::move(id), std::move(slug)};
}

// The arguments expected in one reportParse call. A null parseError is a real report, telling the
// backend that the state parses again, and is not the same as sending nothing.
Json report(const std::string& state_id, Json parse_error) {
  return {{"clientVersion", "daemon-sync-engine-1"},
          {"parseError", std::move(parse_error)},
          {"projectId", "proj_1"},
          {"stateId", state_id}};
}

TEST_F(EngineFolderTest, ParseResultsAreReportedWhenTheyDifferFromTheLastAccepted) {
  const std::vector<StateValidationResult> three_clean = {clean("s1", "hero"), clean("s2", "list"),
                                                          clean("s3", "detail")};
  auto with_s1 = [&](StateValidationResult s1) {
    auto results = three_clean;
    results[0] = std::move(s1);
    return results;
  };
  // The runs build on each other and must keep their order: reported_parse carries what was last
  // accepted from one to the next. "fixed", for instance, sends a report because the run before it
  // left s1 broken.
  struct Run {
    std::string why;
    std::vector<StateValidationResult> results;
    std::vector<Json> reports;
  } runs[] = {
      {"first run: every state", three_clean,
       {report("s1", nullptr), report("s2", nullptr), report("s3", nullptr)}},
      {"nothing changed", three_clean, {}},
      {"s1 breaks", with_s1(broken("s1", "hero", {"Unexpected token", 12, 4})),
       {report("s1", {{"column", 4.0}, {"line", 12.0}, {"message", "Unexpected token"}})}},
      {"same break", with_s1(broken("s1", "hero", {"Unexpected token", 12, 4})), {}},
      {"another line", with_s1(broken("s1", "hero", {"Unexpected token", 13, 4})),
       {report("s1", {{"column", 4.0}, {"line", 13.0}, {"message", "Unexpected token"}})}},
      {"no position", with_s1(broken("s1", "hero", {"Unexpected token", std::nullopt, std::nullopt})),
       {report("s1", {{"message", "Unexpected token"}})}},
      {"fixed", three_clean, {report("s1", nullptr)}},
  };
  // The backend's list of calls keeps growing, so this marks where the present run's reports
  // begin.
  std::size_t seen = 0;
  for (const auto& r : runs) {
    SCOPED_TRACE(r.why);
    run(push_parse_results_to_convex(engine->client, kProject, r.results, engine->reported_parse));
    auto sent = args_of("stateRenderStatus:reportParse");
    EXPECT_EQ(std::vector<Json>(sent.begin() + static_cast<std::ptrdiff_t>(seen), sent.end()), r.reports);
    seen = sent.size();
  }
}

// The first run sends two requests: s1, which gets the 500, and s2, while the state without an id
// is skipped. The failure is not remembered as accepted, so the second run sends s1 alone, the
// third request. The third run has nothing left to send.
TEST_F(EngineFolderTest, AFailedReportIsSentAgainAndAStateWithoutIdNever) {
  const std::vector<StateValidationResult> results = {clean("", "loose"), clean("s1", "hero"), clean("s2", "list")};
  backend.script({{"match", "stateRenderStatus:reportParse"}, {"status", 500}, {"body", "down"}});
  logging::ScopedCapture capture;
  run(push_parse_results_to_convex(engine->client, kProject, results, engine->reported_parse));
  const auto lines = capture.messages();
  EXPECT_TRUE(contains_line(lines, "[sync:proj_1] skipping reportParse for slug `loose` (no stateId in _order.json)"));
  EXPECT_TRUE(contains_line(
      lines, "[sync:proj_1] reportParse for state `hero` failed: HTTP 500 calling stateRenderStatus:reportParse: down"));
  EXPECT_EQ(backend.calls_to("stateRenderStatus:reportParse").size(), 2u) << "s2 is still reported";

  run(push_parse_results_to_convex(engine->client, kProject, results, engine->reported_parse));
  EXPECT_EQ(args_of("stateRenderStatus:reportParse").back(), report("s1", nullptr)) << "the failed one again";
  run(push_parse_results_to_convex(engine->client, kProject, results, engine->reported_parse));
  EXPECT_EQ(backend.calls_to("stateRenderStatus:reportParse").size(), 3u);
}

// JSON has no way to write NaN, so the error is refused while the arguments are built. The failure
// is logged and no request leaves the engine.
TEST_F(EngineFolderTest, AParseErrorThatIsNoJsonNumberIsNotSent) {
  const std::vector<StateValidationResult> results = {
      broken("s1", "hero", {"bad", std::numeric_limits<double>::quiet_NaN(), std::nullopt})};
  logging::ScopedCapture capture;
  run(push_parse_results_to_convex(engine->client, kProject, results, engine->reported_parse));
  EXPECT_TRUE(contains_line(capture.messages(),
                            "[sync:proj_1] reportParse for state `hero` failed: serialising parseError: line is not a "
                            "finite number"));
  EXPECT_TRUE(backend.calls_to("stateRenderStatus:reportParse").empty());
}

TEST_F(EngineFolderTest, WakeUpsDuringThePauseMakeOneValidationRun) {
  auto writer = std::make_shared<FakeStatusWriter>();
  writer->results = {clean("s1", "hero")};
  // Set before replace_engine(), so that the new engine is built with this writer.
  status_writer = writer;
  replace_engine({}, true);
  // A value other than the default, so the health check below shows that the run reads the
  // engine's own counter.
  engine->push_failures->store(3);
  // Nine more wake-ups arrive while the task waits for things to settle. They must be absorbed
  // into the run about to start, not queue up a second one.
  sleeps.hook = [&](Wait what, std::size_t index) {
    if (what == Wait::StatusSettle && index == 0)
      for (int i = 0; i < 9; ++i)
        wake(engine->status_channel());
  };
  wake(engine->status_channel());
  engine->spawn(SyncEngine::parse_status_task(engine));
  ASSERT_TRUE(eventually([&] { return backend.calls_to("stateRenderStatus:reportParse").size() == 1; }));
  run(engine->stop());
  EXPECT_EQ(writer->call_count(), 1u);
  EXPECT_EQ(sleeps.of(Wait::StatusSettle), std::vector<std::int64_t>{500});
  // Read without the lock, since the engine has stopped and no task can add a call.
  const auto& call = writer->calls.at(0);
  EXPECT_EQ(call.project_dir, dir.path());
  EXPECT_FALSE(call.runtime.has_value()) << "no runtime status before the first poll";
  EXPECT_EQ(call.health.push_failures, 3u);
  EXPECT_FALSE(call.health.hydrated);
}

// What holds edits back wakes a status run by itself (no folder write comes
// with it), and the run is told of it; so is its end.
TEST_F(EngineFolderTest, TroublesThatHoldEditsBackWakeAStatusRunThatShowsThem) {
  auto writer = std::make_shared<FakeStatusWriter>();
  status_writer = writer;
  replace_engine({.status_settle = milliseconds(1)}, false);
  engine->spawn(SyncEngine::parse_status_task(engine));
  // The health handed to the latest run, or a default one before any run. It copies under the
  // lock, because the task keeps appending while the conditions below poll it.
  auto last_health = [&] {
    std::lock_guard lock(writer->mutex);
    return writer->calls.empty() ? state_status::SyncHealth{} : writer->calls.back().health;
  };

  seed(peer_update(7, "a", "1"), 10);
  // This row stays in the backend, but the fault set next leaves its id out of the answers. Each
  // pull then misses it, and after kMaxRowAttempts pulls it is counted as one bad row.
  const std::string lagging = seed(peer_update(8, "b", "2"), 20);
  backend.control("POST", "/_control/yjs/faults", {{"omitIds", {lagging}}});
  for (std::uint32_t attempt = 0; attempt < kMaxRowAttempts; ++attempt)
    run(engine->pull_and_apply(false));
  ASSERT_TRUE(eventually([&] { return last_health().bad_rows == 1; }));

  const json::Json refusal = {{"status", "error"}, {"errorMessage", "update rejected"}};
  // Two refusals with no success between them act differently. After the first, the append is
  // counted as refused and pushing goes on; after the second, pushing stops. Each scripted answer
  // applies once, so the push of "z" meets a working backend.
  local_edit("x", "1");
  backend.script({{"match", "yjsUpdates:append"}, {"status", 560}, {"json", refusal}, {"times", 1}});
  run(engine->flush_pending());
  ASSERT_TRUE(eventually([&] { return last_health().refused_appends == 1; }));
  EXPECT_FALSE(last_health().push_stopped);

  local_edit("y", "2");
  backend.script({{"match", "yjsUpdates:append"}, {"status", 560}, {"json", refusal}, {"times", 1}});
  run(engine->flush_pending());
  ASSERT_TRUE(eventually([&] { return last_health().push_stopped; }));

  // The backend takes them now: pushing goes on, and the file says so.
  local_edit("z", "3");
  run(engine->flush_pending());
  EXPECT_TRUE(eventually([&] { return !last_health().push_stopped; }));
  // Resumed pushing clears the stop alone. The bad row and the refused append still hold data
  // back, so both counts stay.
  EXPECT_EQ(last_health().bad_rows, 1u);
  EXPECT_EQ(last_health().refused_appends, 1u);
  run(engine->stop());
}

TEST_F(EngineFolderTest, ValidationRunsGetTheLatestRuntimeStatusAndSurviveFailures) {
  auto writer = std::make_shared<FakeStatusWriter>();
  writer->results = {clean("s1", "hero")};
  writer->failure = "node is missing";
  status_writer = writer;
  replace_engine({.status_settle = milliseconds(1)}, false);
  {
    // The guard lives in this block alone and is released before the task starts, which needs the
    // same lock to copy the status.
    auto status = locks::lock_recover(engine->runtime_status);
    status->rows.push_back({.state_id = "s1", .reported_at = 7});
    status->fetched_at_ms = 1234;
    status->has_fresh_presence = true;
  }
  logging::ScopedCapture capture;
  engine->spawn(SyncEngine::parse_status_task(engine));
  wake(engine->status_channel());
  ASSERT_TRUE(eventually([&] { return writer->call_count() == 1; }));
  ASSERT_TRUE(
      eventually([&] { return contains_line(capture.messages(), "[sync:proj_1] state-status error: node is missing"); }));
  EXPECT_TRUE(backend.calls_to("stateRenderStatus:reportParse").empty());

  {
    // The task may be reading this switch on another thread, so it is cleared under the writer's
    // lock.
    std::lock_guard lock(writer->mutex);
    writer->failure.reset();
  }
  // A second wake-up shows that the task outlived the exception: it has to run again and now send
  // the report.
  wake(engine->status_channel());
  ASSERT_TRUE(eventually([&] { return backend.calls_to("stateRenderStatus:reportParse").size() == 1; }));
  run(engine->stop());
  // Index 1 is the successful run; index 0 is the one that threw, which was recorded before it
  // failed.
  const auto& runtime = writer->calls.at(1).runtime;
  ASSERT_TRUE(runtime.has_value());
  EXPECT_EQ(runtime->fetched_at_ms, 1234);
  EXPECT_TRUE(runtime->has_fresh_presence);
  ASSERT_EQ(runtime->rows.size(), 1u);
  EXPECT_EQ(runtime->rows[0].state_id, "s1");
}

// ---- Driven by the root watcher ----

TEST_F(EngineFolderTest, TheRootWatcherDrivesARealEngine) {
  fresh_project(true);
  engine->write_to_disk();  // records what the folder holds as the engine's own
  testing::FakeWatchers watchers;
  auto registry = std::make_shared<watcher::EngineRegistry>();
  // The watcher finds the engine for a reported path through this registry, keyed by the project
  // folder. The entry has to be there for the events delivered below to reach the engine.
  locks::lock_recover(*registry)->emplace(dir.path(), watched_engine(engine));
  watcher::Options options;
  // Long enough that the canary does not come due during the test, so the events are those the
  // test delivers.
  options.timings.canary_interval = std::chrono::hours(1);
  options.factory = watchers.factory();
  options.clock = &clock;
  auto root = watcher::RootWatcher::start(rt.executor(), dir.path(), registry, options);

  // The engine's own write reported back changes nothing.
  ASSERT_TRUE(watchers.deliver_paths({dir / "states" / "hero.jsx"}));
  EXPECT_EQ(doc_json().at("states").at(0).at("code"), "<main>hero</main>\n");
  EXPECT_EQ(queued(), 0u);

  // A save right after the engine's write is the user's: taken at once.
  write_text(dir / "states" / "hero.jsx", "<main>from an editor</main>\n");
  ASSERT_TRUE(watchers.deliver_paths({dir / "states" / "hero.jsx"}));
  EXPECT_EQ(doc_json().at("states").at(0).at("code"), "<main>from an editor</main>\n");

  write_text(dir / "project.json", R"({"name": "Renamed"})");
  // One batch names an unchanged file and a changed one. The source is reported again with the
  // content already taken and must stay as it is, while the new project name goes in.
  ASSERT_TRUE(watchers.deliver_paths({dir / "states" / "hero.jsx", dir / "project.json"}));
  EXPECT_EQ(doc_json().at("states").at(0).at("code"), "<main>from an editor</main>\n");
  EXPECT_EQ(doc_json().at("meta").at("name"), "Renamed");

  // Dropped notifications: the engine rescans what is newer than its write.
  write_text(dir / "stickyNotes.json", R"([{"id": "n9"}])");
  // Dated just past the engine's last write, the smallest step that lets the rescan take the file.
  set_mtime(dir / "stickyNotes.json", engine->last_write_ms.load() + 1);
  ASSERT_TRUE(watchers.deliver(std::vector<file_watcher::Event>{{.paths = {}, .need_rescan = true}}));
  EXPECT_EQ(doc_json().at("stickyNotes").at(0).at("id"), "n9");
  // The watcher is stopped first, while the engine, the registry and the fake watchers it uses
  // still exist.
  rt.block_on(root.stop());
}

}  // namespace
}  // namespace vellumtide::sync_engine
