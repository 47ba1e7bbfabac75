#pragma once
// The Myers difference of two sequences of 16-bit units (or of symbols), in its linear-space
// divide-and-conquer form: common prefix and suffix are trimmed first, then
// the middle of a shortest edit path splits the rest in two.
//
// Time is O((N+M)·D) for D differing units. A work budget bounds it: a part
// whose search runs past the budget is reported as deleted and inserted whole,
// so the result is always a correct edit script, only not minimal there.

#include <cstdint>
#include <span>
#include <vector>

namespace vellumtide::myers_diff {

struct DiffOp {
  enum class Kind { Equal, Delete, Insert };
  Kind kind;
  std::uint32_t length;
  std::uint32_t new_start = 0;  // Insert only: where the units start in the new sequence
  bool operator==(const DiffOp&) const = default;
};

// Collects the operations in sequence order; neighbours of one kind merge.
struct DiffSink {
  std::vector<DiffOp> ops;
  void equal(std::uint32_t length);
  void remove(std::uint32_t length);
  void insert(std::uint32_t new_start, std::uint32_t length);
};

struct Options {
  // Steps of the path search (one per diagonal probed) over the whole call;
  // 0 means no limit.
  std::uint64_t max_steps = 0;
};

// Sequences longer than 2^31 units are refused (std::length_error).
void diff(std::span<const char16_t> old_units, std::span<const char16_t> new_units, DiffSink& sink,
          Options options = {});
// The same over sequences of symbols (lines numbered by their text, say).
void diff(std::span<const std::uint32_t> old_symbols, std::span<const std::uint32_t> new_symbols, DiffSink& sink,
          Options options = {});

}  // namespace vellumtide::myers_diff
