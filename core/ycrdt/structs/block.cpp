/*
 * Cuts and joins runs of clocks, and gathers a block's fields for encoding. A split gives the
 * right half an origin at the last unit of the left, which is the link merge_blocks looks for when
 * it joins two items again.
 */
#include "core/ycrdt/structs/block.hpp"

#include "core/ycrdt/structs/struct_codec.hpp"

namespace vellumtide::ycrdt {

void Block::set_parent(ParentRef parent) {
  // The box is made by whichever setter runs first, so parent and key can be set in either order.
  if (!parent_)
    parent_ = std::make_unique<BlockParent>();
  parent_->parent = std::move(parent);
}

void Block::set_parent_sub(std::string sub) {
  if (!parent_)
    parent_ = std::make_unique<BlockParent>();
  parent_->sub = std::move(sub);
}

StructFields fields_of(const Block& b, bool keep_sub_flag) {
  StructFields s;
  s.kind = b.kind;
  s.id = b.id;
  s.length = b.length;
  if (b.kind != BlockKind::Item)
    return s;
  s.origin = b.origin;
  s.right_origin = b.right_origin;
  s.parent_root = b.parent_root();
  if (const ID* id = b.parent_item())
    s.parent_item = *id;
  s.parent_sub = b.parent_sub();
  s.sub_flag = keep_sub_flag && b.sub_flag;
  s.content = &b.content;
  return s;
}

// The offset must lie strictly inside the block. Splitting clock 10, length 5 at 2 leaves 10 to 11
// in `b` and returns clock 12, length 3, with origin clock 11.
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
  right.parent_ = b.parent_;
  right.content = content_splice(b.content, offset);
  return right;
}

bool merge_blocks(Block& left, Block& right) {
  if (left.kind != right.kind)
    return false;
  // Only the kinds are compared here, so the caller must pass ranges that adjoin.
  if (left.kind != BlockKind::Item) {
    left.length += right.length;
    return true;
  }
  if (!(right.origin && *right.origin == left.last_id()) || left.right_origin != right.right_origin ||
      left.id.client != right.id.client || left.end() != right.id.clock)
    return false;
  // Tried last, once the ids line up; the length grows only if the contents did join.
  if (!content_merge(left.content, right.content))
    return false;
  left.length += right.length;
  return true;
}

}  // namespace vellumtide::ycrdt
