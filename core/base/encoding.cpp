/*
 * Converts bytes to base64 and hex text, and base64 text back. The four base64 functions choose an
 * alphabet and padding for one shared encode and decode; both move bits through an integer six at
 * a time. Decode throws Error on malformed text and returns nothing partial.
 */
#include "core/base/encoding.hpp"

#include <array>
#include <cstdint>

#include "core/base/error.hpp"

namespace vellumtide::encoding {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  // Four characters per started group of three bytes: 4 bytes reserve 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Through unsigned char, or a byte from 0x80 up could sign-extend and spill ones into its
  // neighbours.
  auto byte = [&](size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // `Man` is 0x4d616e, which splits into 19, 22, 5 and 46 and gives `TWFu`.
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    // One byte fills two characters, the second ending in four zero bits: `M` gives `TQ==`.
    std::uint32_t v = byte(i) << 16;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (pad)
      out += "==";
  } else if (rest == 2) {
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    if (pad)
      out += '=';
  }
  return out;
}

std::array<std::int8_t, 256> make_table(std::string_view alphabet) {
  std::array<std::int8_t, 256> table{};
  // -1 marks characters outside the alphabet, among them `=`, so padding in mid-text is refused.
  table.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

std::string decode(std::string_view text, std::string_view alphabet, bool padded) {
  static const auto standard = make_table(kStandard);
  static const auto url_safe = make_table(kUrlSafe);
  const auto& table = alphabet == kStandard ? standard : url_safe;

  size_t padding = 0;
  if (padded) {
    if (text.size() % 4 != 0)
      throw Error(fmt::format("invalid base64 length {}", text.size()));
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
      ++padding;
    text.remove_suffix(padding);
  } else if (text.size() % 4 == 1) {
    // One character over a group of four holds six bits, too few for a byte.
    throw Error(fmt::format("invalid base64 length {}", text.size()));
  }

  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int v = table[static_cast<unsigned char>(text[i])];
    if (v < 0)
      throw Error(fmt::format("invalid base64 character at offset {}", i));
    // Old bits drift off the top; only the lowest `bits`, at most 12, still count. `TWE=` yields
    // `Ma` with two zero bits left over, while `TWF=` fails the check below.
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  // Leftover bits must be zero, or two texts would decode to the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
    throw Error("invalid base64: non-zero trailing bits");
  if (padded && padding != (3 - out.size() % 3) % 3)
    throw Error("invalid base64 padding");
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard, true); }
std::string base64_decode(std::string_view text) { return decode(text, kStandard, true); }
std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrlSafe, false); }
std::string base64url_decode(std::string_view text) { return decode(text, kUrlSafe, false); }

std::string hex_encode(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so the shift gives an index from 0 to 15.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace vellumtide::encoding
