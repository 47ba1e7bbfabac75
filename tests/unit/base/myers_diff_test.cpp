// The Myers difference: every script rebuilds the new text, is minimal
// without a budget, and stays correct when the budget cuts the search short.

#include <random>

#include <gtest/gtest.h>

#include "core/base/myers_diff.hpp"

namespace vellumtide::myers_diff {
namespace {

// Replays a script, with pos as the read position in a. Equal copies from a and advances, Delete
// only advances, and Insert copies from b at new_start without moving pos. For "abXcd" to "abYcd",
// Equal 2 copies "ab", Delete 1 skips X, Insert 1 at 2 adds Y and Equal 2 copies "cd".
std::u16string apply(const std::u16string& a, const std::u16string& b, const DiffSink& sink) {
  std::u16string out;
  std::size_t pos = 0;
  for (const auto& op : sink.ops) {
    switch (op.kind) {
      case DiffOp::Kind::Equal:
        out += a.substr(pos, op.length);
        pos += op.length;
        break;
      case DiffOp::Kind::Delete: pos += op.length; break;
      case DiffOp::Kind::Insert: out += b.substr(op.new_start, op.length); break;
    }
  }
  // A script that forgot to delete the tail of a would still rebuild b, so the position is checked
  // too.
  EXPECT_EQ(pos, a.size());
  return out;
}

std::size_t edits(const DiffSink& sink) {
  std::size_t n = 0;
  for (const auto& op : sink.ops)
    n += op.kind == DiffOp::Kind::Equal ? 0 : op.length;
  return n;
}

// Longest common subsequence length, kept in one row: row[j] covers the part of a read so far and
// the first j units of b.
std::size_t lcs(const std::u16string& a, const std::u16string& b) {
  std::vector<std::size_t> row(b.size() + 1, 0);
  for (char16_t ca : a) {
    std::size_t diag = 0;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // Saves the old row[j] before it is overwritten, because it is the diagonal value for j + 1.
      std::size_t up = row[j];
      row[j] = ca == b[j - 1] ? diag + 1 : std::max(row[j], row[j - 1]);
      diag = up;
    }
  }
  return row[b.size()];
}

TEST(MyersDiff, SmallCases) {
  struct {
    std::u16string a, b;
    std::vector<DiffOp> want;
  } cases[] = {
      {u"", u"", {}},
      {u"abc", u"abc", {{DiffOp::Kind::Equal, 3}}},
      {u"", u"ab", {{DiffOp::Kind::Insert, 2, 0}}},
      {u"ab", u"", {{DiffOp::Kind::Delete, 2}}},
      {u"abXcd", u"abYcd",
       {{DiffOp::Kind::Equal, 2}, {DiffOp::Kind::Delete, 1}, {DiffOp::Kind::Insert, 1, 2}, {DiffOp::Kind::Equal, 2}}},
      {u"\xD83D\xDE00", u"\xD83D\xDE01", {{DiffOp::Kind::Equal, 1}, {DiffOp::Kind::Delete, 1}, {DiffOp::Kind::Insert, 1, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a.begin(), c.a.end()));
    DiffSink sink;
    // Comparison is by UTF-16 unit: the last case keeps the shared first surrogate and replaces
    // only the second.
    diff(c.a, c.b, sink);
    EXPECT_EQ(sink.ops, c.want);
  }
}

TEST(MyersDiff, RandomScriptsAreCorrectAndMinimal) {
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    // Alphabets of 2 to 6 letters repeat letters often, which gives many competing alignments.
    const int alphabet = 2 + round % 5;
    auto random_text = [&](int max_len) {
      std::u16string s(std::uniform_int_distribution<int>(0, max_len)(rng), u'a');
      for (auto& c : s)
        c = static_cast<char16_t>(u'a' + std::uniform_int_distribution<int>(0, alphabet - 1)(rng));
      return s;
    };
    const std::u16string a = random_text(40);
    const std::u16string b = round % 3 == 0 ? random_text(40) : [&] {
      std::u16string m = a;  // a few edits of a
      for (int e = std::uniform_int_distribution<int>(0, 4)(rng); e > 0; --e) {
        std::size_t at = std::uniform_int_distribution<std::size_t>(0, m.size())(rng);
        if (rng() % 2 && at < m.size())
          m.erase(at, 1 + rng() % 3);
        else
          m.insert(at, random_text(3));
      }
      return m;
    }();
    DiffSink sink;
    diff(a, b, sink);
    ASSERT_EQ(apply(a, b, sink), b) << round;
    // Units outside the common subsequence are each deleted or inserted once. For "ab" to "b" that
    // is 2 + 1 - 2 * 1 = 1 edit.
    ASSERT_EQ(edits(sink), a.size() + b.size() - 2 * lcs(a, b)) << round;
  }
}

TEST(MyersDiff, BudgetKeepsTheScriptCorrect) {
  std::mt19937 rng(11);
  std::u16string a(5000, u'a');
  std::u16string b(5000, u'a');
  for (auto& c : a)
    c = static_cast<char16_t>(u'a' + rng() % 4);
  for (auto& c : b)
    c = static_cast<char16_t>(u'a' + rng() % 4);
  DiffSink unlimited;
  diff(a, b, unlimited);
  DiffSink limited;
  diff(a, b, limited, Options{.max_steps = 1000});
  EXPECT_EQ(apply(a, b, limited), b);
  // The unlimited script is minimal, so a correct limited one can equal it but not be shorter.
  EXPECT_GE(edits(limited), edits(unlimited));
}

}  // namespace
}  // namespace vellumtide::myers_diff
