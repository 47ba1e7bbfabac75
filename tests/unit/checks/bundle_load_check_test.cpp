/*
 * Checks how a built bundle is tested for whether it can load at all. A script run as a child
 * process gets the bundle's path and known names on its input and prints a JSON report; that
 * report is parsed and then classified into either one fatal error or a list of warnings. The
 * first tests feed hand-made reports to the classifier, the next ones cover parsing and the log
 * line, and the last group runs real scripts, ending with the embedded one on a small bundle.
 */
#include "core/checks/bundle_load_check.hpp"

#include <gtest/gtest.h>

#include "core/runtime/runtime.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::bundle_load_check {
namespace {

namespace fs = std::filesystem;
using importer::BuildWarning;
using importer::ImportError;
using namespace std::chrono_literals;

// A free name read at module scope. Whether it is fatal or a warning depends on which list of the
// report a test puts it in.
FreeIdentifier id(std::string name) { return {.name = std::move(name), .count = 1, .module_scope = true}; }

// Starts with a newline because the YAML lines before it already end in one; together they leave a
// blank line between block and advice.
const std::string kDefinesClose =
    "\nDeclare the value your build expects — Vellumtide won't guess it, and the value is embedded VERBATIM, so a "
    "string needs its own quotes inside it (`value: '\"3.5.25\"'`).";
const std::string kExportsHint =
    "For the missing exports: the name is imported from a package the canvas provides at a pinned URL, and that URL "
    "does not export it. A shim that opens `export * from '<pkg>'` is the usual cause — a star re-export silently "
    "promises every name asked of it. Define the name in the shim, or stop importing it.";

// Unwraps the outcome a test expects to be fatal. A wrong outcome is recorded with ADD_FAILURE,
// since ASSERT cannot be used in a function that returns a value, and the empty error lets the
// caller carry on.
ImportError fatal(const BundleLoadReport& report) {
  auto result = classify(report, "/scratch/build.log");
  if (auto* error = std::get_if<ImportError>(&result))
    return *error;
  ADD_FAILURE() << "no fatal error";
  return ImportError("", "");
}

// The counterpart for reports that must not be fatal; the failure message shows the title of the
// unexpected error.
std::vector<BuildWarning> warnings(const BundleLoadReport& report) {
  auto result = classify(report, "/scratch/build.log");
  if (auto* list = std::get_if<std::vector<BuildWarning>>(&result))
    return *list;
  ADD_FAILURE() << "fatal: " << std::get<ImportError>(result).title();
  return {};
}

TEST(BundleLoadCheckClassify, OneConstantLookingName) {
  // The unread chunks leave no trace in the expected error: a fatal finding is reported without
  // the warning about partial coverage.
  const ImportError error = fatal({.fatal_identifiers = {id("__APP_VERSION__")}, .missing_chunks = 2});
  EXPECT_EQ(error.title(), "Bundle references undefined build-time global `__APP_VERSION__`");
  EXPECT_EQ(error.detail(),
            "The built bundle reads `__APP_VERSION__` at module scope but nothing defines it, so it throws "
            "`__APP_VERSION__ is not defined` the moment the canvas loads — nothing renders.");
  // A name shaped like a build-time constant gets a ready-made entry whose value is the string
  // "false".
  EXPECT_EQ(error.hint(), "Add them to the manifest's `defines:` block:\n\ndefines:\n  - key: __APP_VERSION__\n"
                          "    value: \"false\"\n" +
                              kDefinesClose);
  // The path handed to the classifier is passed on unchanged for the reader to open.
  EXPECT_EQ(error.log_path(), fs::path("/scratch/build.log"));
}

TEST(BundleLoadCheckClassify, ConstantsThenOtherNames) {
  // The names are split by shape for the advice: the first goes into the `defines:` block,
  // `jQuery` into a separate paragraph. The detail still lists both and quotes the first one in
  // the error message.
  const ImportError error = fatal({.fatal_identifiers = {id("__INTLIFY_PROD_DEVTOOLS__"), id("jQuery")}});
  EXPECT_EQ(error.title(), "Bundle references 2 undefined globals");
  EXPECT_EQ(error.detail(),
            "The built bundle reads `__INTLIFY_PROD_DEVTOOLS__`, `jQuery` at module scope but nothing defines them, so "
            "it throws `__INTLIFY_PROD_DEVTOOLS__ is not defined` the moment the canvas loads — nothing renders. This "
            "is the COMPLETE set for this build: a ReferenceError stops at the first name, so fixing them one at a "
            "time costs a full build each.");
  EXPECT_EQ(error.hint(),
            "Add them to the manifest's `defines:` block:\n\ndefines:\n  - key: __INTLIFY_PROD_DEVTOOLS__\n"
            "    value: \"false\"\n" +
                kDefinesClose +
                "\n\n`jQuery` is not a build-time constant, so it has one of two causes with two different fixes. "
                "Either the repo's own build applies a transform ours does not — an auto-import plugin is the usual "
                "one — in which case carry that plugin over with `build.pluginsSource:`; or the app's own "
                "`index.html` supplied it with a script tag, in which case declare it in `build.frameSource:` or drop "
                "the component that needs it.");
}

// Lists stop at twelve names and count the rest, here 13 - 12 = 1, while the title gives the full
// number. Names such as `g1` are not shaped like constants, so the hint starts with the list
// instead of a `defines:` block.
TEST(BundleLoadCheckClassify, ThirteenNamesShowTwelve) {
  BundleLoadReport report;
  std::string twelve;
  for (int i = 1; i <= 13; ++i) {
    report.fatal_identifiers.push_back(id(fmt::format("g{}", i)));
    if (i <= 12)
      twelve += fmt::format("{}`g{}`", i > 1 ? ", " : "", i);
  }
  const ImportError error = fatal(report);
  EXPECT_EQ(error.title(), "Bundle references 13 undefined globals");
  EXPECT_TRUE(error.detail().starts_with("The built bundle reads " + twelve + ", and 1 more at module scope"));
  EXPECT_TRUE(error.hint()->starts_with(twelve + ", and 1 more are not a build-time constant, so they have one"));
}

TEST(BundleLoadCheckClassify, MissingExports) {
  const MissingExport use_id{.module = "react", .name = "useId"};
  // Two missing names, but the quoted browser message mentions the first alone.
  const ImportError only = fatal({.fatal_missing_exports = {use_id, {.module = "vue", .name = "ref2"}}});
  EXPECT_EQ(only.title(), "Bundle imports names its dependencies do not export");
  EXPECT_EQ(only.detail(),
            "The bundle imports `useId` from `react`, `ref2` from `vue` — names those modules do not export. The "
            "canvas loads the bundle as an ES module, so the browser refuses the whole module with \"does not provide "
            "an export named 'useId'\" and no component renders.");
  EXPECT_EQ(only.hint(), kExportsHint);

  // With both kinds of fault the title changes, and detail and hint are each joined by a blank
  // line, globals before exports.
  const ImportError mixed = fatal({.fatal_identifiers = {id("process")}, .fatal_missing_exports = {use_id}});
  EXPECT_EQ(mixed.title(), "Bundle cannot evaluate: undefined globals and missing exports");
  EXPECT_NE(mixed.detail().find(" — nothing renders.\n\nThe bundle imports `useId` from `react`"), std::string::npos);
  EXPECT_TRUE(mixed.hint()->starts_with("`process` is not a build-time constant"));
  EXPECT_TRUE(mixed.hint()->ends_with("the component that needs it.\n\n" + kExportsHint));
}

TEST(BundleLoadCheckClassify, WarningsInOrderWhenNothingIsFatal) {
  EXPECT_TRUE(warnings({}).empty());
  // Free names in this list, such as `window`, do not lead to a warning.
  EXPECT_TRUE(warnings({.other_free = {id("window")}, .chunks_scanned = 3}).empty());

  // Lazy identifiers and lazy missing exports merge into one warning, so four filled fields give
  // three entries: load risk, partial coverage, skipped check.
  const auto list = warnings({.warn_identifiers = {id("a"), id("b")},
                              .warn_missing_exports = {{.module = "react", .name = "use"}},
                              .missing_chunks = 1,
                              .skipped = "scan_failed"});
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].code, "bundle_load_risk");
  EXPECT_TRUE(list[0].message.starts_with(
      "A chunk the bundle loads LAZILY reads `a`, `b` at module scope and imports `use` from `react` — names nothing "
      "defines."))
      << list[0].message;
  EXPECT_EQ(list[1], (BuildWarning{"bundle_load_check_partial",
                                   "The bundle-load check could not read 1 of the bundle's chunks, so it covered only "
                                   "part of it. Treat a clean result as \"not checked\" rather than \"nothing found\"."}));
  EXPECT_EQ(list[2], skipped_warning("scan_failed"));
  EXPECT_EQ(list[2].message,
            "The bundle-load check did not run (scan_failed), so nothing verified that the emitted bundle can "
            "evaluate. The build itself is unaffected. This is reported rather than swallowed because a check that "
            "silently does not run looks exactly like a check that passed.");
}

// The rows fix the shape: two underscores at each end and, between them, capitals, digits or
// underscores with at least one capital. `____` has nothing in between, `__123__` has no letter,
// and `__A_` lacks an underscore at the end.
TEST(BundleLoadCheckClassify, BuildTimeConstants) {
  struct {
    std::string_view name;
    bool expected;
  } cases[] = {
      {"__INTLIFY_PROD_DEVTOOLS__", true}, {"___A___", true},   {"__A1_B__", true},  {"____", false},
      {"__Vue__", false},                  {"__123__", false},  {"_APP_", false},    {"__A_", false},
      {"__A__B", false},                   {"__A__", true},     {"__", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(looks_like_build_time_constant(c.name), c.expected);
  }
}

TEST(BundleLoadCheckReport, ReadsDefaultsAndRefusesBadShapes) {
  // Fields left out of the JSON take their defaults, and an empty `guardedOnly` list is accepted.
  const auto report = read_report(
      R"({"ok":true,"fatalIdentifiers":[{"name":"x","count":2,"moduleScope":true}],"guardedOnly":[],)"
      R"("chunksScanned":4,"skipped":"no_bundle_emitted"})");
  EXPECT_TRUE(report.ok);
  ASSERT_EQ(report.fatal_identifiers.size(), 1u);
  EXPECT_EQ(report.fatal_identifiers[0].count, 2u);
  // Not present in the JSON above, so it reads as false instead of being an error.
  EXPECT_FALSE(report.fatal_identifiers[0].load_fatal);
  EXPECT_EQ(report.chunks_scanned, 4u);
  EXPECT_EQ(report.skipped, "no_bundle_emitted");
  // The define count is the second argument, not part of the report; chunks=4 and fatal=1 come
  // from the report. The skipped part is appended only when a reason is set, as the next check
  // shows.
  EXPECT_EQ(log_line("/s/dist/bundle.js", 2, report),
            "[bundle-load-check] /s/dist/bundle.js chunks=4 defines=2 fatal=1 warn=0 other=0 missing=0 "
            "skipped=no_bundle_emitted");
  EXPECT_EQ(log_line("b.js", 0, {}), "[bundle-load-check] b.js chunks=0 defines=0 fatal=0 warn=0 other=0 missing=0");
  // A name on its own is not a full identifier, so the report is refused. Below, a second object
  // after the first is refused as well.
  EXPECT_THROW(read_report(R"({"fatalIdentifiers":[{"name":"x"}]})"), Error);
  EXPECT_THROW(read_report(R"({} {})"), Error);
}

// Member order matters: the environment variable takes its value from the temporary folder, so the
// folder is constructed first and, as members are destroyed in reverse, removed last.
struct BundleLoadCheckRun : ::testing::Test {
  runtime::Runtime rt{2};
  testing::TempDir tmp;
  testing::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};

  // Runs the given script in place of the embedded one. The bundle path is merely passed along, so
  // no such file has to exist.
  std::variant<BundleLoadReport, std::string> check(std::string script, std::chrono::milliseconds deadline = 30s) {
    Options options;
    options.script_text = std::move(script);
    options.deadline = deadline;
    return rt.block_on(check_bundle("/s/dist/bundle.js", {"__A__"}, {"react"}, std::move(options)));
  }
};

std::string failure(const std::variant<BundleLoadReport, std::string>& result) {
  if (const auto* text = std::get_if<std::string>(&result))
    return *text;
  return "(report)";
}

TEST_F(BundleLoadCheckRun, SendsTheEnvelopeAndReadsTheWholeOutput) {
  // The script compares its raw input, so key order and the lack of spaces count. Its reply is
  // spread over several lines with blank ones around it and exits with 1, which still counts as a
  // report. It sets the exit code instead of calling exit, so that pending output is flushed
  // first.
  const auto result = check(R"(
    let input = '';
    process.stdin.on('data', (c) => (input += c));
    process.stdin.on('end', () => {
      const e = JSON.parse(input);
      const ok = input === '{"defineKeys":["__A__"],"entryJs":"/s/dist/bundle.js","overriddenSpecifiers":["react"]}';
      process.stdout.write('\n' + JSON.stringify({ ok, chunksScanned: 2 }, null, 2) + '\n\n');
      process.exitCode = 1;
    });)");
  ASSERT_TRUE(std::holds_alternative<BundleLoadReport>(result)) << failure(result);
  EXPECT_TRUE(std::get<BundleLoadReport>(result).ok) << "the envelope differed";
  EXPECT_EQ(std::get<BundleLoadReport>(result).chunks_scanned, 2u);
}

TEST_F(BundleLoadCheckRun, FailuresBecomeTheirText) {
  // A failed run comes back as text, not as an exception. Exit code 2 wins over the valid `{}` on
  // stdout, and the error output is trimmed. The text after `output: ` repeats what was printed,
  // which is why empty output leaves two colons in a row. 1500 ms is shown as 1.5s.
  struct {
    std::string script, expected, why;
    std::chrono::milliseconds deadline = 30s;
  } cases[] = {
      {"console.log('{}'); console.error('  no entry\\n'); process.exit(2);",
       "bundle-load-check reported infra failure (exit 2): no entry", "exit 2 whatever stdout holds"},
      {"", "parsing bundle-load-check output: : ", "empty output"},
      {"console.log('{\"ok\":true} {\"ok\":false}');", "parsing bundle-load-check output: {\"ok\":true} {\"ok\":false}: ",
       "two objects"},
      {"setInterval(() => {}, 1000);", "bundle-load-check exceeded 1.5s deadline", "a hang", 1500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string text = failure(check(c.script, c.deadline));
    // An expected text ending in a colon and a space is a prefix, since the parser's own message
    // follows it; the others must match in full.
    if (c.expected.ends_with(": "))
      EXPECT_TRUE(text.starts_with(c.expected)) << text;
    else
      EXPECT_EQ(text, c.expected);
  }
}

TEST_F(BundleLoadCheckRun, TheEmbeddedScriptChecksABuiltBundle) {
  // One sample per outcome: `__APP_VERSION__` is undefined in the entry and so fatal,
  // `__DEFINED__` is passed as a known define below, `useFoo` is not exported by `react`, and
  // `lazyGlobal` sits in a chunk reached by a dynamic import, which makes it a warning.
  testing::write_text(tmp / "dist" / "bundle.js",
                      "import { useState, useFoo } from 'react';\n"
                      "import('./lazy.js');\n"
                      "export const version = __APP_VERSION__ + __DEFINED__;\n");
  testing::write_text(tmp / "dist" / "lazy.js", "export const later = lazyGlobal;\n");
  const auto result =
      rt.block_on(check_bundle(tmp / "dist" / "bundle.js", {"__DEFINED__"}, {}, Options{.deadline = 60s}));
  ASSERT_TRUE(std::holds_alternative<BundleLoadReport>(result)) << failure(result);
  const auto& report = std::get<BundleLoadReport>(result);
  EXPECT_EQ(report.chunks_scanned, 2u);
  // The exact size also shows that `__DEFINED__` was left out; as an assertion it protects the
  // index on the next line.
  ASSERT_EQ(report.fatal_identifiers.size(), 1u);
  EXPECT_EQ(report.fatal_identifiers[0].name, "__APP_VERSION__");
  ASSERT_EQ(report.warn_identifiers.size(), 1u);
  EXPECT_EQ(report.warn_identifiers[0].name, "lazyGlobal");
  ASSERT_EQ(report.fatal_missing_exports.size(), 1u);
  EXPECT_EQ(report.fatal_missing_exports[0].name, "useFoo");

  // Carries the real report through the classifier, joining the two halves that the tests above
  // cover separately.
  auto classified = classify(report, tmp / "build.log");
  ASSERT_TRUE(std::holds_alternative<ImportError>(classified));
  EXPECT_EQ(std::get<ImportError>(classified).title(), "Bundle cannot evaluate: undefined globals and missing exports");
}

}  // namespace
}  // namespace vellumtide::bundle_load_check
