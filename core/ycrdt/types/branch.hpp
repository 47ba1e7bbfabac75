#pragma once
// The state of one shared type (root or nested): the head of its item list,
// its map entries, and its visible length.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ycrdt/structs/content.hpp"
#include "core/ycrdt/structs/item.hpp"

namespace vellumtide::ycrdt {

struct Branch {
  // Known kind; a root stays unknown until it is asked for by kind.
  std::optional<TypeRef> ref;
  std::shared_ptr<const std::string> node_name;
  Item* item = nullptr;   // the item holding this type; null for a root and once collected
  // Set when garbage collection freed the item holding this type. Handles may
  // outlive that item (yjs keeps it alive for them); writes through them still
  // name the type by this id and are deleted at once, as in yjs.
  std::optional<ID> collected_item;
  std::string root_name;  // for a root
  Item* start = nullptr;
  std::map<std::string, Item*, std::less<>> map;  // key -> the latest item of that key
  std::uint64_t length = 0;                        // visible countable length
  bool has_formatting = false;

  // Remembered positions: `item` starts after `index` visible units. Walks
  // to an offset start at the nearest one instead of at the head; local
  // edits keep them up to date, other changes drop them.
  struct Marker {
    Item* item = nullptr;
    std::uint64_t index = 0;
  };
  static constexpr std::size_t max_markers = 128;
  std::vector<Marker> markers;
  std::size_t next_marker = 0;  // the slot a new marker replaces when all are taken
  std::size_t last_marker = 0;  // the slot used last: typing stays near it
  void forget_position() { markers.clear(); }

  bool is_root() const { return item == nullptr && !collected_item; }
  // Whether the type was deleted (content written into it is deleted too).
  bool deleted() const { return collected_item.has_value() || (item != nullptr && item->deleted); }
  ID item_id() const { return collected_item ? *collected_item : item->id; }
};

}  // namespace vellumtide::ycrdt
