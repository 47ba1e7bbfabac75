/*
 * Parses JSON text into plain values and writes plain values as JSON.stringify would, with big
 * integers added as bare digits. The parser descends recursively over one view with a shared
 * cursor: value, string and number start at their token and leave the cursor just past it, and bad
 * input throws DecodeError. Strings are gathered as UTF-16 so that escaped surrogate halves can
 * join, and a lone half may be kept in a three-byte form that append_json_string turns back into
 * an escape. Numbers are written in two steps, first split into digits and exponent, then laid out
 * in plain or exponent notation.
 */
#include "core/ycrdt/any_json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace vellumtide::ycrdt {

namespace {

// UTF-16 as UTF-8, except that a lone surrogate, which has no UTF-8 form,
// keeps its code unit in the three-byte form of the surrogate range (ED A0 80
// to ED BF BF), where append_json_string finds it again.
std::string utf16_to_utf8_keeping_lone_surrogates(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  // First unit not yet copied out. Ordinary units and whole pairs just extend the run, which is
  // converted in one go at the next lone surrogate or at the end.
  std::size_t start = 0;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u < 0xD800 || u > 0xDFFF)
      continue;
    if (u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      ++i;  // a pair
      continue;
    }
    // Flush the run before the lone unit, then write the unit's own bytes: D800 gives ED A0 80.
    out += utf16_to_utf8(units.substr(start, i - start));
    out.push_back(static_cast<char>(0xE0 | (u >> 12)));
    out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    start = i + 1;
  }
  out += utf16_to_utf8(units.substr(start));
  return out;
}

// Holds a view of the text, which must outlive the parser. The cursor is not rewound, so one
// object parses one text.
class JsonParser {
 public:
  JsonParser(std::string_view text, LoneSurrogates lone) : s_(text), lone_(lone) {}

  Any parse() {
    Any v = value(0);
    skip_ws();
    // Only whitespace may follow the value: "1 2" is refused.
    if (i_ != s_.size())
      fail("trailing characters");
    return v;
  }

 private:
  [[noreturn]] void fail(const char* what) { throw DecodeError(std::string("invalid JSON: ") + what); }
  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }
  // A mismatch leaves the cursor where it was, so value() can try one literal after another.
  bool consume(std::string_view word) {
    if (s_.substr(i_, word.size()) != word)
      return false;
    i_ += word.size();
    return true;
  }
  Any value(int depth) {
    // The same limit as the binary reader's. Each level is a recursive call, so unbounded nesting
    // would exhaust the stack.
    if (depth > max_any_depth)
      fail("nested too deeply");
    skip_ws();
    if (i_ >= s_.size())
      fail("unexpected end");
    const char c = s_[i_];
    if (c == '{') {
      ++i_;
      std::vector<std::pair<std::string, Any>> entries;
      skip_ws();
      // The empty object is settled before the loop, which insists on a key each time round. That
      // is also why {"a":1,} fails: after the comma a quote must follow.
      if (i_ < s_.size() && s_[i_] == '}') {
        ++i_;
        return AnyMap{};
      }
      while (true) {
        skip_ws();
        if (i_ >= s_.size() || s_[i_] != '"')
          fail("expected key");
        std::string key = string();
        skip_ws();
        if (i_ >= s_.size() || s_[i_] != ':')
          fail("expected colon");
        ++i_;
        Any v = value(depth + 1);
        entries.emplace_back(std::move(key), std::move(v));
        skip_ws();
        if (i_ < s_.size() && s_[i_] == ',') {
          ++i_;
          continue;
        }
        if (i_ < s_.size() && s_[i_] == '}') {
          ++i_;
          // Gives the object JavaScript's key order and merges repeats: {"b":1,"2":2,"b":3}
          // becomes 2:2, b:3. A "__proto__" key is kept here, as JSON.parse does, while the binary
          // reader drops it.
          return AnyMap::from_entries(std::move(entries));
        }
        fail("expected , or }");
      }
    }
    if (c == '[') {
      ++i_;
      AnyArray arr;
      skip_ws();
      if (i_ < s_.size() && s_[i_] == ']') {
        ++i_;
        return arr;
      }
      while (true) {
        // In [1,] this call meets the closing bracket, falls through to number() and fails there.
        arr.push_back(value(depth + 1));
        skip_ws();
        if (i_ < s_.size() && s_[i_] == ',') {
          ++i_;
          continue;
        }
        if (i_ < s_.size() && s_[i_] == ']') {
          ++i_;
          return arr;
        }
        fail("expected , or ]");
      }
    }
    if (c == '"')
      return string();
    if (consume("true"))
      return true;
    if (consume("false"))
      return false;
    if (consume("null"))
      return Null{};
    // Whatever is left must be a number, so a misspelt word such as nul is reported by number() as
    // an unexpected character.
    return number();
  }
  Any number() {
    const std::size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-')
      ++i_;
    if (i_ >= s_.size() || !(s_[i_] >= '0' && s_[i_] <= '9'))
      fail("unexpected character");
    // Nothing but a fraction or exponent may follow a leading zero. 012 reads as 0, and the caller
    // then fails on the leftover 12.
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9')
        ++i_;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (i_ >= s_.size() || !(s_[i_] >= '0' && s_[i_] <= '9'))
        fail("bad number");
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9')
        ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-'))
        ++i_;
      if (i_ >= s_.size() || !(s_[i_] >= '0' && s_[i_] <= '9'))
        fail("bad number");
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9')
        ++i_;
    }
    // strtod needs a terminated string, which the view does not give. The grammar was checked
    // above, so forms strtod would also accept, such as hex or "inf", do not get this far. 1e999
    // becomes infinity, and append_json_number writes that as null.
    const std::string text(s_.substr(start, i_ - start));
    return std::strtod(text.c_str(), nullptr);
  }
  unsigned hex4() {
    // The cursor does not pass the end of the text, so the subtraction cannot wrap.
    if (s_.size() - i_ < 4)
      fail("bad escape");
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      const char h = s_[i_++];
      v <<= 4;
      if (h >= '0' && h <= '9')
        v |= static_cast<unsigned>(h - '0');
      else if (h >= 'a' && h <= 'f')
        v |= static_cast<unsigned>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F')
        v |= static_cast<unsigned>(h - 'A' + 10);
      else
        fail("bad escape");
    }
    return v;
  }
  std::string string() {
    // The caller has already seen the quote at the cursor.
    ++i_;  // opening quote
    std::u16string out;
    while (true) {
      if (i_ >= s_.size())
        fail("unterminated string");
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        break;
      }
      if (static_cast<unsigned char>(c) < 0x20)
        fail("control character in string");
      if (c != '\\') {
        // Copy a run of plain bytes at once.
        std::size_t j = i_;
        // The run stops only at ASCII bytes, so a multi-byte UTF-8 character is not split between
        // two conversions. It holds at least one byte, as the tests above ruled out the stopping
        // ones; a control byte ending it is refused on the next round.
        while (j < s_.size() && s_[j] != '"' && s_[j] != '\\' && static_cast<unsigned char>(s_[j]) >= 0x20)
          ++j;
        out += utf8_to_utf16(s_.substr(i_, j - i_));
        i_ = j;
        continue;
      }
      ++i_;
      if (i_ >= s_.size())
        fail("bad escape");
      const char e = s_[i_++];
      switch (e) {
        case '"': out.push_back(u'"'); break;
        case '\\': out.push_back(u'\\'); break;
        case '/': out.push_back(u'/'); break;
        case 'b': out.push_back(u'\b'); break;
        case 'f': out.push_back(u'\f'); break;
        case 'n': out.push_back(u'\n'); break;
        case 'r': out.push_back(u'\r'); break;
        case 't': out.push_back(u'\t'); break;
        case 'u': out.push_back(static_cast<char16_t>(hex4())); break;
        default: fail("bad escape");
      }
    }
    return lone_ == LoneSurrogates::Keep ? utf16_to_utf8_keeping_lone_surrogates(out) : utf16_to_utf8(out);
  }

  std::string_view s_;
  LoneSurrogates lone_;
  std::size_t i_ = 0;
};

}  // namespace

Any parse_json(std::string_view text, LoneSurrogates lone) { return JsonParser(text, lone).parse(); }

void append_json_string(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char ch = s[i];
    const auto c = static_cast<unsigned char>(ch);
    // ED also starts the ordinary characters U+D000 to U+D7FF, whose second byte is 80 to 9F. Only
    // a second byte of A0 to BF marks a surrogate.
    if (c == 0xED && i + 2 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0xA0 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xC0) == 0x80) {
      // A kept lone surrogate: JSON.stringify writes it as an escape.
      const unsigned unit = 0xD000u | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
                            (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4)
        out.push_back(hex[(unit >> shift) & 15]);
      i += 2;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

ShortestDecimal shortest_decimal(double finite) {
  char buf[64];  // holds every double's shortest form
  // Without a precision to_chars gives the fewest digits that read back as the same double.
  // Scientific form puts one digit before the point: 1234.5 comes as 1.2345e+03, hence digits
  // "12345" and exponent 3.
  const auto res = std::to_chars(buf, buf + sizeof buf, finite, std::chars_format::scientific);
  const char* p = buf;
  ShortestDecimal out;
  if (*p == '-') {
    out.negative = true;
    ++p;
  }
  for (; p != res.ptr && *p != 'e'; ++p)
    if (*p != '.')
      out.digits.push_back(*p);
  // from_chars does not accept a plus sign, so it is stepped over; a minus is parsed with the
  // number.
  if (p != res.ptr)
    std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), res.ptr, out.exponent);
  return out;
}

void append_plain_decimal(std::string& out, const ShortestDecimal& d) {
  if (d.negative)
    out.push_back('-');
  const int k = static_cast<int>(d.digits.size());
  const int n = d.exponent + 1;  // the decimal point goes after n digits
  // Whole numbers are padded with zeros: digits "5" with exponent 3 have n = 4 and give 5000. With
  // "12345" and the same exponent the point falls inside, giving 1234.5.
  if (k <= n) {
    out += d.digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (n > 0) {
    out.append(d.digits, 0, static_cast<std::size_t>(n));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(n));
  } else {
    // For 0.00123 the digits are "123" and the exponent is -3, so n = -2 and two zeros follow the
    // point.
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += d.digits;
  }
}

void append_exponent_decimal(std::string& out, const ShortestDecimal& d, bool plus_sign) {
  if (d.negative)
    out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1);
  }
  out.push_back('e');
  if (plus_sign && d.exponent >= 0)
    out.push_back('+');
  out += std::to_string(d.exponent);
}

void append_json_number(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  if (d == 0) {
    out += "0";  // JSON.stringify(-0) is "0"
    return;
  }
  // JavaScript's Number::toString: the shortest digits that read back, in
  // plain notation for exponents from -6 to 20, else d.ddde+n.
  const ShortestDecimal digits = shortest_decimal(d);
  // 1e20 is written out in full and 1e21 as 1e+21; at the small end 0.000001 stays plain and 1e-7
  // does not.
  if (digits.exponent >= -6 && digits.exponent <= 20)
    append_plain_decimal(out, digits);
  else
    append_exponent_decimal(out, digits, true);
}

void append_json(std::string& out, const Any& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Undefined> || std::is_same_v<T, Null>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          append_json_number(out, v);
        } else if constexpr (std::is_same_v<T, BigInt>) {
          // Written exactly, but parse_json reads it back as a double, so the type is lost and
          // large values may round.
          out += std::to_string(v.value);
        } else if constexpr (std::is_same_v<T, std::string>) {
          append_json_string(out, v);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          // Bytes become an object keyed by position, as JSON.stringify writes a Uint8Array: 07 ff
          // gives {"0":7,"1":255}.
          out.push_back('{');
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i > 0)
              out.push_back(',');
            out += '"';
            out += std::to_string(i);
            out += "\":";
            out += std::to_string(v[i]);
          }
          out.push_back('}');
        } else if constexpr (std::is_same_v<T, AnyArray>) {
          out.push_back('[');
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i > 0)
              out.push_back(',');
            append_json(out, v[i]);
          }
          out.push_back(']');
        } else {
          out.push_back('{');
          bool first = true;
          for (const auto& [k, item] : v.entries) {
            // An undefined entry vanishes with its key, whereas in an array it becomes null to
            // hold its place. `first` therefore tracks entries written, not visited: {a:
            // undefined, b: 1} gives {"b":1} without a stray comma.
            if (item.template is<Undefined>())
              continue;
            if (!first)
              out.push_back(',');
            first = false;
            append_json_string(out, k);
            out.push_back(':');
            append_json(out, item);
          }
          out.push_back('}');
        }
      },
      value.value);
}

std::string to_json(const Any& value) {
  std::string out;
  append_json(out, value);
  return out;
}

}  // namespace vellumtide::ycrdt
