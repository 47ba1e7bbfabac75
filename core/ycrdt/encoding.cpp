#include "core/ycrdt/encoding.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// A shuffle compacts the bytes of text outside ASCII; the build targets
// processors without it, so it is used where the processor has it.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VELLUMTIDE_UTF8_SHUFFLE 1
#include <tmmintrin.h>
#endif

namespace vellumtide::ycrdt {

void Encoder::grow(std::size_t n) {
  constexpr std::size_t step = 16 * 1024;
  if (buf_.capacity() - len_ < n)
    buf_.reserve(std::max({buf_.capacity() * 2, len_ + n, std::size_t{64}}));  // doubles, as push_back would
  buf_.resize(std::min(buf_.capacity(), len_ + std::max(n, step)));
}

void Encoder::write_var_int(std::uint64_t magnitude, bool negative) {
  std::uint8_t* p = room(max_var_uint_bytes);
  std::uint8_t first = static_cast<std::uint8_t>(magnitude & 0x3f);
  if (negative)
    first |= 0x40;
  if (magnitude > 0x3f)
    first |= 0x80;
  *p++ = first;
  magnitude >>= 6;
  while (magnitude > 0) {
    *p++ = static_cast<std::uint8_t>((magnitude > 0x7f ? 0x80 : 0) | (magnitude & 0x7f));
    magnitude >>= 7;
  }
  commit(p);
}

void Encoder::write_var_int(double integral) {
  const bool negative = std::signbit(integral);
  write_var_int(static_cast<std::uint64_t>(std::fabs(integral)), negative);
}

namespace {

bool all_ascii(std::u16string_view s) {
  char16_t any = 0;
  for (const char16_t c : s)  // no early exit, so that it vectorises
    any |= c;
  return any < 0x80;
}

// Room put_utf8 may write past the bytes of its text (it stores blocks).
constexpr std::size_t utf8_spill = 32;

#if defined(VELLUMTIDE_UTF8_SHUFFLE)
// For four units of one to three bytes each, the shuffle that packs their
// bytes from one word each (the first in the lowest) and how many it packs,
// by the units' lengths less one, two bits each from the lowest.
struct Utf8Packing {
  alignas(16) std::uint8_t pick[256][16];
  std::uint8_t size[256];
};
constexpr Utf8Packing make_utf8_packing() {
  Utf8Packing t{};
  for (unsigned code = 0; code < 256; ++code) {
    unsigned out = 0;
    for (unsigned unit = 0; unit < 4; ++unit)
      for (unsigned b = 0; b <= ((code >> (2 * unit)) & 3); ++b)
        t.pick[code][out++] = static_cast<std::uint8_t>(4 * unit + b);
    t.size[code] = static_cast<std::uint8_t>(out);
    for (; out < 16; ++out)
      t.pick[code][out] = 0x80;
  }
  return t;
}
constexpr Utf8Packing utf8_packing = make_utf8_packing();

// Eight units' UTF-8 before packing: for each unit its first two bytes and
// a three-byte unit's third, and each unit's length less one, a byte each.
struct Utf8Block {
  __m128i first;
  __m128i third;
  std::uint64_t codes;
};

// The lanes of `u` that hold ASCII units.
__attribute__((target("ssse3"))) inline __m128i ascii_lanes(__m128i u) {
  return _mm_cmpeq_epi16(_mm_and_si128(u, _mm_set1_epi16(static_cast<short>(0xff80))), _mm_setzero_si128());
}

// The UTF-8 of the units `u`, given the unit before each (`before`) and
// after each (`next`). Every unit writes one to three bytes, without a
// branch on which: a pair's first unit writes the first two bytes of its
// four, the second unit the other two, so a pair may straddle two blocks.
__attribute__((target("ssse3"))) inline Utf8Block utf8_block(__m128i u, __m128i before, __m128i next) {
  const auto lanes = [](int v) { return _mm_set1_epi16(static_cast<short>(v)); };
  const __m128i zero = _mm_setzero_si128();
  const __m128i ten_bits = lanes(0xfc00);
  const __m128i ascii = ascii_lanes(u);
  const __m128i pair_start = _mm_and_si128(_mm_cmpeq_epi16(_mm_and_si128(u, ten_bits), lanes(0xd800)),
                                           _mm_cmpeq_epi16(_mm_and_si128(next, ten_bits), lanes(0xdc00)));
  const __m128i pair_end = _mm_and_si128(_mm_cmpeq_epi16(_mm_and_si128(u, ten_bits), lanes(0xdc00)),
                                         _mm_cmpeq_epi16(_mm_and_si128(before, ten_bits), lanes(0xd800)));
  const __m128i top5 = _mm_and_si128(u, lanes(0xf800));
  const __m128i two = _mm_andnot_si128(ascii, _mm_cmpeq_epi16(top5, zero));
  const __m128i paired = _mm_or_si128(pair_start, pair_end);
  const __m128i lone = _mm_andnot_si128(paired, _mm_cmpeq_epi16(top5, lanes(0xd800)));
  const __m128i three = _mm_cmpeq_epi16(_mm_or_si128(_mm_or_si128(ascii, two), paired), zero);
  const __m128i low6 = _mm_or_si128(_mm_and_si128(u, lanes(0x3f)), lanes(0x80));
  const __m128i c3 = _mm_or_si128(_mm_andnot_si128(lone, u), _mm_and_si128(lone, lanes(0xfffd)));
  const __m128i w2 = _mm_or_si128(_mm_or_si128(_mm_srli_epi16(u, 6), lanes(0xc0)), _mm_slli_epi16(low6, 8));
  const __m128i w3 = _mm_or_si128(
      _mm_or_si128(_mm_srli_epi16(c3, 12), lanes(0xe0)),
      _mm_slli_epi16(_mm_or_si128(_mm_and_si128(_mm_srli_epi16(c3, 6), lanes(0x3f)), lanes(0x80)), 8));
  const __m128i high = _mm_sub_epi16(u, lanes(0xd7c0));  // the code point's bits above the low ten
  const __m128i w_start = _mm_or_si128(
      _mm_or_si128(_mm_srli_epi16(high, 8), lanes(0xf0)),
      _mm_slli_epi16(_mm_or_si128(_mm_and_si128(_mm_srli_epi16(high, 2), lanes(0x3f)), lanes(0x80)), 8));
  const __m128i w_end = _mm_or_si128(
      _mm_or_si128(_mm_slli_epi16(_mm_and_si128(_mm_sub_epi16(before, lanes(0xd7c0)), lanes(3)), 4),
                   _mm_or_si128(_mm_and_si128(_mm_srli_epi16(u, 6), lanes(0xf)), lanes(0x80))),
      _mm_slli_epi16(low6, 8));
  Utf8Block out;
  out.first = _mm_or_si128(
      _mm_or_si128(_mm_and_si128(ascii, u), _mm_and_si128(two, w2)),
      _mm_or_si128(_mm_and_si128(three, w3),
                   _mm_or_si128(_mm_and_si128(pair_start, w_start), _mm_and_si128(pair_end, w_end))));
  out.third = _mm_and_si128(three, _mm_or_si128(_mm_and_si128(c3, lanes(0x3f)), lanes(0x80)));
  const __m128i one = lanes(1);
  const __m128i codes = _mm_add_epi16(_mm_andnot_si128(ascii, one), _mm_and_si128(three, one));
  out.codes = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_packus_epi16(codes, codes)));
  return out;
}

// Packs a block's bytes at `out` (writing up to 28 bytes, at most 20 past
// them) and returns how many it packed.
__attribute__((target("ssse3"))) inline std::size_t pack_utf8_block(std::uint8_t* out, const Utf8Block& b) {
  const auto code_of = [](std::uint64_t four) { return (static_cast<std::uint32_t>(four) * 0x01041040u) >> 24; };
  const auto pick = [](unsigned code) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(utf8_packing.pick[code]));
  };
  const unsigned lo = code_of(b.codes);
  const unsigned hi = code_of(b.codes >> 32);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(_mm_unpacklo_epi16(b.first, b.third), pick(lo)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + utf8_packing.size[lo]),
                   _mm_shuffle_epi8(_mm_unpackhi_epi16(b.first, b.third), pick(hi)));
  return std::size_t{utf8_packing.size[lo]} + utf8_packing.size[hi];
}

// Converts s[0, n), n >= 8, eight units at a time; returns the end of what
// it wrote. The last block ends with the text: where it overlaps the one
// before, it is written from where its first new unit's bytes go, back over
// the same bytes.
__attribute__((target("ssse3"))) std::uint8_t* put_utf8_blocks(std::uint8_t* out, const char16_t* s,
                                                               std::size_t n) {
  const auto load = [](const char16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
  std::size_t i = 0;
  for (; n - i > 8; i += 8) {
    const __m128i u = load(s + i);
    if (_mm_movemask_epi8(ascii_lanes(u)) == 0xffff) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(u, u));
      out += 8;
      continue;
    }
    const __m128i before = i > 0 ? load(s + i - 1) : _mm_slli_si128(u, 2);
    out += pack_utf8_block(out, utf8_block(u, before, load(s + i + 1)));
  }
  // The last eight units, of which the first `done` are written already.
  const std::size_t last = n - 8;
  const std::size_t done = i - last;
  const __m128i u = load(s + last);
  const __m128i before = last > 0 ? load(s + last - 1) : _mm_slli_si128(u, 2);
  const Utf8Block b = utf8_block(u, before, _mm_srli_si128(u, 2));
  const std::uint64_t done_codes = b.codes & ((std::uint64_t{1} << (8 * done)) - 1);
  const std::size_t done_bytes = done + ((done_codes * 0x0101010101010101u) >> 56);
  out -= done_bytes;
  return out + pack_utf8_block(out, b);
}

bool has_shuffle() {
  static const bool has = __builtin_cpu_supports("ssse3");
  return has;
}
#endif

// UTF-16 to UTF-8 as TextEncoder converts (a lone surrogate becomes U+FFFD);
// returns the end of what it wrote, at most three bytes a unit. Needs room
// for three bytes a unit and utf8_spill more.
std::uint8_t* put_utf8(std::uint8_t* out, std::u16string_view utf16) {
#if defined(VELLUMTIDE_UTF8_SHUFFLE)
  if (utf16.size() >= 8 && has_shuffle())
    return put_utf8_blocks(out, utf16.data(), utf16.size());
#endif
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    std::uint32_t c = utf16[i];
    if (c < 0x80) {
      *out++ = static_cast<std::uint8_t>(c);
      continue;
    }
    if (c < 0x800) {
      *out++ = static_cast<std::uint8_t>(0xc0 | (c >> 6));
      *out++ = static_cast<std::uint8_t>(0x80 | (c & 0x3f));
      continue;
    }
    if (c >= 0xd800 && c <= 0xdfff) {
      if (c <= 0xdbff && i + 1 < utf16.size() && utf16[i + 1] >= 0xdc00 && utf16[i + 1] <= 0xdfff) {
        c = 0x10000 + ((c - 0xd800) << 10) + (utf16[i + 1] - 0xdc00);
        ++i;
        *out++ = static_cast<std::uint8_t>(0xf0 | (c >> 18));
        *out++ = static_cast<std::uint8_t>(0x80 | ((c >> 12) & 0x3f));
        *out++ = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3f));
        *out++ = static_cast<std::uint8_t>(0x80 | (c & 0x3f));
        continue;
      }
      c = 0xfffd;
    }
    *out++ = static_cast<std::uint8_t>(0xe0 | (c >> 12));
    *out++ = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3f));
    *out++ = static_cast<std::uint8_t>(0x80 | (c & 0x3f));
  }
  return out;
}

std::size_t utf8_length(std::u16string_view utf16) {
  std::size_t len = 0;
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    const char16_t c = utf16[i];
    if (c < 0x80) {
      len += 1;
    } else if (c < 0x800) {
      len += 2;
    } else if (c >= 0xd800 && c <= 0xdbff && i + 1 < utf16.size() && utf16[i + 1] >= 0xdc00 && utf16[i + 1] <= 0xdfff) {
      len += 4;
      ++i;
    } else {
      len += 3;  // BMP character, or a lone surrogate written as U+FFFD
    }
  }
  return len;
}

}  // namespace

void Encoder::write_var_string(std::u16string_view utf16) {
  if (all_ascii(utf16)) {  // most text: one byte per unit
    std::uint8_t* p = put_var_uint(room(max_var_uint_bytes + utf16.size()), utf16.size());
    for (const char16_t c : utf16)
      *p++ = static_cast<std::uint8_t>(c);
    commit(p);
    return;
  }
  // A short run is converted once, into room for its longest outcome behind
  // a one-byte length, which then moves the bytes if it takes two. Counting
  // the bytes first took as long as converting them.
  if (utf16.size() <= 0x3fff / 3) {
    std::uint8_t* start = room(2 + 3 * utf16.size() + utf8_spill);
    std::uint8_t* end = put_utf8(start + 1, utf16);
    const auto len = static_cast<std::size_t>(end - start - 1);
    if (len > 0x7f) {
      std::memmove(start + 2, start + 1, len);
      ++end;
    }
    put_var_uint(start, len);
    commit(end);
    return;
  }
  // A long one is counted first: its room is not three times its size.
  const std::size_t len = utf8_length(utf16);
  commit(put_utf8(put_var_uint(room(max_var_uint_bytes + len + utf8_spill), len), utf16));
}

namespace {

// Big-endian, as lib0 writes numbers through a DataView.
template <class T>
void write_big_endian(Encoder& e, T bits) {
  std::uint8_t* p = e.room(sizeof(T));
  for (int shift = 8 * (sizeof(T) - 1); shift >= 0; shift -= 8)
    *p++ = static_cast<std::uint8_t>(bits >> shift);
  e.commit(p);
}

}  // namespace

void Encoder::write_float32(float f) { write_big_endian(*this, std::bit_cast<std::uint32_t>(f)); }

void Encoder::write_float64(double d) { write_big_endian(*this, std::bit_cast<std::uint64_t>(d)); }

void Encoder::write_bigint64(std::int64_t v) { write_big_endian(*this, static_cast<std::uint64_t>(v)); }

void Decoder::fail_end() { throw DecodeError("unexpected end of update data"); }
void Decoder::fail_range() { throw DecodeError("integer out of range"); }
void Decoder::fail_count(std::uint64_t n) const {
  throw DecodeError("count " + std::to_string(n) + " exceeds the remaining " + std::to_string(remaining()) + " bytes");
}

double Decoder::read_var_int() {
  std::uint8_t r = read_u8();
  std::uint64_t num = r & 0x3f;
  const bool negative = (r & 0x40) != 0;
  unsigned shift = 6;
  while (r & 0x80) {
    r = read_u8();
    num |= static_cast<std::uint64_t>(r & 0x7f) << shift;
    shift += 7;
    if (shift > 60 || num > max_safe_integer)
      fail_range();
  }
  if (num > max_safe_integer)
    fail_range();
  const double d = static_cast<double>(num);
  return negative ? -d : d;
}

std::string Decoder::read_var_string() {
  const auto raw = read_var_bytes();
  const std::string_view text(reinterpret_cast<const char*>(raw.data()), raw.size());
  if (!is_valid_utf8(text))
    throw DecodeError("string is not valid UTF-8");
  return std::string(text);
}

std::u16string Decoder::read_var_string_utf16() {
  std::u16string out;
  if (!strict_utf8_to_utf16(read_var_bytes(), out))
    throw DecodeError("string is not valid UTF-8");
  return out;
}

float Decoder::read_float32() {
  auto raw = read_raw(4);
  std::uint32_t bits = 0;
  for (auto b : raw)
    bits = (bits << 8) | b;
  return std::bit_cast<float>(bits);
}

double Decoder::read_float64() {
  auto raw = read_raw(8);
  std::uint64_t bits = 0;
  for (auto b : raw)
    bits = (bits << 8) | b;
  return std::bit_cast<double>(bits);
}

std::int64_t Decoder::read_bigint64() {
  auto raw = read_raw(8);
  std::uint64_t bits = 0;
  for (auto b : raw)
    bits = (bits << 8) | b;
  return static_cast<std::int64_t>(bits);
}

namespace {

constexpr std::uint64_t ascii_mask = 0x8080808080808080;

bool is_ascii_word(const std::uint8_t* p) {
  std::uint64_t w = 0;
  std::memcpy(&w, p, 8);
  return (w & ascii_mask) == 0;
}

// Reads the sequence of two to four bytes at s[i] (s[i] >= 0x80) as the
// WHATWG decoder does: the code point, advancing past it; or -1 for an
// error, advancing past the maximal invalid subpart, where the lenient
// decoder puts one U+FFFD and the fatal one stops.
inline __attribute__((always_inline)) std::int32_t read_sequence(const std::uint8_t* s, std::size_t n, std::size_t& i) {
  const std::uint8_t b0 = s[i++];
  std::size_t needed = 0;
  std::int32_t cp = 0;
  std::uint8_t lower = 0x80, upper = 0xbf;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    needed = 1;
    cp = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    lower = b0 == 0xe0 ? 0xa0 : 0x80;
    upper = b0 == 0xed ? 0x9f : 0xbf;
    needed = 2;
    cp = b0 & 0x0f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    lower = b0 == 0xf0 ? 0x90 : 0x80;
    upper = b0 == 0xf4 ? 0x8f : 0xbf;
    needed = 3;
    cp = b0 & 0x07;
  } else {
    return -1;
  }
  for (std::size_t k = 0; k < needed; ++k, ++i) {
    if (i >= n || s[i] < lower || s[i] > upper)
      return -1;  // the offending byte starts the next sequence
    lower = 0x80;
    upper = 0xbf;
    cp = (cp << 6) | (s[i] & 0x3f);
  }
  return cp;
}

}  // namespace

namespace {

#if defined(__SSE2__)
__m128i load_block(const std::uint8_t* s) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s)); }
// Widens the 16 bytes of `v` into 16 units at `o`.
void store_widened(__m128i v, char16_t* o) {
  const __m128i zero = _mm_setzero_si128();
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi8(v, zero));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 8), _mm_unpackhi_epi8(v, zero));
}
#endif

// Widens the ASCII bytes at the start of s[0, n) into `o`, whole words at a
// time; stops at the first word holding another byte. Returns the count.
std::size_t widen_ascii(const std::uint8_t* s, std::size_t n, char16_t* o) {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; n - i >= 16; i += 16) {
    const __m128i v = load_block(s + i);
    if (_mm_movemask_epi8(v) != 0)
      break;
    store_widened(v, o + i);
  }
#endif
  for (; n - i >= 8 && is_ascii_word(s + i); i += 8)
    for (std::size_t k = 0; k < 8; ++k)
      o[i + k] = s[i + k];
  return i;
}

#if defined(__SSE2__)
// Widens s[0, n) into `o` when all of it is ASCII, for n of 16 or more: the
// last block overlaps the one before it, so no byte past the text is read.
// False, with `o` unspecified, for any other byte.
bool widen_if_ascii(const std::uint8_t* s, std::size_t n, char16_t* o) {
  __m128i any = load_block(s + n - 16);
  for (std::size_t i = 0; i + 16 < n; i += 16)
    any = _mm_or_si128(any, load_block(s + i));
  if (_mm_movemask_epi8(any) != 0)
    return false;
  for (std::size_t i = 0; i + 16 < n; i += 16)
    store_widened(load_block(s + i), o + i);
  store_widened(load_block(s + n - 16), o + n - 16);
  return true;
}
#endif

}  // namespace

// One pass for checking and converting, ASCII a word at a time: update text
// is mostly ASCII, and its conversion was a large part of loading.
std::size_t strict_utf8_to_utf16(std::span<const std::uint8_t> utf8, char16_t* out) {
  const std::uint8_t* s = utf8.data();
  const std::size_t n = utf8.size();
#if defined(__SSE2__)
  // Most texts of an update are ASCII through and through: checked and
  // widened in blocks, without the byte-by-byte way below.
  if (n >= 16 && widen_if_ascii(s, n, out))
    return n;
#endif
  char16_t* const begin = out;
  char16_t* o = begin;
  std::size_t i = 0;
  std::size_t ascii_from = 0;  // s[ascii_from, i) is ASCII
  while (i < n) {
    // Text outside ASCII comes in runs: a sequence is read without first
    // looking for ASCII words.
    if (s[i] >= 0x80) {
      const std::int32_t cp = read_sequence(s, n, i);
      if (cp < 0)
        return kInvalidUtf8;
      if (cp >= 0x10000) {
        *o++ = static_cast<char16_t>(0xd800 + ((cp - 0x10000) >> 10));
        *o++ = static_cast<char16_t>(0xdc00 + ((cp - 0x10000) & 0x3ff));
      } else {
        *o++ = static_cast<char16_t>(cp);
      }
      ascii_from = i;
      continue;
    }
    const std::size_t run = widen_ascii(s + i, n - i, o);
    i += run;
    o += run;
    if (i == n)
      break;
    if (n - i < 8 && n >= 8 && n - 8 >= ascii_from && is_ascii_word(s + n - 8)) {
      // An ASCII end shorter than a word: widen the last word, overlapping
      // units already written with the same values.
      widen_ascii(s + n - 8, 8, o - (i - (n - 8)));
      o += n - i;
      break;
    }
    if (s[i] < 0x80)
      *o++ = s[i++];
  }
  return static_cast<std::size_t>(o - begin);
}

bool strict_utf8_to_utf16(std::span<const std::uint8_t> utf8, std::u16string& out) {
  out.resize(utf8.size());  // never more UTF-16 units than UTF-8 bytes
  const std::size_t units = strict_utf8_to_utf16(utf8, out.data());
  if (units == kInvalidUtf8)
    return false;
  out.resize(units);
  if (out.size() < utf8.size())
    out.shrink_to_fit();  // wider characters took fewer units than bytes: the text stays, its slack need not
  return true;
}

namespace {

// One step of the WHATWG UTF-8 decoder: returns the code point at `i` and
// advances past it, or returns U+FFFD and advances past the maximal invalid
// subpart.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
  if (bytes[i] < 0x80)
    return bytes[i++];
  const std::int32_t cp = read_sequence(bytes, s.size(), i);
  return cp < 0 ? 0xfffd : static_cast<std::uint32_t>(cp);
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80)
      return false;
  return true;
}

}  // namespace

std::u16string utf8_to_utf16(std::string_view utf8) {
  std::u16string out;
  if (is_ascii(utf8)) {
    out.resize(utf8.size());
    for (std::size_t i = 0; i < utf8.size(); ++i)
      out[i] = static_cast<unsigned char>(utf8[i]);
    return out;
  }
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    const std::uint32_t cp = next_code_point(utf8, i);
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xd800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xdc00 + ((cp - 0x10000) & 0x3ff)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view utf16) {
  const std::size_t len = utf8_length(utf16);
  std::string out(len + utf8_spill, '\0');
  put_utf8(reinterpret_cast<std::uint8_t*>(out.data()), utf16);
  out.resize(len);
  return out;
}

std::string sanitize_utf8(std::string_view utf8) {
  if (is_ascii(utf8))
    return std::string(utf8);
  std::string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size())
    append_utf8(out, next_code_point(utf8, i));
  return out;
}

bool is_valid_utf8(std::string_view utf8) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(utf8.data());
  const std::size_t n = utf8.size();
  std::size_t i = 0;
  while (i < n) {
    if (n - i >= 8 && is_ascii_word(s + i))
      i += 8;
    else if (s[i] < 0x80)
      ++i;
    else if (read_sequence(s, n, i) < 0)
      return false;
  }
  return true;
}

std::size_t utf16_length(std::string_view utf8) {
  std::size_t n = 0;
  for (char c : utf8) {
    const auto b = static_cast<unsigned char>(c);
    if ((b & 0xc0) != 0x80)
      n += b >= 0xf0 ? 2 : 1;
  }
  return n;
}

}  // namespace vellumtide::ycrdt
