/*
 * Parses sign-in replies strictly and reads them into records, checking the values for good
 * replies and the full error chain for bad ones. Both tests are tables, with the JSON text as the
 * trace of a failing case. Between them they fix where null equals a missing field and where it is
 * an error.
 */
#include "core/sign_in_records.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"

namespace vellumtide::convex_client {
namespace {

// A null `tokens` or `refreshToken` reads as absent, a missing `started` reads as false, and
// unknown keys are ignored at both levels.
TEST(SignInRecords, ReadsRepliesByTheNullAndMissingRules) {
  struct {
    const char* json;
    std::optional<Tokens> tokens;
    bool started;
  } cases[] = {
      {R"({"tokens":{"token":"t","refreshToken":"r"}})", Tokens{"t", "r"}, false},
      {R"({"started":true})", std::nullopt, true},
      {R"({"started":true,"tokens":null})", std::nullopt, true},
      {R"({"tokens":{"token":"t","refreshToken":null}})", Tokens{"t", std::nullopt}, false},
      {R"({"tokens":{"token":"t","extra":[1]},"more":{}})", Tokens{"t", std::nullopt}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto result = read_sign_in_result(json::parse_strict(c.json));
    EXPECT_EQ(result.tokens, c.tokens);
    EXPECT_EQ(result.started, c.started);
  }
}

// Each enclosing field adds its own prefix, so a bad token is reported under `tokens` first and
// then `token`.
TEST(SignInRecords, RejectsWrongShapes) {
  struct {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"started":null})", "field `started`: invalid type: null, expected a boolean"},
      {R"({"tokens":{"refreshToken":"r"}})", "field `tokens`: missing field `token`"},
      {R"({"tokens":{"token":5}})", "field `tokens`: field `token`: invalid type: number 5, expected a string"},
      {R"({"tokens":"t"})", "field `tokens`: invalid type: string \"t\", expected an object of tokens"},
      {R"([])", "invalid type: an array, expected a sign-in result object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    try {
      read_sign_in_result(json::parse_strict(c.json));
      ADD_FAILURE() << "expected an error";
    } catch (const Error& e) {
      EXPECT_EQ(format_chain(e), c.error);
    }
  }
  EXPECT_EQ(read_optional_tokens(json::Json(nullptr)), std::nullopt);
}

}  // namespace
}  // namespace vellumtide::convex_client
