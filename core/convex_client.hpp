#pragma once
// The backend client: every call to the deployment goes through
// `ConvexHttpClient`, and the sign-in records it hands to token stores live
// here too.

#include <functional>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace vellumtide::convex_client {

// An access token (a JWT) and, usually, the refresh token that renews it.
struct Tokens {
  std::string token;
  std::optional<std::string> refresh_token;

  bool operator==(const Tokens&) const = default;
};

// The value of a successful "auth:signIn" reply. Absent tokens mean that no
// session was issued (for a refresh: the refresh token is no longer accepted).
struct SignInResult {
  std::optional<Tokens> tokens;
  bool started = false;
};

// Null gives none; an object gives the record; anything else throws.
std::optional<Tokens> read_tokens(const json::Json& value);
SignInResult read_sign_in_result(const json::Json& value);

// A token store's two hooks (installed by the processes that share a store).
// Both may be called from any thread and must not throw.
using LoadCallback = std::function<std::optional<Tokens>()>;
using PersistCallback = std::function<void(const Tokens&)>;

}  // namespace vellumtide::convex_client
