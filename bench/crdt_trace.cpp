// Replays a sequential editing trace (the editing-traces JSON format, already
// decompressed) into one shared text, one write transaction per trace
// transaction; then encodes the state, decodes it into a fresh document and
// checks the text against endContent. Prints one JSON line.
//
//   crdt_trace TRACE.json [CLIENT_ID]

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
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

// Trace positions count code points; text offsets count UTF-16 units. When
// some text lies outside the BMP, replay the trace on a shadow copy first to
// convert (outside the timed part).
void convert_positions(Trace& trace) {
  bool astral = has_astral(trace.start);
  for (const auto& t : trace.txns)
    for (const auto& p : t)
      astral = astral || has_astral(p.ins);
  if (!astral)
    return;
  auto to_u32 = [](std::string_view utf8) {
    std::u32string out;
    const std::u16string u16 = utf8_to_utf16(utf8);
    for (std::size_t i = 0; i < u16.size(); ++i) {
      char32_t c = u16[i];
      if (c >= 0xd800 && c <= 0xdbff && i + 1 < u16.size()) {
        c = 0x10000 + ((c - 0xd800) << 10) + (u16[i + 1] - 0xdc00);
        ++i;
      }
      out.push_back(c);
    }
    return out;
  };
  std::u32string shadow = to_u32(trace.start);
  auto units = [&](std::size_t from, std::size_t to) {
    std::uint64_t n = 0;
    for (std::size_t i = from; i < to; ++i)
      n += shadow[i] >= 0x10000 ? 2 : 1;
    return n;
  };
  for (auto& txn : trace.txns) {
    for (auto& p : txn) {
      const std::size_t pos = p.pos, del = p.del;
      p.pos = units(0, pos);
      p.del = units(pos, pos + del);
      shadow.replace(pos, del, to_u32(p.ins));
    }
  }
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double round1(double v) { return static_cast<double>(static_cast<long long>(v * 10 + 0.5)) / 10; }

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

  bool ok = false;
  {
    auto txn = doc2.write();
    auto txn1 = doc.read();
    ok = txn.get_or_create_text("text").get_string(txn) == end && text.get_string(txn1) == end;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  nlohmann::ordered_json line = {
      {"impl", "vellumtide"},        {"apply_ms", round1(apply_ms)},
      {"encode_ms", round1(encode_ms)}, {"decode_ms", round1(decode_ms)},
      {"update_bytes", update.size()}, {"peak_rss_mb", round1(static_cast<double>(usage.ru_maxrss) / 1024)},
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
