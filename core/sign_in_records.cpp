/*
 * Converts a parsed sign-in reply into typed records, the outer reader handing the nested token
 * value to the inner one.
 */
#include "core/sign_in_records.hpp"

namespace vellumtide::convex_client {

std::optional<Tokens> read_optional_tokens(const json::Json& value) {
  if (value.is_null())
    return std::nullopt;
  const auto& object = json::expect_object(value, "an object of tokens");
  return Tokens{
      .token = json::required<std::string>(object, "token"),
      .refresh_token = json::optional<std::string>(object, "refreshToken"),
  };
}

SignInResult read_sign_in_result(const json::Json& value) {
  const auto& object = json::expect_object(value, "a sign-in result object");
  SignInResult result;
  // An absent key and an explicit null both leave `tokens` empty, so {} and {"tokens": null} read
  // alike.
  if (auto it = object.find("tokens"); it != object.end()) {
    try {
      result.tokens = read_optional_tokens(*it);
    } catch (...) {
      // The inner reader sees only the value, so the field name is added here.
      with_context("field `tokens`");
    }
  }
  result.started = json::defaulted<bool>(object, "started", false);
  return result;
}

}  // namespace vellumtide::convex_client
