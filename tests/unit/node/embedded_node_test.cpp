/*
 * Writes embedded scripts into a temporary folder through ensure_embedded_bundle and checks their
 * names, contents, the conditions for keeping an existing file, and races between writers. The
 * fixture points TMPDIR at a fresh folder, so bundle_tmp_path predicts where ensure puts a file
 * and a directory listing shows leftovers. Tests for other locations override TMPDIR or
 * XDG_RUNTIME_DIR with a local ScopedEnv on top of the fixture's.
 */
#include "core/node/embedded_node.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <regex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/base/crypto.hpp"
#include "core/base/error.hpp"
#include "core/node/process_registry.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::embedded_node {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Same text as the helper program writes.
std::string script_text(std::size_t size) {
  std::string text(size, 'x');
  // The text depends on the size alone, so another process can rebuild it from a number on its
  // command line. Offset 0 gets 'a'; offset 97 gets 't', since 97 % 26 = 19.
  for (std::size_t i = 0; i < text.size(); i += 97)
    text[i] = static_cast<char>('a' + i % 26);
  return text;
}

void set_old_mtime(const fs::path& path) {
  // Five hours is far beyond any rounding of file times, so a later write would show as a changed
  // time.
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(5));
}

struct EmbeddedNodeTest : ::testing::Test {
  runtime::Runtime rt{2};
  TempDir tmp;
  // Must stay below tmp: members are initialised in declaration order, and this one reads tmp's
  // path.
  ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};

  fs::path ensure(std::string_view name, std::string_view text) {
    // Runs the coroutine to its end; an Error thrown inside it comes out here, which the
    // missing-folder test relies on.
    return rt.block_on(ensure_embedded_bundle(name, text));
  }
};

TEST_F(EmbeddedNodeTest, NameCarriesTheFirstEightDigestBytes) {
  // SHA-256("abc") = ba7816bf8f01cfea414140de...
  EXPECT_EQ(bundle_tmp_path("validator", "abc"), tmp / "vellumtide-validator-ba7816bf8f01cfea.mjs");
  EXPECT_EQ(bundle_tmp_path("validator", "abc"), bundle_tmp_path("validator", "abc"));
  // One changed letter in the text gives another name, so a changed script does not meet the file
  // of its earlier text.
  EXPECT_NE(bundle_tmp_path("validator", "abd"), bundle_tmp_path("validator", "abc"));
  ScopedEnv other("TMPDIR", "/elsewhere");  // read on every call
  EXPECT_EQ(bundle_tmp_path("v", "abc").parent_path(), fs::path("/elsewhere"));
}

TEST_F(EmbeddedNodeTest, WritesOnceAndSkipsTheWriteAfterwards) {
  fs::path path = ensure("state-validator", "export default 1;\n");
  EXPECT_EQ(path, bundle_tmp_path("state-validator", "export default 1;\n"));
  EXPECT_EQ(testing::read_text(path), "export default 1;\n");
  set_old_mtime(path);
  // Read back from the file, not computed, because the file system may store the time more
  // coarsely than it was set.
  auto before = fs::last_write_time(path);
  EXPECT_EQ(ensure("state-validator", "export default 1;\n"), path);
  EXPECT_EQ(fs::last_write_time(path), before);
  // No partial files are left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

TEST_F(EmbeddedNodeTest, ReplacesFilesThatCannotBeTrusted) {
  const std::string text = "console.log('the real script');\n";
  const fs::path path = bundle_tmp_path("render-check", text);
  // The '#' content has the right size but the wrong text. Reading it back therefore tells whether
  // ensure kept the file or wrote it again, and the kept case shows that the content itself is not
  // compared.
  struct Case {
    std::string content;
    fs::perms mode;
    bool replaced;
    const char* why;
  } cases[] = {
      {"truncated", fs::perms(0600), true, "wrong size"},
      {std::string(text.size(), '#'), fs::perms(0644), false, "same size, ours, not writable by others: kept"},
      {std::string(text.size(), '#'), fs::perms(0666), true, "writable by others: anyone could have planted it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    testing::write_text(path, c.content);
    fs::permissions(path, c.mode);
    EXPECT_EQ(ensure("render-check", text), path);
    EXPECT_EQ(testing::read_text(path), c.replaced ? text : c.content);
  }
  // A link is never trusted, even to a file that would pass: `node` would
  // run what it points at. It is replaced; its target is left alone.
  TempDir elsewhere;
  // Size and mode match the case that was kept above, so the link itself is the one reason left to
  // replace the path.
  testing::write_text(elsewhere / "planted.mjs", std::string(text.size(), '#'));
  fs::permissions(elsewhere / "planted.mjs", fs::perms(0644));
  fs::remove(path);
  fs::create_symlink(elsewhere / "planted.mjs", path);
  EXPECT_EQ(ensure("render-check", text), path);
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(testing::read_text(path), text);
  // A write that followed the link would have changed this text.
  EXPECT_EQ(testing::read_text(elsewhere / "planted.mjs"), std::string(text.size(), '#'));
}

// Another local user may have created the private folder's name first: a
// folder that is not ours, or a link, is never used; one nobody else can
// create ahead of us is.
TEST_F(EmbeddedNodeTest, ATakenPrivateFolderIsNotUsed) {
  // Without this variable the fallback is made beside the preferred folder, where the count of
  // `open-` names below looks for it.
  ScopedEnv no_runtime_dir("XDG_RUNTIME_DIR", std::nullopt);
  TempDir real;
  fs::create_directory(tmp / "someone-elses");
  // Giving a folder to another user id needs root rights; without them the test stops here.
  ASSERT_EQ(::chown((tmp / "someone-elses").c_str(), 65534, 65534), 0);
  fs::create_directory(tmp / "open");
  fs::permissions(tmp / "open", fs::perms(0777));
  fs::create_directory_symlink(real.path(), tmp / "linked");
  for (const char* name : {"someone-elses", "open", "linked"}) {
    SCOPED_TRACE(name);
    const fs::path preferred = tmp / name;
    const fs::path used = private_script_dir(preferred);
    EXPECT_NE(used, preferred);
    struct stat st {};
    // lstat describes the path itself, so a link to a good folder would not pass as a folder.
    ASSERT_EQ(::lstat(used.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  EXPECT_EQ(private_script_dir(tmp / "fresh"), tmp / "fresh");

  // The fallback folder an earlier process made is reused, not joined by
  // one more per process.
  const fs::path made = private_script_dir(tmp / "open");
  // Removing what this call returned leaves `open-earlie` as the folder to find. The final count
  // of 1 also shows that the request for `open` in the loop above left no second fallback.
  fs::remove(made);
  fs::create_directory(tmp / "open-earlie");
  fs::permissions(tmp / "open-earlie", fs::perms(0700));
  EXPECT_EQ(private_script_dir(tmp / "open"), tmp / "open-earlie");
  std::size_t fallbacks = 0;
  for (const auto& entry : fs::directory_iterator(tmp.path()))
    fallbacks += entry.path().filename().string().starts_with("open-") ? 1 : 0;
  EXPECT_EQ(fallbacks, 1u);

  TempDir runtime_dir;
  ScopedEnv with_runtime_dir("XDG_RUNTIME_DIR", runtime_dir.path().string());
  // With a runtime folder available, the fallback has a fixed name inside it and no longer sits
  // beside the taken folder.
  EXPECT_EQ(private_script_dir(tmp / "someone-elses"), runtime_dir / "vellumtide-scripts");
}

TEST_F(EmbeddedNodeTest, MissingTempDirFailsNamingThePartialFile) {
  ScopedEnv missing("TMPDIR", (tmp / "missing").string());
  try {
    ensure("validator", "x");
    FAIL() << "expected a failure";
  } catch (const Error& e) {
    std::string text = format_chain(e);
    // The 16 hex digits are the 8 digest bytes of the final name; the 32 after `.mjs` belong to
    // this attempt. `.` does not match a line break in this regex syntax, so the whole error chain
    // must also fit on one line.
    std::regex shape(".*/missing/vellumtide-validator-[0-9a-f]{16}\\.mjs\\.[0-9a-f]{32}\\.partial: No such file.*");
    EXPECT_TRUE(std::regex_match(text, shape)) << text;
    EXPECT_TRUE(text.starts_with("writing to ")) << text;
  }
}

TEST_F(EmbeddedNodeTest, PartialNameFallsBackForNonUtf8Targets) {
  std::regex shape("embedded\\.mjs\\.[0-9a-f]{32}\\.partial");
  // The byte 0xff cannot occur in UTF-8, so the file name is swapped for `embedded.mjs`, while the
  // folder is kept.
  std::string name = partial_path_for(tmp / "bad\xff.mjs").filename().string();
  EXPECT_TRUE(std::regex_match(name, shape)) << name;
  EXPECT_EQ(partial_path_for(tmp / "bad\xff.mjs").parent_path(), tmp.path());
  EXPECT_NE(partial_path_for(tmp / "a.mjs"), partial_path_for(tmp / "a.mjs"));  // one name per attempt
}

TEST_F(EmbeddedNodeTest, WithoutTmpdirUsesAPrivateFolder) {
  ScopedEnv unset("TMPDIR", std::nullopt);
  fs::path dir = fs::path("/tmp") / ("vellumtide-" + std::to_string(::geteuid()));
  EXPECT_EQ(script_temp_dir(), dir);
  // This test writes to the real /tmp, which outlives it. The random id gives a file name that no
  // earlier run has left there, so ensure has to write it.
  const std::string text = "// private " + crypto::uuid_v4();
  fs::path path = ensure("validator", text);
  EXPECT_EQ(path.parent_path(), dir);
  struct stat st {};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  fs::remove(path);
}

TEST_F(EmbeddedNodeTest, RacingTasksAndProcessesAllGetOneCompleteFile) {
  // 3 << 20 is 3,145,728 bytes, long enough to write that the writers can overlap.
  const std::size_t size = 3 << 20;
  const std::string text = script_text(size);
  std::vector<std::future<fs::path>> tasks;
  for (int i = 0; i < 8; ++i)
    tasks.push_back(asio::co_spawn(rt.executor(), ensure_embedded_bundle("race", text), asio::use_future));
  std::vector<std::future<platform::Output>> processes;
  for (int i = 0; i < 2; ++i) {
    // The helper gets the size and prints the path it ended up with. Comparing that with expected
    // shows that the processes and the tasks in this program settled on the same file.
    platform::Command helper(testing::helper_program("embedded_script_helper").string());
    helper.arg("race").arg(std::to_string(size));
    processes.push_back(asio::co_spawn(rt.executor(), process_registry::output_grouped(helper, nullptr), asio::use_future));
  }
  const fs::path expected = bundle_tmp_path("race", text);
  for (auto& t : tasks)
    EXPECT_EQ(t.get(), expected);
  for (auto& p : processes) {
    auto out = p.get();
    EXPECT_EQ(out.status.code, 0) << out.stderr_bytes;
    EXPECT_EQ(out.stdout_bytes, expected.string() + "\n");
  }
  EXPECT_EQ(testing::read_text(expected), text);
  // A count of 1 means the writers that lost the race also removed their partial files.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

TEST_F(EmbeddedNodeTest, NodeRunsAWrittenScript) {
  fs::path path = ensure("smoke", "process.stdout.write(JSON.stringify({ ok: process.argv[2] }));\n");
  platform::Command node("node");
  // argv[0] is node and argv[1] the script, so this argument arrives as argv[2], which the script
  // prints back.
  node.arg(path.string()).arg("--stdin-json");
  auto out = rt.block_on(process_registry::output_grouped(node, nullptr));
  EXPECT_EQ(out.status.code, 0) << out.stderr_bytes;
  EXPECT_EQ(out.stdout_bytes, R"({"ok":"--stdin-json"})");
}

}  // namespace
}  // namespace vellumtide::embedded_node
