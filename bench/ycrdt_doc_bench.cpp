// Benchmarks of the CRDT document that the sync engine leans on. Prints one
// JSON line per case with its time and the process's peak RSS so far:
//   apply_small_updates   10k single-edit updates of other clients, one write transaction each
//   load_large_document   a multi-megabyte full-state update into a fresh document
//   random_char_inserts   100k one-character inserts at random positions of one text
//   rebuild_state_array   a 300-element array of maps with texts, removed and rebuilt whole

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/ycrdt/doc.hpp"
#include "core/ycrdt/value.hpp"

namespace {

using namespace vellumtide::ycrdt;
using Clock = std::chrono::steady_clock;

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024;
}

void report(const char* name, Clock::time_point t0, const std::string& extra) {
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::printf("{\"case\":\"%s\",\"ms\":%.1f,\"peak_rss_mb\":%.1f%s}\n", name, ms, peak_rss_mb(), extra.c_str());
}

std::vector<Bytes> small_updates(int count) {
  // Several writers, each update one small edit of a map, an array or a text.
  std::vector<Bytes> updates;
  Doc source(DocOptions{.client_id = 11});
  source.observe_update_v1([&](const Origin&, const Bytes& u) { updates.push_back(u); });
  std::mt19937 rng(7);
  for (int i = 0; i < count; ++i) {
    auto txn = source.write();
    auto t = txn.get_or_create_text("code");
    switch (i % 3) {
      case 0: t.insert(txn, rng() % (t.len(txn) + 1), "x"); break;
      case 1: txn.get_or_create_map("meta").insert(txn, "k" + std::to_string(i % 50), static_cast<double>(i)); break;
      default: txn.get_or_create_array("list").push_back(txn, Prelim(static_cast<double>(i)));
    }
  }
  return updates;
}

Bytes large_state() {
  Doc source(DocOptions{.client_id = 12});
  auto txn = source.write();
  auto states = txn.get_or_create_array("states");
  const std::string line = "  <div className=\"row\">some JSX source text of a state, one line</div>\n";
  for (int s = 0; s < 200; ++s) {
    std::string code;
    for (int l = 0; l < 300; ++l)
      code += line;
    PrelimMap state;
    state.entries.emplace_back("id", "state-" + std::to_string(s));
    state.entries.emplace_back("code", PrelimText{code});
    states.push_back(txn, Prelim(std::move(state)));
  }
  return encode_state_as_update(txn);
}

}  // namespace

int main() {
  {
    const auto updates = small_updates(10000);
    Doc doc;
    const auto t0 = Clock::now();
    for (const auto& u : updates) {
      auto txn = doc.write(std::string("vt-remote"));
      txn.apply_update(u);
    }
    report("apply_small_updates", t0, ",\"updates\":" + std::to_string(updates.size()));
  }
  {
    const Bytes state = large_state();
    const auto t0 = Clock::now();
    Doc doc;
    {
      auto txn = doc.write(std::string("vt-remote"));
      txn.apply_update(state);
    }
    report("load_large_document", t0, ",\"update_bytes\":" + std::to_string(state.size()));
  }
  {
    Doc doc;
    auto text = doc.get_or_create_text("code");
    std::mt19937 rng(3);
    const auto t0 = Clock::now();
    for (int i = 0; i < 100000; ++i) {
      auto txn = doc.write(std::string("vt-local"));
      text.insert(txn, rng() % (text.len(txn) + 1), "a");
    }
    report("random_char_inserts", t0, ",\"inserts\":100000");
  }
  {
    Doc doc;
    std::size_t update_bytes = 0;
    doc.observe_update_v1([&](const Origin&, const Bytes& u) { update_bytes += u.size(); });
    auto states = doc.get_or_create_array("states");
    const auto t0 = Clock::now();
    for (int round = 0; round < 10; ++round) {
      auto txn = doc.write(std::string("vt-local"));
      states.remove_range(txn, 0, states.len(txn));
      std::vector<Prelim> items;
      for (int s = 0; s < 300; ++s) {
        PrelimMap state;
        state.entries.emplace_back("id", "s" + std::to_string(s));
        state.entries.emplace_back("name", "State " + std::to_string(round));
        state.entries.emplace_back("code", PrelimText{"export default function State() { return null }\n"});
        items.emplace_back(std::move(state));
      }
      states.push_back(txn, std::move(items));
    }
    report("rebuild_state_array", t0, ",\"rounds\":10,\"update_bytes\":" + std::to_string(update_bytes));
  }
  return 0;
}
