/*
 * Checks how a package manager is chosen for a folder and what is reported about the machine's
 * Node and corepack. A usable `packageManager` field wins over lockfiles, a workspace file settles
 * between them, npm is the choice when nothing is found, and lockfiles of two managers raise an
 * error. Tests lay out files through `Fixture` and ask about its folder. Programs are the
 * machine's own, so Node, npm and corepack must be installed, and a test that must hide one
 * changes PATH for a scope.
 */
#include "core/importer/toolchain.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/base/logging.hpp"
#include "core/node/node_manager.hpp"
#include "core/platform/process.hpp"
#include "core/base/text.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::importer::bundler {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

// A folder inside a parent of its own, so the `.yarnrc.yml` one level up is
// under the test's control.
struct Fixture {
  TempDir root;
  fs::path dir = root / "repo";
  explicit Fixture(std::initializer_list<std::pair<const char*, const char*>> files) {
    fs::create_directories(dir);
    for (const auto& [name, content] : files)
      write_text(dir / name, content);
  }
};

// PATH holding `node` but no corepack.
struct NoCorepack {
  TempDir bin;
  // `bin` must come first, since this initialiser uses its path. The link made in the constructor
  // keeps `node` runnable with this one folder on PATH, because detection reads the Node version
  // too.
  ScopedEnv path{"PATH", bin.path().string()};
  NoCorepack() { fs::create_symlink("/usr/bin/node", bin / "node"); }
};

TEST(DetectToolchain, Table) {
  constexpr const char* kPnpmField = R"({"packageManager":"pnpm@9.1.0+sha512.abc"})";
  // `corepack` says whether corepack can be found during the case; the last three fields are the
  // expected result. `pm_version` is a pin worked out from the lockfile, so it stays empty when
  // the field already names a version. The yarn classic case finds its marker after a comment, a
  // blank CRLF line and indentation, and pins 1.22.22.
  struct Case {
    const char* why;
    std::initializer_list<std::pair<const char*, const char*>> files;
    bool corepack;
    PackageManager manager;
    bool via_corepack;
    std::optional<std::string> pm_version;
  } cases[] = {
      {"field with corepack wins over lockfiles", {{"package.json", kPnpmField}, {"yarn.lock", ""}}, true,
       PackageManager::Pnpm, true, std::nullopt},
      {"field without corepack falls back to lockfiles", {{"package.json", kPnpmField}, {"yarn.lock", ""}}, false,
       PackageManager::Yarn, false, std::nullopt},
      {"bare name ignored", {{"package.json", R"({"packageManager":"pnpm"})"}}, true, PackageManager::Npm, false,
       std::nullopt},
      {"package-lock.json is not a signal", {{"yarn.lock", "x"}, {"package-lock.json", "{}"}}, false,
       PackageManager::Yarn, false, std::nullopt},
      {"workspace file settles two lockfiles", {{"pnpm-lock.yaml", ""}, {"yarn.lock", ""}, {"pnpm-workspace.yaml", ""}},
       true, PackageManager::Pnpm, false, std::nullopt},
      {"two bun lockfiles are one manager", {{"bun.lockb", ""}, {"bun.lock", ""}}, true, PackageManager::Bun, false,
       std::nullopt},
      {"yarn classic lockfile", {{"yarn.lock", "# comment\n\r\n  # yarn lockfile v1\r\n"}}, true, PackageManager::Yarn,
       true, "1.22.22"},
      {"empty folder", {}, true, PackageManager::Npm, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Fixture f(c.files);
    // Held in an optional that lives for one pass of the loop, so PATH is whole again for the next
    // case.
    std::optional<NoCorepack> hide;
    if (!c.corepack)
      hide.emplace();
    ToolchainInfo info = detect_toolchain(f.dir);
    EXPECT_EQ(info.package_manager, c.manager);
    EXPECT_EQ(info.via_corepack, c.via_corepack);
    EXPECT_EQ(info.pm_version, c.pm_version);
    EXPECT_TRUE(info.node_version.starts_with("v"));
  }
}

TEST(DetectToolchain, YarnrcInTheParentMeansBerry) {
  // With corepack present this lockfile marker alone would pin 1.22.22, as in the table; the
  // `.yarnrc.yml` in the parent cancels that.
  Fixture f({{"yarn.lock", "# yarn lockfile v1\n"}});
  write_text(f.root / ".yarnrc.yml", "nodeLinker: node-modules\n");
  ToolchainInfo info = detect_toolchain(f.dir);
  EXPECT_EQ(info.pm_version, std::nullopt);
  EXPECT_FALSE(info.via_corepack);
}

TEST(DetectToolchain, MultipleLockfilesAreRefused) {
  Fixture f({{"pnpm-lock.yaml", ""}, {"yarn.lock", ""}});
  // Caught by hand because several fields of the error are checked; `FAIL` ends the test if
  // nothing was thrown.
  try {
    detect_toolchain(f.dir);
    FAIL();
  } catch (const ImportError& e) {
    EXPECT_EQ(e.title(), "Multiple lockfiles \u2014 can't safely pick a package manager");
    EXPECT_TRUE(e.detail().starts_with(f.dir.string() +
                                       " contains lockfiles from more than one package manager: pnpm-lock.yaml, "
                                       "yarn.lock.\n\nVellumtide refuses to silently pick"));
    EXPECT_EQ(e.hint(),
              "Set `install.packageManager: <pnpm|yarn>` in your `vellumtide.yaml` and save to pin the choice. (If "
              "the repo is actually mid-migration, delete the stale lockfile.)");
    EXPECT_FALSE(e.log_path());
  }
}

TEST(DetectToolchain, LogsItsChoice) {
  struct Case {
    std::initializer_list<std::pair<const char*, const char*>> files;
    std::string message;
  } cases[] = {
      {{{"pnpm-workspace.yaml", ""}}, "[bundler] picked package manager `pnpm` from `pnpm-workspace.yaml` at "},
      {{}, "[bundler] no lockfile present at "},
      {{{"bun.lock", ""}}, "[bundler] picked package manager `bun` from `bun.lock` at "},
  };
  for (const auto& c : cases) {
    Fixture f(c.files);
    logging::ScopedCapture capture;
    detect_toolchain(f.dir);
    auto messages = capture.messages();
    ASSERT_EQ(messages.size(), 1u);
    // The temporary folder's path is known only once the fixture exists, so it is joined to the
    // expected text here.
    EXPECT_TRUE(messages[0].starts_with(c.message + (c.message.ends_with("at ") ? f.dir.string() : ""))) << messages[0];
  }
}

TEST(PackageManagerForManifest, Reasons) {
  // The field's value is trimmed and lowercased, so `" Yarn @4.1.0"` gives `yarn` and wins over
  // the pnpm lockfile. The expected pair is the manager and the reason given for it.
  struct Case {
    std::initializer_list<std::pair<const char*, const char*>> files;
    ManifestManagerChoice expected;
  } cases[] = {
      {{{"package.json", R"({"packageManager":" Yarn @4.1.0"})"}, {"pnpm-lock.yaml", ""}},
       {"yarn", "package.json packageManager field"}},
      {{{"pnpm-workspace.yaml", ""}, {"yarn.lock", ""}}, {"pnpm", "pnpm-workspace.yaml"}},
      {{{"bun.lockb", ""}}, {"bun", "bun.lockb"}},
      {{}, {"npm", "no lockfile found \u2014 defaulting to npm"}},
  };
  for (const auto& c : cases) {
    Fixture f(c.files);
    EXPECT_EQ(package_manager_for_manifest(f.dir), c.expected);
  }
  // The kind of conflict that `detect_toolchain` explains at length is an `Error` with a short
  // one-line text here.
  Fixture both({{"pnpm-lock.yaml", ""}, {"bun.lock", ""}});
  try {
    package_manager_for_manifest(both.dir);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "multiple lockfiles: pnpm-lock.yaml, bun.lock");
  }
}

// The small readers read little: a package.json past 1 MiB is not read (as
// the Node manager does), and a lockfile of any size only at its head.
TEST(ToolchainProbes, SmallReadersReadLittle) {
  Fixture big({{"yarn.lock", ""}});
  // 3 << 19 is 1,572,864 bytes, or 1.5 MiB. The JSON is valid, so its size alone leaves the field
  // unread, and the choice falls to `yarn.lock`.
  write_text(big.dir / "package.json",
             R"({"packageManager":"pnpm@9.0.0","pad":")" + std::string(std::size_t{3} << 19, 'x') + R"("})");
  EXPECT_FALSE(read_package_manager_field(big.dir));
  EXPECT_EQ(package_manager_for_manifest(big.dir).manager, "yarn");

  // A sparse lockfile larger than any read cap, its marker in the first line.
  Fixture lock({});
  write_text(lock.dir / "yarn.lock", "# THIS IS AN AUTOGENERATED FILE.\n# yarn lockfile v1\n");
  // Growing the file to 1 GiB appends zero bytes, so the marker stays at the head.
  std::filesystem::resize_file(lock.dir / "yarn.lock", std::uintmax_t{1} << 30);
  if (corepack_available()) {
    EXPECT_EQ(lockfile_pinned_pm_version(lock.dir, PackageManager::Yarn), "1.22.22");
  }
}

TEST(ToolchainProbes, VersionsAndLastKnownGood) {
  // Fails on a machine without corepack, where the test above merely leaves out its check.
  EXPECT_TRUE(corepack_available());
  EXPECT_EQ(parse_yarn_major("1.22.22"), 1u);
  EXPECT_EQ(parse_yarn_major("\n  4.5.0\n"), 4u);
  // Surrounding white space is accepted, a leading `v` is not.
  EXPECT_EQ(parse_yarn_major("v1.2"), std::nullopt);
  EXPECT_EQ(parse_yarn_major(""), std::nullopt);

  TempDir home;
  write_text(home / "lastKnownGood.json", "{\n\t\"pnpm\": \"9.1.0\",\n  \"yarn\":  \"4.5.0\"\n}\n");
  {
    ScopedEnv corepack_home("COREPACK_HOME", home.path().string());
    // Runs of white space become one space and the end is trimmed, so the file's content fits on
    // one line.
    EXPECT_EQ(corepack_last_known_good(), "{ \"pnpm\": \"9.1.0\", \"yarn\": \"4.5.0\" }");
  }
  // Without COREPACK_HOME the file is looked for in `.cache/node/corepack` under HOME. The copy
  // lying directly in `home` does not count, hence the empty result before that folder is filled.
  ScopedEnv unset("COREPACK_HOME", std::nullopt);
  ScopedEnv user_home("HOME", home.path().string());
  EXPECT_EQ(corepack_last_known_good(), std::nullopt);
  fs::create_directories(home / ".cache/node/corepack");
  fs::copy(home / "lastKnownGood.json", home / ".cache/node/corepack/lastKnownGood.json");
  EXPECT_TRUE(corepack_last_known_good());
}

TEST(ToolchainProbes, ProvenanceOfNpmAndOfAMissingManager) {
  runtime::Runtime rt(2);
  TempDir dir;
  std::string report = rt.block_on(probe_toolchain_provenance("npm", dir.path()));
  auto lines = text::lines(report);
  ASSERT_GE(lines.size(), 3u) << report;
  // The expected version is asked of npm itself, so the test is not tied to a fixed one;
  // `pop_back` takes off the newline that ends the output.
  platform::Command npm("npm");
  npm.arg("--version");
  npm.stdout_mode = platform::Stdio::Pipe;
  std::string version = platform::run_sync(npm).stdout_bytes;
  version.pop_back();
  EXPECT_EQ(lines[0], "npm " + version);
  EXPECT_EQ(lines[1], "  resolved: /usr/bin/npm");
  EXPECT_TRUE(lines[2].starts_with("  -> ") && lines[2].ends_with("/npm-cli.js")) << lines[2];

  // Expects a machine without bun: a failed probe becomes text in the report, not an exception.
  EXPECT_EQ(rt.block_on(probe_toolchain_provenance("bun", dir.path())), "bun (version probe failed)\n");
}

TEST(ProbeNodeVersion, MachineNodeAndFailures) {
  std::string version = probe_node_version();
  EXPECT_TRUE(version.starts_with("v")) << version;
  EXPECT_EQ(node_manager::current_node_version(), version.substr(1));

  TempDir dir;
  {
    ScopedEnv path("PATH", "");
    try {
      probe_node_version();
      FAIL();
    } catch (const ImportError& e) {
      EXPECT_EQ(e.title(), "Node.js not found");
      EXPECT_EQ(e.hint(), "Install Node 20.19 or later, or 22.12 or later (the bundler's range; https://nodejs.org/), and build again.");
    }
    EXPECT_EQ(node_manager::current_node_version(), std::nullopt);
  }
  // A `node` that exists but cannot be executed.
  write_text(dir / "node", "#!/bin/sh\necho v1\n");
  // Without an execute bit the file is found but the system refuses to start it, which must be
  // reported differently from a missing Node.
  fs::permissions(dir / "node", fs::perms(0644));
  ScopedEnv path("PATH", dir.path().string());
  try {
    probe_node_version();
    FAIL();
  } catch (const ImportError& e) {
    EXPECT_EQ(e.title(), "Couldn't run `node`");
    EXPECT_EQ(e.detail(), "`node --version` could not be started: Permission denied (os error 13)");
  }
}

}  // namespace
}  // namespace vellumtide::importer::bundler
