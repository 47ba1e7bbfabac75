// The synthetic side of the CRDT comparison with yjs (bench/crdt_workloads.sh
// runs both): edits at uniformly random positions and the repeated load of a
// large full state. Prints one JSON line per case:
//   {"case":…,"impl":"vellumtide","ms":…, …}
// and writes the bytes each case must produce alike on both sides into DIR.
//
//   crdt_workloads DIR [CASE]   (text_random, array_random or load; all cases
//                                without it)
//
// The workloads are generated from a fixed seed by the same 32-bit LCG as
// bench/crdt_workloads.mjs, so both sides run the same edits. Each case runs
// $CRDT_BENCH_ROUNDS times (3 unless set), as on the other side, and prints
// its fastest round: on a shared machine a single run can take twice as long.

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/ycrdt/doc.hpp"
#include "core/ycrdt/value.hpp"

namespace {

using namespace vellumtide::ycrdt;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t client_id = 300000000;

class Lcg {
 public:
  explicit Lcg(std::uint32_t seed) : seed_(seed) {}
  std::uint32_t next() {
    seed_ = seed_ * 1103515245u + 12345u;
    return seed_ >> 8;
  }

 private:
  std::uint32_t seed_;
};

struct Edit {
  bool insert;
  std::uint32_t pos;
  char ch;
};

// 100,000 one-unit inserts and 20,000 one-unit deletes, every sixth edit a
// delete, at uniformly random positions.
std::vector<Edit> random_edits() {
  Lcg rng(42);
  std::vector<Edit> edits;
  std::uint32_t len = 0;
  for (int i = 0; i < 120000; ++i) {
    const std::uint32_t r = rng.next();
    if (i % 6 == 5 && len > 0) {
      edits.push_back(Edit{false, r % len, 0});
      --len;
    } else {
      edits.push_back(Edit{true, r % (len + 1), static_cast<char>('a' + r % 26)});
      ++len;
    }
  }
  return edits;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double rss_mb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:"))
      return std::stod(line.substr(6)) / 1024;
  return 0;
}

void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes full_state(const Doc& doc) {
  auto txn = doc.read();
  return encode_state_as_update(txn);
}

int rounds() {
  const char* env = std::getenv("CRDT_BENCH_ROUNDS");
  return env != nullptr ? std::clamp(std::atoi(env), 1, 100) : 3;
}

// Runs the edits locally, one transaction each, then applies each edit's
// update to a second document.
template <class Insert, class Remove, class Same>
void random_case(const char* name, const std::string& dir, const std::vector<Edit>& edits, Insert insert,
                 Remove remove, Same same) {
  double local_ms = 0;
  double remote_ms = 0;
  bool ok = true;
  for (int round = 0; round < rounds(); ++round) {
    Doc local(DocOptions{.client_id = client_id});
    std::vector<Bytes> updates;
    updates.reserve(edits.size());
    local.observe_update_v1([&](const Origin&, const Bytes& u) { updates.push_back(u); });
    auto t0 = Clock::now();
    for (const Edit& e : edits) {
      auto txn = local.write();
      if (e.insert)
        insert(txn, e);
      else
        remove(txn, e);
    }
    const double l = ms_since(t0);

    Doc remote(DocOptions{.client_id = client_id + 1});
    t0 = Clock::now();
    for (const Bytes& u : updates) {
      auto txn = remote.write();
      txn.apply_update(u);
    }
    const double r = ms_since(t0);
    local_ms = round == 0 ? l : std::min(local_ms, l);
    remote_ms = round == 0 ? r : std::min(remote_ms, r);
    const Bytes state = full_state(local);
    ok = ok && same(local, remote) && full_state(remote) == state;
    if (round == 0)
      write_file(dir + "/" + name + ".bin", state);
  }
  std::printf("{\"case\":\"%s_local\",\"impl\":\"vellumtide\",\"ms\":%.1f,\"ok\":%s}\n", name, local_ms,
              ok ? "true" : "false");
  std::printf("{\"case\":\"%s_remote\",\"impl\":\"vellumtide\",\"ms\":%.1f,\"ok\":%s}\n", name, remote_ms,
              ok ? "true" : "false");
}

// A workspace-sized document: 50 texts of generated source code, each typed
// as a developer would (lines inserted at random places, some removed), about
// 2 MB in all.
Bytes code_state() {
  static const char* const words[] = {"const", "value", "return", "index", "function", "render", "props", "state",
                                      "await", "export", "import", "default", "string", "number", "if", "else"};
  Lcg rng(7);
  Doc doc(DocOptions{.client_id = client_id});
  for (int f = 0; f < 50; ++f) {
    TextRef text = doc.get_or_create_text("src/file" + std::to_string(f) + ".tsx");
    std::uint64_t len = 0;
    for (int l = 0; l < 900; ++l) {
      std::string line(2 * (rng.next() % 4), ' ');
      for (std::uint32_t w = 3 + rng.next() % 6; w > 0; --w) {
        line += words[rng.next() % 16];
        line += w > 1 ? " " : ";\n";
      }
      auto txn = doc.write();
      text.insert(txn, rng.next() % (len + 1), line);
      len += line.size();
      if (l % 10 == 9) {
        const std::uint64_t n = 1 + rng.next() % 8;
        text.remove_range(txn, rng.next() % (len - n), n);
        len -= n;
      }
    }
  }
  return full_state(doc);
}

void load_case(const std::string& dir) {
  const Bytes state = code_state();
  write_file(dir + "/load_state.bin", state);
  malloc_trim(0);
  const double base_mb = rss_mb();
  double first_mb = 0;
  double last_mb = 0;
  double best_ms = 0;
  bool ok = true;
  for (int r = 0; r < rounds(); ++r) {
    const auto t0 = Clock::now();
    for (int round = 0; round < 100; ++round) {
      {
        Doc doc;
        auto txn = doc.write();
        txn.apply_update(state);
        txn.commit();
        if (round == 0)
          ok = ok && full_state(doc) == state;
      }
      // What the loads keep, after the first and the hundredth of the first
      // round (the later rounds only time).
      if (r == 0)
        (round == 0 ? first_mb : last_mb) = rss_mb() - base_mb;
    }
    const double ms = ms_since(t0);
    best_ms = r == 0 ? ms : std::min(best_ms, ms);
  }
  std::printf(
      "{\"case\":\"load_full_state\",\"impl\":\"vellumtide\",\"ms\":%.1f,\"state_bytes\":%zu,\"rss_after_first_mb\":%.1f,"
      "\"rss_after_last_mb\":%.1f,\"ok\":%s}\n",
      best_ms, state.size(), first_mb, last_mb, ok ? "true" : "false");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: crdt_workloads DIR\n");
    return 2;
  }
  try {
    const std::string dir = argv[1];
    const std::string only = argc > 2 ? argv[2] : "";
    const auto wanted = [&](const char* name) { return only.empty() || only == name; };
    const std::vector<Edit> edits = random_edits();
    const auto same_roots = [](const Doc& a, const Doc& b) {
      auto ta = a.read();
      auto tb = b.read();
      return roots_to_json(ta) == roots_to_json(tb);
    };
    if (wanted("text_random"))
      random_case(
          "text_random", dir, edits,
          [](WriteTxn& txn, const Edit& e) { txn.get_or_create_text("text").insert(txn, e.pos, std::string(1, e.ch)); },
          [](WriteTxn& txn, const Edit& e) { txn.get_or_create_text("text").remove_range(txn, e.pos, 1); },
          same_roots);
    if (wanted("array_random"))
      random_case(
          "array_random", dir, edits,
          [](WriteTxn& txn, const Edit& e) {
            txn.get_or_create_array("array").insert(txn, e.pos, {Prelim(static_cast<int>(e.ch))});
          },
          [](WriteTxn& txn, const Edit& e) { txn.get_or_create_array("array").remove_range(txn, e.pos, 1); },
          same_roots);
    if (wanted("load"))
      load_case(dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "crdt_workloads: %s\n", e.what());
    return 1;
  }
  return 0;
}
