#pragma once
// The items of a sequence (text or array) in list order, in a counted B-tree:
// each slot holds an item's visible length (UTF-16 units of text, elements of
// an array; zero for deleted items and formats), each inner slot the sum of
// its subtree. Finding the item at an offset, inserting after an item and
// changing an item's length cost O(log n). Runs under the document's lock;
// lookups only read, so concurrent readers may share it.
//
// Membership follows the list: an item joins the index of the item it is
// linked after, or the head of its parent's index when it starts the parent's
// list. So a walk from a branch's `start` and the index agree on every
// document, even one whose hostile update linked an item into another type's
// list.
//
// The tree is built from the list when first asked for a position, not kept
// from the start: a document that is loaded, or only takes a peer's edits,
// never needs one. Until then it holds no item and every change to it is a
// no-op.

#include <atomic>
#include <cstdint>
#include <utility>

namespace vellumtide::ycrdt {

struct Item;
struct IndexNode;

class PositionIndex {
 public:
  PositionIndex() = default;
  PositionIndex(PositionIndex&& other) noexcept;
  PositionIndex& operator=(PositionIndex&& other) noexcept;
  PositionIndex(const PositionIndex&) = delete;
  PositionIndex& operator=(const PositionIndex&) = delete;
  // Frees the nodes; the items it held are not touched (they may be gone).
  ~PositionIndex();

  // Builds the tree from the list starting at `head` unless it is built.
  // Readers sharing the document's lock may race here; one of them builds.
  void build_once(Item* head);
  bool built() const { return built_.load(std::memory_order_acquire); }

  // The lookups need the tree built.
  // The item holding visible unit `offset`, and the offset inside it; null
  // past the end.
  std::pair<Item*, std::uint64_t> find(std::uint64_t offset) const;
  // The same for a writer, under the document's write lock. A writer's
  // lookups come back to where it last edited, so the leaf of its last
  // lookup is searched first, its start kept until a count before it may
  // have changed: a keystroke then scans one leaf instead of every level.
  // Adds one to `walks` for a lookup that goes down from the root.
  std::pair<Item*, std::uint64_t> find_near(std::uint64_t offset, std::uint64_t& walks);
  // The last item in list order, visible or not.
  Item* last() const;
  // Visible units in all.
  std::uint64_t total() const { return total_; }
  // Puts `item` at the head (once built).
  void push_front(Item* item);
  // Empties the index and unlinks every item it held (they stay valid); the
  // tree is built again on its next use.
  void clear();

  // Inserts `item` right after `prev` in the index holding `prev`; nothing
  // when `prev` is in none.
  static void insert_after(Item* prev, Item* item);
  // Takes `item` out of its index (if any).
  static void remove(Item* item);
  // Re-reads the visible length of `item` after it changed.
  static void update(Item* item);

 private:
  friend struct IndexOps;
  IndexNode* root_ = nullptr;
  std::uint64_t total_ = 0;
  IndexNode* near_leaf_ = nullptr;  // of the last find_near; null once its start may have moved
  std::uint64_t near_base_ = 0;     // the visible units before it
  std::atomic<bool> built_{false};
};

}  // namespace vellumtide::ycrdt
