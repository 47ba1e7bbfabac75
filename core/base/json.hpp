#pragma once
// Strict reading of outside JSON and typed field helpers.
//
// nlohmann keeps the last of two equal keys silently, accepts any depth,
// stops at a NUL byte and skips a byte-order mark; outside input gets none of
// that: duplicates, trailing text, a raw NUL anywhere, a leading byte-order
// mark and nesting deeper than `kMaxDepth` are refused. Reading is linear in
// the text's length. `Json` sorts object keys (argument objects,
// sorted records); `OrderedJson` keeps insertion order (token stores, status
// records).
//
// Field rules, shared by every record reader:
//   required   missing -> "missing field `k`", null -> type error
//   optional   missing or null -> std::nullopt
//   defaulted  missing -> the default, null -> type error

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/error.hpp"

namespace vellumtide::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

inline constexpr int kMaxDepth = 128;

// A parsed value takes far more memory than its text: `{}` is two bytes of
// text and 80 once built. The reader charges every value what it holds in
// memory as it is built (each heap block at the size malloc gives it,
// strings and vectors at their capacity, and every buffer a vector grew
// through, which malloc keeps in its heap) and refuses a text whose value
// would pass `kValueBytesPerTextByte` times the text's length plus
// `kValueBytesFloor`, or the fixed ceiling, whichever is smaller. No
// well-formed text passes the proportion (a run of empty objects, the worst,
// takes up to 43 times its length; records take 4 to 12), so it is the
// ceiling that bounds a large hostile text.
inline constexpr std::size_t kValueBytesPerTextByte = 48;
inline constexpr std::size_t kValueBytesFloor = std::size_t{1} << 20;
inline constexpr std::size_t kMaxValueBytes = std::size_t{256} << 20;

struct StrictOptions {
  // The fixed ceiling of the value budget (see kMaxValueBytes).
  std::size_t max_value_bytes = kMaxValueBytes;
  // False for texts that may hold credentials: errors then give the
  // position and the parser's reason, never a byte of the text (no
  // "last read", no key).
  bool quote_input = true;
  // Once a stop is requested the parse ends within 64 KiB of text, with
  // "parse cancelled".
  std::stop_token stop;
};

// Throws Error with the parser's reason and where it stopped ("duplicate key
// \"a\" at line 1, column 10", "nesting deeper than 128 at line 1, column
// 129", "value budget of 268435456 bytes exceeded at ...", nlohmann's syntax
// errors). Positions count bytes, and the column is that of the last byte
// read, as in nlohmann's own messages. Quoted input is cut and escaped as
// text::error_excerpt does.
Json parse_strict(std::string_view text, const StrictOptions& options = {});
OrderedJson parse_strict_ordered(std::string_view text, const StrictOptions& options = {});

// Pretty output: two-space indent, no final line break.
std::string to_pretty(const Json& value);
std::string to_pretty(const OrderedJson& value);

// One byte of a JSON string literal's body: `"` and `\` escaped, the
// two-character forms for \b \t \n \f \r, \u00xx for the other C0 controls,
// any other byte as it is. For writers that lay out JSON themselves.
void append_escaped(std::string& out, char c);

// "null", "a boolean", "a string \"x\"", "an array", ... for type errors;
// a string is quoted as text::error_excerpt quotes it.
std::string describe(const Json& value);
std::string describe(const OrderedJson& value);

// "null", "a string", "a number", ...: the type alone, for records whose
// values must never reach an error text (token stores).
std::string describe_type(const Json& value);

// Reads `value` as T: std::string, bool, double, std::int64_t, std::uint64_t
// or Json itself. Integers accept integral doubles (3.0) since other writers
// may emit them; a fraction or an out-of-range number is a type error.
template <class T>
T as(const Json& value);
template <> std::string as<std::string>(const Json& value);
template <> bool as<bool>(const Json& value);
template <> double as<double>(const Json& value);
template <> std::int64_t as<std::int64_t>(const Json& value);
template <> std::uint64_t as<std::uint64_t>(const Json& value);
template <> Json as<Json>(const Json& value);

// `as<T>` whose type errors name the JSON type only ("invalid type: a string,
// expected a boolean"), for fields that may hold secrets.
template <class T>
T as_secret(const Json& value);
template <> std::string as_secret<std::string>(const Json& value);
template <> bool as_secret<bool>(const Json& value);
template <> double as_secret<double>(const Json& value);

// JSON integers only, for numbers the writer always emits as integers
// (process ids, counters, times): 12.0, 12.5 and 1e3 are type errors, and so
// is a negative number for an unsigned Int or one past Int's range.
// Int: std::int64_t, std::uint64_t or std::uint32_t. Usable as the `read`
// of the field helpers below: `required(object, "pid", strict_integer<std::uint32_t>)`.
template <class Int>
Int strict_integer(const Json& value);
template <> std::int64_t strict_integer<std::int64_t>(const Json& value);
template <> std::uint64_t strict_integer<std::uint64_t>(const Json& value);
template <> std::uint32_t strict_integer<std::uint32_t>(const Json& value);

template <class T>
T required(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end())
    throw Error(fmt::format("missing field `{}`", key));
  try {
    return as<T>(*it);
  } catch (...) {
    with_context(fmt::format("field `{}`", key));
  }
}

template <class T>
std::optional<T> optional(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null())
    return std::nullopt;
  try {
    return as<T>(*it);
  } catch (...) {
    with_context(fmt::format("field `{}`", key));
  }
}

template <class T>
T defaulted(const Json& object, std::string_view key, T fallback) {
  auto it = object.find(key);
  if (it == object.end())
    return fallback;
  try {
    return as<T>(*it);
  } catch (...) {
    with_context(fmt::format("field `{}`", key));
  }
}

// The same three rules for fields that hold a record or a list: `read` turns
// the field's value into its type (a record reader, `as<T>`, `array_of(...)`).
template <class Read>
auto required(const Json& object, std::string_view key, Read&& read)
    -> std::invoke_result_t<Read&, const Json&> {
  auto it = object.find(key);
  if (it == object.end())
    throw Error(fmt::format("missing field `{}`", key));
  try {
    return read(*it);
  } catch (...) {
    with_context(fmt::format("field `{}`", key));
  }
}

template <class Read>
auto optional(const Json& object, std::string_view key, Read&& read)
    -> std::optional<std::invoke_result_t<Read&, const Json&>> {
  auto it = object.find(key);
  if (it == object.end() || it->is_null())
    return std::nullopt;
  try {
    return read(*it);
  } catch (...) {
    with_context(fmt::format("field `{}`", key));
  }
}

template <class Read>
auto defaulted(const Json& object, std::string_view key, Read&& read,
               std::invoke_result_t<Read&, const Json&> fallback)
    -> std::invoke_result_t<Read&, const Json&> {
  auto it = object.find(key);
  if (it == object.end())
    return fallback;
  try {
    return read(*it);
  } catch (...) {
    with_context(fmt::format("field `{}`", key));
  }
}

// Reads an array element by element; anything but an array, or one element
// that fails, fails the whole list ("element 2: missing field `_id`").
template <class Read>
auto read_array(const Json& value, Read&& read)
    -> std::vector<std::invoke_result_t<Read&, const Json&>> {
  if (!value.is_array())
    throw Error(fmt::format("invalid type: {}, expected an array", describe(value)));
  std::vector<std::invoke_result_t<Read&, const Json&>> items;
  items.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    try {
      items.push_back(read(value[i]));
    } catch (...) {
      with_context(fmt::format("element {}", i));
    }
  }
  return items;
}

// A reader of a whole array, for the field helpers above:
// `defaulted(object, "keyFiles", array_of(as<std::string>), {})`.
template <class Read>
auto array_of(Read read) {
  return [read](const Json& value) { return read_array(value, read); };
}

// Throws unless `value` is an object; `what` names the record in the error.
const Json& expect_object(const Json& value, std::string_view what);
// The same, naming the JSON type alone, for records that carry credentials.
const Json& expect_object_secret(const Json& value, std::string_view what);

}  // namespace vellumtide::json
