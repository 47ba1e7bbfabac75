/*
 * Checks the validator run for design-system YAML: how Node is started, how its output becomes an
 * `Outcome`, and how a result is shown or stored. An `Outcome` holds either a `ValidationResult`
 * or an `InfraFailure`, so a run that went wrong is a value to inspect and not an exception.
 * Process tests go through `validate_with`, which uses the script it is given and an empty loader;
 * one later test runs the embedded scripts instead. The last test builds results by hand and needs
 * no process.
 */
#include "core/checks/validator.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime/runtime.hpp"
#include "tests/support/fake_checker.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::validator {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A loader without hooks: the fake scripts need none.
constexpr std::string_view kNoLoader = "export {};\n";

using testing::fake_checker;

// `TMPDIR` points into the test's own folder, because the script and the loader are written there
// before Node starts, and tests match on their paths.
struct ValidatorTest : ::testing::Test {
  runtime::Runtime rt{2};
  testing::TempDir tmp;
  testing::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};

  // `skip` reaches the script as `skipBundleFetch` in the envelope. The generous default deadline
  // keeps a slow Node start from looking like a hang; the deadline test passes a short one.
  Outcome validate_with(std::string script, std::string yaml = "name: x\n", bool skip = true,
                        std::chrono::milliseconds deadline = 30s) {
    Options options;
    options.script_text = std::move(script);
    options.loader_text = std::string(kNoLoader);
    options.deadline = deadline;
    return rt.block_on(validate(std::move(yaml), skip, std::move(options)));
  }
};

// For a run that did validate it returns a text no test expects, so a wrong outcome fails the
// comparison with a readable message. It also serves as the explanation printed by the assertions.
std::string failure_text(const Outcome& outcome) {
  if (const auto* infra = std::get_if<InfraFailure>(&outcome))
    return infra->text;
  return "(validated)";
}

TEST_F(ValidatorTest, StartsNodeWithTheLoaderTheEnvelopeAndNoSecrets) {
  // Puts a token in the parent's environment, so a child that simply inherited everything would
  // fail the check of names at the end.
  testing::ScopedEnv token("VELLUMTIDE_TOKEN", "tok-do-not-leak");
  // The script saves what it saw to a file, because its standard output is reserved for the
  // report.
  const Outcome outcome = validate_with(fake_checker(R"(
      writeFileSync(process.env.TMPDIR + '/seen.json', JSON.stringify({
        execArgv: process.execArgv, argv: process.argv.slice(1), input, env: Object.keys(process.env).sort() }));
      console.log('{"ok":true,"phase":"none","errors":[]}');)"),
                                        "a: \"é\"\n", false);
  ASSERT_TRUE(std::holds_alternative<ValidationResult>(outcome)) << failure_text(outcome);
  const auto seen = nlohmann::json::parse(testing::read_text(tmp / "seen.json"));
  // Exactly two options go to Node itself, the loader and the silencing of the warning that using
  // it causes. The script path and `--stdin-json` come after them as ordinary arguments.
  ASSERT_EQ(seen["execArgv"].size(), 2u);
  const std::string first = seen["execArgv"][0];
  ASSERT_TRUE(first.starts_with("--experimental-loader=" + tmp.path().string() + "/vellumtide-validator-loader-"))
      << first;
  EXPECT_TRUE(first.ends_with(".mjs"));
  EXPECT_EQ(seen["execArgv"][1], "--no-warnings=ExperimentalWarning");
  ASSERT_EQ(seen["argv"].size(), 2u);
  EXPECT_TRUE(seen["argv"][0].get<std::string>().starts_with(tmp.path().string() + "/vellumtide-validator-"));
  EXPECT_EQ(seen["argv"][1], "--stdin-json");
  // The `false` is the third argument of the call above. The quotes and the newline of the YAML
  // are escaped, and é is sent as plain UTF-8.
  EXPECT_EQ(seen["input"], "{\"skipBundleFetch\":false,\"yaml\":\"a: \\\"é\\\"\\n\"}");
  // This is a list of allowed names: a further variable fails the test, but one of the four may be
  // absent.
  for (const auto& name : seen["env"])
    EXPECT_TRUE(name == "PATH" || name == "HOME" || name == "TMPDIR" || name == "LANG") << name;
}

// The verdict is the report's `ok`, not the exit code: `ok` false with exit 0 is a failure, and
// `ok` true with exit 1 is a pass. Both still count as runs that worked.
TEST_F(ValidatorTest, TheLastNonBlankLineIsTheReportAndDecides) {
  struct {
    std::string body, why;
    bool ok;
  } cases[] = {
      {R"(console.log('{"ok":false,"phase":"yaml","errors":[{"path":"a","message":"m"}]}'); process.exitCode = 1;)",
       "exit 1, failed", false},
      {R"(console.log('{"ok":false,"phase":"yaml","errors":[]}');)", "exit 0 does not make it pass", false},
      {R"(console.log('{"ok":true,"phase":"none","errors":[]}'); process.exitCode = 1;)", "nor exit 1 fail it", true},
      {R"(console.log('log line'); console.log('{"ok":true,"phase":"none","errors":[],"meta":null}\r\n\n  \n');)",
       "lines before, blank lines after, meta null", true},
      {R"(console.log('{"ok":true,"phase":"none","errors":[],"warnings":[{"path":"","message":"w"}],)"
       R"("meta":{"validatorVersion":"2.0.0","durationMs":3.5,"yamlBytes":7}}');)",
       "warnings and a whole meta", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const Outcome outcome = validate_with(fake_checker(c.body));
    ASSERT_TRUE(std::holds_alternative<ValidationResult>(outcome)) << failure_text(outcome);
    EXPECT_EQ(std::get<ValidationResult>(outcome).ok, c.ok);
  }
}

TEST_F(ValidatorTest, EveryFailureOfTheRunIsAnInfraFailureWithItsText) {
  const std::string long_line(10000, 'x');
  // Each text is compared in full, as it is what a user gets to see. For a bad report it quotes
  // the line and then the way to the fault, such as field `errors`, element 0, missing field
  // `message`. An incomplete `meta` spoils the report, although a null one is accepted above.
  struct {
    std::string body, expected, why;
  } cases[] = {
      {R"(console.log('{"ok":true,"phase":"none","errors":[]}'); process.stderr.write(' \n boom \n'); process.exitCode = 2;)",
       "validator reported infra failure (exit 2): boom", "exit 2 with a valid report"},
      {"", "validator produced no stdout (exit Some(0), stderr=)", "nothing printed"},
      {"process.kill(process.pid, 'SIGKILL');", "validator was killed by signal 9 (SIGKILL) before it reported", "a signal"},
      {"process.stdout.write(Buffer.from([0xff, 0x7b, 0x7d, 0x0a]));", "validator stdout was not utf-8", "not UTF-8"},
      {R"(console.log('{"ok":true,"phase":"none","errors":[],"meta":{"validatorVersion":"2.0.0","durationMs":1}}');)",
       "parsing validator stdout as JSON: "
       R"({"ok":true,"phase":"none","errors":[],"meta":{"validatorVersion":"2.0.0","durationMs":1}}: )"
       "field `meta`: missing field `yamlBytes`",
       "meta without yamlBytes"},
      {R"(console.log('{"ok":true,"errors":[]}');)",
       R"(parsing validator stdout as JSON: {"ok":true,"errors":[]}: missing field `phase`)", "phase missing"},
      {R"(console.log('{"ok":false,"phase":"yaml","errors":[{"path":"a"}]}');)",
       R"(parsing validator stdout as JSON: {"ok":false,"phase":"yaml","errors":[{"path":"a"}]}: field `errors`: )"
       "element 0: missing field `message`",
       "an error without message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(failure_text(validate_with(fake_checker(c.body))), c.expected);
  }

  // Of 10,000 characters only the first 400 are quoted. The bound on the total makes sure the
  // parser's own message does not bring the rest back.
  const std::string text = failure_text(validate_with(fake_checker("console.log('" + long_line + "');")));
  EXPECT_TRUE(text.starts_with("parsing validator stdout as JSON: " + long_line.substr(0, 400) + ": ")) << text;
  EXPECT_LT(text.size(), 1000u);
}

TEST_F(ValidatorTest, AHungValidatorIsKilledAtItsDeadline) {
  // The timer keeps Node alive and nothing is ever printed, so only the deadline can end the run.
  // The 1500 ms show up in the message as 1.5s.
  const Outcome outcome = validate_with("setInterval(() => {}, 1000);", "name: x\n", true, 1500ms);
  EXPECT_EQ(failure_text(outcome), "validator exceeded 1.5s deadline — esm.sh slow or node hung");
}

TEST_F(ValidatorTest, ANodeThatCannotStartIsAnInfraFailure) {
  Options options;
  // No such program is on the path, so starting it fails. The files are named before that, which
  // is why the error can quote the script's path.
  options.program = "vellumtide-no-such-node";
  options.script_text = "x";
  options.loader_text = "y";
  const Outcome outcome = rt.block_on(validate("a: 1\n", true, options));
  const std::string text = failure_text(outcome);
  // The middle of the script's file name is not predicted here, so the text is checked from both
  // ends.
  EXPECT_TRUE(text.starts_with("spawning `vellumtide-no-such-node " + tmp.path().string() + "/vellumtide-validator-"))
      << text;
  EXPECT_TRUE(text.ends_with(".mjs`: No such file or directory (os error 2)")) << text;
}

TEST_F(ValidatorTest, TheEmbeddedScriptsCheckAStarterDocument) {
  const std::string yaml =
      "name: Starter\n"
      "source:\n  npm: \"@acme/ui\"\n  version: 2.4.1\n"
      "scope: [Button, Card, \"Input as TextField\"]\n"
      "tokens:\n  colors:\n    primary: \"#2563eb\"\n    brand: var(--color-brand)\n"
      "components:\n"
      "  - label: Button\n    tagName: Button\n    category: Actions\n    snippet: <Button>Click</Button>\n"
      "    props:\n      - { name: variant, type: string, label: Variant, options: [{ label: Solid, value: solid }] }\n";
  // Without options the call uses the embedded script and loader.
  Outcome outcome = rt.block_on(validate(yaml, true));
  ASSERT_TRUE(std::holds_alternative<ValidationResult>(outcome)) << failure_text(outcome);
  const auto& result = std::get<ValidationResult>(outcome);
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.phase, "none");
  // The `var(...)` colour brings a warning but no failure: `ok` stays true and the summary does
  // not mention it.
  ASSERT_EQ(result.warnings.size(), 1u);
  EXPECT_EQ(result.warnings[0].path, "tokens.colors.brand");
  EXPECT_EQ(result.human_summary(), "Validation passed.");

  // Reuses `outcome` for a document that has `npm` without `version`. The error names the path of
  // the absent field, not of its parent.
  outcome = rt.block_on(validate("source: { npm: x }\n", true));
  ASSERT_TRUE(std::holds_alternative<ValidationResult>(outcome)) << failure_text(outcome);
  EXPECT_EQ(std::get<ValidationResult>(outcome).human_summary(),
            "Validation failed (phase: yaml).\n  - source.version: `version` is required when `npm` is set\n");
}

TEST(ValidationResult, StatusAndSummary) {
  using Error = ValidationErrorJson;
  // The three errors cover the layouts of the summary: a path with a message, a message with no
  // path but a full hint, and a suggestion without a hint title.
  const ValidationResult failed{
      .ok = false,
      .phase = "resolver",
      .errors = {Error{.path = "scope.0", .message = "no export"},
                 Error{.path = "", .message = "whole", .hint_title = "Check it", .hint_suggestion = "one\r\ntwo\nthree"},
                 Error{.path = "p", .message = "m", .hint_suggestion = "only suggestion"}},
      .warnings = {Error{.path = "tokens", .message = "refers to itself"}},
  };
  // An empty path leaves out the colon as well, giving "- whole". The suggestion is split at both
  // \r\n and \n, and each piece is indented by four spaces.
  EXPECT_EQ(failed.human_summary(),
            "Validation failed (phase: resolver).\n"
            "  - scope.0: no export\n"
            "  - whole\n"
            "    Hint: Check it\n"
            "    one\n"
            "    two\n"
            "    three\n"
            "  - p: m\n"
            "    only suggestion\n");
  // With no errors listed the heading stands alone and still ends in a newline, unlike the line
  // for a pass.
  EXPECT_EQ((ValidationResult{.ok = false, .phase = "yaml"}.human_summary()), "Validation failed (phase: yaml).\n");
  const ValidationResult passed{.ok = true, .phase = "none", .warnings = failed.warnings};
  EXPECT_EQ(passed.human_summary(), "Validation passed.");

  // Works on a temporary copy, so `failed` itself stays as it was.
  const auto status = ValidationResult(failed).into_status(ValidationResult::Source::DaemonHealth, 1234.5);
  EXPECT_FALSE(status.ok);
  EXPECT_EQ(status.phase, "resolver");
  EXPECT_EQ(status.errors.size(), 3u);
  // The stored text keeps its original line breaks; splitting belongs to the summary alone.
  EXPECT_EQ(status.errors[1].hint_suggestion, "one\r\ntwo\nthree");
  // `failed` has one warning, but this status carries only its errors.
  EXPECT_TRUE(status.warnings.empty());
  EXPECT_EQ(status.checked_at, 1234.5);
  EXPECT_EQ(status.source, "daemon-health");
  EXPECT_EQ(status.writer_version, "3.7.4");
  // Each source is stored as a fixed lower-case name with a hyphen. Whatever reads the status sees
  // that name, so it must not change along with the enumerator.
  EXPECT_EQ(ValidationResult(passed).into_status(ValidationResult::Source::CliImport, 1).source, "cli-import");
  EXPECT_EQ(ValidationResult(passed).into_status(ValidationResult::Source::DaemonWatcher, 1).source, "daemon-watcher");
}

}  // namespace
}  // namespace vellumtide::validator
