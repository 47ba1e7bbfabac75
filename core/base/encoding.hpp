#pragma once
// Base64 codecs. Decoding is strict: only the alphabet, canonical padding,
// and zero trailing bits, so one byte string has exactly one text form.

#include <string>
#include <string_view>

namespace vellumtide::encoding {

// Standard alphabet with "=" padding.
std::string base64_encode(std::string_view bytes);
std::string base64_decode(std::string_view text);

// URL-safe alphabet ("-", "_"), no padding.
std::string base64url_encode(std::string_view bytes);
std::string base64url_decode(std::string_view text);

std::string hex_encode(std::string_view bytes);

}  // namespace vellumtide::encoding
