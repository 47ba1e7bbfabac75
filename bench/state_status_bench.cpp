// One status pass over a 50-state project: a Node process per state, states
// in sequence, then `_status.md`, with the embedded state validator and with
// a minimal script that only prints a clean report (the cost of the
// processes alone). Prints Google Benchmark's JSON with
// --benchmark_format=json.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/checks/state_status.hpp"
#include "core/runtime/runtime.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vellumtide;

constexpr std::string_view kMinimalScript = R"(console.log('{"ok":true,"errors":[]}');)";

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// <tmp>/ws/proj with `count` React states and one design system.
fs::path make_project(int count) {
  const fs::path root = fs::temp_directory_path() / fmt::format("vellumtide-state-status-bench-{}", ::getpid());
  const fs::path project = root / "ws" / "proj";
  std::string order = "[";
  for (int i = 0; i < count; ++i) {
    order += fmt::format(R"({}{{"id":"s{}","slug":"state-{}","name":"State {}"}})", i == 0 ? "" : ",", i, i, i);
    write(project / "states" / fmt::format("state-{}.jsx", i),
          fmt::format("<Card title=\"State {}\">\n  <Button onClick={{() => {{}}}}>Go</Button>\n</Card>\n", i));
  }
  write(project / "states" / "_order.json", order + "]");
  write(root / "ws" / "_design-systems" / "kit.yaml", "scope: [Card, Button]\nscopeNamespace: Icons\n");
  return project;
}

// arg 0: the embedded validator; 1: the minimal script.
void BM_FullPass50States(benchmark::State& bench) {
  const fs::path project = make_project(50);
  runtime::Runtime rt(2);
  state_status::ValidationOptions options;
  if (bench.range(0) == 1) {
    options.run.script_name = "bench-minimal-validator";
    options.run.script_text = kMinimalScript;
  }
  for (auto _ : bench) {
    auto results = rt.block_on(state_status::validate_and_write_status_file(project, std::nullopt, {}, options));
    benchmark::DoNotOptimize(results);
  }
  bench.counters["states"] = 50;
  bench.counters["seconds_per_state"] = benchmark::Counter(50, benchmark::Counter::kIsIterationInvariantRate |
                                                              benchmark::Counter::kInvert);
  fs::remove_all(project.parent_path().parent_path());
}
BENCHMARK(BM_FullPass50States)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
