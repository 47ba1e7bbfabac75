/*
 * Builds the strings of a browser sign-in: random tokens, their SHA-256 challenges, and the
 * hand-off address whose parameters pass through urlencode.
 */
#include "core/state/pkce.hpp"

#include <fmt/format.h>

#include "core/base/crypto.hpp"
#include "core/base/encoding.hpp"

namespace vellumtide::pkce {

namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::string pkce_challenge(std::string_view verifier) {
  return encoding::base64url_encode(crypto::sha256(verifier));
}

std::string urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Worst case is three characters for each byte, so the string never has to grow.
  out.reserve(text.size() * 3);
  for (char ch : text) {
    // A plain char may be signed, and a negative value would index kHex out of bounds; byte 0xC3
    // becomes "%C3".
    auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out.push_back(ch);
      continue;
    }
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0f]);
  }
  return out;
}

std::string handoff_url(std::string_view base, std::string_view state, std::string_view challenge,
                        std::string_view redirect) {
  // The empty() test comes first because a base of only slashes shrinks to nothing.
  while (!base.empty() && base.back() == '/')
    base.remove_suffix(1);
  return fmt::format("{}/auth/desktop?state={}&challenge={}&redirect={}", base, urlencode(state),
                     urlencode(challenge), urlencode(redirect));
}

std::string random_token() { return encoding::base64url_encode(crypto::random_bytes(32)); }

}  // namespace vellumtide::pkce
