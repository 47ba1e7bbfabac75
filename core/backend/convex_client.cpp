/*
 * Calls backend functions over HTTP and keeps the session's tokens fresh while doing so. A query,
 * mutation or action goes through call, which may refresh ahead of expiry, posts once, and on an
 * authentication failure refreshes and posts a second time. The reply envelope is then turned into
 * a value or an error. Refreshes are serialised by a semaphore in the process and, when tokens are
 * persisted, by a lease between processes; the stored tokens are compared with those in memory to
 * notice a refresh made elsewhere. Uploads and public fetches bypass the token logic.
 */
#include "core/backend/convex_client.hpp"


#include <algorithm>
#include <iterator>
#include <limits>
#include <mutex>

#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

#include "core/state/auth.hpp"
#include "core/state/auth_lock.hpp"
#include "core/backend/backend_health.hpp"
#include "core/backend/call_refused.hpp"
#include "core/base/encoding.hpp"
#include "core/base/logging.hpp"
#include "core/base/shown.hpp"
#include "core/base/text.hpp"
#include "core/net/http_client.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/semaphore.hpp"
#include "core/runtime/task_group.hpp"

// g++ 12 pairs Asio's coroutine-frame operator delete with the global
// operator new and warns wrongly; the frames are allocated by Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vellumtide::convex_client {

namespace asio = boost::asio;
using json::Json;

namespace {

constexpr const char* kLogTarget = "vellumtide_sync_core::convex_client";
constexpr std::string_view kClientId = "native-vellumtide-0.0.1";
constexpr std::string_view kCalledBy = "vellumtide-native/" VELLUMTIDE_VERSION;
// A token with an hour or less left is renewed before the call, not after a rejection.
constexpr std::uint64_t kRefreshMarginSeconds = 3600;

// One refresh at a time in the whole process, first come first served, so
// a task that waited behind another's refresh sees its rotated token.
runtime::Semaphore& refresh_lock() {
  static auto* lock = new runtime::Semaphore(1);  // never destroyed: tasks may finish during exit
  return *lock;
}

bool is_cancelled(const std::exception& error) { return runtime::is_cancellation(error); }

// Sends a request and names what failed: an unreadable body as such, any
// other transport failure under `context`. Cancellation passes through.
asio::awaitable<net::Response> send_explained(const net::HttpClient& http, net::Request request,
                                              std::string context) {
  // Filled by the try block or not used at all, as each handler below leaves by throwing.
  std::optional<net::Response> response;
  try {
    response = co_await http.send(std::move(request));
  } catch (const net::BodyError&) {
    // Caught ahead of the general handler so that it does not count as an outage: the error
    // carries a status, so a reply had begun.
    with_context("reading response body");
  } catch (const std::exception& e) {
    if (is_cancelled(e))
      throw;
    backend_health::note_unreachable();
    with_context(std::move(context));
  }
  // A gateway's answer for a backend behind it that is down.
  if (response->status >= 502 && response->status <= 504)
    backend_health::note_unreachable();
  else
    backend_health::note_reachable();
  co_return std::move(*response);
}

bool is_2xx(unsigned status) { return status >= 200 && status <= 299; }

// A field of another type is treated like an absent one, so an odd error payload yields a plainer
// message instead of a second error.
std::optional<std::string> text_field(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string())
    return std::nullopt;
  return it->get<std::string>();
}

// The hint's meaning depends on the code: credits used, a scope or a role. A code without a
// sentence of its own falls back to the message, then to code and hint, so "X" with hint "y" gives
// "X (y)", and last to the bare code.
std::string first_line_for(const std::string& code, const std::optional<std::string>& message,
                           const std::optional<std::string>& hint, const std::optional<std::string>& resource) {
  if (code == "NOT_FOUND")
    return fmt::format("{} not found. It may have been deleted, or you may have lost access.",
                       resource.value_or("resource"));
  if (code == "RATE_LIMIT")
    return "You're doing that too often. Try again in a moment.";
  if (code == "CREDIT_LIMIT") {
    if (hint)
      return fmt::format(
          "Agent credit limit reached ({} credits used this period). Buy more credits, or add your own Anthropic "
          "API key, to keep going.",
          *hint);
    return "Agent credit limit reached. Buy more credits, or add your own Anthropic API key, to keep going.";
  }
  if (code == "PRECONDITION")
    return message.value_or("Something needs setting up before this can run.");
  if (code == "TOKEN_INVALID") {
    if (hint)
      return fmt::format("The token doesn't have the required scope ({}).", *hint);
    return "That token isn't recognised, or has been revoked.";
  }
  if (code == "FORBIDDEN_ROLE")
    return fmt::format("This action needs the {} role. Ask an owner to upgrade your access.", hint.value_or("higher"));
  if (code == "UNAUTHENTICATED")
    return "You're signed out. Run `vellumtide login` to sign back in.";
  if (code == "WORKSPACE_READ_ONLY")
    return "Workspace is read-only. An owner needs an active subscription to make changes.";
  if (code == "FORBIDDEN_MEMBERSHIP")
    return fmt::format("You're not a member of this {}.", resource.value_or("workspace"));
  if (code == "SUBSCRIPTION_REQUIRED")
    return "Subscription required. Start a free trial to make changes in this workspace.";
  if (message)
    return *message;
  if (hint)
    return fmt::format("{} ({})", code, *hint);
  return code;
}

// An unknown action gives none, and app_error_message then leaves out its second line.
std::optional<std::string_view> action_text(std::string_view action) {
  if (action == "sign-in")
    return "run `vellumtide login`";
  if (action == "upgrade" || action == "buy-credits")
    return "see Account → Billing in the app";
  if (action == "add-byo-key")
    return "add an Anthropic key in Account → Billing";
  if (action == "contact-support")
    return "contact support";
  if (action == "reconnect-github")
    return "reconnect GitHub in the app";
  return std::nullopt;
}

// The value of a reply whose status was 2xx or 560, or the error it
// describes. `shown` is the body as error texts may quote it.
Json interpret_reply(const std::string& path, const std::string& text, const std::string& shown) {
  Json reply;
  try {
    // Parse errors may quote their input, so quoting is turned off for replies that can hold a
    // token or a signed URL.
    reply = json::parse_strict(text, {.quote_input = !reply_carries_credentials(path)});
  } catch (...) {
    with_context("parsing JSON response from {}: {}", path, shown);
  }
  std::optional<std::string> status = reply.is_object() ? text_field(reply, "status") : std::nullopt;
  // Comparing an empty optional with text is false, so a reply with no status falls through both
  // branches to the last error.
  if (status == "success") {
    auto it = reply.find("value");
    if (it == reply.end())
      throw Error("missing 'value' in success response");
    return std::move(*it);
  }
  if (status == "error") {
    // The structured data gives the better text when it has a code; otherwise the plain
    // errorMessage is used. Both ways throw CallRefused, which tells callers that repeating the
    // call is pointless.
    if (auto data = reply.find("errorData"); data != reply.end()) {
      if (std::optional<std::string> message = app_error_message(*data))
        throw CallRefused(*message);
    }
    throw CallRefused(
        fmt::format("Convex {} error: {}", path, text_field(reply, "errorMessage").value_or("(no errorMessage)")));
  }
  // Tells a missing status from an odd one: "pending" is shown as Some("pending"), none at all as
  // None.
  std::string status_shown = status ? fmt::format("Some({})", text::debug_quoted(*status)) : "None";
  throw Error(fmt::format("unexpected status {} in response: {}", status_shown, shown));
}

std::string upload_status_text(unsigned status) {
  std::string reason = net::reason_phrase(status);
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

}  // namespace

// State reached through a shared pointer, which lets const methods such as refresh_tokens replace
// the tokens. A const client can therefore change its session, and each access to tokens or
// callbacks must take the mutex.
struct ConvexHttpClient::Shared {
  Shared(net::Options http_options, const ClientOptions& options)
      : http(http_options),
        clock(options.clock != nullptr ? options.clock : &system_clock()),
        public_fetch_timeout(options.public_fetch_timeout),
        max_call_reply_bytes(options.max_call_reply_bytes),
        max_small_reply_bytes(options.max_small_reply_bytes),
        pool_parse_reply_bytes(options.pool_parse_reply_bytes) {}

  // Guards the tokens and callbacks, held only to copy or replace one.
  mutable std::mutex mutex;
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  // Held by shared pointer so that a user can copy the pointer under the mutex and run the
  // callback after releasing it. The callback may then call back into the client without deadlock,
  // and replacing it meanwhile does not destroy the one that is running.
  std::shared_ptr<const LoadCallback> load;
  std::shared_ptr<const PersistCallback> persist;

  const net::HttpClient http;
  // Not owned: a clock passed in the options must outlive this state.
  const Clock* clock;
  std::chrono::milliseconds public_fetch_timeout;
  std::uint64_t max_call_reply_bytes;
  std::uint64_t max_small_reply_bytes;
  std::uint64_t pool_parse_reply_bytes;
};

ConvexHttpClient::ConvexHttpClient(std::string_view deployment_url, ClientOptions options) {
  // Trailing slashes go, because post_call puts its own slash between base and endpoint.
  while (!deployment_url.empty() && deployment_url.back() == '/')
    deployment_url.remove_suffix(1);
  base_url_ = std::string(deployment_url);
  net::Options http_options;
  http_options.timeout = options.call_timeout;
  // A client without its HTTP layer could do nothing, so a failure here is logged and ends the
  // process; callers need not handle an exception.
  try {
    shared_ = std::make_shared<Shared>(http_options, options);
  } catch (const std::exception& e) {
    logging::get(kLogTarget)->critical("building the HTTP client failed: {}", format_chain(e));
    std::terminate();
  }
}

ConvexHttpClient& ConvexHttpClient::with_token(std::string token) {
  std::lock_guard lock(shared_->mutex);
  shared_->access_token = std::move(token);
  return *this;
}

ConvexHttpClient& ConvexHttpClient::with_refresh_token(std::string token) {
  std::lock_guard lock(shared_->mutex);
  shared_->refresh_token = std::move(token);
  return *this;
}

ConvexHttpClient& ConvexHttpClient::with_load_callback(LoadCallback callback) {
  // Allocated before the lock is taken, which keeps the locked part down to a pointer assignment.
  auto owned = std::make_shared<const LoadCallback>(std::move(callback));
  std::lock_guard lock(shared_->mutex);
  shared_->load = std::move(owned);
  return *this;
}

ConvexHttpClient& ConvexHttpClient::with_persist_callback(PersistCallback callback) {
  auto owned = std::make_shared<const PersistCallback>(std::move(callback));
  std::lock_guard lock(shared_->mutex);
  shared_->persist = std::move(owned);
  return *this;
}

std::optional<std::string> ConvexHttpClient::access_token() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->access_token;
}

std::optional<std::string> ConvexHttpClient::refresh_token() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->refresh_token;
}

// An empty token counts as none, so call does not start a refresh with it.
bool ConvexHttpClient::holds_refresh_token() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->refresh_token && !shared_->refresh_token->empty();
}

asio::awaitable<Json> ConvexHttpClient::query(std::string path, Json args) const {
  co_return co_await call(std::string(kQuery), std::move(path), std::move(args));
}

asio::awaitable<Json> ConvexHttpClient::mutation(std::string path, Json args) const {
  co_return co_await call(std::string(kMutation), std::move(path), std::move(args));
}

asio::awaitable<Json> ConvexHttpClient::action(std::string path, Json args) const {
  co_return co_await call(std::string(kAction), std::move(path), std::move(args));
}

// Posts at most twice. The sign-in function is left out of both refresh paths, since it is the
// call that obtains tokens.
asio::awaitable<Json> ConvexHttpClient::call(std::string endpoint, std::string path, Json args) const {
  auto log = logging::get(kLogTarget);
  bool is_sign_in = path == kSignInPath;

  if (!is_sign_in && holds_refresh_token() && jwt_needs_refresh(kRefreshMarginSeconds)) {
    try {
      co_await refresh_tokens();
    } catch (const std::exception& e) {
      if (is_cancelled(e))
        throw;
      // Not fatal: the current token may still have up to an hour left, so the call goes ahead
      // with it and the backend decides.
      log->warn("[convex] proactive refresh failed: {}", format_chain(e));
    }
  }

  try {
    // Passes copies, since the second attempt below needs the same endpoint, path and arguments.
    co_return co_await call_once(endpoint, path, args);
  } catch (const std::exception& e) {
    // Swallows just one case: an authentication failure outside sign-in with a refresh token at
    // hand. The refresh follows after the handler, because C++ does not allow co_await inside one.
    if (is_cancelled(e) || !is_unauthenticated(e) || !holds_refresh_token() || is_sign_in)
      throw;
  }

  log->info("[convex] 401 on {}, refreshing token", path);
  try {
    co_await refresh_tokens();
  } catch (const std::exception& e) {
    if (is_cancelled(e))
      throw;
    with_context("token refresh failed");
  }
  // Reads the access token anew, so it sends the refreshed one. A second rejection goes to the
  // caller, which rules out an endless refresh loop.
  co_return co_await call_once(endpoint, std::move(path), std::move(args));
}

asio::awaitable<Json> ConvexHttpClient::call_once(std::string endpoint, std::string path, Json args) const {
  co_return co_await post_call(std::move(endpoint), std::move(path), std::move(args), access_token());
}

// The token is a parameter so that a refresh can post without the old access token.
asio::awaitable<Json> ConvexHttpClient::post_call(std::string endpoint, std::string path, Json args,
                                                  std::optional<std::string> token) const {
  net::Request request;
  request.method = "POST";
  request.url = fmt::format("{}/{}", base_url_, endpoint);
  request.headers = {{"Content-Type", "application/json"}, {"Convex-Client", std::string(kClientId)}};
  if (token)
    request.headers.push_back({"Authorization", "Bearer " + *token});
  // The arguments object travels as the single element of an array.
  Json body = {{"args", Json::array({std::move(args)})}, {"format", "convex_encoded_json"}, {"path", path}};
  // Invalid UTF-8 in an argument is replaced by the substitution character; the default handler
  // would throw while dumping.
  request.body = net::Body::from_string(body.dump(-1, ' ', false, Json::error_handler_t::replace));
  request.max_response_bytes = shared_->max_call_reply_bytes;

  net::Response response = co_await send_explained(shared_->http, std::move(request), "POST failed");
  // Decided once, before any error text is made, so that each message below quotes either an
  // excerpt or the fixed notice.
  std::string shown = reply_carries_credentials(path) ? std::string(kWithheldReply) : text::error_excerpt(response.body);
  // The function error status passes through here because its body is an envelope that
  // interpret_reply can explain.
  if (!is_2xx(response.status) && response.status != kFunctionErrorStatus) {
    std::string message = fmt::format("HTTP {} calling {}: {}", response.status, path, shown);
    // These statuses judge the request itself, so they get the type that is_refused_for_good looks
    // for; others, such as 401 or 500, stay plain errors.
    if (response.status == 400 || response.status == 413 || response.status == 422)
      throw CallRefused(std::move(message));
    throw Error(std::move(message));
  }
  // Small replies are parsed in place. Larger ones go to the blocking pool so that parsing does
  // not hold up other coroutines on this thread.
  if (response.body.size() < shared_->pool_parse_reply_bytes)
    co_return interpret_reply(path, response.body, shown);
  // The references point into this coroutine's frame, so the result has to be awaited before the
  // function ends, as it is below.
  auto interpret = [&path, &response, &shown] { return interpret_reply(path, response.body, shown); };
  co_return co_await runtime::run_blocking(std::move(interpret));
}

// Takes the process-wide permit, then the lease, then looks for newer tokens on disk before
// spending its own refresh token. The order matters: looking before the lease is held could miss a
// refresh that another process is just writing.
asio::awaitable<Tokens> ConvexHttpClient::refresh_tokens() const {
  auto log = logging::get(kLogTarget);
  runtime::Semaphore::Permit permit = co_await refresh_lock().acquire();

  bool has_persist = false;
  {
    std::lock_guard lock(shared_->mutex);
    has_persist = shared_->persist != nullptr;
  }
  // Declared after the permit, so it is released first.
  std::optional<auth_lock::RefreshLease> lease;
  // Without a persist callback this client writes nothing to the store, so there is no write to
  // guard.
  if (has_persist) {
    try {
      // Polls, so a cancelled refresh stops waiting at once.
      lease = co_await auth_lock::acquire_async(auth::current_store());
    } catch (const std::exception& e) {
      if (is_cancelled(e))
        throw;
      // Carry on without the lease; acquire traced why.
    }
  }

  if (std::optional<Tokens> adopted = adopt_disk_tokens()) {
    log->info("[convex] adopting refreshed tokens from disk (sibling refreshed)");
    co_return *adopted;
  }

  std::optional<std::string> refresh = refresh_token();
  if (!refresh)
    throw Error("no refresh token");

  Json args = {{"calledBy", kCalledBy}, {"refreshToken", *refresh}};
  Json reply;
  std::exception_ptr failure;
  try {
    // Goes through post_call and not call, which could begin another refresh and wait for the
    // permit held here.
    reply = co_await post_call(std::string(kAction), std::string(kSignInPath), args, std::nullopt);
  } catch (const std::exception& e) {
    if (is_cancelled(e))
      throw;
    // Kept until the store has been looked at once more; if that finds nothing newer, the same
    // exception is rethrown with its type intact.
    failure = std::current_exception();
  }
  if (failure) {
    if (std::optional<Tokens> adopted = adopt_disk_tokens()) {
      log->info(
          "[convex] refresh lost a race (sibling rotated the token first); adopting the winner's tokens instead of "
          "failing");
      co_return *adopted;
    }
    std::rethrow_exception(failure);
  }

  SignInResult result = read_sign_in_result(reply);
  if (!result.tokens) {
    // The backend answers a spent refresh token with no tokens, which is
    // also how a sibling's rotation looks from here.
    if (std::optional<Tokens> adopted = adopt_disk_tokens()) {
      log->info(
          "[convex] refresh lost a race (sibling rotated the token first); adopting the winner's tokens instead of "
          "failing");
      co_return *adopted;
    }
    // A type of its own, so callers can tell a session that needs a new sign-in from a passing
    // failure.
    throw SessionGone();
  }
  std::shared_ptr<const PersistCallback> persist;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->access_token = result.tokens->token;
    // A reply with no new refresh token leaves the old one in place.
    if (result.tokens->refresh_token)
      shared_->refresh_token = result.tokens->refresh_token;
    // Copied under the mutex and called after it is released, as the callback may take time or
    // read the client's tokens.
    persist = shared_->persist;
  }
  // Still under the lease, so the store is written before a sibling looks.
  if (persist)
    (*persist)(*result.tokens);
  co_return *result.tokens;
}

// Returns tokens only when the store holds a refresh token different from the one in memory, and
// takes them over as the client's own. None covers no callback, nothing stored and nothing new, so
// the caller goes on with its own refresh or error.
std::optional<Tokens> ConvexHttpClient::adopt_disk_tokens() const {
  std::shared_ptr<const LoadCallback> load;
  {
    std::lock_guard lock(shared_->mutex);
    load = shared_->load;
  }
  if (!load)
    return std::nullopt;
  // Runs outside the mutex, like the persist callback.
  std::optional<Tokens> stored = (*load)();
  if (!stored || !stored->refresh_token)
    return std::nullopt;
  std::lock_guard lock(shared_->mutex);
  // The refresh token is compared, not the access token: a different one in the store is the sign
  // that somebody else rotated it. With none in memory, a stored one counts as different too.
  if (shared_->refresh_token == stored->refresh_token)
    return std::nullopt;  // nobody refreshed since we last did
  shared_->access_token = stored->token;
  shared_->refresh_token = stored->refresh_token;
  return stored;
}

// No token means nothing to renew; a token whose expiry cannot be read is treated as due.
bool ConvexHttpClient::jwt_needs_refresh(std::uint64_t margin_seconds) const {
  std::optional<std::string> token = access_token();
  if (!token)
    return false;
  std::optional<std::uint64_t> expiry = jwt_exp_seconds(*token);
  if (!expiry)
    return true;
  auto since_epoch = shared_->clock->now().time_since_epoch();
  std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  std::uint64_t now = seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  // Adds the margin without wrapping round. With now 1000 and margin 3600 the horizon is 4600, so
  // an expiry of 4600 asks for a refresh and 4601 does not.
  std::uint64_t horizon = now > limit - margin_seconds ? limit : now + margin_seconds;
  return horizon >= *expiry;
}

// Sends a POST to the complete URL it is given, with no Authorization header, and returns the
// storage id from the reply. It does not use send_explained, so a failed upload does not mark the
// backend as unreachable.
asio::awaitable<std::string> ConvexHttpClient::put_to_upload_url(std::string url, std::string content_type,
                                                                 std::string bytes) const {
  net::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"Content-Type", std::move(content_type)}};
  request.body = net::Body::from_string(std::move(bytes));
  request.max_response_bytes = shared_->max_small_reply_bytes;

  net::Response response;
  std::optional<unsigned> unreadable_status;
  try {
    response = co_await shared_->http.send(std::move(request));
  } catch (const net::BodyError& e) {
    // A successful status is not enough: the storage id is in the body, so an unreadable one fails
    // the upload.
    if (is_2xx(e.status()))
      with_context("parsing upload response");
    unreadable_status = e.status();
  } catch (const std::exception& e) {
    if (is_cancelled(e))
      throw;
    with_context("bundle blob PUT");
  }
  if (unreadable_status)  // a rejection whose body could not be read counts as empty
    throw Error(fmt::format("upload failed: HTTP {}: ", upload_status_text(*unreadable_status)));
  if (!is_2xx(response.status))
    throw Error(fmt::format("upload failed: HTTP {}: {}", upload_status_text(response.status),
                            text::error_excerpt(response.body)));
  // Bad JSON, a reply that is no object and a missing storageId all get the same context, by way
  // of the catch below.
  try {
    Json reply = json::parse_strict(response.body);
    json::expect_object(reply, "struct UploadResp");
    co_return json::required<std::string>(reply, "storageId");
  } catch (...) {
    with_context("parsing upload response");
  }
}

asio::awaitable<ConvexHttpClient::PublicReply> ConvexHttpClient::fetch_public(std::string path) const {
  PublicReply reply;
  // Joined with no separator, so the path has to begin with a slash.
  reply.url = base_url_ + path;
  net::Request request;
  request.method = "GET";
  request.url = reply.url;
  request.timeout = shared_->public_fetch_timeout;
  request.max_response_bytes = shared_->max_small_reply_bytes;

  net::Response response = co_await send_explained(shared_->http, std::move(request), fmt::format("GET {}", reply.url));
  if (!is_2xx(response.status))
    throw Error(fmt::format("HTTP {} from GET {}: {}", response.status, reply.url, text::error_excerpt(response.body)));
  reply.text = std::move(response.body);
  co_return reply;
}

// Wraps binary data for a JSON argument: the bytes "abc" become {"$bytes": "YWJj"}. decode_bytes
// reverses it.
Json ConvexHttpClient::encode_bytes(std::string_view bytes) {
  return Json{{"$bytes", encoding::base64_encode(bytes)}};
}

std::string ConvexHttpClient::decode_bytes(const Json& value) {
  if (value.is_object()) {
    // Other members of the object are ignored; a "$bytes" that is not text ends in the shape error
    // below.
    if (auto it = value.find("$bytes"); it != value.end() && it->is_string()) {
      try {
        return encoding::base64_decode(it->get_ref<const std::string&>());
      } catch (...) {
        with_context("base64 decode $bytes");
      }
    }
  }
  throw Error(fmt::format("expected {{\"$bytes\":...}}, got {}",
                          text::error_excerpt(value.dump(-1, ' ', false, Json::error_handler_t::replace))));
}

// Guards error texts: for these functions post_call withholds the body and interpret_reply turns
// off quoting. A new function that returns a token or a signed URL has to be added here, or its
// reply may be quoted in an error.
bool reply_carries_credentials(std::string_view function_path) {
  // Signed upload URLs authorise whoever holds them, like a token.
  constexpr std::string_view kMinting[] = {"auth:signIn",
                                           "desktopAuth:mintTicket",
                                           "workspaceApiTokens:create",
                                           "designSystems:generateBundleUploadUrls",
                                           "designSystems:generateBundleUploadUrlsViaToken",
                                           "designSystems:generateBundleAssetUploadUrls",
                                           "designSystems:generateBundleAssetUploadUrlsViaToken"};
  constexpr std::string_view kGrants[] = {":authorizeFolderServe", ":authorizeFolderApply"};
  if (std::find(std::begin(kMinting), std::end(kMinting), function_path) != std::end(kMinting))
    return true;
  // Matched by suffix, so the function counts in whichever module it lives:
  // "x:authorizeFolderServe" matches, while the bare name without its colon does not.
  return std::any_of(std::begin(kGrants), std::end(kGrants),
                     [&](std::string_view suffix) { return function_path.ends_with(suffix); });
}

// None when the data has no text code, which sends interpret_reply to its fallback. Code
// "RATE_LIMIT" with action "contact-support" gives the rate sentence and a second line "→ contact
// support".
std::optional<std::string> app_error_message(const Json& data) {
  if (!data.is_object())
    return std::nullopt;
  std::optional<std::string> code = text_field(data, "code");
  if (!code)
    return std::nullopt;
  std::string line = first_line_for(*code, text_field(data, "message"), text_field(data, "hint"),
                                    text_field(data, "resource"));
  if (std::optional<std::string> action = text_field(data, "action")) {
    if (std::optional<std::string_view> text = action_text(*action))
      return fmt::format("{}\n  → {}", line, *text);
  }
  return line;
}

// Reads the expiry without checking the signature, which is enough to time a refresh; the backend
// judges the token itself.
std::optional<std::uint64_t> jwt_exp_seconds(std::string_view token) {
  std::size_t first = token.find('.');
  if (first == std::string_view::npos)
    return std::nullopt;
  std::string_view rest = token.substr(first + 1);
  // From "a.b.c" the rest is "b.c" and the payload "b". With no second dot find returns npos, and
  // substr then takes everything left.
  std::string_view payload = rest.substr(0, rest.find('.'));
  try {
    Json claims = json::parse_strict(encoding::base64url_decode(payload));
    if (!claims.is_object())
      return std::nullopt;
    auto exp = claims.find("exp");
    // A negative, fractional or text expiry counts as unreadable, which jwt_needs_refresh takes as
    // due for renewal.
    if (exp == claims.end() || !exp->is_number_unsigned())
      return std::nullopt;
    return exp->get<std::uint64_t>();
  } catch (const std::exception&) {
    return std::nullopt;  // not base64url, not JSON: no readable expiry
  }
}

// Matches on the text of the whole error chain, so it still works after context has been added. It
// relies on post_call's "HTTP 401" wording; changing that message would stop the refresh and retry
// in call.
bool is_unauthenticated(const std::exception& error) {
  std::string text = format_chain(error);
  return text.find("HTTP 401") != std::string::npos || text.find("Unauthenticated") != std::string::npos;
}

bool is_session_gone(const std::exception& error) { return chain_contains<SessionGone>(error); }

// An authentication refusal is taken out because the same call may succeed with a new token, and a
// lost session because a new sign-in can mend it.
bool is_refused_for_good(const std::exception& error) {
  return chain_contains<CallRefused>(error) && !is_unauthenticated(error) && !is_session_gone(error);
}

// Null means no tokens and is no error. In an object "token" is required and "refreshToken" may be
// absent.
std::optional<Tokens> read_tokens(const Json& value) {
  if (value.is_null())
    return std::nullopt;
  // The type alone: a wrongly shaped reply may still hold a token.
  if (!value.is_object())
    throw Error(fmt::format("invalid type: {}, expected struct Tokens", value.type_name()));
  Tokens tokens;
  tokens.token = json::required(value, "token", json::as_secret<std::string>);
  tokens.refresh_token = json::optional(value, "refreshToken", json::as_secret<std::string>);
  return tokens;
}

SignInResult read_sign_in_result(const Json& value) {
  json::expect_object_secret(value, "struct SignInResult");
  SignInResult result;
  // An absent and a null "tokens" both leave the result empty, which refresh_tokens reads as a
  // spent refresh token.
  if (auto it = value.find("tokens"); it != value.end()) {
    try {
      result.tokens = read_tokens(*it);
    } catch (...) {
      with_context("field `tokens`");
    }
  }
  result.started = json::defaulted(value, "started", json::as_secret<bool>, false);
  return result;
}

}  // namespace vellumtide::convex_client
