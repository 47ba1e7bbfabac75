#include "core/ycrdt/any.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <unordered_map>

namespace vellumtide::ycrdt {

namespace {

// Array indices come first in JavaScript's property order.
bool is_array_index(std::string_view key, std::uint32_t& index) {
  if (key.empty() || key.size() > 10)
    return false;
  if (key.size() > 1 && key[0] == '0')
    return false;
  std::uint64_t n = 0;
  for (char c : key) {
    if (c < '0' || c > '9')
      return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n >= 0xffffffffull)
    return false;
  index = static_cast<std::uint32_t>(n);
  return true;
}

constexpr int max_depth = 256;
// A count is only checked against the bytes left: nested containers that all
// claim the rest would otherwise reserve far more than the update's size.
constexpr std::size_t initial_reserve = 1024;

Any read_any_at(Decoder& d, int depth) {
  if (depth > max_depth)
    throw DecodeError("value nested too deeply");
  const std::uint8_t tag = d.read_u8();
  switch (tag) {
    case 127:
      return Undefined{};
    case 126:
      return Null{};
    case 125:
      return d.read_var_int();
    case 124:
      return static_cast<double>(d.read_float32());
    case 123:
      return d.read_float64();
    case 122:
      return BigInt{d.read_bigint64()};
    case 121:
      return false;
    case 120:
      return true;
    case 119:
      return d.read_var_string();
    case 118: {
      const std::size_t n = d.read_count();
      std::vector<std::pair<std::string, Any>> entries;
      entries.reserve(std::min<std::size_t>(n, initial_reserve));
      for (std::size_t i = 0; i < n; ++i) {
        std::string key = d.read_var_string();
        Any value = read_any_at(d, depth + 1);
        // `obj.__proto__ = v` on a plain object never makes an own key.
        if (key == "__proto__")
          continue;
        entries.emplace_back(std::move(key), std::move(value));
      }
      return AnyMap::from_entries(std::move(entries));
    }
    case 117: {
      const std::size_t n = d.read_count();
      AnyArray arr;
      arr.reserve(std::min<std::size_t>(n, initial_reserve));
      for (std::size_t i = 0; i < n; ++i)
        arr.push_back(read_any_at(d, depth + 1));
      return arr;
    }
    case 116: {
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
  std::sort(index_keys.begin(), index_keys.end());
  out.entries.reserve(index_keys.size() + other_keys.size());
  for (const auto& [index, i] : index_keys)
    out.entries.push_back(std::move(entries[i]));
  for (std::size_t i : other_keys)
    out.entries.push_back(std::move(entries[i]));
  return out;
}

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
    return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b));
  }
  return value == o.value;
}

void write_any(Encoder& e, const Any& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Undefined>) {
          e.write_u8(127);
        } else if constexpr (std::is_same_v<T, Null>) {
          e.write_u8(126);
        } else if constexpr (std::is_same_v<T, bool>) {
          e.write_u8(v ? 120 : 121);
        } else if constexpr (std::is_same_v<T, double>) {
          if (std::isfinite(v) && std::trunc(v) == v && std::fabs(v) <= 2147483647.0) {
            e.write_u8(125);
            e.write_var_int(v);
          } else if (static_cast<double>(static_cast<float>(v)) == v) {
            e.write_u8(124);
            e.write_float32(static_cast<float>(v));
          } else {
            e.write_u8(123);
            e.write_float64(v);
          }
        } else if constexpr (std::is_same_v<T, BigInt>) {
          e.write_u8(122);
          e.write_bigint64(v.value);
        } else if constexpr (std::is_same_v<T, std::string>) {
          e.write_u8(119);
          e.write_var_string(std::string_view(v));
        } else if constexpr (std::is_same_v<T, Bytes>) {
          e.write_u8(116);
          e.write_var_bytes(v);
        } else if constexpr (std::is_same_v<T, AnyArray>) {
          e.write_u8(117);
          e.write_var_uint(v.size());
          for (const auto& item : v)
            write_any(e, item);
        } else {
          e.write_u8(118);
          e.write_var_uint(v.entries.size());
          for (const auto& [k, item] : v.entries) {
            e.write_var_string(std::string_view(k));
            write_any(e, item);
          }
        }
      },
      value.value);
}

Any read_any(Decoder& decoder) { return read_any_at(decoder, 0); }

namespace {

class JsonParser {
 public:
  explicit JsonParser(std::string_view text) : s_(text) {}

  Any parse() {
    Any v = value(0);
    skip_ws();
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
  bool consume(std::string_view word) {
    if (s_.substr(i_, word.size()) != word)
      return false;
    i_ += word.size();
    return true;
  }
  Any value(int depth) {
    if (depth > max_depth)
      fail("nested too deeply");
    skip_ws();
    if (i_ >= s_.size())
      fail("unexpected end");
    const char c = s_[i_];
    if (c == '{') {
      ++i_;
      std::vector<std::pair<std::string, Any>> entries;
      skip_ws();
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
    return number();
  }
  Any number() {
    const std::size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-')
      ++i_;
    if (i_ >= s_.size() || !(s_[i_] >= '0' && s_[i_] <= '9'))
      fail("unexpected character");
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
    const std::string text(s_.substr(start, i_ - start));
    return std::strtod(text.c_str(), nullptr);
  }
  unsigned hex4() {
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
    return utf16_to_utf8(out);
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

Any parse_json(std::string_view text) { return JsonParser(text).parse(); }

void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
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
          static const char hex[] = "0123456789abcdef";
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

void append_json_number(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  if (d == 0) {
    out += "0";  // JSON.stringify(-0) is "0"
    return;
  }
  // JavaScript's Number::toString: the shortest digits that read back, then
  // plain notation for exponents from -7 to 20, else d.ddde+n.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  if (mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.')
      digits.push_back(c);
  int exp10 = 0;
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  const int k = static_cast<int>(digits.size());
  const int n = exp10 + 1;  // the decimal point goes after n digits
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, 0, static_cast<std::size_t>(n));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out += n - 1 >= 0 ? "e+" : "e-";
    out += std::to_string(n - 1 >= 0 ? n - 1 : 1 - n);
  }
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
          out += std::to_string(v.value);
        } else if constexpr (std::is_same_v<T, std::string>) {
          append_json_string(out, v);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          out.push_back('{');
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i > 0)
              out.push_back(',');
            out += "\"" + std::to_string(i) + "\":" + std::to_string(v[i]);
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
