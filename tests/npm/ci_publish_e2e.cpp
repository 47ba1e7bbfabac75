// One CI publish of a tiny repository with the real validator and the real
// bundle build, against the fake backend's token functions: the first run
// creates the row and publishes, the second finds the bundle unchanged.
// Slow (a first build installs the toolchain); run with `ctest -L npm`.
#include <gtest/gtest.h>

#include "core/backend/convex_client.hpp"
#include "core/live_source/publish.hpp"
#include "core/node/node_manager.hpp"
#include "core/platform/process.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/npm/real_build_tools.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::publish {
namespace {

namespace fs = std::filesystem;
using json::Json;

constexpr std::string_view kToken = "vtk_e2e_publish_token";

TEST(CiPublishE2e, ATinyRepositoryPublishesThenIsUnchanged) {
  if (const auto missing = testing::missing_real_build_tools())
    GTEST_SKIP() << *missing;

  testing::TempDir repo;
  testing::write_text(repo / "package.json", R"({"name": "tiny-ds", "private": true, "type": "module"})");
  testing::write_text(repo / "src/index.tsx",
                      "export function Button({ label }: { label: string }) {\n"
                      "  return <button className=\"tiny\">{label}</button>;\n"
                      "}\n");
  testing::write_text(repo / "vellumtide.yaml",
                      "name: Tiny\nsource:\n  live: true\nbuild:\n  framework: react\n  entry: src/index.tsx\nscope:\n  - Button\n");

  testing::FakeBackend backend;
  backend.seed_token_workspace(kToken);
  runtime::Runtime rt(2);  // outlives the client's pooled connections
  convex_client::ConvexHttpClient client(backend.url());
  auto publish = [&]() -> PublishOutcome {
    CiPublishSpec spec{.slug = "tiny", .manifest_path = repo / "vellumtide.yaml"};
    try {
      return rt.block_on(run_ci_publish(std::move(spec), client, std::string(kToken)));
    } catch (const std::exception& error) {
      ADD_FAILURE() << format_chain(error);
      return Validated{};
    }
  };

  PublishOutcome first = publish();
  const auto* published = std::get_if<Published>(&first);
  ASSERT_NE(published, nullptr);
  EXPECT_TRUE(published->bootstrapped);
  EXPECT_GT(published->js_bytes, 0u);
  EXPECT_TRUE(fs::is_directory(repo / ".vellumtide-ci-build/tiny"));
  const Json sent = backend.args_of("designSystems:publishLiveManifestViaToken").at(0);
  EXPECT_EQ(sent["bundleExports"], Json({"Button"}));
  EXPECT_EQ(sent["jsHash"], published->js_hash);
  EXPECT_EQ(backend.control("GET", "/_control/uploads").size(), published->css_hash ? 2u : 1u);

  PublishOutcome second = publish();
  const auto* unchanged = std::get_if<NoChange>(&second);
  ASSERT_NE(unchanged, nullptr);
  EXPECT_EQ(unchanged->js_hash, published->js_hash);
  EXPECT_FALSE(unchanged->bootstrapped);
  EXPECT_EQ(backend.args_of("designSystems:updateManifestViaToken").size(), 1u);

  // Through the program, as a script pipes it: the build's log lines go to
  // standard error, and standard output is the one JSON record alone.
  testing::TempDir home;
  platform::Command command(VELLUMTIDE_PROGRAM);
  command.append_args(std::vector<std::string>{"publish", "--manifest", (repo / "vellumtide.yaml").string(), "--slug",
                                               "tiny", "--url", backend.url()});
  command.set_env("HOME", home.path().string());
  command.set_env("VELLUMTIDE_TOKEN", std::string(kToken));
  command.remove_env("VELLUMTIDE_LOG");
  command.stdout_mode = platform::Stdio::Pipe;
  command.stderr_mode = platform::Stdio::Pipe;
  platform::Output piped = platform::run_sync(command, {.timeout = std::chrono::seconds(600)});
  EXPECT_EQ(piped.status.code, 0) << piped.stderr_bytes;
  ASSERT_EQ(piped.stdout_bytes.find('\n'), piped.stdout_bytes.size() - 1) << piped.stdout_bytes;
  EXPECT_EQ(Json::parse(piped.stdout_bytes).at("status"), "nochange");
  EXPECT_NE(piped.stderr_bytes.find(" info "), std::string::npos) << "the build logs: " << piped.stderr_bytes;

  // A build-only run needs no slug: it builds in the scratch folder's own directory.
  platform::Command build_only(VELLUMTIDE_PROGRAM);
  build_only.append_args(
      std::vector<std::string>{"publish", "--manifest", (repo / "vellumtide.yaml").string(), "--build-only"});
  build_only.set_env("HOME", home.path().string());
  build_only.stdout_mode = platform::Stdio::Pipe;
  build_only.stderr_mode = platform::Stdio::Pipe;
  platform::Output built = platform::run_sync(build_only, {.timeout = std::chrono::seconds(600)});
  EXPECT_EQ(built.status.code, 0) << built.stderr_bytes;
  ASSERT_FALSE(built.stdout_bytes.empty()) << built.stderr_bytes;
  EXPECT_EQ(Json::parse(built.stdout_bytes).at("status"), "buildonly_ok") << built.stdout_bytes;
  EXPECT_FALSE(fs::exists(repo / ".gitignore"));
}

}  // namespace
}  // namespace vellumtide::publish
