#pragma once
// The session records a token store keeps and the backend client refreshes.
// They live apart from both so that neither side includes the other.

#include <functional>
#include <optional>
#include <string>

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

// A token store's two hooks (installed by the processes that share a store).
// Both may be called from any thread and must not throw.
using LoadCallback = std::function<std::optional<Tokens>()>;
using PersistCallback = std::function<void(const Tokens&)>;

}  // namespace vellumtide::convex_client
