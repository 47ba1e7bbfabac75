// The system opener: run with the URL as its only argument, and its two
// failures in the words the sign-in shows; the detached form leaves nothing
// behind and hands the argument over untouched by any shell.

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "core/platform/opener.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/temp.hpp"
#include "tests/support/wait.hpp"

namespace vellumtide::platform {
namespace {

namespace fs = std::filesystem;

TEST(Opener, RunsTheOpenerAndReportsItsFailures) {
  // PATH holds only the empty temporary directory, so no opener installed on the machine can be
  // picked up and launched by the test.
  runtime::Runtime rt{1};
  testing::TempDir bin;
  testing::ScopedEnv path("PATH", bin.path().string());
  // Folds the three results into one string to compare: "opened" when the coroutine returns,
  // otherwise the whole exception chain as text.
  auto outcome = [&](const std::string& url) {
    try {
      rt.block_on(open_url(url));
      return std::string("opened");
    } catch (const std::exception& e) {
      return format_chain(e);
    }
  };
  const std::string program(opener_program());
  EXPECT_EQ(outcome("https://x.example/"), "spawning " + program + ": No such file or directory (os error 2)");

  const fs::path stub = bin / program;
  // The stub runs with that same bare PATH, so it uses shell builtins only and names its
  // interpreter by absolute path. It writes the argument count and first argument beside itself
  // before deciding its exit status, so the record is there for the failing run too. The noise on
  // both streams must not turn up in the outcome.
  testing::write_text(stub, "#!/bin/sh\necho noise; echo noise >&2\nprintf '%s|%s' \"$#\" \"$1\" > \"$0.args\"\n"
                            "[ \"$1\" = ok ] || exit 3\n");
  fs::permissions(stub, fs::perms::owner_all);
  EXPECT_EQ(outcome("ok"), "opened");
  EXPECT_EQ(testing::read_text(bin / (program + ".args")), "1|ok");
  // Anything but the word ok makes the stub exit 3. The & in this URL would end a command if a
  // shell parsed it, yet the record still shows one whole argument.
  EXPECT_EQ(outcome("https://x.example/?a=1&b=2"), program + " exited with exit status: 3");
  EXPECT_EQ(testing::read_text(bin / (program + ".args")), "1|https://x.example/?a=1&b=2");
}

// What the stub opener saw, one line per fact after its NUL-joined argv.
struct OpenerRecord {
  std::vector<std::string> argv;
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t session = 0;
  std::vector<std::string> stdio;
};

// Expects a complete record, separator included. For example, "a", NUL, "\n--\n", "12 11 10" and
// three paths give argv {"a"}, pid 12, parent 11, session 10 and three stdio entries.
OpenerRecord read_record(const fs::path& file) {
  const std::string text = testing::read_text(file);
  OpenerRecord out;
  const std::size_t end = text.find("\n--\n");
  std::string_view args = std::string_view(text).substr(0, end);
  // Each argument ends in a NUL, so an empty one is kept as an empty string. The shell's printf
  // runs its format once even without arguments, so a stub given none would read back as one empty
  // argument.
  while (!args.empty()) {
    const std::size_t nul = args.find('\0');
    out.argv.emplace_back(args.substr(0, nul));
    args.remove_prefix(nul == std::string_view::npos ? args.size() : nul + 1);
  }
  // Skips the four characters of the separator; the rest is split on whitespace, which suits paths
  // like /dev/null.
  std::istringstream facts(text.substr(end + 4));
  facts >> out.pid >> out.parent >> out.session;
  for (std::string fd; facts >> fd;)
    out.stdio.push_back(fd);
  return out;
}

TEST(Opener, DetachedOpenerGetsTheArgumentAloneInItsOwnSessionAndLeavesNothingToReap) {
  testing::TempDir bin;
  // The stub's directory comes first so that it wins over a real opener; the system directories
  // follow because the stub needs readlink, cut, sed and mv.
  testing::ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
  const std::string program(opener_program());
  const fs::path stub = bin / program;
  // The stub reads its descriptor links before the braced block, whose redirection would otherwise
  // make descriptor 1 point at the partial file. Fields 4 and 6 of /proc's stat are the parent and
  // the session, and sed puts the pid in front.
  const fs::path record = bin / "record";
  // Written whole, then renamed, so a half-written record is never read.
  testing::write_text(stub, "#!/bin/sh\n"
                            "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                            "{ printf '%s\\0' \"$@\"; printf '\\n--\\n'; "
                            "cut -d' ' -f4,6 /proc/$$/stat | sed \"s/^/$$ /\"; "
                            "echo \"$fds\"; } > \"$0.part\"\n"
                            "mv \"$0.part\" \"" + record.string() + "\"\n");
  fs::permissions(stub, fs::perms::owner_all);

  // Comes into being only if some shell evaluates the $(...) or the backquotes embedded in the
  // first target.
  const fs::path pwned = bin / "pwned";
  const std::vector<std::string> targets = {
      "https://x.example/a b?q=\"it's\"&c=$(touch " + pwned.string() + ")`touch " + pwned.string() + "`;x",
      "/home/u/My Files/it's a \"folder\"",
      "mailto:a@b.example?subject=$HOME*",
  };
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    // Without this, the wait below would be satisfied at once by the previous target's record.
    fs::remove(record);
    open_detached(target);
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(record); }));
    const OpenerRecord seen = read_record(record);
    EXPECT_EQ(seen.argv, std::vector<std::string>{target});
    // A session of its own that it does not lead: no terminal can become
    // its controlling one.
    EXPECT_NE(seen.session, ::getsid(0));
    EXPECT_NE(seen.session, seen.pid);
    EXPECT_NE(seen.parent, ::getpid());
    EXPECT_EQ(seen.stdio, (std::vector<std::string>{"/dev/null", "/dev/null", "/dev/null"}));
    // Neither the opener nor the process between is ours to reap.
    int status = 0;
    // For a process that is not our child waitpid returns -1; 0 would mean a child still running.
    EXPECT_EQ(::waitpid(seen.pid, &status, WNOHANG), -1);
    EXPECT_EQ(::waitpid(seen.parent, &status, WNOHANG), -1);
    siginfo_t info{};
    // Asks about any child at all, so a process that never appeared in the record is caught as
    // well. WNOWAIT would leave such a child unreaped.
    EXPECT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT), -1);
    EXPECT_EQ(errno, ECHILD);
  }
  EXPECT_FALSE(fs::exists(pwned));
}

TEST(Opener, DetachedOpenerFailsOnlyWhenItCannotStart) {
  testing::TempDir bin;
  testing::ScopedEnv path("PATH", bin.path().string());
  const std::string program(opener_program());
  const fs::path stub = bin / program;
  struct Case {
    const char* name;
    std::optional<std::string> script;  // none: no opener at all
    fs::perms perms;
    std::string expected;
  };
  // Shared by two cases: exec also reports ENOENT when the script exists but the interpreter on
  // its first line does not.
  const std::string missing = "spawning " + program + ": No such file or directory (os error 2)";
  const std::vector<Case> cases = {
      {"no opener on PATH", std::nullopt, fs::perms::owner_all, missing},
      {"not executable", "#!/bin/sh\nexit 0\n", fs::perms::owner_read | fs::perms::owner_write,
       "spawning " + program + ": Permission denied (os error 13)"},
      // Found, so the failure comes from the exec itself.
      {"interpreter missing", "#!/nonexistent/sh\nexit 0\n", fs::perms::owner_all, missing},
      {"starts, then fails", "#!/bin/sh\nexit 3\n", fs::perms::owner_all, "started"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a stub, so neither the script nor the permissions of the last one
    // carry over; removing an absent file is no error.
    fs::remove(stub);
    if (c.script) {
      testing::write_text(stub, *c.script);
      fs::permissions(stub, c.perms);
    }
    // Stays as it is unless open_detached throws. The stub that exits 3 must therefore count as
    // started, whereas open_url reports that same status as a failure.
    std::string outcome = "started";
    try {
      open_detached("https://x.example/");
    } catch (const std::exception& e) {
      outcome = format_chain(e);
    }
    EXPECT_EQ(outcome, c.expected);
  }
}

}  // namespace
}  // namespace vellumtide::platform
