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
#include <sstream>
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

// Trace positions count code points; text offsets count UTF-16 units. When
// some text lies outside the BMP, replay the trace on a shadow copy first to
// convert (outside the timed part).
std::vector<std::vector<Patch>> load_patches(const nlohmann::json& trace) {
  std::vector<std::vector<Patch>> txns;
  bool astral = has_astral(trace.value("startContent", std::string()));
  for (const auto& t : trace["txns"]) {
    auto& out = txns.emplace_back();
    for (const auto& p : t["patches"]) {
      Patch patch{p[0].get<std::uint64_t>(), p[1].get<std::uint64_t>(), p[2].get<std::string>()};
      astral = astral || has_astral(patch.ins);
      out.push_back(std::move(patch));
    }
  }
  if (!astral)
    return txns;
  std::u32string shadow;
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
  auto units = [&](std::size_t from, std::size_t to) {
    std::uint64_t n = 0;
    for (std::size_t i = from; i < to; ++i)
      n += shadow[i] >= 0x10000 ? 2 : 1;
    return n;
  };
  shadow = to_u32(trace.value("startContent", std::string()));
  for (auto& txn : txns) {
    for (auto& p : txn) {
      const std::size_t pos = p.pos, del = p.del;
      p.pos = units(0, pos);
      p.del = units(pos, pos + del);
      shadow.replace(pos, del, to_u32(p.ins));
    }
  }
  return txns;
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
  std::stringstream buf;
  buf << in.rdbuf();
  nlohmann::json trace = nlohmann::json::parse(buf.str());
  const std::uint64_t client = argc > 2 ? std::stoull(argv[2]) : 1;
  const auto txns = load_patches(trace);
  const std::string start = trace.value("startContent", std::string());
  const std::string end = trace["endContent"].get<std::string>();
  trace = nlohmann::json();  // free the parsed trace before measuring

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
