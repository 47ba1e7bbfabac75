// The strict JSON reader against nlohmann's own DOM parser (no duplicate or
// depth checks) on inputs that once took the callback parser seconds: many
// small objects in one array, and a long folder-source list. Prints one JSON
// object with the best of `rounds` runs, in milliseconds.
//
//   json_bench [count=100000] [rounds=5]

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "core/base/json.hpp"

using namespace vellumtide;
using SteadyClock = std::chrono::steady_clock;

namespace {

std::string empty_objects(int count) {
  std::string text = "[";
  for (int i = 0; i < count; ++i)
    text += i == 0 ? "{}" : ",{}";
  return text + "]";
}

std::string folder_sources(int count) {
  std::string text = "[";
  for (int i = 0; i < count; ++i)
    text += fmt::format(
        R"({}{{"workspaceId":"w{}","designSystemId":"d{}","root":"/src/ds{}","manifestPath":"vellumtide.yaml",)"
        R"("label":"Design system {}","recordedAt":{}}})",
        i == 0 ? "" : ",", i, i, i, i, 1700000000000 + i);
  return text + "]";
}

double best_ms(int rounds, const std::function<void()>& run) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    auto start = SteadyClock::now();
    run();
    best = std::min(best, std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 100'000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  std::string objects = empty_objects(count);
  std::string sources = folder_sources(2 * count);

  std::size_t items = 0;  // keeps every parse observable
  json::Json out = json::Json::object();
  out["empty_objects"] = count;
  out["empty_objects_bytes"] = objects.size();
  out["empty_objects_strict_ms"] = best_ms(rounds, [&] { items += json::parse_strict(objects).size(); });
  out["empty_objects_nlohmann_ms"] = best_ms(rounds, [&] { items += json::Json::parse(objects).size(); });
  out["folder_sources"] = 2 * count;
  out["folder_sources_bytes"] = sources.size();
  out["folder_sources_strict_ms"] = best_ms(rounds, [&] { items += json::parse_strict(sources).size(); });
  out["folder_sources_strict_ordered_ms"] = best_ms(rounds, [&] { items += json::parse_strict_ordered(sources).size(); });
  out["folder_sources_nlohmann_ms"] = best_ms(rounds, [&] { items += json::Json::parse(sources).size(); });
  out["items_read"] = items;
  std::cout << out.dump(2) << "\n";
  return 0;
}
