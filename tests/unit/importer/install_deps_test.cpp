/*
 * Checks the dependency install step, from resolving its directory and registry settings to
 * running a package manager and reporting a failure. The first tests call helpers directly. The
 * rest put shell scripts named after the managers at the front of PATH through FakeManagers, run
 * install_deps to completion, and compare what the scripts logged with the expected command line
 * and environment. A logged call adds two lines, command then environment, so entries 2 and 3 of
 * calls() describe a second attempt. Scripts have to be written with fake() before install() runs.
 */
#include "core/importer/install_deps.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "core/base/logging.hpp"
#include "core/base/text.hpp"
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

TEST(InstallCwd, ResolvesOrNamesBothTexts) {
  TempDir repo;
  fs::create_directories(repo / "packages/ui");
  EXPECT_EQ(resolve_install_cwd(repo.path(), std::nullopt), repo.path());
  // The expected value is the canonical path, so the `..` step must be gone from the result.
  EXPECT_EQ(resolve_install_cwd(repo.path(), "packages/../packages/ui"), fs::canonical(repo / "packages/ui"));
  try {
    resolve_install_cwd(repo.path(), "gone");
    // Reached only if the call above did not throw.
    FAIL();
  } catch (const ImportError& e) {
    EXPECT_EQ(e.title(), "Install cwd no longer exists");
    EXPECT_EQ(e.detail(), "The sidecar's `installCwd` (`gone`) resolved to `" + (repo / "gone").string() +
                              "` but: No such file or directory (os error 2)");
    EXPECT_EQ(e.hint(), "Re-run `import` (or `local update --install-cwd ...`) to point install at a directory that "
                        "exists.");
  }
}

TEST(HasNodeModules, Table) {
  struct Case {
    const char* why;
    std::vector<std::string> dirs;
    std::vector<std::string> files;
    bool expected;
  } cases[] = {
      {"missing", {}, {}, false},
      {"only .cache", {"node_modules/.cache"}, {}, false},
      {"a .pnpm folder", {"node_modules/.pnpm"}, {}, true},
      {"a .pnpm file is not enough", {"node_modules"}, {"node_modules/.pnpm"}, false},
      {"npm's hidden lockfile", {"node_modules"}, {"node_modules/.package-lock.json"}, true},
      {"a visible package", {"node_modules/react"}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir dir;
    // Directories come first because the file rows place their files inside node_modules.
    for (const auto& d : c.dirs)
      fs::create_directories(dir / d);
    for (const auto& f : c.files)
      write_text(dir / f, "");
    EXPECT_EQ(has_node_modules(dir.path()), c.expected);
  }
}

// The keys `default` and `*` both name the default registry. Other keys are scopes and gain a
// leading `@` when it is missing, as `acme` does below.
TEST(Registries, FlagsEnvAndWarnings) {
  Registries both{{"default", "A"}, {"@acme", "B"}};
  // The flags follow the sorted keys, not the order written here: `@` sorts before `d`, and in the
  // pnpm case `*` sorts before `a`.
  EXPECT_EQ(registry_flags(both, PackageManager::Npm), (std::vector<std::string>{"--@acme:registry=B", "--registry=A"}));
  EXPECT_EQ(registry_flags({{"acme", "U"}, {"*", "D"}}, PackageManager::Pnpm),
            (std::vector<std::string>{"--config.registry=D", "--config.@acme:registry=U"}));
  // Bun gets the default registry only. The scope dropped here is what the warning at the end of
  // this test reports.
  EXPECT_EQ(registry_flags(both, PackageManager::Bun), (std::vector<std::string>{"--registry=A"}));
  // Yarn takes no registry flag; registry_env hands it the default registry through the
  // environment instead.
  EXPECT_TRUE(registry_flags(both, PackageManager::Yarn).empty());
  EXPECT_EQ(registry_scope(""), "@");

  using Env = std::vector<std::pair<std::string, std::string>>;
  // With both spellings present `default` wins, although `*` sorts first.
  EXPECT_EQ(registry_env({{"*", "A"}, {"default", "B"}}, PackageManager::Yarn),
            (Env{{"YARN_NPM_REGISTRY_SERVER", "B"}, {"npm_config_registry", "B"}}));
  EXPECT_EQ(registry_env({{"*", "A"}}, PackageManager::Yarn),
            (Env{{"YARN_NPM_REGISTRY_SERVER", "A"}, {"npm_config_registry", "A"}}));
  EXPECT_TRUE(registry_env({{"*", "A"}}, PackageManager::Npm).empty());

  EXPECT_TRUE(registry_support_warnings(both, PackageManager::Npm).empty());
  EXPECT_TRUE(registry_support_warnings({{"default", "A"}}, PackageManager::Bun).empty());
  auto warnings = registry_support_warnings(both, PackageManager::Bun);
  // Fatal on a mismatch, because the next lines index the first element.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].code, "registry_scope_unsupported");
  EXPECT_EQ(warnings[0].message,
            "`install.registry` names 1 scope(s) (@acme) that bun cannot be given on the command line, so the install "
            "resolved them from its default registry. bun's scoped-registry setting lives in `[install.scopes]` in "
            "`bunfig.toml`, a file in your repo \u2014 Vellumtide does not write there. Commit it yourself, or set "
            "`install.packageManager: npm` (or `pnpm`), which do take the flag.");
}

// Fake managers on PATH that log each install command line and the
// environment the install reads, then behave as the test says.
struct FakeManagers {
  // Must stay declared above log and path, whose initializers read it; members are initialized in
  // declaration order.
  TempDir bin;
  TempDir repo;
  TempDir scratch;
  fs::path log = bin / "calls.log";
  // The fakes shadow real managers because bin comes first. The system directories stay for tools
  // the scripts call, such as sleep and mkdir, so a manager that a test does not fake could still
  // be found there.
  ScopedEnv path{"PATH", bin.path().string() + ":/usr/bin:/bin"};
  runtime::Runtime rt{2};

  // Writes an executable script. A version query is answered and exits before the logging, so
  // probes never show up in calls(); the second argument is tested too because of the form
  // `corepack pnpm --version`. Any other call appends its two lines and then runs the behaviour,
  // whose exit status becomes the script's.
  void fake(const std::string& name, const std::string& version, const std::string& behaviour = "exit 0") {
    write_text(bin / name, "#!/bin/sh\n"
                           "if [ \"$1\" = --version ] || [ \"$2\" = --version ]; then echo '" + version + "'; exit 0; fi\n"
                           "{ printf '%s' '" + name + "'; for a in \"$@\"; do printf ' %s' \"$a\"; done; echo; "
                           "echo \"env prompt=$COREPACK_ENABLE_DOWNLOAD_PROMPT ignore=$npm_config_ignore_scripts "
                           "yarn_registry=$YARN_NPM_REGISTRY_SERVER strict=$COREPACK_ENABLE_STRICT\"; } >> " +
                           log.string() + "\n" + behaviour + "\n");
    fs::permissions(bin / name, fs::perms(0755));
  }

  // Returns the logged lines in call order, or nothing when no script got as far as logging, in
  // which case the file was never created.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    if (!fs::exists(log))
      return out;
    const std::string text = read_text(log);
    for (auto line : text::lines(text))
      out.emplace_back(line);
    return out;
  }

  // Runs one install to its end and turns a thrown ImportError into a value, with nullopt meaning
  // success. Other exceptions escape and fail the test. The repo serves as both directory
  // arguments, and scripts are off unless asked for.
  std::optional<ImportError> install(ToolchainInfo toolchain, Registries registries = {}, bool scripts = false,
                                     InstallTimings timings = {}) {
    try {
      rt.block_on(install_deps(repo.path(), repo.path(), scratch.path(), nullptr, std::move(toolchain),
                               std::move(registries), scripts, timings));
      return std::nullopt;
    } catch (const ImportError& e) {
      return e;
    }
  }
};

ToolchainInfo toolchain(PackageManager manager, bool via_corepack = false,
                        std::optional<std::string> pm_version = std::nullopt) {
  return ToolchainInfo{"v20.0.0", std::move(pm_version), via_corepack, manager};
}

TEST(InstallDeps, CommandLinesAndEnvironmentPerManager) {
  struct Case {
    const char* why;
    ToolchainInfo toolchain;
    Registries registries;
    bool scripts;
    // Scripts are suppressed differently per manager: npm, pnpm and bun take --ignore-scripts,
    // yarn 4 takes --mode=skip-build, and classic yarn relies on npm_config_ignore_scripts alone.
    // The package-manager-strict flag appears only when pnpm runs without corepack.
    std::string command;
    // A variable that is not set prints as nothing after its `=`, so `strict=` means the install
    // left it alone.
    std::string env;
  } cases[] = {
      {"npm", toolchain(PackageManager::Npm), {{"default", "A"}, {"@acme", "B"}}, false,
       "npm --@acme:registry=B --registry=A install --prefer-offline --no-audit --no-fund --ignore-scripts",
       "env prompt=0 ignore= yarn_registry= strict="},
      {"pnpm direct", toolchain(PackageManager::Pnpm), {}, false,
       "pnpm install --prefer-offline --config.package-manager-strict=false --config.confirm-modules-purge=false "
       "--config.strict-dep-builds=false --config.manage-package-manager-versions=false --ignore-scripts",
       "env prompt=0 ignore= yarn_registry= strict="},
      {"pnpm through corepack", toolchain(PackageManager::Pnpm, true), {}, true,
       "corepack pnpm install --prefer-offline --config.confirm-modules-purge=false --config.strict-dep-builds=false "
       "--config.manage-package-manager-versions=false",
       "env prompt=0 ignore= yarn_registry= strict="},
      {"yarn classic pinned", toolchain(PackageManager::Yarn, true, "1.22.22"), {{"*", "R"}}, false,
       "corepack yarn@1.22.22 install --silent --ignore-optional --pure-lockfile",
       "env prompt=0 ignore=true yarn_registry=R strict="},
      {"yarn 4, scripts off", toolchain(PackageManager::Yarn), {}, false, "yarn install --silent --mode=skip-build",
       "env prompt=0 ignore=true yarn_registry= strict="},
      {"yarn 4, scripts on", toolchain(PackageManager::Yarn), {}, true, "yarn install --silent",
       "env prompt=0 ignore= yarn_registry= strict="},
      {"bun", toolchain(PackageManager::Bun), {{"default", "A"}, {"@s", "B"}}, false,
       "bun --registry=A install --ignore-scripts", "env prompt=0 ignore= yarn_registry= strict="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A new set per row keeps one row's log out of the next.
    FakeManagers f;
    for (const char* name : {"npm", "pnpm", "bun", "corepack"})
      f.fake(name, "1.0.0");
    // Yarn reports 4.5.0 because the rows without a pinned version expect the flags of that
    // generation.
    f.fake("yarn", "4.5.0");
    EXPECT_EQ(f.install(c.toolchain, c.registries, c.scripts), std::nullopt);
    // Exactly two lines also proves that there was one attempt and no retry.
    EXPECT_EQ(f.calls(), (std::vector<std::string>{c.command, c.env}));
    // A first attempt that succeeds leaves no log behind.
    EXPECT_FALSE(fs::exists(f.scratch / "install.log"));
  }
}

TEST(InstallDeps, FailureIsClassifiedWithTheLog) {
  FakeManagers f;
  f.fake("pnpm", "9.1.0", "echo ' ERR_PNPM_FETCH_404  GET https://registry/x: Not Found - 404' >&2; exit 1");
  auto error = f.install(toolchain(PackageManager::Pnpm));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->title(), "A dependency doesn't exist on the registry");
  // The space in front of ERR_PNPM_FETCH_404 comes from the script's output; the excerpt keeps it.
  EXPECT_TRUE(error->detail().starts_with("`pnpm install` exited Some(1)\n\n ERR_PNPM_FETCH_404"));
  EXPECT_EQ(error->log_path(), f.scratch / "install.log");
  std::string log = read_text(f.scratch / "install.log");
  // The resolved path shows that the lookup went through PATH and found the fake.
  EXPECT_TRUE(log.starts_with("=== toolchain ===\npnpm 9.1.0\n  resolved: " + (f.bin / "pnpm").string() + "\n"))
      << log;
  // The command section holds the bare manager name, without the flags.
  EXPECT_NE(log.find("=== install command ===\npnpm\n"), std::string::npos);
}

TEST(InstallDeps, TimeOutTerminatesAndSaysSo) {
  FakeManagers f;
  // exec replaces the shell with sleep, so no child is left under a shell when the install is
  // terminated.
  f.fake("pnpm", "9.1.0", "exec sleep 30");
  InstallTimings timings;
  // Far shorter than the sleep, and shown to the user in seconds as 0.3s.
  timings.timeout = 300ms;
  auto error = f.install(toolchain(PackageManager::Pnpm), {}, false, timings);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->title(), "Dependency install timed out");
  EXPECT_EQ(error->detail(),
            "`pnpm install` in `" + f.repo.path().string() + "` did not finish within 0.3s and was terminated.");
  EXPECT_TRUE(error->hint()->starts_with("This is a scope problem, not a config-guess problem"));
  EXPECT_EQ(error->log_path(), f.scratch / "install.log");
  std::string log = read_text(f.scratch / "install.log");
  // The stderr section carries the message about the process group, since the script itself
  // printed nothing.
  EXPECT_NE(log.find("=== stderr ===\nprocess group "), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with(" did not exit within 0.3s"));
}

TEST(InstallDeps, NpmRulesetBugFallsBackToPnpmAndRestoresLockfiles) {
  FakeManagers f;
  TempDir outside;
  write_text(outside / "keep", "not ours");
  write_text(f.repo / "package-lock.json", "{\"lockfileVersion\":3}");
  fs::create_directories(f.repo / "node_modules");
  // A link to a folder outside the repo shows whether clearing node_modules between the attempts
  // would reach through it.
  fs::create_directory_symlink(outside.path(), f.repo / "node_modules/linked");
  // Npm overwrites its lockfile before failing, so there is a change to undo even though the run
  // did not succeed.
  f.fake("npm", "11.0.0",
         "echo 'npm error Cannot read properties of undefined (reading \"ruleset\")' >&2; echo changed > "
         "package-lock.json; exit 1");
  // The .pnpm folder is one of the signs has_node_modules accepts. The -p is needed because the
  // old node_modules is cleared before this runs.
  f.fake("pnpm", "9.1.0", "echo lock > pnpm-lock.yaml; mkdir -p node_modules/.pnpm");
  logging::ScopedCapture capture;
  EXPECT_EQ(f.install(toolchain(PackageManager::Npm)), std::nullopt);
  auto calls = f.calls();
  // Two lines from the npm attempt and two from the pnpm fallback.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[2], "pnpm install --prefer-offline --ignore-scripts");
  // The fallback sets strict to 0, which the first attempts in the table above leave unset.
  EXPECT_EQ(calls[3], "env prompt=0 ignore= yarn_registry= strict=0");
  EXPECT_EQ(read_text(outside / "keep"), "not ours");  // the symlink was removed, not followed
  EXPECT_FALSE(fs::exists(f.repo / "node_modules/linked"));
  EXPECT_EQ(read_text(f.repo / "package-lock.json"), "{\"lockfileVersion\":3}");
  EXPECT_FALSE(fs::exists(f.repo / "pnpm-lock.yaml"));
  int restored = 0;
  for (const auto& m : capture.messages())
    restored += m.starts_with("[bundler] restored ");
  // One message for package-lock.json, whose old text came back, and one for pnpm-lock.yaml, which
  // the fallback created and the guard removed.
  EXPECT_EQ(restored, 2);
}

TEST(InstallDeps, CrashInsidePnpmRetriesOnceWithAPinnedVersion) {
  // A TypeError with a stack frame inside pnpm's own package. The text ends in a semicolon so that
  // each case can append its own commands.
  const std::string crash =
      "echo 'TypeError: Cannot read properties of undefined (reading \"x\")' >&2; "
      "echo '    at f (/usr/lib/node_modules/pnpm/dist/pnpm.cjs:1:1)' >&2; ";
  {
    FakeManagers f;
    // This script fails whenever it is run, so success can only come from the corepack retry.
    f.fake("pnpm", "10.0.0", crash + "exit 1");
    f.fake("corepack", "0.34.0");
    EXPECT_EQ(f.install(toolchain(PackageManager::Pnpm), {{"default", "R"}}), std::nullopt);
    auto calls = f.calls();
    ASSERT_EQ(calls.size(), 4u);
    // The retry keeps the registry and the script suppression of the first attempt but moves to a
    // fixed version through corepack.
    EXPECT_EQ(calls[2],
              "corepack pnpm@11.23.0 install --prefer-offline --config.confirm-modules-purge=false "
              "--config.strict-dep-builds=false --config.manage-package-manager-versions=false "
              "--config.registry=R --ignore-scripts");
    // The retry's section is appended to the log, and its stderr section holds a note because the
    // retry succeeded.
    EXPECT_TRUE(read_text(f.scratch / "install.log")
                    .ends_with("\n\n=== install command ===\npnpm@11.23.0 install (broken-package-manager auto-retry)\n"
                               "=== install cwd ===\n" + f.repo.path().string() +
                               "\n\n=== stdout ===\n\n=== stderr ===\n(succeeded after the environment's package "
                               "manager crashed)"));
  }
  {
    // Yarn 4 refuses --ignore-scripts: the retry suppresses scripts its way.
    FakeManagers f;
    f.fake("yarn", "4.5.0",
           "echo 'TypeError: x is not a function' >&2; echo '  at y (/p/.yarn/releases/yarn-4.1.0.cjs:1)' >&2; exit 1");
    // The retry must fail as well to reach the title that mentions both failures.
    f.fake("corepack", "0.34.0", "exit 3");
    auto error = f.install(toolchain(PackageManager::Yarn));
    ASSERT_TRUE(error);
    auto calls = f.calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[2], "corepack yarn@4.18.0 install --mode=skip-build");
    EXPECT_EQ(calls[3], "env prompt=0 ignore=true yarn_registry= strict=0");
    EXPECT_EQ(error->title(), "Dependency install failed (package manager crashed; pinned-version retry also failed)");
  }
  {
    // Store corruption is not retried.
    FakeManagers f;
    // The extra doFetchToStore line is what turns the same crash into store corruption.
    f.fake("pnpm", "10.0.0", crash + "echo 'at doFetchToStore' >&2; exit 1");
    // Corepack is present and would succeed, so the absent retry below is a decision and not a
    // missing tool.
    f.fake("corepack", "0.34.0");
    auto error = f.install(toolchain(PackageManager::Pnpm));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->title(), "pnpm's package store is corrupt on this machine");
    // Two lines, hence a single attempt.
    EXPECT_EQ(f.calls().size(), 2u);
  }
}

}  // namespace
}  // namespace vellumtide::importer::bundler
