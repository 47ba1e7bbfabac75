// Edit latency of one project syncing against the fake backend on loopback,
// with the engine's real schedule unless told otherwise:
//   file_to_backend  a state file saved in the project folder until the
//                    fake backend has stored the append (root watcher,
//                    disk-to-document apply, flush coalescing, append)
//   resave_to_backend  a second save of the file 0 to 800 ms after the first,
//                    until the backend's log holds the second text (a save
//                    the engine loses never arrives: counted as missed)
//   backend_to_file  a peer's append (tests/fake-backend/peer.js, yjs under
//                    Node) until the file on disk holds its text (pull loop,
//                    apply, disk-writer coalescing, folder write)
// Prints one JSON object with p50/p95/max in milliseconds per direction.
//
//   sync_latency_bench [edits=100] [pull_initial_ms=2000]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/backend/convex_client.hpp"
#include "core/platform/process.hpp"
#include "core/runtime/runtime.hpp"
#include "core/sync/sync_engine.hpp"
#include "core/sync/watcher.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/temp.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vellumtide;
using json::Json;
using std::chrono::milliseconds;
using sync_engine::SyncEngine;

const std::string kProject = "proj_bench";

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string code_of(const std::string& label) {
  return "export default function Cart() {\n  return <div>" + label + "</div>;\n}\n";
}

// The folder writer moves a replaced state file aside before writing the
// new one, so the file can be missing for a moment.
std::string read_or_empty(const fs::path& path) {
  try {
    return testing::read_text(path);
  } catch (const std::exception&) {
    return {};
  }
}

struct Figures {
  std::vector<double> samples;
  std::size_t missed = 0;
  std::string json() {
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) {
      return samples.empty() ? 0.0 : samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))];
    };
    char out[200];
    std::snprintf(out, sizeof out, "{\"n\":%zu,\"missed\":%zu,\"p50_ms\":%.1f,\"p95_ms\":%.1f,\"max_ms\":%.1f}",
                  samples.size(), missed, at(0.5), at(0.95), samples.empty() ? 0.0 : samples.back());
    return out;
  }
};

template <class Pred>
bool wait_for(Pred&& done, milliseconds limit, milliseconds step = milliseconds(1)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until)
      return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int edits = argc > 1 ? std::stoi(argv[1]) : 100;
  const int pull_initial_ms = argc > 2 ? std::stoi(argv[2]) : 2000;

  runtime::Runtime rt(2);
  testing::FakeBackend backend;
  testing::TempDir root;
  const fs::path project = root / "acme" / "checkout";
  const fs::path cart = project / "states" / "cart.jsx";
  backend.control("POST", "/_control/projects/body",
                  {{"projectId", kProject},
                   {"body", {{"meta", {{"name", "Checkout"}}},
                             {"states", {{{"id", "s1"}, {"name", "Cart"}, {"code", code_of("seeded")}}}}}}});

  sync_engine::Timings timings;
  timings.pull_initial = milliseconds(pull_initial_ms);
  auto engine = rt.block_on(SyncEngine::start({
      .project_id = kProject,
      .project_dir = project,
      .client = convex_client::ConvexHttpClient(backend.url()),
      .session_id = "vellumtide-daemon:bench",
      .executor = rt.executor(),
      .timings = timings,
  }));
  auto engines = std::make_shared<watcher::EngineRegistry>();
  locks::lock_recover(*engines)->emplace(project, sync_engine::watched_engine(engine));
  auto watch = watcher::RootWatcher::start(rt.executor(), root.path(), engines);

  // Saves until the backend holds the append. Saves are spaced past the
  // engine's echo window, so the watcher never takes one for the engine's
  // own write.
  Figures to_backend;
  for (int i = 0; i < edits; ++i) {
    std::this_thread::sleep_for(milliseconds(1000));
    const std::size_t before = backend.calls_to("yjsUpdates:append").size();
    const double saved = wall_ms();
    testing::write_text(cart, code_of("local " + std::to_string(i)));
    double stored = 0;
    const bool ok = wait_for(
        [&] {
          const Json calls = backend.calls_to("yjsUpdates:append");
          if (calls.size() <= before || calls.back().at("finishedAt").is_null())
            return false;
          stored = calls.back().at("finishedAt").get<double>();
          return true;
        },
        milliseconds(30'000), milliseconds(2));
    if (ok)
      to_backend.samples.push_back(stored - saved);
    else
      ++to_backend.missed;
  }

  // Sub-second re-saves, as an editor's auto-save or a quick second save.
  Figures resave;
  auto log_code = [&] {
    const Json doc = backend.control("POST", "/_control/yjs/doc", {{"projectId", kProject}}).at("json");
    return doc.at("states").empty() ? std::string() : doc.at("states")[0].value("code", "");
  };
  const int gaps[] = {0, 100, 250, 500, 800};
  for (int i = 0; i < edits; ++i) {
    std::this_thread::sleep_for(milliseconds(1000));
    const int gap = gaps[static_cast<std::size_t>(i) % std::size(gaps)];
    testing::write_text(cart, code_of("first " + std::to_string(i)));
    std::this_thread::sleep_for(milliseconds(gap));
    const std::string second = code_of("second " + std::to_string(i));
    const double saved = wall_ms();
    testing::write_text(cart, second);
    if (wait_for([&] { return log_code() == second; }, milliseconds(10'000), milliseconds(2)))
      resave.samples.push_back(wall_ms() - saved);
    else
      ++resave.missed;
  }

  // Peer appends at random phases of the pull schedule, until the file
  // holds their text.
  Figures to_file;
  std::mt19937 random(7);
  for (int i = 0; i < edits; ++i) {
    std::this_thread::sleep_for(milliseconds(std::uniform_int_distribution<int>(0, pull_initial_ms)(random)));
    const std::string text = code_of("remote " + std::to_string(i));
    platform::Command command("node");
    command.arg(VELLUMTIDE_SOURCE_DIR "/tests/fake-backend/peer.js").arg(backend.url()).arg(kProject);
    command.arg("set-code").arg("s1").arg(text);
    command.stdout_mode = platform::Stdio::Pipe;
    const auto out = platform::run_sync(command, {.timeout = std::chrono::seconds(30)});
    if (!out.status.success()) {
      ++to_file.missed;
      continue;
    }
    const std::string id = json::parse_strict(out.stdout_bytes).at("id").get<std::string>();
    double appended = 0;
    for (const auto& row : backend.control("POST", "/_control/yjs/rows", {{"projectId", kProject}}))
      if (row.at("_id") == id)
        appended = row.at("_creationTime").get<double>();
    if (wait_for([&] { return read_or_empty(cart) == text; }, milliseconds(200'000)))
      to_file.samples.push_back(wall_ms() - appended);
    else
      ++to_file.missed;
  }

  rt.block_on(watch.stop());
  rt.block_on(engine->stop());
  std::printf(
      "{\"edits\":%d,\"pull_initial_ms\":%d,\"file_to_backend\":%s,\"resave_to_backend\":%s,\"backend_to_file\":%s}\n",
      edits, pull_initial_ms, to_backend.json().c_str(), resave.json().c_str(), to_file.json().c_str());
}
