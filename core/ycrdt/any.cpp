/*
 * Reads and writes plain values in lib0's tagged binary form, and sets the key order and equality
 * they follow. Both directions recurse, with one tag byte ahead of each value's payload. A decoded
 * map is gathered as a list of entries and then built by AnyMap::from_entries, which gives the
 * order that repeated calls of set would. write_any writes entries in their stored order, so code
 * that fills `entries` directly has to keep that order itself.
 */
#include "core/ycrdt/any.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace vellumtide::ycrdt {

namespace {

// Array indices come first in JavaScript's property order.
bool is_array_index(std::string_view key, std::uint32_t& index) {
  // The largest index, 4294967294, has ten digits. The limit also keeps the sum below from
  // overflowing 64 bits.
  if (key.empty() || key.size() > 10)
    return false;
  // "0" is an index but "01" is not: a key counts only when it is spelled as the number prints.
  if (key.size() > 1 && key[0] == '0')
    return false;
  std::uint64_t n = 0;
  for (char c : key) {
    if (c < '0' || c > '9')
      return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // 4294967295 (2^32-1) is already an ordinary key. `index` is written only on success.
  if (n >= 0xffffffffull)
    return false;
  index = static_cast<std::uint32_t>(n);
  return true;
}

// A count is only checked against the bytes left: nested containers that all
// claim the rest would otherwise reserve far more than the update's size.
constexpr std::size_t initial_reserve = 1024;

// `depth` is the number of containers around the value, 0 at the top. The check comes before the
// tag is read, so a value inside 256 containers passes and one inside 257 throws.
Any read_any_at(Decoder& d, int depth) {
  if (depth > max_any_depth)
    throw DecodeError("value nested too deeply");
  const std::uint8_t tag = d.read_u8();
  switch (tag) {
    case any_tag::undefined:
      return Undefined{};
    case any_tag::null:
      return Null{};
    case any_tag::integer:
      return d.read_var_int();
    case any_tag::float32:
      return static_cast<double>(d.read_float32());
    case any_tag::float64:
      return d.read_float64();
    case any_tag::bigint:
      return BigInt{d.read_bigint64()};
    case any_tag::false_value:
      return false;
    case any_tag::true_value:
      return true;
    case any_tag::string:
      return d.read_var_string();
    case any_tag::map: {
      const std::size_t n = d.read_count();
      std::vector<std::pair<std::string, Any>> entries;
      entries.reserve(std::min<std::size_t>(n, initial_reserve));
      for (std::size_t i = 0; i < n; ++i) {
        std::string key = d.read_var_string();
        // Read the value before looking at the key: a dropped entry must still move the decoder
        // past its bytes, or the next key would be read from the middle of this one.
        Any value = read_any_at(d, depth + 1);
        // `obj.__proto__ = v` on a plain object never makes an own key.
        if (key == "__proto__")
          continue;
        entries.emplace_back(std::move(key), std::move(value));
      }
      return AnyMap::from_entries(std::move(entries));
    }
    case any_tag::array: {
      const std::size_t n = d.read_count();
      AnyArray arr;
      arr.reserve(std::min<std::size_t>(n, initial_reserve));
      for (std::size_t i = 0; i < n; ++i)
        arr.push_back(read_any_at(d, depth + 1));
      return arr;
    }
    case any_tag::bytes: {
      auto raw = d.read_var_bytes();
      return Bytes(raw.begin(), raw.end());
    }
    default:
      throw DecodeError("unknown value tag " + std::to_string(tag));
  }
}

}  // namespace

void AnyMap::set(std::string key, Any value) {
  for (auto& [k, v] : entries) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  std::uint32_t index = 0;
  if (!is_array_index(key, index)) {
    entries.emplace_back(std::move(key), std::move(value));
    return;
  }
  // Index keys form a sorted run at the front. The scan stops at the first larger index or the
  // first ordinary key, so "5" set on the keys 2, 10, a lands between 2 and 10.
  auto pos = entries.begin();
  for (; pos != entries.end(); ++pos) {
    std::uint32_t other = 0;
    if (!is_array_index(pos->first, other) || other > index)
      break;
  }
  entries.emplace(pos, std::move(key), std::move(value));
}

const Any* AnyMap::find(std::string_view key) const {
  for (const auto& [k, v] : entries)
    if (k == key)
      return &v;
  return nullptr;
}

AnyMap AnyMap::from_entries(std::vector<std::pair<std::string, Any>> entries) {
  AnyMap out;
  // Key -> index of its first entry; the views point into `entries`, which
  // does not grow from here on.
  std::unordered_map<std::string_view, std::size_t> first;
  first.reserve(entries.size());
  std::vector<std::pair<std::uint32_t, std::size_t>> index_keys;  // array index, entry
  std::vector<std::size_t> other_keys;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // For b:1, a:2, b:3 the third entry finds b already at position 0 and replaces its value,
    // giving b:3, a:2.
    auto [it, fresh] = first.try_emplace(std::string_view(entries[i].first), i);
    if (!fresh) {
      entries[it->second].second = std::move(entries[i].second);  // the later value, the first place
      continue;
    }
    if (std::uint32_t index = 0; is_array_index(entries[i].first, index))
      index_keys.emplace_back(index, i);
    else
      other_keys.push_back(i);
  }
  // No two indices are equal here: repeated keys are gone, and without leading zeros each number
  // has one spelling.
  std::sort(index_keys.begin(), index_keys.end());
  out.entries.reserve(index_keys.size() + other_keys.size());
  // Moving a key out can invalidate the view of it in `first`, so the moves wait until the last
  // look-up is done.
  for (const auto& [index, i] : index_keys)
    out.entries.push_back(std::move(entries[i]));
  for (std::size_t i : other_keys)
    out.entries.push_back(std::move(entries[i]));
  return out;
}

// Order does not count: {a:1, b:2} equals {b:2, a:1}. With equal sizes and no repeated keys,
// finding each entry of one map in the other is enough.
bool AnyMap::operator==(const AnyMap& o) const {
  if (entries.size() != o.entries.size())
    return false;
  std::unordered_map<std::string_view, const Any*> others;
  others.reserve(o.entries.size());
  for (const auto& [k, v] : o.entries)
    others.emplace(k, &v);
  for (const auto& [k, v] : entries) {
    auto it = others.find(k);
    if (it == others.end() || !(*it->second == v))
      return false;
  }
  return true;
}

bool Any::operator==(const Any& o) const {
  if (value.index() != o.value.index())
    return false;
  if (is<double>()) {
    const double a = as<double>(), b = o.as<double>();
    // Unlike the built-in ==, NaN equals NaN, and 0 differs from -0. Numbers inside arrays and
    // maps follow the same rule, as their items are compared through this operator.
    return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b));
  }
  return value == o.value;
}

void write_any(Encoder& e, const Any& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Undefined>) {
          e.write_u8(any_tag::undefined);
        } else if constexpr (std::is_same_v<T, Null>) {
          e.write_u8(any_tag::null);
        } else if constexpr (std::is_same_v<T, bool>) {
          e.write_u8(v ? any_tag::true_value : any_tag::false_value);
        } else if constexpr (std::is_same_v<T, double>) {
          // 2147483647 goes out as an integer, 2147483648 and 0.5 as float32, and 0.1 as float64,
          // since narrowing it would change it. NaN fails both comparisons and takes float64.
          if (std::isfinite(v) && std::trunc(v) == v && std::fabs(v) <= 2147483647.0) {
            e.write_u8(any_tag::integer);
            e.write_var_int(v);
          } else if (static_cast<double>(static_cast<float>(v)) == v) {
            e.write_u8(any_tag::float32);
            e.write_float32(static_cast<float>(v));
          } else {
            e.write_u8(any_tag::float64);
            e.write_float64(v);
          }
        } else if constexpr (std::is_same_v<T, BigInt>) {
          e.write_u8(any_tag::bigint);
          e.write_bigint64(v.value);
        } else if constexpr (std::is_same_v<T, std::string>) {
          e.write_u8(any_tag::string);
          e.write_var_string(std::string_view(v));
        } else if constexpr (std::is_same_v<T, Bytes>) {
          e.write_u8(any_tag::bytes);
          e.write_var_bytes(v);
        } else if constexpr (std::is_same_v<T, AnyArray>) {
          e.write_u8(any_tag::array);
          e.write_var_uint(v.size());
          for (const auto& item : v)
            write_any(e, item);
        } else {
          e.write_u8(any_tag::map);
          e.write_var_uint(v.entries.size());
          for (const auto& [k, item] : v.entries) {
            e.write_var_string(std::string_view(k));
            write_any(e, item);
          }
        }
      },
      value.value);
}

// Consumes exactly one value; bytes after it stay in the decoder for the caller.
Any read_any(Decoder& decoder) { return read_any_at(decoder, 0); }

}  // namespace vellumtide::ycrdt
