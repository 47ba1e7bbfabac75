// A large workspace left alone: many project engines (20 states each) in one
// process against the fake backend, with the engines' real schedule. After
// they have backed off, the process's CPU share (of one core) and resident
// memory are measured over a window, and again once the projects count as
// idle. Prints one JSON object.
//
//   sync_scale_bench [projects=200] [states=20] [backoff_s=240] [idle_s=330] [window_s=60] [threads=0]
//
// threads: the runtime's thread count (0: one per CPU).
//
// With the defaults the pulls reach their 90 s spacing about 220 s after
// start and the projects turn idle 300 s after their last update.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/backend/convex_client.hpp"
#include "core/runtime/runtime.hpp"
#include "core/sync/sync_engine.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/temp.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vellumtide;
using json::Json;
using Steady = std::chrono::steady_clock;
using sync_engine::SyncEngine;

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double rss_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0)
      return std::stod(line.substr(6)) / 1024;
  return 0;
}

std::string state_code(int project, int state) {
  std::string code = "export default function State" + std::to_string(state) + "() {\n  return (\n    <div>\n";
  for (int line = 0; line < 30; ++line)
    code += "      <p>Project " + std::to_string(project) + ", line " + std::to_string(line) + "</p>\n";
  return code + "    </div>\n  );\n}\n";
}

struct Window {
  double cpu_share = 0;  // of one core
  double rss_mb_end = 0;
  double rss_mb_max = 0;
  double backend_requests_per_s = 0;
};

Window measure(testing::FakeBackend& backend, int seconds) {
  Window w;
  const double cpu0 = cpu_seconds();
  const auto requests0 = backend.stats().at("requests").get<double>();
  const auto t0 = Steady::now();
  for (int i = 0; i < seconds; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    w.rss_mb_max = std::max(w.rss_mb_max, rss_mb());
  }
  const double elapsed = std::chrono::duration<double>(Steady::now() - t0).count();
  w.cpu_share = (cpu_seconds() - cpu0) / elapsed;
  w.rss_mb_end = rss_mb();
  w.backend_requests_per_s = (backend.stats().at("requests").get<double>() - requests0) / elapsed;
  return w;
}

void sleep_until(Steady::time_point start, int seconds) {
  std::this_thread::sleep_until(start + std::chrono::seconds(seconds));
}

std::string to_json(const Window& w) {
  char out[200];
  std::snprintf(out, sizeof out,
                "{\"cpu_percent_of_one_core\":%.3f,\"rss_mb_end\":%.1f,\"rss_mb_max\":%.1f,\"backend_requests_per_s\":%.2f}",
                w.cpu_share * 100, w.rss_mb_end, w.rss_mb_max, w.backend_requests_per_s);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  auto arg = [&](int i, int fallback) { return argc > i ? std::stoi(argv[i]) : fallback; };
  const int projects = arg(1, 200);
  const int states = arg(2, 20);
  const int backoff_s = arg(3, 240);
  const int idle_s = arg(4, 330);
  const int window_s = arg(5, 60);
  const int threads = arg(6, 0);

  runtime::Runtime rt(static_cast<std::size_t>(threads));
  testing::FakeBackend backend;
  testing::TempDir root;
  // Every engine's client is a copy: one token pair and one connection pool.
  const convex_client::ConvexHttpClient client(backend.url());

  for (int p = 0; p < projects; ++p) {
    Json list = Json::array();
    for (int s = 0; s < states; ++s)
      list.push_back({{"id", "s" + std::to_string(s)}, {"name", "State " + std::to_string(s)}, {"code", state_code(p, s)}});
    backend.control("POST", "/_control/projects/body",
                    {{"projectId", "proj_" + std::to_string(p)}, {"body", {{"meta", {{"name", "Project"}}}, {"states", list}}}});
  }
  const double rss_before = rss_mb();

  // Started a few at a time, as a host would over its project list.
  const auto start = Steady::now();
  std::vector<std::shared_ptr<SyncEngine>> engines;
  constexpr int kConcurrentStarts = 8;
  for (int first = 0; first < projects; first += kConcurrentStarts) {
    std::vector<std::future<std::shared_ptr<SyncEngine>>> starting;
    for (int p = first; p < std::min(projects, first + kConcurrentStarts); ++p)
      starting.push_back(boost::asio::co_spawn(rt.executor(),
                                               SyncEngine::start({
                                                   .project_id = "proj_" + std::to_string(p),
                                                   .project_dir = root / "ws" / ("p" + std::to_string(p)),
                                                   .client = client,
                                                   .session_id = "vellumtide-daemon:scale",
                                                   .executor = rt.executor(),
                                               }),
                                               boost::asio::use_future));
    for (auto& f : starting)
      engines.push_back(f.get());
  }
  const double start_s = std::chrono::duration<double>(Steady::now() - start).count();
  const double rss_started = rss_mb();

  sleep_until(start, backoff_s);
  const Window backed_off = measure(backend, window_s);
  sleep_until(start, idle_s);
  const Window idle = measure(backend, window_s);

  for (auto& engine : engines)
    rt.block_on(engine->stop());
  std::printf(
      "{\"projects\":%d,\"states_per_project\":%d,\"runtime_threads\":%d,\"start_all_s\":%.2f,\"rss_mb_before_start\":%.1f,"
      "\"rss_mb_after_start\":%.1f,\"backed_off\":%s,\"idle\":%s}\n",
      projects, states, threads, start_s, rss_before, rss_started, to_json(backed_off).c_str(), to_json(idle).c_str());
}
