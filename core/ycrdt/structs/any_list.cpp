/*
 * Switches a list of values between two forms, a single value packed into raw_ and a heap vector
 * the list owns, with tag_ telling which one raw_ holds. New values try put_inline first and fall
 * back to a vector, so a vector of one is normal for a value that doesn't fit. Growing past one
 * value moves the inline one to the heap, and splitting may bring the remainder back. The empty
 * list is the heap form with a null address.
 */
#include "core/ycrdt/structs/any_list.hpp"

#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

namespace vellumtide::ycrdt {

AnyList::AnyList(Any value) {
  if (!put_inline(value))
    set_heap(new std::vector<Any>{std::move(value)});
}

AnyList::AnyList(std::vector<Any> values) {
  if (values.size() == 1 && put_inline(values[0]))
    return;
  if (!values.empty())
    set_heap(new std::vector<Any>(std::move(values)));
}

// Only peeks at the tag, so that read_any in the default case still finds it; the number case
// consumes it itself, and the cases without a payload do so after the switch.
AnyList AnyList::read_one(Decoder& d) {
  AnyList list;
  switch (d.peek_u8()) {
    case any_tag::undefined:
      list.tag_ = kUndefined;
      break;
    case any_tag::null:
      list.tag_ = kNull;
      break;
    case any_tag::false_value:
      list.tag_ = kFalse;
      break;
    case any_tag::true_value:
      list.tag_ = kTrue;
      break;
    case any_tag::integer:
    case any_tag::float64: {
      const double v = d.read_u8() == any_tag::integer ? d.read_var_int() : d.read_float64();
      std::memcpy(list.raw_, &v, sizeof v);
      list.tag_ = kNumber;
      return list;
    }
    default:
      return AnyList(read_any(d));
  }
  d.read_u8();
  return list;
}

AnyList::AnyList(const AnyList& o) {
  if (o.is_inline()) {
    std::memcpy(raw_, o.raw_, kInlineBytes);
    tag_ = o.tag_;
  } else if (o.heap() != nullptr) {
    set_heap(new std::vector<Any>(*o.heap()));
  }
}

AnyList& AnyList::operator=(const AnyList& o) {
  // The copy is complete before this list lets go of its values, so a failed allocation leaves
  // them as they were.
  if (this != &o)
    *this = AnyList(o);
  return *this;
}

// Needs an empty list, since writing raw_ over a heap address would leak the vector. The length of
// a string is folded into the tag: kString is 7, so "abc" gets tag 10 and the longest, 15 bytes,
// gets 22. On false nothing has been changed.
bool AnyList::put_inline(const Any& value) {
  const Any::Value& v = value.value;
  if (std::holds_alternative<Undefined>(v)) {
    tag_ = kUndefined;
  } else if (std::holds_alternative<Null>(v)) {
    tag_ = kNull;
  } else if (const bool* b = std::get_if<bool>(&v)) {
    tag_ = *b ? kTrue : kFalse;
  } else if (const double* d = std::get_if<double>(&v)) {
    std::memcpy(raw_, d, sizeof *d);
    tag_ = kNumber;
  } else if (const BigInt* n = std::get_if<BigInt>(&v)) {
    std::memcpy(raw_, &n->value, sizeof n->value);
    tag_ = kBigInt;
  } else if (const std::string* s = std::get_if<std::string>(&v); s != nullptr && s->size() <= kInlineBytes) {
    std::memcpy(raw_, s->data(), s->size());
    tag_ = static_cast<std::uint8_t>(kString + s->size());
  } else {
    return false;
  }
  return true;
}

Any AnyList::inline_value() const {
  switch (tag_) {
    case kUndefined: return Undefined{};
    case kNull: return Null{};
    case kFalse: return false;
    case kTrue: return true;
    case kNumber: {
      double d = 0;
      std::memcpy(&d, raw_, sizeof d);
      return d;
    }
    case kBigInt: {
      std::int64_t n = 0;
      std::memcpy(&n, raw_, sizeof n);
      return BigInt{n};
    }
    default: return std::string(reinterpret_cast<const char*>(raw_), tag_ - kString);
  }
}

Any AnyList::operator[](std::size_t i) const { return is_inline() ? inline_value() : (*heap())[i]; }

void AnyList::push_back(Any value) {
  if (is_inline()) {
    auto values = std::make_unique<std::vector<Any>>();
    values->reserve(2);
    // The inline value must be read out before set_heap overwrites raw_ with the address.
    values->push_back(inline_value());
    values->push_back(std::move(value));
    set_heap(values.release());
  } else if (heap() == nullptr) {
    if (!put_inline(value))
      set_heap(new std::vector<Any>{std::move(value)});
  } else {
    heap()->push_back(std::move(value));
  }
}

AnyList AnyList::split_off(std::size_t offset) {
  if (offset >= size())
    return {};
  // An inline list has size 1, so it has returned by here: offset 0 hands over everything, a
  // larger one nothing.
  if (offset == 0)
    return std::exchange(*this, AnyList());
  // Two values or more: on the heap.
  std::vector<Any>& values = *heap();
  AnyList right(std::vector<Any>(std::make_move_iterator(values.begin() + static_cast<std::ptrdiff_t>(offset)),
                                 std::make_move_iterator(values.end())));
  values.resize(offset);
  // The right part got its compact form from the constructor; the left may be down to one value
  // too.
  shrink();
  return right;
}

void AnyList::shrink() {
  std::vector<Any>* values = heap();
  if (is_inline() || values == nullptr || values->size() != 1)
    return;
  // Packed into a separate list because raw_ here still holds the vector's address; the move
  // assignment then deletes the vector.
  AnyList one;
  if (one.put_inline(values->front()))
    *this = std::move(one);
}

void AnyList::append(const AnyList& other) {
  if (other.empty())
    return;
  // Inserting a vector's own range into itself would read through iterators that growth
  // invalidates.
  if (&other == this) {
    const AnyList copy = other;
    append(copy);
    return;
  }
  if (empty()) {
    *this = other;
    return;
  }
  if (is_inline()) {
    auto values = std::make_unique<std::vector<Any>>();
    values->reserve(1 + other.size());
    values->push_back(inline_value());
    set_heap(values.release());
  }
  std::vector<Any>& values = *heap();
  if (other.is_inline())
    values.push_back(other.inline_value());
  else
    values.insert(values.end(), other.heap()->begin(), other.heap()->end());
}

void AnyList::write_inline(Encoder& e) const {
  switch (tag_) {
    case kUndefined: e.write_u8(127); return;
    case kNull: e.write_u8(126); return;
    case kFalse: e.write_u8(121); return;
    case kTrue: e.write_u8(120); return;
    case kNumber:
    case kBigInt: write_any(e, inline_value()); return;  // no allocation for either
    default:
      e.write_u8(119);
      e.write_var_string(std::string_view(reinterpret_cast<const char*>(raw_), tag_ - kString));
  }
}

void AnyList::write(Encoder& e, std::size_t offset) const {
  const std::size_t n = size();
  // The offset must not exceed the size, or the unsigned count wraps. An inline list at offset 1
  // writes a count of 0 and no value.
  e.write_var_uint(n - offset);
  if (is_inline()) {
    if (offset == 0)
      write_inline(e);
    return;
  }
  for (std::size_t i = offset; i < n; ++i)
    write_any(e, (*heap())[i]);
}

}  // namespace vellumtide::ycrdt
