/*
 * Checks how a project's states are read from disk, run through a Node validator process and
 * summed up in the project's `_status.md`. Each fixture test builds its own temp workspace, with
 * `_design-systems` next to the project folder. The first tests take the readers one by one: order
 * file, framework, design-system scope and canvas snapshot. The later ones run whole passes
 * through `validate_and_write_status_file` and compare the returned findings with the text on
 * disk. Those passes use small scripts whose verdict the test controls, except the last, which
 * runs the real validator; a fixed clock keeps times in the text exact.
 */
#include "core/checks/state_status.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "core/base/clock.hpp"
#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/base/logging.hpp"
#include "core/checks/agent_docs.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/semaphore.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::state_status {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using convex_client::StateRenderParseError;
using convex_client::StateRenderRuntimeError;
using convex_client::StateRenderStatusRow;
using state_validator::ErrorClass;
using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

// Decides from the state's code: "CRASH" fails the checker, "BAD" is a
// parse finding, "SCOPE" reports the envelope's framework and scope.
constexpr std::string_view kFakeValidator = R"(
let input = '';
process.stdin.on('data', d => input += d);
process.stdin.on('end', () => {
  const env = JSON.parse(input);
  if (env.code.includes('CRASH')) { console.error('checker broke'); process.exit(2); }
  const errors = [];
  if (env.code.includes('BAD')) errors.push({message: 'Unexpected token', line: 2, column: 5, class: 'parse'});
  if (env.code.includes('SCOPE'))
    errors.push({message: `${env.framework}:${env.scope.join(',')}|${env.scopeNamespaces.join(',')}`, line: 1,
                 column: 1, class: 'unresolvedIdentifier'});
  console.log(JSON.stringify({ok: errors.length === 0, errors}));
  process.exitCode = errors.length ? 1 : 0;
});
)";

// Member order matters. `tmpdir`, `workspace` and `project` are initialised from `tmp`, so it has
// to be declared before them, and being destroyed in reverse order they are gone before the
// directory they point into.
struct StateStatusTest : ::testing::Test {
  runtime::Runtime rt{2};
  TempDir tmp;
  ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
  fs::path workspace = tmp / "ws";
  fs::path project = workspace / "proj";
  // This is 2024-05-01T12:00:00Z in milliseconds, the time the expected status texts spell out.
  // Changing one means changing the other.
  FixedClock clock{Clock::WallTime{std::chrono::milliseconds{1714564800000}}};
  // With one permit the checks of a pass take turns. Options hold only a pointer to it, so it has
  // to live as long as the runs do.
  runtime::Semaphore permits{1};

  // No test has to create `states` first: `write_text` is relied on to make the parent folders.
  void order(const std::string& json) { write_text(project / "states" / "_order.json", json); }
  void state(const std::string& file, const std::string& code) { write_text(project / "states" / file, code); }

  // The returned options point at `permits` and `clock` of this fixture, so they must not be kept
  // beyond the test. Leaving `script` out selects the fake validator above, whose answer follows
  // from marker words in the state's code.
  ValidationOptions options(std::string_view script = kFakeValidator) {
    return {.run = {.script_name = "fake-validator", .script_text = script, .permits = &permits}, .clock = &clock};
  }

  // Runs one whole pass over `project` and blocks until it ends, so a test can look at
  // `_status.md` straight after. An error in the pass comes out as an exception.
  std::vector<StateValidationResult> validate(std::optional<RuntimeStatusSnapshot> runtime = std::nullopt,
                                              SyncHealth health = {}) {
    return rt.block_on(validate_and_write_status_file(project, std::move(runtime), health, options()));
  }
};

// Four entries give three states, in the order of the file: "gone" has no state file and drops
// out, while the unknown key `extra` does no harm.
TEST_F(StateStatusTest, ReadsStatesInOrderWithNamesAndEitherExtension) {
  order(R"([{"id":"s1","slug":"hero","name":"Hero"},{"id":"s2","slug":"list","name":""},{"slug":"gone"},)"
        R"({"id":"s4","slug":"vue-only","name":"V","extra":1}])");
  state("hero.jsx", "<Hero/>");
  state("list.jsx", "<List/>");
  state("vue-only.vue", "<template/>");
  // The second argument is the extension tried first, not a filter: `vue-only.vue` is still found
  // when "jsx" is asked for.
  const std::vector<StateOnDisk> states = read_states_on_disk(project, "jsx");
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[0].slug, "hero");
  EXPECT_EQ(states[0].id, "s1");
  EXPECT_EQ(states[0].name, "Hero");
  EXPECT_EQ(states[0].code, "<Hero/>");
  EXPECT_EQ(states[1].name, "list") << "an empty name falls back to the slug";
  EXPECT_EQ(states[2].code, "<template/>") << "a .vue state is read in a React project";

  // And a .jsx state in a Vue project; the primary extension wins when both exist.
  state("hero.vue", "<template>hero</template>");
  // Now `hero` has both files and the asked-for extension decides, giving `hero.vue`. `list`
  // exists only as .jsx and is read from there.
  const std::vector<StateOnDisk> vue = read_states_on_disk(project, "vue");
  ASSERT_EQ(vue.size(), 3u);
  EXPECT_EQ(vue[0].code, "<template>hero</template>");
  EXPECT_EQ(vue[1].code, "<List/>");
}

// A slug becomes part of a path, so it may only be a single plain file name. A slug that breaks
// this is treated like one with no file: logged as missing and left out, while the other states
// are still read.
TEST_F(StateStatusTest, SlugsThatAreNotOneFileNameAreSkipped) {
  fs::create_directories(tmp / "outside");
  write_text(tmp / "outside" / "secret.jsx", "secret");
  write_text(workspace / "escape.jsx", "escape");
  fs::create_directories(project / "states");
  // "link" is a fine file name, so a check of the slug's spelling alone would let it through. The
  // test needs the reader to look at the file itself and refuse a symlink that leads out of
  // `states`.
  fs::create_symlink(tmp / "outside" / "secret.jsx", project / "states" / "link.jsx");
  order(R"([{"slug":""},{"slug":"."},{"slug":".."},{"slug":"../escape"},{"slug":"a/b"},{"slug":"a\\b"},)"
        R"({"slug":"nul\u0000"},{"slug":"link"},{"slug":"ok"}])");
  state("ok.jsx", "<Ok/>");
  logging::ScopedCapture capture;
  const std::vector<StateOnDisk> states = read_states_on_disk(project, "jsx");
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].slug, "ok");
  std::size_t missing = 0;
  for (const std::string& line : capture.messages())
    missing += line.find("[state-status] state file missing ") != std::string::npos;
  // Nine entries, of which only "ok" is read. The other eight each log one line, so none vanishes
  // silently.
  EXPECT_EQ(missing, 8u);
}

// Separates "nothing to do" from "cannot tell". A missing order file and an empty array both give
// no states, but malformed content throws, with the file's path in the message.
TEST_F(StateStatusTest, OrderFileRules) {
  const fs::path path = project / "states" / "_order.json";
  EXPECT_TRUE(read_states_on_disk(project, "jsx").empty()) << "no file";
  order("[]");
  EXPECT_TRUE(read_states_on_disk(project, "jsx").empty());
  // In turn: cut-off JSON, an object where an array belongs, a slug that is not a string, a
  // repeated key, and an element that is not an object. The repeated key is well-formed to many
  // parsers, which would quietly keep one value.
  for (const char* bad : {"{", R"({"slug":"a"})", R"([{"slug":1}])", R"([{"slug":"a","slug":"b"}])", "[1]"}) {
    SCOPED_TRACE(bad);
    order(bad);
    try {
      read_states_on_disk(project, "jsx");
      // Reached only when the read did not throw. The failure is not fatal, so the remaining
      // inputs still get their turn.
      ADD_FAILURE() << "read";
    } catch (const std::exception& e) {
      // `rfind` with position 0 can match only at the very start, so a result of 0 means the chain
      // begins with this prefix. The parser's own wording after it is left open.
      EXPECT_EQ(format_chain(e).rfind("parsing " + path.string() + ": ", 0), 0u) << format_chain(e);
    }
  }
}

// A string value is passed on exactly as written, so "Vue" stays "Vue" and is not folded to "vue".
// Everything else in the table, from a missing file to broken JSON, falls back to "react" without
// an error.
TEST_F(StateStatusTest, FrameworkIsVueOnlyWhenSpelledSo) {
  struct Case {
    std::optional<std::string> file;
    std::string framework;
  };
  const Case cases[] = {
      {std::nullopt, "react"},
      {R"({"framework":"vue"})", "vue"},
      {R"({"framework":"Vue"})", "Vue"},
      {R"({"name":"x"})", "react"},
      {R"({"framework":null})", "react"},
      {R"({"framework":7})", "react"},
      {"not json", "react"},
      {"[]", "react"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.value_or("(none)"));
    // Clears the file of the previous case, so the case without a file really has none. Removing a
    // file that does not exist only returns false.
    fs::remove(project / "project.json");
    if (c.file)
      write_text(project / "project.json", *c.file);
    EXPECT_EQ(read_project_framework(project), c.framework);
  }
}

// The scope is the union over the design-system files and their `additionalModules`, sorted,
// without duplicates or empty names. A file that cannot be used is logged and skipped whole, and
// the good ones still count.
TEST_F(StateStatusTest, WorkspaceScopeFromEveryDesignSystemFile) {
  const fs::path ds = workspace / "_design-systems";
  write_text(ds / "base.yaml",
             "name: Base\nscope: [Button, Card, '']\nscopeNamespace: Icons\n"
             "additionalModules:\n  - scope: [Chart]\n    scopeNamespace: Charts\n  - scopeNamespace: ''\n");
  // The upper-case extension is accepted too. This file adds only Alpha, since Button and Icons
  // are already known from base.yaml.
  write_text(ds / "kit.YAML", "scope:\n  - Button\n  - Alpha\nscopeNamespace: Icons\n");
  write_text(ds / "more.yml", "scope: [Zed]\nadditionalModules: ~\n");
  // Four files that must add nothing at all: broken syntax, a plain string where a list belongs,
  // two documents in one file, and a repeated key. Neither Two nor Docs, and neither A nor B, may
  // show up in the result.
  write_text(ds / "broken.yaml", "scope: [unclosed\n");
  write_text(ds / "wrong.yaml", "scope: Button\n");
  write_text(ds / "two.yaml", "scope: [Two]\n---\nscope: [Docs]\n");
  write_text(ds / "dup.yaml", "scope: [A]\nscope: [B]\n");
  write_text(ds / "_status.md", "scope: [Nope]\n");
  write_text(ds / "kit.exports.txt", "scope: [Nope]\n");
  // For std::filesystem a name that is only a leading dot and letters has no extension, so this
  // file does not count as YAML and is passed over without a log line.
  write_text(ds / ".yaml", "scope: [Hidden]\n");
  // The name matches but reading it fails, which is logged as unreadable and counted apart from
  // the files that were read and did not parse.
  fs::create_directories(ds / "folder.yaml");
  logging::ScopedCapture capture;
  const DesignSystemScope scope = read_workspace_scope(workspace);
  // Button, Card and Chart come from base.yaml, Alpha from kit.YAML and Zed from more.yml, whose
  // null `additionalModules` counts as none.
  EXPECT_EQ(scope.scope, (std::vector<std::string>{"Alpha", "Button", "Card", "Chart", "Zed"}));
  EXPECT_EQ(scope.scope_namespaces, (std::vector<std::string>{"Charts", "Icons"}));
  std::size_t unparseable = 0, unreadable = 0;
  for (const std::string& line : capture.messages()) {
    unparseable += line.find("[state-status] skip unparseable DS yaml ") != std::string::npos;
    unreadable += line.find("[state-status] skip unreadable DS yaml ") != std::string::npos;
  }
  EXPECT_EQ(unparseable, 4u);  // broken, wrong, two, dup
  EXPECT_EQ(unreadable, 1u);   // the folder

  // A workspace without the folder has an empty scope; that is not an error.
  EXPECT_EQ(read_workspace_scope(tmp / "nowhere"), DesignSystemScope{});
}

TEST_F(StateStatusTest, AliasesCannotBlowUpTheScope) {
  // 200 modules naming one list: 400 entries from a few hundred bytes.
  std::string yaml = "scope: &b [A, B]\nadditionalModules:\n";
  for (int i = 0; i < 200; ++i)
    yaml += "  - scope: *b\n";
  write_text(workspace / "_design-systems" / "kit.yaml", yaml);
  // With the default limits the file is accepted, and its hundreds of repeated entries collapse to
  // two names.
  EXPECT_EQ(read_workspace_scope(workspace).scope, (std::vector<std::string>{"A", "B"}));
  ReadLimits tight;
  // The budget counts entries before duplicates are removed. Counted afterwards there would be
  // just two, far below 100, and the file would pass.
  tight.max_scope_entries = 100;
  EXPECT_TRUE(read_workspace_scope(workspace, tight).scope.empty()) << "past the budget the file is skipped";
}

// Age is measured from the report to the snapshot's fetch time, not to the present, so no clock is
// needed here. An empty result means nothing is known about the state; a default `RuntimeStatus`
// means it is fresh and has no error.
TEST(RuntimeStatus, FoldsTheCanvasRowOfTheState) {
  const double fetched = 1'000'000;
  const StateRenderRuntimeError runtime_error{.message = "boom", .hint_title = "t", .hint_suggestion = "s",
                                             .offending_component = "Card"};
  const StateRenderParseError parse_error{.message = "bad", .line = 3.9, .column = -2};
  struct Case {
    const char* why;
    std::vector<StateRenderStatusRow> rows;
    bool presence;
    std::optional<RuntimeStatus> expected;
  };
  // Ages are whole seconds rounded down, so 2,500 ms gives 2. Stale starts beyond 60 s: 60,000 ms
  // is still fresh and 61,000 ms is not. A report later than the fetch gives 0 instead of a
  // negative age.
  const Case cases[] = {
      {"61 s old is stale", {{.state_id = "s1", .reported_at = fetched - 61'000}}, false,
       RuntimeStatus{.age_secs = 61, .stale = true}},
      {"60 s old is not", {{.state_id = "s1", .reported_at = fetched - 60'000}}, false, RuntimeStatus{.age_secs = 60}},
      {"a report after the fetch is 0 s old", {{.state_id = "s1", .reported_at = fetched + 5'000}}, false,
       RuntimeStatus{}},
      {"the runtime error wins over the parse error",
       {{.state_id = "s1", .parse_error = parse_error, .runtime_error = runtime_error, .reported_at = fetched - 2'500}},
       false,
       RuntimeStatus{.error = state_validator::StateError{.message = "boom", .identifier = "Card", .hint_title = "t",
                                                          .hint_suggestion = "s", .error_class = ErrorClass::Runtime},
                     .age_secs = 2}},
      {"a parse error with its position clamped",
       {{.state_id = "other"}, {.state_id = "s1", .parse_error = parse_error, .reported_at = fetched}},
       false,
       RuntimeStatus{.error = state_validator::StateError{.message = "bad", .line = 3, .column = 0,
                                                          .error_class = ErrorClass::Parse}}},
      {"no row, a canvas open", {{.state_id = "other"}}, true, RuntimeStatus{}},
      {"no row, no canvas", {{.state_id = "other"}}, false, std::nullopt},
      {"ids compare byte for byte", {{.state_id = "S1"}}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const RuntimeStatusSnapshot snapshot{.rows = c.rows, .fetched_at_ms = fetched, .has_fresh_presence = c.presence};
    EXPECT_EQ(build_runtime_status("s1", snapshot), c.expected);
  }
  EXPECT_EQ(build_runtime_status("s1", std::nullopt), std::nullopt);
}

// One pass over four states that end as OK, FAIL, UNCHECKED and FAIL. The returned results carry
// just the first finding of a state, while the status file tells how many there are and why a
// check could not run.
TEST_F(StateStatusTest, WritesTheStatusFileAndReturnsFirstFindings) {
  write_text(project / "project.json", R"({"framework":"react"})");
  // The scope is listed out of order on purpose. The "scoped" state echoes it back as
  // `Button,Card`, which shows that the sorted workspace scope reaches the checker.
  write_text(workspace / "_design-systems" / "kit.yaml", "scope: [Card, Button]\nscopeNamespace: Icons\n");
  order(R"([{"id":"s1","slug":"hero","name":"Hero"},{"id":"s2","slug":"broken","name":"Broken"},)"
        R"({"id":"s3","slug":"crash","name":"Crash"},{"id":"s4","slug":"scoped","name":"Scoped"}])");
  state("hero.jsx", "<Hero/>");
  // Both markers match, so the checker reports two findings with the parse one first. The result
  // keeps that one, and the file says "2 issues".
  state("broken.jsx", "<div>BAD SCOPE");
  // Makes the checker exit with 2. In the results this state looks the same as a passing one; only
  // the status file shows that it was not checked.
  state("crash.jsx", "CRASH");
  state("scoped.jsx", "SCOPE");
  // The report is 3,000 ms older than the fetch, hence "3s ago" for Hero. The other states have no
  // canvas row.
  const RuntimeStatusSnapshot snapshot{
      .rows = {{.state_id = "s1", .reported_at = 1714564800000 - 3'000}}, .fetched_at_ms = 1714564800000};

  const std::vector<StateValidationResult> results = validate(snapshot, {.push_failures = 1});
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].state_id, "s1");
  EXPECT_EQ(results[0].slug, "hero");
  EXPECT_FALSE(results[0].parse_error.has_value());
  ASSERT_TRUE(results[1].parse_error.has_value());
  EXPECT_EQ(results[1].parse_error->message, "Unexpected token") << "the first finding, whatever its class";
  EXPECT_EQ(results[1].parse_error->line, 2);
  EXPECT_EQ(results[1].parse_error->column, 5);
  EXPECT_FALSE(results[2].parse_error.has_value()) << "a check that could not run reports nothing";
  ASSERT_TRUE(results[3].parse_error.has_value());
  EXPECT_EQ(results[3].parse_error->message, "react:Button,Card|Icons");

  const std::string text = read_text(project / "_status.md");
  EXPECT_TRUE(text.starts_with(agent_docs::kGeneratedHeader));
  EXPECT_NE(text.find("**Sync degraded** — 1 consecutive"), std::string::npos);
  EXPECT_NE(text.find("## Hero  (`states/hero.jsx`)\n\nStatus: **OK** — static checked at 2024-05-01T12:00:00Z; "
                      "runtime fresh from canvas (3s ago).\n"),
            std::string::npos);
  EXPECT_NE(text.find("## Broken  (`states/broken.jsx`)\n\nStatus: **FAIL** — 2 issues.\n"), std::string::npos);
  EXPECT_NE(text.find("## Crash  (`states/crash.jsx`)\n\nStatus: **UNCHECKED** — static check infra error: "
                      "state-validator reported infra failure (exit 2): checker broke;.\n"),
            std::string::npos);

  // The same pass again changes nothing on disk.
  const auto old_time = fs::file_time_type::clock::now() - 1h;
  // Sets the file an hour back, so a rewrite would show as a newer time. The fixed clock and the
  // same snapshot produce the same text, and an unchanged time shows the write was skipped.
  fs::last_write_time(project / "_status.md", old_time);
  validate(snapshot, {.push_failures = 1});
  EXPECT_EQ(fs::last_write_time(project / "_status.md"), old_time);
}

// With no states to check, the pass returns early and leaves even a hand-written `_status.md` as
// it is. No order file, an empty one, and one naming only absent states all count as that.
TEST_F(StateStatusTest, NoStatesLeavesTheStatusFileAlone) {
  write_text(project / "_status.md", "mine\n");
  EXPECT_TRUE(validate().empty()) << "no order file";
  order("[]");
  EXPECT_TRUE(validate().empty());
  order(R"([{"slug":"gone"}])");
  EXPECT_TRUE(validate().empty()) << "no state file";
  EXPECT_EQ(read_text(project / "_status.md"), "mine\n");

  // An unreadable order file is an error, not an empty project, so the pass throws. The status
  // file must stay untouched here too.
  order("{");
  EXPECT_THROW(validate(), Error);
  EXPECT_EQ(read_text(project / "_status.md"), "mine\n");
}

TEST_F(StateStatusTest, AFailedWriteFailsThePass) {
  order(R"([{"slug":"hero"}])");
  state("hero.jsx", "<Hero/>");
  // A folder in the place of the status file makes the write fail after the checks have succeeded.
  // The caller then gets the error, naming the path, and no results.
  fs::create_directories(project / "_status.md");
  try {
    validate();
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_EQ(format_chain(e).rfind("writing " + (project / "_status.md").string() + ": ", 0), 0u) << format_chain(e);
  }
}

// Two projects at once share the process-wide cap: with one permit their
// validator processes never overlap (each holds a lock folder for a while
// and reports finding it taken). With two, a pair of them meets at a
// barrier, which shows the two projects do run side by side.
int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so the port is 0, which asks the kernel to pick a free one. `getsockname` then reads
  // back which it chose.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST_F(StateStatusTest, OnePermitMeansOneProcessAtATime) {
  // The checkers write no files: a loopback port they listen on is the lock
  // and the meeting point.
  const std::string port = std::to_string(free_loopback_port());
  // The first process holds the port for 150 ms. One that starts meanwhile cannot listen on it and
  // reports an "overlap" finding, so any overlap turns up as a parse error in the results.
  const std::string lock_script =
      "import net from 'node:net';\nconst server = net.createServer();\nlet overlap = false;\n"
      "server.on('error', () => { overlap = true; report(); });\n"
      "server.listen(" + port + ", '127.0.0.1', () => setTimeout(() => server.close(report), 150));\n"
      "function report() {\n  console.log(JSON.stringify({ok: !overlap, errors: overlap ? [{message: 'overlap', "
      "line: 1, column: 1, class: 'parse'}] : []}));\n}\n";
  // The first process listens and waits up to 3 seconds. A second one fails to listen, connects
  // instead, and both report "met". A process that waits in vain reports no findings, so it adds
  // nothing to the count.
  const std::string barrier_script =
      "import net from 'node:net';\nconst done = (met) => { console.log(JSON.stringify({ok: !met, errors: met ? "
      "[{message: 'met', line: 1, column: 1, class: 'parse'}] : []})); process.exit(0); };\n"
      "const server = net.createServer((socket) => { socket.end(); done(true); });\n"
      "server.on('error', () => net.connect(" + port + ", '127.0.0.1', () => done(true)).on('error', () => done(false)));\n"
      "server.listen(" + port + ", '127.0.0.1', () => setTimeout(() => done(false), 3000));\n";
  const fs::path other = workspace / "other";
  for (const fs::path& dir : {project, other}) {
    write_text(dir / "states" / "_order.json", R"([{"id":"a","slug":"a"},{"id":"b","slug":"b"},{"id":"c","slug":"c"}])");
    for (const char* slug : {"a", "b", "c"})
      write_text(dir / "states" / (std::string(slug) + ".jsx"), "<div/>");
  }
  // The number of states whose run reported the other project's.
  auto together = [&](std::size_t permit_count, std::string_view script) {
    // Replaces the fixture's semaphore, so each call starts with its own number of permits. It
    // outlives both passes, because `block_on` returns only when they are done.
    runtime::Semaphore shared(permit_count);
    ValidationOptions opts = options(script);
    opts.run.permits = &shared;
    using namespace boost::asio::experimental::awaitable_operators;
    // The `&&` comes from asio's awaitable operators. It starts both passes, waits for both and
    // hands back their two result lists.
    auto [first, second] = rt.block_on(validate_and_write_status_file(project, std::nullopt, {}, opts) &&
                                       validate_and_write_status_file(other, std::nullopt, {}, opts));
    std::size_t count = 0;
    for (const auto* results : {&first, &second}) {
      EXPECT_EQ(results->size(), 3u);
      for (const StateValidationResult& result : *results)
        count += result.parse_error.has_value();
    }
    // Once both passes have ended, the permits they took must all be back.
    EXPECT_EQ(shared.available(), permit_count);
    return count;
  };
  EXPECT_EQ(together(1, lock_script), 0u);
  // Only "more than none" is asked for, since which checks happen to run at the same moment
  // depends on scheduling.
  EXPECT_GT(together(2, barrier_script), 0u);
}

// The real embedded validator over a small project.
TEST_F(StateStatusTest, EmbeddedValidatorOverAThreeStateProject) {
  // Button is the single name in scope, so `<Button>` resolves, and `<Buton>` is both reported and
  // close enough to get the hint.
  write_text(workspace / "_design-systems" / "kit.yaml", "scope: [Button]\n");
  order(R"([{"id":"s1","slug":"clean","name":"Clean"},{"id":"s2","slug":"banned","name":"Banned"},)"
        R"({"id":"s3","slug":"typo","name":"Typo"}])");
  state("clean.jsx", "<Button>Go</Button>\n");
  state("banned.jsx", "<div>{fetch(\"/x\")}</div>\n");
  state("typo.jsx", "<div>\n  <Buton />\n</div>\n");
  // Only the clock is set. The script and its limits keep their defaults, which is what brings in
  // the embedded validator.
  ValidationOptions real;
  real.clock = &clock;
  const std::vector<StateValidationResult> results =
      rt.block_on(validate_and_write_status_file(project, std::nullopt, {}, real));
  ASSERT_EQ(results.size(), 3u);
  EXPECT_FALSE(results[0].parse_error.has_value());
  ASSERT_TRUE(results[1].parse_error.has_value());
  EXPECT_NE(results[1].parse_error->message.find("`fetch` is not allowed"), std::string::npos);
  ASSERT_TRUE(results[2].parse_error.has_value());
  EXPECT_EQ(results[2].parse_error->message, "<Buton> is not in scope");
  EXPECT_EQ(results[2].parse_error->line, 2);

  const std::string text = read_text(project / "_status.md");
  // No canvas snapshot was given, so the text ends after the check time with no part about the
  // runtime.
  EXPECT_NE(text.find("## Clean  (`states/clean.jsx`)\n\nStatus: **OK** — static checked at 2024-05-01T12:00:00Z;.\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("## Banned  (`states/banned.jsx`)\n\nStatus: **FAIL** — 1 issue.\n\n### banned-identifier — line 1:"),
            std::string::npos)
      << text;
  // Positions count from 1: the tag is on the second line after two spaces, hence 2:3.
  EXPECT_NE(text.find("### unresolved-identifier — line 2:3  (static check (local build))\n```\n<Buton> is not in "
                      "scope\n```\n**Hint:** Did you mean `Button`?\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace vellumtide::state_status
