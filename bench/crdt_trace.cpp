// Replays a sequential editing trace (the editing-traces JSON format, already
// decompressed) into one shared text, one write transaction per trace
// transaction; then encodes the state, decodes it into a fresh document and
// checks the text against endContent. Prints one JSON line (the fields of
// bench/crdt_trace.sh).
//
//   crdt_trace TRACE.json [CLIENT_ID]

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ycrdt/doc.hpp"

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

struct Trace {
  std::string start;
  std::string end;
  std::vector<std::vector<Patch>> txns;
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
      out_.txns.back().push_back(std::move(patch_));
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
    if (in_patch()) {
      if (field_ == 0)
        patch_.pos = v;
      else
        patch_.del = v;
      ++field_;
    }
    return true;
  }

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
    for (const auto& p : t)
      astral = astral || has_astral(p.ins);
  if (!astral)
    return;
  CodePointWidths shadow(trace.start);
  for (auto& txn : trace.txns)
    for (auto& p : txn)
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
  const auto& txns = trace.txns;
  const std::string& start = trace.start;
  const std::string& end = trace.end;

  const PhaseRss rss;
  Doc doc(DocOptions{.client_id = client});
  TextRef text = doc.get_or_create_text("text");
  if (!start.empty()) {
    auto txn = doc.write();
    text.insert(txn, 0, start);
  }
  auto t0 = Clock::now();
  for (const auto& patches : txns) {
    auto txn = doc.write();
    for (const auto& p : patches) {
      if (p.del > 0)
        text.remove_range(txn, p.pos, p.del);
      if (!p.ins.empty())
        text.insert(txn, p.pos, p.ins);
    }
  }
  const double apply_ms = ms_since(t0);

  t0 = Clock::now();
  Bytes update;
  {
    auto txn = doc.read();
    update = encode_state_as_update(txn);
  }
  const double encode_ms = ms_since(t0);

  t0 = Clock::now();
  Doc doc2;
  {
    auto txn = doc2.write();
    txn.apply_update(update);
  }
  const double decode_ms = ms_since(t0);
  const std::optional<double> doc_rss_mb = rss.growth_mb();

  bool ok = false;
  {
    auto txn = doc2.write();
    auto txn1 = doc.read();
    ok = txn.get_or_create_text("text").get_string(txn) == end && text.get_string(txn1) == end;
  }
  nlohmann::ordered_json line = {
      {"impl", "vellumtide"},
      {"apply_ms", round1(apply_ms)},
      {"encode_ms", round1(encode_ms)},
      {"decode_ms", round1(decode_ms)},
      {"update_bytes", update.size()},
      {"doc_rss_mb", doc_rss_mb ? nlohmann::ordered_json(round1(*doc_rss_mb)) : nlohmann::ordered_json()},
      {"process_peak_rss_mb", round1(rss.process_peak_mb())},
      {"ok", ok},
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
