// The command-line install commands: the link's status from the disk, and
// making and removing it through a fake `pkexec` first on PATH.

#include "tray/commands/cli_install.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "core/base/text.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/temp.hpp"
#include "tests/tray/commands/command_call.hpp"
#include "tray/shell/fake_shell.hpp"

namespace vellumtide::tray::commands {
namespace {

namespace fs = std::filesystem;
namespace testing_call = commands::testing;
namespace vt = vellumtide::testing;

#if VELLUMTIDE_TRAY_TEST_HOOKS

// Runs the status, install and uninstall commands against a temporary folder instead of the
// machine. An environment variable redirects the link path, and PATH finds a scripted `pkexec`
// first, which writes its arguments to a file before acting. Tests set up the link and the source
// on disk, run a command through the runtime, then compare its JSON answer or rejection text, the
// link itself and the recorded arguments. Members are initialised in order: the paths need `dir`,
// and both environment overrides are in place before the runtime and app exist and outlive them.
struct CliInstallTest : ::testing::Test {
  vt::TempDir dir;
  fs::path resources = dir / "share" / "vellumtide-tray";
  fs::path source = resources / "vellumtide";
  fs::path link = dir / "usr-local" / "bin" / "vellumtide";
  fs::path fakebin = dir / "fakebin";
  fs::path argv_file = dir / "pkexec-argv";
  // The working directory of a `Runs` fake. A stray relative file made by the shell would land
  // here, so an empty folder shows that no path text was executed.
  fs::path sandbox = dir / "sandbox";
  vt::ScopedEnv link_hook{"VELLUMTIDE_TEST_CLI_LINK_PATH", link.string()};
  // The system folders stay behind the fake's, since the install script still needs the real
  // `mkdir`, `dirname` and `ln`.
  vt::ScopedEnv path{"PATH", fakebin.string() + ":/usr/bin:/bin"};
  runtime::Runtime rt{2};
  shell::fake::FakeApp app{rt.executor(), nullptr};

  CliInstallTest() {
    vt::write_text(source, "#!/bin/sh\n");
    fs::create_directories(sandbox);
    app.platform->set_resource_dir(resources);
  }
  void use_resources(const fs::path& folder) {
    resources = folder;
    source = folder / "vellumtide";
    vt::write_text(source, "#!/bin/sh\n");
    app.platform->set_resource_dir(resources);
  }
  // A pkexec that records its arguments, then runs them (from the sandbox),
  // or answers as a dismissed prompt, or fails with a message.
  enum class Pkexec { Runs, Dismissed, Fails };
  // Writes one argument per line, truncating the file, so it holds the latest run only and is
  // absent until the first. The script puts `argv_file` and `sandbox` in single quotes, so neither
  // path may contain an apostrophe.
  void fake_pkexec(Pkexec mode) {
    std::string body = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + argv_file.string() + "'\n";
    switch (mode) {
      case Pkexec::Runs:
        // `exec` hands the command's own exit status back as that of `pkexec`.
        body += "cd '" + sandbox.string() + "' && exec \"$@\"\n";
        break;
      case Pkexec::Dismissed:
        // `pkexec` itself exits with 126 when the user dismisses the prompt, and with 127 when
        // authorisation fails.
        body += "exit 126\n";
        break;
      case Pkexec::Fails:
        // The leading spaces and the trailing blank line are deliberate: the expected rejection
        // has "Error" directly after "Install failed: ", so the message must arrive trimmed.
        body += "printf '  Error executing command as another user: Not authorized\\n\\n' >&2\nexit 127\n";
        break;
    }
    vt::write_text(fakebin / "pkexec", body);
    fs::permissions(fakebin / "pkexec", fs::perms::owner_all);
  }
  json::OrderedJson status() { return to_json(cli_install_status(app.handle)); }
  json::OrderedJson expected(bool installed, std::optional<std::string> other, bool with_source = true) {
    return to_json({link.string(), with_source ? std::optional(source.string()) : std::nullopt, installed,
                    std::move(other)});
  }
  using Command = boost::asio::awaitable<json::OrderedJson> (*)(const shell::AppHandle&, const json::Json&);
  // Only `Error` counts as a rejection; other exceptions escape and fail the test. The fixed text
  // for a success makes an unexpected answer readable in a failed comparison.
  std::string rejection(Command command) {
    try {
      rt.block_on(command(app.handle, json::Json::object()));
    } catch (const Error& e) {
      return format_chain(e);
    }
    return "(no rejection)";
  }
  json::OrderedJson answer(Command command) { return rt.block_on(command(app.handle, json::Json::object())); }
  // Stays true once the fake has run, as nothing deletes the file. Checks for no prompt must
  // therefore come before the test's first real run.
  bool prompted() { return fs::exists(argv_file); }
};

TEST_F(CliInstallTest, TheSourceIsARegularFileInTheResources) {
  EXPECT_EQ(resolve_cli_source(app.handle), source);
  fs::remove(source);
  fs::create_directories(source);
  EXPECT_EQ(resolve_cli_source(app.handle), std::nullopt);  // a folder
  fs::remove(source);
  vt::write_text(dir / "built" / "vellumtide", "");
  fs::create_symlink(dir / "built" / "vellumtide", source);
  // The file check follows the link, but the path returned is the link's own place in the
  // resources, not the built program it leads to.
  EXPECT_EQ(resolve_cli_source(app.handle), source);  // a link to the built program
  app.platform->set_resource_dir({});
  EXPECT_EQ(resolve_cli_source(app.handle), std::nullopt);
}

TEST_F(CliInstallTest, StatusReadsTheLinkWithoutResolvingIt) {
  const std::string s = source.string();
  const std::string parent = resources.parent_path().string();
  // Targets are compared as written, part by part. Doubled separators and "." parts make no
  // difference, but ".." is not collapsed: "share/vellumtide-tray/../vellumtide-tray/vellumtide"
  // leads to the source on disk and still counts as another program's link.
  struct {
    std::string_view why;
    std::optional<std::string> link_to;  // none: no link
    bool regular_file = false;
    bool installed;
    bool other;
  } cases[] = {
      {"missing", std::nullopt, false, false, false},
      {"a link to the source", s, false, true, false},
      {"a link to another program", "/opt/other/vellumtide", false, false, true},
      {"a regular file", std::nullopt, true, false, false},
      {"a doubled separator", parent + "//vellumtide-tray/vellumtide", false, true, false},
      {"a trailing dot part", parent + "/./vellumtide-tray/./vellumtide", false, true, false},
      {"a .. part", parent + "/vellumtide-tray/../vellumtide-tray/vellumtide", false, false, true},
      {"a relative target", "vellumtide", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Clears the previous case's link, as `create_symlink` fails on an existing path.
    fs::remove_all(link.parent_path());
    fs::create_directories(link.parent_path());
    if (c.link_to)
      fs::create_symlink(*c.link_to, link);
    if (c.regular_file)
      vt::write_text(link, "x");
    EXPECT_EQ(status(), expected(c.installed, c.other ? c.link_to : std::nullopt));
  }
  // Without a source nothing is installed, and a link shows as another's.
  fs::remove_all(link.parent_path());
  fs::create_directories(link.parent_path());
  fs::create_symlink(s, link);
  // The link now dangles. The same target that counted as installed above is reported as
  // another's, because there is no source to match it with.
  fs::remove(source);
  EXPECT_EQ(status(), expected(false, s, false));
  EXPECT_EQ(answer(cli_install_status), expected(false, s, false));
}

TEST_F(CliInstallTest, InstallLinksTheSourceAndAnswersTheNewStatus) {
  fake_pkexec(Pkexec::Runs);
  // The link's parent folder does not exist yet, so this also covers the script's `mkdir -p`.
  EXPECT_EQ(answer(install_cli), expected(true, std::nullopt));
  EXPECT_EQ(fs::read_symlink(link), source);
  // The "sh" after the script fills `$0`, which makes the link `$1` and the source `$2`. The paths
  // travel as arguments and never become part of the script text.
  EXPECT_EQ(vt::read_text(argv_file),
            "/bin/sh\n-c\n" + std::string(R"sh(mkdir -p -- "$(dirname -- "$1")" && ln -sfn -- "$2" "$1")sh") + "\nsh\n" +
                link.string() + "\n" + source.string() + "\n");
  // A link elsewhere and a regular file are replaced alike.
  fs::remove(link);
  fs::create_symlink("/opt/other", link);
  EXPECT_EQ(answer(install_cli), expected(true, std::nullopt));
  fs::remove(link);
  vt::write_text(link, "x");
  EXPECT_EQ(answer(install_cli), expected(true, std::nullopt));
}

TEST_F(CliInstallTest, ASourcePathWithShellTextReachesTheRunnerAsOneArgument) {
  // A quote, a backslash and two forms of command substitution. Pasted into a script, the `touch`
  // commands would create files in the sandbox.
  use_resources(dir / R"(res "q\ $(touch x) `touch y`)");
  fake_pkexec(Pkexec::Runs);
  EXPECT_EQ(answer(install_cli), expected(true, std::nullopt));
  EXPECT_EQ(fs::read_symlink(link), source);
  EXPECT_TRUE(fs::is_empty(sandbox)) << "the shell ran part of a path";
  EXPECT_FALSE(fs::exists(resources / "x"));
  const std::string recorded = vt::read_text(argv_file);
  const auto lines = text::split(recorded, "\n");
  ASSERT_GE(lines.size(), 6u);
  // Recorded order: 0 "/bin/sh", 1 "-c", 2 the script, 3 "sh", 4 the link, 5 the source. A path
  // split into words would not match here whole.
  EXPECT_EQ(lines[5], source.string());
}

TEST_F(CliInstallTest, AnApostropheIsRefusedBeforeAnyPrompt) {
  use_resources(dir / "it's here");
  // A working fake, so that a prompt made by mistake would leave its argument file behind.
  fake_pkexec(Pkexec::Runs);
  EXPECT_EQ(rejection(install_cli), "Install path contains an apostrophe — refusing to run escalated shell.");
  EXPECT_FALSE(prompted());
  EXPECT_EQ(status(), expected(false, std::nullopt));
}

TEST_F(CliInstallTest, TheRunnersOutcomeBecomesTheCommandsRejection) {
  struct {
    std::string_view why;
    std::optional<Pkexec> pkexec;  // none: no pkexec on PATH
    std::string install, uninstall;
  } cases[] = {
      {"dismissed", Pkexec::Dismissed, "Install cancelled.", "Uninstall cancelled."},
      {"refused", Pkexec::Fails, "Install failed: Error executing command as another user: Not authorized",
       "Uninstall failed: Error executing command as another user: Not authorized"},
      {"missing", std::nullopt, "Couldn't run pkexec: No such file or directory (os error 2)",
       "Couldn't run pkexec: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Removes the last case's script too; otherwise the "missing" case would still find a
    // `pkexec`.
    fs::remove_all(fakebin);
    fs::remove_all(link.parent_path());
    if (c.pkexec)
      fake_pkexec(*c.pkexec);
    // Only the fake's folder: no pkexec of the machine's may answer.
    vt::ScopedEnv only_fakes{"PATH", c.pkexec ? fakebin.string() + ":/usr/bin:/bin" : fakebin.string()};
    EXPECT_TRUE(vt::has(rejection(install_cli), c.install)) << rejection(install_cli);
    EXPECT_FALSE(fs::is_symlink(link));
    fs::create_directories(link.parent_path());
    // Uninstall reaches `pkexec` only when the link is ours; with no link it would answer without
    // running anything.
    fs::create_symlink(source, link);
    EXPECT_TRUE(vt::has(rejection(uninstall_cli), c.uninstall)) << rejection(uninstall_cli);
    EXPECT_EQ(fs::read_symlink(link), source);
  }
}

TEST_F(CliInstallTest, UninstallRemovesOnlyItsOwnLink) {
  fake_pkexec(Pkexec::Runs);
  // Nothing there: answered without a prompt.
  EXPECT_EQ(answer(uninstall_cli), expected(false, std::nullopt));
  fs::create_directories(link.parent_path());
  // A regular file is no link of ours, so uninstall leaves it and answers normally, whereas
  // install replaces such a file.
  vt::write_text(link, "someone's program");
  EXPECT_EQ(answer(uninstall_cli), expected(false, std::nullopt));
  EXPECT_FALSE(prompted());
  EXPECT_EQ(vt::read_text(link), "someone's program");
  // Another program's link is left alone.
  fs::remove(link);
  fs::create_symlink("/opt/other/vellumtide", link);
  EXPECT_EQ(rejection(uninstall_cli),
            "Refusing to remove — " + link.string() + " points somewhere else: /opt/other/vellumtide");
  EXPECT_FALSE(prompted());
  // Ours goes.
  fs::remove(link);
  fs::create_symlink(source, link);
  EXPECT_EQ(answer(uninstall_cli), expected(false, std::nullopt));
  EXPECT_FALSE(fs::is_symlink(link));
  // Removal runs `rm` directly, with no shell between.
  EXPECT_EQ(vt::read_text(argv_file), "/bin/rm\n-f\n--\n" + link.string() + "\n");
}

TEST_F(CliInstallTest, WithoutASourceNothingIsRunOrRemoved) {
  fake_pkexec(Pkexec::Runs);
  fs::remove(source);
  EXPECT_TRUE(vt::has(rejection(install_cli), "Bundled CLI not found — "));
  fs::create_directories(link.parent_path());
  fs::create_symlink("/somewhere/vellumtide", link);
  // With no source, a foreign link is answered with the plain status, not with the refusal given
  // when a source exists.
  EXPECT_EQ(answer(uninstall_cli), expected(false, "/somewhere/vellumtide", false));
  EXPECT_FALSE(prompted());
  EXPECT_TRUE(fs::is_symlink(link));
}

TEST_F(CliInstallTest, TheDispatcherAnswersTheStatusAtOnceAndTheChangesFromATask) {
  fake_pkexec(Pkexec::Runs);
  auto status_call = testing_call::invoke(app.handle, "cli_install_status", json::Json::object());
  // Answered before the handler returned, keys in the record's order.
  ASSERT_EQ(status_call->answers().size(), 1u);
  EXPECT_EQ(status_call->answers()[0],
            (testing_call::Answer{true, R"({"targetPath":")" + link.string() + R"(","sourcePath":")" +
                                            source.string() + R"(","installed":false,"otherTarget":null})"}));
  auto install_call = testing_call::invoke(app.handle, "install_cli", json::Json::object());
  // Install runs a child process from a task, so its answer has to be waited for.
  const auto answer = install_call->wait();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ok) << answer->body;
  EXPECT_EQ(json::OrderedJson::parse(answer->body), expected(true, std::nullopt));
  fs::remove(link);
  fs::create_symlink("/opt/other", link);
  const auto refused = testing_call::invoke(app.handle, "uninstall_cli", json::Json::object())->wait();
  ASSERT_TRUE(refused);
  EXPECT_EQ(testing_call::rejection_text(*refused),
            "Refusing to remove — " + link.string() + " points somewhere else: /opt/other");
}

#endif

// Stands outside the hook condition, so it is built either way. Unsetting the variable keeps an
// inherited value from redirecting the path; only the path is computed and the disk is not
// touched.
TEST(CliLinkPath, IsTheFixedPathWithoutTheHook) {
  vt::ScopedEnv unset{"VELLUMTIDE_TEST_CLI_LINK_PATH", std::nullopt};
  EXPECT_EQ(cli_link_path(), fs::path("/usr/local/bin/vellumtide"));
}

}  // namespace
}  // namespace vellumtide::tray::commands
