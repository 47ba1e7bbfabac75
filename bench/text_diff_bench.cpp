// The text difference behind state-source applies. Prints one JSON line per
// case: the best of `rounds` runs in milliseconds, the operations produced,
// and the step budget (0: none).
//
//   identical          a 200 KB text against itself (prefix trim only)
//   small_edit         one word changed in the middle
//   scattered_edits    100 words changed, spread evenly
//   full_rewrite       an unrelated text of the same size, under the apply's
//                      budget (past it the rest is replaced as one block)
//   unbounded_<KB>     unrelated texts of growing size with no budget: how
//                      the cost grows when nothing stops it
//   apply_<case>       the whole apply into a CRDT text (UTF-8 to UTF-16,
//                      diff, edits, read-back check)
//
//   text_diff_bench [text file] [rounds=3]
//
// With a text file (for example a long document from the bench data) its
// text, repeated up to 200 KB, is the source; else generated JSX.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/base/fs_util.hpp"
#include "core/base/myers_diff.hpp"
#include "core/sync/disk_apply.hpp"
#include "core/sync/serializer.hpp"
#include "core/ycrdt/doc.hpp"
#include "core/ycrdt/encoding.hpp"

namespace {

using namespace vellumtide;
using Steady = std::chrono::steady_clock;

constexpr std::size_t kTextBytes = 200 * 1024;

// At most `bytes` of the text, never cutting a UTF-8 sequence.
std::string prefix(const std::string& text, std::size_t bytes) {
  std::size_t end = std::min(bytes, text.size());
  while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80)
    --end;
  return text.substr(0, end);
}

std::string generated_jsx(std::uint32_t seed, std::size_t bytes) {
  static const char* const words[] = {"<div ", "className=\"card\" ", "data-pid=\"a1\"", ">", "</div>\n",
                                      "const ", "return ", "value", "{props.title}", "  ", "Zürich ", "🙂 "};
  std::mt19937 rng(seed);
  std::string text;
  while (text.size() < bytes)
    text += words[rng() % std::size(words)];
  return prefix(text, bytes);
}

// The source repeated up to `bytes`, cut at a line end.
std::string sized(const std::string& source, std::size_t bytes) {
  std::string text;
  while (text.size() < bytes)
    text += source;
  const std::size_t cut = text.rfind('\n', bytes);
  text.resize(cut == std::string::npos ? bytes : cut + 1);
  return text;
}

// Replaces the word at each of `count` evenly spaced places with an
// upper-case copy, so lengths stay the same.
std::string edited(std::string text, int count) {
  for (int i = 1; i <= count; ++i) {
    std::size_t at = text.size() * static_cast<std::size_t>(i) / static_cast<std::size_t>(count + 1);
    for (std::size_t j = at; j < std::min(at + 5, text.size()); ++j)
      if (text[j] >= 'a' && text[j] <= 'z')
        text[j] = static_cast<char>(text[j] - 'a' + 'A');
  }
  return text;
}

double best_ms(int rounds, const std::function<void()>& work) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Steady::now();
    work();
    best = std::min(best, std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
  }
  return best;
}

void diff_case(const char* name, const std::string& a, const std::string& b, std::uint64_t budget, int rounds) {
  const std::u16string ua = ycrdt::utf8_to_utf16(a);
  const std::u16string ub = ycrdt::utf8_to_utf16(b);
  std::size_t ops = 0;
  const double ms = best_ms(rounds, [&] {
    myers_diff::DiffSink sink;
    myers_diff::diff(ua, ub, sink, myers_diff::Options{.max_steps = budget});
    ops = sink.ops.size();
  });
  std::printf("{\"case\":\"%s\",\"old_units\":%zu,\"new_units\":%zu,\"budget\":%llu,\"ms\":%.2f,\"ops\":%zu}\n", name,
              ua.size(), ub.size(), static_cast<unsigned long long>(budget), ms, ops);
  std::fflush(stdout);
}

void apply_case(const char* name, const std::string& a, const std::string& b, int rounds) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    ycrdt::Doc doc(ycrdt::DocOptions{.client_id = 1});
    ycrdt::TextRef text = doc.get_or_create_text("code");
    {
      auto txn = doc.write();
      text.insert(txn, 0, a);
    }
    const auto t0 = Steady::now();
    {
      auto txn = doc.write(std::string("vt-local"));
      serializer::apply_text_diff(txn, text, a, b);
    }
    best = std::min(best, std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
    auto txn = doc.read();
    if (text.get_string(txn) != b) {
      std::fprintf(stderr, "%s: the text does not read back as the new content\n", name);
      std::exit(1);
    }
  }
  std::printf("{\"case\":\"%s\",\"old_bytes\":%zu,\"new_bytes\":%zu,\"ms\":%.2f}\n", name, a.size(), b.size(), best);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  std::string text;
  std::string other;
  if (argc > 1) {
    const std::string source = fs_util::read_file_capped(argv[1], 64u << 20);
    text = sized(source, kTextBytes);
    // Unrelated: the same text with its lines in reverse order.
    std::vector<std::string> lines;
    for (std::size_t pos = 0; pos < text.size();) {
      const std::size_t end = std::min(text.find('\n', pos), text.size() - 1) + 1;
      lines.push_back(text.substr(pos, end - pos));
      pos = end;
    }
    std::reverse(lines.begin(), lines.end());
    for (const auto& line : lines)
      other += line;
  } else {
    text = generated_jsx(1, kTextBytes);
    other = generated_jsx(2, kTextBytes);
  }
  const std::string small = edited(text, 1);
  const std::string scattered = edited(text, 100);

  diff_case("identical", text, text, serializer::kMaxDiffSteps, rounds);
  diff_case("small_edit", text, small, serializer::kMaxDiffSteps, rounds);
  diff_case("scattered_edits", text, scattered, serializer::kMaxDiffSteps, rounds);
  diff_case("full_rewrite", text, other, serializer::kMaxDiffSteps, rounds);
  for (std::size_t kb : {5, 10, 20, 40}) {
    const std::string name = "unbounded_" + std::to_string(kb) + "KB";
    const std::string a = prefix(text, kb * 1024);
    const std::string b = prefix(other, kb * 1024);
    diff_case(name.c_str(), a, b, 0, rounds);
  }
  apply_case("apply_small_edit", text, small, rounds);
  apply_case("apply_scattered_edits", text, scattered, rounds);
  apply_case("apply_full_rewrite", text, other, rounds);
}
