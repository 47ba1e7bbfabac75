// Two minutes of a user and a collaborator on one project: the user saves,
// creates and deletes state files at random gaps of 100 to 2,000 ms through
// the real watcher, while a collaborator edits the same and other states
// through the backend's log. Once both stop and the engine settles, no save
// is lost: every state holds every line either of them added, and the file,
// the engine's document and the yjs document the backend built from its log
// agree on every state.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
#include "core/base/text.hpp"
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

  // `seed`: the project's first body is the fixture's four states.
  void start(bool seed = true) {
    if (seed) {
      Json states = Json::array();
      for (const char* name : {"Alpha", "Beta", "Gamma", "Delta"})
        states.push_back(
            {{"id", fmt::format("s-{}", name)}, {"name", name}, {"code", fmt::format("<main>{}</main>\n", name)}});
      backend.control("POST", "/_control/projects/body",
                      {{"projectId", kProject}, {"body", {{"meta", {{"name", "Soak"}}}, {"states", states}}}});
    }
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

// What users and agents do to the same lines a collaborator edits: both
// insert and delete lines, often at the same place; the user's editor often
// saves a buffer it loaded before the engine's last write, some saves hold
// the file truncated for seconds, and sync restarts in between. Every added
// line is a unique marker. At the end the files, the engine's document and
// the yjs document the backend builds from its log agree, and in them no
// marker is lost or present twice and no line is made of pieces of two.
// VELLUMTIDE_SOAK_SECONDS and VELLUMTIDE_SOAK_SEED set the run.
std::uint64_t from_env(const char* name, std::uint64_t fallback) {
  const char* raw = std::getenv(name);
  return raw != nullptr && *raw != '\0' ? std::stoull(raw) : fallback;
}

// Saves as an editor does: in place, or truncated and held open for `hold`
// before the text is written (a formatter, a slow tool, a network drive).
void save_held(const fs::path& path, const std::string& text, milliseconds hold) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(hold);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos)
      break;
    start = end + 1;
  }
  return out;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines)
    out += line + "\n";
  return out;
}

TEST_F(SoakTest, EditsOfTheSameLinesStaleBuffersSlowWritersAndRestartsLoseNoMarker) {
  const std::uint64_t seed = from_env("VELLUMTIDE_SOAK_SEED", 20261227);
  const auto run = std::chrono::seconds(from_env("VELLUMTIDE_SOAK_SECONDS", 120));
  const std::vector<std::string> names{"Alpha", "Beta", "Gamma"};
  std::set<std::string> known{"<main>", "</main>"};
  Json states = Json::array();
  for (const auto& name : names) {
    std::vector<std::string> lines{"<main>"};
    for (int i = 0; i < 4; ++i)
      lines.push_back(fmt::format("<p>{} {}</p>", name, i));
    lines.push_back("</main>");
    known.insert(lines.begin(), lines.end());
    states.push_back({{"id", "s-" + name}, {"name", name}, {"code", join_lines(lines)}});
  }
  backend.control("POST", "/_control/projects/body",
                  {{"projectId", kProject}, {"body", {{"meta", {{"name", "Soak"}}}, {"states", states}}}});
  start(false);

  std::mutex mutex;  // guards the sets below
  std::map<std::string, std::set<std::string>> added;  // marker lines by state id
  std::set<std::string> removed;                      // lines someone deleted
  auto slug_of = [](const std::string& id) { return text::ascii_lower(id.substr(2)); };

  // A line to delete: any but the first and the last.
  auto pick_deletable = [](const std::vector<std::string>& lines, std::mt19937_64& rng) -> std::optional<std::size_t> {
    if (lines.size() < 3)
      return std::nullopt;
    return 1 + rng() % (lines.size() - 2);
  };
  // Where to insert: often right below the first line, where the other
  // side edits too.
  auto pick_insert = [](const std::vector<std::string>& lines, std::mt19937_64& rng) -> std::size_t {
    if (rng() % 2 == 0)
      return 1;
    return 1 + rng() % (lines.size() - 1);
  };

  std::atomic<bool> stop{false};
  std::uint64_t peer_inserts = 0;
  std::uint64_t peer_deletes = 0;
  std::thread peer([&] {
    std::mt19937_64 peer_rng(seed * 31 + 7);
    for (std::uint64_t n = 0; !stop.load(); ++n) {
      std::this_thread::sleep_for(milliseconds(150 + peer_rng() % 1'050));
      const Json state = backend.control("POST", "/_control/yjs/doc", {{"projectId", kProject}});
      const std::string full = encoding::base64_decode(state.at("update").get<std::string>());
      ycrdt::Doc doc(ycrdt::DocOptions{.client_id = 9'000 + n});
      {
        auto txn = doc.write();
        txn.apply_update(std::span(reinterpret_cast<const std::uint8_t*>(full.data()), full.size()));
      }
      ycrdt::Bytes update;
      doc.observe_update_v1([&](const ycrdt::Origin&, const ycrdt::Bytes& u) { update = u; });
      std::string id;
      std::string marker;
      std::string deleted;
      {
        auto roots = yjs_schema::states_array(doc);
        auto txn = doc.write();
        const auto map = yjs_schema::map_at(roots, txn, peer_rng() % names.size());
        auto text = map ? yjs_schema::state_code_text(*map, txn) : std::nullopt;
        if (!text)
          continue;
        id = yjs_schema::map_string(*map, txn, "id");
        const std::vector<std::string> lines = split_lines(text->get_string(txn));
        std::vector<std::size_t> starts;
        std::size_t at = 0;
        for (const auto& line : lines) {
          starts.push_back(at);
          at += line.size() + 1;
        }
        if (lines.size() < 2)
          continue;
        if (peer_rng() % 100 < 35) {
          const auto victim = pick_deletable(lines, peer_rng);
          if (!victim)
            continue;
          deleted = lines[*victim];
          text->remove_range(txn, starts[*victim], lines[*victim].size() + 1);  // ASCII: bytes are units
        } else {
          marker = fmt::format("<!-- peer {} -->", n);
          text->insert(txn, starts[pick_insert(lines, peer_rng)], marker + "\n");
        }
      }
      if (update.empty())
        continue;
      backend.control("POST", "/_control/yjs/append",
                      {{"projectId", kProject},
                       {"clientId", "peer"},
                       {"update", encoding::base64_encode(std::string(update.begin(), update.end()))}});
      std::lock_guard lock(mutex);
      if (!marker.empty()) {
        added[id].insert(marker);
        ++peer_inserts;
      } else {
        removed.insert(deleted);
        ++peer_deletes;
      }
    }
  });

  // The user: an editor per state file, whose buffer is what it last
  // loaded or saved.
  std::mt19937_64 rng(seed);
  std::map<std::string, std::string> buffers;
  std::uint64_t user_inserts = 0;
  std::uint64_t user_deletes = 0;
  std::uint64_t stale_saves = 0;
  std::uint64_t slow_saves = 0;
  std::uint64_t offline_saves = 0;
  std::uint64_t restarts = 0;
  auto edit_once = [&](std::uint64_t n, bool online) {
    const std::string id = "s-" + names[rng() % names.size()];
    const fs::path path = states_dir / (slug_of(id) + ".jsx");
    auto& buffer = buffers[id];
    const bool reload = buffer.empty() || rng() % 100 < 60;
    if (reload) {
      const auto text = read_if_there(path);
      if (!text)
        return;  // the engine's rename is under way
      buffer = *text;
    }
    std::vector<std::string> lines = split_lines(buffer);
    if (lines.size() < 2 || lines.front() != "<main>") {
      buffer.clear();  // read while a save was under way: load it again next time
      return;
    }
    std::string marker;
    std::string deleted;
    if (rng() % 100 < 40) {
      const auto victim = pick_deletable(lines, rng);
      if (!victim)
        return;
      deleted = lines[*victim];
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(*victim));
    } else {
      marker = fmt::format("// user {}", n);
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(pick_insert(lines, rng)), marker);
    }
    buffer = join_lines(lines);
    const auto how = rng() % 100;
    if (online && how < 15) {
      save_held(path, buffer, milliseconds(300 + rng() % 2'200));
      ++slow_saves;
    } else {
      save(path, buffer, how < 45);
    }
    stale_saves += reload ? 0 : 1;
    offline_saves += online ? 0 : 1;
    std::lock_guard lock(mutex);
    if (!marker.empty()) {
      added[id].insert(marker);
      ++user_inserts;
    } else {
      removed.insert(deleted);
      ++user_deletes;
    }
  };

  const auto end = Steady::now() + run;
  auto next_restart = Steady::now() + std::chrono::seconds(25 + rng() % 20);
  for (std::uint64_t n = 0; Steady::now() < end; ++n) {
    std::this_thread::sleep_for(milliseconds(150 + rng() % 1'050));
    if (Steady::now() >= next_restart) {
      rt.block_on(root->stop());
      root.reset();
      rt.block_on(engine->stop());
      engine.reset();
      for (std::uint64_t k = rng() % 3; k > 0; --k, ++n) {
        std::this_thread::sleep_for(milliseconds(100 + rng() % 400));
        edit_once(n, false);
      }
      start(false);
      ++restarts;
      next_restart = Steady::now() + std::chrono::seconds(25 + rng() % 20);
      continue;
    }
    edit_once(n, true);
  }
  stop = true;
  peer.join();

  auto agree = [&] {
    try {
      const Codes files = file_codes();
      return files.size() == names.size() && files == doc_codes() && files == log_codes();
    } catch (const std::exception&) {
      return false;  // a file replaced while it was read
    }
  };
  ASSERT_TRUE(testing::eventually(agree, std::chrono::seconds(60)))
      << "files and document disagree, or document and log";
  const Codes files = file_codes();
  std::size_t lost = 0;
  std::size_t twice = 0;
  std::size_t pieces = 0;
  std::size_t deletions_undone = 0;
  std::lock_guard lock(mutex);
  for (const auto& name : names) {
    const std::string id = "s-" + name;
    SCOPED_TRACE(id);
    const std::string& code = files.at(slug_of(id));
    std::map<std::string, int> count;
    for (const auto& line : split_lines(code)) {
      ++count[line];
      const bool whole = known.contains(line) || added[id].contains(line);
      pieces += whole ? 0 : 1;
      EXPECT_TRUE(whole) << "a line made of pieces: " << line;
    }
    for (const auto& [line, n] : count) {
      twice += n > 1 ? 1 : 0;
      EXPECT_EQ(n, 1) << "present " << n << " times: " << line;
      deletions_undone += removed.contains(line) ? 1 : 0;
    }
    for (const auto& marker : added[id]) {
      if (removed.contains(marker) || count.contains(marker))
        continue;
      ++lost;
      ADD_FAILURE() << "lost: " << marker;
    }
  }
  std::size_t kept_copies = 0;
  if (fs::exists(project / "_trash"))
    for (const auto& entry : fs::recursive_directory_iterator(project / "_trash"))
      kept_copies += entry.is_regular_file() ? 1 : 0;
  EXPECT_FALSE(fs::exists(project / "_trash" / "updates")) << "no update was refused";
  std::printf(
      "soak (seed %llu, %llds): user %llu inserts, %llu deletions (%llu from a buffer not reloaded, %llu slow, %llu offline); "
      "collaborator %llu inserts, %llu deletions; %llu restarts; %zu lost, %zu present twice, %zu lines of pieces; "
      "%zu deletions undone, %zu copies kept in _trash\n",
      static_cast<unsigned long long>(seed), static_cast<long long>(run.count()),
      static_cast<unsigned long long>(user_inserts), static_cast<unsigned long long>(user_deletes),
      static_cast<unsigned long long>(stale_saves), static_cast<unsigned long long>(slow_saves),
      static_cast<unsigned long long>(offline_saves), static_cast<unsigned long long>(peer_inserts),
      static_cast<unsigned long long>(peer_deletes), static_cast<unsigned long long>(restarts), lost, twice, pieces,
      deletions_undone, kept_copies);
}

}  // namespace
}  // namespace vellumtide::sync_engine
