#pragma once
// The state of one shared type (root or nested): the head of its item list,
// its map entries, and its visible length.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ycrdt/structs/content.hpp"
#include "core/ycrdt/structs/item.hpp"
#include "core/ycrdt/types/position_index.hpp"

namespace vellumtide::ycrdt {

// The handles (ArrayRef, MapRef, TextRef) naming a branch. Copying a branch
// (the arena resetting a slot) starts the count afresh.
class HandleCount {
 public:
  HandleCount() = default;
  HandleCount(const HandleCount&) noexcept {}
  HandleCount& operator=(const HandleCount&) noexcept {
    count_.store(0, std::memory_order_relaxed);
    return *this;
  }
  void add() noexcept { count_.fetch_add(1, std::memory_order_relaxed); }
  void drop() noexcept { count_.fetch_sub(1, std::memory_order_acq_rel); }
  bool none() const noexcept { return count_.load(std::memory_order_acquire) == 0; }

 private:
  std::atomic<std::uint32_t> count_{0};
};

struct Branch {
  // Known kind; a root stays unknown until it is asked for by kind.
  std::optional<TypeRef> ref;
  std::shared_ptr<const std::string> node_name;
  Item* item = nullptr;   // the item holding this type; null for a root and once collected
  // Set when garbage collection freed the item holding this type. Handles may
  // outlive that item (yjs keeps it alive for them); writes through them still
  // name the type by this id and are deleted at once, as in yjs. The document
  // gives the branch back once no handle names it.
  std::optional<ID> collected_item;
  std::string root_name;  // for a root
  Item* start = nullptr;
  std::map<std::string, Item*, std::less<>> map;  // key -> the latest item of that key
  std::uint64_t length = 0;                        // visible countable length
  bool has_formatting = false;

  PositionIndex index;  // the list's items by visible offset, built on first use

  // The index, built now unless it is.
  const PositionIndex& positions() { return positions_to_edit(); }
  // The same for a writer, which may look up through find_near.
  PositionIndex& positions_to_edit() {
    index.build_once(start);
    return index;
  }

  HandleCount handles;
  // Items written into the type after it was collected name it as their
  // parent when they are encoded: the branch then stays with the document.
  bool holds_late_items = false;

  bool is_root() const { return item == nullptr && !collected_item; }
  // Whether the type was deleted (content written into it is deleted too).
  bool deleted() const { return collected_item.has_value() || (item != nullptr && item->deleted); }
  ID item_id() const { return collected_item ? *collected_item : item->id; }
};

}  // namespace vellumtide::ycrdt
