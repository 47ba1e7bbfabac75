#pragma once
// What a document's writers did, counted as they go. Tests tell linear work
// from quadratic by these counts, which no load on the machine moves, and the
// trace benchmark reports them per edit. Plain counters: they change only
// under the write lock, one add where the work itself reads or writes memory.

#include <cstdint>

namespace vellumtide::ycrdt {

struct WorkCounts {
  // Structs a loop stepped over: an update's blocks integrated or set aside,
  // items walked to order concurrent inserts, to delete a range or to find
  // an insert's place, and structs of the store visited to delete, collect
  // or merge.
  std::uint64_t struct_visits = 0;
  std::uint64_t splits = 0;          // items split in two
  std::uint64_t index_walks = 0;     // position lookups that went down the index from its root
  std::uint64_t delete_ranges = 0;   // delete ranges applied, collected or merged
  std::uint64_t merges = 0;          // items merged into their left neighbour
};

}  // namespace vellumtide::ycrdt
