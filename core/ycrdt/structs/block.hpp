#pragma once
// A struct as it appears in an update, before any document has seen it:
// an item with its origins and parent reference, a GC range, or a Skip (a
// gap in a merged update).

#include <optional>
#include <string>
#include <variant>

#include "core/ycrdt/id.hpp"
#include "core/ycrdt/structs/content.hpp"

namespace vellumtide::ycrdt {

struct StructFields;

enum class BlockKind : std::uint8_t { Gc, Skip, Item };

// Where an item goes when it has no origins: a root type by name or the
// type held by another item.
using ParentRef = std::variant<std::monostate, std::string, ID>;

struct Block {
  Block() noexcept {}  // NOLINT(modernize-use-equals-default): see Item()

  BlockKind kind = BlockKind::Item;
  // Info bit "has parent sub" on an item with origins, where no key follows.
  // yjs sets it on items it wrote from a document; kept to re-encode exactly.
  // (Beside `kind`, in its padding.)
  bool sub_flag = false;
  ID id;
  std::uint64_t length = 0;
  std::optional<ID> origin;
  std::optional<ID> right_origin;
  ParentRef parent;
  std::optional<std::string> parent_sub;
  Content content;

  std::uint64_t end() const { return id.clock + length; }
  ID last_id() const { return ID{id.client, id.clock + length - 1}; }
};

// What the encoding of `b` needs (see struct_codec.hpp); `b` must outlive it.
// Without `keep_sub_flag` the parent-sub bit goes unless a key follows.
StructFields fields_of(const Block& b, bool keep_sub_flag = true);
// The block [offset, end) of `b`; `b` keeps the rest.
Block split_block(Block& b, std::uint64_t offset);
// Appends `right` to `left` when they are one run of the same kind.
bool merge_blocks(Block& left, Block& right);

}  // namespace vellumtide::ycrdt
