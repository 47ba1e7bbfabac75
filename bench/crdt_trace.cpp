// Replays an editing trace (the editing-traces JSON format, already
// decompressed) into one shared text, one write transaction per trace
// transaction; then encodes the state, decodes it into a fresh document and
// checks the text against endContent. Prints one JSON line (the fields of
// bench/crdt_trace.sh).
//
// A concurrent trace gives each transaction an agent and its parents: each
// agent edits a document of its own, client id CLIENT_ID + agent, which first
// takes in the updates of the transactions in its parents' history that it
// has not seen; at the end every document takes in all, and the first is
// encoded.
//
// All of it runs $CRDT_BENCH_ROUNDS times (3 unless set), as on the other
// side; the times are the fastest round's, the memory the first round's.
// The first round also counts, per edit of the trace, the work the documents
// did applying it (see WorkCounts) and the allocations it made; and the same
// for decoding, per struct of the update.
//
//   crdt_trace TRACE.json [CLIENT_ID]

#include <malloc.h>

#include <cstdlib>
#include <new>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ycrdt/doc.hpp"
#include "core/ycrdt/utils/doc_state.hpp"

// Every allocation of the program, counted: a plain add beside malloc's own work.
namespace {
std::uint64_t allocations = 0;
}  // namespace

// Out of line, so that the compiler sees no free() of what a new expression
// made.
__attribute__((noinline)) void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size))
    return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace vellumtide::ycrdt;
using Clock = std::chrono::steady_clock;

struct Patch {
  std::uint64_t pos = 0;  // UTF-16 units
  std::uint64_t del = 0;  // UTF-16 units
  std::string ins;        // UTF-8
};

bool has_astral(std::string_view s) {
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xf8) == 0xf0)
      return true;
  return false;
}

struct TraceTxn {
  std::vector<Patch> patches;
  std::vector<std::uint32_t> parents;  // indexes of earlier transactions
  std::uint32_t agent = 0;
};

struct Trace {
  std::string start;
  std::string end;
  bool concurrent = false;
  std::uint32_t agents = 1;
  std::vector<TraceTxn> txns;
};

// Reads the trace without building a JSON tree: the tree of a large trace
// would take more memory than the document under test.
class TraceReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit TraceReader(Trace& out) : out_(out) {}

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t v) override { return number(static_cast<std::uint64_t>(v)); }
  bool number_unsigned(number_unsigned_t v) override { return number(v); }
  bool number_float(number_float_t v, const string_t&) override { return number(static_cast<std::uint64_t>(v)); }
  bool string(string_t& v) override {
    if (depth_ == 1 && key_ == "startContent")
      out_.start = std::move(v);
    else if (depth_ == 1 && key_ == "endContent")
      out_.end = std::move(v);
    else if (depth_ == 1 && key_ == "kind")
      out_.concurrent = v == "concurrent";
    else if (in_patch())
      patch_.ins = std::move(v);
    return true;
  }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    ++depth_;
    if (depth_ == 3 && top_key_ == "txns")
      out_.txns.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    key_ = k;
    if (depth_ == 1)
      top_key_ = k;
    if (depth_ == 3)
      txn_key_ = k;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    if (in_patch()) {
      patch_ = Patch{};
      field_ = 0;
    }
    return true;
  }
  bool end_array() override {
    if (in_patch())
      out_.txns.back().patches.push_back(std::move(patch_));
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    throw std::runtime_error(std::string("reading the trace: ") + e.what());
  }

 private:
  // {"txns": [ {"patches": [ [pos, del, "ins"], ... ]}, ... ]}: a patch is
  // an array at depth 5.
  bool in_patch() const { return depth_ == 5 && top_key_ == "txns" && txn_key_ == "patches"; }
  bool number(std::uint64_t v) {
    if (depth_ == 1 && key_ == "numAgents")
      out_.agents = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(v, 1, max_agents));
    else if (depth_ == 3 && top_key_ == "txns" && key_ == "agent")
      out_.txns.back().agent = static_cast<std::uint32_t>(std::min<std::uint64_t>(v, max_agents));
    else if (depth_ == 4 && top_key_ == "txns" && txn_key_ == "parents")
      out_.txns.back().parents.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(v, UINT32_MAX)));
    else if (in_patch()) {
      if (field_ == 0)
        patch_.pos = v;
      else
        patch_.del = v;
      ++field_;
    }
    return true;
  }

  static constexpr std::uint64_t max_agents = 1024;

  Trace& out_;
  int depth_ = 0;
  std::string key_, top_key_, txn_key_;
  Patch patch_;
  int field_ = 0;
};

// The text of a trace as a sequence of code points, each one or two UTF-16
// units wide, in an implicit treap (a binary tree ordered by position, kept
// balanced by random priorities): a patch costs O(log n) plus its inserted
// length, so converting a whole trace stays near linear.
class CodePointWidths {
 public:
  explicit CodePointWidths(std::string_view utf8) : root_(build(utf8)) {}

  // Applies a patch given in code points; returns its position and deleted
  // length in UTF-16 units.
  std::pair<std::uint64_t, std::uint64_t> apply(std::uint64_t pos, std::uint64_t del, std::string_view ins) {
    auto [before, rest] = split(root_, pos);
    auto [removed, after] = split(rest, del);
    const std::pair<std::uint64_t, std::uint64_t> out{units(before), units(removed)};
    root_ = merge(merge(before, build(ins)), after);
    return out;
  }

 private:
  static constexpr std::int32_t none = -1;
  struct Node {
    std::int32_t left = none, right = none;
    std::uint32_t priority = 0;
    std::uint64_t count = 1;  // code points in the subtree
    std::uint64_t units = 1;  // UTF-16 units in the subtree
    std::uint8_t width = 1;
  };

  std::uint64_t count(std::int32_t n) const { return n == none ? 0 : nodes_[n].count; }
  std::uint64_t units(std::int32_t n) const { return n == none ? 0 : nodes_[n].units; }
  void update(std::int32_t n) {
    Node& x = nodes_[n];
    x.count = 1 + count(x.left) + count(x.right);
    x.units = x.width + units(x.left) + units(x.right);
  }

  // The first `k` code points of `n`, and the rest.
  std::pair<std::int32_t, std::int32_t> split(std::int32_t n, std::uint64_t k) {
    if (n == none)
      return {none, none};
    if (count(nodes_[n].left) >= k) {
      auto [a, b] = split(nodes_[n].left, k);
      nodes_[n].left = b;
      update(n);
      return {a, n};
    }
    auto [a, b] = split(nodes_[n].right, k - count(nodes_[n].left) - 1);
    nodes_[n].right = a;
    update(n);
    return {n, b};
  }

  std::int32_t merge(std::int32_t a, std::int32_t b) {
    if (a == none || b == none)
      return a == none ? b : a;
    if (nodes_[a].priority > nodes_[b].priority) {
      nodes_[a].right = merge(nodes_[a].right, b);
      update(a);
      return a;
    }
    nodes_[b].left = merge(a, nodes_[b].left);
    update(b);
    return b;
  }

  std::int32_t build(std::string_view utf8) {
    std::int32_t root = none;
    for (unsigned char c : utf8) {
      if ((c & 0xc0) == 0x80)
        continue;  // a continuation byte: same code point
      const std::uint8_t width = (c & 0xf8) == 0xf0 ? 2 : 1;  // four bytes: outside the BMP
      nodes_.push_back(Node{.priority = static_cast<std::uint32_t>(rng_()), .units = width, .width = width});
      root = merge(root, static_cast<std::int32_t>(nodes_.size() - 1));
    }
    return root;
  }

  std::vector<Node> nodes_;  // removed code points stay here: the run is short
  std::mt19937 rng_{12345};
  std::int32_t root_ = none;
};

// Trace positions count code points; text offsets count UTF-16 units. When
// some text lies outside the BMP, replay the trace on a shadow first to
// convert (outside the timed part).
void convert_positions(Trace& trace) {
  bool astral = has_astral(trace.start);
  for (const auto& t : trace.txns)
    for (const auto& p : t.patches)
      astral = astral || has_astral(p.ins);
  if (!astral)
    return;
  // Each agent's text would need a shadow that merges as the documents do.
  if (trace.concurrent)
    throw std::runtime_error("a concurrent trace with characters outside the BMP is not supported");
  CodePointWidths shadow(trace.start);
  for (auto& txn : trace.txns)
    for (auto& p : txn.patches)
      std::tie(p.pos, p.del) = shadow.apply(p.pos, p.del, p.ins);
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double round1(double v) { return static_cast<double>(static_cast<long long>(v * 10 + 0.5)) / 10; }

// A "kB" line of /proc/self/status, in MB.
double status_mb(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stod(line.substr(field.size() + 1)) / 1024;
  return 0;
}

// The memory the document phase adds: the peak resident size during the
// phase less the size at its start. The Node side measures the same way, so
// neither figure counts the trace loaded before.
class PhaseRss {
 public:
  PhaseRss() {
    process_peak_mb_ = status_mb("VmHWM");
    // What loading freed goes back to the system first, as the Node side
    // collects its garbage: else the document reuses it unseen.
    malloc_trim(0);
    // Writing 5 resets the peak (Linux 4.0 on); without it there is no figure.
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5" << std::flush;
    if (reset)
      start_mb_ = status_mb("VmRSS");
  }
  std::optional<double> growth_mb() const {
    if (!start_mb_)
      return std::nullopt;
    return status_mb("VmHWM") - *start_mb_;
  }
  double process_peak_mb() const { return std::max(process_peak_mb_, status_mb("VmHWM")); }

 private:
  double process_peak_mb_ = 0;
  std::optional<double> start_mb_;
};

Bytes full_state(const Doc& doc) {
  auto txn = doc.read();
  return encode_state_as_update(txn);
}

void apply_patches(WriteTxn& txn, TextRef& text, const std::vector<Patch>& patches) {
  for (const auto& p : patches) {
    if (p.del > 0)
      text.remove_range(txn, p.pos, p.del);
    if (!p.ins.empty())
      text.insert(txn, p.pos, p.ins);
  }
}

// Each transaction runs in its agent's document once that has taken in
// the updates of every transaction in its parents' history (in trace order,
// which puts parents first); then every document takes in all. A
// transaction's update is dropped once every document has it.
void replay_concurrent(const Trace& trace, const std::vector<std::unique_ptr<Doc>>& docs) {
  const std::size_t n = trace.txns.size();
  const std::size_t agents = docs.size();
  std::vector<Bytes> updates(n);
  std::vector<std::uint32_t> taken_by(n, 0);
  std::vector<std::vector<bool>> taken(agents, std::vector<bool>(n));
  Bytes* capture = nullptr;
  std::vector<TextRef> texts;
  for (const auto& d : docs) {
    d->observe_update_v1([&capture](const Origin&, const Bytes& u) {
      if (capture != nullptr)
        *capture = u;
    });
    texts.push_back(d->get_or_create_text("text"));
  }
  const auto count_taken = [&](std::uint32_t j) {
    if (++taken_by[j] == agents)
      Bytes().swap(updates[j]);
  };
  std::vector<std::uint32_t> stack, missing;
  // Takes into document `a` the history of `from` that it lacks. What a
  // document has taken holds its whole history, so the walk stops there.
  const auto take_in = [&](std::size_t a, std::span<const std::uint32_t> from) {
    stack.assign(from.begin(), from.end());
    missing.clear();
    while (!stack.empty()) {
      const std::uint32_t j = stack.back();
      stack.pop_back();
      if (taken[a][j])
        continue;
      taken[a][j] = true;
      missing.push_back(j);
      stack.insert(stack.end(), trace.txns[j].parents.begin(), trace.txns[j].parents.end());
    }
    std::sort(missing.begin(), missing.end());
    for (const std::uint32_t j : missing) {
      if (!updates[j].empty()) {
        auto txn = docs[a]->write();
        txn.apply_update(updates[j]);
      }
      count_taken(j);
    }
  };
  for (std::uint32_t i = 0; i < n; ++i) {
    const TraceTxn& t = trace.txns[i];
    if (t.agent >= agents)
      throw std::runtime_error("transaction " + std::to_string(i) + " names agent " + std::to_string(t.agent) +
                               " of " + std::to_string(agents));
    for (const std::uint32_t p : t.parents)
      if (p >= i)
        throw std::runtime_error("transaction " + std::to_string(i) + " names a parent that does not come before it");
    take_in(t.agent, t.parents);
    capture = &updates[i];
    {
      auto txn = docs[t.agent]->write();
      apply_patches(txn, texts[t.agent], t.patches);
    }
    capture = nullptr;
    taken[t.agent][i] = true;
    count_taken(i);
  }
  std::vector<std::uint32_t> all(n);
  std::iota(all.begin(), all.end(), 0);
  for (std::size_t a = 0; a < agents; ++a)
    take_in(a, all);
}

// The work counted over a phase, per unit (an edit, a struct).
struct PhaseCounts {
  WorkCounts work;
  std::uint64_t allocations = 0;
  std::uint64_t units = 0;

  nlohmann::ordered_json per_unit() const {
    const auto per = [this](std::uint64_t n) {
      return std::round(static_cast<double>(n) / static_cast<double>(std::max<std::uint64_t>(units, 1)) * 1000) / 1000;
    };
    return {{"struct_visits", per(work.struct_visits)}, {"splits", per(work.splits)},
            {"index_walks", per(work.index_walks)},     {"delete_ranges", per(work.delete_ranges)},
            {"merges", per(work.merges)},               {"allocations", per(allocations)}};
  }
};

WorkCounts work_of(const Doc& doc) { return doc.read().state().work; }

WorkCounts operator-(const WorkCounts& a, const WorkCounts& b) {
  return {a.struct_visits - b.struct_visits, a.splits - b.splits, a.index_walks - b.index_walks,
          a.delete_ranges - b.delete_ranges, a.merges - b.merges};
}
WorkCounts operator+(const WorkCounts& a, const WorkCounts& b) {
  return {a.struct_visits + b.struct_visits, a.splits + b.splits, a.index_walks + b.index_walks,
          a.delete_ranges + b.delete_ranges, a.merges + b.merges};
}

struct Round {
  double apply_ms = 0;
  double encode_ms = 0;
  double decode_ms = 0;
  Bytes update;
  std::optional<double> doc_rss_mb;
  bool ok = false;
  PhaseCounts apply_counts;
  PhaseCounts decode_counts;
};

int rounds() {
  const char* env = std::getenv("CRDT_BENCH_ROUNDS");
  return env != nullptr ? std::clamp(std::atoi(env), 1, 100) : 3;
}

// Replays the trace into fresh documents, encodes and decodes; measures the
// memory of it all when given `rss`.
Round run_round(const Trace& trace, std::uint64_t client, const PhaseRss* rss) {
  const auto& txns = trace.txns;
  const std::string& start = trace.start;
  const std::string& end = trace.end;

  std::vector<std::unique_ptr<Doc>> docs;
  for (std::uint32_t a = 0; a < (trace.concurrent ? trace.agents : 1); ++a)
    docs.push_back(std::make_unique<Doc>(DocOptions{.client_id = client + a}));
  Doc& doc = *docs.front();
  TextRef text = doc.get_or_create_text("text");
  if (!start.empty()) {
    auto txn = doc.write();
    text.insert(txn, 0, start);
  }
  for (std::size_t a = 1; a < docs.size(); ++a) {
    auto txn = docs[a]->write();
    txn.apply_update(full_state(doc));
  }
  const auto all_work = [&docs] {
    WorkCounts sum;
    for (const auto& d : docs)
      sum = sum + work_of(*d);
    return sum;
  };
  PhaseCounts apply_counts;
  apply_counts.work = all_work();
  apply_counts.allocations = allocations;
  for (const auto& t : txns)
    apply_counts.units += t.patches.size();
  auto t0 = Clock::now();
  if (trace.concurrent)
    replay_concurrent(trace, docs);
  else
    for (const auto& t : txns) {
      auto txn = doc.write();
      apply_patches(txn, text, t.patches);
    }
  const double apply_ms = ms_since(t0);
  apply_counts.work = all_work() - apply_counts.work;
  apply_counts.allocations = allocations - apply_counts.allocations;

  t0 = Clock::now();
  Bytes update;
  {
    auto txn = doc.read();
    update = encode_state_as_update(txn);
  }
  const double encode_ms = ms_since(t0);

  PhaseCounts decode_counts;
  decode_counts.allocations = allocations;
  t0 = Clock::now();
  Doc doc2;
  {
    auto txn = doc2.write();
    txn.apply_update(update);
  }
  const double decode_ms = ms_since(t0);
  decode_counts.allocations = allocations - decode_counts.allocations;
  decode_counts.work = work_of(doc2);
  {
    auto txn = doc.read();
    for (const auto& [client, structs] : txn.state().store.clients)
      decode_counts.units += structs.size();
  }
  // The memory of the first round only: later rounds reuse what it freed.
  const std::optional<double> doc_rss_mb = rss != nullptr ? rss->growth_mb() : std::nullopt;

  bool ok = false;
  {
    auto txn = doc2.write();
    ok = txn.get_or_create_text("text").get_string(txn) == end;
  }
  for (const auto& d : docs) {
    auto txn = d->write();
    ok = ok && txn.get_or_create_text("text").get_string(txn) == end;
  }
  return Round{apply_ms, encode_ms, decode_ms, std::move(update), doc_rss_mb, ok, apply_counts, decode_counts};
}

}  // namespace

int run(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: crdt_trace TRACE.json [CLIENT_ID]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "crdt_trace: cannot open %s\n", argv[1]);
    return 2;
  }
  Trace trace;
  TraceReader reader(trace);
  nlohmann::json::sax_parse(in, &reader);
  convert_positions(trace);
  const std::uint64_t client = argc > 2 ? std::stoull(argv[2]) : 1;
  const PhaseRss rss;
  Round best = run_round(trace, client, &rss);
  for (int r = 1; r < rounds(); ++r) {
    const Round next = run_round(trace, client, nullptr);
    best.apply_ms = std::min(best.apply_ms, next.apply_ms);
    best.encode_ms = std::min(best.encode_ms, next.encode_ms);
    best.decode_ms = std::min(best.decode_ms, next.decode_ms);
    best.ok = best.ok && next.ok && next.update == best.update;
  }
  const auto& [apply_ms, encode_ms, decode_ms, update, doc_rss_mb, ok, apply_counts, decode_counts] = best;
  nlohmann::ordered_json line = {
      {"impl", "vellumtide"},
      {"apply_us", std::llround(apply_ms * 1000)},
      {"encode_us", std::llround(encode_ms * 1000)},
      {"decode_us", std::llround(decode_ms * 1000)},
      {"update_bytes", update.size()},
      {"doc_rss_mb", doc_rss_mb ? nlohmann::ordered_json(round1(*doc_rss_mb)) : nlohmann::ordered_json()},
      {"process_peak_rss_mb", round1(rss.process_peak_mb())},
      {"ok", ok},
      {"apply_per_edit", apply_counts.per_unit()},
      {"decode_per_struct", decode_counts.per_unit()},
  };
  std::cout << line.dump() << "\n";
  if (const char* out = std::getenv("CRDT_TRACE_UPDATE_OUT")) {
    std::ofstream f(out, std::ios::binary);
    f.write(reinterpret_cast<const char*>(update.data()), static_cast<std::streamsize>(update.size()));
  }
  return ok ? 0 : 1;
}

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "crdt_trace: %s\n", e.what());
    std::cout << R"({"impl":"vellumtide","ok":false})" << "\n";
    return 1;
  }
}
