#pragma once
// Ranges of deleted clocks per client, as carried at the end of every update.

#include <cstdint>
#include <span>
#include <vector>

#include "core/ycrdt/encoding.hpp"
#include "core/ycrdt/id.hpp"

namespace vellumtide::ycrdt {

// One range of one client's deleted clocks.
struct DeleteRange {
  std::uint64_t client = 0;
  std::uint64_t clock = 0;
  std::uint64_t len = 0;
  std::uint64_t end() const { return clock + len; }
  bool operator==(const DeleteRange&) const = default;
};

// The ranges of all clients in one array, grouped by client once sorted: a
// keystroke's delete set is one range, and a transaction's set keeps its
// room from one transaction to the next.
class DeleteSet {
 public:
  void add(std::uint64_t client, std::uint64_t clock, std::uint64_t len) {
    if (len > 0)
      ranges_.push_back(DeleteRange{client, clock, len});
  }
  // Sorts the ranges by client, then clock, and joins those that touch or
  // overlap.
  void sort_and_merge();
  void merge_from(const DeleteSet& other) { ranges_.insert(ranges_.end(), other.ranges_.begin(), other.ranges_.end()); }
  bool empty() const { return ranges_.empty(); }
  void reserve(std::size_t n) { ranges_.reserve(n); }
  // Forgets the ranges and keeps the room.
  void clear() { ranges_.clear(); }
  // Calls f(client, ranges) for each client, lowest first; sorted and merged
  // first, each client's ranges come in clock order.
  template <class F>
  void for_each_client(F&& f) const {
    for (std::size_t i = 0; i < ranges_.size();) {
      std::size_t j = i + 1;
      while (j < ranges_.size() && ranges_[j].client == ranges_[i].client)
        ++j;
      f(ranges_[i].client, std::span<const DeleteRange>(ranges_.data() + i, j - i));
      i = j;
    }
  }
  // Highest client first, as yjs writes it; sorted and merged first.
  void write(Encoder& e) const;
  static DeleteSet read(Decoder& d);
  bool operator==(const DeleteSet&) const = default;

 private:
  std::vector<DeleteRange> ranges_;
};

}  // namespace vellumtide::ycrdt
