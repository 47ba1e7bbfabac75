// The CI publish run: its manifest and schema steps with the checker
// replaced, and its row resolution against the fake backend.

#include "core/live_source/publish.hpp"

#include <gtest/gtest.h>

#include "core/backend/convex_client.hpp"
#include "core/live_source/token_publish.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::publish {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json::Json;

constexpr std::string_view kManifest =
    "# a comment kept\nname: Acme\nbuild:\n  framework: react\n  entry: src/index.tsx\nscope:\n  - Button\n";

Json success(Json value) { return {{"status", "success"}, {"value", std::move(value)}, {"logLines", Json::array()}}; }

struct PublishRunTest : ::testing::Test {
  runtime::Runtime rt{2};
  testing::TempDir dir;
  fs::path manifest = dir / "vellumtide.yaml";
  testing::FakeBackend backend;
  convex_client::ConvexHttpClient client{backend.url()};
  std::vector<std::string> checked;  // the row YAMLs the checker saw

  void SetUp() override {
    testing::write_text(dir / "src/index.tsx", "export const Button = 1;\n");
    testing::write_text(manifest, std::string(kManifest));
  }

  CiPublishSeams checker(std::function<SchemaCheck()> answer) {
    return {.check_schema = [this, answer](std::string yaml) -> asio::awaitable<SchemaCheck> {
      checked.push_back(yaml);
      co_return answer();
    }};
  }

  // The outcome, or the failure caught.
  std::variant<PublishOutcome, CiPublishError> run(CiPublishSpec spec, CiPublishSeams seams,
                                                   std::string token = "secret-token") {
    try {
      return rt.block_on(run_ci_publish(std::move(spec), client, std::move(token), std::move(seams)));
    } catch (const CiPublishError& error) {
      return error;
    }
  }

  static const CiPublishError& failure(const std::variant<PublishOutcome, CiPublishError>& result) {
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
  ASSERT_NE(validated, nullptr) << format_chain(std::get<CiPublishError>(result));
  const auto& warnings = std::get<Validated>(*validated).warnings;
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings.back().code, "row_schema_check_skipped");
  EXPECT_EQ(warnings.back().message.rfind("Could not check this manifest against the schema the canvas enforces: ", 0),
            0u);

  // Findings become warnings in order; the stripped manifest is what is checked.
  result = run({.manifest_path = manifest, .mode = CiPublishMode::Validate}, checker([] {
                 return SchemaCheck{.ok = true,
                                    .findings = {{.path = "components[0]", .message = "a"},
                                                 {.path = "x", .message = "b", .hint_title = "T", .hint_suggestion = "S"}}};
               }));
  ASSERT_TRUE(std::holds_alternative<PublishOutcome>(result));
  EXPECT_EQ(std::get<Validated>(std::get<PublishOutcome>(result)).warnings,
            (std::vector<PublishWarning>{{"design_system_yaml_warning", "a"}, {"design_system_yaml_warning", "b T S"}}));
  ASSERT_EQ(checked.size(), 1u);
  EXPECT_EQ(checked[0].find("build:"), std::string::npos);
  EXPECT_NE(checked[0].find("scope:"), std::string::npos);

  // A rejection carries the checker's summary.
  result = run({.manifest_path = manifest, .mode = CiPublishMode::Validate},
               checker([] { return SchemaCheck{.ok = false, .summary = "Validation failed (phase: schema).\n"}; }));
  const auto* rejected = failure(result).get_if<ci_error::SchemaRejected>();
  ASSERT_NE(rejected, nullptr);
  EXPECT_EQ(rejected->summary, "Validation failed (phase: schema).\n");

  EXPECT_EQ(backend.log().size(), 0u);  // no token use, no backend call
}

TEST_F(PublishRunTest, RowYamlFileIsUsedVerbatimAndItsReadFailureIsAPublishError) {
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

  result = run({.manifest_path = dir / "missing.yaml", .mode = CiPublishMode::Validate}, ok);
  EXPECT_NE(failure(result).get_if<ci_error::Manifest>(), nullptr);
}

TEST_F(PublishRunTest, RealModeResolvesTheRowBeforeTheBuild) {
  // A rejected token fails as a publish error, before anything is built.
  backend.script({{"match", "designSystems:resolveDesignSystemForToken"}, {"status", 401}, {"body", "bad token"}});
  auto result = run({.slug = "acme", .manifest_path = manifest}, checker([] { return SchemaCheck{.ok = true}; }));
  EXPECT_NE(failure(result).get_if<ci_error::Publish>(), nullptr);
  ASSERT_EQ(backend.log().size(), 1u);
  EXPECT_EQ(backend.log()[0]["path"], "designSystems:resolveDesignSystemForToken");
}

struct TokenRowTest : PublishRunTest {
  Json row(std::string framework) {
    return {{"designSystemId", "ds1"}, {"framework", std::move(framework)}, {"publishedJsHash", nullptr}};
  }
  void resolves_to(Json value) {
    backend.script({{"match", "designSystems:resolveDesignSystemForToken"}, {"json", success(std::move(value))}});
  }
  TokenRow resolve(std::string framework = "react") {
    return rt.block_on(resolve_or_bootstrap_row(client, "tok", "acme", std::move(framework), "yaml: 1\n",
                                                 "manifest text", std::string("Acme")));
  }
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
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& entry : backend.log())
      out.push_back(entry["path"].is_string() ? entry["path"].get<std::string>() : "");
    return out;
  }
};

TEST_F(TokenRowTest, AKnownSlugIsNotBootstrapped) {
  resolves_to(row("react"));
  TokenRow found = resolve();
  EXPECT_EQ(found.row.design_system_id, "ds1");
  EXPECT_FALSE(found.bootstrapped);
  EXPECT_EQ(paths(), std::vector<std::string>{"designSystems:resolveDesignSystemForToken"});
  EXPECT_EQ(Json::parse(backend.log()[0]["body"].get<std::string>())["args"][0],
            Json({{"token", "tok"}, {"slug", "acme"}}));
}

TEST_F(TokenRowTest, AnUnknownSlugIsBootstrappedOnceAndResolvedAgain) {
  resolves_to(nullptr);
  backend.script({{"match", "designSystems:bootstrapDesignSystemForToken"}, {"json", success(nullptr)}});
  resolves_to(row("react"));
  TokenRow created = resolve();
  EXPECT_TRUE(created.bootstrapped);
  EXPECT_EQ(paths(), (std::vector<std::string>{"designSystems:resolveDesignSystemForToken",
                                               "designSystems:bootstrapDesignSystemForToken",
                                               "designSystems:resolveDesignSystemForToken"}));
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
    std::vector<Json> resolves;  // replies of the resolution, in order
    bool bootstrap;
    std::string framework;
    std::string error;
  };
  const Case cases[] = {
      {"framework differs", {row("vue")}, false, "react", "mismatch acme vue react"},
      {"framework differs after a bootstrap", {nullptr, row("vue")}, true, "react", "mismatch acme vue react"},
      {"row still missing", {nullptr, nullptr}, true, "react",
       "publish design system row disappeared between bootstrap and resolve"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend.control("POST", "/_control/reset");
    for (const Json& reply : c.resolves)
      resolves_to(reply);
    if (c.bootstrap)
      backend.script({{"match", "designSystems:bootstrapDesignSystemForToken"}, {"json", success(nullptr)}});
    EXPECT_EQ(error_of(c.framework), c.error);
  }
}

TEST(ManifestRelPath, RelativeToTheWorkingFolderOnly) {
  struct Case {
    const char* path;
    std::optional<std::string> expected;
  };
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
