/*
 * Checks a single run of the state validator process: the JSON envelope it gets on standard input,
 * the report taken from its last non-blank output line, and the error text when the run itself
 * goes wrong. Small inline Node scripts stand in for the validator. In the fixture, `run` hands
 * back the findings of a run that worked and `failure` the error chain of one that threw. The
 * final tests pass text straight to `read_report_line`, with no process involved.
 */
#include "core/checks/state_validator.hpp"

#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/node/embedded_node.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/semaphore.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::state_validator {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

// The smallest passing report, for cases where something other than the findings is being tested.
constexpr std::string_view kCleanReport = R"(console.log(JSON.stringify({ok: true, errors: []}));)";

// There is a single permit so that a run which fails to give it back is noticed: `available()`
// would then be 0 instead of 1. As in any fixture here, `tmp` has to come before the `TMPDIR`
// override that uses it.
struct StateValidatorTest : ::testing::Test {
  runtime::Runtime rt{2};
  TempDir tmp;
  ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
  runtime::Semaphore permits{1};

  RunOptions options(std::string_view script, std::chrono::milliseconds deadline = 5s) {
    return {.script_name = "fake-validator", .script_text = script, .deadline = deadline, .permits = &permits};
  }

  // Returns the findings. If the run itself fails, the exception is let through and fails the
  // test.
  std::vector<StateError> run(std::string_view script, std::string code = "<div/>",
                              DesignSystemScope scope = {}, bool vue = false) {
    return rt.block_on(run_validator(std::move(code), std::move(scope), vue, options(script)));
  }

  // The whole error chain of a run that must fail.
  std::string failure(std::string_view script, std::chrono::milliseconds deadline = 5s) {
    try {
      rt.block_on(run_validator("<div/>", {}, false, options(script, deadline)));
    } catch (const std::exception& e) {
      return format_chain(e);
    }
    // Matches none of the expected texts, so a run that unexpectedly succeeds fails at the
    // caller's comparison.
    return "(no failure)";
  }
};

TEST_F(StateValidatorTest, ReadsTheLastNonBlankLineAsTheReport) {
  // The second finding has a null `hintSuggestion`, which must read the same as an absent one, and
  // an unknown key `extra`, which must be ignored.
  const std::string findings =
      R"({"ok":false,"errors":[{"message":"Unexpected token","line":1,"column":12,"class":"parse"},)"
      R"({"message":"<Buton> is not in scope","identifier":"Buton","hintTitle":"Did you mean `Button`?",)"
      R"("hintSuggestion":null,"line":2,"column":4,"class":"unresolvedIdentifier","extra":[1]}]})";
  struct Case {
    const char* why;
    std::string script;
  };
  // `dump()` turns the report into a quoted JavaScript string literal. The first case surrounds it
  // with noise and a trailing carriage return, and exits with 1, which is normal when there are
  // findings. The second kills itself from the write callback, after the output has been handed
  // over: a complete report counts even if the process then dies.
  const Case cases[] = {
      {"log lines before, blank lines after, exit 1",
       "console.log('loading'); console.log('{not json'); process.stdout.write(" + nlohmann::json(findings).dump() +
           " + '\\r\\n \\n\\t\\n'); process.exitCode = 1;"},
      {"killed by a signal after the report",
       "process.stdout.write(" + nlohmann::json(findings + "\n").dump() +
           ", () => process.kill(process.pid, 'SIGKILL'));"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::vector<StateError> errors = run(c.script);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], (StateError{.message = "Unexpected token", .line = 1, .column = 12,
                                     .error_class = ErrorClass::Parse}));
    EXPECT_EQ(errors[1], (StateError{.message = "<Buton> is not in scope",
                                     .identifier = "Buton",
                                     .hint_title = "Did you mean `Button`?",
                                     .line = 2,
                                     .column = 4,
                                     .error_class = ErrorClass::UnresolvedIdentifier}));
  }
  EXPECT_TRUE(run(std::string(kCleanReport)).empty());
}

TEST_F(StateValidatorTest, SendsTheEnvelopeOnStandardInput) {
  // The script hands its input back as the message of one finding.
  const std::string echo =
      "let input = ''; process.stdin.on('data', d => input += d); process.stdin.on('end', () => "
      "console.log(JSON.stringify({ok: false, errors: [{message: JSON.stringify([process.argv.slice(2), input]), "
      "line: 1, column: 1, class: 'parse'}]})));";
  // The code holds a non-ASCII letter and a quote, so the test sees that the letter travels as
  // plain UTF-8 and the quote is escaped.
  const std::vector<StateError> errors =
      run(echo, "<Button>é\"</Button>", {.scope = {"Button", "Card"}, .scope_namespaces = {"Icons"}}, true);
  ASSERT_EQ(errors.size(), 1u);
  // The message is itself JSON, holding the arguments and the raw input text. The last argument of
  // `dump` turns ASCII escaping off, because `JSON.stringify` leaves é as it is.
  EXPECT_EQ(errors[0].message,
            nlohmann::json::array({nlohmann::json::array({"--stdin-json"}),
                                   R"({"code":"<Button>é\"</Button>","framework":"vue","scope":["Button","Card"],)"
                                   R"("scopeNamespaces":["Icons"]})"})
                .dump(-1, ' ', false));
  // An empty scope is sent as empty arrays; the keys are not left out.
  EXPECT_EQ(stdin_envelope("x", {}, false), R"({"code":"x","framework":"react","scope":[],"scopeNamespaces":[]})");
}

// Covers runs that yield no usable report, as opposed to reports with findings. They must throw,
// with text that tells the causes apart.
TEST_F(StateValidatorTest, FailuresOfTheCheckItself) {
  const std::string long_line(1000, 'x');
  struct Case {
    const char* why;
    std::string script;
    std::string expected;  // the whole chain, or its start when `prefix`
    bool prefix = false;
    std::chrono::milliseconds deadline = 5s;
  };
  // Exit code 2 is decisive, so even a valid report is dropped and the trimmed stderr becomes the
  // reason. Without any output the stderr is quoted untrimmed, its newline shown as an escape.
  // Output that does not parse is quoted up to 400 characters, so 1,000 x's appear as 400.
  const Case cases[] = {
      {"hangs past the deadline", "setInterval(() => {}, 1000);", "state-validator exceeded 0.5s deadline", false,
       500ms},
      {"exit 2 wins over a valid report",
       std::string(kCleanReport) + " console.error('  \\n  cannot load parser\\n\\t'); process.exitCode = 2;",
       "state-validator reported infra failure (exit 2): cannot load parser"},
      {"nothing on stdout", "console.error(' note ');",
       "state-validator produced no stdout (exit Some(0), stderr= note \\n)"},
      {"only blank lines on stdout, exit 1", "console.log(' \\t\\n'); process.exitCode = 1;",
       "state-validator produced no stdout (exit Some(1), stderr=)"},
      {"killed by a signal", "process.kill(process.pid, 'SIGKILL');",
       "state-validator was killed by signal 9 (SIGKILL) before it reported"},
      {"stdout not UTF-8", "process.stdout.write(Buffer.from([0x7b, 0xff, 0x0a]));",
       "state-validator stdout was not utf-8"},
      {"not JSON, quoted to 400 characters", "console.log('x'.repeat(1000));",
       "parsing state-validator stdout as JSON: " + long_line.substr(0, 400) + ": ", true},
      {"a class outside the four",
       R"(console.log(JSON.stringify({ok: false, errors: [{message: 'm', line: 1, column: 1, class: 'warning'}]}));)",
       R"(parsing state-validator stdout as JSON: {"ok":false,"errors":[{"message":"m","line":1,"column":1,"class":"warning"}]}: )",
       true},
      {"a required field missing",
       R"(console.log(JSON.stringify({ok: false, errors: [{message: 'm', column: 1, class: 'parse'}]}));)",
       "missing field `line`", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string text = failure(c.script, c.deadline);
    // Texts starting with "parsing" must open the chain. "missing field `line`" stands behind the
    // quoted output, so it is searched for anywhere.
    if (c.prefix && c.expected.starts_with("parsing"))
      EXPECT_EQ(text.substr(0, c.expected.size()), c.expected);
    else if (c.prefix)
      EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    else
      EXPECT_EQ(text, c.expected);
    EXPECT_EQ(permits.available(), 1u) << "the permit comes back";
  }
}

TEST_F(StateValidatorTest, NodeMissingFromThePath) {
  // The folder holds no `node`, so the process cannot be started. The override lasts until the end
  // of the test.
  ScopedEnv path("PATH", tmp.path().string());
  // The expected error quotes the script's path, so the same name and text have to give the same
  // path here as in the run.
  const std::string script = embedded_node::bundle_tmp_path("fake-validator", kCleanReport).string();
  EXPECT_EQ(failure(kCleanReport), "spawning `node " + script + "`: No such file or directory (os error 2)");
  EXPECT_EQ(permits.available(), 1u);
}

TEST(StateValidatorReport, ReaderRules) {
  struct Case {
    std::string_view line;
    std::string_view error;  // empty: reads
  };
  // Keys may come in any order and unknown ones are ignored, but required ones must be there
  // exactly once. `ok` is not compared with `errors`: false with no findings still reads. A line
  // number must fit 32 unsigned bits, so -1 and 4294967296, one past the largest value, are both
  // refused.
  const Case cases[] = {
      {R"({"ok":true,"errors":[]})", ""},
      {R"({"errors":[],"ok":false,"note":"extra keys are fine"})", ""},
      {R"({"ok":true})", "missing field `errors`"},
      {R"({"errors":[]})", "missing field `ok`"},
      {R"({"ok":true,"errors":[],"ok":false})", "duplicate"},
      {R"({"ok":true,"errors":[{"message":"m","line":-1,"column":1,"class":"parse"}]})", "line"},
      {R"({"ok":true,"errors":[{"message":"m","line":4294967296,"column":1,"class":"parse"}]})", "line"},
      {R"({"ok":true,"errors":[{"message":"m","line":1,"column":1}]})", "missing field `class`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    if (c.error.empty()) {
      EXPECT_NO_THROW(read_report_line(c.line));
      continue;
    }
    try {
      read_report_line(c.line);
      ADD_FAILURE() << "read";
    } catch (const std::exception& e) {
      EXPECT_NE(format_chain(e).find(c.error), std::string::npos) << format_chain(e);
    }
  }
}

// A finding of a long line quotes its head only.
TEST(StateValidatorReport, AMessageIsCapped) {
  const std::string line = R"({"ok":false,"errors":[{"message":")" + std::string(100'000, 'x') +
                           R"(","line":1,"column":1,"class":"parse"}]})";
  const std::vector<StateError> errors = read_report_line(line);
  ASSERT_EQ(errors.size(), 1u);
  // The first 4,096 bytes are kept, and the note gives the full length of the original, 100,000,
  // not the number cut off.
  EXPECT_EQ(errors[0].message, std::string(4096, 'x') + "\u2026 (100000 bytes)");
}

}  // namespace
}  // namespace vellumtide::state_validator
