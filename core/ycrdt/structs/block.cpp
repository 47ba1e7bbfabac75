#include "core/ycrdt/structs/block.hpp"

#include "core/ycrdt/structs/struct_codec.hpp"

namespace vellumtide::ycrdt {

StructFields fields_of(const Block& b, bool keep_sub_flag) {
  StructFields s;
  s.kind = b.kind;
  s.id = b.id;
  s.length = b.length;
  if (b.kind != BlockKind::Item)
    return s;
  s.origin = b.origin;
  s.right_origin = b.right_origin;
  if (const auto* root = std::get_if<std::string>(&b.parent))
    s.parent_root = root;
  else if (const auto* id = std::get_if<ID>(&b.parent))
    s.parent_item = *id;
  s.parent_sub = b.parent_sub ? &*b.parent_sub : nullptr;
  s.sub_flag = keep_sub_flag && b.sub_flag;
  s.content = &b.content;
  return s;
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
