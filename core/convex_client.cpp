/*
 * Reads the JSON of a sign-in reply into SignInResult and Tokens, with read_sign_in_result passing
 * the tokens value on to read_tokens.
 */
#include "core/convex_client.hpp"

namespace vellumtide::convex_client {

std::optional<Tokens> read_tokens(const json::Json& value) {
  if (value.is_null())
    return std::nullopt;
  json::expect_object(value, "struct Tokens");
  Tokens tokens;
  tokens.token = json::required<std::string>(value, "token");
  tokens.refresh_token = json::optional<std::string>(value, "refreshToken");
  return tokens;
}

SignInResult read_sign_in_result(const json::Json& value) {
  json::expect_object(value, "struct SignInResult");
  SignInResult result;
  // A missing key and a null both leave tokens empty; a malformed value throws, with the field
  // named.
  if (auto it = value.find("tokens"); it != value.end()) {
    try {
      result.tokens = read_tokens(*it);
    } catch (...) {
      with_context("field `tokens`");
    }
  }
  result.started = json::defaulted<bool>(value, "started", false);
  return result;
}

}  // namespace vellumtide::convex_client
