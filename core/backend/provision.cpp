/*
 * Two clients talk to the same deployment with different credentials: the first acts on the
 * session stored in `from` to obtain a ticket, the second trades that ticket for a new token pair.
 * The PKCE verifier stays in this coroutine until redemption, and only its challenge goes out with
 * the mint. `to` is written last, once tokens have arrived, so a failed mint or redemption leaves
 * its record as it was.
 */
#include "core/backend/provision.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/backend/convex_client.hpp"
#include "core/base/error.hpp"
#include "core/base/logging.hpp"
#include "core/state/pkce.hpp"

namespace vellumtide::auth {
namespace asio = boost::asio;
using convex_client::ConvexHttpClient;

namespace {

asio::awaitable<std::string> mint_ticket(const ConvexHttpClient& client, std::string challenge) {
  json::Json args = json::Json::object();
  args["challenge"] = std::move(challenge);
  json::Json reply = co_await client.call(std::string(convex_client::kMutation), "desktopAuth:mintTicket",
                                          std::move(args));
  // Dumping with `replace` keeps invalid UTF-8 in the reply from throwing a JSON error in place of
  // this one.
  if (!reply.is_object() || !reply.contains("ticketId") || !reply["ticketId"].is_string())
    throw Error(fmt::format("mintTicket returned no ticketId: {}",
                            reply.dump(-1, ' ', false, json::Json::error_handler_t::replace)));
  co_return reply["ticketId"].get<std::string>();
}

}  // namespace

asio::awaitable<std::optional<StoredAuth>> provision_from(Store from, Store to) {
  std::optional<StoredAuth> source = load_from(from);
  // An expired record with a refresh token goes on, because the minting client can renew it.
  if (!source || (source->expired && !source->refresh_token))
    co_return std::nullopt;

  ConvexHttpClient minting(source->deployment_url);
  minting.with_token(source->token);
  if (source->refresh_token)
    minting.with_refresh_token(*source->refresh_token);
  minting.with_load_callback(load_callback_for(from, minting.base_url()));
  minting.with_persist_callback(persist_refresh_callback_for(from, minting.base_url()));

  std::string verifier = pkce::random_token();
  std::string ticket;
  try {
    ticket = co_await mint_ticket(minting, pkce::pkce_challenge(verifier));
  } catch (...) {
    with_context("minting a session for this client");
  }

  // This client gets no store callbacks, so the exchange is not tied to the record in `from`.
  ConvexHttpClient redeeming(source->deployment_url);
  convex_client::SignInResult redeemed;
  try {
    redeemed = co_await redeeming.redeem_desktop_ticket(std::move(ticket), std::move(verifier));
  } catch (...) {
    with_context("redeeming this client's own session");
  }
  if (!redeemed.tokens)
    throw Error("server returned no tokens for the redeemed ticket");

  // Only the tokens come from the reply; the expiry mark starts clear even if the source record
  // was expired.
  StoredAuth target{
      .deployment_url = source->deployment_url,
      .token = std::move(redeemed.tokens->token),
      .refresh_token = std::move(redeemed.tokens->refresh_token),
      .user_id = source->user_id,
      .expired = false,
      .expired_at_ms = std::nullopt,
  };
  save_to(to, target);
  logging::get("vellumtide_sync_core::auth")
      ->info("provisioned an independent session for {} from {}", debug_name(to), debug_name(from));
  co_return target;
}

}  // namespace vellumtide::auth
