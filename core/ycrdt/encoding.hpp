#pragma once
// The lib0 binary primitives that the version-1 update format is built from:
// variable-length integers, length-prefixed UTF-8 strings and byte arrays,
// big-endian floats. The decoder checks every read against the end of the
// buffer, so outside bytes can never make it read past them.

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ycrdt/error.hpp"

namespace vellumtide::ycrdt {

using Bytes = std::vector<std::uint8_t>;

// Largest integer a JavaScript number holds exactly; lib0 refuses more.
inline constexpr std::uint64_t max_safe_integer = (std::uint64_t{1} << 53) - 1;

// Writes through a cursor into room an Encoder made (see Encoder::room).
inline std::uint8_t* put_var_uint(std::uint8_t* p, std::uint64_t n) {
  while (n > 0x7f) {
    *p++ = static_cast<std::uint8_t>(0x80 | (n & 0x7f));
    n >>= 7;
  }
  *p++ = static_cast<std::uint8_t>(n);
  return p;
}
inline constexpr std::size_t max_var_uint_bytes = 10;

class Encoder {
 public:
  // Room for `n` more bytes at the returned cursor; hand the cursor past the
  // last byte written to commit(). One capacity check for a run of small
  // writes: through a local pointer the compiler keeps the cursor in a
  // register, where every byte stored through a member would reload it.
  std::uint8_t* room(std::size_t n) {
    if (buf_.size() - len_ < n)
      grow(n);
    return buf_.data() + len_;
  }
  void commit(const std::uint8_t* end) { len_ = static_cast<std::size_t>(end - buf_.data()); }
  // Makes room for `n` more bytes at once, e.g. from an estimate of the whole.
  // Only capacity: no page of it is touched until written, so a generous
  // estimate costs address space, not memory.
  void reserve(std::size_t n) {
    if (buf_.capacity() - len_ < n)
      buf_.reserve(len_ + n);
  }

  void write_u8(std::uint8_t b) {
    std::uint8_t* p = room(1);
    *p = b;
    commit(p + 1);
  }
  void write_var_uint(std::uint64_t n) { commit(put_var_uint(room(max_var_uint_bytes), n)); }
  // Sign and magnitude, with a distinct negative zero (lib0's writeVarInt).
  void write_var_int(std::uint64_t magnitude, bool negative);
  void write_var_int(double integral);
  void write_raw(std::span<const std::uint8_t> bytes) { write_raw(bytes.data(), bytes.size()); }
  void write_raw(std::string_view bytes) { write_raw(bytes.data(), bytes.size()); }
  void write_var_bytes(std::span<const std::uint8_t> bytes) {
    write_var_uint(bytes.size());
    write_raw(bytes);
  }
  // A UTF-8 string given as UTF-8 (written as is; callers keep it valid).
  void write_var_string(std::string_view utf8) {
    write_var_uint(utf8.size());
    write_raw(utf8);
  }
  // A UTF-16 string, converted the way TextEncoder does (lone surrogates
  // become U+FFFD).
  void write_var_string(std::u16string_view utf16);
  void write_float32(float f);
  void write_float64(double d);
  void write_bigint64(std::int64_t v);

  std::span<const std::uint8_t> bytes() const& { return {buf_.data(), len_}; }
  Bytes take() {
    buf_.resize(len_);
    Bytes out = std::move(buf_);
    buf_.clear();
    len_ = 0;
    return out;
  }
  std::size_t size() const { return len_; }

 private:
  void write_raw(const void* data, std::size_t n) {
    if (n == 0)
      return;
    std::uint8_t* p = room(n);
    std::memcpy(p, data, n);
    commit(p + n);
  }
  void grow(std::size_t n);

  // The first len_ bytes are written, the rest of its size is room. Its size
  // runs a step ahead of the writes within its capacity: resizing zeroes, and
  // zeroing a large reservation at once would touch every page of it.
  Bytes buf_;
  std::size_t len_ = 0;
};

class TextSlab;

class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> data) : data_(data) {}

  // Where the texts read go, if not each to its own allocation.
  TextSlab* text_slab() const { return text_slab_; }
  void set_text_slab(TextSlab* slab) { text_slab_ = slab; }

  bool at_end() const { return pos_ >= data_.size(); }
  std::size_t remaining() const { return data_.size() - pos_; }
  std::size_t position() const { return pos_; }

  std::uint8_t read_u8() {
    if (pos_ >= data_.size())
      fail_end();
    return data_[pos_++];
  }
  // The next byte without reading it; -1 at the end.
  int peek_u8() const { return pos_ < data_.size() ? data_[pos_] : -1; }
  std::uint64_t read_var_uint() {
    if (pos_ < data_.size() && data_[pos_] < 0x80)
      return data_[pos_++];  // most are one byte
    // Away from the end, a longest number (8 bytes) is read without checking
    // each byte's bound: clients and clocks take several.
    if (data_.size() - pos_ >= 8) {
      const std::uint8_t* p = data_.data() + pos_;
      std::uint64_t num = 0;
      for (unsigned i = 0; i < 8; ++i) {
        const std::uint8_t r = p[i];
        num |= static_cast<std::uint64_t>(r & 0x7f) << (7 * i);
        if (r < 0x80) {
          if (num > max_safe_integer)
            fail_range();
          pos_ += i + 1;
          return num;
        }
      }
      fail_range();
    }
    std::uint64_t num = 0;
    unsigned shift = 0;
    while (pos_ < data_.size()) {
      const std::uint8_t r = data_[pos_++];
      num |= static_cast<std::uint64_t>(r & 0x7f) << shift;
      if (r < 0x80) {
        if (num > max_safe_integer)
          fail_range();
        return num;
      }
      shift += 7;
      if (shift > 53)
        fail_range();
    }
    fail_end();
  }
  // A client id: the same few recur through an update, each in several
  // bytes, so the bytes of the last one are kept and a match skips decoding.
  std::uint64_t read_client() {
    if (data_.size() - pos_ >= 8 && client_bytes_ != 0) {
      std::uint64_t w = 0;
      std::memcpy(&w, data_.data() + pos_, sizeof w);
      if ((w & client_mask_) == client_word_) {
        pos_ += client_bytes_;
        return client_;
      }
    }
    const std::size_t at = pos_;
    const std::uint64_t client = read_var_uint();
    if (data_.size() - at >= 8) {
      // Its bytes, the last (the one without the continuation bit) included:
      // equal bytes can only be the same number.
      client_bytes_ = pos_ - at;
      const std::uint64_t all = ~std::uint64_t{0};
      if constexpr (std::endian::native == std::endian::little)
        client_mask_ = client_bytes_ == 8 ? all : (std::uint64_t{1} << (8 * client_bytes_)) - 1;
      else
        client_mask_ = client_bytes_ == 8 ? all : ~(all >> (8 * client_bytes_));
      std::memcpy(&client_word_, data_.data() + at, sizeof client_word_);
      client_word_ &= client_mask_;
      client_ = client;
    }
    return client;
  }
  // Returns the value as a double so that -0 survives.
  double read_var_int();
  std::span<const std::uint8_t> read_raw(std::size_t n) {
    if (n > remaining())
      fail_end();
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  std::span<const std::uint8_t> read_var_bytes() { return read_raw(checked_len(read_var_uint())); }
  // lib0 reads strings with a fatal TextDecoder: invalid UTF-8 (which no
  // peer's TextEncoder writes) throws DecodeError instead of becoming U+FFFD.
  std::string read_var_string();
  std::u16string read_var_string_utf16();
  float read_float32();
  double read_float64();
  std::int64_t read_bigint64();

  // A count of things each taking at least one byte: more than the bytes left
  // cannot be right, and refusing it early stops absurd allocations.
  std::size_t read_count() {
    const std::uint64_t n = read_var_uint();
    if (n > remaining())
      fail_count(n);
    return static_cast<std::size_t>(n);
  }

 private:
  std::size_t checked_len(std::uint64_t n) const {
    if (n > remaining())
      fail_end();
    return static_cast<std::size_t>(n);
  }
  [[noreturn]] static void fail_end();
  [[noreturn]] static void fail_range();
  [[noreturn]] void fail_count(std::uint64_t n) const;

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  TextSlab* text_slab_ = nullptr;
  // The last client read (see read_client): its value, its bytes as they
  // lie in a word, and how many; none yet while zero.
  std::uint64_t client_ = 0;
  std::uint64_t client_word_ = 0;
  std::uint64_t client_mask_ = 0;
  std::size_t client_bytes_ = 0;
};

// UTF conversions with the replacement rules of the WHATWG encoders.
std::u16string utf8_to_utf16(std::string_view utf8);
std::string utf16_to_utf8(std::u16string_view utf16);
// Replaces invalid UTF-8 sequences with U+FFFD.
std::string sanitize_utf8(std::string_view utf8);
bool is_valid_utf8(std::string_view utf8);
// Converts as a fatal TextDecoder reads: false, with `out` unspecified, for
// invalid UTF-8.
bool strict_utf8_to_utf16(std::span<const std::uint8_t> utf8, std::u16string& out);
// The same into `out`, which has room for utf8.size() units: the units
// written, or kInvalidUtf8. (A plain number: an optional came back through
// memory, and reading it whole right after its flag was written stalled
// every string of a load.)
inline constexpr std::size_t kInvalidUtf8 = static_cast<std::size_t>(-1);
std::size_t strict_utf8_to_utf16(std::span<const std::uint8_t> utf8, char16_t* out);
// Number of UTF-16 code units the (valid) UTF-8 text takes.
std::size_t utf16_length(std::string_view utf8);

}  // namespace vellumtide::ycrdt
