// `tokens create|list|revoke`: workspace API tokens. The plain token is shown
// once, by `create`, on standard output, and never logged.
#include <algorithm>

#include <fmt/format.h>

#include "cli/dispatch.hpp"
#include "cli/helpers.hpp"
#include "cli/output.hpp"
#include "cli/resolve.hpp"
#include "core/base/error.hpp"
#include "core/base/text.hpp"

namespace vellumtide::cli {
namespace asio = boost::asio;
namespace {

using convex_client::ApiTokenSummary;

// Stands in for display when the user names no scope; the request then carries no scope list at
// all.
constexpr std::string_view kPublishScope = "bundle:publish";
constexpr std::string_view kReviewScope = "pr-review:run";

bool holds(const std::vector<std::string>& scopes, std::string_view scope) {
  return std::find(scopes.begin(), scopes.end(), scope) != scopes.end();
}

// The header and the data rows both go through here, which keeps the columns aligned. The status
// is last and unpadded, so its length does not matter.
std::string token_row(std::string_view id, std::string_view name, std::string_view scopes, std::string_view last_used,
                      std::string_view status) {
  return fmt::format("{} {} {} {} {}\n", pad_right(id, 32), pad_right(name, 24), pad_right(scopes, 32),
                     pad_right(last_used, 20), status);
}

asio::awaitable<std::vector<ApiTokenSummary>> workspace_tokens(const convex_client::ConvexHttpClient& client,
                                                               const std::string& workspace_id) {
  co_return co_await client.list_workspace_api_tokens(workspace_id);
}

asio::awaitable<void> cmd_tokens_create(TokensCreate args) {
  std::string name = required_name(args.name);
  std::vector<std::string> scopes;
  // Repeated scopes are dropped and the first-seen order is kept: a, b, a is sent as a, b.
  for (const std::string& scope : args.scope) {
    if (!holds(scopes, scope))
      scopes.push_back(scope);
  }
  auto client = signed_in_client();
  ClientListings listings(client);
  WorkspaceSummary workspace = co_await resolve_workspace_summary(listings, args.workspace);
  // No scopes means an absent value, not an empty list, so the choice of default is left to the
  // backend.
  std::optional<std::vector<std::string>> sent;
  if (!scopes.empty())
    sent = scopes;
  convex_client::CreatedApiToken created;
  try {
    created = co_await client.create_workspace_api_token(workspace.id, name, std::move(sent), std::nullopt);
  } catch (...) {
    with_context("workspaceApiTokens:create");
  }

  std::vector<std::string> shown = scopes.empty() ? std::vector<std::string>{std::string(kPublishScope)} : scopes;
  // The review variable is suggested only for a token that can review but not publish. A token
  // with both scopes, or with neither, gets the general one.
  std::string_view variable = holds(shown, kReviewScope) && !holds(shown, kPublishScope) ? "VELLUMTIDE_PR_REVIEW_TOKEN"
                                                                                          : "VELLUMTIDE_TOKEN";
  // The token goes into this one message and nowhere else in the command. The scopes shown are the
  // requested ones or the display default, not something read back from the reply.
  print_out(fmt::format(
      "\nAPI token created for workspace '{}' ({}).\nScopes: {}\nSave this token NOW — it can't be shown again:\n\n  "
      "{}\n\nToken id: {}\nSuggested env var: {}\n",
      workspace.name, workspace.slug, text::join(shown, ", "), created.token, created.token_id, variable));
}

asio::awaitable<void> cmd_tokens_list(TokensList args) {
  auto client = signed_in_client();
  ClientListings listings(client);
  WorkspaceSummary workspace = co_await resolve_workspace_summary(listings, args.workspace);
  std::vector<ApiTokenSummary> tokens;
  try {
    tokens = co_await workspace_tokens(client, workspace.id);
  } catch (...) {
    with_context("workspaceApiTokens:list");
  }
  if (tokens.empty()) {
    print_out(fmt::format(
        "No API tokens for workspace '{}'. Create one with `vellumtide tokens create --workspace {} --name <label>`.\n",
        workspace.name, workspace.slug));
    co_return;
  }
  // Taken once, so every row is judged against the same moment.
  double now = now_ms();
  std::string table = token_row("ID", "NAME", "SCOPES", "LAST USED", "STATUS");
  for (const ApiTokenSummary& t : tokens) {
    // Revocation is tested first, so a token that is both revoked and past its expiry reads as
    // revoked. Expiry is strict: a token whose expiry equals the current time is still shown as
    // active.
    std::string status = t.revoked_at                          ? fmt::format("revoked ({})", relative_time(*t.revoked_at, now))
                         : t.expires_at && now > *t.expires_at ? "expired"
                                                               : "active";
    // Scopes are joined without a space here, unlike in the create message, to keep the column
    // narrow. A token that has never been used has no timestamp and says so.
    table += token_row(t.id, t.name, t.scopes.empty() ? "(none)" : text::join(t.scopes, ","),
                       t.last_used_at ? relative_time(*t.last_used_at, now) : "never", status);
  }
  print_out(table);
}

asio::awaitable<void> cmd_tokens_revoke(TokensRevoke args) {
  auto client = signed_in_client();
  ClientListings listings(client);
  WorkspaceSummary workspace = co_await resolve_workspace_summary(listings, args.workspace);
  // The listing is fetched before anything else because it turns a name into an id and shows
  // whether the token is already revoked.
  std::vector<ApiTokenSummary> tokens = co_await workspace_tokens(client, workspace.id);
  // The argument may be an id or a name; either must match exactly, including case.
  auto match = std::find_if(tokens.begin(), tokens.end(),
                            [&](const ApiTokenSummary& t) { return t.id == args.token || t.name == args.token; });
  if (match == tokens.end()) {
    // Revoked tokens are left out of the suggestions, since naming one would lead nowhere. If that
    // leaves nothing, a shorter error avoids printing an empty list.
    std::vector<std::string> active;
    for (const ApiTokenSummary& t : tokens) {
      if (!t.revoked_at)
        active.push_back(t.name);
    }
    if (active.empty())
      throw Error(fmt::format("No matching token. Workspace '{}' has no active tokens.", workspace.slug));
    throw Error(fmt::format("Token '{}' not found in workspace '{}'. Active: {}", args.token, workspace.slug,
                            text::join(active, ", ")));
  }
  // Revoking twice is not an error: the command ends normally, without a question or a backend
  // call.
  if (match->revoked_at) {
    print_out(fmt::format("Token '{}' is already revoked.\n", match->name));
    co_return;
  }
  // Declining ends the command normally too, and nothing has been changed by then. The question
  // uses the matched name, so a user who passed an id sees which token it belongs to.
  if (!confirm_destructive(fmt::format("Revoke token '{}' in workspace '{}'?", match->name, workspace.slug), args.yes)) {
    print_out("Aborted.\n");
    co_return;
  }
  // The matched id is sent rather than the argument, which may have been a name.
  json::Json revoke_args = {{"tokenId", match->id}};
  co_await client.mutation("workspaceApiTokens:revoke", std::move(revoke_args));
  print_out(fmt::format("Revoked token '{}'.\n", match->name));
}

}  // namespace

void register_tokens_commands(Registry& registry) {
  registry.add<TokensCreate>(cmd_tokens_create);
  registry.add<TokensList>(cmd_tokens_list);
  registry.add<TokensRevoke>(cmd_tokens_revoke);
}

}  // namespace vellumtide::cli
