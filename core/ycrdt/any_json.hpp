#pragma once
// JSON text of plain values: the reader, as JSON.parse reads, the writer, as
// JSON.stringify writes, and the decimal forms of doubles it prints with.

#include <string>
#include <string_view>

#include "core/ycrdt/any.hpp"

namespace vellumtide::ycrdt {

// What becomes of an escaped surrogate without its other half ("\ud800"),
// which UTF-8 cannot hold: U+FFFD, as text encoders write it, or kept (in the
// surrogate's own three-byte form) so that append_json_string writes the
// escape again, as JSON.stringify does. Kept only for JSON text that is
// re-encoded, never for values handed out.
enum class LoneSurrogates { Replace, Keep };

// JSON text as JSON.parse reads it; throws DecodeError on bad text.
Any parse_json(std::string_view text, LoneSurrogates lone = LoneSurrogates::Replace);
// JSON text as JSON.stringify writes it (undefined entries of maps are left
// out and become null in arrays; non-finite numbers are null; big integers
// print as integers; byte buffers as objects of their indices).
std::string to_json(const Any& value);
void append_json(std::string& out, const Any& value);
void append_json_string(std::string& out, std::string_view utf8);
void append_json_number(std::string& out, double d);

// A finite double as the shortest decimal digits that read back to it:
// d1.d2...dn times ten to the `exponent`.
struct ShortestDecimal {
  bool negative = false;  // -0 too
  std::string digits;
  int exponent = 0;

  bool integral() const { return exponent >= static_cast<int>(digits.size()) - 1; }
};
ShortestDecimal shortest_decimal(double finite);
// Without an exponent: 390, 0.5, 100000000000000000000, 0.0000001.
void append_plain_decimal(std::string& out, const ShortestDecimal& d);
// d1.d2...dn, "e", a "+" before an exponent of 0 or more when asked, the
// exponent: 1e+21, 1.5e-7.
void append_exponent_decimal(std::string& out, const ShortestDecimal& d, bool plus_sign);

}  // namespace vellumtide::ycrdt
