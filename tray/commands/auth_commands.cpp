// Status, the four ways to sign in, and sign-out. No password, e-mail code,
// token, ticket or verifier reaches a log line, an error text or an answer:
// the backend client withholds the bodies of sign-in replies, the secret
// arguments are read with type-only errors, and only the snapshot is
// answered.
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/base/error.hpp"
#include "core/net/http_client.hpp"
#include "core/state/auth.hpp"
#include "core/state/pkce.hpp"
#include "tray/commands/app_commands.hpp"
#include "tray/commands/args.hpp"
#include "tray/commands/command_ops.hpp"
#include "tray/commands/origins.hpp"
#include "tray/commands/sign_in.hpp"
#include "tray/context/inner.hpp"

namespace vellumtide::tray::commands {

namespace asio = boost::asio;

namespace {

// The password and the code go only to an https deployment, or one on this
// machine: the page names the deployment, and the session is kept for it.
void require_secure_deployment(std::string_view url) {
  // Starts from refusal: a URL that does not parse as absolute, a scheme other than the two below,
  // and plain http to a host that is not loopback all leave `secure` false.
  auto parsed = boost::urls::parse_absolute_uri(url);
  bool secure = false;
  if (parsed) {
    // For http the host decides. An IPv6 host is passed on as its bare address, because `host()`
    // would keep the square brackets around it.
    const std::string scheme = parsed->scheme();
    if (scheme == "https")
      secure = true;
    else if (scheme == "http")
      secure = net::is_loopback_host(parsed->host_type() == boost::urls::host_type::ipv6
                                         ? parsed->host_ipv6_address().to_string()
                                         : std::string(parsed->host()));
  }
  if (!secure)
    throw Error(fmt::format("refusing to sign in over a non-https deployment URL: {}", net::redact_url(url)));
}

// Both commands that open a browser hand-off build their URL with this one return link.
std::string handoff_redirect() { return fmt::format("{}://auth-callback", main::kDeepLinkScheme); }

json::OrderedJson snapshot_json(const StatusSnapshot& snapshot) { return to_json(snapshot); }

}  // namespace

// The limit is inclusive: a hand-off aged exactly `kHandoffWindow` still counts. `created_at` must
// be a monotonic reading from the same clock, or the difference means nothing.
bool handoff_is_fresh(const PendingHandoff& pending, const Clock& clock) {
  return clock.monotonic() - pending.created_at <= kHandoffWindow;
}

// The common end of every sign-in that yielded tokens. It stores the session, puts it into the
// state, starts the engines if a folder is set, and takes the snapshot last so that the answer
// reflects all of this.
asio::awaitable<StatusSnapshot> finish_sign_in(const convex_client::Tokens& tokens, const shell::AppHandle& app,
                                               const std::shared_ptr<AppState>& state,
                                               const convex_client::ConvexHttpClient& client, std::string email) {
  // The deployment is taken from the client that obtained the tokens, so session and tokens belong
  // together. `user_id` holds the email, which is empty when a ticket was redeemed.
  auth::StoredAuth session{
      .deployment_url = client.base_url(),
      .token = tokens.token,
      .refresh_token = tokens.refresh_token,
      .user_id = std::move(email),
  };
  // Saving comes first: `session` is moved away on the next line, and if saving throws, the state
  // has not yet been given the new session.
  auth::save_to(auth::current_store(), session);
  co_await state->set_auth(std::move(session));
  if (auto folder = co_await state->folder()) {
    // By now the session is stored and set, so a failure to start the engines is only logged and
    // the sign-in still succeeds.
    try {
      co_await command_ops()->start_engines(state, *folder);
    } catch (...) {
      spdlog::warn("start_engines after login failed: {}", format_chain(std::current_exception()));
    }
  }
  co_await rebuild_menu_quietly(app);
  co_return co_await state->snapshot();
}

asio::awaitable<json::OrderedJson> outcome_from_sign_in(convex_client::SignInResult result, const shell::AppHandle& app,
                                                        const std::shared_ptr<AppState>& state,
                                                        const convex_client::ConvexHttpClient& client,
                                                        std::string email) {
  // A reply without tokens is not an error here: the page is told that verification is required,
  // and nothing is stored.
  if (!result.tokens)
    co_return verification_required_outcome(email);
  StatusSnapshot snapshot = co_await finish_sign_in(*result.tokens, app, state, client, std::move(email));
  co_return signed_in_outcome(snapshot_json(snapshot));
}

// Unlike the email sign-ins, this uses the default deployment and not one named by the page. The
// verifier must be the one whose challenge the ticket was requested with, as PKCE requires.
asio::awaitable<StatusSnapshot> redeem_ticket_and_finish(const shell::AppHandle& app,
                                                         const std::shared_ptr<AppState>& state, std::string ticket,
                                                         std::string verifier) {
  convex_client::ConvexHttpClient client(origins::default_deployment());
  convex_client::SignInResult result = co_await client.redeem_desktop_ticket(std::move(ticket), std::move(verifier));
  // A ticket has no verification step to fall back on, so a reply without tokens is an error,
  // unlike in `outcome_from_sign_in`.
  if (!result.tokens)
    throw Error("Server did not return tokens for the redeemed ticket.");
  co_return co_await finish_sign_in(*result.tokens, app, state, client, "");
}

Answer get_status(const shell::AppHandle& app, const json::Json&) {
  co_return snapshot_json(co_await state_of(app)->snapshot());
}

namespace {

// A sign-in at the page's deployment with its email and the secret under
// `secret_key`, through `sign_in` (the client, the email, the secret).
template <class SignIn>
Answer sign_in_at_deployment(const shell::AppHandle& app, const json::Json& args, std::string_view secret_key,
                             SignIn sign_in) {
  const std::string deployment_url = text(args, "deploymentUrl");
  std::string email = text(args, "email");
  std::string secret = secret_text(args, secret_key);
  // Must stay ahead of the client call below, which is where the secret leaves the app.
  require_secure_deployment(deployment_url);
  convex_client::ConvexHttpClient client(deployment_url);
  // The email is copied because the outcome needs it afterwards; the secret is moved because
  // nothing here uses it again. `client` lives in this coroutine's frame, so it outlasts the call
  // that borrows it.
  convex_client::SignInResult result = co_await sign_in(client, email, std::move(secret));
  co_return co_await outcome_from_sign_in(std::move(result), app, state_of(app), client, std::move(email));
}

}  // namespace

Answer login(const shell::AppHandle& app, const json::Json& args) {
  // Not a coroutine itself: it returns the awaitable, whose body starts only when awaited. `app`
  // and `args` are held by reference, so the caller must keep both alive until it finishes.
  return sign_in_at_deployment(app, args, "password",
                               [](const convex_client::ConvexHttpClient& client, std::string email, std::string password) {
                                 return client.sign_in_password(std::move(email), std::move(password));
                               });
}

Answer verify_email_code(const shell::AppHandle& app, const json::Json& args) {
  // Takes the same path as `login`, differing only in the argument that holds the secret and the
  // client call that uses it.
  return sign_in_at_deployment(app, args, "code",
                               [](const convex_client::ConvexHttpClient& client, std::string email, std::string code) {
                                 return client.sign_in_email_code(std::move(email), std::move(code));
                               });
}

Answer begin_browser_auth(const shell::AppHandle& app, const json::Json&) {
  std::string state_token = pkce::random_token();
  std::string verifier = pkce::random_token();
  // Computed before the verifier is moved into the state. Only the challenge goes into the URL;
  // the verifier stays in the app.
  const std::string challenge = pkce::pkce_challenge(verifier);
  // The hand-off is recorded before the browser opens, so that a quick return already finds it.
  co_await state_of(app)->set_pending_handoff(state_token, std::move(verifier));
  app.opener().open_url(pkce::handoff_url(origins::editor_origin(), state_token, challenge, handoff_redirect()));
  co_return nullptr;
}

// Here the page supplies the state and the challenge, so no verifier is created and no pending
// hand-off is recorded.
Answer open_oauth_handoff(const shell::AppHandle& app, const json::Json& args) {
  const std::string state_token = text(args, "state");
  const std::string challenge = text(args, "challenge");
  app.opener().open_url(pkce::handoff_url(origins::editor_origin(), state_token, challenge, handoff_redirect()));
  co_return nullptr;
}

Answer begin_daemon_provision(const shell::AppHandle& app, const json::Json&) {
  std::string verifier = pkce::random_token();
  const std::string challenge = pkce::pkce_challenge(verifier);
  co_await state_of(app)->set_pending_handoff(pkce::random_token(), std::move(verifier));
  // The page receives only the challenge. The verifier waits in the pending hand-off until
  // `complete_daemon_provision` takes it.
  co_return daemon_provision_challenge(challenge);
}

Answer complete_daemon_provision(const shell::AppHandle& app, const json::Json& args) {
  std::string ticket = secret_text(args, "ticket");
  const auto& state = state_of(app);
  std::optional<PendingHandoff> pending;
  {
    // The inner scope releases the lock before the network call below, so other users of the state
    // are not held up by it.
    auto inner = co_await state->inner.lock();
    // Taking the hand-off out makes it single use: it is gone even if it proves stale or the
    // redemption fails, and the page must then begin again.
    pending = std::exchange(inner->pending_handoff, std::nullopt);
  }
  if (!pending || !handoff_is_fresh(*pending, state->clock()))
    throw Error("No daemon provisioning in progress (or it timed out). Retry.");
  StatusSnapshot snapshot =
      co_await redeem_ticket_and_finish(app, state, std::move(ticket), std::move(pending->verifier));
  co_return snapshot_json(snapshot);
}

Answer logout(const shell::AppHandle& app, const json::Json&) {
  const auto& state = state_of(app);
  // Signing out ends the lending of folders to remote runs as well.
  co_await state->abort_folder_serves();
  // Running work is stopped while the session is still set; only then is the session dropped from
  // the state and the stored copy cleared.
  co_await state->stop_all();
  co_await state->set_auth(std::nullopt);
  // A failure to clear the stored session does not fail the command: the state is already signed
  // out, and the menu and the answer must still show that.
  try {
    auth::clear();
  } catch (const std::exception&) {
    // Both stores were tried; what could not be removed stays.
  }
  co_await rebuild_menu_quietly(app);
  co_return snapshot_json(co_await state->snapshot());
}

}  // namespace vellumtide::tray::commands
