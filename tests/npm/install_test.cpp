// Real dependency installs against the npm registry.
#include <sys/stat.h>

#include <chrono>
#include <optional>

#include <gtest/gtest.h>

#include "core/base/text.hpp"
#include "core/importer/install_deps.hpp"
#include "core/importer/install_errors.hpp"
#include "core/importer/toolchain.hpp"
#include "core/platform/process.hpp"
#include "core/importer/scratch_toolchain.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::importer::bundler {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

// corepack checks registry signatures that the mirror here does not carry;
// only the tests turn that off, with one download cache for the run.
struct CorepackTestEnv {
  // The variables hold for the lifetime of the object, so a test declares it ahead of the first
  // command that may start corepack.
  ScopedEnv keys{"COREPACK_INTEGRITY_KEYS", "0"};
  ScopedEnv home{"COREPACK_HOME", VELLUMTIDE_BINARY_DIR "/corepack-home"};
  // Without this corepack may ask before a download, and no one is there to answer.
  ScopedEnv prompt{"COREPACK_ENABLE_DOWNLOAD_PROMPT", "0"};
};

// A tiny repository whose one dependency is a folder of its own.
struct TinyRepo {
  TempDir dir;
  // The argument goes into the JSON unescaped, so it must not contain quotes. The folder and the
  // broken archive are both written whatever it is; it alone decides which of them the install
  // reads.
  explicit TinyRepo(const std::string& dependency = "file:./local-dep") {
    write_text(dir / "package.json",
               R"({"name":"tiny","version":"1.0.0","private":true,"dependencies":{"local-dep":")" + dependency +
                   R"("}})");
    fs::create_directories(dir / "local-dep");
    write_text(dir / "local-dep/package.json", R"({"name":"local-dep","version":"1.0.0","main":"index.js"})");
    write_text(dir / "local-dep/index.js", "module.exports = 1;\n");
    // Plain text under an archive's name: the file is found, but unpacking it fails.
    write_text(dir / "broken.tgz", "not a tarball\n");
  }
};

// Turns the outcome into a value: nullopt for success, the ImportError otherwise. Other exceptions
// pass through and fail the test.
std::optional<ImportError> install(const TinyRepo& repo, const fs::path& scratch, ToolchainInfo toolchain) {
  runtime::Runtime rt(2);
  try {
    rt.block_on(install_deps(repo.dir.path(), repo.dir.path(), scratch, nullptr, std::move(toolchain), {}, false));
    return std::nullopt;
  } catch (const ImportError& e) {
    return e;
  }
}

TEST(RealInstall, EachManagerInstallsAndLeavesTheRepoAsItWas) {
  CorepackTestEnv env;
  // The pnpm and yarn rows carry exact versions, which is why the corepack settings above are
  // needed; the npm row has none.
  struct Case {
    const char* why;
    ToolchainInfo toolchain;
  } cases[] = {
      {"npm", {"", std::nullopt, false, PackageManager::Npm}},
      {"pnpm", {"", "9.15.9", true, PackageManager::Pnpm}},
      {"yarn 1", {"", "1.22.22", true, PackageManager::Yarn}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A new repository for each case, so that node_modules left by one manager cannot satisfy the
    // check for the next.
    TinyRepo repo;
    TempDir scratch;
    // The content is no real lock file, so a manager that wrote its own result here would change
    // the bytes.
    write_text(repo.dir / "package-lock.json", "{\"placeholder\": true}\n");
    // Two hours back, a rewrite with the very same bytes still shows: its new timestamp cannot
    // coincide with the old one.
    fs::last_write_time(repo.dir / "package-lock.json", fs::file_time_type::clock::now() - std::chrono::hours(2));
    // Read back instead of reusing the computed time, because the file system may store it with
    // less precision.
    const auto mtime = fs::last_write_time(repo.dir / "package-lock.json");
    auto error = install(repo, scratch.path(), c.toolchain);
    EXPECT_EQ(error, std::nullopt) << (error ? format_chain(*error) : "");
    EXPECT_TRUE(fs::exists(repo.dir / "node_modules/local-dep/package.json"));
    // A good install leaves no log behind; the broken one in the next test keeps its log.
    EXPECT_FALSE(fs::exists(scratch / "install.log"));
    EXPECT_EQ(read_text(repo.dir / "package-lock.json"), "{\"placeholder\": true}\n");
    EXPECT_EQ(fs::last_write_time(repo.dir / "package-lock.json"), mtime);
    // Neither file existed before, so finding one would mean the install had left its own lock
    // file in the repository.
    for (const char* created : {"pnpm-lock.yaml", "yarn.lock"})
      EXPECT_FALSE(fs::exists(repo.dir / created)) << created;
  }
}

TEST(RealInstall, BrokenDependencyPathIsClassifiedWithTheLog) {
  TinyRepo repo("file:./broken.tgz");
  TempDir scratch;
  auto error = install(repo, scratch.path(), {"", std::nullopt, false, PackageManager::Npm});
  ASSERT_TRUE(error);
  EXPECT_EQ(error->log_path(), scratch / "install.log");
  EXPECT_TRUE(fs::exists(scratch / "install.log"));
  EXPECT_EQ(error->title(), "Dependency install failed");
  // The exit code is expected literally as Some(1), followed by a blank line and then the excerpt
  // of npm's output.
  const std::string head = "`npm install` exited Some(1)\n\n";
  ASSERT_TRUE(error->detail().starts_with(head)) << error->detail();
  // npm 10 and later write "npm error code …", npm 9 "npm ERR! code …".
  const std::string excerpt = error->detail().substr(head.size());
  // The excerpt has to open with npm's error code, so lines npm printed earlier, such as warnings,
  // must not come first.
  EXPECT_TRUE(excerpt.starts_with("npm error code TAR_BAD_ARCHIVE") ||
              excerpt.starts_with("npm ERR! code TAR_BAD_ARCHIVE"))
      << error->detail();
}

TEST(RealInstall, ScratchToolchainInstallsViteAndMatchesItsMarker) {
  TempDir scratch;
  write_text(scratch / "package.json", R"({"name":"scratch","private":true,"devDependencies":{"vite":"^7.0.0"}})");
  runtime::Runtime rt(2);
  auto out = rt.block_on(run_scratch_npm_install(scratch.path(), false, nullptr));
  ASSERT_EQ(out.status.code, 0) << out.stderr_bytes;
  // The install alone does not count as a match; only the marker written afterwards does. A caller
  // therefore writes it after a zero exit status, or a failed install would pass for a finished
  // one.
  EXPECT_FALSE(toolchain_matches_marker(scratch.path()));
  write_toolchain_marker(scratch.path());
  EXPECT_TRUE(toolchain_matches_marker(scratch.path()));
}

TEST(PinShim, RunsThePinnedVersionThroughCorepack) {
  CorepackTestEnv env;
  TempDir dir;
  auto folder = write_pm_pin_shim(dir / "scratch", "pnpm", "9.15.9");
  // This comparison also fails on nullopt, and being an ASSERT it stops the test before folder is
  // dereferenced below.
  ASSERT_EQ(folder, dir / "scratch/pm-pin");
  EXPECT_EQ(testing::read_text(*folder / "pnpm"), "#!/bin/sh\nexec corepack pnpm@9.15.9 \"$@\"\n");
  struct stat st {};
  ASSERT_EQ(::stat((*folder / "pnpm").c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits along with setuid, setgid and
  // sticky, so the mode must be exactly 0755, whatever the umask.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // The shim is started by its full path, but the corepack inside it is still looked up on PATH.
  platform::Command shim((*folder / "pnpm").string());
  shim.arg("--version");
  shim.stdout_mode = platform::Stdio::Pipe;
  shim.stderr_mode = platform::Stdio::Pipe;
  auto out = platform::run_sync(shim);
  EXPECT_EQ(out.stdout_bytes, "9.15.9\n") << out.stderr_bytes;

  // A plain file stands where the scratch folder should be, so no pm-pin can be created under it;
  // the result is nullopt, not an exception.
  testing::write_text(dir / "file", "");
  EXPECT_EQ(write_pm_pin_shim(dir / "file", "pnpm", "1"), std::nullopt);
}

// corepack's own pnpm shim, wherever the machine's npm put corepack: its
// command resolves to <package>/dist/corepack.js, the shims sit beside dist.
std::optional<fs::path> corepack_pnpm_shim() {
  platform::Command which("/bin/sh");
  // command -v finds the command and readlink -f follows its links to the real script. Without
  // corepack the output is empty, which the check below turns into nullopt.
  which.arg("-c").arg("readlink -f \"$(command -v corepack)\"");
  which.stdout_mode = platform::Stdio::Pipe;
  which.stderr_mode = platform::Stdio::Null;
  const platform::Output out = platform::run_sync(which);
  const std::string real(text::trim(out.stdout_bytes));
  if (!out.status.success() || real.empty())
    return std::nullopt;
  // For example /usr/lib/node_modules/corepack/dist/corepack.js loses its file name, then dist,
  // and gives /usr/lib/node_modules/corepack/shims/pnpm.
  const fs::path shim = fs::path(real).parent_path().parent_path() / "shims/pnpm";
  if (!fs::exists(shim))
    return std::nullopt;
  return shim;
}

TEST(ToolchainProbes, ProvenanceNamesACorepackShim) {
  CorepackTestEnv env;
  const std::optional<fs::path> shim = corepack_pnpm_shim();
  if (!shim)
    GTEST_SKIP() << "no corepack on this machine";
  TempDir bin;
  fs::create_symlink(*shim, bin / "pnpm");
  // PATH is replaced, not extended, so the link in bin is the first pnpm found; the system folders
  // stay for the basic tools.
  ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
  runtime::Runtime rt(2);
  std::string report = rt.block_on(probe_toolchain_provenance("pnpm", bin.path()));
  // The report has to give the path as found on PATH, the link in bin and not its target, and
  // still recognise the corepack shim behind it.
  EXPECT_NE(report.find("  resolved: " + (bin / "pnpm").string() + "\n"), std::string::npos) << report;
  EXPECT_NE(report.find("  (corepack shim \u2014 the version above comes from corepack, not this file)\n"),
            std::string::npos)
      << report;
}

}  // namespace
}  // namespace vellumtide::importer::bundler
