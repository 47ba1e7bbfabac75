// Two minutes of a user and a collaborator on one project: the user saves,
// creates and deletes state files at random gaps of 100 to 2,000 ms through
// the real watcher, while a collaborator edits the same and other states
// through the backend's log. Once both stop and the engine settles, no save
// is lost: every state holds every line either of them added, and the file,
// the engine's document and the yjs document the backend built from its log
// agree on every state.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/backend/convex_client.hpp"
#include "core/base/encoding.hpp"
#include "core/base/json.hpp"
#include "core/runtime/runtime.hpp"
#include "core/sync/sync_engine.hpp"
#include "core/sync/watcher.hpp"
#include "core/sync/yjs_schema.hpp"
#include "core/ycrdt/doc.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/temp.hpp"
#include "tests/support/wait.hpp"

namespace vellumtide::sync_engine {
namespace {

namespace fs = std::filesystem;
using json::Json;
using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

const std::string kProject = "proj_soak";
constexpr auto kRun = std::chrono::seconds(120);

struct SoakTest : ::testing::Test {
  runtime::Runtime rt{4};
  testing::FakeBackend backend;
  testing::TempDir home;
  const fs::path project = home / "project";
  const fs::path states_dir = project / "states";
  std::shared_ptr<SyncEngine> engine;
  std::optional<watcher::RootWatcher> root;

  ~SoakTest() override {
    if (root)
      rt.block_on(root->stop());
    if (engine)
      rt.block_on(engine->stop());
  }

  void start() {
    Json states = Json::array();
    for (const char* name : {"Alpha", "Beta", "Gamma", "Delta"})
      states.push_back({{"id", fmt::format("s-{}", name)}, {"name", name}, {"code", fmt::format("<main>{}</main>\n", name)}});
    backend.control("POST", "/_control/projects/body",
                    {{"projectId", kProject}, {"body", {{"meta", {{"name", "Soak"}}}, {"states", states}}}});
    engine = rt.block_on(SyncEngine::start({
        .project_id = kProject,
        .project_dir = project,
        .client = convex_client::ConvexHttpClient(backend.url()),
        .session_id = "vellumtide-daemon:soak",
        .executor = rt.executor(),
        .timings = {.flush_settle = milliseconds(50),
                    .flush_retry_initial = milliseconds(200),
                    .flush_retry_max = milliseconds(1'000),
                    .pull_initial = milliseconds(100),
                    .pull_max = milliseconds(400),
                    .disk_settle = milliseconds(100),
                    .status_settle = milliseconds(100),
                    .rescan_interval = milliseconds(5'000)},
    }));
    auto registry = std::make_shared<watcher::EngineRegistry>();
    locks::lock_recover(*registry)->emplace(project, watched_engine(engine));
    root.emplace(watcher::RootWatcher::start(rt.executor(), home.path(), registry));
  }

  // Each state as {slug, code} of the file, the document and the log.
  using Codes = std::map<std::string, std::string>;
  Codes file_codes() {
    Codes out;
    for (const auto& entry : fs::directory_iterator(states_dir))
      if (entry.path().extension() == ".jsx")
        out[entry.path().stem().string()] = testing::read_text(entry.path());
    return out;
  }
  // The document's and the log's states by id, mapped to slugs through
  // _order.json.
  Codes by_slug(const Json& states) {
    std::map<std::string, std::string> slug_of;
    for (const auto& entry : json::parse_strict(testing::read_text(states_dir / "_order.json")))
      slug_of[entry.at("id").get<std::string>()] = entry.at("slug").get<std::string>();
    Codes out;
    for (const auto& state : states) {
      const std::string id = state.at("id").get<std::string>();
      out[slug_of.contains(id) ? slug_of[id] : "(unlisted " + id + ")"] = state.value("code", "");
    }
    return out;
  }
  Codes doc_codes() {
    auto txn = engine->doc->read();
    return by_slug(json::parse_strict(ycrdt::roots_to_json(txn)).at("states"));
  }
  Codes log_codes() {
    return by_slug(backend.control("POST", "/_control/yjs/doc", {{"projectId", kProject}}).at("json").at("states"));
  }
};

// Writes as editors do: a sibling temporary renamed over the file, or the
// file rewritten in place.
void save(const fs::path& path, const std::string& text, bool in_place) {
  if (in_place) {
    testing::write_text(path, text);
    return;
  }
  const fs::path temp = path.parent_path() / ("." + path.filename().string() + ".swp");
  testing::write_text(temp, text);
  fs::rename(temp, path);
}

std::optional<std::string> read_if_there(const fs::path& path) {
  try {
    return testing::read_text(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

TEST_F(SoakTest, AUserAndACollaboratorForTwoMinutesLoseNoSave) {
  start();
  std::mt19937 rng(20261216);
  auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };

  // What each side added, by the slug of its state; a deleted state's lines
  // leave with it.
  std::map<std::string, std::vector<std::string>> user_lines;
  std::set<std::string> deleted;
  for (const char* slug : {"alpha", "beta", "gamma", "delta"})
    user_lines[slug];

  // The collaborator: a client of its own that reads the log, inserts a line
  // at a line start of a state, and appends its update.
  std::atomic<bool> stop{false};
  std::mutex peer_mutex;
  std::map<std::string, std::vector<std::string>> peer_lines;  // by state id
  std::thread peer([&] {
    std::mt19937 peer_rng(7);
    for (std::uint64_t n = 0; !stop.load(); ++n) {
      std::this_thread::sleep_for(milliseconds(100 + peer_rng() % 1'900));
      const Json state = backend.control("POST", "/_control/yjs/doc", {{"projectId", kProject}});
      const std::string full = encoding::base64_decode(state.at("update").get<std::string>());
      ycrdt::Doc doc(ycrdt::DocOptions{.client_id = 9'000 + n});
      {
        auto txn = doc.write();
        txn.apply_update(std::span(reinterpret_cast<const std::uint8_t*>(full.data()), full.size()));
      }
      ycrdt::Bytes update;
      doc.observe_update_v1([&](const ycrdt::Origin&, const ycrdt::Bytes& u) { update = u; });
      const std::string line = fmt::format("<!-- peer {} -->\n", n);
      std::string id;
      {
        auto states = yjs_schema::states_array(doc);
        auto txn = doc.write();
        const std::uint64_t count = states.len(txn);
        if (count == 0)
          continue;
        const auto map = yjs_schema::map_at(states, txn, peer_rng() % count);
        auto text = map ? yjs_schema::state_code_text(*map, txn) : std::nullopt;
        if (!text)
          continue;
        const std::string code = text->get_string(txn);
        std::vector<std::size_t> starts{0};
        for (std::size_t i = 0; i + 1 < code.size(); ++i)
          if (code[i] == '\n')
            starts.push_back(i + 1);
        id = yjs_schema::map_string(*map, txn, "id");
        text->insert(txn, starts[peer_rng() % starts.size()], line);  // ASCII: bytes are units
      }
      backend.control("POST", "/_control/yjs/append",
                      {{"projectId", kProject},
                       {"clientId", "peer"},
                       {"update", encoding::base64_encode(std::string(update.begin(), update.end()))}});
      std::lock_guard lock(peer_mutex);
      peer_lines[id].push_back(line);
    }
  });

  // The user.
  int saves = 0;
  int creations = 0;
  int deletions = 0;
  const auto end = Steady::now() + kRun;
  for (std::uint64_t n = 0; Steady::now() < end; ++n) {
    std::this_thread::sleep_for(milliseconds(100 + rng() % 1'900));
    std::vector<std::string> live;
    for (const auto& [slug, lines] : user_lines)
      if (!deleted.contains(slug))
        live.push_back(slug);
    const std::string line = fmt::format("// user {}\n", n);
    if (chance(15)) {
      const std::string slug = fmt::format("page-{}", n);
      save(states_dir / (slug + ".jsx"), fmt::format("<main>page {}</main>\n{}", n, line), chance(50));
      user_lines[slug].push_back(line);
      ++creations;
      continue;
    }
    if (chance(15) && live.size() > 3) {
      // Deletion goes through the order file; the user's editor shows it
      // once it lists every state the user made.
      Json order = json::parse_strict(testing::read_text(states_dir / "_order.json"));
      std::set<std::string> listed;
      for (const auto& entry : order)
        listed.insert(entry.at("slug").get<std::string>());
      if (!std::all_of(live.begin(), live.end(), [&](const std::string& s) { return listed.contains(s); }))
        continue;
      const std::string slug = live[rng() % live.size()];
      order.erase(std::remove_if(order.begin(), order.end(), [&](const Json& e) { return e.at("slug") == slug; }),
                  order.end());
      save(states_dir / "_order.json", order.dump(2) + "\n", chance(50));
      fs::remove(states_dir / (slug + ".jsx"));
      deleted.insert(slug);
      ++deletions;
      continue;
    }
    const std::string slug = live[rng() % live.size()];
    const fs::path path = states_dir / (slug + ".jsx");
    const auto text = read_if_there(path);
    if (!text)
      continue;  // the engine's rename is under way
    save(path, *text + line, chance(50));
    user_lines[slug].push_back(line);
    ++saves;
  }
  stop = true;
  peer.join();

  // Quiescence: the file, the document and the log agree on every state.
  auto agree = [&] {
    try {
      const Codes files = file_codes();
      return files == doc_codes() && files == log_codes();
    } catch (const std::exception&) {
      return false;  // a file replaced while it was read
    }
  };
  ASSERT_TRUE(testing::eventually(agree, std::chrono::seconds(30)))
      << "files and document disagree, or document and log";
  const Codes files = file_codes();
  for (const auto& [slug, lines] : user_lines) {
    SCOPED_TRACE(slug);
    if (deleted.contains(slug)) {
      EXPECT_FALSE(files.contains(slug)) << "a deleted state came back";
      continue;
    }
    ASSERT_TRUE(files.contains(slug)) << "a state of the user's is gone";
    for (const auto& line : lines)
      EXPECT_NE(files.at(slug).find(line), std::string::npos) << "lost save: " << line;
  }
  std::map<std::string, std::string> code_by_id;
  {
    auto txn = engine->doc->read();
    const json::Json roots = json::parse_strict(ycrdt::roots_to_json(txn));
    for (const auto& state : roots.at("states"))
      code_by_id[state.at("id").get<std::string>()] = state.value("code", "");
  }
  std::size_t peer_edits = 0;
  for (const auto& [id, lines] : peer_lines) {
    peer_edits += lines.size();
    if (!code_by_id.contains(id))
      continue;  // the user deleted that state
    for (const auto& line : lines)
      EXPECT_NE(code_by_id.at(id).find(line), std::string::npos) << "lost collaborator edit in " << id << ": " << line;
  }
  EXPECT_FALSE(fs::exists(project / "_trash" / "updates")) << "no update was refused";
  std::printf("soak: %d saves, %d creations, %d deletions, %zu collaborator edits\n", saves, creations, deletions,
              peer_edits);
}

}  // namespace
}  // namespace vellumtide::sync_engine
