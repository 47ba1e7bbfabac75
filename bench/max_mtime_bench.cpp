// The newest file time of a component repository, as each successful live
// build and the start-up sweep compute it: a synthetic repository of about
// 100k entries, most of them in a large node_modules (which the walk must
// not enter), the rest in source folders. Reports the fastest of $ROUNDS
// walks (5 unless given) in thread CPU time and wall time, and the same for
// a walk of the source folders alone. Prints one JSON line:
//   {"entries":…,"entries_walked":…,"cpu_ms":…,"wall_ms":…,"sources_only_wall_ms":…}
//
//   max_mtime_bench [rounds=5]

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "core/base/file_write.hpp"
#include "core/live_source/build_loop.hpp"
#include "tests/support/temp.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vellumtide;

double thread_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// `folders` folders of `files` files each below `base`; returns the entries made.
std::size_t fill(const fs::path& base, std::size_t folders, std::size_t files) {
  std::size_t made = 0;
  for (std::size_t f = 0; f < folders; ++f) {
    const fs::path folder = base / fmt::format("pkg-{}", f) / "lib";
    fs::create_directories(folder);
    made += 2;
    for (std::size_t i = 0; i < files; ++i) {
      fs_util::write_file(folder / fmt::format("m{}.js", i), "x");
      ++made;
    }
  }
  return made;
}

struct Best {
  double cpu_ms = 1e300;
  double wall_ms = 1e300;
};

Best time_walks(const fs::path& root, int rounds) {
  Best best;
  for (int r = 0; r < rounds; ++r) {
    const double cpu = thread_cpu_ms();
    const auto wall = std::chrono::steady_clock::now();
    const std::uint64_t newest = live_source::build_loop::max_mtime_under(root);
    const double wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall).count();
    best.cpu_ms = std::min(best.cpu_ms, thread_cpu_ms() - cpu);
    best.wall_ms = std::min(best.wall_ms, wall_ms);
    if (newest == 0)
      std::fprintf(stderr, "no file counted below %s\n", root.c_str());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  testing::TempDir dir;
  const fs::path repo = dir / "repo";
  std::size_t entries = fill(repo / "node_modules", 1'800, 50);       // ~93.6k
  entries += fill(repo / "node_modules/.pnpm/nested", 60, 20);        // more of the same, deeper
  const std::size_t walked = fill(repo / "src", 200, 25) + 1;         // ~5.4k the walk must see
  entries += walked;
  fs_util::write_file(repo / "vellumtide.yaml", "name: Kit\n");

  const Best full = time_walks(repo, rounds);
  const Best sources = time_walks(repo / "src", rounds);
  std::printf("%s\n", fmt::format(R"({{"entries":{},"entries_walked":{},"cpu_ms":{:.2f},"wall_ms":{:.2f},)"
                                  R"("sources_only_wall_ms":{:.2f}}})",
                                  entries, walked, full.cpu_ms, full.wall_ms, sources.wall_ms)
                          .c_str());
  return 0;
}
