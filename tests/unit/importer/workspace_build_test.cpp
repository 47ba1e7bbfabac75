/*
 * Checks how a repository's own build command is run, by letting a real shell execute it in
 * temporary folders. The search-path helper is tested as a plain function. Most other tests go
 * through the fixture, which turns a thrown ImportError into a value so that title, detail, hint
 * and log path can be compared. A successful command leaves no log, while a failing one leaves
 * workspace-build.log in the scratch folder, apart from the repository.
 */
#include "core/importer/workspace_build.hpp"

#include <gtest/gtest.h>

#include "core/runtime/runtime.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::importer::bundler {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(WorkspaceBuildPath, NodeModulesBinFirst) {
  EXPECT_EQ(workspace_build_path_with_node_modules_bin("/repo", "/usr/bin:/bin"),
            "/repo/node_modules/.bin:/usr/bin:/bin");
  // Without an inherited PATH no trailing colon is added: it would form an empty entry, which a
  // shell reads as the current directory.
  EXPECT_EQ(workspace_build_path_with_node_modules_bin("/repo", std::nullopt), "/repo/node_modules/.bin");
  // A colon separates PATH entries and cannot be escaped, so a root containing one cannot be put
  // on the path. The inherited value comes back alone, or an empty text if there is none.
  EXPECT_EQ(workspace_build_path_with_node_modules_bin("/re:po", "/usr/bin"), "/usr/bin");
  EXPECT_EQ(workspace_build_path_with_node_modules_bin("/re:po", std::nullopt), "");
  EXPECT_EQ(workspace_build_path_with_node_modules_bin("/repo", "/a::/b"), "/repo/node_modules/.bin:/a::/b");
}

struct WorkspaceBuildTest : ::testing::Test {
  runtime::Runtime rt{2};
  TempDir repo;
  TempDir scratch;

  // Gives nullopt on success and a copy of the error on failure. Exceptions of other types pass
  // through and fail the test.
  std::optional<ImportError> run(const std::string& command) {
    try {
      rt.block_on(run_workspace_build_command(repo.path(), scratch.path(), command, nullptr));
      return std::nullopt;
    } catch (const ImportError& e) {
      return e;
    }
  }
};

TEST_F(WorkspaceBuildTest, SuccessWritesNoLogAndSeesTheBinFolder) {
  fs::create_directories(repo / "node_modules/.bin");
  testing::write_text(repo / "node_modules/.bin/repo-tool", "#!/bin/sh\necho ok > built.txt\n");
  // The shell runs a file found on PATH only if it is executable.
  fs::permissions(repo / "node_modules/.bin/repo-tool", fs::perms(0755));
  EXPECT_EQ(run("repo-tool"), std::nullopt);
  // The script writes to a relative path, so this also shows that the command ran with the
  // repository as its working directory.
  EXPECT_EQ(testing::read_text(repo / "built.txt"), "ok\n");
  EXPECT_FALSE(fs::exists(scratch / "workspace-build.log"));
}

TEST_F(WorkspaceBuildTest, GenericFailureQuotesEightLines) {
  auto error = run("for i in $(seq 1 20); do echo out$i; done; exit 2");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->title(), "Workspace build command failed");
  // The detail quotes only the first eight of the twenty output lines; the log checked below keeps
  // them up to out20.
  EXPECT_EQ(error->detail(), "`for i in $(seq 1 20); do echo out$i; done; exit 2` exited Some(2) from `" +
                                 repo.path().string() + "`\n\nout1\nout2\nout3\nout4\nout5\nout6\nout7\nout8");
  EXPECT_EQ(error->log_path(), scratch / "workspace-build.log");
  std::string log = testing::read_text(scratch / "workspace-build.log");
  EXPECT_TRUE(log.starts_with("=== workspace build command ===\nfor i in"));
  // The stderr heading is written even when the command printed nothing there.
  EXPECT_TRUE(log.ends_with("out20\n\n=== stderr ===\n"));
}

TEST_F(WorkspaceBuildTest, PnpmSubpackageCaseQuotesTenLines) {
  std::string script =
      "echo ' WARN  Local package.json exists, but node_modules missing, did you mean to install?' >&2; "
      "for i in $(seq 2 20); do echo \"sh: 1: line$i\" >&2; done; echo 'sh: command not found: tsc: x' >&2; exit 1";
  auto error = run(script);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->title(), "Workspace subpackages aren't fully installed");
  EXPECT_TRUE(error->detail().ends_with("sh: 1: line9\nsh: 1: line10")) << error->detail();
  EXPECT_TRUE(error->hint()->starts_with("Two ways to fix:\n1. Remove `<repo>/node_modules`"));
  EXPECT_EQ(error->log_path(), scratch / "workspace-build.log");

  // This output has part of the warning and no "command not found" line, so it gets the generic
  // title.
  auto generic = run("echo 'Local package.json exists, but node_modules missing' >&2; exit 1");
  ASSERT_TRUE(generic);
  EXPECT_EQ(generic->title(), "Workspace build command failed");
}

TEST_F(WorkspaceBuildTest, SpawnFailureNamesTheCommand) {
  // The install folder is gone, so the shell cannot start in it.
  const fs::path install_dir = repo / "gone";
  std::optional<ImportError> error;
  try {
    rt.block_on(run_workspace_build_command(install_dir, scratch.path(), "echo \"hi\"", nullptr));
  } catch (const ImportError& e) {
    error = e;
  }
  ASSERT_TRUE(error);
  EXPECT_EQ(error->title(), "Workspace build command failed to spawn");
  // Double quotes inside the command are escaped in the message, and the missing working directory
  // surfaces as the system's error 2.
  EXPECT_EQ(error->detail(), "`sh -c \"echo \\\"hi\\\"\"`: No such file or directory (os error 2)");
  EXPECT_EQ(error->log_path(), scratch / "workspace-build.log");
}

// node_modules/.bin comes first on the command's PATH; an `sh` there is not
// the shell the command line runs in.
TEST_F(WorkspaceBuildTest, TheRepositorysShIsNotTheShell) {
  fs::create_directories(repo / "node_modules/.bin");
  // If this script were used as the shell, both its exit code 1 and the file it writes would show
  // it.
  testing::write_text(repo / "node_modules/.bin/sh", "#!/bin/sh\necho hijacked > hijacked.txt\nexit 1\n");
  fs::permissions(repo / "node_modules/.bin/sh", fs::perms(0755));
  EXPECT_EQ(run("echo ran > ran.txt"), std::nullopt);
  EXPECT_TRUE(fs::exists(repo / "ran.txt"));
  EXPECT_FALSE(fs::exists(repo / "hijacked.txt"));
}

}  // namespace
}  // namespace vellumtide::importer::bundler
