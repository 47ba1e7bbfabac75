#pragma once
// The state of one shared type (root or nested): the head of its item list,
// its map entries, and its visible length.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/ycrdt/structs/content.hpp"
#include "core/ycrdt/structs/item.hpp"

namespace vellumtide::ycrdt {

struct Branch {
  // Known kind; a root stays unknown until it is asked for by kind.
  std::optional<TypeRef> ref;
  std::shared_ptr<const std::string> node_name;
  Item* item = nullptr;   // the item holding this type; null for a root
  std::string root_name;  // for a root
  Item* start = nullptr;
  std::map<std::string, Item*, std::less<>> map;  // key -> the latest item of that key
  std::uint64_t length = 0;                        // visible countable length
  bool has_formatting = false;

  // One remembered position: `cache_item` starts after `cache_index` visible
  // units. Local edits of a text are mostly near the last one, so walks
  // start here instead of at the head.
  Item* cache_item = nullptr;
  std::uint64_t cache_index = 0;
  void forget_position() { cache_item = nullptr; }
};

}  // namespace vellumtide::ycrdt
