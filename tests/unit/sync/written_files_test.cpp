// The record of what the engine wrote: which kept text a save descends
// from, when the record changes, and the record a restart reads back.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/sync/serializer.hpp"
#include "core/sync/written_files.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::serializer {
namespace {

namespace fs = std::filesystem;

// The kept texts, newest first, as the engine would have recorded them.
WrittenFile kept(std::vector<std::string> texts) {
  // The digest describes the newest text, so it is taken from the front before the move below
  // empties the vector. The list must hold at least one text.
  WrittenFile file = digest_of(texts.front());
  file.texts = std::move(texts);
  return file;
}

// Each row gives the kept texts and a saved file, and names the text the save must be traced back
// to. With the texts "a b c", "a b" and "a" (one letter a line), a save of "a user" has neither b
// nor c and so goes back to index 2, while "a b user" lacks only c and goes back to index 1.
TEST(BaseOf, TheNewestTextUnlessTheSaveDescendsFromAnOlderOne) {
  const std::string loaded = "<main>\n  <p>one</p>\n  <p>two</p>\n</main>\n";
  const std::string with_peer = "<main>\n  <p>one</p>\n  <p>peer</p>\n  <p>two</p>\n</main>\n";
  const std::string without_two = "<main>\n  <p>one</p>\n</main>\n";
  struct Case {
    const char* what;
    std::vector<std::string> texts;  // newest first
    std::string saved;
    std::size_t base;  // index into texts
    // True where the save merely lacks something the newer text added: the user may have loaded
    // the older text, or loaded the newer one and deleted that line. Among the rows with an older
    // base it is false only when the save still holds a line the newest text dropped.
    bool doubtful;
  } cases[] = {
      {"one text: it", {loaded}, "<main>\n  <p>one, edited</p>\n</main>\n", 0, false},
      {"loaded before the collaborator's line: the older text", {with_peer, loaded},
       "<main>\n  <p>one, edited</p>\n  <p>two</p>\n</main>\n", 1, true},
      {"the same buffer saved unchanged", {with_peer, loaded}, loaded, 1, true},
      {"loaded after it, the line above deleted: the newer text", {with_peer, loaded},
       "<main>\n  <p>peer</p>\n  <p>two</p>\n</main>\n", 0, false},
      {"loaded after it, a line added beside it: the newer text", {with_peer, loaded},
       "<main>\n  <p>one</p>\n  <p>peer</p>\n  <p>user</p>\n  <p>two</p>\n</main>\n", 0, false},
      {"loaded before a collaborator's deletion: the older text, surely", {without_two, loaded},
       "<main>\n  <p>one</p>\n  <p>user</p>\n  <p>two</p>\n</main>\n", 1, false},
      {"loaded after the deletion: the newer text", {without_two, loaded},
       "<main>\n  <p>one</p>\n  <p>user</p>\n</main>\n", 0, false},
      {"three texts, the oldest loaded", {"a\nb\nc\n", "a\nb\n", "a\n"}, "a\nuser\n", 2, true},
      {"three texts, the middle one loaded", {"a\nb\nc\n", "a\nb\n", "a\n"}, "a\nb\nuser\n", 1, true},
      {"the collaborator's changed line, edited: the newer text",
       {"<main><b>peer</b>cart, saved</main>\n", "<main>cart, saved</main>\n"},
       "<main><b>peer</b>cart, saved again</main>\n", 0, false},
      {"a line like the collaborator's new one is an old line, no edit of it",
       {"<!-- peer 14 -->\n<!-- peer 15 -->\n", "<!-- peer 14 -->\n<!-- peer 9 -->\n"},
       "<!-- peer 14 -->\n// user 3\n", 1, true},
      {"a line of one shape as the collaborator's: the older text", {"import { b } from \"b\";\n", "\n"},
       "import { c } from \"c\";\n", 1, true},
      {"a step that tells nothing: the older steps decide", {"a\nc\n", "a\nb\nc\n", "a\nb\n", "a\n"},
       "a\nuser\n", 3, true},
      {"a blank line tells nothing", {"a\n\nb\n", "a\nb\n"}, "a\nb\nuser\n", 0, false},
      {"a line the newer text added, edited: the newer text", {"<main>\n  <h1>Hero</h1>\n  <p>Body</p>\n</main>\n", "<main>hero</main>\n"},
       "<main>\n  <h1>Hero</h1>\n  <p>Body, edited</p>\n</main>\n", 0, false},
      {"a repeated line counts", {"<p/>\n<p/>\n", "<p/>\n"}, "<p/>\n<b/>\n", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const WrittenFile file = kept(c.texts);
    const auto base = base_of(file, c.saved);
    // Stops the test before an empty result is dereferenced.
    ASSERT_TRUE(base);
    // The texts within a row all differ, so comparing contents also settles which index was
    // chosen.
    EXPECT_EQ(base->text, c.texts[c.base]);
    EXPECT_EQ(base->doubtful, c.doubtful);
  }
  // digest_of alone fills in no texts, so there is nothing to descend from.
  EXPECT_FALSE(base_of(digest_of("x"), "y")) << "no text kept, no base";
}

// Neither save has the t2 transition, so both must go back to the text without it, even though the
// newer text comes first in the record.
TEST(BaseOf, AStaleTransitionsFileDescendsFromTheTextWithoutTheCollaboratorsTransition) {
  const std::string one = "[\n  {\n    \"id\": \"t1\",\n    \"label\": \"go\"\n  }\n]\n";
  const std::string two =
      "[\n  {\n    \"id\": \"t1\",\n    \"label\": \"go\"\n  },\n  {\n    \"id\": \"t2\",\n    \"label\": \"peer\"\n  }\n]\n";
  // The label edited; or a transition added, as the collaborator did.
  const std::string edited = "[\n  {\n    \"id\": \"t1\",\n    \"label\": \"go on\"\n  }\n]\n";
  // The harder of the two saves: a second transition turns the first closing brace into "},", a
  // line that the newer text has and the older one lacks. That shared line must not pull the base
  // to the newer text.
  const std::string added =
      "[\n  {\n    \"id\": \"t1\",\n    \"label\": \"go\"\n  },\n  {\n    \"id\": \"t3\",\n    \"label\": \"user\"\n  }\n]\n";
  const WrittenFile file = kept({two, one});
  for (const auto& saved : {edited, added}) {
    const auto base = base_of(file, saved);
    ASSERT_TRUE(base);
    EXPECT_EQ(base->text, one) << saved;
  }
}

TEST(WrittenFiles, KeptTextsAreBoundedAndKeepTheSaveLastTaken) {
  WrittenFiles files;
  const fs::path path = "/p/states/a.jsx";
  // The taken save is the one entry that later writes must not push out.
  files.record(path, "saved\n", /*taken=*/true);
  // Twice the bound, so the early writes have to go. The list ends up as the last kKeptTexts - 1
  // writes, newest first, followed by the taken save.
  for (std::size_t i = 0; i < 2 * kKeptTexts; ++i)
    files.record(path, "written " + std::to_string(i) + "\n");
  const auto& texts = files.find(path)->texts;
  ASSERT_EQ(texts.size(), kKeptTexts);
  EXPECT_EQ(texts.front(), "written " + std::to_string(2 * kKeptTexts - 1) + "\n");
  EXPECT_EQ(texts[1], "written " + std::to_string(2 * kKeptTexts - 2) + "\n");
  EXPECT_EQ(texts.back(), "saved\n") << "what the user's editor holds stays a base";

  // In bytes: the newest and the oldest, and what else the bound holds.
  const std::string big(kKeptTextBytes / 3 + 1, 'x');
  // Taking a save drops the texts before it, so the byte check starts from this one alone.
  files.record(path, "a" + big, /*taken=*/true);
  for (char c : {'b', 'c', 'd', 'e'})
    files.record(path, std::string(1, c) + big);
  // Looked up again, so that nothing rests on the earlier reference surviving the new records.
  const auto& large = files.find(path)->texts;
  // Each text is kKeptTextBytes / 3 + 2 bytes long. Of the five, b and c are pushed out from the
  // middle, while the taken a stays at the end.
  ASSERT_EQ(large.size(), 3u);
  EXPECT_EQ(large[0].front(), 'e');
  EXPECT_EQ(large[1].front(), 'd');
  EXPECT_EQ(large[2].front(), 'a');
}

TEST(WrittenFiles, RecordingWhatIsRecordedChangesNothing) {
  WrittenFiles files;
  const fs::path path = "/p/states/a.jsx";
  files.record(path, "one\n");
  files.record(path, "two\n");
  // The generation tells whether the record changed, so the next three calls must leave it as it
  // is.
  const auto generation = files.generation();
  files.record(path, "two\n");
  // The path is brought to its plain form before the lookup; otherwise this would start a second
  // entry and raise the generation.
  files.record("/p/./states/a.jsx", "two\n");
  files.forget("/p/states/b.jsx");
  EXPECT_EQ(files.generation(), generation);
  EXPECT_EQ(files.find(path)->texts, (std::vector<std::string>{"two\n", "one\n"}));
  // The text equals the newest one, but taking it still drops "one", which counts as a change.
  files.record(path, "two\n", /*taken=*/true);
  EXPECT_GT(files.generation(), generation) << "a taken save leaves the older texts behind";
  EXPECT_EQ(files.find(path)->texts, std::vector<std::string>{"two\n"});
}

TEST(WrittenFiles, ARestartReadsBackEveryKeptTextOfEveryFile) {
  testing::TempDir dir;
  const fs::path a = dir / "states" / "a.jsx";
  const fs::path order = dir / "states" / "_order.json";
  WrittenFiles files;
  // Two more than the bound, so "a 0" and "a 1" are already gone when the record is saved.
  for (std::size_t i = 0; i < kKeptTexts + 2; ++i)
    files.record(a, "a " + std::to_string(i) + "\n");
  files.record(order, "[]\n");
  files.record(dir / "snapshots.json", "[]\n");  // no save is merged from it: no text
  save_written_files(dir.path(), files);

  const WrittenFiles back = load_written_files(dir.path());
  // A null result has to end the test here, as the lines below dereference it.
  ASSERT_NE(back.find(a), nullptr);
  ASSERT_EQ(back.find(a)->texts.size(), kKeptTexts);
  EXPECT_EQ(back.find(a)->texts, files.find(a)->texts) << "newest first";
  EXPECT_EQ(back.find(a)->texts.front(), "a " + std::to_string(kKeptTexts + 1) + "\n");
  // The loaded entry must also recognise the file on disk, so more than the list of texts has to
  // come back.
  EXPECT_TRUE(holds(*back.find(a), OnDisk{.present = true, .readable = true, .bytes = files.find(a)->texts.front()}));
  ASSERT_NE(back.find(order), nullptr);
  EXPECT_EQ(back.find(order)->texts, std::vector<std::string>{"[]\n"});
  EXPECT_EQ(back.find(dir / "snapshots.json"), nullptr);
  EXPECT_FALSE(fs::exists(dir / (std::string(kWrittenRecordName) + ".tmp"))) << "written through a rename";

  // A record of the newest text alone, as an earlier version wrote it.
  testing::write_text(dir / kWrittenRecordName, R"({"files": [{"path": "states/a.jsx", "text": "old\n"}]})");
  // The single "text" key is read as a list of one.
  EXPECT_EQ(load_written_files(dir.path()).find(a)->texts, std::vector<std::string>{"old\n"});
  // Too many texts for one file: not a record this program wrote.
  std::string many;
  // Runs up to and including kKeptTexts, which makes one text too many.
  for (std::size_t i = 0; i <= kKeptTexts; ++i)
    many += (i == 0 ? "\"" : ", \"") + std::to_string(i) + "\"";
  testing::write_text(dir / kWrittenRecordName, R"({"files": [{"path": "states/a.jsx", "texts": [)" + many + "]}]}");
  // The whole record is refused rather than cut down to the bound.
  EXPECT_TRUE(load_written_files(dir.path()).empty());
}

}  // namespace
}  // namespace vellumtide::serializer
