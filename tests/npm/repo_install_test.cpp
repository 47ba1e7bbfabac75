// The repository install stage with the real npm and registry.
#include <gtest/gtest.h>

#include "core/base/text.hpp"
#include "core/importer/repo_install.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::importer::bundler {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

// Turns a thrown ImportError into a return value, so a test can inspect success (nullopt) and
// failure alike. Any other exception passes through and fails the test.
std::optional<ImportError> install_stage(const fs::path& repo, const fs::path& scratch) {
  InstallStage stage;
  stage.manifest_dir = repo;
  stage.install_dir = repo;
  stage.scratch_dir = scratch;
  ToolchainInfo toolchain{"", std::nullopt, false, PackageManager::Npm};
  std::vector<BuildWarning> warnings;
  runtime::Runtime rt(2);
  try {
    rt.block_on(run_install_stage(std::move(stage), toolchain, warnings));
    // Reached only when the stage did not throw; warnings gathered before a failure go unchecked.
    EXPECT_TRUE(warnings.empty());
    return std::nullopt;
  } catch (const ImportError& e) {
    return e;
  }
}

TEST(RealRepoInstall, OneTinyDependencyFromTheRegistry) {
  // npm reads npm_config_* variables as settings, so both installs below keep their cache in the
  // build tree, not the user's own.
  ScopedEnv cache("npm_config_cache", VELLUMTIDE_BINARY_DIR "/npm-cache");
  TempDir repo;
  TempDir scratch;
  // An exact version, not a range, so the installed package.json can be checked for the literal
  // 2.1.3.
  write_text(repo / "package.json", R"({"name":"tiny","version":"1.0.0","private":true,"dependencies":{"ms":"2.1.3"}})");
  auto error = install_stage(repo.path(), scratch.path());
  ASSERT_EQ(error, std::nullopt) << error->what();
  EXPECT_EQ(read_text(repo / "node_modules/ms/package.json").find("\"version\": \"2.1.3\"") != std::string::npos, true);
  EXPECT_FALSE(fs::exists(scratch / "install.log"));  // written for failures only
  EXPECT_FALSE(fs::exists(repo / "package-lock.json"));  // the install made it; the guard took it away

  // A version the registry does not have: npm's own output in install.log.
  TempDir broken;
  write_text(broken / "package.json",
             R"({"name":"tiny","version":"1.0.0","private":true,"dependencies":{"ms":"999.0.0"}})");
  // Reuses the first run's scratch directory, which was just shown to hold no install.log, so the
  // log read below comes from this failure.
  error = install_stage(broken.path(), scratch.path());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->log_path(), scratch / "install.log");
  const std::string log = read_text(scratch / "install.log");
  EXPECT_TRUE(text::contains(log, "=== install command ===\nnpm\n=== install cwd ===\n" + broken.path().string()))
      << log;
  // ETARGET is npm's code for no matching version, which tells this failure from an unreachable
  // registry.
  EXPECT_TRUE(text::contains(log, "ETARGET")) << log;
}

}  // namespace
}  // namespace vellumtide::importer::bundler
