/*
 * Checks how captured package manager output is turned into an error with a title, a detail and a
 * hint. classify_install_error selects the first rule that fits, so rule order matters, and
 * usually quotes install_failure_excerpt in the detail. The retry predicates read the same kind of
 * text to recognise failures with a special cause. toolchain_install_error does the equivalent job
 * for the scratch toolchain and also writes install.log, whose section layout is pinned down by
 * the last test. Tests that reach the crash hint point COREPACK_HOME at a known place, because
 * that hint reads a file from there.
 */
#include "core/importer/install_errors.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp.hpp"

namespace vellumtide::importer::bundler {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// A pnpm crash: a TypeError whose first frame is inside pnpm's own code.
constexpr const char* kPnpmCrash =
    "TypeError: Cannot read properties of undefined (reading 'name')\n"
    "    at resolveDependency (/home/u/.cache/node/corepack/v1/pnpm/11.0.0/node_modules/pnpm/dist/pnpm.cjs:1:2)\n"
    "    at async Promise.all (index 0)\n";

// The excerpt starts at the first line recognised as an anchor. Without one it falls back to the
// first eight lines of the text.
TEST(InstallFailureExcerpt, AnchorsAndFallback) {
  std::string twenty;
  for (int i = 1; i <= 20; ++i)
    twenty += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(install_failure_excerpt(twenty), "line 1\nline 2\nline 3\nline 4\nline 5\nline 6\nline 7\nline 8");

  std::string anchored;
  for (int i = 1; i <= 20; ++i)
    anchored += (i == 18 ? std::string("npm error code ETARGET") : "line " + std::to_string(i)) + "\r\n";
  EXPECT_EQ(install_failure_excerpt(anchored), "npm error code ETARGET\nline 19\nline 20");

  struct Case {
    const char* line;
    // True when the excerpt should begin at this line. Yarn's codes need four digits, so YN0028 is
    // an anchor and YN002 is not.
    bool anchor;
  } cases[] = {
      {"npm error npm error code E404", true}, {"  code 1", true},       {"code EX", false},
      {"npm error gyp ERR! build error", true}, {"x ERR_PNPM_FETCH_404 y", true},
      {"error An unexpected error occurred", true}, {"error pkg@1.0.0: bad", true},
      {"error plain words", false},            {"\u27a4 YN0001: boom", true}, {"YN0028: lockfile", true},
      {"YN002: short", false},                 {"Code ETARGET", false},
      // npm 9 and earlier
      {"npm ERR! code TAR_BAD_ARCHIVE", true}, {"npm ERR! npm ERR! code E404", true},
      {"npm ERR! gyp ERR! build error", true}, {"npm ERR! errno 1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The leading `before` line tells the outcomes apart: without an anchor the excerpt begins
    // there instead of at the tested line.
    std::string text = std::string("before\n") + c.line + "\nafter";
    // The comparison includes leading spaces, so the anchor line has to come through untrimmed.
    EXPECT_EQ(install_failure_excerpt(text).starts_with(c.line), c.anchor);
  }
  EXPECT_EQ(install_failure_excerpt(""), "");
}

// Only titles are compared here. The rows under `Ordering` hold text that could fit several rules
// and fix which one wins: a gyp failure beats a 404, an ERR_PNPM_ code rules out the crash
// verdict, and a TypeError whose first frame is in the repo's own code is not blamed on pnpm even
// when a later frame is.
TEST(ClassifyInstallError, OneRowPerRule) {
  struct Case {
    // Passed in because it takes part in the result: it is quoted in titles such as `pnpm` crashed
    // inside its own code.
    const char* pm;
    std::string output;
    std::string title;
  } cases[] = {
      {"npm", "gyp ERR! build error", "A dependency's install script failed to build"},
      {"yarn", "Error: ENOENT .yarn/releases/yarn-4.cjs", "Yarn's pinned release binary is missing"},
      {"npm", "npm error code EUNSUPPORTEDPROTOCOL\nUnsupported URL Type \"workspace:\"",
       "npm can't install a workspace: dependency"},
      {"pnpm", "ERR_PNPM_NO_PKG_MANIFEST No package.json found in /x", "No package.json at install-cwd"},
      {"pnpm", "ERR_PNPM_WORKSPACE_CATALOG missing", "Catalog deps detected"},
      {"pnpm", "workspace:* dependency @a/b not found", "workspace:* dep didn't resolve"},
      {"pnpm", "This project is configured to use yarn", "Repo's `packageManager` field blocks the override"},
      {"npm", "npm error notarget No matching version found for left-pad@^99.0.0.",
       "A dependency doesn't exist on the registry"},
      {"yarn", "Usage Error: Unknown Syntax Error: Unsupported option name (\"--ignore-scripts\").",
       "Install command isn't valid for this package manager"},
      {"pnpm", std::string(kPnpmCrash) + "at doFetchToStore", "pnpm's package store is corrupt on this machine"},
      {"pnpm", kPnpmCrash, "`pnpm` crashed inside its own code"},
      {"pnpm", "spawn ENOEXEC", "`pnpm` could not run the version this repo pins"},
      {"yarn", "sh: 1: yarn: command not found", "`yarn` not installed on this machine"},
      {"bun", "error: E401 Unauthorized", "Registry auth required"},
      {"yarn", "The current Node version 20.1.0 does not satisfy the required version", "Repo pins a Node version the daemon doesn't have"},
      {"yarn", "ENOENT: .yarn-tarball.tgz", "Yarn 1 cache miss on a platform-optional dep"},
      {"npm", "TypeError: Cannot read properties of null (reading 'matches')", "npm 11 arborist bug (Link.matches null)"},
      {"npm", "TypeError: Cannot read properties of undefined (reading 'ruleset')",
       "npm 11 resolver bug (ruleset undefined)"},
      {"pnpm", "EEXIST: file already exists, symlink", "Stale workspace symlinks in node_modules"},
      {"npm", "npm error code ELIFECYCLE", "Postinstall script failed"},
      {"npm", "npm ERR! code ELIFECYCLE", "Postinstall script failed"},
      {"npm", "npm ERR! code ETARGET\nnpm ERR! notarget No matching version found for left-pad@^99.0.0.",
       "A dependency doesn't exist on the registry"},
      {"npm", "npm ERR! code EUNSUPPORTEDPROTOCOL\nnpm ERR! Unsupported URL Type \"workspace:\": workspace:*",
       "npm can't install a workspace: dependency"},
      {"pnpm", "ERR_PNPM_UNSUPPORTED_ENGINE Unsupported environment", "Repo pins a Node version the daemon doesn't have"},
      {"yarn", "Corepack must currently be enabled", "Repo's packageManager field needs Corepack"},
      // Ordering.
      {"pnpm", "gyp ERR! x\nERR_PNPM_FETCH_404 y", "A dependency's install script failed to build"},
      {"pnpm", std::string("ERR_PNPM_SOMETHING\n") + kPnpmCrash, "Dependency install failed"},
      {"pnpm",
       "TypeError: Cannot read properties of undefined\n    at build (/repo/src/build.js:1:1)\n    at pnpm "
       "(/x/node_modules/pnpm/dist/pnpm.cjs:1:1)",
       "Dependency install failed"},
  };
  // Keeps the Corepack state of the machine running the tests out of the crash rows.
  ScopedEnv no_corepack_home("COREPACK_HOME", "/nonexistent");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    // The last argument is the title used when no rule fits, so a row expecting `Dependency
    // install failed` asserts that nothing matched.
    EXPECT_EQ(classify_install_error(c.pm, 1, c.output, "Dependency install failed").title(), c.title);
  }
}

// The detail quotes the failing lines of both npm wordings from their
// anchor, and never a whole megabyte of one line.
TEST(ClassifyInstallError, DetailStartsAtTheCodeLineOfEitherNpm) {
  struct {
    // The line the quoted excerpt must open with, in the wording of that npm generation.
    std::string output, first_line;
  } cases[] = {
      {"npm error code TAR_BAD_ARCHIVE\nnpm error TAR_BAD_ARCHIVE: Unrecognized archive format\n",
       "npm error code TAR_BAD_ARCHIVE"},
      {"npm ERR! code TAR_BAD_ARCHIVE\nnpm ERR! TAR_BAD_ARCHIVE: Unrecognized archive format\n",
       "npm ERR! code TAR_BAD_ARCHIVE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_line);
    std::string noise;
    // Twelve lines are more than the eight of the fallback, so the code line can lead the detail
    // only if it was found as an anchor.
    for (int i = 0; i < 12; ++i)
      noise += "npm WARN line " + std::to_string(i) + "\n";
    const auto e = classify_install_error("npm", 1, noise + c.output, "Dependency install failed");
    EXPECT_TRUE(e.detail().starts_with("`npm install` exited Some(1)\n\n" + c.first_line + "\n")) << e.detail();
  }
  // 1 << 20 is 1,048,576 characters on a single line, so limiting the number of lines would not
  // bound the size.
  const std::string long_line(1 << 20, 'x');
  const auto e = classify_install_error("npm", 1, "npm ERR! code E1\n" + long_line, "Dependency install failed");
  // Here the long line follows an anchor; the next check covers the fallback without one.
  EXPECT_LT(e.detail().size(), 2000u);
  EXPECT_LT(install_failure_excerpt(long_line).size(), 1000u);
}

TEST(ClassifyInstallError, DetailsAndHints) {
  ScopedEnv no_corepack_home("COREPACK_HOME", "/nonexistent");
  const std::string etarget = "npm error code ETARGET\nnpm error notarget No matching version found for left-pad@^99.0.0.\n";
  auto e = classify_install_error("npm", 1, "noise\n" + etarget, "Dependency install failed");
  // The `noise` line is gone because the excerpt starts at the code line, and substr removes the
  // final newline, which the excerpt does not keep.
  EXPECT_EQ(e.detail(), "`npm install` exited Some(1)\n\n" + etarget.substr(0, etarget.size() - 1));
  // No exit code prints as None. The 27 characters are the header with its two newlines.
  EXPECT_EQ(classify_install_error("npm", std::nullopt, etarget, "x").detail().substr(0, 27),
            "`npm install` exited None\n\n");
  // The classifier leaves the log path empty. Errors that come out of install_deps do carry one,
  // so it is filled in outside this function.
  EXPECT_FALSE(e.log_path());

  // Rule 10: the excerpt alone, untrimmed.
  std::string store = std::string(kPnpmCrash) + "at doFetchToStore\n";
  // This rule omits the `exited Some(1)` header that the other details checked here begin with.
  EXPECT_EQ(classify_install_error("pnpm", 1, store, "x").detail(), install_failure_excerpt(store));

  // Hints are compared whole; runs of spaces are part of them.
  auto gyp = classify_install_error("npm", 1, "gyp ERR!", "x");
  EXPECT_TRUE(gyp.hint()->starts_with("This is a package compiling a native module during install (node-gyp /      "
                                      "            node-pre-gyp), not a problem"));
  EXPECT_EQ(*classify_install_error("npm", 1, "ELIFECYCLE", "x").hint(),
            "A package's postinstall hook errored. Once you've finished install manually, re-run `import` (or `local "
            "update`) with --skip-install so the daemon doesn't try again.");

  // Rule 14's note per manager.
  const std::string auth_head =
      "One of your dependencies lives on a private registry that needs auth. If the same packages are published on "
      "public npm at matching versions — which is common for a company design system whose `.npmrc` routes its own "
      "scope internally — redirect the scope instead of finding a token:\n\n  install:\n    registry:\n      "
      "\"@yourscope\": https://registry.npmjs.org/\n\n";
  // Head and tail are separate because a note for the manager may be placed between them.
  const std::string auth_tail =
      "Otherwise set up `.npmrc` (or `.yarnrc.yml` / `bunfig.toml`) with the right `_authToken` and re-run.";
  // Npm needs no note, since it accepts scoped registries on the command line.
  EXPECT_EQ(*classify_install_error("npm", 1, "E401", "x").hint(), auth_head + auth_tail);
  // The note agrees with registry_flags, which drops scoped entries for bun; the two have to
  // change together.
  EXPECT_EQ(*classify_install_error("bun", 1, "E401", "x").hint(),
            auth_head +
                "That key takes a scope for npm and pnpm only — bun has no command-line form for it, so a scoped entry "
                "would be ignored. Either add `install.packageManager: npm` alongside it, or put the redirect in your "
                "repo's own `bunfig.toml` instead.\n\n" +
                auth_tail);
  EXPECT_NE(classify_install_error("yarn", 1, "E401", "x").hint()->find("repo's own `.yarnrc.yml` instead"),
            std::string::npos);

  // The three fallback hints.
  const std::string base =
      "Install failed but didn't match a known pattern. The first 8 lines of stderr above usually tell you what's "
      "wrong; the full log lives at the path printed below.";
  // Pnpm gets the base text alone. Its promise of the first 8 lines matches the length of the
  // excerpt's fallback.
  EXPECT_EQ(*classify_install_error("pnpm", 1, "odd", "x").hint(), base);
  EXPECT_TRUE(classify_install_error("npm", 1, "odd", "x").hint()->starts_with(base + "\n\nIf the demo's"));
  // A workspace: specifier in the output replaces npm's usual addition, as this note directly
  // follows the base text.
  EXPECT_TRUE(classify_install_error("npm", 1, "odd workspace:^1", "x").hint()->starts_with(base + "\n\nNote that"));
}

TEST(ClassifyInstallError, CrashHintNamesCorepacksLastKnownGood) {
  TempDir home;
  // The line breaks and repeated spaces are deliberate input: the hint must show the file's
  // content on one line with each run of whitespace reduced to a single space.
  testing::write_text(home / "lastKnownGood.json", "{\n  \"pnpm\":   \"11.0.0\"\n}\n");
  // Has to be in place before the classification, which looks up lastKnownGood.json under this
  // folder.
  ScopedEnv corepack_home("COREPACK_HOME", home.path().string());
  auto e = classify_install_error("pnpm", 1, kPnpmCrash, "x");
  EXPECT_TRUE(e.hint()->ends_with(
      "\n\nThis machine's Corepack is pinned by its Last Known Good file, currently { \"pnpm\": \"11.0.0\" }. Corepack "
      "consults that file ahead of any registry lookup and never re-checks it, so a version cached once stays pinned "
      "indefinitely. `corepack install -g pnpm@<version>` repoints it; deleting `lastKnownGood.json` resets it."))
      << *e.hint();
}

// Each predicate is tried on text that should match and on near misses, since a false match would
// start a retry or a diagnosis that does not fit the failure.
TEST(RetryPredicates, Table) {
  EXPECT_TRUE(is_enotempty_rmdir("npm error ENOTEMPTY: directory not empty, rmdir '/x/node_modules/y'"));
  // The code alone is not enough; the matching text above also names the failed rmdir and its
  // path.
  EXPECT_FALSE(is_enotempty_rmdir("ENOTEMPTY"));
  // The wording is matched without regard to letter case.
  EXPECT_TRUE(is_etarget("No Matching Version Found for x"));
  EXPECT_FALSE(is_npm11_ruleset_bug(""));
  // Only an empty version counts. Trailing blanks are still empty, whereas `catalog:` and `1.x`
  // below are real values and do not match.
  EXPECT_TRUE(is_npm_arborist_invalid_version("Invalid Version: \n at Arborist"));
  EXPECT_TRUE(is_npm_arborist_invalid_version("npm error Invalid Version:   \n"));
  EXPECT_FALSE(is_npm_arborist_invalid_version("Invalid Version: catalog:"));
  EXPECT_FALSE(is_npm_arborist_invalid_version("Invalid Version: 1.x"));
  EXPECT_TRUE(is_package_manager_internal_crash(kPnpmCrash));
  // An ERR_PNPM_ code means pnpm reported the problem itself, so the stack trace is not treated as
  // a crash.
  EXPECT_FALSE(is_package_manager_internal_crash(std::string(kPnpmCrash) + "ERR_PNPM_X"));
  // Without a stack frame the TypeError cannot be traced to the package manager.
  EXPECT_FALSE(is_package_manager_internal_crash("TypeError: x\n no frames"));
  EXPECT_TRUE(is_package_manager_internal_crash("TypeError: x is not a function\n  at y (/usr/lib/node_modules/yarn/lib/cli.js:1)"));
  // A second sign of a damaged store, besides doFetchToStore. Both need the crash around them, as
  // the next line shows.
  EXPECT_TRUE(is_package_manager_store_corruption(std::string(kPnpmCrash) + "index.db undefined"));
  EXPECT_FALSE(is_package_manager_store_corruption("doFetchToStore"));
}

// The letters in the rows name the branches. The result depends on the output, on which retry has
// already been made, and on the user's extra packages.
TEST(ToolchainInstallError, Cases) {
  TempDir scratch;
  std::map<std::string, std::string> none;
  // Written out of order on purpose: the map sorts its keys, so the hint checked below lists a-pkg
  // before b-pkg.
  std::map<std::string, std::string> extras{{"b-pkg", "^2"}, {"a-pkg", "1.x"}};
  struct Case {
    const char* why;
    std::string out, err;
    // Can decide the branch by itself: after the pnpm retry, plain `other` still gets the
    // rollup-native title.
    ScratchRetry retry;
    // Points at one of the two maps above, which outlive the table.
    const std::map<std::string, std::string>* extras;
    std::string title;
    // Compared as a prefix, because the text after it differs by branch.
    std::string detail_start;
  } cases[] = {
      {"A: rollup-native bug", "", "npm error Invalid Version:\nat Arborist", ScratchRetry::NoRetry, &none,
       "Build toolchain install hit npm's rollup-native bug", "scratch-toolchain install exited Some(1)\n\nnpm error"},
      {"A: after the pnpm retry", "", "other", ScratchRetry::AfterPnpmRetry, &none,
       "Build toolchain install hit npm's rollup-native bug", "scratch-toolchain install exited Some(1)"},
      {"B: ETARGET", "", "npm error code ETARGET", ScratchRetry::NoRetry, &none,
       "Build toolchain install hit a transient registry error", "scratch-toolchain install exited Some(1) (npm ETARGET)"},
      {"C: ERESOLVE with extras", "", "npm error code ERESOLVE", ScratchRetry::NoRetry, &extras,
       "Build toolchain install hit a dependency conflict with your `extraPackages`",
       "scratch-toolchain install exited Some(1) (npm ERESOLVE)"},
      {"D: stdout when stderr is blank", "from stdout\n", "  \n", ScratchRetry::AfterEnotemptyWipe, &none,
       "Build toolchain install failed", "`npm install` in the scratch dir exited Some(1)\n\nfrom stdout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto e = toolchain_install_error(scratch.path(), 1, c.out, c.err, c.retry, *c.extras);
    EXPECT_EQ(e.title(), c.title);
    EXPECT_TRUE(e.detail().starts_with(c.detail_start)) << e.detail();
    EXPECT_EQ(e.log_path(), scratch / "install.log");
  }
  auto c = toolchain_install_error(scratch.path(), 1, "", "ERESOLVE", ScratchRetry::NoRetry, extras);
  EXPECT_NE(c.hint()->find("entries (`a-pkg: \"1.x\"`, `b-pkg: \"^2\"`) are installed"), std::string::npos);
  auto a = toolchain_install_error(scratch.path(), 1, "", "x", ScratchRetry::AfterPnpmRetry, none);
  EXPECT_NE(a.hint()->find("ALSO failed"), std::string::npos);
  // After a wipe and a second try, the hint must say that this is not the first failure.
  auto d = toolchain_install_error(scratch.path(), std::nullopt, "", "x", ScratchRetry::AfterEnotemptyWipe, none);
  EXPECT_TRUE(d.hint()->ends_with("this is the second failure, not the first."));
  EXPECT_EQ(d.detail(), "`npm install` in the scratch dir exited None\n\nx");
  // Exactly one section, although the calls above shared this folder: each call replaces the log
  // instead of appending to it.
  EXPECT_EQ(testing::read_text(scratch / "install.log"),
            "=== install command ===\nnpm install (scratch toolchain)\n=== install cwd ===\n" +
                scratch.path().string() + "\n\n=== stdout ===\n\n=== stderr ===\nx");
}

TEST(InstallLog, SectionsAndAppending) {
  TempDir dir;
  // The logs folder does not exist yet, so the writer has to create it. The last argument selects
  // between a new log and appending.
  auto path = write_install_log_inner(dir / "logs", "/repo", "pnpm", "out\n", "err", "pnpm 9.1.0\n", false);
  ASSERT_EQ(path, dir / "logs/install.log");
  // The writer adds one newline after stdout, hence the blank line after `out`, which already
  // ended in one. Stderr is written as given, with nothing after it.
  const std::string first =
      "=== toolchain ===\npnpm 9.1.0\n=== install command ===\npnpm\n=== install cwd ===\n/repo\n\n=== stdout "
      "===\nout\n\n=== stderr ===\nerr";
  EXPECT_EQ(testing::read_text(*path), first);
  // An empty toolchain text leaves out that section. The appended part opens with two newlines
  // because the earlier text ends without one.
  write_install_log_inner(dir / "logs", "/repo", "pnpm install (npm 11 ruleset auto-retry)", "", "e2", "", true);
  EXPECT_EQ(testing::read_text(*path), first +
                                           "\n\n=== install command ===\npnpm install (npm 11 ruleset auto-retry)\n=== "
                                           "install cwd ===\n/repo\n\n=== stdout ===\n\n=== stderr ===\ne2");
  testing::write_text(dir / "file", "");
  // The parent is a regular file, so the folder cannot be created. The writer reports this with
  // nullopt and does not throw.
  EXPECT_EQ(write_install_log_inner(dir / "file/x", "/repo", "npm", "", "", "", false), std::nullopt);
}

}  // namespace
}  // namespace vellumtide::importer::bundler
