#pragma once
// A struct of a document: an item linked into its parent's list (or map
// entry chain), or a GC range that only keeps the clock range taken.

#include <cstdint>
#include <optional>
#include <string>

#include "core/ycrdt/id.hpp"
#include "core/ycrdt/structs/content.hpp"

namespace vellumtide::ycrdt {

struct Branch;

struct Item {
  ID id;
  std::uint64_t length = 0;
  Item* left = nullptr;
  Item* right = nullptr;
  std::optional<ID> origin;
  std::optional<ID> right_origin;
  Branch* parent = nullptr;
  const std::string* parent_sub = nullptr;  // interned by the document
  Content content;
  bool gc = false;         // a GC struct: no content, no links
  bool deleted = false;
  bool countable = false;  // fixed when created, as yjs does

  bool counted() const { return !deleted && countable; }
  ID last_id() const { return ID{id.client, id.clock + length - 1}; }
  std::uint64_t end() const { return id.clock + length; }
};

}  // namespace vellumtide::ycrdt
