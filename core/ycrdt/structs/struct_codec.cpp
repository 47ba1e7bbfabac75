#include "core/ycrdt/structs/struct_codec.hpp"

#include "core/ycrdt/error.hpp"

namespace vellumtide::ycrdt {

namespace {

// The info byte: the content reference in the low five bits (0 a GC range,
// 10 a Skip), flags above it.
constexpr std::uint8_t ref_mask = 0x1f;
constexpr std::uint8_t ref_gc = 0;
constexpr std::uint8_t ref_skip = 10;
constexpr std::uint8_t bit_origin = 0x80;
constexpr std::uint8_t bit_right_origin = 0x40;
constexpr std::uint8_t bit_parent_sub = 0x20;

// Inlined: read twice for most structs, a call each time cost a tenth of reading one.
inline __attribute__((always_inline)) ID read_id(Decoder& d) {
  ID id;
  id.client = d.read_client();
  id.clock = d.read_var_uint();
  return id;
}

std::uint8_t* put_id(std::uint8_t* p, const ID& id) { return put_var_uint(put_var_uint(p, id.client), id.clock); }

void write_id(Encoder& e, const ID& id) { e.commit(put_id(e.room(2 * max_var_uint_bytes), id)); }

}  // namespace

void write_struct(Encoder& e, const StructFields& s, std::uint64_t offset) {
  // The info byte, the origins or a length: one capacity check for them all.
  std::uint8_t* p = e.room(1 + 4 * max_var_uint_bytes);
  if (s.kind != BlockKind::Item) {
    *p++ = s.kind == BlockKind::Gc ? ref_gc : ref_skip;
    e.commit(put_var_uint(p, s.length - offset));
    return;
  }
  // A struct cut at `offset` has the unit before the cut as its origin.
  const std::optional<ID> origin = offset > 0 ? std::optional<ID>(ID{s.id.client, s.id.clock + offset - 1}) : s.origin;
  const std::optional<ID>& right_origin = s.right_origin;
  std::uint8_t info = content_ref(*s.content);
  if (origin)
    info |= bit_origin;
  if (right_origin)
    info |= bit_right_origin;
  if (s.parent_sub != nullptr || (s.sub_flag && (origin || right_origin)))
    info |= bit_parent_sub;
  *p++ = info;
  if (origin)
    p = put_id(p, *origin);
  if (right_origin)
    p = put_id(p, *right_origin);
  e.commit(p);
  if (!origin && !right_origin) {
    if (s.parent_root != nullptr) {
      e.write_var_uint(1);
      e.write_var_string(std::string_view(*s.parent_root));
    } else if (s.parent_item) {
      e.write_var_uint(0);
      write_id(e, *s.parent_item);
    } else {
      throw UpdateError("item without origin has no parent");
    }
    if (s.parent_sub != nullptr)
      e.write_var_string(std::string_view(*s.parent_sub));
  }
  write_content(e, *s.content, offset);
}

void read_block(Decoder& d, ID id, Block& b) {
  b.id = id;
  const std::uint8_t info = d.read_u8();
  switch (info & ref_mask) {
    case ref_gc:
      b.kind = BlockKind::Gc;
      b.length = d.read_var_uint();
      break;
    case ref_skip:
      b.kind = BlockKind::Skip;
      b.length = d.read_var_uint();
      break;
    default: {
      b.kind = BlockKind::Item;
      if (info & bit_origin)
        b.origin = read_id(d);
      if (info & bit_right_origin)
        b.right_origin = read_id(d);
      if ((info & (bit_origin | bit_right_origin)) == 0) {
        if (d.read_var_uint() == 1)
          b.set_parent(d.read_var_string());
        else
          b.set_parent(read_id(d));
        if (info & bit_parent_sub)
          b.set_parent_sub(d.read_var_string());
      } else {
        b.sub_flag = (info & bit_parent_sub) != 0;
      }
      read_content(d, info & ref_mask, b.content);
      b.length = content_length(b.content);
    }
  }
  if (b.length == 0)
    throw DecodeError("struct of length 0");
  if (b.length > max_safe_integer - id.clock)
    throw DecodeError("struct clock out of range");
}

Block read_block(Decoder& d, ID id) {
  Block b;
  read_block(d, id, b);
  return b;
}

}  // namespace vellumtide::ycrdt
