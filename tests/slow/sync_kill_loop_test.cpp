// An engine killed (SIGKILL) at random moments, 200 times, while a user
// saves state files in place through the real watcher and a collaborator
// edits through the backend's log; between runs both sides edit too, with no
// engine running. Once a last run settles, every save and every
// collaborator edit is in the file and in the document the backend built
// from its log.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/encoding.hpp"
#include "core/base/json.hpp"
#include "core/sync/yjs_schema.hpp"
#include "core/ycrdt/doc.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/temp.hpp"
#include "tests/support/wait.hpp"

extern char** environ;

namespace vellumtide {
namespace {

namespace fs = std::filesystem;
using json::Json;
using std::chrono::milliseconds;

const std::string kProject = "proj_kills";
constexpr int kKills = 200;
const std::vector<std::string> kSlugs = {"alpha", "beta", "gamma"};

struct KillLoopTest : ::testing::Test {
  testing::FakeBackend backend;
  testing::TempDir home;
  const fs::path states_dir = home / "project" / "states";
  const std::string program = testing::helper_program("engine_kill_helper").string();
  std::mt19937 rng{20261218};
  std::uint64_t peer_client = 50'000;
  std::vector<std::string> user_lines;  // every line a save added
  std::vector<std::string> peer_lines;  // every line the collaborator added

  // Starts the engine in a child; waits until it runs.
  pid_t start_engine() {
    fs::remove(home / ".ready");
    std::string url = backend.url();
    std::string root = home.path().string();
    std::string project = kProject;
    std::string path = program;
    char* argv[] = {path.data(), url.data(), root.data(), project.data(), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(home / ".ready") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(milliseconds(5));
    return pid;
  }
  static void kill_engine(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }

  // The user: reads a state file and saves it in place with one more line
  // before its last one, as an editor that truncates and writes does.
  void user_save(std::uint64_t n) {
    const fs::path path = states_dir / (kSlugs[rng() % kSlugs.size()] + ".jsx");
    std::string text;
    try {
      text = testing::read_text(path);
    } catch (const std::exception&) {
      return;  // not written yet
    }
    const std::size_t last = text.rfind("</main>");
    if (last == std::string::npos)
      return;
    const std::string line = fmt::format("<p>user {}</p>\n", n);
    testing::write_text(path, text.insert(last, line));
    user_lines.push_back(line);
  }

  // The collaborator: inserts a line after "<main>\n" of a state, on the
  // log's current document, and appends the update.
  void peer_edit(std::uint64_t n) {
    const Json state = backend.control("POST", "/_control/yjs/doc", {{"projectId", kProject}});
    const std::string full = encoding::base64_decode(state.at("update").get<std::string>());
    ycrdt::Doc doc(ycrdt::DocOptions{.client_id = peer_client++});
    {
      auto txn = doc.write();
      txn.apply_update(std::span(reinterpret_cast<const std::uint8_t*>(full.data()), full.size()));
    }
    ycrdt::Bytes update;
    doc.observe_update_v1([&](const ycrdt::Origin&, const ycrdt::Bytes& u) { update = u; });
    const std::string line = fmt::format("<p>peer {}</p>\n", n);
    {
      auto states = yjs_schema::states_array(doc);
      auto txn = doc.write();
      const auto map = yjs_schema::map_at(states, txn, rng() % states.len(txn));
      yjs_schema::state_code_text(*map, txn)->insert(txn, 7, line);
    }
    backend.control("POST", "/_control/yjs/append",
                    {{"projectId", kProject},
                     {"clientId", "peer"},
                     {"update", encoding::base64_encode(std::string(update.begin(), update.end()))}});
    peer_lines.push_back(line);
  }

  // Lines of `lines` missing from the concatenation of `texts`.
  static std::vector<std::string> missing(const std::vector<std::string>& lines, const std::string& all) {
    std::vector<std::string> out;
    for (const auto& line : lines)
      if (all.find(line) == std::string::npos)
        out.push_back(line);
    return out;
  }
  std::string all_files() {
    std::string all;
    for (const auto& slug : kSlugs)
      all += testing::read_text(states_dir / (slug + ".jsx"));
    return all;
  }
  std::string all_in_log() {
    const Json doc = backend.control("POST", "/_control/yjs/doc", {{"projectId", kProject}});
    std::string all;
    for (const auto& state : doc.at("json").at("states"))
      all += state.value("code", "");
    return all;
  }
};

TEST_F(KillLoopTest, EverySaveAndEveryCollaboratorEditOutlives200Kills) {
  Json states = Json::array();
  for (const auto& slug : kSlugs)
    states.push_back({{"id", "s-" + slug}, {"name", slug}, {"code", "<main>\n</main>\n"}});
  backend.control("POST", "/_control/projects/body",
                  {{"projectId", kProject}, {"body", {{"meta", {{"name", "Kills"}}}, {"states", states}}}});
  std::uint64_t n = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    // While no engine runs: both sides may have edited.
    if (kill > 0 && rng() % 2 == 0)
      user_save(n++);
    if (rng() % 2 == 0)
      peer_edit(n++);
    const pid_t pid = start_engine();
    // Live edits, then the kill at a random moment.
    const auto until = std::chrono::steady_clock::now() + milliseconds(rng() % 1'500);
    while (std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(20 + rng() % 200));
      if (rng() % 2 == 0)
        user_save(n++);
      else
        peer_edit(n++);
    }
    kill_engine(pid);
  }

  // A last run settles.
  const pid_t pid = start_engine();
  const bool settled = testing::eventually(
      [&] {
        try {
          const std::string files = all_files();
          const std::string log = all_in_log();
          return missing(user_lines, files).empty() && missing(peer_lines, files).empty() &&
                 missing(user_lines, log).empty() && missing(peer_lines, log).empty();
        } catch (const std::exception&) {
          return false;  // a file replaced while it was read
        }
      },
      std::chrono::seconds(30));
  kill_engine(pid);
  const std::string files = all_files();
  const std::string log = all_in_log();
  const auto lost_saves = missing(user_lines, log);
  const auto lost_peer = missing(peer_lines, log);
  std::printf("kill loop: %d kills, %zu saves (%zu lost), %zu collaborator edits (%zu lost)\n", kKills,
              user_lines.size(), lost_saves.size(), peer_lines.size(), lost_peer.size());
  EXPECT_TRUE(settled);
  EXPECT_EQ(lost_saves, std::vector<std::string>{});
  EXPECT_EQ(lost_peer, std::vector<std::string>{});
  EXPECT_EQ(missing(user_lines, files), std::vector<std::string>{});
  EXPECT_EQ(missing(peer_lines, files), std::vector<std::string>{});
}

}  // namespace
}  // namespace vellumtide
