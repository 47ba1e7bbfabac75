/*
 * Checks how the build toolchain is installed into a scratch folder, when that install is skipped,
 * and how known npm failures are retried. Small shell scripts on PATH stand in for npm, pnpm and
 * corepack, so no registry is asked. ensure_scratch_toolchain ties the parts together: it compares
 * package.json with the marker, installs on a mismatch, picks a retry from what npm wrote to
 * stderr, and leaves a matching marker after success. The scripts log their calls, and that log is
 * how the tests count and order the installs.
 */
#include "core/importer/scratch_toolchain.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/backend/build_records.hpp"
#include "core/base/text.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::importer::bundler {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

// The fake npm prints its arguments and then its working folder, so one string proves both the
// flags and that npm runs in the scratch folder. The bool chooses between --prefer-online and
// --prefer-offline.
TEST(ScratchToolchain, InstallArgumentsAndSpawnFailure) {
  TempDir bin, scratch;
  write_text(bin / "npm", "#!/bin/sh\nprintf '%s|' \"$@\"; pwd\n");
  fs::permissions(bin / "npm", fs::perms(0755));
  runtime::Runtime rt(2);
  {
    // PATH can hold just this folder because the script names /bin/sh in full and uses only shell
    // built-ins.
    ScopedEnv path("PATH", bin.path().string());
    auto out = rt.block_on(run_scratch_npm_install(scratch.path(), true, nullptr));
    EXPECT_EQ(out.stdout_bytes,
              "install|--prefer-online|--no-audit|--no-fund|--ignore-scripts|" + scratch.path().string() + "\n");
    out = rt.block_on(run_scratch_npm_install(scratch.path(), false, nullptr));
    EXPECT_TRUE(out.stdout_bytes.starts_with("install|--prefer-offline|"));
  }
  // This folder does not exist, so npm cannot be found, and the system's own error text has to
  // reach the detail.
  ScopedEnv empty("PATH", (scratch / "nothing").string());
  try {
    rt.block_on(run_scratch_npm_install(scratch.path(), false, nullptr));
    FAIL();
  } catch (const ImportError& e) {
    EXPECT_EQ(e.title(), "Couldn't spawn `npm install` for the build toolchain");
    EXPECT_EQ(e.detail(), "No such file or directory (os error 2)");
  }
}

// A match needs two things: a marker equal to the current package.json, and node_modules/.bin/vite
// on disk. The text is compared as it stands, not as parsed JSON, so even a line feed at the end
// forces a new install.
TEST(ScratchToolchain, MarkerRules) {
  TempDir scratch;
  EXPECT_FALSE(toolchain_matches_marker(scratch.path()));
  EXPECT_THROW(write_toolchain_marker(scratch.path()), Error);  // no package.json: no marker
  EXPECT_FALSE(fs::exists(scratch / ".toolchain-pkg-json.cache"));

  write_text(scratch / "package.json", "{\"dependencies\":{\"vite\":\"^7\"}}");
  write_toolchain_marker(scratch.path());
  EXPECT_FALSE(toolchain_matches_marker(scratch.path()));  // no node_modules/.bin/vite yet
  fs::create_directories(scratch / "node_modules/.bin");
  // An empty file is enough, since only its presence is tested and it is not run.
  write_text(scratch / "node_modules/.bin/vite", "");
  EXPECT_TRUE(toolchain_matches_marker(scratch.path()));
  write_text(scratch / "package.json", "{\"dependencies\":{\"vite\":\"^7\"}}\n");  // a trailing line feed
  EXPECT_FALSE(toolchain_matches_marker(scratch.path()));
}

// A PATH of fake tools and links to the few real ones they use: the
// machine's own npm, pnpm and corepack stay out of sight.
class FakeTools {
 public:
  // The script bodies call these tools by name, and PATH holds nothing but this folder, so a body
  // that needs another external tool needs a link here too.
  FakeTools() {
    for (const char* tool : {"mkdir", "sleep", "rm"})
      fs::create_symlink(fs::path("/bin") / tool, bin_ / tool);
  }
  // The script's body runs in the scratch folder; "$CALLS" is the call log.
  void add(const std::string& name, const std::string& body) {
    // The body goes in as an argument, so fmt does not read the braces in it as placeholders.
    write_text(bin_ / name, fmt::format("#!/bin/sh\nCALLS='{}'\n{}\n", calls().string(), body));
    fs::permissions(bin_ / name, fs::perms(0755));
  }
  fs::path calls() const { return bin_ / "calls.log"; }
  // The log appears with the first logged call, so a missing file means no calls rather than an
  // error.
  std::vector<std::string> call_lines() const {
    std::vector<std::string> out;
    if (!fs::exists(calls()))
      return out;
    const std::string text = testing::read_text(calls());
    for (auto line : text::lines(text))
      out.emplace_back(line);
    return out;
  }
  // Keep the returned value in a variable for as long as the fake tools must be the ones found.
  ScopedEnv path() const { return ScopedEnv("PATH", bin_.path().string()); }

 private:
  TempDir bin_;
};

// Leaves behind the one file that the marker check looks for, which makes it the smallest install
// that counts as done.
constexpr const char* kMakeVite = "mkdir -p node_modules/.bin && : > node_modules/.bin/vite";
constexpr const char* kNpmArgs = "npm install --prefer-offline --no-audit --no-fund --ignore-scripts";

// In each case the first npm call fails with a given stderr, and that text alone decides what
// follows: which leftovers are wiped, which tool runs next and with which flags. A failure of the
// second call must be reported in words that fit the first one.
TEST(ScratchToolchain, RetriesOnceForEachKnownNpmFailure) {
  struct Case {
    std::string name;
    std::string first_stderr;
    bool corepack;
    bool retry_succeeds;
    std::vector<std::string> want_calls;
    // Empty means that the case must succeed; this field also chooses which branch of the test
    // runs.
    std::string want_title;  // when the retry fails
    std::string want_hint_part;
    // These two lists tell the wipes apart. ENOTEMPTY drops node_modules and package-lock.json,
    // Invalid Version drops pnpm-lock.yaml as well, and ETARGET drops package-lock.json only,
    // keeping the installed packages.
    std::vector<std::string> removed;  // by the wipe before the retry
    std::vector<std::string> kept;
  };
  const std::string enotempty = "npm error code ENOTEMPTY\nnpm error syscall rmdir\nnpm error ENOTEMPTY: directory "
                                "not empty, rmdir 'node_modules/vite'";
  const std::string invalid = "npm error Invalid Version: \nnpm error at idealTree";
  const std::string etarget = "npm error code ETARGET\nnpm error notarget No matching version found for vite@^7.9";
  const std::string pnpm_args = "pnpm install --prefer-offline --ignore-scripts";
  // The `unknown` case has a retry that would succeed, yet expects a single call and an error: a
  // failure that is not recognised must not be retried, nor may it wipe anything.
  const std::vector<Case> cases = {
      {"enotempty", enotempty, false, true, {kNpmArgs, kNpmArgs}, "", "", {"node_modules/stale", "package-lock.json"}, {"pnpm-lock.yaml"}},
      {"enotempty again", enotempty, false, false, {kNpmArgs, kNpmArgs}, "Build toolchain install failed",
       "this is the second failure", {}, {}},
      {"invalid version with corepack", invalid, true, true, {kNpmArgs, "corepack " + pnpm_args}, "", "",
       {"node_modules/stale", "package-lock.json", "pnpm-lock.yaml"}, {}},
      {"invalid version without corepack", invalid, false, false, {kNpmArgs, pnpm_args},
       "Build toolchain install hit npm's rollup-native bug", "ALSO failed", {}, {}},
      {"etarget", etarget, false, true, {kNpmArgs, "npm install --prefer-online --no-audit --no-fund --ignore-scripts"},
       "", "", {"package-lock.json"}, {"node_modules/stale", "pnpm-lock.yaml"}},
      {"etarget again", etarget, false, false, {kNpmArgs, "npm install --prefer-online --no-audit --no-fund --ignore-scripts"},
       "Build toolchain install hit a transient registry error", "--prefer-online", {}, {}},
      {"unknown", "npm error something else", true, true, {kNpmArgs}, "Build toolchain install failed", "report this",
       {}, {"node_modules/stale", "package-lock.json"}},
  };
  runtime::Runtime rt(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools tools;
    TempDir scratch;
    const std::string retry = c.retry_succeeds ? kMakeVite : "echo 'retry failed too' >&2; exit 1";
    // `first-done` is created in the scratch folder, which is new for each case, so the first call
    // fails and a later one runs the retry body. The bare `exit` passes on that body's status.
    tools.add("npm", fmt::format("echo \"npm $*\" >> \"$CALLS\"\n"
                                 "if [ -e first-done ]; then {0}; exit; fi\n"
                                 ": > first-done; printf '%s\\n' '{1}' >&2; exit 1",
                                 retry, c.first_stderr));
    tools.add("pnpm", fmt::format("echo \"pnpm $*\" >> \"$CALLS\"; {}", retry));
    // The script answers `--version` before it logs, so a probe for corepack does not show up
    // among the expected calls. Without the script, the Invalid Version retry has to go to pnpm
    // directly.
    if (c.corepack)
      tools.add("corepack", fmt::format("[ \"$1\" = --version ] && exit 0\necho \"corepack $*\" >> \"$CALLS\"; {}",
                                        retry));
    write_text(scratch / "package.json", "{}\n");
    // Leftovers of an earlier install. A successful retry makes node_modules again but not
    // `stale`, so its absence afterwards proves the wipe.
    write_text(scratch / "node_modules/stale", "");
    write_text(scratch / "package-lock.json", "{}");
    write_text(scratch / "pnpm-lock.yaml", "");
    auto path = tools.path();
    if (c.want_title.empty()) {
      rt.block_on(ensure_scratch_toolchain(scratch.path(), {}, nullptr));
      EXPECT_TRUE(toolchain_matches_marker(scratch.path()));
    } else {
      try {
        rt.block_on(ensure_scratch_toolchain(scratch.path(), {}, nullptr));
        FAIL();
      } catch (const ImportError& e) {
        EXPECT_EQ(e.title(), c.want_title);
        EXPECT_NE(e.hint().value_or("").find(c.want_hint_part), std::string::npos) << e.hint().value_or("");
        // The error must point to the install log inside the scratch folder, where the user can
        // read what the tools printed.
        EXPECT_EQ(e.log_path(), scratch / "install.log");
      }
      // A failed install must leave no marker, since a matching one is what lets a later build
      // skip the install.
      EXPECT_FALSE(fs::exists(scratch / ".toolchain-pkg-json.cache"));
    }
    // Compares order and arguments as well as the count, so an extra retry or a changed flag fails
    // here.
    EXPECT_EQ(tools.call_lines(), c.want_calls);
    for (const std::string& name : c.removed)
      EXPECT_FALSE(fs::exists(scratch / name)) << name;
    for (const std::string& name : c.kept)
      EXPECT_TRUE(fs::exists(scratch / name)) << name;
  }
}

// Builds started together install once: the later ones wait for the lock
// and find the marker matching. A changed package.json installs again.
TEST(ScratchToolchain, ConcurrentBuildsInstallOnceAndAChangedPackageJsonReinstalls) {
  FakeTools tools;
  TempDir scratch;
  // The pause keeps the first install running while the other builds arrive, so they have to wait
  // for it instead of finding it finished.
  tools.add("npm", fmt::format("echo \"npm $*\" >> \"$CALLS\"; sleep 0.3; {}", kMakeVite));
  write_text(scratch / "package.json", "{\"dependencies\":{\"vite\":\"^7\"}}\n");
  auto path = tools.path();
  runtime::Runtime rt(4);
  std::vector<std::future<void>> builds;
  for (int i = 0; i < 3; ++i)
    builds.push_back(boost::asio::co_spawn(rt.executor(), ensure_scratch_toolchain(scratch.path(), {}, nullptr),
                                           boost::asio::use_future));
  // get() rethrows what a build threw, so a failure in any of the three fails the test.
  for (auto& build : builds)
    build.get();
  EXPECT_EQ(tools.call_lines().size(), 1u);
  EXPECT_TRUE(toolchain_matches_marker(scratch.path()));

  // A build started on its own afterwards finds the marker matching too, and the log stays at one
  // line.
  rt.block_on(ensure_scratch_toolchain(scratch.path(), {}, nullptr));
  EXPECT_EQ(tools.call_lines().size(), 1u);
  // An extra package changes package.json.
  write_text(scratch / "package.json", "{\"dependencies\":{\"vite\":\"^7\",\"lodash\":\"^4\"}}\n");
  // The new package.json no longer equals the marker, so npm runs a second time although vite is
  // already there; the marker must then match the new text.
  rt.block_on(ensure_scratch_toolchain(scratch.path(), {{"lodash", "^4"}}, nullptr));
  EXPECT_EQ(tools.call_lines().size(), 2u);
  EXPECT_TRUE(toolchain_matches_marker(scratch.path()));
}

}  // namespace
}  // namespace vellumtide::importer::bundler
