/*
 * Checks the pieces of a browser sign-in: random tokens, the challenge derived from a verifier,
 * percent-encoding, and the hand-off address that carries state, challenge and redirect as encoded
 * query values.
 */
#include "core/state/pkce.hpp"

#include <set>

#include <gtest/gtest.h>

namespace vellumtide::pkce {
namespace {

// The challenge is the SHA-256 digest of the verifier in base64url without padding, so a different
// alphabet or a trailing = fails here.
TEST(Pkce, ChallengeOfTheRfc7636Example) {
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, Urlencode) {
  struct {
    std::string_view in, out;
  } cases[] = {
      {"AZaz09-._~", "AZaz09-._~"},
      {"http://127.0.0.1:53682/cb?x=1", "http%3A%2F%2F127.0.0.1%3A53682%2Fcb%3Fx%3D1"},
      {"a b+c&d", "a%20b%2Bc%26d"},
      {"\xC3\xA9\xE2\x82\xAC", "%C3%A9%E2%82%AC"},  // é€, one escape per UTF-8 byte
      {std::string_view("\0\xff", 2), "%00%FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(urlencode(c.in), c.out);
  }
}

TEST(Pkce, HandoffUrl) {
  // One or several slashes at the end of the base are dropped before the path is added.
  for (std::string_view base : {"https://app.example.com", "https://app.example.com/", "https://app.example.com///"}) {
    SCOPED_TRACE(base);
    EXPECT_EQ(handoff_url(base, "s-_1", "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM", "http://127.0.0.1:9/cb?a=b"),
              "https://app.example.com/auth/desktop?state=s-_1"
              "&challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"
              "&redirect=http%3A%2F%2F127.0.0.1%3A9%2Fcb%3Fa%3Db");
  }
  EXPECT_EQ(handoff_url("https://x/", "\xC3\xA9", "c", "r"), "https://x/auth/desktop?state=%C3%A9&challenge=c&redirect=r");
}

TEST(Pkce, RandomTokensAreUrlSafeAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string token = random_token();
    // 32 bytes take 43 characters in unpadded base64url: 256 bits at 6 bits each, rounded up.
    ASSERT_EQ(token.size(), 43u);
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << token;
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace vellumtide::pkce
