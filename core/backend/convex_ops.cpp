// The typed operations of ConvexHttpClient: each builds its argument object
// (a sorted-key Json), makes one call, and reads the reply under its own
// context line. Errors of the call itself pass through without one, so the
// caller sees the call path's own text.

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "core/backend/convex_client.hpp"
#include "core/backend/convex_records.hpp"
#include "core/runtime/blocking.hpp"

namespace vellumtide::convex_client {
namespace {

namespace asio = boost::asio;

// Reads a reply under the operation's context line.
template <class Read>
auto read_reply(std::string_view context_line, const Json& reply, Read&& read) {
  // The lambda runs inside `context` and covers only the reader. The call has already been awaited
  // by the caller, so its errors never pass through here and keep their own text.
  return context(context_line, [&] { return read(reply); });
}

// The list form of `read_reply`: `read` is given one row at a time, not the whole reply, so
// callers pass a single-record reader such as `read_workspace_summary`. The context line covers
// the whole list.
template <class Read>
auto read_list_reply(std::string_view context_line, const Json& reply, Read&& read) {
  return context(context_line, [&] { return json::read_array(reply, read); });
}

// The same for a list of every row of a workspace, thousands of them: read,
// and the parsed reply freed, on the blocking pool.
template <class Read>
auto read_long_list_reply(std::string_view context_line, Json reply, Read read)
    -> asio::awaitable<decltype(read_list_reply(context_line, reply, read))> {
  // `reply` and `read` are captured by reference. They are parameters of this coroutine, so they
  // live in its frame, which is suspended at the `co_await` below while the pool runs the lambda.
  // `context_line` is copied as a view, so its text must outlive the job; the callers pass string
  // literals.
  auto rows = [context_line, &reply, &read] {
    // Moving the document into a local makes its destructor run when the lambda returns, on the
    // pool thread. If the lambda read `reply` in place, the whole tree would be freed later with
    // the coroutine frame, on the thread that resumes the caller.
    const Json taken = std::move(reply);
    return read_list_reply(context_line, taken, read);
  };
  co_return co_await runtime::run_blocking(std::move(rows));
}

// The single-record lookups: null means not found.
template <class Read>
auto read_lookup_reply(std::string_view context_line, const Json& reply, Read&& read)
    -> std::optional<std::invoke_result_t<Read&, const Json&>> {
  // The null test comes before the reader, so "not found" is never reported as a parse error. Any
  // other value goes to the reader, and one it rejects throws under the context line instead of
  // turning into nullopt.
  if (reply.is_null())
    return std::nullopt;
  return read_reply(context_line, reply, read);
}

// Ties a `run_kind` string to the backend function that grants access for it. Both views point at
// string literals, so an entry owns nothing.
struct FolderRunKind {
  std::string_view kind;
  std::string_view function_path;
};

// The last entry differs from the others: its function ends in `authorizeFolderApply`, not
// `authorizeFolderServe`, so the path cannot be built from the kind. Keep the array size equal to
// the number of rows: a larger size would add entries with an empty kind, which an empty
// `run_kind` would match.
constexpr std::array<FolderRunKind, 5> kFolderRunKinds = {{
    {"journey", "journeyImports:authorizeFolderServe"},
    {"designSystem", "designSystemImports:authorizeFolderServe"},
    {"componentImport", "componentImports:authorizeFolderServe"},
    {"designSystemPreview", "designSystemPreviewRuns:authorizeFolderServe"},
    {"componentApply", "componentEdits:authorizeFolderApply"},
}};

}  // namespace

// ---- Sign-in, workspaces, projects, presence, updates ----

asio::awaitable<SignInResult> ConvexHttpClient::redeem_desktop_ticket(std::string ticket_id,
                                                                      std::string code_verifier) const {
  // The strings are taken by value, here and in the other operations, because an asio awaitable
  // starts its body only when awaited. They then live in the coroutine frame and can be moved into
  // the arguments without relying on the caller's objects.
  Json args = {
      {"provider", "desktop-ticket"},
      {"params", {{"ticketId", std::move(ticket_id)}, {"codeVerifier", std::move(code_verifier)}}},
  };
  Json reply = co_await action("auth:signIn", std::move(args));
  // The three sign-in operations call the same function path, so the text in brackets is what
  // tells their parse errors apart. The result is only returned: nothing here puts its tokens into
  // the client through `with_token` or `with_refresh_token`.
  co_return read_reply("parsing signIn response (desktop-ticket)", reply, read_sign_in_result);
}

asio::awaitable<SignInResult> ConvexHttpClient::sign_in_password(std::string email, std::string password,
                                                                 bool sign_up) const {
  // Sign-up and sign-in differ only in `flow`: `sign_up` true sends "signUp", false sends
  // "signIn". Both share one context line, so a parse error does not show which was asked for.
  Json args = {
      {"provider", "password"},
      {"params", {{"email", std::move(email)}, {"password", std::move(password)}, {"flow", sign_up ? "signUp" : "signIn"}}},
  };
  Json reply = co_await action("auth:signIn", std::move(args));
  co_return read_reply("parsing signIn response", reply, read_sign_in_result);
}

asio::awaitable<SignInResult> ConvexHttpClient::sign_in_email_code(std::string email, std::string code) const {
  // The provider is still "password", but no password is sent in this step. The email goes again
  // beside the code, and `flow` marks the request as the second step.
  Json args = {
      {"provider", "password"},
      {"params", {{"email", std::move(email)}, {"code", std::move(code)}, {"flow", "email-verification"}}},
  };
  Json reply = co_await action("auth:signIn", std::move(args));
  co_return read_reply("parsing signIn response (email-verification)", reply, read_sign_in_result);
}

asio::awaitable<std::vector<WorkspaceSummary>> ConvexHttpClient::list_my_workspaces() const {
  // `Json::object()` sends `{}`. A default-constructed Json would be null, which is not an
  // argument object.
  Json reply = co_await query("workspaces:list", Json::object());
  co_return read_list_reply("parsing workspaces:list", reply, read_workspace_summary);
}

asio::awaitable<std::vector<ProjectSummary>> ConvexHttpClient::list_accessible_projects() const {
  Json reply = co_await query("projects:listAllAccessible", Json::object());
  co_return read_list_reply("parsing listAllAccessible", reply, read_project_summary);
}

asio::awaitable<ProjectCreated> ConvexHttpClient::create_project(std::string workspace_id, std::string name,
                                                                std::string goal, std::string description,
                                                                std::string design_system_id, std::string body,
                                                                std::optional<std::string> framework) const {
  // `body` goes in as a string value, so the project document travels as escaped JSON text inside
  // the arguments and not as a nested object.
  Json args = {
      {"workspaceId", std::move(workspace_id)},
      {"name", std::move(name)},
      {"goal", std::move(goal)},
      {"description", std::move(description)},
      {"designSystemId", std::move(design_system_id)},
      {"body", std::move(body)},
  };
  // An unset framework leaves the key out altogether instead of sending null. A set but empty
  // string is still sent, as "".
  if (framework)
    args["framework"] = std::move(*framework);
  Json reply = co_await mutation("projects:create", std::move(args));
  co_return read_reply("parsing projects:create response", reply, read_project_created);
}

asio::awaitable<void> ConvexHttpClient::update_project(std::string project_id, ProjectUpdate update) const {
  Json args = {{"projectId", std::move(project_id)}};
  // The table points into `update`, which stays alive in the coroutine frame, so the loop can move
  // each string out without a copy. A new updatable text field needs a row here, or it is silently
  // not sent.
  const std::pair<const char*, std::optional<std::string>*> fields[] = {
      {"name", &update.name},
      {"goal", &update.goal},
      {"description", &update.description},
      {"designSystemId", &update.design_system_id},
  };
  // The test is for presence, not content: an empty string is sent and an unset field is left out.
  // With name "A", goal "" and the rest unset, the arguments are {"goal": "", "name": "A",
  // "projectId": ...}. With nothing set, the call is still made with `projectId` alone.
  for (const auto& [key, value] : fields) {
    if (*value)
      args[key] = std::move(**value);
  }
  // The returned value is dropped, as in the other operations that return void; a failure reaches
  // the caller only as an exception from the call.
  co_await mutation("projects:update", std::move(args));
}

asio::awaitable<void> ConvexHttpClient::attendance_ping(std::string project_id, std::string session_id) const {
  Json args = {{"projectId", std::move(project_id)}, {"sessionId", std::move(session_id)}};
  co_await mutation("attendance:ping", std::move(args));
}

asio::awaitable<void> ConvexHttpClient::attendance_ping_workspace(std::string workspace_id,
                                                                  std::string session_id) const {
  Json args = {{"workspaceId", std::move(workspace_id)}, {"sessionId", std::move(session_id)}};
  co_await mutation("attendance:pingWorkspace", std::move(args));
}

asio::awaitable<void> ConvexHttpClient::attendance_leave(std::string session_id) const {
  Json args = {{"sessionId", std::move(session_id)}};
  co_await mutation("attendance:leave", std::move(args));
}

asio::awaitable<bool> ConvexHttpClient::project_has_fresh_presence(std::string project_id) const {
  Json args = {{"projectId", std::move(project_id)}};
  // Unlike the lookups, a null reply is not treated as an answer here: it goes to the reader like
  // any other value. Only the `fresh` field of the record is handed on.
  Json reply = co_await query("presence:freshnessForProject", std::move(args));
  co_return read_reply("parsing presence:freshnessForProject", reply, read_presence_freshness).fresh;
}

asio::awaitable<void> ConvexHttpClient::append_yjs_update(std::string project_id, std::string client_id,
                                                          std::string update, std::uint32_t states_count,
                                                          std::uint32_t transitions_count) const {
  // `update` holds raw bytes, which need not be valid UTF-8 and so cannot go into a JSON string as
  // they are. `encode_bytes` wraps them: the three bytes "abc" become {"$bytes": "YWJj"}, so the
  // payload grows by about a third.
  Json args = {
      {"projectId", std::move(project_id)},
      {"clientId", std::move(client_id)},
      {"bytes", encode_bytes(update)},
      {"statesCount", states_count},
      {"transitionsCount", transitions_count},
  };
  co_await mutation("yjsUpdates:append", std::move(args));
}

asio::awaitable<StateRenderStatusList> ConvexHttpClient::list_state_render_status_for_project(
    std::string project_id, std::optional<double> since_ms) const {
  Json args = {{"projectId", std::move(project_id)}};
  // There are three cases. Unset leaves `sinceMs` out, a finite value is sent as a number, and NaN
  // or an infinity is sent as an explicit null, since JSON has no way to write those numbers.
  if (since_ms)
    args["sinceMs"] = std::isfinite(*since_ms) ? Json(*since_ms) : Json(nullptr);
  Json reply = co_await query("stateRenderStatus:listForProject", std::move(args));
  co_return read_reply("parsing stateRenderStatus:listForProject", reply, read_state_render_status_list);
}

// ---- Design systems and builds ----

asio::awaitable<std::vector<DesignSystemRow>> ConvexHttpClient::list_design_systems_for_workspace(
    std::string workspace_id) const {
  Json args = {{"workspaceId", std::move(workspace_id)}};
  Json reply = co_await query("designSystems:listForWorkspace", std::move(args));
  // These rows are read directly in this coroutine, while the two lists below hand the reading to
  // the blocking pool.
  co_return read_list_reply("parsing listForWorkspace", reply, read_design_system_row);
}

asio::awaitable<std::vector<DesignSystemMeta>> ConvexHttpClient::list_design_systems_meta_for_workspace(
    std::string workspace_id) const {
  Json args = {{"workspaceId", std::move(workspace_id)}};
  Json reply = co_await query("designSystems:listMetaForWorkspace", std::move(args));
  // The reply is moved, not lent, so that the pool job owns the parsed document and frees it
  // there. `reply` must not be used after this line.
  co_return co_await read_long_list_reply("parsing listMetaForWorkspace", std::move(reply), read_design_system_meta);
}

asio::awaitable<std::vector<DesignSystemRow>> ConvexHttpClient::get_design_systems_yaml_by_ids(
    std::vector<std::string> ids) const {
  // The vector becomes a JSON array, and an empty one is sent as `[]` without a shortcut. Nothing
  // here checks that each id got a row or pairs rows with ids, so callers should match on the rows
  // themselves and not on position.
  Json args = {{"ids", std::move(ids)}};
  Json reply = co_await query("designSystems:getYamlByIds", std::move(args));
  co_return co_await read_long_list_reply("parsing getYamlByIds", std::move(reply), read_design_system_row);
}

asio::awaitable<Json> ConvexHttpClient::update_design_system(std::string design_system_id,
                                                             std::optional<std::string> name,
                                                             std::optional<std::string> yaml) const {
  Json args = {{"designSystemId", std::move(design_system_id)}};
  if (name)
    args["name"] = std::move(*name);
  if (yaml)
    args["yaml"] = std::move(*yaml);
  // The function's value is returned as raw Json, with no reader and no context line. Checking its
  // shape is left to the caller.
  co_return co_await mutation("designSystems:update", std::move(args));
}

asio::awaitable<std::optional<DesignSystemMetaSlim>> ConvexHttpClient::get_design_system_meta_by_slug(
    std::string workspace_id, std::string slug) const {
  Json args = {{"workspaceId", std::move(workspace_id)}, {"slug", std::move(slug)}};
  Json reply = co_await query("designSystems:getMetaBySlug", std::move(args));
  // nullopt means that the backend answered null for this slug. A failed call or an unreadable
  // record throws, so callers can tell "no such slug" from an error.
  co_return read_lookup_reply("parsing getMetaBySlug response", reply, read_design_system_meta_slim);
}

asio::awaitable<DesignSystemCreated> ConvexHttpClient::create_design_system(
    std::string workspace_id, std::string name, std::string yaml, std::optional<std::string> framework,
    std::optional<std::string> slug, std::optional<std::string> folder_label) const {
  Json args = {{"workspaceId", std::move(workspace_id)}, {"name", std::move(name)}, {"yaml", std::move(yaml)}};
  if (framework)
    args["framework"] = std::move(*framework);
  if (slug)
    args["slug"] = std::move(*slug);
  // Only the label is given by the caller; the kind is fixed. A label of "web" gives "repoSource":
  // {"kind": "folder", "label": "web"}. The braces make an object, not an array, because each
  // inner pair starts with a string.
  if (folder_label)
    args["repoSource"] = {{"kind", "folder"}, {"label", std::move(*folder_label)}};
  Json reply = co_await mutation("designSystems:create", std::move(args));
  co_return read_reply("parsing designSystems:create response", reply, read_design_system_created);
}

asio::awaitable<void> ConvexHttpClient::connect_repo_source(std::string workspace_id, std::string design_system_id,
                                                            Json source) const {
  // `source` is already Json and is nested as given, without a check of its shape here.
  Json args = {
      {"workspaceId", std::move(workspace_id)},
      {"designSystemId", std::move(design_system_id)},
      {"source", std::move(source)},
  };
  co_await mutation("designSystems:connectRepoSource", std::move(args));
}

asio::awaitable<void> ConvexHttpClient::update_design_system_status(std::string design_system_id,
                                                                    DesignSystemStatus status) const {
  // The enum is sent in the form `to_json` gives it, so the strings the backend sees are decided
  // there and not in this operation.
  Json args = {{"designSystemId", std::move(design_system_id)}, {"status", to_json(status)}};
  co_await mutation("designSystems:updateStatus", std::move(args));
}

asio::awaitable<void> ConvexHttpClient::record_build_state(std::string design_system_id,
                                                           BuildStateUpdate update) const {
  Json args = {{"designSystemId", std::move(design_system_id)}, {"update", update.to_json()}};
  co_await mutation("designSystems:recordBuildState", std::move(args));
}

asio::awaitable<void> ConvexHttpClient::delete_storage_ids(std::string workspace_id,
                                                           std::vector<std::string> ids) const {
  // No early return for an empty list: the call is made with "ids": [].
  Json args = {{"workspaceId", std::move(workspace_id)}, {"ids", std::move(ids)}};
  co_await mutation("designSystems:deleteStorageIds", std::move(args));
}

// ---- API tokens, component edits, token-authenticated publish ----

asio::awaitable<std::vector<ApiTokenSummary>> ConvexHttpClient::list_workspace_api_tokens(
    std::string workspace_id) const {
  Json args = {{"workspaceId", std::move(workspace_id)}};
  Json reply = co_await query("workspaceApiTokens:list", std::move(args));
  co_return read_list_reply("parsing workspaceApiTokens:list response", reply, read_api_token_summary);
}

asio::awaitable<CreatedApiToken> ConvexHttpClient::create_workspace_api_token(
    std::string workspace_id, std::string name, std::optional<std::vector<std::string>> scopes,
    std::optional<double> expires_at_ms) const {
  Json args = {{"workspaceId", std::move(workspace_id)}, {"name", std::move(name)}};
  // Unset and empty differ: no value leaves `scopes` out of the request, while an empty vector
  // sends `[]`.
  if (scopes)
    args["scopes"] = std::move(*scopes);
  // The key drops the unit that the parameter name carries; the number itself is sent unchanged,
  // in milliseconds.
  if (expires_at_ms)
    args["expiresAt"] = *expires_at_ms;
  Json reply = co_await mutation("workspaceApiTokens:create", std::move(args));
  co_return read_reply("parsing workspaceApiTokens:create response", reply, read_created_api_token);
}

asio::awaitable<std::vector<ComponentEditRow>> ConvexHttpClient::list_component_edits(
    std::string design_system_id) const {
  Json args = {{"designSystemId", std::move(design_system_id)}};
  Json reply = co_await query("componentEdits:listForDesignSystem", std::move(args));
  co_return read_list_reply("parsing componentEdits:listForDesignSystem", reply, read_component_edit_row);
}

asio::awaitable<std::optional<ResolvedDesignSystemForToken>> ConvexHttpClient::resolve_design_system_for_token(
    std::string token, std::string slug) const {
  Json args = {{"token", std::move(token)}, {"slug", std::move(slug)}};
  Json reply = co_await query("designSystems:resolveDesignSystemForToken", std::move(args));
  // A null reply gives nullopt and carries no reason, so the caller cannot tell from it whether
  // the token or the slug was the cause.
  co_return read_lookup_reply("parsing resolveDesignSystemForToken response", reply,
                              read_resolved_design_system_for_token);
}

asio::awaitable<void> ConvexHttpClient::publish_live_manifest_via_token(LiveManifestPublish publish) const {
  // `to_json` supplies the entire argument object, the API token included, so a change to that
  // conversion changes the request directly.
  co_await mutation("designSystems:publishLiveManifestViaToken", to_json(publish));
}

// ---- Runs and folder-serve grants ----

asio::awaitable<std::optional<JourneyImportRun>> ConvexHttpClient::journey_get(std::string run_id) const {
  Json args = {{"runId", std::move(run_id)}};
  Json reply = co_await query("journeyImports:getById", std::move(args));
  co_return read_lookup_reply("parsing journeyImports:getById", reply, read_journey_import_run);
}

asio::awaitable<std::string> ConvexHttpClient::journey_create(std::string workspace_id, std::string design_system_id,
                                                              std::string framework, AgentRepoSource repo_source,
                                                              std::optional<JourneyTargeted> targeted_journey) const {
  // `hostKind` is a constant of this client, not a choice of the caller. `repo_source` is
  // converted by `build_agent_repo_source`, so its JSON form is settled there.
  Json args = {
      {"workspaceId", std::move(workspace_id)},
      {"designSystemId", std::move(design_system_id)},
      {"framework", std::move(framework)},
      {"repoSource", build_agent_repo_source(repo_source)},
      {"hostKind", "server"},
  };
  // Only the name and the summary are sent, and without a targeted journey the key is absent.
  if (targeted_journey)
    args["targetedJourney"] = {{"name", targeted_journey->name}, {"summary", targeted_journey->summary}};
  Json reply = co_await mutation("journeyImports:create", std::move(args));
  // The id is picked out by hand instead of through a record reader. The reply must be an object,
  // hold `runId`, and hold it as a string; other fields are ignored.
  if (reply.is_object()) {
    if (auto it = reply.find("runId"); it != reply.end() && it->is_string())
      co_return it->get<std::string>();
  }
  // Reached for null, for an array, for an object without the key and for a wrong type such as
  // {"runId": 7}. The mutation has already returned by then, so a caller that tries again sends a
  // second create request.
  throw Error("journeyImports:create did not return runId");
}

asio::awaitable<std::optional<OutboundRun>> ConvexHttpClient::proposal_get(std::string run_id) const {
  Json args = {{"runId", std::move(run_id)}};
  Json reply = co_await query("proposalRuns:getById", std::move(args));
  co_return read_lookup_reply("parsing proposalRuns:getById", reply, read_outbound_run);
}

asio::awaitable<FolderServeGrant> ConvexHttpClient::authorize_folder_serve(std::string run_kind,
                                                                           std::string run_id) const {
  // The comparison is exact and case-sensitive: "journey" is found, "Journey" is not.
  const auto* entry = std::find_if(kFolderRunKinds.begin(), kFolderRunKinds.end(),
                                   [&](const FolderRunKind& k) { return k.kind == run_kind; });
  // An unknown kind is refused before any request is made. Without this check the code below would
  // read `function_path` through the end pointer.
  if (entry == kFolderRunKinds.end())
    throw Error(fmt::format("unknown folder run kind: {}", run_kind));
  // The kind is not sent; it only selects the function. For "componentApply" and run "r1" the call
  // is `componentEdits:authorizeFolderApply` with {"runId": "r1"}.
  Json args = {{"runId", std::move(run_id)}};
  Json reply = co_await mutation(std::string(entry->function_path), std::move(args));
  // The five kinds share one reader and one context line, so a parse error says
  // authorizeFolderServe even when the apply function was called.
  co_return read_reply("parsing authorizeFolderServe result", reply, read_folder_serve_grant);
}

}  // namespace vellumtide::convex_client
