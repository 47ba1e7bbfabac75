/*
 * Runs `build_live_bundle` end to end on a temporary repository, with shell scripts standing in
 * for npm, the bundler and the Panda generator. The fixture puts the fake npm first on `PATH`;
 * each test then sets the spec, writes a fake bundler through `prepare_toolchain` and starts the
 * build. Plain cases block on the result, while those on time-outs, cancelling and locking spawn
 * the build on the runtime and watch it from the test thread. What the fakes record in files, the
 * process registry and the build log show what the build did. The spec has to be set before the
 * toolchain is prepared, because the marker that avoids an install is computed from it.
 */
#include "core/importer/build_pipeline.hpp"

#include <signal.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <future>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "core/base/fs_util.hpp"
#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "core/importer/scratch_project.hpp"
#include "core/manifest/css_engines.hpp"
#include "core/platform/process.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/temp.hpp"
#include "tests/support/wait.hpp"

namespace vellumtide::importer::bundler {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::eventually;
using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

// The mode is set after writing because the build executes these files directly, and a newly
// written file normally has no execute bit.
void write_script(const fs::path& path, const std::string& body) {
  write_text(path, "#!/bin/sh\n" + body + "\n");
  fs::permissions(path, fs::perms(0755));
}

// Signal 0 delivers nothing and only reports whether the group exists; ESRCH means no member is
// left. A killed process counts until it has been reaped, hence the retries for up to 5 s.
bool group_gone(pid_t pgid) {
  return eventually([&] { return ::killpg(pgid, 0) != 0 && errno == ESRCH; }, 5s);
}

// Waits for content as well as for the file, because the shell creates the target of `>` before
// `echo` writes to it. Returns 0 if nothing turns up. Callers must stop on 0, since `killpg(0,
// ...)` addresses the test's own process group.
pid_t read_pid(const fs::path& file) {
  if (!eventually([&] { return fs::exists(file) && !read_text(file).empty(); }))
    return 0;
  return static_cast<pid_t>(std::stol(read_text(file)));
}

// A repository with its dependencies in place, a fake `npm` answering the
// pin check (and an install, when one runs) and a scratch folder whose
// toolchain marker matches what the build writes, so the build runs only
// the fake `vite` of each test.
class BuildPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(repo / "package.json", "{\"name\":\"fixture\",\"private\":true}\n");
    write_text(repo / "src/index.ts", "export const answer = 42;\n");
    // With a `node_modules` folder present the build does not run the repository's own install.
    // Tests that want that install remove the folder.
    write_text(repo / "node_modules/react/package.json", "{}\n");
    // Logs the arguments of each call, then answers by the first one: `view` prints a version,
    // `install` creates a folder, and anything else exits with 2, so an unexpected command fails.
    write_script(bin / "npm", fmt::format("echo \"$*\" >> '{}'\n"
                                          "case \"$1\" in view) echo 1.0.0 ;; install) {} ;; *) exit 2 ;; esac",
                                          (bin / "npm.calls").string(), "mkdir -p node_modules/x"));
    // The fakes come first, and the old value stays behind them because the scripts still need
    // `mkdir` and `sleep`.
    path.emplace("PATH", bin.path().string() + ":" + std::getenv("PATH"));
    spec.scratch_dir = scratch;
    spec.entry = repo / "src/index.ts";
    spec.manifest_dir = repo.path();
    // No Node to run the load check: it reports that it could not run.
    options.load_check.program = (bin / "no-such-node").string();
  }

  // The fake bundler: `$DIST` is the scratch folder's dist/.
  void prepare_toolchain(const std::string& vite_body) {
    // Derived from `spec` as it is now. If a later change to the spec alters the scratch
    // dependencies, the marker no longer matches and the build would run an install.
    write_text(scratch / ".toolchain-pkg-json.cache", scratch_package_json(scratch_dependencies(spec)));
    // `vite_body` is passed as an argument, so braces in it are not read as format fields here. A
    // caller that builds the body with `fmt::format` has to double them itself.
    write_script(scratch / "node_modules/.bin/vite",
                 fmt::format("DIST='{}'\nmkdir -p \"$DIST\"\n{}", (scratch / "dist").string(), vite_body));
  }

  BuiltBundle build() { return rt.block_on(build_live_bundle(spec, registry, false, options)); }

  // Returns the error for the test to inspect. If the build succeeds, it records a failure and
  // returns an empty error, so the caller's checks still have something to compare. Exceptions of
  // other types pass through.
  ImportError build_error() {
    try {
      build();
    } catch (const ImportError& e) {
      return e;
    }
    ADD_FAILURE() << "the build succeeded";
    return ImportError("", "");
  }

  // No log file means that npm was not called, which gives an empty list.
  std::vector<std::string> npm_calls() {
    std::vector<std::string> out;
    const std::string calls = fs::exists(bin / "npm.calls") ? read_text(bin / "npm.calls") : "";
    for (auto line : text::lines(calls))
      out.emplace_back(line);
    return out;
  }

  TempDir repo, bin;
  // Initialised from `repo`, so it has to be declared after it. Members are destroyed in reverse
  // order: the runtime goes first, then `PATH` is restored, and the folders are deleted last.
  fs::path scratch = repo / ".vellumtide-live-build/ui";
  std::optional<ScopedEnv> path;
  runtime::Runtime rt{2};
  process_registry::RegistryHandle registry = process_registry::BuildProcessRegistry::create();
  LiveBundleSpec spec;
  BuildOptions options;
};

TEST_F(BuildPipelineTest, ManifestChecksFailBeforeAnyProjectFileIsWritten) {
  // Present so that the v3 case gets past the globals check and fails on its empty `config`.
  write_text(repo / "src/globals.css", "@import \"tailwindcss\";\n");
  struct Case {
    std::string name;
    std::function<void(LiveBundleSpec&)> change;
    std::string title;
    std::string detail_part;
  };
  // Each change is applied to the fixture's default spec. A `panda_config` of blanks counts as
  // empty, and one with blanks around it is trimmed before it is resolved, so the message quotes
  // `panda.config.ts` without them.
  const std::vector<Case> cases = {
      {"v4 without globals", [](LiveBundleSpec& s) { s.tailwind_mode = TailwindMode::V4; },
       "Tailwind mode set but no globals CSS path configured", "`tailwind.build.mode` is `v4` but"},
      {"v3 without config",
       [](LiveBundleSpec& s) {
         s.tailwind_mode = TailwindMode::V3;
         s.tailwind_globals = {"src/globals.css"};
       },
       "Tailwind v3 set but no tailwind.config.* path configured", "is `v3` but `config` is empty"},
      {"react-only engine with vue",
       [](LiveBundleSpec& s) {
         s.css_engine = css_engines::lookup("pigment-css");
         s.framework = Framework::Vue;
       },
       "CSS engine `Pigment CSS` doesn't support vue projects",
       "`cssEngine` is `pigment-css` but the design system's framework is `vue`. `Pigment CSS` only supports React."},
      {"blank panda config",
       [](LiveBundleSpec& s) {
         s.css_engine = css_engines::lookup("panda");
         s.panda_config = "   ";
       },
       "Panda CSS engine selected but no panda.config.* path configured", "`pandaConfig` is empty"},
      {"no panda config", [](LiveBundleSpec& s) { s.css_engine = css_engines::lookup("panda"); },
       "Panda CSS engine selected but no panda.config.* path configured", "`pandaConfig` is empty"},
      {"missing panda config",
       [](LiveBundleSpec& s) {
         s.css_engine = css_engines::lookup("panda");
         s.panda_config = " panda.config.ts ";
       },
       "Panda config path doesn't resolve", "(`panda.config.ts`) resolved to `"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveBundleSpec saved = spec;
    c.change(spec);
    const ImportError e = build_error();
    // Restored before the checks, so the next case starts from the default spec again.
    spec = saved;
    EXPECT_EQ(e.title(), c.title);
    EXPECT_NE(e.detail().find(c.detail_part), std::string::npos) << e.detail();
    // These errors are raised before the bundler runs, so there is no log to point to.
    EXPECT_FALSE(e.log_path());
    EXPECT_TRUE(npm_calls().empty());
    std::vector<std::string> written;
    std::error_code ec;
    // The error-code forms keep a scratch folder that does not exist from throwing; it simply
    // counts as nothing written.
    for (fs::directory_iterator it(scratch, ec), end; !ec && it != end; it.increment(ec))
      written.push_back(it->path().filename().string());
    EXPECT_TRUE(written.empty()) << written.front();
  }
  EXPECT_NE(build_error().detail().find("No such file or directory (os error 2)"), std::string::npos);  // the last
}

TEST_F(BuildPipelineTest, OutputAndFailureChecks) {
  write_text(repo / "src/globals.css", "@import \"tailwindcss\";\n");
  struct Case {
    std::string name;
    TailwindMode mode;
    std::string vite;
    std::string title;  // empty: the build succeeds
    std::string detail;
  };
  const std::string js = "echo 'export const answer = 42;' > \"$DIST/bundle.js\"";
  // An empty `bundle.css` is an error only when Tailwind is on; without it the build succeeds and
  // reports no CSS. The detail names an exit code or a signal, and adds the output sections only
  // if the tool printed something.
  const std::vector<Case> cases = {
      {"clean exit without bundle.js", TailwindMode::None, "echo built", "Bundle output missing", ""},
      {"empty bundle.css with v4", TailwindMode::V4, js + "; : > \"$DIST/bundle.css\"",
       "Tailwind build produced no utility CSS", ""},
      {"empty bundle.css without Tailwind", TailwindMode::None, js + "; : > \"$DIST/bundle.css\"", "", ""},
      {"silent failure", TailwindMode::None, "exit 1", "Vite build failed", "Vite exited with code 1."},
      {"killed", TailwindMode::None, "kill -9 $$", "Vite build failed", "Vite was ended by signal 9 (SIGKILL)."},
      {"failure with output", TailwindMode::None, "echo 'transforming (3) src/index.ts'; echo 'it went wrong' >&2; exit 1",
       "Vite build failed", "Vite exited with code 1.\n\n=== stdout ===\ntransforming (3) src/index.ts\n\n"
                            "=== stderr ===\nit went wrong"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous case wrote, so that its `bundle.js` cannot pass for the output of
    // this one.
    fs::remove_all(scratch / "dist");
    spec.tailwind_mode = c.mode;
    spec.tailwind_globals = c.mode == TailwindMode::None ? std::vector<std::string>{}
                                                         : std::vector<std::string>{"src/globals.css"};
    // Comes after the Tailwind settings, which the marker has to reflect.
    prepare_toolchain(c.vite);
    if (c.title.empty()) {
      BuiltBundle built = build();
      EXPECT_EQ(built.artifacts.js, "export const answer = 42;\n");
      EXPECT_FALSE(built.artifacts.css);
      EXPECT_EQ(built.artifacts.build_log, scratch / "build.log");
      EXPECT_EQ(built.artifacts.scratch_dir, scratch);
      continue;
    }
    const ImportError e = build_error();
    EXPECT_EQ(e.title(), c.title);
    // An empty expected detail means that the text is not compared, not that it has to be empty.
    if (!c.detail.empty()) {
      EXPECT_EQ(e.detail(), c.detail);
    }
    EXPECT_EQ(e.log_path(), scratch / "build.log");
    // Holds for each failing case, the silent one included: the log begins with its heading even
    // when the tool printed nothing.
    EXPECT_TRUE(read_text(scratch / "build.log").starts_with("=== stdout ===\n"));
    if (c.title == "Vite build failed") {
      EXPECT_TRUE(e.hint()->ends_with("The full Vite output is in " + (scratch / "build.log").string() + "."))
          << *e.hint();
    }
  }
}

TEST_F(BuildPipelineTest, BundlerCommandAndEnvironment) {
  // Records arguments, working directory and two variables, separated by `|`. `${VAR-unset}`
  // prints the word `unset` only if the variable does not exist, so an empty value would show as a
  // difference.
  prepare_toolchain(fmt::format("echo 'export {{}};' > \"$DIST/bundle.js\"\n"
                                "printf '%s|%s|%s|%s' \"$*\" \"$(pwd)\" \"$NODE_PATH\" \"${{VELLUMTIDE_EMIT_SOURCEMAP-unset}}\" "
                                "> '{}'",
                                (bin / "seen").string()));
  const std::string pnpm_path = (repo / "node_modules/.pnpm/node_modules").string();
  const std::string args = "build -c " + (scratch / "vite.config.mjs").string();
  {
    ScopedEnv node_path("NODE_PATH", "/x");
    build();
    // The bundler runs in the repository root and gets its configuration from the scratch folder
    // by full path. The pnpm folder is put ahead of an existing `NODE_PATH`.
    EXPECT_EQ(read_text(bin / "seen"), args + "|" + repo.path().string() + "|" + pnpm_path + ":/x|unset");
  }
  {
    // With the variable removed the path must stand alone, without a trailing colon.
    ScopedEnv node_path("NODE_PATH", std::nullopt);
    spec.emit_sourcemap = true;
    build();
    EXPECT_EQ(read_text(bin / "seen"), args + "|" + repo.path().string() + "|" + pnpm_path + "|1");
  }
  // Nothing but the pin check asked npm anything: the repository's
  // node_modules was there and the toolchain marker matched.
  for (const std::string& call : npm_calls())
    EXPECT_TRUE(call.starts_with("view -- ")) << call;
}

TEST_F(BuildPipelineTest, WarningsComeInTheirFixedOrder) {
  // A git repository whose install rewrites a tracked file.
  ASSERT_TRUE(testing::git_in(repo.path(), {"init", "-q"}));
  // The sources are committed so that the install's later edit shows as a change to a tracked
  // file.
  ASSERT_TRUE(testing::git_in(repo.path(), {"add", "package.json", "src"}));
  // The identity is given on the command line, so the commit works on a machine without a git
  // configuration.
  ASSERT_TRUE(testing::git_in(repo.path(), {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "init"}));
  // Forces the repository install, whose fake appends a line to `src/index.ts`.
  fs::remove_all(repo / "node_modules");
  write_script(bin / "npm", "case \"$1\" in view) echo 1.0.0 ;; install) mkdir -p node_modules/x; "
                            "echo changed >> src/index.ts ;; esac");
  write_text(repo / "public/logo.png", "png");
  // The fake bundler prepares several warnings at once: a default import of an external package in
  // the bundle, no `bundle.css`, and a tab-separated conflict line on standard output. The skipped
  // load check comes from the fixture's absent Node program.
  prepare_toolchain(
      "echo \"import V from 'vue'; export const answer = 42;\" > \"$DIST/bundle.js\"\n"
      "printf 'VT_NAMESPACE_CONFLICT\\t%s\\tButton\\t/r/a.ts | /r/b.ts\\n' \"$PWD/src/index.ts\"");
  const BuiltBundle built = build();
  std::vector<std::string> codes;
  for (const BuildWarning& warning : built.warnings)
    codes.push_back(warning.code);
  // Compares the whole list, so an extra or lost warning fails as well as a changed order. The
  // order is not that of events: the install runs before the bundler, yet its warning comes last.
  EXPECT_EQ(codes, (std::vector<std::string>{"css_empty", "public_dir_not_bundled", "external_default_import",
                                             "bundle_load_check_skipped", "ambiguous_star_reexport",
                                             "repo_modified_by_install"}));
}

TEST_F(BuildPipelineTest, TimedOutBundlerIsEndedWithItsGroupAndLeavesItsLog) {
  EXPECT_EQ(platform::format_seconds(BuildOptions{}.vite_timeout), "600s");
  const fs::path pid_file = bin / "vite.pid";
  // `exec` turns the background subshell itself into `sleep 31`, so that command line appears in
  // the process list. The differing durations tell this child from the tool's own `sleep 30`.
  prepare_toolchain(fmt::format("echo $$ > '{}'\necho 'transforming (1) src/index.ts'\n(exec sleep 31) &\nsleep 30",
                                pid_file.string()));
  // Long enough for a busy machine to get the fake started and looked at.
  options.vite_timeout = 4s;
  // Spawned with a future instead of blocking, so the test thread can look at the registry while
  // the tool is still running.
  auto done = asio::co_spawn(rt.executor(), build_live_bundle(spec, registry, false, options), asio::use_future);
  const pid_t pgid = read_pid(pid_file);
  ASSERT_GT(pgid, 0);
  // The pid the shell wrote for itself is also the registered group id, so the tool leads a
  // process group of its own.
  EXPECT_EQ(registry->groups(), std::vector<pid_t>{pgid});
  try {
    // Rethrows the build's exception in the test thread.
    done.get();
    FAIL();
  } catch (const ImportError& e) {
    EXPECT_EQ(e.title(), "Vite build timed out");
    EXPECT_TRUE(e.detail().starts_with("Vite build did not finish within 4s and never printed its result. ")) << e.detail();
    // The time-out names what was left of the group: the tool and the
    // child it started.
    EXPECT_NE(e.detail().find(fmt::format("Still running at the time-out: ")), std::string::npos) << e.detail();
    EXPECT_NE(e.detail().find(fmt::format(" (pid {})", pgid)), std::string::npos) << e.detail();
    EXPECT_NE(e.detail().find("sleep 31 (pid "), std::string::npos) << e.detail();
    EXPECT_EQ(e.log_path(), scratch / "build.log");
  }
  // Output printed before the time-out is kept in the log.
  EXPECT_TRUE(read_text(scratch / "build.log").starts_with("=== stdout ===\ntransforming (1) src/index.ts\n"));
  EXPECT_TRUE(group_gone(pgid));
  EXPECT_EQ(registry->size(), 0u);
}

// Cancelling a build ends the tool it waits for with its whole group, in
// the repository's install as in the bundler.
TEST_F(BuildPipelineTest, CancelledBuildLeavesNoProcessBehind) {
  const fs::path pid_file = bin / "tool.pid";
  // The pid is written after the background child has started, so once the file has content the
  // group has more than one process to end.
  const std::string hang = fmt::format("(sleep 30) &\necho $$ > '{}'\nsleep 30", pid_file.string());
  for (const bool in_install : {false, true}) {
    SCOPED_TRACE(in_install ? "repository install" : "bundler");
    // Without this, the second round would read the pid left by the first.
    fs::remove(pid_file);
    if (in_install) {
      // With `node_modules` gone, the build hangs in the fake npm's install. The bundler is given
      // a body that exits at once, as the build should be cancelled before it gets there.
      fs::remove_all(repo / "node_modules");
      write_script(bin / "npm", "case \"$1\" in view) echo 1.0.0 ;; install) " + hang + " ;; esac");
      prepare_toolchain("exit 3");
    } else {
      prepare_toolchain(hang);
    }
    asio::cancellation_signal cancel;
    // A cancellation signal must not be used from two threads at once, and the runtime has two.
    // Running the build and the `emit` on one strand keeps them apart.
    auto strand = asio::make_strand(rt.executor());
    auto done = asio::co_spawn(strand, build_live_bundle(spec, registry, false, options),
                               asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    const pid_t pgid = read_pid(pid_file);
    ASSERT_GT(pgid, 0);
    // Cancels only once the group is registered, so that the count of zero at the end shows it was
    // taken out again.
    EXPECT_TRUE(eventually([&] { return registry->size() == 1; }));
    // Coroutines started by `co_spawn` react to terminal cancellation by default, so this type
    // reaches the operation being awaited.
    asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
    EXPECT_ANY_THROW(done.get());
    EXPECT_TRUE(group_gone(pgid));
    EXPECT_EQ(registry->size(), 0u);
  }
}

// A build waits while another holds the scratch folder's lock (here this
// test, as another process would), then runs.
TEST_F(BuildPipelineTest, WaitsForAnotherBuildOfTheSameScratchFolder) {
  // The `vite.ran` file shows whether the bundler has been started.
  prepare_toolchain(fmt::format("echo 'export {{}};' > \"$DIST/bundle.js\"; : > '{}'", (bin / "vite.ran").string()));
  // `prepare_toolchain` has already created the folder. An flock lasts until the last copy of its
  // descriptor is closed, so `O_CLOEXEC` matters: a tool started meanwhile would otherwise inherit
  // a copy and keep the lock held.
  fs_util::UniqueFd held(::open((scratch / std::string(kScratchLockFile)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(held);
  // The lock belongs to this opening of the file, so it also blocks a second opening within the
  // same process. That lets the test play the other build.
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  // Set up before the build starts, so the waiting message cannot slip by unseen.
  logging::ScopedCapture capture;
  options.lock_poll = 10ms;
  auto done = asio::co_spawn(rt.executor(), build_live_bundle(spec, registry, false, options), asio::use_future);
  EXPECT_TRUE(eventually([&] {
    for (const std::string& message : capture.messages())
      if (message.find("is running; waiting for it to finish") != std::string::npos)
        return true;
    return false;
  }));
  EXPECT_FALSE(fs::exists(scratch / "package.json"));  // nothing written while it waits
  EXPECT_FALSE(fs::exists(bin / "vite.ran"));
  // Assigning an empty handle closes the descriptor, which releases the lock and lets the build go
  // on.
  held = fs_util::UniqueFd();
  done.get();
  EXPECT_TRUE(fs::exists(bin / "vite.ran"));
}

// The configuration path reaches the code generator as one word, whatever
// it holds.
TEST_F(BuildPipelineTest, CodegenGetsThePandaConfigPathQuoted) {
  // A shell that expanded this name would run both `touch` commands, replace `$HOME` and split the
  // rest at the blanks.
  const std::string config_name = "panda $(touch pwned) `touch pwned2` $HOME.config.ts";
  write_text(repo / config_name, "export default {};\n");
  // Brackets each argument, so a path split into several words would show as several pairs.
  write_script(bin / "panda", fmt::format("for a in \"$@\"; do printf '[%s]' \"$a\"; done > '{}'", (bin / "panda.args").string()));
  spec.css_engine = css_engines::lookup("panda");
  spec.panda_config = config_name;
  prepare_toolchain("echo 'export {};' > \"$DIST/bundle.js\"; echo '.a{color:red}' > \"$DIST/bundle.css\"");
  build();
  // Compared in canonical form, because the build resolves the path and the temporary folder may
  // lie behind a symbolic link.
  EXPECT_EQ(read_text(bin / "panda.args"), "[codegen][--config][" + fs::canonical(repo / config_name).string() + "]");
  EXPECT_FALSE(fs::exists(repo / "pwned"));
  EXPECT_FALSE(fs::exists(repo / "pwned2"));
}

}  // namespace
}  // namespace vellumtide::importer::bundler
