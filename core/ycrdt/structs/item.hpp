#pragma once
// A struct of a document: an item linked into its parent's list (or map
// entry chain), or a GC range that only keeps the clock range taken; and the
// operations on items, which run under the document's lock.

#include <cstdint>
#include <optional>
#include <string>

#include "core/ycrdt/id.hpp"
#include "core/ycrdt/structs/content.hpp"

namespace vellumtide::ycrdt {

struct Branch;
struct DocState;
struct IndexNode;
struct StructFields;
struct TxnState;

struct Item {
  // Provided, so that a value-initialized item (the arena makes them so) is
  // built member by member: an implicit constructor first zeroes the whole
  // object, which compilers do with a string instruction slow to start, a
  // tenth of loading a large update between this and Block.
  Item() noexcept {}  // NOLINT(modernize-use-equals-default)

  ID id;
  std::uint64_t length = 0;
  Item* left = nullptr;
  Item* right = nullptr;
  OptionalId origin;
  OptionalId right_origin;
  Branch* parent = nullptr;

 private:
  // An item takes its key from the item it is linked after (or names it
  // when it has no neighbour), so map entries and list entries never share
  // a chain: no item needs both a key and a place in a position index.
  union {
    const std::string* key_ = nullptr;
    IndexNode* leaf_;
  };

 public:
  // The flags below sit in the content's tail padding.
  [[no_unique_address]] Content content;
  bool gc = false;         // a GC struct: no content, no links
  bool deleted = false;
  bool countable = false;  // fixed when created, as yjs does

 private:
  bool keyed_ = false;  // which of the union it holds

 public:
  // Its key when it is an entry of a map (interned by the document); set
  // before the item is linked.
  const std::string* parent_sub() const { return keyed_ ? key_ : nullptr; }
  void set_parent_sub(const std::string* key) {
    keyed_ = key != nullptr;
    key_ = key;
  }
  // Where the position index of its list holds it, if one does.
  IndexNode* index_leaf() const { return keyed_ ? nullptr : leaf_; }
  // Only for an item of a list: a map entry is never in an index.
  void set_index_leaf(IndexNode* leaf) {
    if (!keyed_)
      leaf_ = leaf;
  }

  bool counted() const { return !deleted && countable; }
  ID last_id() const { return ID{id.client, id.clock + length - 1}; }
  std::uint64_t end() const { return id.clock + length; }
};
static_assert(sizeof(Item) == 112, "an item is most of a document's memory");

// Splits `left` so that it keeps `diff` units; returns the new right part
// (not yet in the store).
Item* split_item(DocState& doc, TxnState& txn, Item* left, std::uint64_t diff);
void integrate_item(DocState& doc, TxnState& txn, Item* item, std::uint64_t offset);
void delete_item(DocState& doc, TxnState& txn, Item* item);
// Frees the content of a deleted item; inside a collected type (or with
// `parent_gcd`) the item becomes a GC struct in place.
void gc_item(DocState& doc, Item* item, bool parent_gcd);
// Turns `item` into a GC struct of the given range, dropping its content:
// the one place GC structs are made.
void make_gc(Item& item, ID id, std::uint64_t length);
Item* new_gc_item(DocState& doc, ID id, std::uint64_t length);
// Merges `right` into `left` (its left neighbour in the store) when they
// form one run.
bool merge_items(Item* left, Item* right);
// What merge_items checks first: false when the two cannot merge. Cheap, for
// walks that try many neighbours of which few merge.
inline bool may_merge(const Item& left, const Item& right) {
  if (left.gc != right.gc || left.deleted != right.deleted)
    return false;
  return left.gc || (left.right == &right && right.origin == left.last_id());
}
// What the encoding of `item` needs (see struct_codec.hpp).
StructFields fields_of(const Item& item);

}  // namespace vellumtide::ycrdt
