// One project folder write pass over 300 states of 20 KB each, as the disk
// writer runs it after every change. Prints one JSON line per case:
//   first_pass     into an empty folder
//   rewrite_pass   the same document again (every file rewritten)
//   one_state_edit one state's code changed, then a pass (its old file goes to _trash)

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/sync/folder_writer.hpp"
#include "core/sync/serializer.hpp"
#include "core/sync/yjs_schema.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vellumtide;
using Steady = std::chrono::steady_clock;

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024;
}

template <class Fn>
void measure(const char* name, int runs, Fn&& fn) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Steady::now();
    fn();
    best = std::min(best, std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
  }
  std::printf("{\"case\":\"%s\",\"best_ms\":%.1f,\"runs\":%d,\"peak_rss_mb\":%.1f}\n", name, best, runs, peak_rss_mb());
}

std::string state_code(int i) {
  std::string code = "export default function State" + std::to_string(i) + "() {\n  return (\n    <div>\n";
  while (code.size() < 20 * 1024 - 40)
    code += "      <p data-pid=\"p" + std::to_string(code.size()) + "\">Some text of the state é</p>\n";
  return code + "    </div>\n  );\n}\n";
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("folder_writer_bench_" + std::to_string(::getpid()));
  ycrdt::Doc doc;
  const yjs_schema::Roots roots = yjs_schema::get_roots(doc);
  {
    auto txn = doc.write();
    roots.meta.insert(txn, "name", "Bench");
    for (int i = 0; i < 300; ++i)
      roots.states.push_back(txn, serializer::state_prelim("id" + std::to_string(i), "State " + std::to_string(i),
                                                           serializer::OrderedJson(390.0), 844.0, state_code(i)));
  }
  measure("first_pass", 1, [&] { serializer::write_ydoc_to_folder(doc, dir); });
  measure("rewrite_pass", 5, [&] { serializer::write_ydoc_to_folder(doc, dir); });
  measure("one_state_edit", 5, [&] {
    {
      auto txn = doc.write();
      auto state = yjs_schema::map_at(roots.states, txn, 150);
      yjs_schema::state_code_text(*state, txn)->insert(txn, 10, "x");
    }
    serializer::write_ydoc_to_folder(doc, dir);
  });
  fs::remove_all(dir);
}
