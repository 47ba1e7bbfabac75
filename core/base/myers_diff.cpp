#include "core/base/myers_diff.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>

namespace vellumtide::myers_diff {

void DiffSink::equal(std::uint32_t length) {
  if (length == 0)
    return;
  if (!ops.empty() && ops.back().kind == DiffOp::Kind::Equal)
    ops.back().length += length;
  else
    ops.push_back({DiffOp::Kind::Equal, length, 0});
}

void DiffSink::remove(std::uint32_t length) {
  if (length == 0)
    return;
  if (!ops.empty() && ops.back().kind == DiffOp::Kind::Delete)
    ops.back().length += length;
  else
    ops.push_back({DiffOp::Kind::Delete, length, 0});
}

void DiffSink::insert(std::uint32_t new_start, std::uint32_t length) {
  if (length == 0)
    return;
  if (!ops.empty() && ops.back().kind == DiffOp::Kind::Insert &&
      ops.back().new_start + ops.back().length == new_start)
    ops.back().length += length;
  else
    ops.push_back({DiffOp::Kind::Insert, length, new_start});
}

namespace {

using Index = std::int64_t;

template <class Unit>
class Differ {
 public:
  // `search_units`: the units of both sequences left once their common
  // prefix and suffix are set aside; every search runs within them.
  Differ(std::span<const Unit> a, std::span<const Unit> b, std::size_t search_units, DiffSink& sink,
         Options options)
      : a_(a), b_(b), sink_(sink), budget_(options.max_steps) {
    // Two diagonal arrays of N+M+2 entries, allocated once and reused by
    // every search: the linear space of the method. Left uninitialised: a
    // search reads only entries it wrote, so a short search touches a few
    // pages of them, not all.
    forward_ = std::make_unique_for_overwrite<Index[]>(search_units + 4);
    backward_ = std::make_unique_for_overwrite<Index[]>(search_units + 4);
  }

  // Diffs a[a_lo, a_hi) against b[b_lo, b_hi).
  void run(Index a_lo, Index a_hi, Index b_lo, Index b_hi) {
    // Iterate on the right half, recurse on the left: the depth stays about
    // log2 of the difference.
    for (;;) {
      while (a_lo < a_hi && b_lo < b_hi && a_[a_lo] == b_[b_lo]) {
        ++a_lo;
        ++b_lo;
        sink_.equal(1);
      }
      Index suffix = 0;
      while (a_lo < a_hi - suffix && b_lo < b_hi - suffix && a_[a_hi - suffix - 1] == b_[b_hi - suffix - 1])
        ++suffix;
      a_hi -= suffix;
      b_hi -= suffix;
      if (a_lo == a_hi || b_lo == b_hi) {
        sink_.remove(static_cast<std::uint32_t>(a_hi - a_lo));
        sink_.insert(static_cast<std::uint32_t>(b_lo), static_cast<std::uint32_t>(b_hi - b_lo));
        sink_.equal(static_cast<std::uint32_t>(suffix));
        return;
      }
      Index x = 0;
      Index y = 0;
      if (!middle(a_lo, a_hi, b_lo, b_hi, x, y)) {
        sink_.remove(static_cast<std::uint32_t>(a_hi - a_lo));
        sink_.insert(static_cast<std::uint32_t>(b_lo), static_cast<std::uint32_t>(b_hi - b_lo));
        sink_.equal(static_cast<std::uint32_t>(suffix));
        return;
      }
      run(a_lo, x, b_lo, y);
      if (suffix == 0) {
        a_lo = x;
        b_lo = y;
        continue;
      }
      run(x, a_hi, y, b_hi);
      sink_.equal(static_cast<std::uint32_t>(suffix));
      return;
    }
  }

 private:
  static bool inside(Index x, Index k, Index n, Index m) { return x <= n && x - k <= m; }

  bool spend(Index steps) {
    if (budget_ == 0)
      return true;
    used_ += static_cast<std::uint64_t>(steps);
    return used_ <= budget_;
  }

  // Finds a point (x, y) on a shortest edit path of the two ranges, with
  // a_lo < x or b_lo < y and x < a_hi or y < b_hi, so both halves are
  // smaller. Both ranges are non-empty and differ at both ends.
  bool middle(Index a_lo, Index a_hi, Index b_lo, Index b_hi, Index& out_x, Index& out_y) {
    const Index n = a_hi - a_lo;
    const Index m = b_hi - b_lo;
    const Index delta = n - m;
    const bool odd = (delta & 1) != 0;
    const Index max_d = (n + m + 1) / 2;
    const Index offset = max_d + 1;
    // forward_[offset + k]: furthest x on diagonal k = x - y from the start;
    // backward_[offset + k]: furthest x' (counted from the end) on diagonal k.
    Index* vf = forward_.get();
    Index* vb = backward_.get();
    vf[offset + 1] = 0;
    vb[offset + 1] = 0;
    for (Index d = 0; d <= max_d; ++d) {
      if (!spend(2 * d + 2))
        return false;
      for (Index k = -d; k <= d; k += 2) {
        Index x = (k == -d || (k != d && vf[offset + k - 1] < vf[offset + k + 1])) ? vf[offset + k + 1]
                                                                                     : vf[offset + k - 1] + 1;
        Index y = x - k;
        while (x < n && y < m && a_[a_lo + x] == b_[b_lo + y]) {
          ++x;
          ++y;
        }
        vf[offset + k] = x;
        if (x > n || y > m)
          continue;  // a diagonal past the grid's edge
        // The reverse path on diagonal delta - k.
        const Index kb = delta - k;
        if (odd && kb >= -(d - 1) && kb <= d - 1 && inside(vb[offset + kb], kb, n, m) && x + vb[offset + kb] >= n) {
          out_x = a_lo + x;
          out_y = b_lo + y;
          return true;
        }
      }
      for (Index k = -d; k <= d; k += 2) {
        Index x = (k == -d || (k != d && vb[offset + k - 1] < vb[offset + k + 1])) ? vb[offset + k + 1]
                                                                                     : vb[offset + k - 1] + 1;
        Index y = x - k;
        while (x < n && y < m && a_[a_hi - x - 1] == b_[b_hi - y - 1]) {
          ++x;
          ++y;
        }
        vb[offset + k] = x;
        if (x > n || y > m)
          continue;
        const Index kf = delta - k;
        if (!odd && kf >= -d && kf <= d && inside(vf[offset + kf], kf, n, m) && vf[offset + kf] + x >= n) {
          out_x = a_lo + vf[offset + kf];
          out_y = b_lo + vf[offset + kf] - kf;
          return true;
        }
      }
    }
    return false;
  }

  std::span<const Unit> a_;
  std::span<const Unit> b_;
  DiffSink& sink_;
  std::uint64_t budget_;
  std::uint64_t used_ = 0;
  std::unique_ptr<Index[]> forward_;
  std::unique_ptr<Index[]> backward_;
};

template <class Unit>
void diff_of(std::span<const Unit> old_units, std::span<const Unit> new_units, DiffSink& sink, Options options) {
  constexpr std::size_t kMaxUnits = std::size_t{1} << 31;
  if (old_units.size() > kMaxUnits || new_units.size() > kMaxUnits)
    throw std::length_error("text too long to compare");
  // A small edit in a long text searches only around the edit: the arrays
  // are sized to what differs, not to the whole text.
  const std::size_t shorter = std::min(old_units.size(), new_units.size());
  std::size_t prefix = 0;
  while (prefix < shorter && old_units[prefix] == new_units[prefix])
    ++prefix;
  std::size_t suffix = 0;
  while (suffix < shorter - prefix &&
         old_units[old_units.size() - 1 - suffix] == new_units[new_units.size() - 1 - suffix])
    ++suffix;
  const std::size_t search_units = old_units.size() + new_units.size() - 2 * (prefix + suffix);
  Differ<Unit> differ(old_units, new_units, search_units, sink, options);
  differ.run(0, static_cast<Index>(old_units.size()), 0, static_cast<Index>(new_units.size()));
}

}  // namespace

void diff(std::span<const char16_t> old_units, std::span<const char16_t> new_units, DiffSink& sink,
          Options options) {
  diff_of(old_units, new_units, sink, options);
}

void diff(std::span<const std::uint32_t> old_symbols, std::span<const std::uint32_t> new_symbols, DiffSink& sink,
          Options options) {
  diff_of(old_symbols, new_symbols, sink, options);
}

}  // namespace vellumtide::myers_diff
