/*
 * Checks the live-source registry by comparing exact file text and parsed entries. The registry
 * calls take no path, so they must find the same `.vellumtide/live-sources.json` under the
 * temporary home that the fixture opens directly. Some tests seed raw text with put() and go
 * through the registry calls; others change entries through those calls and then inspect the
 * bytes. Refused or pointless changes must leave the file as it was. The last test runs two helper
 * processes against one registry to check that updates are not lost.
 */
#include "core/live_source/registry.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/temp.hpp"

// POSIX leaves it to the program to declare this variable; posix_spawn below needs it to hand the
// children this process's environment.
extern char** environ;

namespace vellumtide::live_source::registry {
namespace {
namespace fs = std::filesystem;

const fs::path kGolden = fs::path(VELLUMTIDE_SOURCE_DIR) / "tests/fixtures/live_source/live-sources.json";

struct RegistryTest : ::testing::Test {
  testing::TempHome home;
  // Built from `home`, so `home` must stay declared above it: members are initialised in
  // declaration order.
  fs::path file = home.path() / ".vellumtide" / "live-sources.json";

  void put(const std::string& text) { testing::write_text(file, text); }
  // Returns 0 when the file can't be examined. An unchanged number shows that the file was not
  // swapped for a new one, which equal text alone can't show if the same bytes were written again.
  ino_t inode() const {
    struct stat st{};
    return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
  }
};

using testing::error_of;

TEST_F(RegistryTest, WritesTheGoldenLayoutAndReadsItBack) {
  const std::vector<RegistryEntry> entries = {
      {"ws_A", "kit", "/home/u/kit"},
      {"ws_B", "Kit", "/home/u/dossier é \"quoted\""},
  };
  write(entries);
  EXPECT_EQ(testing::read_text(file), testing::read_text(kGolden));
  EXPECT_EQ(read(), entries);

  write({});
  // An empty registry is still a JSON array. A file of no bytes would be refused on the next read,
  // as the malformed cases below show.
  EXPECT_EQ(testing::read_text(file), "[]");
  EXPECT_TRUE(read().empty());
}

TEST_F(RegistryTest, ReadsKeysInAnyOrderAndDropsUnknownKeysOnTheNextWrite) {
  put(R"( [{"repoRoot": "/r", "extra": [1], "slug": "kit", "workspaceId": "ws"}] )");
  EXPECT_EQ(read(), (std::vector<RegistryEntry>{{"ws", "kit", "/r"}}));
  // The same workspace with another slug is a new pair, so the seeded entry stays first. The whole
  // file is rewritten, which puts its keys in the fixed order and drops `extra`.
  upsert({"ws", "other", "/o"});
  EXPECT_EQ(testing::read_text(file),
            "[\n  {\n    \"workspaceId\": \"ws\",\n    \"slug\": \"kit\",\n    \"repoRoot\": \"/r\"\n  },\n"
            "  {\n    \"workspaceId\": \"ws\",\n    \"slug\": \"other\",\n    \"repoRoot\": \"/o\"\n  }\n]");
}

// The install-script choice lives here, on this machine, not in the
// repository: written only when set, so older files read the same.
TEST_F(RegistryTest, KeepsTheInstallScriptChoice) {
  upsert({"ws", "kit", "/r", true});
  upsert({"ws", "plain", "/p"});
  EXPECT_EQ(testing::read_text(file),
            "[\n  {\n    \"workspaceId\": \"ws\",\n    \"slug\": \"kit\",\n    \"repoRoot\": \"/r\",\n"
            "    \"runInstallScripts\": true\n  },\n"
            "  {\n    \"workspaceId\": \"ws\",\n    \"slug\": \"plain\",\n    \"repoRoot\": \"/p\"\n  }\n]");
  EXPECT_EQ(read(), (std::vector<RegistryEntry>{{"ws", "kit", "/r", true}, {"ws", "plain", "/p", false}}));
  // A string is not taken for a boolean: the read throws instead of falling back to true or false.
  put(R"([{"workspaceId": "ws", "slug": "kit", "repoRoot": "/r", "runInstallScripts": "yes"}])");
  EXPECT_THROW(read(), Error);
}

TEST_F(RegistryTest, RefusesAMalformedFileWholeAndLeavesItUntouched) {
  struct {
    std::string_view why, text;
  } cases[] = {
      {"empty", ""},
      {"blank lines", "\n  \n"},
      {"an object at the top", R"({"workspaceId": "ws", "slug": "kit", "repoRoot": "/r"})"},
      {"an element that is not an object", "[1]"},
      {"a missing key", R"([{"workspaceId": "ws", "slug": "kit"}])"},
      {"a repeated key", R"([{"workspaceId": "ws", "slug": "kit", "slug": "kat", "repoRoot": "/r"}])"},
      {"a wrong type", R"([{"workspaceId": "ws", "slug": 7, "repoRoot": "/r"}])"},
      {"a null", R"([{"workspaceId": null, "slug": "kit", "repoRoot": "/r"}])"},
      {"trailing text", R"([{"workspaceId": "ws", "slug": "kit", "repoRoot": "/r"}] x)"},
  };
  const std::string prefix = "parsing " + file.string() + ": ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    put(std::string(c.text));
    // Taken after put(), which may itself change the inode, so only the four calls below are
    // measured.
    const ino_t before = inode();
    // The unary plus turns each captureless lambda into a plain function pointer; without it the
    // four closure types could not share one list.
    for (auto* op : {+[] { (void)read(); }, +[] { (void)for_workspace("ws"); }, +[] { upsert({"ws", "new", "/n"}); },
                     +[] { (void)remove("ws", "kit"); }}) {
      const std::string error = error_of(op);
      EXPECT_TRUE(error.starts_with(prefix)) << error;
      EXPECT_GT(error.size(), prefix.size()) << "the reader's cause follows";
    }
    EXPECT_EQ(testing::read_text(file), c.text);
    EXPECT_EQ(inode(), before);
  }
}

TEST_F(RegistryTest, AMissingFileIsAnEmptyRegistryAndRemoveCreatesNothing) {
  EXPECT_TRUE(read().empty());
  EXPECT_TRUE(for_workspace("ws").empty());
  // Removing from a registry that doesn't exist reports false, and not even the folder is made.
  // The first upsert below creates both folder and file.
  EXPECT_FALSE(remove("ws", "kit"));
  EXPECT_FALSE(fs::exists(home.path() / ".vellumtide"));

  upsert({"ws", "kit", "/r"});
  EXPECT_EQ(read(), (std::vector<RegistryEntry>{{"ws", "kit", "/r"}}));
}

TEST_F(RegistryTest, PairsAreExactAndRepeatsAreTreatedAsDocumented) {
  // write() keeps repeated pairs as given. `kit` and `Kit` differ, because slugs are compared with
  // case.
  write({{"ws", "kit", "/1"}, {"ws", "Kit", "/case"}, {"other", "kit", "/o"}, {"ws", "kit", "/2"}});

  upsert({"ws", "kit", "/3"});  // the first of the pair, in place
  EXPECT_EQ(read(), (std::vector<RegistryEntry>{
                        {"ws", "kit", "/3"}, {"ws", "Kit", "/case"}, {"other", "kit", "/o"}, {"ws", "kit", "/2"}}));
  upsert({"ws", "new", "/n"});  // appended
  EXPECT_EQ(read().back(), (RegistryEntry{"ws", "new", "/n"}));
  // The lookup keeps file order and repeats: `/2` is still there, since upsert changed only `/1`
  // to `/3`.
  EXPECT_EQ(for_workspace("ws"), (std::vector<RegistryEntry>{
                                     {"ws", "kit", "/3"}, {"ws", "Kit", "/case"}, {"ws", "kit", "/2"}, {"ws", "new", "/n"}}));

  EXPECT_TRUE(remove("ws", "kit"));  // every entry of the pair
  EXPECT_EQ(read(), (std::vector<RegistryEntry>{{"ws", "Kit", "/case"}, {"other", "kit", "/o"}, {"ws", "new", "/n"}}));

  const std::string text = testing::read_text(file);
  const ino_t before = inode();
  EXPECT_FALSE(remove("ws", "kit"));
  EXPECT_EQ(testing::read_text(file), text);
  EXPECT_EQ(inode(), before) << "nothing matched, so nothing is written";
}

TEST_F(RegistryTest, ARootThatIsNotUtf8IsRefusedBeforeAnythingIsWritten) {
  upsert({"ws", "kit", "/r"});
  const std::string text = testing::read_text(file);
  // The byte 0xff can't occur in UTF-8, so turning the entry into JSON fails and the earlier entry
  // survives.
  EXPECT_EQ(error_of([] { upsert({"ws", "bad", fs::path("/repo/\xff")}); }),
            "serializing registry: path contains invalid UTF-8 characters");
  EXPECT_EQ(testing::read_text(file), text);
}

// Two processes each register 50 pairs at once; the lock held across each
// read-change-write cycle keeps every one of them.
TEST_F(RegistryTest, ConcurrentWritersInTwoProcessesLoseNothing) {
  const std::string program = testing::helper_program("live_registry_helper").string();
  std::vector<pid_t> pids;
  for (const char* ws : {"wsA", "wsB"}) {
    const char* argv[] = {program.c_str(), "registry", ws, "50", nullptr};
    pid_t pid = 0;
    // Both children are started before either is waited for; waiting inside this loop would run
    // them one after the other and never test the lock.
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // An update lost between one process's read and its write would leave a count below 50.
  EXPECT_EQ(for_workspace("wsA").size(), 50u);
  EXPECT_EQ(for_workspace("wsB").size(), 50u);
}

}  // namespace
}  // namespace vellumtide::live_source::registry
