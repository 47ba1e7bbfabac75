// Vetting a remote write plan, staging its chunks and committing it.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "core/base/crypto.hpp"
#include "core/base/encoding.hpp"
#include "core/base/logging.hpp"
#include "core/serve/folder_apply.hpp"
#include "core/state/state_dir.hpp"
#include "tests/support/temp.hpp"
#include "tests/unit/serve/serve_fixture.hpp"

namespace vellumtide::folder_apply {
namespace {

namespace asio = boost::asio;
using testing::ServedFolder;
using testing::TempHome;

// SHA-256 of the whole content as hex text, the form that the before and after hashes of a plan
// carry.
std::string hex(std::string_view content) { return crypto::sha256_hex(content); }

// Builds a plan entry for the vetting tests. The hashes are the placeholders "b" and "a", since
// these tests compare paths and sizes. The last field is the normalised path, and it stays empty
// when normalize_rel gives nothing back.
PlannedFile planned(std::string rel, std::uint64_t bytes = 1) {
  PlannedFile f{rel, "b", "a", bytes, folder_serve::normalize_rel(rel).value_or("")};
  return f;
}

// ---- Vetting ----

TEST(VetPlan, PlanLimitsComeFirst) {
  // The limits on the whole plan are judged before a file is looked at. A breach gives a single
  // refusal with an empty rel instead of one entry per file, so the 65 copies of src/a.ts produce
  // one entry here and not 64 complaints about repeats.
  AllowedSet allowed{"src/a.ts"};
  WriteScope scope = std::vector<std::string>{"src"};
  std::vector<PlannedFile> plan(65, planned("src/a.ts"));
  EXPECT_EQ(vet_plan(plan, allowed, scope), (std::vector<RejectedPath>{{"", "too many files in one apply (65 > 64)"}}));
  plan.resize(64);  // examined file by file: the repeats are refused one by one
  EXPECT_EQ(vet_plan(plan, allowed, scope).size(), 63u);
  // Four files of 2,000,000 bytes add up to exactly 8,000,000, the largest total that passes. One
  // byte more on the last file breaks the total and also the 2,000,000 limit for a single file.
  // The expected refusal has an empty rel, which pins the total as the check that answers first.
  std::vector<PlannedFile> sized{planned("src/a.ts", 2'000'000), planned("src/b.ts", 2'000'000),
                                 planned("src/c.ts", 2'000'000), planned("src/d.ts", 2'000'000)};
  AllowedSet four{"src/a.ts", "src/b.ts", "src/c.ts", "src/d.ts"};
  EXPECT_TRUE(vet_plan(sized, four, scope).empty());  // exactly 8,000,000
  sized[3].bytes += 1;
  EXPECT_EQ(vet_plan(sized, four, scope), (std::vector<RejectedPath>{{"", "the change is too large to apply"}}));
  // Added in 64 bits, 6,000,000 plus the maximum would wrap round to 5,999,999 and look small
  // enough. The sum has to notice the overflow and still report the plan as too large.
  sized[3].bytes = std::numeric_limits<std::uint64_t>::max();  // no wrap-around
  EXPECT_EQ(vet_plan(sized, four, scope), (std::vector<RejectedPath>{{"", "the change is too large to apply"}}));
  // A plan without files has nothing to refuse, so vetting lets it through.
  // EmptyPlanCommitsAnEmptyJournal relies on this.
  EXPECT_TRUE(vet_plan({}, four, scope).empty());
}

// Pins which reason wins when a path breaks several rules. The order is path shape, allowed set,
// execution-capable name, file type, source tree, size. Makefile lies outside src as well, yet its
// type is reported; lib/x.ts with 3,000,000 bytes is also too large, yet its place is reported.
// Reordering the checks changes the text the remote side gets.
TEST(VetPlan, ReasonsInRuleOrder) {
  // The set holds even the names that later rules refuse, because a path missing from it would
  // stop at the allowed-set rule and the later rule would go untested. Lookup uses the normalised
  // path, so ./src/a.ts and src\a.ts both find src/a.ts. It is case-sensitive: SRC/a.ts is not
  // found, although the scope check ignores case.
  AllowedSet allowed{"src/a.ts",      "src/Button.TSX", "vite.config.ts", "src/.github/x.md", ".husky/pre-commit",
                     ".eslintrc.cjs", "Jenkinsfile",    "bitbucket-pipelines.yml", "Makefile", "src/big.ts",
                     "lib/x.ts",      "src/vite.config.json"};
  WriteScope scope = std::vector<std::string>{"src/"};
  const std::string not_allowed = "not an existing file this run was allowed to read";
  const std::string runs = "runs as code on your machine (git hooks, CI, build config)";
  // A reason of nullopt means the file may be written. The byte count matters to the last rows:
  // 2,000,000 is still accepted and 2,000,001 is not.
  struct {
    std::string rel;
    std::uint64_t bytes;
    std::optional<std::string> reason;
  } cases[] = {
      {"./src/a.ts", 1, std::nullopt},
      {"src\\a.ts", 1, std::nullopt},
      {"src/Button.TSX", 1, std::nullopt},
      {"src/vite.config.json", 1, std::nullopt},
      {"../a.ts", 1, "path is absolute or escapes the folder"},
      {"/etc/hosts", 1, "path is absolute or escapes the folder"},
      {"a/../../b.ts", 1, "path is absolute or escapes the folder"},
      {"src/new.ts", 1, not_allowed},
      {"SRC/a.ts", 1, not_allowed},
      {"vite.config.ts", 1, runs},
      {"src/.github/x.md", 1, runs},
      {".husky/pre-commit", 1, runs},
      {".eslintrc.cjs", 1, runs},
      {"Jenkinsfile", 1, runs},
      {"bitbucket-pipelines.yml", 1, runs},
      {"Makefile", 1, "file type is not writable"},
      {"lib/x.ts", 3'000'000, "outside the design system's source tree"},
      {"src/big.ts", 2'000'000, std::nullopt},
      {"src/big.ts", 2'000'001, "file is too large to write"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(reject_reason(c.rel, allowed, scope, c.bytes), c.reason);
  }
  // An unresolved scope refuses even a file that passes the other rules. It must not be read as
  // "no restriction", so nullopt has to stay distinct from a list of prefixes.
  EXPECT_EQ(reject_reason("src/a.ts", allowed, std::nullopt, 1),
            "the design system's source tree could not be determined");
}

// Repeats are found on the normalised path: ./src/a.ts and src//a.ts are both src/a.ts, so the
// second is refused while the first stands. The refusal quotes the spelling the sender used, which
// lets it match the answer to its own entry. Makefile is missing from this allowed set, hence a
// different reason than in the table above.
TEST(VetPlan, ListsEveryRefusedFileInPlanOrderWithItsRelAsSent) {
  AllowedSet allowed{"src/a.ts", "src/b.ts"};
  WriteScope scope = std::vector<std::string>{"src"};
  std::vector<PlannedFile> plan{planned("./src/a.ts"), planned("../x.ts"), planned("src/b.ts"),
                                planned("src//a.ts"), planned("Makefile")};
  EXPECT_EQ(vet_plan(plan, allowed, scope),
            (std::vector<RejectedPath>{{"../x.ts", "path is absolute or escapes the folder"},
                                       {"src//a.ts", "path appears more than once in the plan"},
                                       {"Makefile", "not an existing file this run was allowed to read"}}));
}

TEST(VetPlan, PathPredicates) {
  // Prefixes match whole path components, so packages/ui/srcx is not inside packages/ui/src. Case
  // is ignored, beyond ASCII too, and backslashes count as separators. A prefix that is empty once
  // its slashes are gone covers the whole folder, whereas an empty list of prefixes covers
  // nothing.
  struct {
    std::string_view rel;
    std::vector<std::string> prefixes;
    bool inside;
  } scopes[] = {
      {"packages/ui/src/Button.tsx", {"packages/ui/src"}, true},
      {"Packages/UI/src/a.ts", {"packages/ui/src"}, true},
      {"packages/ui/src", {"packages/ui/src/"}, true},
      {"packages/ui/srcx/a.ts", {"packages/ui/src/"}, false},
      {"packages\\ui\\src\\a.ts", {"packages/ui/src"}, true},
      {"ÄPFEL/a.ts", {"äpfel"}, true},
      {"x.ts", {""}, true},
      {"x.ts", {"//"}, true},
      {"x.ts", {}, false},
  };
  for (const auto& c : scopes) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(within_prefixes(c.rel, c.prefixes), c.inside);
  }
  struct {
    std::string_view rel;
    bool writable;
  } extensions[] = {{"src/Button.TSX", true}, {"Makefile", false}, {".env", false}, {"a.graphql", true},
                    {"dir.ts/file", false},  {"a.exe", false},     {"x.svelte", true}};
  for (const auto& c : extensions) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(has_writable_extension(c.rel), c.writable);
  }
  // Two kinds of name count as running code: certain folders anywhere in the path, such as .github
  // below src, and certain file names. A .config part makes a script name match, while
  // vite.config.json is treated as data and src/config.ts lacks the part before .config that would
  // make it match.
  struct {
    std::string_view rel;
    bool runs;
  } execution[] = {
      {"vite.config.ts", true},   {"tailwind.config.mjs", true},  {"babel.config.cjs", true},
      {"vite.config.json", false}, {"src/.github/x.md", true},    {".git/hooks/pre-commit", true},
      {".vscode/tasks.json", true}, {".eslintrc", true},          {".eslintrc.json", true},
      {"jenkinsfile.groovy", true}, {".gitlab-ci.yml", true},     {"azure-pipelines.yaml", true},
      {"src/config.ts", false},   {"src/a.ts", false},            {"x.config", true},
  };
  for (const auto& c : execution) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(is_execution_capable_rel(c.rel), c.runs);
  }
}

// A plan element may be an object or a four-item array in the order rel, hash before, hash after,
// bytes. Unknown object keys are ignored. The reader keeps rel as sent and adds the normalised
// path beside it, so "./a.ts" yields "a.ts" as the last field.
TEST(ReadPlan, ObjectsArraysAndMalformedElements) {
  const std::string h(64, 'a');
  auto files = read_plan(Json::parse(fmt::format(
      R"([{{"rel":"./a.ts","sha256Before":"{0}","sha256After":"{0}","bytes":3,"extra":1}},["b.ts","{0}","{0}",0]])", h)));
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], (PlannedFile{"./a.ts", h, h, 3, "a.ts"}));
  EXPECT_EQ(files[1], (PlannedFile{"b.ts", h, h, 0, "b.ts"}));
  // One malformed element makes the whole plan throw. The sizes -1, 1.5 and 1e40 are all JSON
  // numbers, but none is a whole number that fits 64 unsigned bits, and they must not be rounded
  // or clamped. Arrays of three or five items are refused as well.
  for (std::string_view bad : {
           R"(null)",
           R"({})",
           R"([{"rel":"a","sha256Before":"x","sha256After":"y"}])",
           R"([{"rel":1,"sha256Before":"x","sha256After":"y","bytes":1}])",
           R"([{"rel":"a","sha256Before":"x","sha256After":"y","bytes":-1}])",
           R"([{"rel":"a","sha256Before":"x","sha256After":"y","bytes":1.5}])",
           R"([{"rel":"a","sha256Before":"x","sha256After":"y","bytes":1e40}])",
           R"([["a","x","y"]])",
           R"([["a","x","y",1,2]])",
           R"([7])",
       }) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(read_plan(Json::parse(bad)), Error);
  }
  // A repeated key never reaches the plan reader: the strict parse refuses it.
  EXPECT_THROW(json::parse_strict(R"([{"rel":"a","rel":"b","sha256Before":"x","sha256After":"y","bytes":1}])"),
               Error);
}

TEST(DeriveScope, FromTheManifestEntry) {
  ServedFolder folder;
  // An empty yaml or yml means that the file is not created for that case. A want of nullopt
  // stands for an unresolved scope, which vetting turns into a refusal of every file. An entry in
  // the root lands there too, since its folder would open the entire served folder to writes.
  struct {
    std::string_view name;
    std::string yaml, yml;
    WriteScope want;
  } cases[] = {
      {"entry in a subfolder", "build:\n  framework: react\n  entry: packages/ui/src/index.ts\n", "", std::vector<std::string>{"packages/ui/src"}},
      {".yaml wins over .yml", "build:\n  framework: react\n  entry: packages/ui/src/index.ts\n", "build:\n  framework: react\n  entry: lib/index.ts\n",
       std::vector<std::string>{"packages/ui/src"}},
      {"entry in the root", "build:\n  framework: react\n  entry: index.ts\n", "", std::nullopt},
      {"inline entry", "build:\n  framework: react\n  entrySource: export default 1\n", "", std::nullopt},
      {"entry outside", "build:\n  framework: react\n  entry: ../outside/index.ts\n", "", std::nullopt},
      {"no manifest", "", "", std::nullopt},
      {"does not load", "build: [\n", "", std::nullopt},
  };
  folder.file("packages/ui/src/index.ts").file("lib/index.ts").file("index.ts");
  // The outside entry really exists, so the case is refused for where the file lies and not
  // because it is missing.
  testing::write_text(folder.outer() / "outside/index.ts", "x");
  // Capturing starts before the loop because the messages checked at the end come from the "no
  // manifest" and "does not load" cases. Both return nullopt, and the log is what tells them
  // apart.
  logging::ScopedCapture capture;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both manifests go before each case so that one left by the previous row cannot answer for
    // this one. Removing a file that is not there is no error.
    std::filesystem::remove(folder / "vellumtide.yaml");
    std::filesystem::remove(folder / "vellumtide.yml");
    if (!c.yaml.empty())
      folder.file("vellumtide.yaml", c.yaml);
    if (!c.yml.empty())
      folder.file("vellumtide.yml", c.yml);
    EXPECT_EQ(derive_ds_source_tree(folder.root()), c.want);
  }
  // A directory named vellumtide.yaml is passed over for vellumtide.yml.
  std::filesystem::remove(folder / "vellumtide.yaml");
  // The folder takes the preferred name, so a check for mere existence would pick it and then fail
  // to read it.
  std::filesystem::create_directory(folder / "vellumtide.yaml");
  folder.file("vellumtide.yml", "build:\n  framework: react\n  entry: lib/index.ts\n");
  EXPECT_EQ(derive_ds_source_tree(folder.root()), (std::vector<std::string>{"lib"}));
  auto messages = capture.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      fmt::format("folder-apply: no vellumtide.yaml at {} \u2014 the write scope is unresolved",
                                  folder.root().string())),
            messages.end());
  // Just the start of the message is compared, because the rest is the parser's own wording.
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const std::string& m) {
    return m.starts_with(fmt::format("folder-apply: manifest at {} did not parse, so the write scope is unresolved: ",
                                     (folder / "vellumtide.yaml").string()));
  }));
}

// A run id becomes a folder name and a file name under the state folder, so anything that could
// climb out of it or add a level is refused: empty, dots, a slash, a space, 129 characters,
// non-ASCII bytes.
TEST(ApplyStateDir, RunIdIsOneSafeComponent) {
  TempHome home;
  EXPECT_EQ(apply_state_dir("apply-staging", "run_1-A"), home.path() / ".vellumtide/apply-staging/run_1-A");
  EXPECT_EQ(journal_path("r1"), home.path() / ".vellumtide/apply-journal/r1.json");
  for (std::string id : {std::string(), std::string(".."), std::string("a/b"), std::string("a b"), std::string(129, 'a'),
                         std::string("r\xc3\xa9")}) {
    SCOPED_TRACE(id);
    // Catching by hand instead of with EXPECT_THROW lets the message be checked too. ADD_FAILURE
    // is reached when nothing was thrown.
    try {
      journal_path(id);
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "invalid run id: " + id);
    }
  }
}

// ---- Handlers, end to end in a temporary home and repository ----

struct ApplyFixture : ::testing::Test {
  // Declared first and therefore destroyed last: staging, journals and backups all live below this
  // home, and the session refers to them.
  TempHome home;
  ServedFolder folder;
  AllowedSet allowed;
  ApplySession session;
  // Plans handed to the approval callback, in order. A test reads it to see whether the user was
  // asked and what was shown.
  std::vector<std::vector<PlannedFile>> asked;
  // What the simulated user replies. The callback reads it at the moment of asking, so a test may
  // change it between plans.
  bool answer = true;
  const std::string run_id = "run-1";

  // Prepares a session as it stands before a plan arrives: three files that may be written, a
  // scope of src, a staging folder and an approval callback, but no accepted plan.
  void SetUp() override {
    folder.file("src/a.ts", "old a\n").file("src/b.ts", "old b\n").file("src/c.ts", "old c\n");
    allowed = {"src/a.ts", "src/b.ts", "src/c.ts"};
    session.staging_dir = apply_state_dir("apply-staging", run_id);
    session.write_scope = std::vector<std::string>{"src"};
    // The lambda is a coroutine, so its captured this lives in the closure and not in the
    // coroutine's frame. The closure must outlive the awaitable it returns, and the shared pointer
    // kept in the session sees to that.
    session.approve = std::make_shared<const Approve>([this](std::vector<PlannedFile> plan) -> asio::awaitable<bool> {
      asked.push_back(std::move(plan));
      co_return answer;
    });
  }

  // Runs the plan handler to its end on a private io_context. The handler takes part as a
  // coroutine, so nothing happens until run() is called; get() then returns the reply or rethrows
  // what the handler threw.
  Json plan(const Json& request) {
    asio::io_context io;
    auto done = asio::co_spawn(io, handle_apply_plan(folder.root(), allowed, session, request, "p"), asio::use_future);
    io.run();
    return done.get();
  }
  // A plan element with real hashes. The caller states the content it believes is on disk, so
  // passing something else as before, such as "stale", produces a conflict.
  static Json file_entry(std::string rel, std::string_view before, std::string_view after) {
    return {{"rel", rel}, {"sha256Before", hex(before)}, {"sha256After", hex(after)}, {"bytes", after.size()}};
  }
  // Sends one piece of a body. The rel has to be spelled as in the plan, because chunks are
  // matched on the text that was sent.
  void chunk(const std::string& rel, std::string_view bytes, Json seq) {
    Json request = {{"type", "apply_chunk"}, {"rel", rel}, {"contentBase64", encoding::base64_encode(bytes)}};
    // A null seq leaves the key out of the request altogether, which is how a body that fits in
    // one chunk is sent.
    if (!seq.is_null())
      request["seq"] = seq;
    handle_apply_chunk(session, request);
  }
  // The handler runs synchronously here, and faults default to none. Tests with a CommitFaults
  // argument use its hook to break off at a named step.
  Json commit(const CommitFaults& faults = {}) { return handle_apply_commit(folder.root(), run_id, session, "c", faults); }
  // Reads the journal of the run's first commit; later commits of the same run write to other
  // names.
  Json journal() { return Json::parse(testing::read_text(journal_path(run_id))); }
};

TEST_F(ApplyFixture, AcceptChunksCommitApplied) {
  Json reply = plan({{"type", "apply_plan"},
                     {"files", {file_entry("./src/a.ts", "old a\n", "new a body\n"), file_entry("src/b.ts", "old b\n", "")}}});
  // Json keeps object keys sorted, so comparing the dumped text is stable and also catches extra
  // fields.
  EXPECT_EQ(reply.dump(), R"({"id":"p","status":"accepted","type":"apply_plan_result"})");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0][0].path, "src/a.ts");  // the user sees the normalised path
  // The three pieces hold 4, 4 and 3 bytes, together the 11 bytes that the plan declared for "new
  // a body\n". The empty body of src/b.ts needs a chunk as well, otherwise the commit would report
  // that it never arrived.
  chunk("./src/a.ts", "new ", 0);
  chunk("./src/a.ts", "a bo", 1);
  chunk("./src/a.ts", "dy\n", 2);
  chunk("src/b.ts", "", nullptr);
  ::chmod((folder / "src/a.ts").c_str(), 0640);
  reply = commit();
  const auto jpath = journal_path(run_id);
  // The written list repeats the rels as sent, in plan order, while the backups checked below are
  // filed under the normalised path.
  EXPECT_EQ(reply, (Json{{"type", "apply_result"}, {"id", "c"}, {"status", "applied"},
                         {"written", {"./src/a.ts", "src/b.ts"}}, {"journalPath", jpath.string()}}));
  EXPECT_EQ(testing::read_text(folder / "src/a.ts"), "new a body\n");
  EXPECT_EQ(testing::read_text(folder / "src/b.ts"), "");
  // The mode became 0640 after the plan was accepted, so it has to be taken from the target at
  // commit time and carried over to the new body.
  EXPECT_EQ(std::filesystem::status(folder / "src/a.ts").permissions() & std::filesystem::perms::all,
            static_cast<std::filesystem::perms>(0640));
  const auto backups = apply_state_dir("apply-backups", run_id);
  EXPECT_EQ(testing::read_text(backups / "src/a.ts"), "old a\n");
  EXPECT_EQ(testing::read_text(backups / "src/b.ts"), "old b\n");
  std::string text = testing::read_text(jpath);
  EXPECT_EQ(text.back(), '}');
  // The plain Json type would sort the keys on parsing. The ordered type keeps them as they stand
  // in the file, which makes the order itself testable.
  json::OrderedJson ordered = json::OrderedJson::parse(text);
  std::vector<std::string> keys;
  for (auto& [key, value] : ordered.items())
    keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"runId", "root", "startedAt", "entries"}));
  EXPECT_EQ(ordered["entries"][0].dump(),
            fmt::format(R"({{"rel":"./src/a.ts","backupPath":{},"applied":true}})",
                        Json((backups / "src/a.ts").string()).dump()));
  EXPECT_EQ(ordered["root"], folder.root().string());
  // The plan is consumed: no more chunks, no second commit.
  EXPECT_EQ(commit()["reason"], "no approved plan");
  EXPECT_THROW(chunk("src/b.ts", "x", 0), Error);
  // The state folder holds the token stores too: the apply path keeps it private.
  EXPECT_EQ(std::filesystem::status(auth::state_dir()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

// Several plans may follow each other in one session. If the second commit reused the names of the
// first, its backup would overwrite the original content and the first change could no longer be
// undone.
TEST_F(ApplyFixture, EveryCommitOfARunHasItsOwnJournalAndBackups) {
  // Each round goes from bodies[i - 1] to bodies[i]: "old a" to "first", then "first" to "second".
  // The content written by round one is thus the expected content on disk for round two.
  const std::string bodies[] = {"old a\n", "first\n", "second\n"};
  std::vector<std::string> journals;
  for (int i = 1; i <= 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(plan({{"files", {file_entry("src/a.ts", bodies[i - 1], bodies[i])}}})["status"], "accepted");
    chunk("src/a.ts", bodies[i], 0);
    Json reply = commit();
    ASSERT_EQ(reply["status"], "applied") << reply.dump();
    journals.push_back(reply["journalPath"]);
  }
  const auto state = auth::state_dir();
  // The first commit uses the plain run id, the second adds ".2" to it.
  EXPECT_EQ(journals, (std::vector<std::string>{journal_path(run_id).string(),
                                                (state / "apply-journal/run-1.2.json").string()}));
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    Json entry = Json::parse(testing::read_text(journals[i]))["entries"][0];
    EXPECT_EQ(entry["applied"], true);
    // The backup holds the content just before that commit.
    EXPECT_EQ(testing::read_text(entry["backupPath"].get<std::string>()), bodies[i]);
  }
  EXPECT_EQ(testing::read_text(folder / "src/a.ts"), bodies[2]);
}

// A plan is taken as a whole or not at all. One stale or unwritable file rejects it, and the
// session changes only when a plan is accepted, so a bad request cannot disturb a change the user
// has already approved.
TEST_F(ApplyFixture, RefusedPlansLeaveTheSessionAsItWas) {
  logging::ScopedCapture capture;
  // In the conflict row src/b.ts matches the disk, so the reply names src/a.ts alone. In the last
  // row the valid src/a.ts is dropped along with the path that escapes.
  struct {
    std::string_view name;
    Json request;
    std::string reply;
  } cases[] = {
      {"no files", {{"type", "apply_plan"}}, R"({"id":"p","reason":"plan had no files","status":"rejected","type":"apply_plan_result"})"},
      {"conflict",
       {{"files", {file_entry("src/a.ts", "stale", "x"), file_entry("src/b.ts", "old b\n", "y")}}},
       R"({"conflicts":["src/a.ts"],"id":"p","reason":"files changed on disk since the preview was built","status":"rejected","type":"apply_plan_result"})"},
      {"not writable",
       {{"files", {file_entry("src/a.ts", "old a\n", "x"), file_entry("../evil.ts", "", "x")}}},
       R"({"id":"p","reason":"some paths are not writable","rejectedPaths":[{"reason":"path is absolute or escapes the folder","rel":"../evil.ts"}],"status":"rejected","type":"apply_plan_result"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plan(c.request).dump(), c.reply);
    EXPECT_FALSE(session.plan_accepted);
  }
  // A files key holding null is malformed, which is a different answer from a missing key.
  EXPECT_TRUE(plan({{"files", nullptr}})["reason"].get<std::string>().starts_with("malformed plan: "));
  // All the refusals above come before the question, so the user is not asked about a plan that
  // could not be applied anyway.
  EXPECT_TRUE(asked.empty());
  auto messages = capture.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      R"(folder-apply: refused 1 of 2 path(s); scope=["src"]; ../evil.ts (path is absolute or escapes the folder))"),
            messages.end());

  // Declined, then an accepted plan survives a later refusal.
  answer = false;
  // Declining also leaves the session without a plan. The next request is independent of it and
  // may be accepted.
  EXPECT_EQ(plan({{"files", {file_entry("src/a.ts", "old a\n", "x")}}})["reason"], "you declined the change");
  EXPECT_FALSE(session.plan_accepted);
  answer = true;
  EXPECT_EQ(plan({{"files", {file_entry("src/a.ts", "old a\n", "x")}}})["status"], "accepted");
  // This plan is refused over its stale hash, and the accepted one for src/a.ts must still be in
  // place with its single entry.
  EXPECT_EQ(plan({{"files", {file_entry("src/b.ts", "stale", "y")}}})["status"], "rejected");
  EXPECT_TRUE(session.plan_accepted);
  ASSERT_EQ(session.plan.size(), 1u);
  EXPECT_EQ(session.plan[0].rel, "src/a.ts");
}

// Covers the checks made on a chunk: an accepted plan, a planned path, the size, valid base64. All
// of them are raised as exceptions and not returned as a reply.
TEST_F(ApplyFixture, ChunkErrors) {
  // The inner handler checks the message and then rethrows, so that EXPECT_THROW still sees the
  // exception. Without the rethrow the outer check would fail.
  EXPECT_THROW(
      try { chunk("src/a.ts", "x", 0); } catch (const Error& e) {
        EXPECT_EQ(format_chain(e), "chunk before an accepted plan");
        throw;
      },
      Error);
  // Declares five bytes for src/a.ts; the size cases below are measured against that.
  ASSERT_EQ(plan({{"files", {file_entry("src/a.ts", "old a\n", "12345")}}})["status"], "accepted");
  // "./src/a.ts" counts as unplanned because the plan spelled it src/a.ts. A missing rel is
  // reported as an empty one. "QQ" lacks its padding and fails to decode, and "123456" decodes to
  // six bytes, one more than declared.
  struct {
    Json request;
    std::string error_start;
  } cases[] = {
      {{{"rel", "./src/a.ts"}, {"contentBase64", ""}}, "chunk for an unplanned path: ./src/a.ts"},
      {{{"contentBase64", ""}}, "chunk for an unplanned path: "},
      {{{"rel", "src/a.ts"}, {"contentBase64", "QQ"}}, "decoding chunk: "},
      {{{"rel", "src/a.ts"}, {"contentBase64", encoding::base64_encode("123456")}}, "chunk exceeds the declared size of src/a.ts"},
      // Refused on its length, before a byte of it is decoded.
      {{{"rel", "src/a.ts"}, {"contentBase64", std::string(4000, '!')}}, "chunk exceeds the declared size of src/a.ts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    try {
      handle_apply_chunk(session, c.request);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_TRUE(format_chain(e).starts_with(c.error_start)) << format_chain(e);
    }
  }
  chunk("src/a.ts", "123", 0);
  EXPECT_THROW(chunk("src/a.ts", "456", 1), Error);  // 6 > 5 declared: nothing appended
  // The refused chunk left the three staged bytes and the expected sequence number alone, so
  // another chunk may use number 1 again: 3 + 2 = 5 just fits.
  chunk("src/a.ts", "45", 1);
  EXPECT_EQ(testing::read_text(session.staging_dir / "src/a.ts"), "12345");
  chunk("src/a.ts", "9", 0);  // sequence 0 restarts
  EXPECT_EQ(testing::read_text(session.staging_dir / "src/a.ts"), "9");
  // A chunk without a number replaces what is staged, here with nothing, in the same way as
  // sequence 0.
  chunk("src/a.ts", "", nullptr);
  EXPECT_EQ(testing::read_text(session.staging_dir / "src/a.ts"), "");
}

TEST_F(ApplyFixture, CommitRejectsWhatDidNotArriveOrChangedMeanwhile) {
  EXPECT_EQ(commit().dump(), R"({"id":"c","reason":"no approved plan","status":"rejected","type":"apply_result"})");
  ASSERT_EQ(plan({{"files", {file_entry("src/a.ts", "old a\n", "A"), file_entry("src/b.ts", "old b\n", "B"),
                             file_entry("src/c.ts", "old c\n", "C")}}})["status"],
            "accepted");
  // "X" has the same length as the approved "B", so the size check passes and the hash comparison
  // at commit is what catches it.
  chunk("src/b.ts", "X", 0);
  chunk("src/c.ts", "C", 0);
  // The skipped list names the files at fault and leaves out src/c.ts, whose body is right. The
  // rejection keeps the plan, which is why the missing chunks can still be sent afterwards.
  EXPECT_EQ(commit().dump(),
            R"({"id":"c","reason":"the change that arrived did not match what you approved","skipped":[{"reason":"body never arrived","rel":"src/a.ts"},{"reason":"staged content did not match the approved change","rel":"src/b.ts"}],"status":"rejected","type":"apply_result"})");
  chunk("src/a.ts", "A", 0);
  chunk("src/b.ts", "B", 0);
  // Now all bodies are in order but the last target has changed. The commit must check every
  // target before it replaces the first; otherwise src/a.ts would already be new when the conflict
  // on src/c.ts came up.
  folder.file("src/c.ts", "edited by the user meanwhile");
  EXPECT_EQ(commit().dump(),
            R"({"conflicts":["src/c.ts"],"id":"c","reason":"files changed on disk since the preview was built","status":"rejected","type":"apply_result"})");
  EXPECT_EQ(testing::read_text(folder / "src/a.ts"), "old a\n");
  EXPECT_FALSE(std::filesystem::exists(journal_path(run_id)));
}

// The disk is compared with the approved hash again at commit, but a link to a file with equal
// content would pass that comparison. Links are therefore refused as such, both as the target
// itself and as a folder on the way to it.
TEST_F(ApplyFixture, TargetsThatBecameLinksAreNeverWrittenThrough) {
  // Same content outside, so only the link itself can tell them apart.
  testing::write_text(folder.outer() / "elsewhere/src/a.ts", "old a\n");
  testing::write_text(folder.outer() / "elsewhere/b.ts", "old b\n");
  ASSERT_EQ(plan({{"files", {file_entry("src/a.ts", "old a\n", "A"), file_entry("src/b.ts", "old b\n", "B")}}})["status"],
            "accepted");
  chunk("src/a.ts", "A", 0);
  chunk("src/b.ts", "B", 0);
  // After approval: the target becomes a link, and its folder a link that leads out.
  std::filesystem::remove(folder / "src/b.ts");
  std::filesystem::create_symlink(folder.outer() / "elsewhere/b.ts", folder / "src/b.ts");
  // The link counts as a conflict, and src/a.ts, still a plain file, is not listed. The plan stays
  // accepted, so the next commit gets as far as the targets again.
  EXPECT_EQ(commit()["conflicts"], Json::array({"src/b.ts"}));
  std::filesystem::rename(folder / "src", folder / "src-moved");
  std::filesystem::create_directory_symlink(folder.outer() / "elsewhere/src", folder / "src");
  // With src itself a link, both targets are conflicts, src/a.ts included, although the file the
  // link leads to has the expected content.
  EXPECT_EQ(commit()["conflicts"], Json::array({"src/a.ts", "src/b.ts"}));
  EXPECT_EQ(testing::read_text(folder.outer() / "elsewhere/src/a.ts"), "old a\n");
  EXPECT_EQ(testing::read_text(folder.outer() / "elsewhere/b.ts"), "old b\n");
  EXPECT_FALSE(std::filesystem::exists(journal_path(run_id)));
}

// An empty array is a valid plan, unlike a missing files key. It takes the full path, approval
// included, and leaves a journal without entries.
TEST_F(ApplyFixture, EmptyPlanCommitsAnEmptyJournal) {
  ASSERT_EQ(plan({{"files", Json::array()}})["status"], "accepted");
  ASSERT_EQ(asked.size(), 1u);
  Json reply = commit();
  EXPECT_EQ(reply["status"], "applied");
  EXPECT_EQ(reply["written"], Json::array());
  EXPECT_EQ(journal()["entries"], Json::array());
}

TEST(ResolveWriteTarget, RefusesLinksOtherTypesAndEscapes) {
  ServedFolder folder;
  folder.file("src/a.ts").file("outside-dir/x.ts");
  testing::write_text(folder.outer() / "out/b.ts", "x");
  // Three kinds of link: a target that is a link inside the folder, a parent that leads out, and a
  // parent that stays inside. All three have to be refused.
  folder.link("src/link.ts", folder / "src/a.ts").link("linked-dir", folder.outer() / "out").link("inner-link", "src");
  std::filesystem::create_directories(folder / "src/dir.ts");
  struct {
    std::string_view rel;
    std::string error;
  } cases[] = {
      {"src/link.ts", "src/link.ts is a symlink"},
      {"src/dir.ts", "src/dir.ts is not a regular file"},
      {"linked-dir/b.ts", "linked-dir/b.ts resolves outside the folder"},
      // A link on the way is refused wherever it points: it could be swapped before the write.
      {"inner-link/a.ts", "inner-link/a.ts resolves outside the folder"},
      {"src/a.ts/x.ts", fmt::format("stat {}: Not a directory", (folder / "src/a.ts/x.ts").string())},
      {"src/gone.ts", fmt::format("stat {}: No such file or directory", (folder / "src/gone.ts").string())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    try {
      // The same spelling is passed twice here; the last call in the test passes the normalised
      // path and the path as sent separately. Failures from the system keep their error text, such
      // as "Not a directory" for a path that goes through a file.
      resolve_write_target(folder.root(), c.rel, c.rel);
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_EQ(format_chain(e), c.error);
    }
  }
  // The accepted case yields the full path and the bare file name of the target.
  WriteTarget target = resolve_write_target(folder.root(), "src/a.ts", "./src/a.ts");
  EXPECT_EQ(target.path, folder / "src/a.ts");
  EXPECT_EQ(target.name, "a.ts");
}

// ---- Crash consistency under injected faults ----

struct CommitFaultFixture : ApplyFixture {
  // The new bodies in plan order. expect_replaced uses the index to decide which files should be
  // new.
  std::vector<std::string> contents{"new a", "new b", "new c"};
  // Brings the session to the point where only the commit is left. A failed ASSERT here returns
  // from this helper and not from the calling test, which then goes on with an unready session.
  void accept_all() {
    ASSERT_EQ(plan({{"files", {file_entry("src/a.ts", "old a\n", contents[0]), file_entry("src/b.ts", "old b\n", contents[1]),
                               file_entry("src/c.ts", "old c\n", contents[2])}}})["status"],
              "accepted");
    chunk("src/a.ts", contents[0], 0);
    chunk("src/b.ts", contents[1], 0);
    chunk("src/c.ts", contents[2], 0);
  }
  // The folder holds exactly the first `replaced` new bodies, the journal
  // marks exactly those, and their backups hold the old content.
  void expect_replaced(std::size_t replaced, bool journal_exists = true) {
    // Relies on files being handled in plan order. With replaced at 1, src/a.ts must be new with
    // its backup in place, and src/b.ts and src/c.ts must be old. The journal lists all three from
    // the start, with applied false for the ones not reached.
    const char* names[] = {"a", "b", "c"};
    const auto backups = apply_state_dir("apply-backups", run_id);
    for (std::size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(names[i]);
      auto rel = fmt::format("src/{}.ts", names[i]);
      EXPECT_EQ(testing::read_text(folder / rel), i < replaced ? contents[i] : fmt::format("old {}\n", names[i]));
      if (i < replaced) {
        EXPECT_EQ(testing::read_text(backups / rel), fmt::format("old {}\n", names[i]));
      }
      if (journal_exists) {
        EXPECT_EQ(journal()["entries"][i]["applied"], i < replaced);
      }
    }
    EXPECT_EQ(std::filesystem::exists(journal_path(run_id)), journal_exists);
    // The sibling is the temporary next to the target that is used when the plain rename fails. It
    // must be gone after success and after failure alike.
    for (const char* name : names)
      EXPECT_FALSE(std::filesystem::exists(folder / fmt::format("src/{}.ts.vellumtide-tmp", name)));
  }
};

// Builds a hook that throws an I/O error the given time a step comes up, and at no other time.
// With "rename" and 2, the first rename passes, the second throws and the third passes again.
// Other steps do not advance the counter, because the name is compared first.
CommitFaults fail_at(std::string step, int occurrence = 1) {
  // Shared ownership lets copies of the hook count together, and it lets the lambda change the
  // number although its captures are const.
  auto seen = std::make_shared<int>(0);
  return {[=](std::string_view at, const std::filesystem::path&) {
    if (at == step && ++*seen == occurrence)
      throw std::system_error(EIO, std::generic_category());
  }};
}

TEST_F(CommitFaultFixture, FailureAtTheJournalTouchesNothing) {
  accept_all();
  Json reply = commit(fail_at("journal"));
  // The status is partial even though no file was replaced; expect_replaced(0, false) shows how
  // far the commit really got.
  EXPECT_EQ(reply["status"], "partial");
  EXPECT_EQ(reply["reason"], fmt::format("writing journal {}: Input/output error", journal_path(run_id).string()));
  expect_replaced(0, false);
  // Nothing was written: the plan may be committed again.
  EXPECT_EQ(commit()["status"], "applied");
}

TEST_F(CommitFaultFixture, FailureAtTheSecondBackupKeepsTheFirstFile) {
  accept_all();
  // Backup and replacement alternate file by file: src/a.ts is backed up and replaced before
  // src/b.ts is backed up. Failing at the second backup therefore leaves exactly one new file.
  Json reply = commit(fail_at("backup", 2));
  EXPECT_EQ(reply["status"], "partial");
  EXPECT_EQ(reply["reason"], "backing up src/b.ts: Input/output error");
  expect_replaced(1);
  EXPECT_EQ(commit()["reason"], "no approved plan");  // consumed: backups are never retaken
  // So are the bodies of the files it never reached.
  EXPECT_FALSE(std::filesystem::exists(session.staging_dir / "src/b.ts"));
  EXPECT_FALSE(std::filesystem::exists(session.staging_dir / "src/c.ts"));
}

TEST_F(CommitFaultFixture, FailedRenameFallsBackToASibling) {
  accept_all();
  // A sibling left over from an earlier attempt must not block the fallback, nor may its content
  // end up in the target.
  folder.file("src/b.ts.vellumtide-tmp", "stale sibling");
  // A rename cannot cross file systems, so staging and folder may lie where it fails. The commit
  // then copies the body next to the target and renames it from there, and the caller still sees
  // "applied".
  Json reply = commit(fail_at("rename", 2));
  EXPECT_EQ(reply["status"], "applied") << reply.dump();
  expect_replaced(3);
  // The copied body is no use to a later commit.
  EXPECT_FALSE(std::filesystem::exists(session.staging_dir / "src/b.ts"));
}

TEST_F(CommitFaultFixture, FailureAtTheSiblingRename) {
  accept_all();
  // Two faults are needed, since the sibling rename is reached only after the normal rename has
  // failed.
  auto both = fail_at("rename", 2);
  auto sibling = fail_at("sibling_rename", 1);
  // Each step passes through both hooks. At the second rename the first hook throws; at the
  // sibling rename it lets the step pass and the second hook throws. The references are valid
  // because the commit ends within this statement.
  Json reply = commit({[&](std::string_view step, const std::filesystem::path& p) {
    both.before(step, p);
    sibling.before(step, p);
  }});
  EXPECT_EQ(reply["status"], "partial");
  EXPECT_EQ(reply["reason"], "applying src/b.ts: Input/output error");
  expect_replaced(1);
}

// ---- Races and leftovers ----

// While commits run, a thread flips the targets' folder between itself and a
// link to a copy outside. A commit lands in the folder or stops, and a reply
// "applied" means every body is in the folder.
TEST(ApplyCommitRace, AFolderSwappedForALinkNeverRedirectsACommit) {
  namespace fs = std::filesystem;
  TempHome home;
  ServedFolder folder;
  constexpr int kFiles = 8;
  constexpr int kRounds = 200;
  // Holds the same file names with the same old content as src, so a redirected commit would find
  // the hashes it expects and content alone could not stop it.
  const fs::path outside = folder.outer() / "elsewhere";
  const std::string old_body = "old\n";
  // Puts both sides back to the old body, since an earlier round may have replaced some or all of
  // the files.
  auto reset = [&] {
    for (int i = 0; i < kFiles; ++i) {
      folder.file(fmt::format("src/f{}.ts", i), old_body);
      testing::write_text(outside / fmt::format("f{}.ts", i), old_body);
    }
  };
  int applied = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    reset();
    // A fresh id per round keeps staging, journals and backups of the rounds apart.
    const std::string run_id = fmt::format("race-{}", round);
    const std::string new_body = fmt::format("new {}\n", round);
    // The session is filled in by hand: bodies go straight to staging and the plan is marked
    // accepted. This skips plan and chunk handling, so the round is spent on the commit alone.
    ApplySession session;
    session.staging_dir = apply_state_dir("apply-staging", run_id);
    for (int i = 0; i < kFiles; ++i) {
      std::string rel = fmt::format("src/f{}.ts", i);
      testing::write_text(session.staging_dir / rel, new_body);
      session.plan.push_back({rel, hex(old_body), hex(new_body), new_body.size(), rel});
    }
    session.plan_accepted = true;

    std::atomic<bool> stop{false};
    // Moves the real folder aside, puts the link in its place for about 300 microseconds and swaps
    // back. Removing src deletes the link and not what it points to. The stop flag is read only
    // between full turns, so after join() src is the real folder again and the checks below read
    // the right files.
    std::thread flipper([&] {
      while (!stop) {
        fs::rename(folder / "src", folder / "src-real");
        fs::create_directory_symlink(outside, folder / "src");
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        fs::remove(folder / "src");
        fs::rename(folder / "src-real", folder / "src");
        // Mostly a folder, so that some commits get through.
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
      }
    });
    Json reply = handle_apply_commit(folder.root(), run_id, session, "c");
    stop = true;
    flipper.join();

    std::vector<std::string> outside_now;
    // Both the contents and the number of files outside are checked, because a stray temporary or
    // backup there would also mean that the commit had followed the link.
    for (const auto& entry : fs::directory_iterator(outside)) {
      outside_now.push_back(entry.path().filename().string());
      EXPECT_EQ(testing::read_text(entry.path()), old_body) << entry.path();
    }
    ASSERT_EQ(outside_now.size(), static_cast<std::size_t>(kFiles)) << fmt::format("{}", fmt::join(outside_now, " "));
    for (int i = 0; i < kFiles; ++i) {
      std::string now = testing::read_text(folder / fmt::format("src/f{}.ts", i));
      // A commit that was stopped may leave a mix of old and new files, but each one must be
      // whole. Only a reply of "applied" promises that all are new.
      EXPECT_TRUE(now == old_body || now == new_body) << now;
      if (reply["status"] == "applied") {
        EXPECT_EQ(now, new_body) << reply.dump();
      }
    }
    applied += reply["status"] == "applied";
  }
  // How many commits get through depends on timing, so the count is printed and not checked.
  std::printf("[ race ] %d of %d commits applied, the rest stopped\n", applied, kRounds);
}

TEST(ApplyLeftovers, TemporariesOfDeadProcessesAreSwept) {
  namespace fs = std::filesystem;
  TempHome home;
  // Supplies the id of a process that is certainly finished: the child exits at once and waitpid
  // collects it. Without the wait it would linger as a zombie and still look alive.
  pid_t dead = ::fork();
  ASSERT_GE(dead, 0);
  if (dead == 0)
    ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  // The parents of one run's paths, that is the folders shared by the journals and backups of all
  // runs.
  const fs::path journals = journal_path("run-1").parent_path();
  const fs::path backups = apply_state_dir("apply-backups", "run-1").parent_path();
  const std::string live = std::to_string(::getpid());
  const std::string gone = std::to_string(dead);
  // A temporary is named after its file, followed by ".tmp.", the process id and, in some cases, a
  // number. Whether it goes depends on that process being dead and not on which run it belongs to.
  struct {
    fs::path path;
    bool kept;
  } files[] = {
      {journals / ("run-1.json.tmp." + gone + ".3"), false},
      {journals / ("other-run.json.tmp." + gone), false},
      {journals / ("run-1.json.tmp." + live + ".1"), true},  // a write of this process may be under way
      {journals / "run-1.json", true},
      {journals / ("run-1.json.tmp." + gone + ".x"), true},  // not a temporary's name
      {backups / ("run-1/src/a.ts.tmp." + gone), false},
      {backups / ("run-1.2/src/b.ts.tmp." + gone), false},
      {backups / "run-1/src/a.ts", true},
      {backups / ("run-10/src/a.ts.tmp." + gone), false},  // another run's, as with the journals
      {backups / ("run-10/src/b.ts.tmp." + live), true},
  };
  for (const auto& f : files)
    testing::write_text(f.path, "x");
  // Commits refused before they replaced anything: their folders hold no file.
  struct {
    fs::path folder;
    bool kept;
  } folders[] = {
      {backups / "run-1.3", false},
      {backups / "run-1.4/src/deep", false},
      {backups / "run-1.2", false},       // only a dead process's temporary was in it
      {backups / "run-1/src", true},      // holds a backup
      {backups / "run-10/empty", true},   // another run's commit may have just made it
  };
  for (const auto& f : folders)
    fs::create_directories(f.folder);
  // One call must handle both tables. The temporary in run-1.2 has to be deleted before its folder
  // can count as empty.
  sweep_leftovers("run-1");
  for (const auto& f : files) {
    SCOPED_TRACE(f.path.string());
    EXPECT_EQ(fs::exists(f.path), f.kept);
  }
  for (const auto& f : folders) {
    SCOPED_TRACE(f.folder.string());
    EXPECT_EQ(fs::exists(f.folder), f.kept);
  }
}

}  // namespace
}  // namespace vellumtide::folder_apply

namespace vellumtide::folder_apply {
namespace {

// A commit killed at random points leaves every target old or new, never
// torn, each replaced file backed up, and a journal that never claims a file
// that was not replaced. It can lag by the one file renamed just before the
// kill (rename and journal rewrite are two steps); the test counts those.
TEST(ApplyCommitKill, EveryTargetIsOldOrNewAfterSigkill) {
  TempHome home;
  constexpr int kFiles = 12;
  constexpr int kRuns = 200;
  // Commits run side by side, each killed at its own moment, so the 200
  // runs fit the test's time on a loaded machine.
  constexpr int kSideBySide = 10;
  // Past this the runs stop early rather than run into the test's time-out;
  // the figure says how many ran.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  int runs = 0;
  // A fixed seed repeats the same sequence of random draws, although the delays also depend on the
  // measured span.
  std::mt19937 random(12345);
  int lagging = 0, completed = 0, untouched = 0;
  // Upper end of the kill delays, in microseconds. It starts at 2000 and grows whenever a run that
  // completed took longer.
  std::chrono::microseconds longest{2000};
  struct Run {
    // Held by pointer so that a Run can be moved into the batch while the folder itself stays
    // where it is.
    std::unique_ptr<ServedFolder> folder;
    std::string run_id;
    Json plan;
    pid_t child = -1;
    std::chrono::microseconds kill_after{0};
  };
  // The deadline is looked at between batches only, so a batch that has started is finished and
  // checked in full.
  for (int first = 0; first < kRuns && std::chrono::steady_clock::now() < deadline; first += kSideBySide) {
    std::vector<Run> batch;
    for (int run = first; run < std::min(first + kSideBySide, kRuns); ++run) {
      Run r{std::make_unique<ServedFolder>(), fmt::format("kill-{}", run), Json::array()};
      const auto staging = apply_state_dir("apply-staging", r.run_id);
      for (int i = 0; i < kFiles; ++i) {
        std::string rel = fmt::format("src/f{:02}.ts", i);
        // The 4000 filler bytes make each body a few kilobytes long and the two versions different
        // throughout, so a mixture of them matches neither hash.
        std::string before = fmt::format("old {}\n", i) + std::string(4000, 'o');
        std::string after = fmt::format("new {}\n", i) + std::string(4000, 'n');
        r.folder->file(rel, before);
        testing::write_text(staging / rel, after);
        r.plan.push_back(
            {{"rel", rel}, {"sha256Before", hex(before)}, {"sha256After", hex(after)}, {"bytes", after.size()}});
      }
      // The helper is a separate program and receives the plan through a file, placed beside the
      // served folder so that the folder holds nothing but targets.
      testing::write_text(r.folder->outer() / "plan.json", r.plan.dump());
      // The first batch completes and sets the span the kills are spread over.
      if (first > 0)
        r.kill_after = std::chrono::microseconds(std::uniform_int_distribution<long>(0, longest.count())(random));
      batch.push_back(std::move(r));
    }
    // Taken once before the first fork, so the delays of the whole batch count from the same
    // moment and include the time to start the helpers.
    const auto started = std::chrono::steady_clock::now();
    for (Run& r : batch) {
      r.child = ::fork();
      ASSERT_GE(r.child, 0);
      // The child replaces itself with the helper. Should that fail, it leaves with 127 through
      // _exit, without running the parent's clean-up, and the exit status check below reports it.
      if (r.child == 0) {
        std::string helper = testing::helper_program("apply_commit_helper").string();
        std::string plan_file = (r.folder->outer() / "plan.json").string();
        std::string staging = apply_state_dir("apply-staging", r.run_id).string();
        ::execl(helper.c_str(), helper.c_str(), r.folder->root().c_str(), r.run_id.c_str(), staging.c_str(),
                plan_file.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
      }
    }
    if (first > 0) {
      // Sorted by delay because the loop sleeps until each moment in turn. With delays of 900 and
      // 200 in run order, the second kill would come 700 microseconds late.
      std::vector<Run*> by_time;
      for (Run& r : batch)
        by_time.push_back(&r);
      std::sort(by_time.begin(), by_time.end(), [](Run* a, Run* b) { return a->kill_after < b->kill_after; });
      for (Run* r : by_time) {
        // A child may have finished by now. It has not been waited for yet, so its id cannot have
        // passed to another process and the signal has no effect.
        std::this_thread::sleep_until(started + r->kill_after);
        ::kill(r->child, SIGKILL);
      }
    }
    // All of the batch are gone before any is looked at: a live one's
    // temporaries are not leftovers.
    std::vector<int> statuses(batch.size());
    std::vector<std::chrono::microseconds> took(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      ::waitpid(batch[i].child, &statuses[i], 0);
      // Children are collected in batch order, so one that finished early is charged the wait for
      // those before it. The figure is an upper bound, which suits its use as the span for the
      // kills.
      took[i] = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    }
    for (std::size_t b = 0; b < batch.size(); ++b, ++runs) {
      Run& r = batch[b];
      SCOPED_TRACE(r.run_id);
      const int status = statuses[b];
      // A normal exit means the commit finished before its kill, or belongs to the first batch. A
      // killed child does not count as exited, and its folder is checked just the same.
      if (WIFEXITED(status)) {
        ASSERT_EQ(WEXITSTATUS(status), 0);
        longest = std::max(longest, took[b]);
        ++completed;
      }
      // Stays empty when the kill came before the journal was first written. No file may be new in
      // that case, which the check in the loop enforces.
      std::optional<Json> journal;
      if (std::filesystem::exists(journal_path(r.run_id)))
        journal = Json::parse(testing::read_text(journal_path(r.run_id)));
      const auto backups = apply_state_dir("apply-backups", r.run_id);
      int replaced = 0, marked_not_replaced = 0, replaced_not_marked = 0;
      for (int i = 0; i < kFiles; ++i) {
        const Json& entry = r.plan[i];
        std::string rel = entry["rel"];
        std::string now = hex(testing::read_text(*r.folder / rel));
        ASSERT_TRUE(now == entry["sha256Before"] || now == entry["sha256After"]) << rel << " is torn";
        bool is_new = now == entry["sha256After"];
        // Journal entries are in plan order, so the index serves for both. Without a journal a
        // file counts as unmarked.
        bool marked = journal && (*journal)["entries"][i]["applied"] == true;
        replaced += is_new;
        marked_not_replaced += marked && !is_new;
        replaced_not_marked += is_new && !marked;
        // A new file implies two earlier steps, the journal and its own backup. The old content
        // must be recoverable at whatever moment the kill came.
        if (is_new) {
          ASSERT_TRUE(journal) << "a file was replaced before the journal existed";
          EXPECT_EQ(hex(testing::read_text(backups / rel)), entry["sha256Before"]) << rel;
        }
      }
      // The mark is written after the rename, so a marked but old file would mean that the order
      // was broken. The other way round, one file may be new and unmarked; two would mean that a
      // rename went ahead before the previous mark was saved.
      EXPECT_EQ(marked_not_replaced, 0);
      EXPECT_LE(replaced_not_marked, 1);
      lagging += replaced_not_marked;
      untouched += replaced == 0;

      // What the killed commit left half-made is swept by the next session of the run.
      sweep_leftovers(r.run_id);
      // The backup folder may not exist if the kill came early. The error-code forms turn that
      // into an empty loop instead of an exception.
      for (const auto& dir : {journal_path(r.run_id).parent_path(), backups}) {
        std::error_code ec;
        for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
          EXPECT_EQ(it->path().filename().string().find(".tmp."), std::string::npos) << it->path();
      }
    }
  }
  // The spread shows whether the kills landed in useful places: if nearly all runs completed or
  // were untouched, the middle of a commit was hardly exercised.
  std::printf("[ kill test ] %d runs: %d completed, %d killed before any replacement, %d with the journal one file behind\n",
              runs, completed, untouched, lagging);
}

}  // namespace
}  // namespace vellumtide::folder_apply
