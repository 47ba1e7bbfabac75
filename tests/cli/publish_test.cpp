// `vellumtide publish`: the JSON line per outcome and failure, the slug and
// token rules, the status file and the clearing of pending edits, with the
// publisher replaced by a recording fake; the argument errors through the
// built program.

#include <gtest/gtest.h>

#include <filesystem>

#include "cli/commands/publish.hpp"
#include "cli/output.hpp"
#include "core/backend/build_records.hpp"
#include "core/base/json.hpp"
#include "core/manifest/manifest_error.hpp"
#include "core/platform/process.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::cli {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json::Json;
using publish::CiPublishError;
using publish::CiPublishMode;
namespace ce = publish::ci_error;

// A fixed start time handed to the JSON builders. The expected lines below repeat it as text under
// `startedAtMs`, so a new value here has to be copied into each of those literals as well.
constexpr std::int64_t kStarted = 1700000000123;

TEST(PublishJson, EachOutcomeIsOneSortedLine) {
  // Two warnings rather than one, so the expected text also fixes their order: `w1` has to be
  // printed before `w2`.
  const std::vector<publish::PublishWarning> warnings{{"w1", "first"}, {"w2", "second"}};
  // The slug is optional because its absence and an empty string print differently: nullopt gives
  // `"designSystem":null`, while `""` gives `"designSystem":""`.
  struct Case {
    const char* name;
    publish::PublishOutcome outcome;
    std::optional<std::string> slug;
    std::string line;
  };
  // Each expected line is several raw strings joined by the language, with no space between the
  // pieces. A published bundle without CSS still prints `cssHash` and `bytes.css`, both as null,
  // whereas an unchanged one has no `bytes` or `cssHash` at all. Object keys are sorted but lists
  // keep their order, which is why the built case lists `Card` before `Button`.
  const Case cases[] = {
      {"published without CSS",
       publish::Published{.design_system_id = "ds1",
                          .js_hash = "aa",
                          .js_bytes = 10,
                          .duration_ms = 42,
                          .warnings = warnings,
                          .bootstrapped = true},
       "acme",
       R"({"bootstrapped":true,"bytes":{"css":null,"js":10},"cssHash":null,"designSystem":"acme",)"
       R"("designSystemId":"ds1","durationMs":42,"jsHash":"aa","startedAtMs":1700000000123,"status":"published",)"
       R"("warnings":[{"code":"w1","message":"first"},{"code":"w2","message":"second"}]})"},
      {"published with CSS",
       publish::Published{.design_system_id = "ds1",
                          .js_hash = "aa",
                          .css_hash = "cc",
                          .js_bytes = 10,
                          .css_bytes = 3,
                          .duration_ms = 1},
       "acme",
       R"({"bootstrapped":false,"bytes":{"css":3,"js":10},"cssHash":"cc","designSystem":"acme",)"
       R"("designSystemId":"ds1","durationMs":1,"jsHash":"aa","startedAtMs":1700000000123,"status":"published",)"
       R"("warnings":[]})"},
      {"unchanged", publish::NoChange{.design_system_id = "ds1", .js_hash = "aa", .duration_ms = 7}, "acme",
       R"({"bootstrapped":false,"designSystem":"acme","designSystemId":"ds1","durationMs":7,"jsHash":"aa",)"
       R"("startedAtMs":1700000000123,"status":"nochange","warnings":[]})"},
      {"validated without a slug", publish::Validated{.duration_ms = 3, .warnings = {{"row_schema_check_skipped", "m"}}},
       std::nullopt,
       R"({"designSystem":null,"dryRun":true,"durationMs":3,"mode":"validate","startedAtMs":1700000000123,)"
       R"("status":"dryrun_ok","warnings":[{"code":"row_schema_check_skipped","message":"m"}]})"},
      {"built",
       publish::Built{.js_hash = "aa", .js_bytes = 5, .bundle_exports = {"Card", "Button"}, .duration_ms = 9},
       "",
       R"({"buildOnly":true,"bundleExports":["Card","Button"],"bytes":{"css":null,"js":5},"cssHash":null,)"
       R"("designSystem":"","durationMs":9,"jsHash":"aa","mode":"buildonly","startedAtMs":1700000000123,)"
       R"("status":"buildonly_ok","warnings":[]})"},
  };
  for (const Case& c : cases) {
    // Adds the case name to a failed check, since the loop runs the same source lines for each
    // case.
    SCOPED_TRACE(c.name);
    // The comparison is on text, not on parsed JSON, so key order and spacing count too. The line
    // feed is added here because `json_line` ends its output with one.
    EXPECT_EQ(json_line(publish_success_json(c.outcome, c.slug, kStarted)), c.line + "\n");
  }
}

TEST(PublishJson, EachFailureClassHasItsTitleDetailAndSuggestion) {
  // The manifest, build and publish error classes carry the original exception as a pointer. These
  // four are built up front so that the table can show how the title and detail are drawn from the
  // wrapped exception.
  auto manifest_error = std::make_exception_ptr(
      live_source::manifest::ManifestError(live_source::manifest::manifest_error::MissingBuild{"/r/vellumtide.yaml"}));
  auto import_error = std::make_exception_ptr(importer::ImportError("Install failed", "npm exited 1", "Run npm ci"));
  auto unhinted = std::make_exception_ptr(importer::ImportError("Bundle too large", "31 MiB"));
  // An error with a cause. Its detail is expected to join both messages, outermost first:
  // `publishLiveManifestViaToken: HTTP 500`.
  auto chain = std::make_exception_ptr(Error("publishLiveManifestViaToken", std::make_exception_ptr(Error("HTTP 500"))));
  // Title and detail are compared whole, the suggestion only by its beginning. A nullopt start
  // means that there must be no suggestion at all, not that it goes unchecked.
  struct Case {
    ce::Variant error;
    std::string title;
    std::string detail;
    std::optional<std::string> suggestion_start;
  };
  // The counts in the scope messages follow the list: two names give `2 name(s)` and `Button,
  // Card`, one gives `1 name(s)`. For a framework mismatch the values are the slug, the registered
  // framework and the one in the manifest, and the suggestion names the registered one, `vue`. An
  // import error supplies its own title, so the two build cases differ in title and in whether a
  // suggestion exists.
  const Case cases[] = {
      {ce::Manifest{manifest_error}, "Manifest error",
       "manifest at /r/vellumtide.yaml is missing required `build:` block — add `build: { entry: ./src/index.tsx, "
       "framework: react }`",
       "Check that --manifest points at a valid vellumtide.yaml"},
      {ce::FrameworkMismatch{"acme", "vue", "react"}, "Framework mismatch",
       "Design system `acme` is registered as `vue`, but the manifest declares `build.framework: react`.",
       "Edit the manifest to set `build.framework: vue` to match"},
      {ce::SchemaRejected{"Validation failed (phase: schema).\n  - a: b\n"}, "Manifest rejected by the canvas schema",
       "The manifest parses under the build's own structs but not under the schema the canvas enforces at render "
       "time, so publishing it would leave every frame in this workspace blank.\n\nValidation failed (phase: "
       "schema).\n  - a: b\n",
       "Fix the paths named above."},
      {ce::ScopeMismatch{{"Button", "Card"}}, "Scope mismatch (--strict-scope)",
       "Bundle exports 2 name(s) not declared in the manifest's `scope:` block: Button, Card.",
       "Add the names to the manifest's `scope:` block"},
      {ce::UnknownScopeExports{{"Badge"}}, "Scope references unknown bundle exports",
       "The manifest's `scope:` block declares 1 name(s) that aren't exported by the built bundle: Badge. The canvas "
       "resolver throws \"Named export not found in bundle: <name>\" when binding state JSX against these, so the "
       "published DS would be broken.",
       "Remove the unknown names from `scope:`"},
      {ce::Build{import_error}, "Install failed", "npm exited 1", "Run npm ci"},
      {ce::Build{unhinted}, "Bundle too large", "31 MiB", std::nullopt},
      {ce::Publish{chain}, "Publish failed", "publishLiveManifestViaToken: HTTP 500",
       "Check VELLUMTIDE_TOKEN (recognized, not revoked, scope includes `bundle:publish`)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    PublishFailure failure = describe_publish_failure(CiPublishError(c.error));
    EXPECT_EQ(failure.title, c.title);
    EXPECT_EQ(failure.detail, c.detail);
    // An assertion, not an expectation, because the block below dereferences the suggestion. A
    // mismatch therefore ends the whole test instead of reading an empty optional.
    ASSERT_EQ(failure.suggestion.has_value(), c.suggestion_start.has_value());
    if (c.suggestion_start) {
      // Searching backwards from position 0 can match only at position 0, so a result of 0 means
      // that the suggestion starts with the expected text.
      EXPECT_EQ(failure.suggestion->rfind(*c.suggestion_start, 0), 0u) << *failure.suggestion;
    }
  }

  // A hand-made failure without a suggestion, to check the printed object apart from the wording
  // above. The missing suggestion and the missing slug are both printed as null rather than left
  // out.
  PublishFailure shown{"Publish failed", "boom", std::nullopt};
  EXPECT_EQ(json_line(publish_failure_json(shown, std::nullopt, CiPublishMode::BuildOnly, kStarted)),
            R"({"buildOnly":true,"designSystem":null,"dryRun":false,)"
            R"("error":{"detail":"boom","suggestion":null,"title":"Publish failed"},"mode":"buildonly",)"
            R"("startedAtMs":1700000000123,"status":"failed"})"
            "\n");
  // The mode shows up three times in a failure object: as `mode` and as the two flags. Build-only
  // above sets only `buildOnly`, validate sets only `dryRun`.
  Json validate = publish_failure_json(shown, "acme", CiPublishMode::Validate, kStarted);
  EXPECT_EQ(validate["dryRun"], true);
  EXPECT_EQ(validate["buildOnly"], false);
  EXPECT_EQ(validate["mode"], "validate");
  EXPECT_EQ(validate["designSystem"], "acme");
  EXPECT_EQ(mode_text(CiPublishMode::Real), "real");
}

// The command with a fake publisher that records its inputs and returns or
// throws what the test set.
struct PublishCommandTest : ::testing::Test {
  // Declared before `manifest`, whose initializer uses it: members are initialized in the order of
  // their declaration.
  testing::TempDir dir;
  fs::path manifest = dir / "vellumtide.yaml";
  // The three `seen_` members stay empty until the fake publisher is called, so an empty one shows
  // that the command stopped before publishing. They keep their values between runs of one test,
  // hence the reset in the loops.
  std::optional<publish::CiPublishSpec> seen_spec;
  std::optional<std::string> seen_token;
  std::optional<std::string> seen_url;
  // Called once for each call of the fake publisher. A test replaces it to return another outcome,
  // or to throw, which reaches the command as a failure of the publisher.
  std::function<publish::PublishOutcome()> result = [] { return publish::Validated{}; };

  // What one call of the command left behind. `err` is the text on standard error, whereas `error`
  // is filled only when an exception other than an exit request came out of the command.
  struct Run {
    int code = 0;
    std::string out;
    std::string err;
    std::string error;  // the returned error's chain
  };

  // The extra text goes in front of the build block, so it can add a top-level key such as `slug:
  // from-manifest`. It needs its own line feed.
  void write_manifest(const std::string& extra = "") {
    testing::write_text(dir / "src/index.tsx", "export const Button = 1;\n");
    testing::write_text(manifest, extra + "build:\n  framework: react\n  entry: src/index.tsx\n");
  }

  // Runs the command in this process and turns the ways it can end into a `Run`: a normal return
  // gives code 0, an exit request gives its own code with an empty `error`, and another standard
  // exception gives code 1 with its chain. Tests use the empty `error` to tell a failure already
  // printed as JSON from one still to be reported.
  Run run(Publish args, PublishEnvironment environment = {}) {
    // The lambda is a coroutine that uses its captured `this`, so the closure has to outlive the
    // call. It does, because `block_on` returns before this local goes out of scope.
    CiPublisher publisher = [this](publish::CiPublishSpec spec, const convex_client::ConvexHttpClient& client,
                                   std::string token) -> asio::awaitable<publish::PublishOutcome> {
      seen_spec = spec;
      seen_token = token;
      // Taken from the client, not from the arguments, so the tests see the address after the
      // choice between flag, variable and default.
      seen_url = client.base_url();
      co_return result();
    };
    Run out;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    try {
      // Created inside the try block so that it is destroyed before the captured output is read
      // below.
      runtime::Runtime runtime;
      runtime.block_on(cmd_publish(std::move(args), std::move(environment), publisher));
    } catch (const ExitRequest& exit) {
      out.code = exit.code();
    } catch (const std::exception& error) {
      // Set here to stand for the exit code of a returned error. That the built program really
      // exits with 1 is checked in the last test.
      out.code = 1;
      out.error = format_chain(error);
    }
    // Reading the capture also ends it, so both streams must be read before the next run starts a
    // new capture.
    out.out = ::testing::internal::GetCapturedStdout();
    out.err = ::testing::internal::GetCapturedStderr();
    return out;
  }
};

TEST_F(PublishCommandTest, ModeSlugTokenAndUrlChoices) {
  // The manifest has a slug of its own, so a case without `--slug` shows the fallback, and the
  // case with an empty one shows that the flag still wins.
  write_manifest("slug: from-manifest\n");
  struct Case {
    const char* name;
    Publish args;
    PublishEnvironment environment;
    CiPublishMode mode;
    std::string slug;
    std::string token;
    std::string url;
  };
  const Case cases[] = {
      {"dry run: no token even when one is given", {.manifest = manifest, .token = "t", .dry_run = true}, {"env", {}},
       CiPublishMode::Validate, "from-manifest", "", "https://vellumtide.convex.cloud"},
      {"build only", {.manifest = manifest, .build_only = true}, {}, CiPublishMode::BuildOnly, "from-manifest", "",
       "https://vellumtide.convex.cloud"},
      {"flag token over the variable", {.manifest = manifest, .token = "flag"}, {"env", "http://env"},
       CiPublishMode::Real, "from-manifest", "flag", "http://env"},
      {"an empty variable counts", {.manifest = manifest}, {"", std::nullopt}, CiPublishMode::Real, "from-manifest",
       "", "https://vellumtide.convex.cloud"},
      {"an empty --slug counts", {.slug = "", .manifest = manifest, .token = "t", .url = "http://flag/"},
       {"env", "http://env"}, CiPublishMode::Real, "", "t", "http://flag"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the spec of the case before would satisfy the assertion below even if the
    // publisher had not been called.
    seen_spec.reset();
    Run r = run(c.args, c.environment);
    EXPECT_EQ(r.code, 0) << r.error;
    ASSERT_TRUE(seen_spec);
    EXPECT_EQ(seen_spec->mode, c.mode);
    EXPECT_EQ(seen_spec->slug, c.slug);
    EXPECT_EQ(seen_spec->manifest_path, manifest);
    EXPECT_EQ(*seen_token, c.token);
    EXPECT_EQ(*seen_url, c.url);
  }
}

TEST_F(PublishCommandTest, SlugAndTokenErrorsComeBeforeThePublisher) {
  // Written without a slug, so that the manifest can be read but offers no fallback for `--slug`.
  write_manifest();
  // The message names the manifest by the path that was passed in, here the full path in the
  // temporary directory.
  const std::string slug_error =
      "--slug is required for a real publish. Pass `--slug <name>`, or declare a top-level `slug:` in " +
      manifest.string() + " (or `--dry-run` / `--build-only` to skip Convex entirely).";
  const std::string token_error =
      "Token required. Pass `--token <value>` or set VELLUMTIDE_TOKEN. Create with `vellumtide tokens create`.";
  struct Case {
    const char* name;
    Publish args;
    std::string error;
  };
  // The order of the checks is slug first, then token: with both missing only the slug message
  // appears. The last case has no slug either, yet gets the token message.
  const Case cases[] = {
      {"both missing: only the slug error", {.manifest = manifest}, slug_error},
      {"slug missing", {.manifest = manifest, .token = "t"}, slug_error},
      {"token missing", {.slug = "acme", .manifest = manifest}, token_error},
      // An unreadable manifest is left to the publisher: no slug check.
      {"unreadable manifest, no token", {.manifest = dir / "missing.yaml"}, token_error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen_spec.reset();
    Run r = run(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.error, c.error);
    // These errors end the command before any JSON is printed, unlike failures that come from the
    // publisher.
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(seen_spec);
  }
  // With a token, the unreadable manifest reaches the publisher, slug empty.
  Run r = run({.manifest = dir / "missing.yaml", .token = "t"});
  EXPECT_EQ(r.code, 0) << r.error;
  ASSERT_TRUE(seen_spec);
  // The missing slug is passed on as an empty string, and the default outcome of the fake lets the
  // run end with code 0.
  EXPECT_EQ(seen_spec->slug, "");
}

TEST_F(PublishCommandTest, FailureObjectEndsWithExitOneAndStatusFileErrorsAreIgnoredThen) {
  // No manifest is written in this test. With the slug and token given, the command still gets as
  // far as the fake, whose exception decides the outcome.
  result = []() -> publish::PublishOutcome {
    throw CiPublishError(ce::ScopeMismatch{{"Card"}});
  };
  fs::path status = dir / "status.json";
  Run r = run({.slug = "acme", .manifest = manifest, .token = "secret-token", .status_file = status});
  EXPECT_EQ(r.code, 1);
  // Empty although the code is 1: the command ended with an exit request after printing the
  // failure, so there is no second report of it.
  EXPECT_EQ(r.error, "");
  Json printed = Json::parse(r.out);
  EXPECT_EQ(printed["status"], "failed");
  EXPECT_EQ(printed["mode"], "real");
  EXPECT_EQ(printed["error"]["title"], "Scope mismatch (--strict-scope)");
  EXPECT_FALSE(printed.contains("durationMs"));
  EXPECT_EQ(testing::read_text(status), r.out);  // the JSON and one line feed
  EXPECT_EQ(r.out.find("secret-token"), std::string::npos);

  // The parent directories do not exist, so the status file cannot be written. The publish failure
  // must stay the one reported, with no write error in its place.
  Run unwritable = run({.slug = "acme", .manifest = manifest, .token = "t", .status_file = dir / "no/such/dir/s"});
  EXPECT_EQ(unwritable.code, 1);
  EXPECT_EQ(unwritable.error, "");
  EXPECT_EQ(Json::parse(unwritable.out)["status"], "failed");
}

TEST_F(PublishCommandTest, StatusFileOfASuccessAndItsWriteFailure) {
  result = [] { return publish::Validated{.duration_ms = 4}; };
  fs::path status = dir / "status.json";
  Run r = run({.slug = "acme", .manifest = manifest, .dry_run = true, .status_file = status});
  EXPECT_EQ(r.code, 0) << r.error;
  EXPECT_EQ(testing::read_text(status), r.out);  // the JSON and one line feed
  EXPECT_EQ(Json::parse(r.out)["status"], "dryrun_ok");

  fs::path bad = dir / "no/such/dir/status.json";
  // After a success the same write problem does count: it becomes the returned error and turns the
  // code into 1, though the JSON already printed says `dryrun_ok`.
  Run failed = run({.slug = "acme", .manifest = manifest, .dry_run = true, .status_file = bad});
  EXPECT_EQ(failed.code, 1);
  // Only the beginning is compared, because the reason after the colon comes from the system.
  EXPECT_EQ(failed.error.rfind("writing status file " + bad.string() + ": ", 0), 0u) << failed.error;
  EXPECT_EQ(Json::parse(failed.out)["status"], "dryrun_ok");  // printed first
}

TEST_F(PublishCommandTest, FirstPublishSaysSoOnStandardError) {
  // The notice depends on the bootstrapped flag, not on a new bundle: here the outcome is
  // unchanged and the notice is still expected.
  result = [] { return publish::NoChange{.design_system_id = "ds1", .js_hash = "h", .bootstrapped = true}; };
  Run r = run({.slug = "acme", .manifest = manifest, .token = "t"});
  EXPECT_EQ(r.code, 0) << r.error;
  EXPECT_EQ(r.err, "First publish — bootstrapped design system 'acme' in token's workspace.\n");
  // Parsing the whole of standard output also shows that the notice did not end up there.
  EXPECT_EQ(Json::parse(r.out)["status"], "nochange");
}

TEST_F(PublishCommandTest, ClearingPendingEditsReportsTheReply) {
  // The publisher is still the fake, so the only call this backend should receive is the one that
  // clears the edits.
  testing::FakeBackend backend;
  result = [] { return publish::Published{.design_system_id = "ds1", .js_hash = "h", .js_bytes = 1}; };
  // Wraps a value in the envelope of a successful Convex call, so that each case below has to give
  // only the value.
  auto reply = [](Json value) { return Json{{"status", "success"}, {"value", value}, {"logLines", Json::array()}}; };
  struct Case {
    const char* name;
    std::optional<Json> script;  // the scripted entry; none answers 500
    std::string err;
  };
  const std::string failed_start =
      "--clear-pending-edits: the publish succeeded but clearing pending edits failed: ";
  // Only strings count as names: `Button`, `Card` and 3 are reported as 2 edits, in the plural,
  // while a single name gives `edit`. A missing member, an empty list and a null reply all read as
  // nothing to clear. For the failed call only the fixed start of the message is given, since the
  // rest is the cause.
  const Case cases[] = {
      {"names and a number", reply({{"cleared", {"Button", "Card", 3}}}),
       "--clear-pending-edits: cleared 2 pending component edits — Button, Card.\n"},
      {"one name", reply({{"cleared", {"Button"}}}),
       "--clear-pending-edits: cleared 1 pending component edit — Button.\n"},
      {"no cleared member", reply(Json::object()), "--clear-pending-edits: no pending component edits to clear.\n"},
      {"an empty list", reply({{"cleared", Json::array()}}),
       "--clear-pending-edits: no pending component edits to clear.\n"},
      {"not an object", reply(nullptr), "--clear-pending-edits: no pending component edits to clear.\n"},
      {"a failed call", std::nullopt, failed_start},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case afresh, so that the count of one call below covers this case alone.
    backend.control("POST", "/_control/reset");
    if (c.script)
      backend.script({{"match", "componentEdits:clearAllViaToken"}, {"json", *c.script}});
    else
      backend.script({{"match", "componentEdits:clearAllViaToken"}, {"status", 500}, {"body", "down"}});
    Run r = run({.slug = "acme",
                 .manifest = manifest,
                 .token = "secret-token",
                 .url = backend.url(),
                 .clear_pending_edits = true});
    // Holds for the failed call too: the publish has already succeeded, so a failed clearing is
    // told on standard error and changes neither the exit code nor the printed status.
    EXPECT_EQ(r.code, 0) << r.error;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    // Matters most for the failed call, where the text of an error from a request that carried the
    // token is printed.
    EXPECT_EQ(r.err.find("secret-token"), std::string::npos);
    EXPECT_EQ(Json::parse(r.out)["status"], "published");
    Json calls = backend.calls_to("componentEdits:clearAllViaToken");
    ASSERT_EQ(calls.size(), 1u);
    // The recorded body is itself a string of JSON and needs its own parse. The design system is
    // named by the id from the publish outcome, `ds1`, not by the slug `acme`.
    EXPECT_EQ(Json::parse(calls[0]["body"].get<std::string>())["args"][0],
              Json({{"token", "secret-token"}, {"designSystemId", "ds1"}}));
  }

  // Only after a real publish: never in the other modes.
  backend.control("POST", "/_control/reset");
  result = [] { return publish::Validated{}; };
  Run dry = run({.slug = "acme", .manifest = manifest, .dry_run = true, .url = backend.url(),
                 .clear_pending_edits = true});
  EXPECT_EQ(dry.code, 0);
  EXPECT_EQ(dry.err, "");
  // Checks the whole log rather than one function, so a request of any kind would fail the test.
  EXPECT_EQ(backend.log().size(), 0u);
}

// The built program: argument errors, exit codes and no backend call.
TEST(PublishProgram, ArgumentErrorsExitOneWithoutJsonOrBackendCall) {
  testing::FakeBackend backend;
  testing::TempDir home;
  testing::write_text(home / "src/index.tsx", "export const A = 1;\n");
  // Shared by both manifests. Neither has a `slug:`, which lets the first run below reach the slug
  // error.
  const std::string build = "build:\n  framework: react\n  entry: src/index.tsx\n";
  testing::write_text(home / "vellumtide.yaml", "name: Acme\nsource:\n  live: true\n" + build);
  // Loads, but nothing is left for the row once the build block is stripped.
  testing::write_text(home / "bare.yaml", build);
  // Starts the program in the temporary directory, so that manifests can be given by bare file
  // name, and with `HOME` set there too, which keeps the user's own files out of the test.
  auto run = [&](std::vector<std::string> args, std::optional<std::string> token) {
    platform::Command command(VELLUMTIDE_PROGRAM);
    command.append_args(args);
    command.set_env("HOME", home.path().string());
    command.current_dir(home.path());
    // The child would otherwise inherit a token set in the shell that runs the tests, and the
    // missing-token case would not fail as expected.
    command.remove_env("VELLUMTIDE_TOKEN");
    if (token)
      command.set_env("VELLUMTIDE_TOKEN", *token);
    command.stdout_mode = platform::Stdio::Pipe;
    command.stderr_mode = platform::Stdio::Pipe;
    // The time limit keeps a hanging program from blocking the test run.
    return platform::run_sync(command, {.timeout = std::chrono::seconds(60)});
  };
  auto slug_missing = run({"publish", "--manifest", "vellumtide.yaml", "--url", backend.url()}, std::nullopt);
  EXPECT_EQ(slug_missing.status.code, 1);
  EXPECT_EQ(slug_missing.stdout_bytes, "");
  // The path in the message is the one typed on the command line, not an absolute one, so the text
  // can be compared whole.
  EXPECT_EQ(slug_missing.stderr_bytes,
            "Error: --slug is required for a real publish. Pass `--slug <name>`, or declare a top-level `slug:` in "
            "vellumtide.yaml (or `--dry-run` / `--build-only` to skip Convex entirely).\n");
  auto token_missing =
      run({"publish", "--manifest", "vellumtide.yaml", "--slug", "acme", "--url", backend.url()}, std::nullopt);
  EXPECT_EQ(token_missing.status.code, 1);
  EXPECT_EQ(token_missing.stdout_bytes, "");
  EXPECT_EQ(token_missing.stderr_bytes,
            "Error: Token required. Pass `--token <value>` or set VELLUMTIDE_TOKEN. Create with `vellumtide tokens "
            "create`.\n");
  EXPECT_EQ(backend.log().size(), 0u);

  // A dry run checks the manifest alone: one JSON line, no token, no backend.
  auto dry = run({"publish", "--manifest", "vellumtide.yaml", "--dry-run", "--url", backend.url()}, std::nullopt);
  EXPECT_EQ(dry.status.code, 0) << dry.stderr_bytes;
  // The first line feed has to be the last character, which rules out a second line of output.
  ASSERT_EQ(dry.stdout_bytes.find('\n'), dry.stdout_bytes.size() - 1) << dry.stdout_bytes;
  Json validated = Json::parse(dry.stdout_bytes);
  EXPECT_EQ(validated["status"], "dryrun_ok");
  // The manifest has a `name: Acme` but no slug. The name does not stand in for it, and a dry run
  // goes ahead without one.
  EXPECT_EQ(validated["designSystem"], nullptr);
  EXPECT_EQ(validated["mode"], "validate");

  // The real schema check runs on the row YAML.
  auto rejected = run({"publish", "--manifest", "bare.yaml", "--dry-run", "--url", backend.url()}, std::nullopt);
  EXPECT_EQ(rejected.status.code, 1);
  Json rejection = Json::parse(rejected.stdout_bytes);
  EXPECT_EQ(rejection["status"], "failed");
  EXPECT_EQ(rejection["error"]["title"], "Manifest rejected by the canvas schema");

  // Here a missing manifest gives a JSON failure, not an argument error: a dry run needs neither
  // slug nor token, so the path goes on to the publisher, which reports it.
  auto broken = run({"publish", "--manifest", "missing.yaml", "--dry-run", "--url", backend.url()}, std::nullopt);
  EXPECT_EQ(broken.status.code, 1);
  Json failed = Json::parse(broken.stdout_bytes);
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["error"]["title"], "Manifest error");
  EXPECT_EQ(failed["dryRun"], true);
  // The failure is told once, as JSON on standard output, with no `Error:` line beside it.
  EXPECT_EQ(broken.stderr_bytes, "");
  // The log is not reset within this test, so this covers all five runs.
  EXPECT_EQ(backend.log().size(), 0u);
}

}  // namespace
}  // namespace vellumtide::cli
