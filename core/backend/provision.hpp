#pragma once
// Minting an independent session for one token store from the session held
// in the other: the command line gets a session of its own from the desktop
// app's, so a user signed in to the app needs no separate sign-in.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/state/auth.hpp"

namespace vellumtide::auth {

// Loads `from`'s record; with a usable session, mints a ticket on it
// ("desktopAuth:mintTicket" with a fresh PKCE challenge), redeems the ticket
// on a client without tokens and saves the new session into `to`. Nothing to
// do (no record, or marked expired without a refresh token) is success. A
// refresh during the mint is saved back into `from`, the only change made
// there. Errors carry "minting a session for this client" or "redeeming this
// client's own session"; no error or log line holds a token, ticket or
// verifier. Returns the record saved into `to`, none when there was nothing
// to do.
boost::asio::awaitable<std::optional<StoredAuth>> provision_from(Store from, Store to);

}  // namespace vellumtide::auth
