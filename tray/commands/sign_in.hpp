#pragma once
// Where every sign-in of the desktop app ends: the session saved and held,
// the engines started for the folder, the menu rebuilt. The commands and
// the auth-callback deep link share these.

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/backend/convex_client.hpp"
#include "core/base/json.hpp"
#include "tray/shell/shell.hpp"
#include "tray/state.hpp"

namespace vellumtide::tray::commands {

// A pending hand-off is accepted while no more than this has passed.
inline constexpr std::chrono::seconds kHandoffWindow{180};

// True while `pending` is young enough on `clock`.
bool handoff_is_fresh(const PendingHandoff& pending, const Clock& clock);

// Saves the session (the client's base URL, the tokens, `email` as the user
// id) to the selected token store, holds it, starts the engines for the
// folder (a failure only logs) and rebuilds the menu. A save failure throws
// and changes nothing.
boost::asio::awaitable<StatusSnapshot> finish_sign_in(const convex_client::Tokens& tokens,
                                                      const shell::AppHandle& app, const std::shared_ptr<AppState>& state,
                                                      const convex_client::ConvexHttpClient& client,
                                                      std::string email);

// "verificationRequired" without tokens (nothing stored), else "signedIn"
// with the snapshot of `finish_sign_in`.
boost::asio::awaitable<json::OrderedJson> outcome_from_sign_in(convex_client::SignInResult result,
                                                               const shell::AppHandle& app, const std::shared_ptr<AppState>& state,
                                                               const convex_client::ConvexHttpClient& client,
                                                               std::string email);

// Redeems a one-time ticket with the verifier against the default
// deployment and finishes the sign-in with an empty user id.
boost::asio::awaitable<StatusSnapshot> redeem_ticket_and_finish(const shell::AppHandle& app, const std::shared_ptr<AppState>& state,
                                                                std::string ticket, std::string verifier);

}  // namespace vellumtide::tray::commands
