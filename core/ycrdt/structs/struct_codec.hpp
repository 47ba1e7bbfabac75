#pragma once
// The encoding of one struct (an item, a GC range or a Skip) in a version-1
// update. A struct comes in two forms, an Item of a document and a Block of
// an update; both are written through StructFields, so the format lives here
// alone.

#include <cstdint>
#include <optional>
#include <string>

#include "core/ycrdt/encoding.hpp"
#include "core/ycrdt/id.hpp"
#include "core/ycrdt/structs/block.hpp"
#include "core/ycrdt/structs/content.hpp"

namespace vellumtide::ycrdt {

// What the encoding of a struct needs, borrowed from an item or a block.
struct StructFields {
  StructFields() noexcept {}  // NOLINT(modernize-use-equals-default): built member by member, as Item is

  BlockKind kind = BlockKind::Item;
  ID id;
  std::uint64_t length = 0;
  std::optional<ID> origin;
  std::optional<ID> right_origin;
  // The parent, written only for an item without origins: a root by name or
  // the item holding the type.
  const std::string* parent_root = nullptr;
  std::optional<ID> parent_item;
  const std::string* parent_sub = nullptr;
  // The parent-sub bit on an item with origins, where no key follows (see
  // Block::sub_flag).
  bool sub_flag = false;
  const Content* content = nullptr;
};

// Writes the struct from `offset` on (the part before it left out).
void write_struct(Encoder& e, const StructFields& s, std::uint64_t offset);
// Reads the struct that starts at `id`; throws DecodeError.
Block read_block(Decoder& d, ID id);
// The same into a default-constructed `out`, which saves moving it.
void read_block(Decoder& d, ID id, Block& out);

}  // namespace vellumtide::ycrdt
