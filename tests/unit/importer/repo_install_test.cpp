/*
 * Runs the install stage, the package manager preflight and the workspace build stage against
 * scripts on a private PATH, then checks errors, warnings, log messages and the commands issued.
 * The fixture's wrappers wait for a stage to finish and turn ImportError into a value, while the
 * scripts' shared call log shows what was run and in what order. A process-wide probe override
 * reports no version manager unless a test sets another answer. Scripts, repository and logs last
 * for a whole test, so tests that loop over cases have to clear or rewrite what the previous case
 * left.
 */
#include "core/importer/repo_install.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "core/importer/install_guards.hpp"
#include "core/node/node_manager.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::importer::bundler {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

// A shell fragment that writes a JavaScript TypeError and a stack frame inside corepack's copy of
// yarn to stderr. It ends in a semicolon and a space so a test can append its own exit or further
// output.
constexpr std::string_view kYarnCrash =
    "echo 'TypeError: Cannot read properties of undefined (reading \"x\")' >&2; "
    "echo '    at f (/home/u/.cache/node/corepack/v1/yarn/1.22.22/lib/cli.js:1:1)' >&2; ";

// Stub tools on a test PATH: each logs its arguments (and the environment an
// install reads) to calls.log, answers `--version` unless told otherwise,
// then does what the test says.
struct StageTest : ::testing::Test {
  TempDir bin;
  TempDir repo;
  TempDir scratch;
  fs::path log = bin / "calls.log";
  ScopedEnv path{"PATH", bin.path().string() + ":/usr/bin:/bin"};
  ScopedEnv ci{"CI", std::nullopt};  // set by some CI runners; the custom command's CI is ours
  runtime::Runtime rt{2};

  // Answering that there is no manager keeps the host's own Node version manager out of the
  // commands these tests expect.
  StageTest() { node_manager::set_version_manager_probe_for_testing([] { return std::nullopt; }); }
  ~StageTest() override { node_manager::set_version_manager_probe_for_testing(nullptr); }

  void stub(const std::string& name, const std::string& behaviour = "exit 0", bool answers_version = true) {
    std::string text = "#!/bin/sh\n";
    // `--version` can be the second argument, as in `corepack yarn --version`. The answer exits
    // before the logging line, so such queries stay out of `calls()`; with `answers_version` false
    // they are logged and get `behaviour` instead.
    if (answers_version)
      text += "if [ \"$1\" = --version ] || [ \"$2\" = --version ]; then echo 1.0.0; exit 0; fi\n";
    text += "{ printf '%s' '" + name + "'; for a in \"$@\"; do printf ' %s' \"$a\"; done; echo; } >> '" +
            log.string() + "'\n" + behaviour + "\n";
    write_text(bin / name, text);
    fs::permissions(bin / name, fs::perms(0755));
  }
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    const std::string text = fs::exists(log) ? read_text(log) : "";
    for (auto line : text::lines(text))
      out.emplace_back(line);
    return out;
  }

  InstallStage stage(InstallOverrides overrides = {}) {
    InstallStage s;
    s.manifest_dir = repo.path();
    s.install_dir = repo.path();
    s.scratch_dir = scratch.path();
    s.overrides = std::move(overrides);
    // Set when a workspace build is requested without `skip_install` or an install command of its
    // own. It reads `s.overrides` because `overrides` has just been moved from.
    s.force_for_workspace_build = s.overrides.workspace_build_command && !s.overrides.skip_install &&
                                  !s.overrides.install_command;
    return s;
  }
  // The toolchain is taken by reference so a test can see what the stage changed in it, such as
  // `via_corepack`.
  std::optional<ImportError> install(InstallStage s, ToolchainInfo& toolchain, std::vector<BuildWarning>& warnings) {
    try {
      rt.block_on(run_install_stage(std::move(s), toolchain, warnings));
      return std::nullopt;
    } catch (const ImportError& e) {
      return e;
    }
  }
  std::optional<ImportError> install(InstallOverrides overrides, ToolchainInfo toolchain = {}) {
    std::vector<BuildWarning> warnings;
    return install(stage(std::move(overrides)), toolchain, warnings);
  }
  std::optional<ImportError> workspace_build(const std::string& command, const fs::path& entry,
                                             std::vector<BundleAlias> aliases = {}) {
    try {
      rt.block_on(run_workspace_build_stage(command, repo.path(), scratch.path(), repo.path(), entry,
                                            std::move(aliases), nullptr));
      return std::nullopt;
    } catch (const ImportError& e) {
      return e;
    }
  }
};

bool any_message(logging::ScopedCapture& capture, std::string_view piece) {
  for (const auto& m : capture.messages())
    if (text::contains(m, piece))
      return true;
  return false;
}

TEST_F(StageTest, InstallDecision) {
  stub("npm");
  InstallOverrides skip;
  skip.skip_install = true;
  skip.workspace_build_command = "echo built > built.txt";
  // Skipping wins over the workspace build command, so npm is not started even though node_modules
  // is missing.
  EXPECT_EQ(install(skip), std::nullopt);
  EXPECT_TRUE(calls().empty());
  // The workspace build still runs on its own stage.
  EXPECT_EQ(workspace_build(*skip.workspace_build_command, repo / "built.txt"), std::nullopt);
  EXPECT_EQ(read_text(repo / "built.txt"), "built\n");

  fs::create_directories(repo / "node_modules/react");
  {
    logging::ScopedCapture capture;
    InstallOverrides none;
    EXPECT_EQ(install(none), std::nullopt);
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(any_message(capture, "[bundler] skipping install \u2014 node_modules already populated at " +
                                         repo.path().string()));
  }
  {
    logging::ScopedCapture capture;
    InstallOverrides forced;
    // The command is a shell no-op; its presence alone sets the force flag, so npm runs although
    // node_modules is populated. The earlier runs logged nothing, so the list below holds this
    // call only.
    forced.workspace_build_command = "true";
    EXPECT_EQ(install(forced), std::nullopt);
    EXPECT_EQ(calls(), (std::vector<std::string>{"npm install --prefer-offline --no-audit --no-fund --ignore-scripts"}));
    EXPECT_TRUE(any_message(capture, "[bundler] running npm install in " + repo.path().string() +
                                         " (run_install_scripts=false; force_for_workspace_build=true)"));
  }
}

TEST_F(StageTest, CustomCommandEnvironmentAndWarnings) {
  const fs::path env = bin / "env.txt";
  stub("pnpm", "echo \"$npm_config_registry|$YARN_NPM_REGISTRY_SERVER|$CI|$COREPACK_ENABLE_DOWNLOAD_PROMPT\" > '" +
                   env.string() + "'");
  InstallOverrides custom;
  custom.install_command = "pnpm install --frozen-lockfile";
  // The `*` scope must reach both npm's and Yarn's registry variables. CI was cleared by the
  // fixture, so the `true` below comes from the stage.
  custom.registry = {{"*", "https://registry.example/"}};
  std::vector<BuildWarning> warnings;
  ToolchainInfo toolchain;
  EXPECT_EQ(install(stage(custom), toolchain, warnings), std::nullopt);
  EXPECT_EQ(read_text(env), "https://registry.example/|https://registry.example/|true|0\n");
  EXPECT_TRUE(warnings.empty());

  // Yarn takes no scoped registry from the command line.
  stub("yarn", "echo \"$CI\" > '" + env.string() + "'");
  custom.install_command = "  yarn install";
  custom.registry = {{"@acme", "https://acme.example/"}};
  EXPECT_EQ(install(stage(custom), toolchain, warnings), std::nullopt);
  EXPECT_EQ(read_text(env), "\n");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].code, "registry_scope_unsupported");
  // With both scopes given, `default` wins over `*`: D fills both variables and S is not used. No
  // CI entry is made for `make deps`.
  EXPECT_EQ(install_command_env("make deps", {{"default", "D"}, {"*", "S"}}),
            (std::vector<std::pair<std::string, std::string>>{
                {"COREPACK_ENABLE_DOWNLOAD_PROMPT", "0"}, {"npm_config_registry", "D"}, {"YARN_NPM_REGISTRY_SERVER", "D"}}));
}

TEST_F(StageTest, CustomCommandLockfilesComeBack) {
  for (const char* ending : {"", "; exit 3"}) {
    SCOPED_TRACE(ending);
    write_text(repo / "pnpm-lock.yaml", "lockfileVersion: '9.0'\n");
    InstallOverrides custom;
    // One lockfile is overwritten and another is created, so both ways of undoing are covered:
    // restoring the old text and deleting the new file.
    custom.install_command = std::string("echo rewritten > pnpm-lock.yaml; echo new > package-lock.json") + ending;
    auto error = install(custom);
    EXPECT_EQ(error.has_value(), *ending != '\0');
    EXPECT_EQ(read_text(repo / "pnpm-lock.yaml"), "lockfileVersion: '9.0'\n");
    EXPECT_FALSE(fs::exists(repo / "package-lock.json"));
    if (error) {
      EXPECT_EQ(error->title(), "Custom install command failed");
      EXPECT_EQ(error->log_path(), scratch / "install.log");
      EXPECT_TRUE(read_text(scratch / "install.log").starts_with("=== install command ===\necho rewritten"));
    }
  }
}

TEST_F(StageTest, CustomCommandThatCannotStart) {
  // A pin the running Node misses routes the shell through fnm, which this
  // PATH lacks.
  write_text(bin / "node", "#!/bin/sh\necho v20.1.0\n");
  // This script is written by hand because `stub` would answer `--version` with 1.0.0, and the
  // test needs a Node 20 that misses the pin of 22.
  fs::permissions(bin / "node", fs::perms(0755));
  write_text(repo / ".nvmrc", "22\n");
  node_manager::set_version_manager_probe_for_testing([] { return node_manager::VersionManager::Fnm; });
  InstallOverrides custom;
  custom.install_command = "make \"deps\"";
  auto error = install(custom);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->title(), "Custom install command failed to spawn");
  EXPECT_EQ(error->detail(), "`sh -c \"make \\\"deps\\\"\"`: No such file or directory (os error 2)");
  EXPECT_EQ(error->hint(), std::nullopt);
  EXPECT_EQ(error->log_path(), scratch / "install.log");
  // The log is written even though the command was never started, so `log_path` points at a real
  // file.
  EXPECT_TRUE(text::contains(read_text(scratch / "install.log"), error->detail()));
}

TEST_F(StageTest, CrashRetryWithAPinnedPackageManager) {
  // All four yarn scripts exit with 1, so the output decides. The crash text leads to a retry,
  // plain text does not, and a store line next to the crash text rules the retry out and changes
  // the title.
  struct Case {
    const char* why;
    std::string yarn;
    std::string corepack;
    std::optional<std::string> title;  // none: succeeds
    bool retried;
  } cases[] = {
      {"crash, retry succeeds", std::string(kYarnCrash) + "exit 1", "exit 0", std::nullopt, true},
      {"store corruption is not retried", std::string(kYarnCrash) + "echo 'at doFetchToStore' >&2; exit 1", "exit 0",
       "yarn's package store is corrupt on this machine", false},
      {"crash, retry fails", std::string(kYarnCrash) + "exit 1", "echo 'still broken' >&2; exit 2",
       "Custom install command failed (package manager crashed; pinned-version retry also failed)", true},
      {"a plain failure", "echo 'nope' >&2; exit 1", "exit 0", "Custom install command failed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Scripts append to the call log, so it has to start empty for each row's list to match.
    fs::remove(log);
    fs::remove(scratch / "install.log");
    stub("yarn", c.yarn);
    stub("corepack", c.corepack);
    InstallOverrides custom;
    custom.install_command = "yarn install";
    auto error = install(custom);
    EXPECT_EQ(error ? std::optional(error->title()) : std::nullopt, c.title);
    // The retry runs the same `yarn install` text with a shim folder ahead on PATH, which is why
    // it reaches the log as corepack with a pinned version.
    std::vector<std::string> expected{"yarn install"};
    if (c.retried)
      expected.push_back("corepack yarn@4.18.0 install");
    EXPECT_EQ(calls(), expected);
    const std::string install_log = read_text(scratch / "install.log");
    EXPECT_EQ(text::contains(install_log, "=== install command ===\nyarn install  (with yarn@4.18.0 pinned)\n"),
              c.retried);
    if (!c.title) {
      EXPECT_TRUE(install_log.ends_with("(succeeded after the environment's package manager crashed)"));
    }
    if (error) {
      EXPECT_EQ(error->log_path(), scratch / "install.log");
    }
    if (c.retried && error) {
      EXPECT_TRUE(text::contains(error->detail(), "still broken")) << error->detail();
    }
  }
}

// The shim folder lies in the repository: quoted, its path cannot change
// the command.
TEST(PinnedRetryCommand, QuotesTheShimFolder) {
  // Single quotes keep the folder literal, while `$PATH` sits in double quotes so the shell still
  // expands it.
  EXPECT_EQ(pinned_retry_command("/r/a\"b$(x)`y`/pm-pin", "yarn install"),
            "PATH='/r/a\"b$(x)`y`/pm-pin':\"$PATH\"; yarn install");
  TempDir odd;
  // This name also holds a single quote, which would end a quoted section unless it is escaped.
  // The command is then run for real, in a folder where an expanded `touch bad` would leave a
  // visible file.
  const fs::path shim = odd / "a\"b$(touch bad)`c`'d" / "pm-pin";
  fs::create_directories(shim);
  write_text(shim / "tool", "#!/bin/sh\necho shimmed\n");
  fs::permissions(shim / "tool", fs::perms(0755));
  platform::Command sh("/bin/sh");
  sh.arg("-c").arg(pinned_retry_command(shim, "tool")).current_dir(odd.path());
  sh.stdout_mode = platform::Stdio::Pipe;
  EXPECT_EQ(platform::run_sync(sh).stdout_bytes, "shimmed\n");
  EXPECT_FALSE(fs::exists(odd / "bad"));
}

TEST_F(StageTest, CorepackRouting) {
  // yarn does not run; corepack does.
  stub("yarn", "exit 1", false);
  stub("corepack");
  {
    logging::ScopedCapture capture;
    ToolchainInfo toolchain{"v20.0.0", std::nullopt, false, PackageManager::Yarn};
    std::vector<BuildWarning> warnings;
    EXPECT_EQ(install(stage(), toolchain, warnings), std::nullopt);
    EXPECT_TRUE(toolchain.via_corepack);
    EXPECT_TRUE(any_message(capture, "[bundler] corepack available \u2014 routing `yarn` install through it"));
    // Yarn's failed `--version` probe is logged too, so only the last call is the install.
    const auto made = calls();
    ASSERT_FALSE(made.empty());
    EXPECT_TRUE(made.back().starts_with("corepack yarn install --silent")) << made.back();
  }
  // Neither runs, and installing corepack fails: warnings only.
  stub("corepack", "exit 127", false);
  stub("npm", "echo 'EACCES' >&2; exit 1");
  fs::remove(log);
  logging::ScopedCapture capture;
  ToolchainInfo toolchain{"v20.0.0", std::nullopt, false, PackageManager::Yarn};
  rt.block_on(preflight_package_manager(toolchain, repo.path(), {}));
  EXPECT_FALSE(toolchain.via_corepack);
  // Corepack is asked again after the npm install, even though that install failed. Both scripts
  // were written with `answers_version` false, so their probes appear here.
  EXPECT_EQ(calls(), (std::vector<std::string>{"yarn --version", "corepack --version", "npm install -g corepack",
                                               "corepack --version"}));
  EXPECT_TRUE(any_message(capture, "[node_manager] `npm install -g corepack` exited with exit status: 1"));
  EXPECT_TRUE(any_message(capture, "[bundler] corepack unavailable; `yarn` install will surface the not-installed "
                                   "remediation"));
  // npm itself is never checked.
  fs::remove(log);
  ToolchainInfo npm{"v20.0.0", std::nullopt, false, PackageManager::Npm};
  rt.block_on(preflight_package_manager(npm, repo.path(), {}));
  EXPECT_TRUE(calls().empty());
}

TEST_F(StageTest, WorkspaceBuildChecksWhatItShouldHaveMade) {
  fs::create_directories(repo / "src");
  write_text(repo / "src/index.ts", "");
  // A Source alias carries its text inline, so there is no path to look for and it must not be
  // reported.
  const BundleAlias inline_alias{BundleAlias::Kind::Source, "export const x = 1;", "virtual:x", 0};
  const BundleAlias made{BundleAlias::Kind::Path, "gen/made.ts", "@/made", 1};
  const BundleAlias missing{BundleAlias::Kind::Path, "gen/missing.ts", "@/missing", 2};

  // `mkdir -p gen` matters later: the `touch gen/made.ts` below fails without this folder, so this
  // call has to come first.
  auto entry_missing = workspace_build("echo building; mkdir -p gen", repo / "dist/index.mjs");
  ASSERT_TRUE(entry_missing);
  EXPECT_EQ(entry_missing->title(), "Build entry missing after the workspace build");
  EXPECT_EQ(entry_missing->detail(),
            "`echo building; mkdir -p gen` finished, but `dist/index.mjs` still doesn't exist.");
  EXPECT_TRUE(entry_missing->hint()->starts_with("Your `build.entry` points at a build artifact"));
  ASSERT_EQ(entry_missing->log_path(), scratch / "workspace-build.log");
  EXPECT_TRUE(text::contains(read_text(scratch / "workspace-build.log"), "=== stdout ===\nbuilding\n"));

  // The entry exists here, so the check moves on to the aliases. Only the path alias without a
  // file is named.
  auto alias_missing =
      workspace_build("touch gen/made.ts", repo / "src/index.ts", {inline_alias, made, missing});
  ASSERT_TRUE(alias_missing);
  EXPECT_EQ(alias_missing->title(), "Alias `@/missing` points at nothing");
  EXPECT_EQ(alias_missing->detail(),
            "`touch gen/made.ts` finished, but `gen/missing.ts` (from `aliases:`) still doesn't exist.");
  EXPECT_TRUE(text::contains(*alias_missing->hint(), "point `@/missing` at that exact path"));
  EXPECT_EQ(alias_missing->log_path(), scratch / "workspace-build.log");

  // The file made by the earlier command is still there, so a build that produces nothing passes:
  // the check is for existence, not for who wrote it.
  EXPECT_EQ(workspace_build("true", repo / "src/index.ts", {inline_alias, made}), std::nullopt);
  auto failed = workspace_build("exit 4", repo / "src/index.ts");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->title(), "Workspace build command failed");
}

TEST_F(StageTest, InstallThatWritesATrackedFileIsReported) {
  auto git = [&](const std::vector<std::string>& args) { return testing::git_in(repo.path(), args); };
  write_text(repo / "src/tracked.ts", "export {};\n");
  ASSERT_TRUE(git({"init", "-q"}));
  ASSERT_TRUE(git({"add", "."}));
  // The identity is passed on the command line so the commit works on a machine without a git
  // configuration.
  ASSERT_TRUE(git({"-c", "user.email=t@example.invalid", "-c", "user.name=t", "commit", "-q", "-m", "one"}));
  // Taken after the commit and before the install, so what differs later was written by the
  // install.
  const auto probe = RepoWriteProbe::capture(repo.path());
  stub("npm", "echo changed >> src/tracked.ts; mkdir -p node_modules/x");
  // Changing a tracked file is no error; it surfaces through the separate warning below.
  EXPECT_EQ(install({}), std::nullopt);
  auto warning = repo_write_warning(probe);
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->code, "repo_modified_by_install");
  EXPECT_TRUE(text::contains(warning->message, "src/tracked.ts")) << warning->message;
}

}  // namespace
}  // namespace vellumtide::importer::bundler
