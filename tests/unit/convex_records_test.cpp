/*
 * Feeds JSON text to `read_sign_in_result` and checks the record it returns or, for wrong shapes,
 * the whole error chain as text.
 */
#include <gtest/gtest.h>

#include "core/convex_client.hpp"
#include "core/error.hpp"

namespace vellumtide::convex_client {
namespace {

using json::Json;

TEST(SignInResult, ReadsTokensAndDefaults) {
  SignInResult r = read_sign_in_result(Json::parse(R"({"tokens":{"token":"a","refreshToken":"r","x":1}})"));
  ASSERT_TRUE(r.tokens);
  // The unknown key `x` is ignored.
  EXPECT_EQ(*r.tokens, (Tokens{"a", "r"}));
  EXPECT_FALSE(r.started);

  // Null `tokens` count the same as absent ones.
  for (const char* text : {R"({"started":true})", R"({"started":true,"tokens":null})"}) {
    SCOPED_TRACE(text);
    SignInResult s = read_sign_in_result(Json::parse(text));
    EXPECT_FALSE(s.tokens);
    EXPECT_TRUE(s.started);
  }

  // A null refresh token is accepted, whereas `token` itself is required.
  SignInResult no_refresh = read_sign_in_result(Json::parse(R"({"tokens":{"token":"a","refreshToken":null}})"));
  EXPECT_EQ(*no_refresh.tokens, (Tokens{"a", std::nullopt}));
}

// `started` may be absent, which reads as false, but an explicit null is an error. Nested errors
// name the path from the outside in, as in "field `tokens`: field `token`: ...".
TEST(SignInResult, RejectsBadShapes) {
  struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"started":null})", "field `started`: invalid type: null, expected a boolean"},
      {R"({"tokens":{"refreshToken":"r"}})", "field `tokens`: missing field `token`"},
      {R"({"tokens":"t"})", "field `tokens`: invalid type: string \"t\", expected struct Tokens"},
      {R"({"tokens":{"token":3}})", "field `tokens`: field `token`: invalid type: number 3, expected a string"},
      {R"([])", "invalid type: an array, expected struct SignInResult"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      read_sign_in_result(Json::parse(c.text));
      // Not fatal, so the remaining cases still run.
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(format_chain(e), c.error);
    }
  }
}

}  // namespace
}  // namespace vellumtide::convex_client
