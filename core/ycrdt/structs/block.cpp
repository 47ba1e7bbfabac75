#include "core/ycrdt/structs/block.hpp"

namespace vellumtide::ycrdt {

namespace {

constexpr std::uint8_t bit_origin = 0x80;
constexpr std::uint8_t bit_right_origin = 0x40;
constexpr std::uint8_t bit_parent_sub = 0x20;

}  // namespace

void write_block(Encoder& e, const Block& b, std::uint64_t offset, bool keep_sub_flag) {
  if (b.kind == BlockKind::Gc) {
    e.write_u8(0);
    e.write_var_uint(b.length - offset);
    return;
  }
  if (b.kind == BlockKind::Skip) {
    e.write_u8(10);
    e.write_var_uint(b.length - offset);
    return;
  }
  const std::optional<ID> origin = offset > 0 ? std::optional<ID>(ID{b.id.client, b.id.clock + offset - 1}) : b.origin;
  std::uint8_t info = content_ref(b.content);
  if (origin)
    info |= bit_origin;
  if (b.right_origin)
    info |= bit_right_origin;
  if (b.parent_sub || (keep_sub_flag && b.sub_flag && (origin || b.right_origin)))
    info |= bit_parent_sub;
  e.write_u8(info);
  if (origin) {
    e.write_var_uint(origin->client);
    e.write_var_uint(origin->clock);
  }
  if (b.right_origin) {
    e.write_var_uint(b.right_origin->client);
    e.write_var_uint(b.right_origin->clock);
  }
  if (!origin && !b.right_origin) {
    if (const auto* root = std::get_if<std::string>(&b.parent)) {
      e.write_var_uint(1);
      e.write_var_string(std::string_view(*root));
    } else if (const auto* id = std::get_if<ID>(&b.parent)) {
      e.write_var_uint(0);
      e.write_var_uint(id->client);
      e.write_var_uint(id->clock);
    } else {
      throw UpdateError("item without origin has no parent");
    }
    if (b.parent_sub)
      e.write_var_string(std::string_view(*b.parent_sub));
  }
  write_content(e, b.content, offset);
}

Block split_block(Block& b, std::uint64_t offset) {
  Block right;
  right.kind = b.kind;
  right.id = ID{b.id.client, b.id.clock + offset};
  right.length = b.length - offset;
  b.length = offset;
  if (b.kind != BlockKind::Item)
    return right;
  right.origin = ID{b.id.client, b.id.clock + offset - 1};
  right.right_origin = b.right_origin;
  right.parent = b.parent;
  right.parent_sub = b.parent_sub;
  right.content = content_splice(b.content, offset);
  return right;
}

bool merge_blocks(Block& left, Block& right) {
  if (left.kind != right.kind)
    return false;
  if (left.kind != BlockKind::Item) {
    left.length += right.length;
    return true;
  }
  if (!(right.origin && *right.origin == left.last_id()) || left.right_origin != right.right_origin ||
      left.id.client != right.id.client || left.end() != right.id.clock)
    return false;
  if (!content_merge(left.content, right.content))
    return false;
  left.length += right.length;
  return true;
}

}  // namespace vellumtide::ycrdt
