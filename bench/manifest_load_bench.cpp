// Loading hostile `vellumtide.yaml` files filled up to the reader's input cap:
// stray keys, keys close to known ones, keys that name a known setting at the
// wrong level, huge path values, long keys, deep skipped values, aliases and
// long lists. Each case is loaded (or refused) $ROUNDS times (3 unless given)
// and reports its fastest round in thread CPU time and wall time. Prints one
// JSON line per case:
//   {"case":"unknown_keys","bytes":…,"outcome":"loaded"|"refused","cpu_ms":…,"wall_ms":…}
//
//   manifest_load_bench [rounds=3] [case…]

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/manifest/manifest.hpp"
#include "core/manifest/manifest_reader.hpp"
#include "tests/support/temp.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vellumtide;
using namespace vellumtide::live_source::manifest;

// Below the reader's input cap, with room for the build block.
const std::size_t kFill = live_source::manifest::ReadLimits{}.max_input_bytes - 4096;
const std::string kBuild = "build:\n  framework: react\n  entry: src/index.tsx\n";

double thread_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// kBuild, then `line(i)` for i = 0, 1, … while the text stays within the fill.
std::string filled(const std::function<std::string(std::size_t)>& line, std::string head = kBuild) {
  std::string text = std::move(head);
  for (std::size_t i = 0;; ++i) {
    std::string next = line(i);
    if (text.size() + next.size() > kFill)
      break;
    text += next;
  }
  return text;
}

struct Case {
  const char* name;
  std::function<std::string()> yaml;
};

std::vector<Case> cases() {
  return {
      {"unknown_keys", [] { return filled([](std::size_t i) { return fmt::format("k{}: 1\n", i); }); }},
      // Spelt like known settings: each is compared with the key table.
      {"unknown_near",
       [] {
         static const char* near[] = {"nmae", "slgu", "sope", "pears", "vueVersoin", "cssEngin", "aliasse"};
         return filled([](std::size_t i) { return fmt::format("{}{}: 1\n", near[i % 7], i); });
       }},
      {"unknown_near_nested",
       [] {
         return filled([](std::size_t i) { return fmt::format("  entyr{}: x\n", i); },
                       "build:\n  framework: react\n  entry: src/index.tsx\n");
       }},
      // A known setting's name under stray blocks: the misplaced-key check.
      {"misplaced_candidates",
       [] { return filled([](std::size_t i) { return fmt::format("x{}: {{entry: a, mode: v4}}\n", i); }); }},
      {"misplaced_refused", [] { return filled([](std::size_t i) { return fmt::format("x{}: {{entry: a}}\n", i); },
                                               "framework: react\nentry: a\n"); }},
      {"entry_path_at_cap", [] { return "build:\n  framework: react\n  entry: " + std::string(kFill - 64, 'a') + "\n"; }},
      {"entry_slashes_at_cap",
       [] {
         std::string entry;
         while (entry.size() + 2 < kFill - 64)
           entry += "a/";
         return "build:\n  framework: react\n  entry: " + entry + "x\n";
       }},
      {"long_key", [] { return kBuild + std::string(kFill - 64, 'k') + ": 1\n"; }},
      {"long_dotted_key",
       [] {
         std::string key = "build";
         while (key.size() + 6 < kFill - 64)
           key += ".entry";
         return kBuild + "? " + key + "\n: 1\n";
       }},
      {"deep_skipped_values",
       [] {
         const std::string deep = std::string(250, '[') + std::string(250, ']');
         return filled([&](std::size_t i) { return fmt::format("k{}: {}\n", i, deep); });
       }},
      {"aliases",
       [] {
         std::string head = kBuild + "a: &a {x: 1, y: [1, 2, 3], entry: z}\n";
         return filled([](std::size_t i) { return fmt::format("b{}: *a\n", i); }, head);
       }},
      {"long_scope_list", [] { return filled([](std::size_t i) { return fmt::format("  - s{}\n", i); }, kBuild + "scope:\n"); }},
      {"long_defines",
       [] { return filled([](std::size_t i) { return fmt::format("  - {{key: k{0}, value: '\"v{0}\"'}}\n", i); },
                          kBuild + "defines:\n"); }},
      {"long_string_value", [] { return kBuild + "name: '" + std::string(kFill - 256, 'n') + "'\n"; }},
  };
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  testing::TempDir repo;
  testing::write_text(repo / "src/index.tsx", "x\n");
  double worst_ms = 0;
  const std::vector<std::string> only(argv + std::min(argc, 2), argv + argc);
  for (const Case& c : cases()) {
    if (!only.empty() && std::find(only.begin(), only.end(), c.name) == only.end())
      continue;
    const std::string yaml = c.yaml();
    testing::write_text(repo / "vellumtide.yaml", yaml);
    double best_cpu = 1e18;
    double best_wall = 1e18;
    std::string outcome;
    for (int r = 0; r < rounds; ++r) {
      const auto wall0 = std::chrono::steady_clock::now();
      const double cpu0 = thread_cpu_ms();
      try {
        const Manifest m = load_manifest(repo / "vellumtide.yaml");
        outcome = "loaded";
      } catch (const std::exception&) {
        outcome = "refused";
      }
      best_cpu = std::min(best_cpu, thread_cpu_ms() - cpu0);
      best_wall =
          std::min(best_wall, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall0).count());
    }
    worst_ms = std::max(worst_ms, best_wall);
    std::printf("{\"case\":\"%s\",\"bytes\":%zu,\"outcome\":\"%s\",\"cpu_ms\":%.1f,\"wall_ms\":%.1f}\n", c.name,
                yaml.size(), outcome.c_str(), best_cpu, best_wall);
    std::fflush(stdout);
  }
  std::printf("{\"worst_wall_ms\":%.1f}\n", worst_ms);
  return 0;
}
