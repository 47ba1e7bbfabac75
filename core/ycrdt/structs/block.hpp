#pragma once
// A struct as it appears in an update, before any document has seen it:
// an item with its origins and parent reference, a GC range, or a Skip (a
// gap in a merged update).

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "core/ycrdt/id.hpp"
#include "core/ycrdt/structs/boxed.hpp"
#include "core/ycrdt/structs/content.hpp"

namespace vellumtide::ycrdt {

struct StructFields;

enum class BlockKind : std::uint8_t { Gc, Skip, Item };

// Where an item goes when it has no origins: a root type by name or the
// type held by another item.
using ParentRef = std::variant<std::monostate, std::string, ID>;

// Where an item without origins names its parent, and the key of a map
// entry: only the first item of a type and map entries carry them.
struct BlockParent {
  ParentRef parent;
  std::optional<std::string> sub;
};

struct Block {
  Block() noexcept {}  // NOLINT(modernize-use-equals-default): see Item()

  ID id;
  std::uint64_t length = 0;
  OptionalId origin;
  OptionalId right_origin;
  // The flags below sit in the content's tail padding.
  [[no_unique_address]] Content content;
  BlockKind kind = BlockKind::Item;
  // Info bit "has parent sub" on an item with origins, where no key follows.
  // yjs sets it on items it wrote from a document; kept to re-encode exactly.
  bool sub_flag = false;

  // The parent an item without origins names, if any.
  const std::string* parent_root() const { return parent_ ? std::get_if<std::string>(&parent_->parent) : nullptr; }
  const ID* parent_item() const { return parent_ ? std::get_if<ID>(&parent_->parent) : nullptr; }
  // Its key in a map, if any.
  const std::string* parent_sub() const { return parent_ && parent_->sub ? &*parent_->sub : nullptr; }
  void set_parent(ParentRef parent);
  void set_parent_sub(std::string sub);

  std::uint64_t end() const { return id.clock + length; }
  ID last_id() const { return ID{id.client, id.clock + length - 1}; }

 private:
  friend Block split_block(Block& b, std::uint64_t offset);

  // Out of line: a large update's blocks are held by the hundred thousand
  // while it is applied, and few of them name a parent.
  Boxed<BlockParent> parent_;
};
static_assert(std::is_nothrow_move_constructible_v<Block>, "a growing list of blocks moves them");
static_assert(sizeof(Block) == 88, "a large update's structs, all held while it is applied, stay smaller than items");

// What the encoding of `b` needs (see struct_codec.hpp); `b` must outlive it.
// Without `keep_sub_flag` the parent-sub bit goes unless a key follows.
StructFields fields_of(const Block& b, bool keep_sub_flag = true);
// The block [offset, end) of `b`; `b` keeps the rest.
Block split_block(Block& b, std::uint64_t offset);
// Appends `right` to `left` when they are one run of the same kind.
bool merge_blocks(Block& left, Block& right);

}  // namespace vellumtide::ycrdt
