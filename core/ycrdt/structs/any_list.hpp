#pragma once
// The values of an item of plain content. Nearly every such item holds one
// value (a map entry, an array element typed or received alone): a scalar
// or a short string is kept in the item itself, which spares an allocation
// and a cache miss per item; more values, or a larger one, live in a vector
// on the heap.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/ycrdt/any.hpp"
#include "core/ycrdt/encoding.hpp"

namespace vellumtide::ycrdt {

class AnyList {
 public:
  AnyList() = default;
  explicit AnyList(Any value);
  explicit AnyList(std::vector<Any> values);
  // One value as read_any reads it. A scalar goes straight inline: an
  // array's element is most often a number, and making an Any of it cost
  // more than reading it.
  static AnyList read_one(Decoder& d);
  AnyList(const AnyList& o);
  AnyList(AnyList&& o) noexcept { take(o); }
  AnyList& operator=(const AnyList& o);
  AnyList& operator=(AnyList&& o) noexcept {
    if (this != &o) {
      release();
      take(o);
    }
    return *this;
  }
  ~AnyList() { release(); }

  std::size_t size() const {
    if (is_inline())
      return 1;
    const std::vector<Any>* values = heap();
    return values != nullptr ? values->size() : 0;
  }
  bool empty() const { return size() == 0; }
  Any operator[](std::size_t i) const;
  void push_back(Any value);
  // Keeps the first `offset` values and returns the rest.
  AnyList split_off(std::size_t offset);
  void append(const AnyList& other);
  // The count of the values from `offset` on, then each, as lib0 writes them.
  void write(Encoder& e, std::size_t offset) const;

 private:
  enum Tag : std::uint8_t { kHeap = 0, kUndefined, kNull, kFalse, kTrue, kNumber, kBigInt, kString };
  static constexpr std::size_t kInlineBytes = 15;

  bool is_inline() const { return tag_ != kHeap; }
  std::vector<Any>* heap() const {
    std::vector<Any>* values = nullptr;
    std::memcpy(&values, raw_, sizeof values);
    return values;
  }
  void set_heap(std::vector<Any>* values) {
    std::memcpy(raw_, &values, sizeof values);
    tag_ = kHeap;
  }
  // Moves `o` into this list, which holds nothing.
  void take(AnyList& o) {
    std::memcpy(raw_, o.raw_, kInlineBytes);
    tag_ = o.tag_;
    o.set_heap(nullptr);
  }
  void release() {
    if (!is_inline())
      delete heap();
    set_heap(nullptr);
  }
  // Takes `value` inline if it fits, into a list that is empty.
  bool put_inline(const Any& value);
  Any inline_value() const;
  void write_inline(Encoder& e) const;
  // One value left on the heap moves inline where it fits.
  void shrink();

  alignas(8) unsigned char raw_[kInlineBytes] = {};  // the value, or the heap vector's address
  std::uint8_t tag_ = kHeap;                          // kString + the string's length for a string
};

static_assert(sizeof(AnyList) == 16, "keeps every content kind within 16 bytes");

}  // namespace vellumtide::ycrdt
