#pragma once
// Plain values of the document model (lib0's "Any"): what map entries and
// array elements hold when they are not shared types. Numbers are doubles as
// in JavaScript; big integers are 64-bit.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/ycrdt/encoding.hpp"

namespace vellumtide::ycrdt {

struct Undefined {
  bool operator==(const Undefined&) const = default;
};
struct Null {
  bool operator==(const Null&) const = default;
};
struct BigInt {
  std::int64_t value = 0;
  bool operator==(const BigInt&) const = default;
};

struct Any;
using AnyArray = std::vector<Any>;
// Keys in JavaScript property order (see AnyMap::set), which is the order the
// encoding writes them in.
struct AnyMap {
  std::vector<std::pair<std::string, Any>> entries;

  // Sets a key as assigning to a JavaScript object does: array-index keys
  // sort first in numeric order, other keys keep their first position, and a
  // repeated key keeps its place with the later value.
  void set(std::string key, Any value);
  // The map that setting each entry in turn gives, in time linear in their
  // number (set alone is linear per key).
  static AnyMap from_entries(std::vector<std::pair<std::string, Any>> entries);
  const Any* find(std::string_view key) const;
  bool operator==(const AnyMap&) const;
};

struct Any {
  using Value = std::variant<Undefined, Null, bool, double, BigInt, std::string, Bytes, AnyArray, AnyMap>;
  Value value;

  Any() = default;
  Any(Undefined v) : value(v) {}
  Any(Null v) : value(v) {}
  Any(bool v) : value(v) {}
  Any(double v) : value(v) {}
  Any(int v) : value(static_cast<double>(v)) {}
  Any(BigInt v) : value(v) {}
  Any(std::string v) : value(std::move(v)) {}
  Any(const char* v) : value(std::string(v)) {}
  Any(Bytes v) : value(std::move(v)) {}
  Any(AnyArray v) : value(std::move(v)) {}
  Any(AnyMap v) : value(std::move(v)) {}

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T& as() const {
    return std::get<T>(value);
  }
  bool operator==(const Any& o) const;
};

// The deepest nesting of arrays and maps that the readers (binary and JSON
// text) accept.
inline constexpr int max_any_depth = 256;

// The tags of lib0's writeAny, one byte before each value.
namespace any_tag {
inline constexpr std::uint8_t undefined = 127;
inline constexpr std::uint8_t null = 126;
inline constexpr std::uint8_t integer = 125;
inline constexpr std::uint8_t float32 = 124;
inline constexpr std::uint8_t float64 = 123;
inline constexpr std::uint8_t bigint = 122;
inline constexpr std::uint8_t false_value = 121;
inline constexpr std::uint8_t true_value = 120;
inline constexpr std::uint8_t string = 119;
inline constexpr std::uint8_t map = 118;
inline constexpr std::uint8_t array = 117;
inline constexpr std::uint8_t bytes = 116;
}  // namespace any_tag

// lib0 writeAny/readAny. Doubles take the smallest exact tag: an integer of at
// most 2^31-1 in magnitude, then float32, then float64.
void write_any(Encoder& encoder, const Any& value);
Any read_any(Decoder& decoder);

}  // namespace vellumtide::ycrdt
