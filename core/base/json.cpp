#include "core/base/json.hpp"

#include <cmath>
#include <limits>
#include <set>
#include <vector>

namespace vellumtide::json {
namespace {

// Tracks the keys of every open object during a callback parse; nlohmann
// reports `key` events before the value, so a duplicate is caught before
// its value would silently replace the first.
class DuplicateGuard {
 public:
  template <class J>
  bool on_event(int depth, nlohmann::detail::parse_event_t event, J& parsed) {
    using nlohmann::detail::parse_event_t;
    switch (event) {
      case parse_event_t::object_start:
      case parse_event_t::array_start:
        if (depth >= kMaxDepth)
          throw Error(fmt::format("nesting deeper than {}", kMaxDepth));
        open_.emplace_back();
        open_.back().is_object = event == parse_event_t::object_start;
        break;
      case parse_event_t::object_end:
      case parse_event_t::array_end:
        open_.pop_back();
        break;
      case parse_event_t::key: {
        auto key = parsed.template get<std::string>();
        if (!open_.back().keys.insert(key).second)
          throw Error(fmt::format("duplicate key \"{}\"", key));
        break;
      }
      case parse_event_t::value:
        break;
    }
    return true;
  }

 private:
  struct Open {
    bool is_object = false;
    std::set<std::string> keys;
  };
  std::vector<Open> open_;
};

std::string strip_exception_id(const char* what) {
  // "[json.exception.parse_error.101] parse error at line 1..." -> "parse error at line 1..."
  std::string_view text = what;
  if (!text.empty() && text.front() == '[') {
    if (auto end = text.find("] "); end != std::string_view::npos)
      text.remove_prefix(end + 2);
  }
  return std::string(text);
}

template <class J>
J parse_with_guard(std::string_view text) {
  DuplicateGuard guard;
  try {
    return J::parse(
        text.begin(), text.end(),
        [&guard](int depth, nlohmann::detail::parse_event_t event, J& parsed) {
          return guard.on_event(depth, event, parsed);
        },
        /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception& e) {
    throw Error(strip_exception_id(e.what()));
  }
}

template <class J>
std::string describe_impl(const J& value) {
  switch (value.type()) {
    case J::value_t::null: return "null";
    case J::value_t::boolean: return fmt::format("boolean `{}`", value.template get<bool>());
    case J::value_t::string: return fmt::format("string \"{}\"", value.template get_ref<const std::string&>());
    case J::value_t::number_integer:
    case J::value_t::number_unsigned:
    case J::value_t::number_float: return fmt::format("number {}", value.dump());
    case J::value_t::array: return "an array";
    case J::value_t::object: return "an object";
    case J::value_t::binary: return "binary data";
    case J::value_t::discarded: return "nothing";
  }
  return "a value";
}

[[noreturn]] void type_error(const Json& value, std::string_view expected) {
  throw Error(fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

template <class Int>
Int as_integer(const Json& value, std::string_view name) {
  if (value.is_number_integer() || value.is_number_unsigned()) {
    if (value.is_number_unsigned()) {
      auto v = value.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
        type_error(value, name);
      return static_cast<Int>(v);
    }
    auto v = value.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<Int>) {
      if (v < 0)
        type_error(value, name);
    }
    return static_cast<Int>(v);
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    // 2^63 and 2^64 are exact doubles; anything at or past them overflows.
    constexpr double limit = std::is_signed_v<Int> ? 9223372036854775808.0 : 18446744073709551616.0;
    constexpr double floor = std::is_signed_v<Int> ? -9223372036854775808.0 : 0.0;
    if (std::isfinite(d) && std::trunc(d) == d && d >= floor && d < limit)
      return static_cast<Int>(d);
  }
  type_error(value, name);
}

}  // namespace

Json parse_strict(std::string_view text) { return parse_with_guard<Json>(text); }
OrderedJson parse_strict_ordered(std::string_view text) { return parse_with_guard<OrderedJson>(text); }

std::string to_pretty(const Json& value) { return value.dump(2); }
std::string to_pretty(const OrderedJson& value) { return value.dump(2); }

std::string describe(const Json& value) { return describe_impl(value); }
std::string describe(const OrderedJson& value) { return describe_impl(value); }

template <>
std::string as<std::string>(const Json& value) {
  if (!value.is_string())
    type_error(value, "a string");
  return value.get<std::string>();
}

template <>
bool as<bool>(const Json& value) {
  if (!value.is_boolean())
    type_error(value, "a boolean");
  return value.get<bool>();
}

template <>
double as<double>(const Json& value) {
  if (!value.is_number())
    type_error(value, "a number");
  return value.get<double>();
}

template <>
std::int64_t as<std::int64_t>(const Json& value) { return as_integer<std::int64_t>(value, "an integer"); }

template <>
std::uint64_t as<std::uint64_t>(const Json& value) {
  return as_integer<std::uint64_t>(value, "a non-negative integer");
}

template <>
Json as<Json>(const Json& value) { return value; }

const Json& expect_object(const Json& value, std::string_view what) {
  if (!value.is_object())
    throw Error(fmt::format("invalid type: {}, expected {}", describe(value), what));
  return value;
}

}  // namespace vellumtide::json
