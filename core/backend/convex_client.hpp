#pragma once
// The backend client: every call to the deployment goes through
// `ConvexHttpClient`.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/clock.hpp"
#include "core/backend/convex_records.hpp"
#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/state/tokens.hpp"

namespace vellumtide::convex_client {

// Null gives none; an object gives the record; anything else throws.
std::optional<Tokens> read_tokens(const json::Json& value);
SignInResult read_sign_in_result(const json::Json& value);

// The backend no longer accepts the refresh token: the user must sign in
// again (the command line) or the stored session is marked expired (the
// desktop app).
class SessionGone : public Error {
 public:
  SessionGone() : Error("the session is no longer valid") {}
};

// HTTP status of a reply whose body is a function's error envelope, read
// like a 2xx reply.
inline constexpr unsigned kFunctionErrorStatus = 560;

// Replies of these function paths carry tokens, tickets or secrets: error
// texts show kWithheldReply instead of their body.
bool reply_carries_credentials(std::string_view function_path);
inline constexpr std::string_view kWithheldReply = "(reply withheld: it carries credentials)";

inline constexpr std::string_view kQuery = "api/query";
inline constexpr std::string_view kMutation = "api/mutation";
inline constexpr std::string_view kAction = "api/action";
inline constexpr std::string_view kSignInPath = "auth:signIn";

struct ClientOptions {
  // Bounds each call and upload: connecting, sending, waiting and reading.
  std::chrono::milliseconds call_timeout{30'000};
  // The public document fetch has its own, shorter bound.
  std::chrono::milliseconds public_fetch_timeout{5'000};
  // Reply body caps: the largest call reply is a chunk of document updates
  // (eight rows, each under the backend's document limit of about 1 MiB,
  // base64: about 11 MiB); the public fetch and upload replies are small
  // records. The JSON reader's value budget bounds what a reply becomes.
  std::uint64_t max_call_reply_bytes = std::uint64_t{32} << 20;
  std::uint64_t max_small_reply_bytes = std::uint64_t{1} << 20;
  // A call reply at least this large is parsed on the blocking pool: the
  // megabytes of a pass's design systems would hold a runtime thread for a
  // quarter of a second.
  std::uint64_t pool_parse_reply_bytes = std::uint64_t{256} << 10;
  // Read for token expiry; null means the system clock.
  const Clock* clock = nullptr;
};

// The one way both programs reach the deployment. Copies are cheap and share
// one token pair, one HTTP client (and its connection pool) and one pair of
// store callbacks, so a refresh through any copy serves all of them; only the
// base URL is per copy. Any number of tasks on any threads may use a client
// and its copies at once. Token refreshes are serialised across the process,
// and across processes by the token store's lease.
class ConvexHttpClient {
 public:
  // Every trailing "/" is dropped from the URL. Stops the program if the
  // HTTP client cannot be built (no TLS set-up), as nothing works without it.
  explicit ConvexHttpClient(std::string_view deployment_url, ClientOptions options = {});

  // Builders change the shared state (seen by every copy) and chain.
  ConvexHttpClient& with_token(std::string token);
  ConvexHttpClient& with_refresh_token(std::string token);
  ConvexHttpClient& with_load_callback(LoadCallback callback);
  ConvexHttpClient& with_persist_callback(PersistCallback callback);

  const std::string& base_url() const { return base_url_; }
  std::optional<std::string> access_token() const;
  std::optional<std::string> refresh_token() const;

  // A backend function call with refresh before expiry and one refresh and
  // retry after an unauthenticated failure. Returns the function's value.
  boost::asio::awaitable<json::Json> call(std::string endpoint, std::string path, json::Json args) const;
  boost::asio::awaitable<json::Json> query(std::string path, json::Json args) const;
  boost::asio::awaitable<json::Json> mutation(std::string path, json::Json args) const;
  boost::asio::awaitable<json::Json> action(std::string path, json::Json args) const;
  // One attempt with the access token held now.
  boost::asio::awaitable<json::Json> call_once(std::string endpoint, std::string path, json::Json args) const;
  // One request with the given token (or none), and the reading of its reply.
  boost::asio::awaitable<json::Json> post_call(std::string endpoint, std::string path, json::Json args,
                                               std::optional<std::string> token) const;

  // Renews the token pair, or adopts a pair another process already stored.
  boost::asio::awaitable<Tokens> refresh_tokens() const;
  // Takes the store's tokens when their refresh token differs from ours.
  std::optional<Tokens> adopt_disk_tokens() const;
  // True when an access token is held and expires within `margin_seconds`
  // (or its expiry cannot be read).
  bool jwt_needs_refresh(std::uint64_t margin_seconds) const;

  // POSTs raw bytes to a one-time upload URL (which itself authorises the
  // upload: no client headers) and returns the storage id.
  boost::asio::awaitable<std::string> put_to_upload_url(std::string url, std::string content_type,
                                                        std::string bytes) const;

  // GETs base URL + path without client headers and reads the JSON with
  // `read` (a function of a json::Json returning the record).
  template <class Reader>
  boost::asio::awaitable<std::invoke_result_t<Reader&, const json::Json&>> get_public_json(std::string path,
                                                                                         Reader read) const {
    PublicReply reply = co_await fetch_public(std::move(path));
    co_return read_public_reply(reply, read);
  }

  // Binary values in arguments and results: {"$bytes": standard base64}.
  static json::Json encode_bytes(std::string_view bytes);
  static std::string decode_bytes(const json::Json& value);

  // ---- Typed operations (convex_ops.cpp). Each builds its argument object,
  // makes one `call` and reads the reply under its own context line ("parsing
  // workspaces:list"); errors of the call itself pass through unchanged. ----

  // Sign-in ticket, workspaces, projects, presence, document updates.
  boost::asio::awaitable<SignInResult> redeem_desktop_ticket(std::string ticket_id, std::string code_verifier) const;
  // Provider "password" with the flow "signIn" (or "signUp"), and its
  // second step "email-verification" with the code the user was mailed.
  boost::asio::awaitable<SignInResult> sign_in_password(std::string email, std::string password,
                                                        bool sign_up = false) const;
  boost::asio::awaitable<SignInResult> sign_in_email_code(std::string email, std::string code) const;
  boost::asio::awaitable<std::vector<WorkspaceSummary>> list_my_workspaces() const;
  boost::asio::awaitable<std::vector<ProjectSummary>> list_accessible_projects() const;
  // `body` is the project document as JSON text; `framework` is sent only
  // when given.
  boost::asio::awaitable<ProjectCreated> create_project(std::string workspace_id, std::string name, std::string goal,
                                                        std::string description, std::string design_system_id,
                                                        std::string body,
                                                        std::optional<std::string> framework) const;
  // Sends only the fields that are set.
  boost::asio::awaitable<void> update_project(std::string project_id, ProjectUpdate update) const;
  boost::asio::awaitable<void> attendance_ping(std::string project_id, std::string session_id) const;
  boost::asio::awaitable<void> attendance_ping_workspace(std::string workspace_id, std::string session_id) const;
  // This machine's daemon session has left every project; the reply is ignored.
  boost::asio::awaitable<void> attendance_leave(std::string session_id) const;
  boost::asio::awaitable<bool> project_has_fresh_presence(std::string project_id) const;
  boost::asio::awaitable<void> append_yjs_update(std::string project_id, std::string client_id, std::string update,
                                                 std::uint32_t states_count, std::uint32_t transitions_count) const;
  boost::asio::awaitable<StateRenderStatusList> list_state_render_status_for_project(
      std::string project_id, std::optional<double> since_ms) const;

  // Design systems and their builds.
  boost::asio::awaitable<std::vector<DesignSystemRow>> list_design_systems_for_workspace(std::string workspace_id) const;
  boost::asio::awaitable<std::vector<DesignSystemMeta>> list_design_systems_meta_for_workspace(
      std::string workspace_id) const;
  // Full rows of the ids, in one call.
  boost::asio::awaitable<std::vector<DesignSystemRow>> get_design_systems_yaml_by_ids(
      std::vector<std::string> ids) const;
  // "designSystems:update": the name and the YAML only when given.
  boost::asio::awaitable<json::Json> update_design_system(std::string design_system_id,
                                                          std::optional<std::string> name,
                                                          std::optional<std::string> yaml) const;
  boost::asio::awaitable<std::optional<DesignSystemMetaSlim>> get_design_system_meta_by_slug(std::string workspace_id,
                                                                                             std::string slug) const;
  boost::asio::awaitable<DesignSystemCreated> create_design_system(std::string workspace_id, std::string name,
                                                                   std::string yaml,
                                                                   std::optional<std::string> framework,
                                                                   std::optional<std::string> slug,
                                                                   std::optional<std::string> folder_label) const;
  boost::asio::awaitable<void> connect_repo_source(std::string workspace_id, std::string design_system_id,
                                                   json::Json source) const;
  boost::asio::awaitable<void> update_design_system_status(std::string design_system_id,
                                                           DesignSystemStatus status) const;
  boost::asio::awaitable<void> record_build_state(std::string design_system_id, BuildStateUpdate update) const;
  boost::asio::awaitable<void> delete_storage_ids(std::string workspace_id, std::vector<std::string> ids) const;

  // API tokens, component edits and the token-authenticated CI publish. The
  // API token travels only inside the argument object.
  boost::asio::awaitable<std::vector<ApiTokenSummary>> list_workspace_api_tokens(std::string workspace_id) const;
  // `scopes` and `expires_at_ms` are sent only when given.
  boost::asio::awaitable<CreatedApiToken> create_workspace_api_token(std::string workspace_id, std::string name,
                                                                     std::optional<std::vector<std::string>> scopes,
                                                                     std::optional<double> expires_at_ms) const;
  boost::asio::awaitable<std::vector<ComponentEditRow>> list_component_edits(std::string design_system_id) const;
  boost::asio::awaitable<std::optional<ResolvedDesignSystemForToken>> resolve_design_system_for_token(
      std::string token, std::string slug) const;
  boost::asio::awaitable<void> publish_live_manifest_via_token(LiveManifestPublish publish) const;

  // Runs and folder-serve grants.
  boost::asio::awaitable<std::optional<JourneyImportRun>> journey_get(std::string run_id) const;
  boost::asio::awaitable<std::string> journey_create(std::string workspace_id, std::string design_system_id,
                                                     std::string framework, AgentRepoSource repo_source,
                                                     std::optional<JourneyTargeted> targeted_journey) const;
  boost::asio::awaitable<std::optional<OutboundRun>> proposal_get(std::string run_id) const;
  // `run_kind`: "journey", "designSystem", "componentImport",
  // "designSystemPreview" or "componentApply" (exact case).
  boost::asio::awaitable<FolderServeGrant> authorize_folder_serve(std::string run_kind, std::string run_id) const;

 private:
  struct Shared;
  struct PublicReply {
    std::string url;
    std::string text;
  };

  boost::asio::awaitable<PublicReply> fetch_public(std::string path) const;
  template <class Reader>
  static auto read_public_reply(const PublicReply& reply, Reader& read) {
    try {
      return read(json::parse_strict(reply.text));
    } catch (...) {
      with_context("parsing JSON from {}: {}", reply.url, text::error_excerpt(reply.text));
    }
  }
  bool holds_refresh_token() const;

  std::string base_url_;
  std::shared_ptr<Shared> shared_;
};

// The user text for a backend error's structured data, or none when the data
// is not an object with a textual "code".
std::optional<std::string> app_error_message(const json::Json& data);

// The `exp` claim of a JWT (unverified), when it is a non-negative integer.
std::optional<std::uint64_t> jwt_exp_seconds(std::string_view token);

// The error's whole chain mentions "HTTP 401" or "Unauthenticated".
bool is_unauthenticated(const std::exception& error);
// A SessionGone anywhere in the chain.
bool is_session_gone(const std::exception& error);

}  // namespace vellumtide::convex_client
