/*
 * Turns the text of a YAML plain scalar into a typed value, and prints strings and floats as
 * readable text. Two rule sets share one path in resolve_untagged, which tries null, boolean,
 * integer and float in that order and otherwise falls back to a string; resolve_plain and
 * resolve_core differ in how they read integers and leading zeros. Integers are parsed as 128-bit
 * magnitudes first and narrowed to 64 bits afterwards, so a value that is too large can still be
 * recognised as an integer. The manifest writer calls resolve_plain to decide which values need
 * quotes, so a change to the accepted forms also changes what it quotes.
 */
#include "core/manifest/manifest_scalars.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace vellumtide::live_source::manifest {

namespace {

__extension__ typedef unsigned __int128 U128;

std::string u128_to_string(U128 value) {
  // The loop below emits nothing for zero, so zero needs its own answer.
  if (value == 0)
    return "0";
  std::string digits;
  while (value != 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

}  // namespace

namespace {
constexpr std::size_t kQuotedChars = 200;
}  // namespace

// Counts characters, not bytes: UTF-8 continuation bytes (10xxxxxx) are skipped by the counter, so
// the cut never lands inside a multi-byte character. A text of exactly 200 characters is shown
// whole; the ellipsis appears when a 201st begins.
std::string quote(std::string_view text) {
  std::string out = "\"";
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) != 0x80 && chars++ == kQuotedChars) {
      out += "…";  // a whole file read as one string is not repeated back
      break;
    }
    // Each `continue` here moves the outer loop to the next byte; only `default` falls through to
    // the control character checks.
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));  // C1 control
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out += '"';
  return out;
}

std::string format_float(double value) {
  if (std::isnan(value))
    return "NaN";
  if (std::isinf(value))
    return value > 0 ? "inf" : "-inf";
  // Fixed notation alone is not shortest: 1e23 would print its exact binary
  // value 99999999999999991611392. Take the shortest digits from the
  // scientific form and lay them out without the exponent.
  char buffer[64];
  // Without a precision argument to_chars gives the shortest digits that read back as the same
  // double, as in "2.5e-04".
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view sci(buffer, ec == std::errc{} ? static_cast<std::size_t>(end - buffer) : 0);
  const std::size_t e = sci.find('e');
  if (e == std::string_view::npos)
    return "0.0";
  std::string_view mantissa = sci.substr(0, e);
  std::string out;
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.')
      digits += c;
  }
  int exponent = 0;
  // from_chars takes a minus sign but refuses a plus, so the "+" of "e+23" is stepped over first.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  // The decimal point stands after `point` digits of `digits`.
  const int point = exponent + 1;
  // Three layouts, by where the point falls. 2.5e-04 has digits "25" and point -3, giving "0." +
  // "000" + "25" = 0.00025. 1e+23 has digits "1" and point 24, giving 1, then 23 zeros, then ".0".
  // 1.25e+01 has digits "125" and point 2, giving 12.5. The result always holds a decimal point,
  // so a whole float does not look like an integer.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

bool is_null_word(std::string_view text) {
  return text == "~" || text == "null" || text == "Null" || text == "NULL";
}

bool is_null_form(std::string_view text) { return text.empty() || is_null_word(text); }

// Only these three spellings of each word count; "tRUE", "yes" and "on" give no value.
std::optional<bool> parse_bool(std::string_view text) {
  if (text == "true" || text == "True" || text == "TRUE")
    return true;
  if (text == "false" || text == "False" || text == "FALSE")
    return false;
  return std::nullopt;
}

namespace {

bool starts_with_sign(std::string_view text) {
  return !text.empty() && (text.front() == '+' || text.front() == '-');
}

// "007", "-01": digits with a leading zero are a string, not a number.
bool leading_zero_digits(std::string_view text) {
  if (starts_with_sign(text))
    text.remove_prefix(1);
  // A lone "0" is a number, hence the size check. "0.5" and "0x1F" do not match either, since
  // every character after the zero must be a digit.
  return text.size() > 1 && text.front() == '0' &&
         std::all_of(text.begin() + 1, text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Returns the value only if every character is a digit of the base and the total fits in 128 bits;
// an empty text gives nothing, so a bare "0x" is not a number.
std::optional<U128> parse_digits(std::string_view digits, unsigned base) {
  if (digits.empty())
    return std::nullopt;
  const U128 max = ~U128{0};
  U128 value = 0;
  for (char c : digits) {
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'z')
      digit = static_cast<unsigned>(c - 'a') + 10;
    else if (c >= 'A' && c <= 'Z')
      digit = static_cast<unsigned>(c - 'A') + 10;
    else
      return std::nullopt;
    // Tests the bound before multiplying, because unsigned arithmetic would wrap silently: value *
    // base + digit fits exactly when value <= (max - digit) / base.
    if (digit >= base || value > (max - digit) / base)
      return std::nullopt;
    value = value * base + digit;
  }
  return value;
}

struct Radix {
  std::string_view prefix;
  unsigned base;
};
constexpr Radix kRadixes[] = {{"0x", 16}, {"0o", 8}, {"0b", 2}};

// The non-negative integer forms: "+5", "0x1F", "+0b101", "42".
std::optional<U128> parse_unsigned(std::string_view text) {
  std::string_view rest = text;
  if (!rest.empty() && rest.front() == '+') {
    rest.remove_prefix(1);
    // Only one sign is allowed, so "+-5" and "++5" are refused.
    if (starts_with_sign(rest))
      return std::nullopt;
  }
  for (const Radix& radix : kRadixes) {
    if (!rest.starts_with(radix.prefix))
      continue;
    std::string_view digits = rest.substr(radix.prefix.size());
    if (starts_with_sign(digits))
      return std::nullopt;
    // A failed prefix form drops through to the decimal attempt, which refuses it too, because
    // "x", "o" and "b" are not decimal digits.
    if (auto value = parse_digits(digits, radix.base))
      return value;
  }
  if (starts_with_sign(rest) || leading_zero_digits(text))
    return std::nullopt;
  return parse_digits(rest, 10);
}

// The negative forms "-0x1F", "-12"; returns the magnitude.
std::optional<U128> parse_negative(std::string_view text) {
  for (const Radix& radix : kRadixes) {
    std::string prefix = "-" + std::string(radix.prefix);
    if (!text.starts_with(prefix))
      continue;
    if (auto value = parse_digits(text.substr(prefix.size()), radix.base))
      return value;
  }
  if (leading_zero_digits(text) || text.empty() || text.front() != '-')
    return std::nullopt;
  return parse_digits(text.substr(1), 10);
}

// A decimal floating-point text: sign, digits, optional fraction, optional
// exponent. No words (inf, nan) and no hexadecimal.
bool is_decimal_float(std::string_view t) {
  std::size_t i = 0;
  const auto digits = [&] {
    std::size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9')
      ++i;
    return i - start;
  };
  if (i < t.size() && (t[i] == '+' || t[i] == '-'))
    ++i;
  // Digits on both sides of the point are added up, so "5." and ".5" pass while "." alone does
  // not.
  std::size_t mantissa = digits();
  if (i < t.size() && t[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0)
    return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-'))
      ++i;
    if (digits() == 0)
      return false;
  }
  return i == t.size();
}

}  // namespace

std::optional<double> parse_float(std::string_view text) {
  std::string_view unsigned_text = text;
  // from_chars refuses a leading plus, so it is removed here, and a second sign after it is
  // rejected.
  if (!text.empty() && text.front() == '+') {
    unsigned_text.remove_prefix(1);
    if (starts_with_sign(unsigned_text))
      return std::nullopt;
  }
  if (unsigned_text == ".inf" || unsigned_text == ".Inf" || unsigned_text == ".INF")
    return std::numeric_limits<double>::infinity();
  if (text == "-.inf" || text == "-.Inf" || text == "-.INF")
    return -std::numeric_limits<double>::infinity();
  if (text == ".nan" || text == ".NaN" || text == ".NAN")
    return std::numeric_limits<double>::quiet_NaN();
  if (!is_decimal_float(unsigned_text))
    return std::nullopt;
  double value = 0;
  auto [end, ec] =
      std::from_chars(unsigned_text.data(), unsigned_text.data() + unsigned_text.size(), value);
  // from_chars leaves the value untouched when out of range, so strtod, which needs a terminated
  // copy, decides: "1e400" becomes infinite and is refused below, "1e-400" becomes zero and is
  // kept.
  if (ec == std::errc::result_out_of_range) {
    // Tells overflow (not a float) from underflow (zero).
    std::string copy(unsigned_text);
    value = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc{} || end != unsigned_text.data() + unsigned_text.size()) {
    return std::nullopt;
  }
  if (!std::isfinite(value))
    return std::nullopt;
  return value;
}

// Tries the narrowest fit first: unsigned 64-bit, signed 64-bit, then Big, which carries only a
// description. "18446744073709551616" is one past the unsigned range and becomes Big. Beyond 128
// bits there is no result, and resolve_untagged goes on to try a float.
std::optional<Resolved> resolve_int(std::string_view text) {
  Resolved r;
  const std::optional<U128> positive = parse_unsigned(text);
  if (positive && *positive <= std::numeric_limits<std::uint64_t>::max()) {
    r.kind = Resolved::Kind::UInt;
    r.uint = static_cast<std::uint64_t>(*positive);
    return r;
  }
  const std::optional<U128> negative = parse_negative(text);
  const U128 i64_magnitude = U128{1} << 63;
  if (negative && *negative <= i64_magnitude) {
    if (*negative == 0) {
      r.kind = Resolved::Kind::UInt;  // "-0" is zero
      return r;
    }
    r.kind = Resolved::Kind::Int;
    // A magnitude of 2^63 has no positive int64 counterpart to negate, so the minimum is returned
    // directly.
    r.sint = *negative == i64_magnitude ? std::numeric_limits<std::int64_t>::min()
                                        : -static_cast<std::int64_t>(*negative);
    return r;
  }
  if (positive) {
    r.kind = Resolved::Kind::Big;
    r.big = "integer `" + u128_to_string(*positive) + "` as u128";
    return r;
  }
  if (negative && *negative <= (U128{1} << 127)) {
    r.kind = Resolved::Kind::Big;
    r.big = "integer `-" + u128_to_string(*negative) + "` as i128";
    return r;
  }
  return std::nullopt;
}

namespace {

bool all_in(std::string_view text, std::string_view accepted) {
  return !text.empty() && text.find_first_not_of(accepted) == std::string_view::npos;
}

// Stricter on prefixes than resolve_int: "0b101" and "+0x1F" are not integers here, while "007" is
// 7. A prefixed number too large for 64 bits becomes Big, but a decimal one gives no result and
// ends up a float.
std::optional<Resolved> resolve_core_int(std::string_view text) {
  Resolved r;
  for (const Radix& radix : kRadixes) {
    if (radix.base == 2 || !text.starts_with(radix.prefix))
      continue;
    const std::string_view digits = text.substr(radix.prefix.size());
    if (!all_in(digits, radix.base == 8 ? "01234567" : "0123456789abcdefABCDEF"))
      return std::nullopt;
    const std::optional<U128> value = parse_digits(digits, radix.base);
    // The digits were already checked against the base, so a missing value can only mean overflow
    // past 128 bits.
    if (!value || *value > std::numeric_limits<std::uint64_t>::max()) {
      r.kind = Resolved::Kind::Big;
      r.big = fmt::format("integer `{}`", text);
      return r;
    }
    r.kind = Resolved::Kind::UInt;
    r.uint = static_cast<std::uint64_t>(*value);
    return r;
  }
  const bool negative = text.starts_with('-');
  const std::string_view digits = starts_with_sign(text) ? text.substr(1) : text;
  if (!all_in(digits, "0123456789"))
    return std::nullopt;
  const std::optional<U128> value = parse_digits(digits, 10);
  const U128 i64_magnitude = U128{1} << 63;
  if (!value || (negative ? *value > i64_magnitude : *value > std::numeric_limits<std::uint64_t>::max()))
    return std::nullopt;  // read as a float
  if (!negative || *value == 0) {
    r.kind = Resolved::Kind::UInt;
    r.uint = static_cast<std::uint64_t>(*value);
  } else {
    r.kind = Resolved::Kind::Int;
    r.sint = *value == i64_magnitude ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(*value);
  }
  return r;
}

// The plain forms by one rule set or the other: null, boolean, integer,
// float, else a string.
Resolved resolve_untagged(std::string_view text, bool core) {
  Resolved r;
  if (is_null_form(text)) {
    r.kind = Resolved::Kind::Null;
    return r;
  }
  if (auto boolean = parse_bool(text)) {
    r.kind = Resolved::Kind::Bool;
    r.boolean = *boolean;
    return r;
  }
  if (auto integer = core ? resolve_core_int(text) : resolve_int(text))
    return *integer;
  // parse_float would accept "007" as 7, so outside the core rules the leading-zero check keeps
  // such text a string. "00.5" is not digits only and still becomes a float.
  if (core || !leading_zero_digits(text)) {
    if (auto real = parse_float(text)) {
      r.kind = Resolved::Kind::Float;
      r.real = *real;
    }
  }
  return r;
}

}  // namespace

Resolved resolve_plain(std::string_view text) { return resolve_untagged(text, false); }

Resolved resolve_core(std::string_view text) { return resolve_untagged(text, true); }

// Big counts as well: it is an integer by form, though its value does not fit in 64 bits.
bool is_integer(Resolved::Kind kind) {
  return kind == Resolved::Kind::UInt || kind == Resolved::Kind::Int || kind == Resolved::Kind::Big;
}

}  // namespace vellumtide::live_source::manifest
