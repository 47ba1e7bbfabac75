/*
 * Cleans, cuts and takes apart UTF-8 text, keeping no state between calls. Most of it rests on two
 * helpers: valid_sequence_length tells whether a well-formed character starts at an index, and
 * decode turns that character into its code point, so decode may run only after a non-zero length.
 * shown, shown_name and terminal_safe all escape through append_escaped and differ in their limit
 * and flags, while error_excerpt and debug_quoted have escape forms of their own. Functions that
 * return string views point into their argument, which must outlive the result.
 */
#include "core/base/text.hpp"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "core/base/shown.hpp"
#include "core/base/trimmed.hpp"

namespace vellumtide::text {

namespace {

// Length of the valid UTF-8 sequence at `i`, or 0 when it is invalid.
std::size_t valid_sequence_length(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  // Read without a bounds check, so `i` must lie below `s.size()`.
  const unsigned char c = byte(i);
  if (c < 0x80)
    return 1;
  std::size_t length = 0;
  // Smallest code point that needs this many bytes; a smaller result means an overlong form.
  std::uint32_t min = 0;
  std::uint32_t cp = 0;
  if ((c & 0xE0) == 0xC0) {
    length = 2, min = 0x80, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    length = 3, min = 0x800, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    length = 4, min = 0x10000, cp = c & 0x07;
  } else {
    return 0;
  }
  // Comes before the loop, which would otherwise read past the end of a sequence cut short.
  if (i + length > s.size())
    return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80)
      return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // The bit patterns alone let through forms that UTF-8 forbids. C0 80 decodes to 0, below its
  // minimum 0x80; ED A0 80 gives the surrogate 0xD800; F5 80 80 80 gives 0x140000, past the last
  // code point.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return length;
}

// At an invalid sequence: the length of its maximal subpart, the longest
// start of a well-formed sequence there (at least one byte), which one
// U+FFFD replaces (Unicode's recommended practice).
std::size_t invalid_run_length(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  std::size_t need = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed second byte
  // Some lead bytes narrow the range of the second byte: E0 and F0 raise its lower bound against
  // overlong forms, ED lowers the upper one against surrogates, and F4 lowers it against values
  // past U+10FFFF. Other lead bytes start no well-formed sequence and stand alone.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    low = c == 0xE0 ? 0xA0 : 0x80;
    high = c == 0xED ? 0x9F : 0xBF;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    low = c == 0xF0 ? 0x90 : 0x80;
    high = c == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 1;
  }
  // E0 80 stops here with 1, so the 80 becomes a second replacement; E2 82 before an "A" passes
  // and gives 2, one replacement for both bytes.
  if (i + 1 >= s.size() || byte(i + 1) < low || byte(i + 1) > high)
    return 1;
  std::size_t n = 2;
  while (n < need && i + n < s.size() && (byte(i + n) & 0xC0) == 0x80)
    ++n;
  return n;
}

// The code points with the White_Space property. The zero-width space U+200B is not one of them,
// so trimming and word splitting leave it in place.
bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// `length` must be the non-zero result of valid_sequence_length at the same `i`; nothing is
// checked again here. E2 80 A8 starts as 0x02, becomes 0x80 after the second byte and 0x2028 after
// the third.
std::uint32_t decode(std::string_view s, std::size_t i, std::size_t length) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (length == 1)
    return c;
  std::uint32_t cp = c & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < length; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

}  // namespace

// Turns each run of control characters and line or paragraph separators into one space, so
// "a\r\n\tb" becomes "a b". Ordinary spaces are copied and end a run: "a\n \nb" gets three spaces.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_run = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t n = valid_sequence_length(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      in_run = false;
      i += invalid_run_length(text, i);
      continue;
    }
    const std::uint32_t cp = decode(text, i, n);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
      if (!in_run)
        out += ' ';
      in_run = true;
    } else {
      out.append(text.substr(i, n));
      in_run = false;
    }
    i += n;
  }
  return out;
}

// `run` marks where the bytes not yet copied begin. They are appended in one piece when an invalid
// sequence turns up, and once more at the end.
std::string from_utf8_lossy(std::string_view bytes) {
  // Valid runs are copied whole: most text is ASCII, and this runs for
  // every path of a folder listing.
  std::string out;
  out.reserve(bytes.size());
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < bytes.size()) {
    // ASCII bytes skip the call to valid_sequence_length, which would return 1 for them anyway.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
    } else if (std::size_t n = valid_sequence_length(bytes, i); n != 0) {
      i += n;
    } else {
      out.append(bytes.substr(run, i - run));
      out += "\xEF\xBF\xBD";
      i += invalid_run_length(bytes, i);
      run = i;
    }
  }
  out.append(bytes.substr(run));
  return out;
}

namespace {

// Appends `value` with what could drive a terminal or break a line spelled
// out; up to `max_chars` characters. Returns how many bytes were used.
// Characters that change how the text around them reads without showing
// themselves: the bidirectional embeddings, overrides, isolates and marks,
// and the zero-width ones.
bool is_invisible_format(std::uint32_t cp) {
  return cp == 0x061C || cp == 0x200B || cp == 0x200C || cp == 0x200D || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x202A && cp <= 0x202E) || cp == 0x2060 || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
}

// Escapes up to `max_chars` characters of `value` onto `out` and returns the bytes consumed, so a
// result below value.size() tells the caller that the text was cut. `keep_line_breaks` lets line
// feeds and tabs through but still escapes carriage returns; `escape_invisible` adds the
// characters of is_invisible_format.
std::size_t append_escaped(std::string& out, std::string_view value, std::size_t max_chars, bool keep_line_breaks,
                           bool escape_invisible = false) {
  std::size_t i = 0;
  for (std::size_t chars = 0; i < value.size() && chars < max_chars; ++chars) {
    const std::size_t n = valid_sequence_length(value, i);
    if (n == 0) {
      // Invalid bytes go one at a time, unlike in from_utf8_lossy, so the value of each stays
      // visible.
      out += fmt::format("\\x{{{:x}}}", static_cast<unsigned char>(value[i]));
      ++i;
      continue;
    }
    const std::uint32_t cp = decode(value, i, n);
    if (keep_line_breaks && (cp == '\n' || cp == '\t'))
      out += static_cast<char>(cp);
    else if (cp == '\n')
      out += "\\n";
    else if (cp == '\r')
      out += "\\r";
    else if (cp == '\t')
      out += "\\t";
    else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
             (escape_invisible && is_invisible_format(cp)))
      out += fmt::format("\\u{{{:x}}}", cp);
    else
      out.append(value.substr(i, n));
    i += n;
  }
  return i;
}

// Printable ASCII, line feeds and tabs only: nothing to escape.
bool plainly_printable(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\n' && b != '\t') || b >= 0x7F)
      return false;
  }
  return true;
}

}  // namespace

// Works byte by byte without decoding, so bytes from 0x80 up are copied as they are. The length
// note for a long text goes after the closing quote, where it cannot be taken for part of the
// value.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text.substr(0, kExcerptLimit)) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
  if (text.size() > kExcerptLimit)
    out += fmt::format("... ({} bytes)", text.size());
  return out;
}

std::string shown(std::string_view value, std::size_t max_chars) {
  std::string out;
  // Fewer bytes consumed than given means the limit was hit; a value of exactly `max_chars`
  // characters gets no ellipsis.
  if (append_escaped(out, value, max_chars, false) < value.size())
    out += "…";
  return out;
}

std::string shown_name(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // A character takes at least one byte, so the byte count as limit never cuts the name.
  append_escaped(out, value, value.size(), false, true);
  return out;
}

std::string terminal_safe(std::string_view text) {
  // Text that needs no escaping is returned without decoding. A single non-ASCII byte sends the
  // whole text down the slower path, which still keeps valid printable characters.
  if (plainly_printable(text))
    return std::string(text);
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, text.size(), true);
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = valid_sequence_length(bytes, i);
    if (n == 0)
      return false;
    i += n;
  }
  return true;
}

std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = valid_sequence_length(text, i);
    if (n == 0 || !is_white_space(decode(text, i, n)))
      break;
    i += n;
  }
  return text.substr(i);
}

// Walks backwards one character at a time. A character is removed only when the bytes from `start`
// to `end` form exactly one valid white-space sequence, so invalid bytes at the end stop the
// trimming.
std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Step back over continuation bytes to the start of the last sequence.
    std::size_t start = end - 1;
    // Goes back at most to a fourth byte, the longest UTF-8 sequence. For "a" followed by a stray
    // 80 it stops at the "a", whose length 1 differs from the 2 bytes covered, and the loop ends.
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    std::size_t n = valid_sequence_length(text.substr(0, end), start);
    if (n != end - start || !is_white_space(decode(text, start, n)))
      break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::optional<std::string> trimmed_or_none(const std::optional<std::string>& value) {
  if (!value)
    return std::nullopt;
  std::string_view trimmed = trim(*value);
  if (trimmed.empty())
    return std::nullopt;
  // Copied, because `trimmed` is only a view into `value`.
  return std::string(trimmed);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string without_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // Length of the white space that starts at `i`. Inside a multi-byte character it is 0, since a
    // continuation byte starts no valid sequence, so copying single bytes below never splits off
    // part of a character.
    const std::size_t blanks = text.size() - i - trim_start(text.substr(i)).size();
    if (blanks > 0) {
      i += blanks;
      continue;
    }
    out += text[i++];
  }
  return out;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A "\r" is dropped only before a "\n": "a\r\nb\r" gives "a" and "b\r".
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos)
      break;
    start = end + 1;
  }
  return out;
}

std::vector<std::string_view> lines_with_ends(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    out.push_back(text.substr(start, next - start));
    start = next;
  }
  return out;
}

// Gives one piece more than there are separators: "a,,b" gives "a", "" and "b", and an empty text
// gives one empty piece.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
}

template <class Parts>
static std::string join_parts(const Parts& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0)
      out += separator;
    out += parts[i];
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  return join_parts(parts, separator);
}
std::string join(const std::vector<std::string_view>& parts, std::string_view separator) {
  return join_parts(parts, separator);
}

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// Leaves `out` untouched on failure. An empty text and a lone "+" fail.
bool parse_u64(std::string_view text, unsigned long long& out) {
  if (!text.empty() && text.front() == '+')
    text.remove_prefix(1);
  if (text.empty())
    return false;
  unsigned long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return false;
    unsigned digit = static_cast<unsigned>(c - '0');
    // Tests for overflow before multiplying. The maximum is 18446744073709551615, so after
    // 1844674407370955161 a digit 5 still fits, while 6 lowers the bound to 1844674407370955160
    // and fails.
    if (value > (std::numeric_limits<unsigned long long>::max() - digit) / 10)
      return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

namespace {

void append_control_escape(std::string& out, std::uint32_t cp) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (cp) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default:
      out += "\\u00";
      out += kHex[(cp >> 4) & 0xF];
      out += kHex[cp & 0xF];
  }
}

bool is_control(std::uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

}  // namespace

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f)
      return true;
    // C1 in UTF-8: "\xC2\x80" to "\xC2\x9F".
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f)
      return true;
  }
  return false;
}

std::string error_excerpt(std::string_view value, std::size_t limit) {
  std::string_view head = value;
  if (value.size() > limit) {
    std::size_t cut = limit;
    // For "aé", three bytes, and limit 2, value[2] is the second byte of "é", so the cut moves
    // back to 1 and the result is "a... (3 bytes)".
    while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80)
      --cut;  // not inside a UTF-8 sequence
    head = value.substr(0, cut);
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(head.size() + 32);
  std::size_t i = 0;
  while (i < head.size()) {
    std::size_t n = valid_sequence_length(head, i);
    if (n == 0) {
      const auto byte = static_cast<unsigned char>(head[i]);
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
      ++i;
      continue;
    }
    if (std::uint32_t cp = decode(head, i, n); is_control(cp))
      append_control_escape(out, cp);
    else
      out.append(head.substr(i, n));
    i += n;
  }
  if (head.size() < value.size())
    out += fmt::format("... ({} bytes)", value.size());
  return out;
}

}  // namespace vellumtide::text

namespace vellumtide::text {

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> out;
  text = trim_start(text);
  while (!text.empty()) {
    std::size_t i = 0;
    // A word ends where trim_start would remove something. The text was trimmed before, so a word
    // has at least one character, and invalid bytes count as part of it.
    while (i < text.size() && trim_start(text.substr(i)).size() == text.size() - i) {
      std::size_t n = valid_sequence_length(text, i);
      i += n == 0 ? 1 : n;
    }
    out.push_back(text.substr(0, i));
    text = trim_start(text.substr(i));
  }
  return out;
}

std::string capped(std::string text, std::size_t limit) {
  if (text.size() <= limit)
    return text;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
    --cut;  // not inside a character
  // Taken before resize, as the note gives the full length. The note itself comes on top of
  // `limit`.
  const std::size_t whole = text.size();
  text.resize(cut);
  return text + fmt::format("\u2026 ({} bytes)", whole);
}

}  // namespace vellumtide::text
