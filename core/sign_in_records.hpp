#pragma once
// The sign-in reply and the token pair it carries. They belong to the backend
// client's vocabulary but live apart from it, so the token stores can hand
// tokens to the client without pulling in the network layer.

#include <optional>
#include <string>

#include "core/json.hpp"

namespace vellumtide::convex_client {

// An access token (a JWT) and, when the backend issued one, a refresh token.
struct Tokens {
  std::string token;
  std::optional<std::string> refresh_token;

  bool operator==(const Tokens&) const = default;
};

// The value of a successful "auth:signIn" reply. No tokens means no session
// was issued (for a refresh: the refresh token is no longer accepted).
struct SignInResult {
  std::optional<Tokens> tokens;
  bool started = false;
};

// Readers of the reply value; they throw the JSON reader's error and leave
// the context line to the caller.
SignInResult read_sign_in_result(const json::Json& value);
// Null gives none, an object the record, anything else fails.
std::optional<Tokens> read_optional_tokens(const json::Json& value);

}  // namespace vellumtide::convex_client
