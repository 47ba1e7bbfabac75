// The CI publish run against the fake backend, with the checker and the
// bundle build replaced: the manifest and schema steps, the row resolution,
// the scope and size checks, the build-only files and the token publish.

#include "core/live_source/publish.hpp"

#include <gtest/gtest.h>

#include "core/backend/convex_client.hpp"
#include "core/base/crypto.hpp"
#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "core/importer/scratch_dir.hpp"
#include "core/live_source/token_publish.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::publish {
namespace {

namespace asio = boost::asio;
namespace bundler = importer::bundler;
namespace fs = std::filesystem;
using json::Json;

// Scope and entry agree with the `Button` bundle used below, so a plain run passes the scope
// check. The leading comment shows whether the text is sent verbatim or was parsed and written out
// again.
constexpr std::string_view kManifest =
    "# a comment kept\nname: Acme\nbuild:\n  framework: react\n  entry: src/index.tsx\nscope:\n  - Button\n";

// The envelope of a successful Convex function call; the client unpacks `value` from it.
Json success(Json value) { return {{"status", "success"}, {"value", std::move(value)}, {"logLines", Json::array()}}; }

// The client takes the backend's address in its initialiser, so `backend` must be declared before
// `client`. The runtime comes first and is therefore destroyed last, after the client that runs on
// it.
struct PublishRunTest : ::testing::Test {
  runtime::Runtime rt{2};
  testing::TempDir dir;
  fs::path manifest = dir / "vellumtide.yaml";
  testing::FakeBackend backend;
  convex_client::ConvexHttpClient client{backend.url()};
  std::vector<std::string> checked;  // the row YAMLs the checker saw

  // The manifest names src/index.tsx as its build entry, so both files are in place before a run
  // starts.
  void SetUp() override {
    testing::write_text(dir / "src/index.tsx", "export const Button = 1;\n");
    testing::write_text(manifest, std::string(kManifest));
  }

  // Sets the schema check and leaves the bundle builder empty, which is enough for runs that stop
  // before a build. Each YAML is recorded before the answer is given, so a rejected one is kept
  // too.
  CiPublishSeams checker(std::function<SchemaCheck()> answer) {
    // The captures live in the lambda object, not in the coroutine frame, so the seams must stay
    // alive until the awaited check has finished.
    return {.check_schema = [this, answer](std::string yaml) -> asio::awaitable<SchemaCheck> {
      checked.push_back(yaml);
      co_return answer();
    }};
  }

  // The outcome, or the failure caught.
  std::variant<PublishOutcome, CiPublishError> run(CiPublishSpec spec, CiPublishSeams seams,
                                                   std::string token = "secret-token") {
    try {
      // Blocks until the coroutine is done, which lets the tests read its result in plain
      // sequence. Exceptions of another type are not turned into a result and end the test as a
      // failure.
      return rt.block_on(run_ci_publish(std::move(spec), client, std::move(token), std::move(seams)));
    } catch (const CiPublishError& error) {
      return error;
    }
  }

  // Returns a reference into `result`, so the variant must outlive its use.
  static const CiPublishError& failure(const std::variant<PublishOutcome, CiPublishError>& result) {
    // Stands in when the run did not fail: the expectation records the problem and callers still
    // get a valid object to query.
    static const CiPublishError none(ci_error::Publish{});
    const auto* error = std::get_if<CiPublishError>(&result);
    EXPECT_NE(error, nullptr) << "the run did not fail";
    return error ? *error : none;
  }
};

TEST_F(PublishRunTest, ValidateModeChecksTheRowYamlAndCallsNothing) {
  // The checker cannot start: one warning at the end, and the run goes on.
  auto result = run({.manifest_path = manifest, .mode = CiPublishMode::Validate}, {});
  const auto* validated = std::get_if<PublishOutcome>(&result);
  // The streamed text is evaluated only if the assertion fails, so std::get does not throw when
  // the run has succeeded.
  ASSERT_NE(validated, nullptr) << format_chain(std::get<CiPublishError>(result));
  const auto& warnings = std::get<Validated>(*validated).warnings;
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings.back().code, "row_schema_check_skipped");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // rest of the message depends on why the checker could not start.
  EXPECT_EQ(warnings.back().message.rfind("Could not check this manifest against the schema the canvas enforces: ", 0),
            0u);

  // Findings become warnings in order; the stripped manifest is what is checked.
  result = run({.manifest_path = manifest, .mode = CiPublishMode::Validate}, checker([] {
                 return SchemaCheck{.ok = true,
                                    .findings = {{.path = "components[0]", .message = "a"},
                                                 {.path = "x", .message = "b", .hint_title = "T", .hint_suggestion = "S"}}};
               }));
  ASSERT_TRUE(std::holds_alternative<PublishOutcome>(result));
  // Message, hint title and hint suggestion are joined by spaces, giving "b T S". The finding's
  // path does not appear in the warning.
  EXPECT_EQ(std::get<Validated>(std::get<PublishOutcome>(result)).warnings,
            (std::vector<PublishWarning>{{"design_system_yaml_warning", "a"}, {"design_system_yaml_warning", "b T S"}}));
  // One entry after two runs, since the first run had no recording checker.
  ASSERT_EQ(checked.size(), 1u);
  // The `build:` block is taken out of the row's YAML while `scope:` stays in it.
  EXPECT_EQ(checked[0].find("build:"), std::string::npos);
  EXPECT_NE(checked[0].find("scope:"), std::string::npos);

  // A rejection carries the checker's summary.
  result = run({.manifest_path = manifest, .mode = CiPublishMode::Validate},
               checker([] { return SchemaCheck{.ok = false, .summary = "Validation failed (phase: schema).\n"}; }));
  const auto* rejected = failure(result).get_if<ci_error::SchemaRejected>();
  ASSERT_NE(rejected, nullptr);
  EXPECT_EQ(rejected->summary, "Validation failed (phase: schema).\n");

  // Covers the three runs above, including the rejected one.
  EXPECT_EQ(backend.log().size(), 0u);  // no token use, no backend call
}

TEST_F(PublishRunTest, RowYamlFileIsUsedVerbatimAndItsReadFailureIsAPublishError) {
  // Contains a comment and a `build:` block, both of which the derived row YAML could lose.
  // Finding them unchanged shows that a supplied file skips the stripping.
  const std::string own = "# seeded header\nbuild:\n  framework: react\nname: Row\n";
  testing::write_text(dir / "row.yaml", own);
  auto ok = checker([] { return SchemaCheck{.ok = true}; });
  auto result = run({.manifest_path = manifest, .yaml_for_row = dir / "row.yaml", .mode = CiPublishMode::Validate}, ok);
  ASSERT_TRUE(std::holds_alternative<PublishOutcome>(result));
  EXPECT_EQ(checked, std::vector<std::string>{own});

  result = run({.manifest_path = manifest, .yaml_for_row = dir / "none.yaml", .mode = CiPublishMode::Validate}, ok);
  const auto* publish = failure(result).get_if<ci_error::Publish>();
  ASSERT_NE(publish, nullptr);
  EXPECT_EQ(format_chain(publish->error).rfind("reading --yaml-for-row file at " + (dir / "none.yaml").string() + ": ", 0),
            0u);

  // A missing manifest is a different kind of failure from a missing row file: Manifest here,
  // Publish above.
  result = run({.manifest_path = dir / "missing.yaml", .mode = CiPublishMode::Validate}, ok);
  EXPECT_NE(failure(result).get_if<ci_error::Manifest>(), nullptr);
}

// A checkout's manifest may name nothing outside the checkout: its values
// would be built into the bundle and published.
TEST_F(PublishRunTest, AManifestNamingAFileOutsideTheCheckoutIsRefused) {
  testing::TempDir elsewhere;
  testing::write_text(elsewhere / "secret.json", "{\"token\": 1}\n");
  // The .git folder makes `dir` the repo root that the error names, although the manifest sits two
  // levels below it.
  fs::create_directories(dir / ".git");
  fs::create_directories(dir / "packages/ui");
  testing::write_text(dir / "packages/ui/src/index.tsx", "x\n");
  // Temporary folders may be reached through symbolic links. Both ends are resolved first, so the
  // relative path climbs the real folders and still arrives at the outside file.
  const std::string entry = fs::canonical(elsewhere / "secret.json").string();
  const std::string relative = fs::relative(entry, fs::canonical(dir / "packages/ui")).string();
  // The same file is named once by its absolute path and once by a chain of `..` steps; both must
  // be refused.
  for (const std::string& named : {entry, relative}) {
    SCOPED_TRACE(named);
    testing::write_text(dir / "packages/ui/vellumtide.yaml", "build:\n  framework: react\n  entry: " + named + "\n");
    auto result = run({.manifest_path = dir / "packages/ui/vellumtide.yaml", .mode = CiPublishMode::Validate},
                      checker([] { return SchemaCheck{.ok = true}; }));
    const auto* refused = failure(result).get_if<ci_error::Manifest>();
    ASSERT_NE(refused, nullptr);
    EXPECT_TRUE(testing::has(format_chain(refused->error), "resolves outside the repo root `" +
                                                             fs::canonical(dir.path()).string() + "`"));
  }
  // Beneath the checkout, though above the manifest's folder, is its own.
  testing::write_text(dir / "packages/ui/vellumtide.yaml", "build:\n  framework: react\n  entry: ../../src/index.tsx\n");
  EXPECT_TRUE(std::holds_alternative<PublishOutcome>(
      run({.manifest_path = dir / "packages/ui/vellumtide.yaml", .mode = CiPublishMode::Validate},
          checker([] { return SchemaCheck{.ok = true}; }))));
}

TEST_F(PublishRunTest, RealModeResolvesTheRowBeforeTheBuild) {
  // A rejected token fails as a publish error, before anything is built.
  backend.script({{"match", "designSystems:resolveDesignSystemForToken"}, {"status", 401}, {"body", "bad token"}});
  // These seams have no builder, so the run has to end at the row lookup.
  auto result = run({.slug = "acme", .manifest_path = manifest}, checker([] { return SchemaCheck{.ok = true}; }));
  EXPECT_NE(failure(result).get_if<ci_error::Publish>(), nullptr);
  // A rejected token is final: a single request means that no bootstrap was tried after the 401.
  ASSERT_EQ(backend.log().size(), 1u);
  EXPECT_EQ(backend.log()[0]["path"], "designSystems:resolveDesignSystemForToken");
}

// Calls the row resolution directly, without manifest, schema check or build, and scripts the
// backend's reply to each request.
struct TokenRowTest : PublishRunTest {
  // A null hash stands for a row that has no published bundle yet.
  Json row(std::string framework) {
    return {{"designSystemId", "ds1"}, {"framework", std::move(framework)}, {"publishedJsHash", nullptr}};
  }
  // Scripted replies are used up in the order they were added, so calling this twice answers the
  // lookup before and the lookup after a bootstrap.
  void resolves_to(Json value) {
    backend.script({{"match", "designSystems:resolveDesignSystemForToken"}, {"json", success(std::move(value))}});
  }
  TokenRow resolve(std::string framework = "react") {
    return rt.block_on(resolve_or_bootstrap_row(client, "tok", "acme", std::move(framework), "yaml: 1\n",
                                                 "manifest text", std::string("Acme")));
  }
  // Flattens the failure into one string that a table row can compare. A mismatch lists the slug,
  // then the registered framework, then the declared one.
  std::string error_of(std::string framework = "react") {
    try {
      resolve(std::move(framework));
    } catch (const CiPublishError& error) {
      if (const auto* mismatch = error.get_if<ci_error::FrameworkMismatch>())
        return "mismatch " + mismatch->slug + " " + mismatch->registered + " " + mismatch->declared;
      if (const auto* publish = error.get_if<ci_error::Publish>())
        return "publish " + format_chain(publish->error);
    }
    return "no failure";
  }
};

TEST_F(TokenRowTest, AKnownSlugIsNotBootstrapped) {
  resolves_to(row("react"));
  TokenRow found = resolve();
  EXPECT_EQ(found.row.design_system_id, "ds1");
  EXPECT_FALSE(found.bootstrapped);
  EXPECT_EQ(backend.requests(), std::vector<std::string>{"designSystems:resolveDesignSystemForToken"});
  // The log keeps the request body as text, so it is parsed again here. The arguments are an array
  // whose first element holds the named values.
  EXPECT_EQ(Json::parse(backend.log()[0]["body"].get<std::string>())["args"][0],
            Json({{"token", "tok"}, {"slug", "acme"}}));
}

TEST_F(TokenRowTest, AnUnknownSlugIsBootstrappedOnceAndResolvedAgain) {
  resolves_to(nullptr);
  // The bootstrap's own reply carries no row, which is why a second lookup has to follow.
  backend.script({{"match", "designSystems:bootstrapDesignSystemForToken"}, {"json", success(nullptr)}});
  resolves_to(row("react"));
  TokenRow created = resolve();
  EXPECT_TRUE(created.bootstrapped);
  EXPECT_EQ(backend.requests(), (std::vector<std::string>{"designSystems:resolveDesignSystemForToken",
                                               "designSystems:bootstrapDesignSystemForToken",
                                               "designSystems:resolveDesignSystemForToken"}));
  // Entry 1 is the bootstrap, between the two lookups. Row YAML and manifest text have different
  // values here, so swapping them would show.
  EXPECT_EQ(Json::parse(backend.log()[1]["body"].get<std::string>())["args"][0],
            Json({{"token", "tok"},
                  {"slug", "acme"},
                  {"yaml", "yaml: 1\n"},
                  {"framework", "react"},
                  {"manifestYaml", "manifest text"},
                  {"name", "Acme"}}));
}

TEST_F(TokenRowTest, FailuresOfResolution) {
  struct Case {
    const char* name;
    // A null reply means that the slug has no row; a bootstrap follows it.
    std::vector<Json> resolves;  // replies of the resolution, in order
    bool bootstrap;
    std::string framework;
    std::string error;
  };
  // The framework is compared for a row found at once and again for one found after a bootstrap. A
  // second null reply ends the run with an error instead of another bootstrap.
  const Case cases[] = {
      {"framework differs", {row("vue")}, false, "react", "mismatch acme vue react"},
      {"framework differs after a bootstrap", {nullptr, row("vue")}, true, "react", "mismatch acme vue react"},
      {"row still missing", {nullptr, nullptr}, true, "react",
       "publish design system row disappeared between bootstrap and resolve"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the backend before each row, so replies and requests of one case can't reach the
    // next.
    backend.control("POST", "/_control/reset");
    for (const Json& reply : c.resolves)
      resolves_to(reply);
    if (c.bootstrap)
      backend.script({{"match", "designSystems:bootstrapDesignSystemForToken"}, {"json", success(nullptr)}});
    EXPECT_EQ(error_of(c.framework), c.error);
  }
}

// Runs after the schema check, through a builder that hands back fixed
// artifacts, against the fake backend's token functions.
struct CiBuildTest : PublishRunTest {
  // Kept in the fixture because it has two uses: the backend is seeded with it, and the failure
  // test searches errors and log lines for it.
  const std::string token = "vtk_secret_token_0123";
  std::vector<bundler::LiveBundleSpec> built;  // what the builder was given
  std::vector<bool> install_scripts;
  // Each build returns a copy, so a test changes this before a run, and the value stays for later
  // runs until it is changed again.
  bundler::BuiltBundle next;

  void SetUp() override {
    // Overriding SetUp replaces the base version, so it must be called explicitly or the source
    // and manifest files would be missing.
    PublishRunTest::SetUp();
    next.artifacts = artifacts("export { Button };", std::nullopt);
    seed();
  }
  // With no rows the slug is unknown, so the first publish has to bootstrap it.
  void seed(const Json& rows = Json::array()) { backend.seed_token_workspace(token, rows); }
  static bundler::BundleAsset asset(std::string path, std::string bytes) {
    // The type is worked out first because the next line moves the path away.
    std::string type(bundler::content_type_for(path));
    return {std::move(path), std::move(bytes), std::move(type)};
  }
  // The order is fixed: bundle.js first, bundle.css second if there is CSS, then the extra files.
  // Later tests rely on it when they index the asset list.
  static bundler::BundleArtifacts artifacts(std::string js, std::optional<std::string> css,
                                            std::vector<bundler::BundleAsset> more = {}) {
    bundler::BundleArtifacts out;
    out.js = js;
    // The script is copied into `out.js` above before it is moved here; the other order would
    // leave `out.js` without its text.
    out.assets.push_back(asset("bundle.js", std::move(js)));
    if (css) {
      out.css = *css;
      out.assets.push_back(asset("bundle.css", *css));
    }
    for (auto& extra : more)
      out.assets.push_back(std::move(extra));
    return out;
  }
  CiPublishSeams seams() {
    CiPublishSeams out = checker([] { return SchemaCheck{.ok = true}; });
    out.build_bundle = [this](bundler::LiveBundleSpec spec, bool scripts) -> asio::awaitable<bundler::BuiltBundle> {
      // The specification is kept for inspection and nothing is compiled, so the files named in
      // the manifest have no influence on the bundle.
      built.push_back(std::move(spec));
      install_scripts.push_back(scripts);
      co_return next;
    };
    return out;
  }
  // Fills in what a test left empty. The slug is filled for a real publish alone, so a build-only
  // run can show what an empty slug does, and it also gets an empty token.
  std::variant<PublishOutcome, CiPublishError> publish(CiPublishSpec spec = {}) {
    if (spec.manifest_path.empty())
      spec.manifest_path = manifest;
    if (spec.slug.empty() && spec.mode == CiPublishMode::Real)
      spec.slug = "acme";
    return run(std::move(spec), seams(), spec.mode == CiPublishMode::Real ? token : "");
  }
  // Gives a reference into `result`, so a caller that keeps it must hold the variant in a named
  // variable. On a failed run or another outcome, the problem is recorded and an empty value is
  // returned.
  template <class Outcome>
  static const Outcome& outcome(const std::variant<PublishOutcome, CiPublishError>& result) {
    static const Outcome none{};
    if (const auto* error = std::get_if<CiPublishError>(&result)) {
      ADD_FAILURE() << format_chain(*error);
      return none;
    }
    const auto* value = std::get_if<Outcome>(&std::get<PublishOutcome>(result));
    EXPECT_NE(value, nullptr) << "another outcome";
    return value ? *value : none;
  }
  // Turns any other kind of failure into a fixed text, so a comparison with an expected message
  // also checks the kind.
  static std::string publish_error(const std::variant<PublishOutcome, CiPublishError>& result) {
    const auto* publish = failure(result).get_if<ci_error::Publish>();
    return publish ? format_chain(publish->error) : "not a Publish failure";
  }
  Json uploads() { return backend.control("GET", "/_control/uploads"); }
};

TEST_F(CiBuildTest, TheBuildRunsWithoutInstallScriptsInTheCiFolder) {
  // The manifest asks for install scripts, yet the builder must receive false in both runs below.
  testing::write_text(manifest, std::string(kManifest) + "install:\n  runInstallScripts: true\n");
  auto result = publish({.mode = CiPublishMode::BuildOnly});
  outcome<Built>(result);
  result = publish({.slug = "kit", .emit_bundle = dir / "out/bundle.js", .skip_install = true,
                    .mode = CiPublishMode::BuildOnly});
  outcome<Built>(result);
  ASSERT_EQ(built.size(), 2u);
  EXPECT_EQ(install_scripts, (std::vector<bool>{false, false}));
  EXPECT_EQ(built[0].scratch_dir,  // the empty slug, passed on unchanged
            bundler::scratch_dir_for(fs::canonical(dir.path()), std::nullopt, "", bundler::kCiBuildFolder));
  EXPECT_FALSE(built[0].install.skip_install);
  EXPECT_FALSE(built[0].emit_sourcemap);
  // The slug becomes the last part of the build folder, which is why its form is checked before a
  // build.
  EXPECT_EQ(built[1].scratch_dir, fs::canonical(dir.path()) / ".vellumtide-ci-build/kit");
  EXPECT_TRUE(built[1].install.skip_install);
  EXPECT_TRUE(built[1].emit_sourcemap);  // build-only with --emit-bundle only

  // A publish never asks for a source map; a slug that is more than a name
  // would move the build folder and is refused before any build.
  backend.control("POST", "/_control/reset");
  seed();
  outcome<Published>(publish({.emit_bundle = dir / "out/bundle.js"}));
  EXPECT_FALSE(built.back().emit_sourcemap);
  // Counted beforehand so that the refused slug can be shown to have reached no builder.
  const std::size_t builds = built.size();
  EXPECT_EQ(publish_error(publish({.slug = "../x", .mode = CiPublishMode::BuildOnly})),
            "slug \"../x\" is not a plain name, so it cannot name the build folder");
  EXPECT_EQ(built.size(), builds);
}

TEST_F(CiBuildTest, BuildOnlyWritesTheBundleAndItsFilesBeneathTheOutFolder) {
  // The last three would land outside `out`: one climbs directly, one goes down a level and up
  // two, and joining an absolute path to a folder discards the folder. The next check shows that
  // an ordinary subfolder is kept.
  next.artifacts = artifacts("export { Button };", ".b{}",
                             {asset("chunks/a.js", "a"), asset("../escape.js", "x"), asset("x/../../up.js", "x"),
                              asset((dir / "absolute.js").string(), "x")});
  const fs::path out = dir / "out";
  auto result =
      publish({.emit_bundle = out / "bundle.js", .emit_css = dir / "b.css", .mode = CiPublishMode::BuildOnly});
  const Built& done = outcome<Built>(result);
  EXPECT_EQ(testing::read_text(out / "bundle.js"), "export { Button };");
  EXPECT_EQ(testing::read_text(out / "chunks/a.js"), "a");
  // The CSS is written twice: next to the bundle as one of its files, and at the path given by
  // --emit-css.
  EXPECT_EQ(testing::read_text(out / "bundle.css"), ".b{}");
  EXPECT_EQ(testing::read_text(dir / "b.css"), ".b{}");
  EXPECT_FALSE(fs::exists(dir / "escape.js"));
  EXPECT_FALSE(fs::exists(dir / "up.js"));
  EXPECT_FALSE(fs::exists(dir / "absolute.js"));
  EXPECT_EQ(done.js_hash, crypto::sha256_hex("export { Button };"));
  EXPECT_EQ(done.css_hash, crypto::sha256_hex(".b{}"));
  // Sizes are in bytes: `export { Button };` has 18 and `.b{}` has 4.
  EXPECT_EQ(done.js_bytes, 18u);
  EXPECT_EQ(done.css_bytes, 4u);
  // Read out of the bundle's own text, as the builder passes no list of exports.
  EXPECT_EQ(done.bundle_exports, std::vector<std::string>{"Button"});
  EXPECT_EQ(backend.log().size(), 0u);  // no token, no backend

  // Without CSS --emit-css writes nothing; the upload limits of a code-split
  // bundle are not checked here.
  std::vector<bundler::BundleAsset> many;
  // With bundle.js this makes 602 files, more than the 601 that a publish refuses in the
  // code-split test below.
  for (int i = 0; i < 601; ++i)
    many.push_back(asset("c/" + std::to_string(i) + ".js", "x"));
  next.artifacts = artifacts("export { Button };", std::nullopt, std::move(many));
  outcome<Built>(publish({.emit_css = dir / "none.css", .mode = CiPublishMode::BuildOnly}));
  EXPECT_FALSE(fs::exists(dir / "none.css"));

  // A folder that cannot be made is a Publish failure naming it.
  testing::write_text(dir / "file", "");
  // `file` is a regular file in the middle of the path, so creating the folder beneath it fails
  // with the system's "Not a directory".
  EXPECT_EQ(publish_error(publish({.emit_bundle = dir / "file/sub/bundle.js", .mode = CiPublishMode::BuildOnly})),
            "failed to create " + (dir / "file/sub").string() + " for --emit-bundle: Not a directory");
}

// Compares the names that a bundle exports with those its manifest declares, in both directions,
// and checks where the resulting warning lands in the list.
TEST_F(CiBuildTest, ScopeChecksAndTheWarningsInOrder) {
  struct Case {
    const char* name;
    std::string scope;  // the manifest's `scope:` block
    std::string js;
    bool strict;
    std::string expect;  // "ok", "warning", "mismatch A,B" or "unknown A"
  };
  // Strict mode matters for exports that the manifest leaves out: a warning becomes a failure. A
  // declared name missing from the exports fails either way. When no exports can be read, because
  // there are none or the text isn't UTF-8, both comparisons are skipped, even in strict mode.
  const Case cases[] = {
      {"every export declared", "scope:\n  - Button\n", "export { Button };", false, "ok"},
      {"empty scope warns", "scope: []\n", "export { Button, Card };", false, "warning"},
      {"empty scope, strict", "scope: []\n", "export { Button, Card };", true, "mismatch Button,Card"},
      {"a declared name not exported", "scope:\n  - Button\n  - Badge\n", "export { Button };", false,
       "unknown Badge"},
      {"a declared name not exported, strict", "scope:\n  - Button\n  - Badge\n", "export { Button };", true,
       "unknown Badge"},
      {"a bundle exporting nothing", "scope:\n  - Button\n", "console.log(1);", true, "ok"},
      {"a bundle that is not UTF-8", "scope:\n  - Button\n", "export { Card };\xff", true, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The scope block is appended to a fixed head, so the rows differ in nothing else from the
    // manifest.
    testing::write_text(manifest, "name: Acme\nbuild:\n  framework: react\n  entry: src/index.tsx\n" + c.scope);
    next.artifacts = artifacts(c.js, std::nullopt);
    next.warnings = {{"build_w", "from the build"}};
    auto result = publish({.strict_scope = c.strict, .mode = CiPublishMode::BuildOnly});
    // Reduces result, warning or failure to one word plus names, the form used in the table. An
    // unexpected failure keeps its full text and so shows up in the mismatch.
    std::string got = "ok";
    if (const auto* error = std::get_if<CiPublishError>(&result)) {
      if (const auto* m = error->get_if<ci_error::ScopeMismatch>())
        got = "mismatch " + text::join(m->names, ",");
      else if (const auto* u = error->get_if<ci_error::UnknownScopeExports>())
        got = "unknown " + text::join(u->names, ",");
      else
        got = format_chain(*error);
    } else {
      const auto& warnings = std::get<Built>(std::get<PublishOutcome>(result)).warnings;
      ASSERT_FALSE(warnings.empty());
      // The builder's warning must come first, which shows that later checks append to the list
      // and don't replace it.
      EXPECT_EQ(warnings.front(), (PublishWarning{"build_w", "from the build"}));
      // The last warning is the only place looked at, as the scope check adds its own after the
      // build's.
      if (warnings.back().code == "scope_export_mismatch") {
        got = "warning";
        EXPECT_EQ(warnings.back().message,
                  "Bundle exports 2 name(s) not in the manifest's `scope:` block: Button, Card. Add the ones you want "
                  "to expose in state JSX. Run with `--strict-scope` to fail on mismatch.");
      }
    }
    EXPECT_EQ(got, c.expect);
  }
}

// The runs share one backend without a reset, so each sees what the one before it stored: first a
// bootstrap and publish, then no change, then a publish because of new CSS.
TEST_F(CiBuildTest, APublishBootstrapsThenFindsTheSameBundleUnchanged) {
  auto first = publish();
  const Published& published = outcome<Published>(first);
  EXPECT_TRUE(published.bootstrapped);
  EXPECT_EQ(published.css_hash, std::nullopt);
  EXPECT_EQ(published.css_bytes, std::nullopt);
  // Without CSS both URLs are granted, one file is uploaded, and the CSS keys are left out.
  EXPECT_EQ(backend.args_of("designSystems:generateBundleUploadUrlsViaToken"),
            std::vector<Json>{Json({{"token", token}})});
  // The grant covers a script and a stylesheet, but the stylesheet's URL stays unused.
  ASSERT_EQ(uploads().size(), 1u);
  EXPECT_EQ(uploads()[0]["contentType"], "application/javascript");
  // Absent values must be missing keys, not nulls, so the checks below ask whether the key exists.
  Json sent = backend.args_of("designSystems:publishLiveManifestViaToken").at(0);
  EXPECT_FALSE(sent.contains("bundleCssStorageId"));
  EXPECT_FALSE(sent.contains("cssHash"));
  EXPECT_FALSE(sent.contains("bundleAssets"));
  EXPECT_EQ(sent["bundleStorageId"], uploads()[0]["storageId"]);
  EXPECT_EQ(sent["jsHash"], published.js_hash);
  // The manifest goes out as written, with its comment and `build:` block, unlike the stripped row
  // YAML.
  EXPECT_EQ(sent["manifestYaml"], std::string(kManifest));

  // The log keeps growing across runs, so this mark separates the second run's requests from those
  // of the first.
  const std::size_t before = backend.requests().size();
  auto second = publish();
  const NoChange& unchanged = outcome<NoChange>(second);
  EXPECT_FALSE(unchanged.bootstrapped);
  EXPECT_EQ(unchanged.design_system_id, published.design_system_id);
  const std::vector<std::string> all = backend.requests();
  // An unchanged bundle asks for no upload URL and sends no file, but the manifest is still
  // updated because it can change on its own.
  EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
            (std::vector<std::string>{"designSystems:resolveDesignSystemForToken",
                                      "designSystems:updateManifestViaToken"}));
  Json update = backend.args_of("designSystems:updateManifestViaToken").at(0);
  EXPECT_EQ(update["bundleExports"], Json({"Button"}));
  EXPECT_FALSE(update.contains("manifestPath"));  // the manifest lies outside the working folder

  // CSS appearing is a change.
  next.artifacts = artifacts("export { Button };", ".b{}");
  auto third = publish();
  // The script is identical to the stored one, so the stylesheet's hash alone decides that this is
  // a new bundle.
  EXPECT_EQ(outcome<Published>(third).css_hash, crypto::sha256_hex(".b{}"));
}

TEST_F(CiBuildTest, CodeSplitPublishAndItsFailures) {
  // One file beyond the script and stylesheet is enough to switch to the asset upload, where URLs
  // are requested by count: bundle.js, bundle.css and the font make 3.
  next.artifacts = artifacts("export { Button };", ".b{}", {asset("fonts/a.woff2", std::string(1024, 'f'))});
  outcome<Published>(publish());
  EXPECT_EQ(backend.args_of("designSystems:generateBundleAssetUploadUrlsViaToken"),
            std::vector<Json>{Json({{"token", token}, {"count", 3}})});
  Json sent = backend.args_of("designSystems:publishLiveManifestViaToken").at(0);
  EXPECT_EQ(sent["bundleEntryPath"], "bundle.js");
  EXPECT_EQ(sent["bundleContentHash"], next.artifacts.content_hash());
  EXPECT_EQ(sent["bundleAssets"].size(), 3u);
  // Index 2 is the font of 1024 bytes, after the script and the stylesheet.
  EXPECT_EQ(sent["bundleAssets"][2]["size"], 1024.0);
  // The stylesheet is uploaded once, as an asset, and its storage id is used again for the
  // separate CSS field.
  EXPECT_EQ(sent["bundleCssStorageId"], sent["bundleAssets"][1]["storageId"]);

  backend.control("POST", "/_control/reset");
  seed();
  // Two URLs for three files can't be paired up, so the run stops at the count and the addresses
  // are not contacted.
  backend.script({{"match", "designSystems:generateBundleAssetUploadUrlsViaToken"},
                  {"json", success({"http://127.0.0.1:1/a", "http://127.0.0.1:1/b"})}});
  EXPECT_EQ(publish_error(publish()), "uploadBundleAssetsViaToken: expected 3 asset upload urls, server returned 2");

  // No bundle.js: uploaded in full and left in storage.
  backend.control("POST", "/_control/reset");
  seed();
  // The entry path and the first asset's path change together, so the bundle still agrees with
  // itself and lacks nothing but the name bundle.js.
  next.artifacts.entry_path = "index.js";
  next.artifacts.assets[0].path = "index.js";
  EXPECT_EQ(publish_error(publish()), "code-split build produced no bundle.js entry");
  // The entry is looked for after the uploads, so the files have been sent by the time the run
  // fails, and nothing refers to them.
  EXPECT_EQ(uploads().size(), 3u);
  EXPECT_TRUE(backend.args_of("designSystems:publishLiveManifestViaToken").empty());

  // Over the file count: a Build failure before any upload URL.
  std::vector<bundler::BundleAsset> many;
  // 600 extra files and bundle.js make 601, which is over the limit.
  for (int i = 0; i < 600; ++i)
    many.push_back(asset("c/" + std::to_string(i) + ".js", "x"));
  next.artifacts = artifacts("export { Button };", std::nullopt, std::move(many));
  backend.control("POST", "/_control/reset");
  seed();
  auto result = publish();
  // The limit counts as a fault of the build, so this is a Build failure, where the cases above
  // gave Publish failures.
  const auto* build = failure(result).get_if<ci_error::Build>();
  ASSERT_NE(build, nullptr);
  EXPECT_EQ(format_chain(build->error).rfind("Too many bundle assets", 0), 0u) << format_chain(build->error);
  EXPECT_TRUE(backend.args_of("designSystems:generateBundleAssetUploadUrlsViaToken").empty());
}

// Makes one backend step fail at a time and checks that the error starts with that step's name.
// The run's log lines are captured as well and searched for the token.
TEST_F(CiBuildTest, EachBackendFailureCarriesItsStepAndNeverTheToken) {
  struct Case {
    const char* name;
    Json rows;  // the directory's design systems
    Json script;
    std::string error_prefix;
  };
  // The stored hash is that of the script the builder returns, so the run finds no change and goes
  // to the manifest update instead of the upload.
  const Json published_row = {{{"_id", "ds1"},
                               {"workspaceId", "w1"},
                               {"slug", "acme"},
                               {"framework", "react"},
                               {"yaml", ""},
                               {"publishedBundle", {{"jsHash", crypto::sha256_hex("export { Button };")}}}}};
  // No published bundle is stored here, so nothing can match and the run has to go through upload
  // and publish.
  const Json fresh_row = {{{"_id", "ds1"}, {"workspaceId", "w1"}, {"slug", "acme"}, {"framework", "react"}}};
  // `after` set to 1 lets the first upload, the script, succeed and makes the second fail, which
  // is the stylesheet. When upload URLs are refused, the reply's text is withheld from the error,
  // while the other failing steps quote it.
  const Case cases[] = {
      {"manifest update", published_row,
       {{"match", "designSystems:updateManifestViaToken"}, {"status", 500}, {"body", "down"}},
       "updateManifestViaToken: HTTP 500 calling designSystems:updateManifestViaToken: down"},
      {"upload URLs refused", fresh_row,
       {{"match", "designSystems:generateBundleUploadUrlsViaToken"}, {"status", 500}, {"body", "down"}},
       "generateBundleUploadUrlsViaToken: HTTP 500 calling designSystems:generateBundleUploadUrlsViaToken: (reply "
       "withheld"},
      {"upload URLs unreadable", fresh_row,
       {{"match", "designSystems:generateBundleUploadUrlsViaToken"}, {"json", success({{"js", "http://x/"}})}},
       "generateBundleUploadUrlsViaToken: parsing generateBundleUploadUrlsViaToken response: missing field `css`"},
      {"JS upload", fresh_row, {{"match", "/api/storage/upload"}, {"status", 500}, {"body", "full"}},
       "PUT bundle.js: upload failed: HTTP 500 Internal Server Error: full"},
      {"CSS upload", fresh_row, {{"match", "/api/storage/upload"}, {"after", 1}, {"status", 500}, {"body", "full"}},
       "PUT bundle.css: upload failed: HTTP 500 Internal Server Error: full"},
      {"publish rejected", fresh_row,
       {{"match", "designSystems:publishLiveManifestViaToken"}, {"status", 500}, {"body", "read-only"}},
       "publishLiveManifestViaToken: HTTP 500 calling designSystems:publishLiveManifestViaToken: read-only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset comes first because the seeded rows and the scripted reply have to survive until the
    // run.
    backend.control("POST", "/_control/reset");
    seed(c.rows);
    backend.script(c.script);
    // CSS only where its upload is what fails: the published row has none.
    const bool css = std::string_view(c.name) == "CSS upload";
    next.artifacts = artifacts("export { Button };", css ? std::optional<std::string>(".b{}") : std::nullopt);
    // Debug level captures more than the usual messages, so detailed lines are searched for the
    // token too.
    logging::ScopedCapture capture(spdlog::level::debug);
    auto result = publish();
    const std::string error = publish_error(result);
    // A prefix is compared because some of the messages continue after the expected part.
    EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << error;
    EXPECT_EQ(error.find(token), std::string::npos);
    for (const std::string& line : capture.messages())
      EXPECT_EQ(line.find(token), std::string::npos) << line;
  }

  // A bad token fails at the row, before the build.
  backend.control("POST", "/_control/reset");
  seed();
  // The cases above have filled this list, so it is emptied to make the final check about this
  // run.
  built.clear();
  // Calls run directly because publish would supply the valid token.
  auto result = run({.slug = "acme", .manifest_path = manifest}, seams(), "vtk_wrong");
  EXPECT_EQ(publish_error(result).rfind("Convex designSystems:resolveDesignSystemForToken error: ", 0), 0u)
      << publish_error(result);
  EXPECT_TRUE(built.empty());
}

// The result is taken from the text of the path, without touching the disk, and comes back empty
// when the file isn't beneath the given folder.
TEST(ManifestRelPath, RelativeToTheWorkingFolderOnly) {
  struct Case {
    const char* path;
    std::optional<std::string> expected;
  };
  // Whole path components are compared: /repo/ds/vellumtide.yaml loses its first component, while
  // /repository shares only leading letters with /repo and doesn't match. The folder itself leaves
  // no relative name, so it has no result either.
  const Case cases[] = {
      {"vellumtide.yaml", "vellumtide.yaml"},
      {"/repo/ds/vellumtide.yaml", "ds/vellumtide.yaml"},
      {"ds/../vellumtide.yaml", "ds/../vellumtide.yaml"},  // lexical: ".." is not resolved
      {"../other/vellumtide.yaml", std::nullopt},
      {"/elsewhere/vellumtide.yaml", std::nullopt},
      {"/repository/vellumtide.yaml", std::nullopt},  // a name that only starts like the folder
      {"/repo", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(manifest_rel_path(c.path, "/repo"), c.expected);
  }
}

}  // namespace
}  // namespace vellumtide::publish
