/*
 * Runs the Convex HTTP client against a fake backend and pins down its requests, its error texts
 * and its handling of tokens. A test usually queues a scripted reply, runs a call through the
 * fixture's runtime, then reads the backend's log to see what was really sent. Errors are compared
 * as whole context chains, so a change of wording or nesting shows up. The refresh tests cover
 * coroutines of one process, a sibling that wins the race, and separate processes that share a
 * store. The credential tests also capture the log, because a token must appear neither there nor
 * in an error.
 */
#include "core/backend/convex_client.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "core/state/auth.hpp"
#include "core/state/auth_lock.hpp"
#include "core/base/encoding.hpp"
#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/sleep.hpp"
#include "core/runtime/task_group.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/temp.hpp"

// POSIX leaves the declaration of environ to the program; spawn_helper passes it on to its
// children.
extern char** environ;

namespace vellumtide::convex_client {
namespace {

namespace asio = boost::asio;
using json::Json;
using testing::FakeBackend;
using namespace std::chrono_literals;

// Runs the task to its end and turns its failure into the text of the whole exception chain.
// Success gives a fixed text instead, so a comparison with an expected error fails readably.
template <class T>
std::string error_of(runtime::Runtime& rt, asio::awaitable<T> task) {
  try {
    rt.block_on(std::move(task));
  } catch (const std::exception& e) {
    return format_chain(e);
  }
  return "(no error)";
}

// Returns the first header of that name, compared with exact case. A missing header gives
// "(absent)", so tests can assert that something was not sent.
std::string header_of(const Json& entry, std::string_view name) {
  for (const Json& pair : entry["headers"]) {
    if (pair[0] == name)
      return pair[1];
  }
  return "(absent)";
}

// Keeps the logged order and any repeats, so a comparison checks the sequence of headers as well
// as their names.
std::vector<std::string> header_names(const Json& entry) {
  std::vector<std::string> names;
  for (const Json& pair : entry["headers"])
    names.push_back(pair[0]);
  return names;
}

// The logged body is itself JSON text and has to be parsed a second time; the function's arguments
// are the single object in its "args" array.
Json request_args(const Json& entry) { return Json::parse(entry["body"].get<std::string>())["args"][0]; }

// Matches a whole log line; a text that is only part of a line does not count.
bool contains(const std::vector<std::string>& lines, std::string_view text) {
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// An unsigned token whose payload is the given text.
std::string jwt_with_payload(std::string_view payload) {
  // The payload is encoded as it stands, so the expiry tests can also pass an array or text that
  // is not JSON.
  return "eyJhbGciOiJIUzI1NiJ9." + encoding::base64url_encode(payload) + ".sig";
}

// GoogleTest builds a new fixture for each test, so scripts, settings and logged calls do not
// carry over. The runtime is declared first and therefore outlives the backend.
struct ConvexClientTest : ::testing::Test {
  runtime::Runtime rt{2};
  FakeBackend backend;

  template <class T>
  T run(asio::awaitable<T> task) {
    return rt.block_on(std::move(task));
  }

  // A client holding a fresh session whose access token expires in
  // `exp_seconds`.
  ConvexHttpClient signed_in(std::int64_t exp_seconds = 24 * 3600) {
    // The default of 24 hours lies well outside the one-hour refresh margin, so calls go out
    // without a refresh. A negative value gives a token that has already expired.
    Json session = backend.session(exp_seconds);
    ConvexHttpClient client(backend.url());
    client.with_token(session["token"]).with_refresh_token(session["refreshToken"]);
    return client;
  }
};

TEST_F(ConvexClientTest, WireFormat) {
  // All trailing slashes are trimmed, not just one, so appending "/api/query" gives a single
  // slash.
  ConvexHttpClient client(backend.url() + "///");
  EXPECT_EQ(client.base_url(), backend.url());
  // The keys are given out of order on purpose: "z" before "a", and "y" before "x" inside the
  // array. The body below must have them sorted at every depth, while array elements keep their
  // places.
  Json args = Json::parse(R"({"z":{"b":1,"a":[true,null,{"y":2,"x":"é"}]},"a":"x"})");
  EXPECT_EQ(run(client.query("test:echo", args)), args);

  Json entry = backend.log().back();
  EXPECT_EQ(entry["url"], "/api/query");
  EXPECT_EQ(entry["body"],
            R"({"args":[{"a":"x","z":{"a":[true,null,{"x":"é","y":2}],"b":1}}],"format":"convex_encoded_json",)"
            R"("path":"test:echo"})");
  // Without a token there is no Authorization header at all, rather than an empty one.
  EXPECT_EQ(header_names(entry), (std::vector<std::string>{"Host", "Content-Type", "Convex-Client", "Content-Length"}));
  EXPECT_EQ(header_of(entry, "Content-Type"), "application/json");
  EXPECT_EQ(header_of(entry, "Convex-Client"), "native-vellumtide-0.0.1");

  ConvexHttpClient with_token = signed_in();
  run(with_token.mutation("test:whoami", Json::object()));
  entry = backend.log().back();
  EXPECT_EQ(entry["url"], "/api/mutation");
  // With a token, Authorization comes between Convex-Client and Content-Length; the other headers
  // keep their places.
  EXPECT_EQ(header_names(entry),
            (std::vector<std::string>{"Host", "Content-Type", "Convex-Client", "Authorization", "Content-Length"}));
  EXPECT_EQ(header_of(entry, "Authorization"), "Bearer " + *with_token.access_token());

  // Three slashes trim down to an empty base, which leaves "/api/action" as the URL. That has no
  // scheme or host and is refused as invalid.
  ConvexHttpClient empty("///");
  EXPECT_EQ(empty.base_url(), "");
  EXPECT_EQ(error_of(rt, empty.action("test:echo", Json::object())), "POST failed: invalid URL \"/api/action\": mismatch");
}

// Covers how a reply is sorted: HTTP status first, then JSON parsing, then the "status" member.
// Only a textual status is quoted as Some(...); a number, or a reply that is no object, reads as
// None.
TEST_F(ConvexClientTest, EveryReplyBranchGivesItsText) {
  struct {
    const char* why;
    Json script;  // the reply to "projects:create"
    std::string expected;  // error text, or the value's JSON
  } cases[] = {
      {"non-2xx", {{"status", 500}, {"body", "oops"}}, "HTTP 500 calling projects:create: oops"},
      {"not JSON", {{"body", "not json"}}, "parsing JSON response from projects:create: not json: "},
      {"success without value", {{"json", {{"status", "success"}}}}, "missing 'value' in success response"},
      {"success with null", {{"json", {{"status", "success"}, {"value", nullptr}}}}, "value null"},
      {"errorData mapped", {{"json", {{"status", "error"}, {"errorMessage", "boom"}, {"errorData", {{"code", "RATE_LIMIT"}}}}}},
       "You're doing that too often. Try again in a moment."},
      {"errorData unmapped", {{"json", {{"status", "error"}, {"errorMessage", "boom"}, {"errorData", {{"code", 7}}}}}},
       "Convex projects:create error: boom"},
      {"error message", {{"json", {{"status", "error"}, {"errorMessage", "boom"}}}}, "Convex projects:create error: boom"},
      {"no error message", {{"json", {{"status", "error"}, {"errorMessage", 3}}}},
       "Convex projects:create error: (no errorMessage)"},
      {"array", {{"json", Json::array({1})}}, "unexpected status None in response: [1]"},
      {"textual status", {{"json", {{"status", "pending"}}}},
       R"(unexpected status Some("pending") in response: {"status":"pending"})"},
      {"escaped status", {{"json", {{"status", "a\"b\n"}}}},
       R"(unexpected status Some("a\"b\n") in response: {"status":"a\"b\n"})"},
      {"numeric status", {{"json", {{"status", 1}}}}, R"(unexpected status None in response: {"status":1})"},
  };
  // The same texts when the reply is read on the blocking pool, as a large
  // one is.
  for (std::uint64_t pool_from : {std::uint64_t{256} << 10, std::uint64_t{0}}) {
    // The threshold is 262,144 bytes in the first pass, far above these replies, and 0 in the
    // second, which sends every reply to the pool. Both paths must give identical texts.
    SCOPED_TRACE(pool_from);
    ConvexHttpClient client(backend.url(), {.pool_parse_reply_bytes = pool_from});
    for (const auto& c : cases) {
      SCOPED_TRACE(c.why);
      // The table is const, so each case is copied before the function name to match is added.
      Json script = c.script;
      script["match"] = "projects:create";
      backend.script(script);
      std::string outcome;
      try {
        // The prefix keeps a returned value apart from an error text, so a call that wrongly
        // succeeds cannot pass for a failure.
        outcome = "value " + run(client.mutation("projects:create", Json::object())).dump();
      } catch (const std::exception& e) {
        outcome = format_chain(e);
      }
      // The JSON parser's own message follows this text, so only the beginning is compared.
      if (std::string_view(c.why) == "not JSON")
        EXPECT_EQ(outcome.rfind(c.expected, 0), 0u) << outcome;
      else
        EXPECT_EQ(outcome, c.expected);
    }
  }
  ConvexHttpClient client(backend.url());

  backend.script({{"match", "projects:create"}, {"drop", true}});
  // How the lost connection is described is left to the transport; the test fixes only the context
  // in front.
  std::string dropped = error_of(rt, client.mutation("projects:create", Json::object()));
  EXPECT_EQ(dropped.rfind("POST failed: ", 0), 0u) << dropped;
}

// Known codes have wording of their own and mostly ignore "message"; PRECONDITION prefers the
// message when there is one. An unknown code falls back to its message, then to "OTHER (h)" with
// the hint, then to the bare code. A known action adds a second line, whichever text was chosen.
TEST(AppErrorMessage, MapsCodesFieldsAndActions) {
  struct {
    const char* data;
    // nullopt means there is no textual code to map. The client then shows errorMessage, as the
    // "errorData unmapped" case above does with code 7.
    std::optional<std::string> expected;
  } cases[] = {
      {R"({"code":"NOT_FOUND","resource":"project"})",
       "project not found. It may have been deleted, or you may have lost access."},
      {R"({"code":"NOT_FOUND"})", "resource not found. It may have been deleted, or you may have lost access."},
      {R"({"code":"RATE_LIMIT","message":"m"})", "You're doing that too often. Try again in a moment."},
      {R"({"code":"CREDIT_LIMIT","hint":"500","message":"m"})",
       "Agent credit limit reached (500 credits used this period). Buy more credits, or add your own Anthropic API "
       "key, to keep going."},
      {R"({"code":"CREDIT_LIMIT"})",
       "Agent credit limit reached. Buy more credits, or add your own Anthropic API key, to keep going."},
      {R"({"code":"PRECONDITION","message":"Connect a repo first.","hint":"h"})", "Connect a repo first."},
      {R"({"code":"PRECONDITION","hint":"h"})", "Something needs setting up before this can run."},
      {R"({"code":"TOKEN_INVALID","hint":"publish","message":"m"})",
       "The token doesn't have the required scope (publish)."},
      {R"({"code":"TOKEN_INVALID"})", "That token isn't recognised, or has been revoked."},
      {R"({"code":"FORBIDDEN_ROLE","hint":"admin"})", "This action needs the admin role. Ask an owner to upgrade your access."},
      {R"({"code":"FORBIDDEN_ROLE","hint":3})", "This action needs the higher role. Ask an owner to upgrade your access."},
      {R"({"code":"UNAUTHENTICATED"})", "You're signed out. Run `vellumtide login` to sign back in."},
      {R"({"code":"WORKSPACE_READ_ONLY"})",
       "Workspace is read-only. An owner needs an active subscription to make changes."},
      {R"({"code":"FORBIDDEN_MEMBERSHIP","resource":"project"})", "You're not a member of this project."},
      {R"({"code":"FORBIDDEN_MEMBERSHIP","resource":null})", "You're not a member of this workspace."},
      {R"({"code":"SUBSCRIPTION_REQUIRED"})",
       "Subscription required. Start a free trial to make changes in this workspace."},
      {R"({"code":"OTHER","message":"Plain words.","hint":"h"})", "Plain words."},
      {R"({"code":"OTHER","hint":"h"})", "OTHER (h)"},
      {R"({"code":"OTHER","message":false})", "OTHER"},
      {R"({"code":"not_found"})", "not_found"},
      {R"({"code":"RATE_LIMIT","action":"sign-in"})",
       "You're doing that too often. Try again in a moment.\n  → run `vellumtide login`"},
      {R"({"code":"OTHER","action":"upgrade"})", "OTHER\n  → see Account → Billing in the app"},
      {R"({"code":"OTHER","action":"buy-credits"})", "OTHER\n  → see Account → Billing in the app"},
      {R"({"code":"OTHER","action":"add-byo-key"})", "OTHER\n  → add an Anthropic key in Account → Billing"},
      {R"({"code":"OTHER","action":"contact-support"})", "OTHER\n  → contact support"},
      {R"({"code":"OTHER","action":"reconnect-github"})", "OTHER\n  → reconnect GitHub in the app"},
      {R"({"code":"OTHER","action":"sign_in"})", "OTHER"},
      {R"({"code":"OTHER","action":["sign-in"]})", "OTHER"},
      {R"({"code":null,"message":"m"})", std::nullopt},
      {R"({"code":404})", std::nullopt},
      {R"({"message":"m"})", std::nullopt},
      {R"(null)", std::nullopt},
      {R"("NOT_FOUND")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(app_error_message(Json::parse(c.data)), c.expected);
  }
}

TEST(Bytes, EncodesAndDecodesStrictBase64) {
  // The length is given because a C string would end at the leading zero byte. The two bytes 00 01
  // encode to "AAE=", padding included.
  EXPECT_EQ(ConvexHttpClient::encode_bytes(std::string("\0\1", 2)), Json::parse(R"({"$bytes":"AAE="})"));
  EXPECT_EQ(ConvexHttpClient::encode_bytes(""), Json::parse(R"({"$bytes":""})"));
  // Members beside "$bytes" are ignored when decoding.
  EXPECT_EQ(ConvexHttpClient::decode_bytes(Json::parse(R"({"$bytes":"AAE=","other":1})")), std::string("\0\1", 2));

  // The first two cases fail inside base64, for missing padding and for a character outside the
  // alphabet. The others fail earlier, on the shape of the value, and the error quotes that value.
  struct {
    const char* value;
    const char* error_prefix;
  } bad[] = {
      {R"({"$bytes":"AAE"})", "base64 decode $bytes: "},
      {R"({"$bytes":"AA*="})", "base64 decode $bytes: "},
      {R"({"bytes":"AAE="})", R"(expected {"$bytes":...}, got {"bytes":"AAE="})"},
      {R"({"$bytes":5})", R"(expected {"$bytes":...}, got {"$bytes":5})"},
      {R"("AAE=")", R"(expected {"$bytes":...}, got "AAE=")"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.value);
    try {
      // Only Error is caught below, so an exception of another type fails the test too.
      ConvexHttpClient::decode_bytes(Json::parse(c.value));
      ADD_FAILURE() << "decoded";
    } catch (const Error& e) {
      EXPECT_EQ(format_chain(e).rfind(c.error_prefix, 0), 0u) << format_chain(e);
    }
  }
}

// The expiry must be a JSON integer of zero or more. 1700000000.0 is refused although it is whole,
// and so is the same number given as text.
TEST(JwtExpiry, ReadsOnlyAWholeNonNegativeExp) {
  struct {
    std::string token;
    std::optional<std::uint64_t> exp;
  } cases[] = {
      {jwt_with_payload(R"({"exp":1700003600,"sub":"u"})"), 1700003600},
      {"h." + encoding::base64url_encode(R"({"exp":5})"), 5},  // one dot: payload runs to the end
      {"no-dot-at-all", std::nullopt},
      {"h." + encoding::base64_encode(R"({"exp":12})") + ".s", std::nullopt},  // padded
      {jwt_with_payload(R"({"exp":1.7e9})"), std::nullopt},
      {jwt_with_payload(R"({"exp":1700000000.0})"), std::nullopt},
      {jwt_with_payload(R"({"exp":-1})"), std::nullopt},
      {jwt_with_payload(R"({"exp":"1700000000"})"), std::nullopt},
      {jwt_with_payload(R"([1700000000])"), std::nullopt},
      {jwt_with_payload("not json"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    // The function reports an unreadable token as nullopt and does not throw, even for text
    // without a dot or a payload that is not JSON.
    EXPECT_EQ(jwt_exp_seconds(c.token), c.exp);
  }
}

TEST(JwtExpiry, NeedsRefreshWithinTheMargin) {
  FixedClock clock;  // 1'700'000'000 s
  // The client takes its time from the fixed clock, which makes the boundary below exact. No
  // request is sent in this test.
  ConvexHttpClient client("https://deployment.invalid", {.clock = &clock});
  EXPECT_FALSE(client.jwt_needs_refresh(3600)) << "no token, no refresh";
  // With a margin of 3600 s the limit is 1,700,003,600: an expiry one second later needs no
  // refresh, one exactly on it does. A token whose expiry cannot be read counts as needing one,
  // and that includes 1.7000036e9, which is a float.
  struct {
    std::string token;
    bool needs;
  } cases[] = {
      {jwt_with_payload(R"({"exp":1700003601})"), false},
      {jwt_with_payload(R"({"exp":1700003600})"), true},
      {jwt_with_payload(R"({"exp":1600000000})"), true},
      {"opaque", true},
      {jwt_with_payload(R"({"exp":1.7000036e9})"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    client.with_token(c.token);
    EXPECT_EQ(client.jwt_needs_refresh(3600), c.needs);
  }
  // Now plus the largest margin does not fit in 64 bits. Wrapped round it would be 1,699,999,999,
  // far below this expiry, and the answer would be false; held at the maximum it equals the
  // expiry, so the answer is true.
  client.with_token(jwt_with_payload(R"({"exp":18446744073709551615})"));
  EXPECT_TRUE(client.jwt_needs_refresh(std::numeric_limits<std::uint64_t>::max())) << "the sum saturates";
}

TEST(UnauthenticatedAndSessionGone, LookAtTheWholeChain) {
  // Builds a two-level chain: the inner error is thrown first, then with_context wraps it from
  // inside the handler, where the inner one is still current.
  auto chained = [](const std::string& inner, const std::string& outer) {
    try {
      try {
        throw Error(inner);
      } catch (...) {
        with_context(outer);
      }
    } catch (const Error& e) {
      return std::make_exception_ptr(e);
    }
    return std::exception_ptr();
  };
  // Rethrows, so that the predicate gets a live exception and can walk its nested causes.
  auto check = [](const std::exception_ptr& p, auto test) {
    try {
      std::rethrow_exception(p);
    } catch (const std::exception& e) {
      return test(e);
    }
  };
  auto unauth = [](const std::exception& e) { return is_unauthenticated(e); };
  // The sign of a 401 is in the inner error and "ctx" is outermost, so looking only at the top
  // message would miss it.
  EXPECT_TRUE(check(chained("HTTP 401 calling a:b: x", "ctx"), unauth));
  EXPECT_TRUE(check(chained("Unauthenticated: expired", "ctx"), unauth));
  // The word is matched with its capital letter, and a 403 is a refusal of another kind; neither
  // level of this chain counts.
  EXPECT_FALSE(check(chained("unauthenticated", "HTTP 403"), unauth));

  std::exception_ptr gone;
  try {
    try {
      throw SessionGone();
    } catch (...) {
      with_context("token refresh failed");
    }
  } catch (...) {
    // current_exception keeps the thrown object with its nested cause, which the type check below
    // depends on.
    gone = std::current_exception();
  }
  EXPECT_TRUE(check(gone, [](const std::exception& e) { return is_session_gone(e); }));
  // The same words in a plain Error are not enough: a lost session is recognised by its type, not
  // by its text.
  EXPECT_FALSE(check(chained("the session is no longer valid", "x"),
                     [](const std::exception& e) { return is_session_gone(e); }));
}

TEST_F(ConvexClientTest, UnauthenticatedCallRefreshesOnceAndRetriesOnce) {
  ConvexHttpClient client = signed_in();
  std::string old_token = *client.access_token();
  std::string old_refresh = *client.refresh_token();
  // Both the first attempt and the retry get a 401, so a client that kept retrying would show up
  // as more than two calls.
  backend.script({{"match", "test:whoami"}, {"status", 401}, {"body", "Unauthenticated"}, {"times", 2}});
  // The second 401 comes back as an ordinary call error, without the refresh context, because the
  // refresh itself worked.
  EXPECT_EQ(error_of(rt, client.query("test:whoami", Json::object())), "HTTP 401 calling test:whoami: Unauthenticated");

  Json refreshes = backend.calls_to("auth:signIn");
  ASSERT_EQ(refreshes.size(), 1u);
  // The refresh request carries the refresh token in its arguments and must not send the rejected
  // access token as a header.
  EXPECT_EQ(header_of(refreshes[0], "Authorization"), "(absent)");
  Json refresh_args = request_args(refreshes[0]);
  EXPECT_EQ(refresh_args["refreshToken"], old_refresh);
  EXPECT_EQ(refresh_args["calledBy"], "vellumtide-native/3.7.4");
  Json calls = backend.calls_to("test:whoami");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(header_of(calls[0], "Authorization"), "Bearer " + old_token);
  // The retry takes the token that the refresh has just stored, not the one the call began with.
  EXPECT_EQ(header_of(calls[1], "Authorization"), "Bearer " + *client.access_token());
  // This backend replaces the refresh token at each refresh by default, so the old one is now
  // spent.
  EXPECT_NE(*client.refresh_token(), old_refresh);

  // One 401, then the retry with the new token goes through.
  backend.script({{"match", "test:whoami"}, {"status", 401}, {"body", "Unauthenticated"}});
  // A script without "times" is used once, so the retry reaches the real function and gets the
  // user back.
  EXPECT_EQ(run(client.query("test:whoami", Json::object())), "user_1");
}

TEST_F(ConvexClientTest, SignInAndTokenlessCallsAreNeverRefreshed) {
  ConvexHttpClient client = signed_in(-10);  // expired: would refresh before any other call
  backend.script({{"match", "auth:signIn"}, {"status", 401}, {"body", "Unauthenticated"}});
  // A 401 from the sign-in function must not start a refresh, which would call that same function
  // again. Its body is withheld even though this one holds no token.
  EXPECT_EQ(error_of(rt, client.action("auth:signIn", {{"refreshToken", "x"}})),
            "HTTP 401 calling auth:signIn: (reply withheld: it carries credentials)");
  // The single logged call is the one the test made itself; neither a proactive refresh nor a
  // retry added another.
  EXPECT_EQ(backend.calls_to("auth:signIn").size(), 1u);

  ConvexHttpClient anonymous(backend.url());
  backend.script({{"match", "test:whoami"}, {"status", 401}, {"body", "Unauthenticated"}});
  EXPECT_EQ(error_of(rt, anonymous.query("test:whoami", Json::object())),
            "HTTP 401 calling test:whoami: Unauthenticated");
  EXPECT_EQ(header_of(backend.log().back(), "Authorization"), "(absent)");
  // Still the one call from above: a client without tokens has nothing to refresh with and returns
  // the 401 as it is.
  EXPECT_EQ(backend.calls_to("auth:signIn").size(), 1u);

  // An empty refresh token counts as none.
  ConvexHttpClient empty_refresh(backend.url());
  // The expiry of "opaque" cannot be read, which would normally call for a refresh; the empty
  // refresh token is what prevents it.
  empty_refresh.with_token("opaque").with_refresh_token("");
  // Makes the fake accept the made-up token, so the call succeeds and shows that it went out
  // unchanged.
  backend.configure({{"checkTokens", false}});
  EXPECT_EQ(run(empty_refresh.query("test:whoami", Json::object())), "anyone");
  EXPECT_EQ(backend.calls_to("auth:signIn").size(), 1u);
}

TEST_F(ConvexClientTest, ExpiringTokenIsRefreshedBeforeTheCall) {
  ConvexHttpClient client = signed_in(3000);  // inside the one-hour margin
  std::string old_token = *client.access_token();
  EXPECT_EQ(run(client.query("test:whoami", Json::object())), "user_1");
  // Asserted rather than expected, because the lines below make sense only if the refresh took
  // place.
  ASSERT_EQ(backend.calls_to("auth:signIn").size(), 1u);
  Json call = backend.calls_to("test:whoami")[0];
  // The first request logged already has the new token, so the refresh ran before the call and not
  // in answer to a 401.
  EXPECT_NE(header_of(call, "Authorization"), "Bearer " + old_token);
  EXPECT_EQ(header_of(call, "Authorization"), "Bearer " + *client.access_token());

  // Copies share the refreshed pair.
  ConvexHttpClient copy = client;
  EXPECT_EQ(copy.access_token(), client.access_token());
  run(copy.query("test:whoami", Json::object()));
  // The copy finds the refreshed token and has no reason to refresh again. With a pair of its own
  // it would have held the expiring one.
  EXPECT_EQ(backend.calls_to("auth:signIn").size(), 1u);
}

TEST_F(ConvexClientTest, FailedRefreshesAreLoggedOrReturned) {
  // The backend answers a spent refresh token with {"tokens":null}; an
  // error reply must read the same way up to its own text.
  struct {
    const char* spent_refresh;
    std::string reason;
  } cases[] = {
      {"null", "the session is no longer valid"},
      {"error", "Convex auth:signIn error: Invalid refresh token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spent_refresh);
    // The call count at the end of the loop needs a log that is emptied between the cases.
    backend.control("POST", "/_control/reset");
    backend.configure({{"spentRefresh", c.spent_refresh}});
    ConvexHttpClient client(backend.url());
    // The expired token leads to two refresh attempts. The proactive one fails and is only logged;
    // the call then goes out with the old token, gets a 401, and the second failed attempt is what
    // the caller sees.
    client.with_token(backend.session(-10)["token"]).with_refresh_token("rt_spent");
    logging::ScopedCapture capture;
    EXPECT_EQ(error_of(rt, client.query("test:whoami", Json::object())), "token refresh failed: " + c.reason);
    std::vector<std::string> lines = capture.messages();
    EXPECT_TRUE(contains(lines, "[convex] proactive refresh failed: " + c.reason));
    EXPECT_TRUE(contains(lines, "[convex] 401 on test:whoami, refreshing token"));
    // One request reached the function: with no new token, sending it again could only give the
    // same 401.
    EXPECT_EQ(backend.calls_to("test:whoami").size(), 1u) << "no retry after a failed refresh";
  }
}

TEST_F(ConvexClientTest, RefreshWithoutTokensIsSessionGone) {
  ConvexHttpClient client(backend.url());
  client.with_token("access").with_refresh_token("rt_spent");
  try {
    // Called directly, the refresh throws the lost-session error without the "token refresh
    // failed" context, which only a call adds.
    run(client.refresh_tokens());
    ADD_FAILURE() << "refreshed";
  } catch (const std::exception& e) {
    EXPECT_TRUE(is_session_gone(e));
    EXPECT_EQ(format_chain(e), "the session is no longer valid");
  }
  // A failed refresh leaves the stored pair as it was, so it can be tried again or compared with
  // another store.
  EXPECT_EQ(client.access_token(), "access");
  EXPECT_EQ(client.refresh_token(), "rt_spent");

  // After a rejected call the chain keeps it under the context.
  backend.script({{"match", "test:whoami"}, {"status", 401}, {"body", "Unauthenticated"}});
  // This access token is still valid for long, so no proactive refresh runs; the scripted 401 is
  // what triggers the one that fails.
  client.with_token(backend.session()["token"]);
  try {
    run(client.query("test:whoami", Json::object()));
    ADD_FAILURE() << "succeeded";
  } catch (const std::exception& e) {
    EXPECT_EQ(format_chain(e), "token refresh failed: the session is no longer valid");
    // The type must still be found beneath the added context, or callers could not tell a lost
    // session from a passing failure.
    EXPECT_TRUE(is_session_gone(e));
  }

  ConvexHttpClient no_refresh(backend.url());
  // Asking for a refresh without a refresh token is an error, whereas an ordinary call without one
  // simply goes out.
  EXPECT_EQ(error_of(rt, no_refresh.refresh_tokens()), "no refresh token");
}

TEST_F(ConvexClientTest, ReplyWithoutRefreshTokenKeepsTheOldOne) {
  // The fake now leaves the refresh token out of its reply, and the client has to go on using the
  // one it holds.
  backend.configure({{"rotateRefresh", false}});
  ConvexHttpClient client = signed_in();
  std::string old_token = *client.access_token();
  std::string old_refresh = *client.refresh_token();
  std::vector<Tokens> persisted;
  // The callback writes to a local vector, which is declared before the refresh and outlives it.
  client.with_persist_callback([&](const Tokens& t) { persisted.push_back(t); });
  testing::TempHome home;  // the persist callback makes the refresh take the store's lease
  Tokens tokens = run(client.refresh_tokens());
  // The returned pair shows what the backend sent, so the refresh token is empty here although the
  // client still has one.
  EXPECT_EQ(tokens.refresh_token, std::nullopt);
  EXPECT_EQ(client.access_token(), tokens.token);
  EXPECT_NE(tokens.token, old_token);
  EXPECT_EQ(client.refresh_token(), old_refresh);
  ASSERT_EQ(persisted.size(), 1u);
  // The persist callback also gets the pair with the missing refresh token, so code that stores it
  // must not take that as an order to erase the old one.
  EXPECT_EQ(persisted[0], tokens);
}

// Takes the client by value, so the coroutine owns its copy while it is suspended; copies share
// their tokens, which makes the two tasks below compete for the same pair.
asio::awaitable<void> query_whoami(ConvexHttpClient client) {
  co_await client.query("test:whoami", Json::object());
}

TEST_F(ConvexClientTest, RefreshesOfOneProcessRunOneAfterAnother) {
  ConvexHttpClient client = signed_in(-10);
  std::string first_refresh = *client.refresh_token();
  // The delay keeps the first refresh open for 300 ms, long enough for the second task to reach
  // the lock while it is held.
  backend.script({{"match", "auth:signIn"}, {"delayMs", 300}, {"times", 2}});
  // The closure is a temporary that lives until the end of this statement. block_on returns only
  // when the coroutine is done, so the references it captures stay valid.
  rt.block_on([&]() -> asio::awaitable<void> {
    runtime::TaskGroup group(co_await asio::this_coro::executor);
    group.spawn(query_whoami(client));
    group.spawn(query_whoami(client));
    co_await group.wait();
  }());

  Json refreshes = backend.calls_to("auth:signIn");
  // The second task does not skip its refresh after the wait; what matters is that the two never
  // overlap.
  ASSERT_EQ(refreshes.size(), 2u);
  EXPECT_GE(refreshes[1]["startedAt"].get<double>(), refreshes[0]["finishedAt"].get<double>());
  EXPECT_EQ(request_args(refreshes[0])["refreshToken"], first_refresh);
  Json first_reply = Json::parse(refreshes[0]["reply"]["body"].get<std::string>());
  // The waiter must read the refresh token after it gets the lock. Read before the wait, it would
  // be the first one, which is spent by then.
  EXPECT_EQ(request_args(refreshes[1])["refreshToken"], first_reply["value"]["tokens"]["refreshToken"]);
}

TEST_F(ConvexClientTest, LostRaceAdoptsTheWinnersTokens) {
  // A sibling process spends our refresh token first and stores its pair;
  // the backend then refuses ours in either of its two ways.
  struct {
    const char* spent_refresh;
    std::string error;  // when the store holds nothing newer
  } cases[] = {
      {"null", "the session is no longer valid"},
      {"error", "Convex auth:signIn error: Invalid refresh token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spent_refresh);
    backend.configure({{"spentRefresh", c.spent_refresh}});
    ConvexHttpClient client = signed_in();
    // A snapshot of the pair before the race, used both to arm the sibling and as the first answer
    // of the store.
    Tokens ours{*client.access_token(), client.refresh_token()};
    ConvexHttpClient sibling(backend.url());
    // The sibling needs only the refresh token. Its refresh spends that token, so the client's own
    // request is bound to be refused.
    sibling.with_refresh_token(*ours.refresh_token);
    Tokens winners = run(sibling.refresh_tokens());
    // Counts the reads of the store. The first must return our own pair, or the client would adopt
    // the newer one before sending anything and the refusal would not be tested.
    std::atomic<int> loads{0};
    // The store still holds our pair when the refresh starts; the sibling's
    // pair is there when our spent request comes back.
    client.with_load_callback([&]() -> std::optional<Tokens> { return ++loads == 1 ? ours : winners; });

    logging::ScopedCapture capture;
    Tokens adopted = run(client.refresh_tokens());
    // The refused refresh returns normally with the sibling's pair; to the caller it looks like a
    // successful one.
    EXPECT_EQ(adopted, winners);
    EXPECT_EQ(client.access_token(), winners.token);
    EXPECT_EQ(client.refresh_token(), winners.refresh_token);
    EXPECT_TRUE(contains(capture.messages(),
                         "[convex] refresh lost a race (sibling rotated the token first); adopting the winner's "
                         "tokens instead of failing"));

    // A store whose pair matches ours is not adopted; the refusal stands.
    client.with_refresh_token("rt_spent");
    // The access token "x" differs from the client's, yet the pair counts as the same: the refresh
    // token decides whether the store holds something newer.
    client.with_load_callback([]() -> std::optional<Tokens> { return Tokens{"x", "rt_spent"}; });
    EXPECT_EQ(error_of(rt, client.refresh_tokens()), c.error);
  }
}

// The counter moves only when the refresh returns normally; a cancelled or failed one leaves the
// coroutine before that line.
asio::awaitable<void> refresh_and_count(ConvexHttpClient client, std::atomic<int>& done) {
  co_await client.refresh_tokens();
  ++done;
}

TEST_F(ConvexClientTest, CancelledWaiterReleasesTheLock) {
  ConvexHttpClient client = signed_in();
  backend.script({{"match", "auth:signIn"}, {"delayMs", 400}});
  std::atomic<int> done{0};
  rt.block_on([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    // Two groups, so that the waiter can be cancelled without touching the task that holds the
    // lock.
    runtime::TaskGroup holder(executor);
    runtime::TaskGroup waiter(executor);
    holder.spawn(refresh_and_count(client, done));
    co_await runtime::sleep_for(100ms);  // the holder is inside its refresh request
    waiter.spawn(refresh_and_count(client, done));
    // The waiter gets 50 ms to reach the lock. Only about 150 ms have passed by then, and the
    // holder's request takes 400.
    co_await runtime::sleep_for(50ms);
    waiter.cancel();
    // The waiter is awaited first: its cancellation must end it while the lock is still held by
    // the other task.
    co_await waiter.wait();
    co_await holder.wait();
  }());
  // Only the holder finished.
  EXPECT_EQ(done.load(), 1);
  // Nothing is left holding the lock: a later refresh runs at once.
  run(client.refresh_tokens());
  // One request from the holder and one from the refresh just made; the cancelled waiter sent
  // none.
  EXPECT_EQ(backend.calls_to("auth:signIn").size(), 2u);
}

TEST_F(ConvexClientTest, LeaseGrantedToACancelledWaiterIsReleased) {
  testing::TempHome home;
  ConvexHttpClient client = signed_in();
  // An empty callback is enough: its presence is what makes the refresh take the lease on the
  // store.
  client.with_persist_callback([](const Tokens&) {});
  // flock excludes other open file descriptions of the same process too.
  std::optional<auth_lock::RefreshLease> held = auth_lock::acquire(auth::Store::Tray);
  // Without the lease in hand the task below would not block, and the test would prove nothing.
  ASSERT_TRUE(held);
  std::atomic<int> done{0};
  rt.block_on([&]() -> asio::awaitable<void> {
    runtime::TaskGroup group(co_await asio::this_coro::executor);
    group.spawn(refresh_and_count(client, done));
    co_await runtime::sleep_for(100ms);  // now blocked in the lease wait
    // Cancelled before the lease is freed. In the other order the task could get the lease while
    // still live and send its request.
    group.cancel();
    held.reset();  // the lease goes to the cancelled waiter
    co_await group.wait();
  }());
  EXPECT_EQ(done.load(), 0);
  EXPECT_EQ(backend.calls_to("auth:signIn").size(), 0u) << "a cancelled refresh sends nothing";
  // Acquiring blocks while the lease is held elsewhere, so it runs on its own thread and the test
  // can put a limit of five seconds on the wait.
  auto again = std::async(std::launch::async, [] { return auth_lock::acquire(auth::Store::Tray).has_value(); });
  ASSERT_EQ(again.wait_for(5s), std::future_status::ready) << "the waiter kept the lease";
  EXPECT_TRUE(again.get());
}

// Starts the refresh helper with its standard output going to a file and returns its process id;
// the caller has to wait for it.
pid_t spawn_helper(const std::string& base_url, const std::filesystem::path& output) {
  std::string program = testing::helper_program("convex_refresh_helper").string();
  std::vector<std::string> args{program, base_url};
  // The pointers refer to the strings in args, which therefore must not change or go away before
  // the spawn.
  std::vector<char*> argv;
  for (std::string& a : args)
    argv.push_back(a.data());
  // posix_spawn finds the end of the argument list by this null pointer.
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 1 is standard output. The file is created, or emptied if it exists, in the child
  // before the helper starts.
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  // The child gets this process's environment unchanged, so both helpers look for the store in the
  // same place.
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Not an ASSERT, because those return without a value and cannot be used in a function that
  // returns one.
  EXPECT_EQ(rc, 0);
  return pid;
}

TEST_F(ConvexClientTest, TwoProcessesSharingAStoreRefreshOnce) {
  testing::TempHome home;
  // The stored token has already expired, so each process needs a refresh before its call and both
  // go for the lease.
  Json session = backend.session(-10);
  auth::save_to(auth::Store::Tray, {.deployment_url = backend.url(),
                                    .token = session["token"],
                                    .refresh_token = session["refreshToken"].get<std::string>()});
  // The first refresh is slow, so the second process is already waiting
  // for the lease when it ends.
  backend.script({{"match", "auth:signIn"}, {"delayMs", 1000}});

  std::filesystem::path out_a = home.path() / "a.txt";
  std::filesystem::path out_b = home.path() / "b.txt";
  pid_t a = spawn_helper(backend.url(), out_a);
  pid_t b = spawn_helper(backend.url(), out_b);
  int status_a = 0;
  int status_b = 0;
  // Both processes must end before their files are read, or the output could be incomplete.
  waitpid(a, &status_a, 0);
  waitpid(b, &status_b, 0);
  std::string text_a = testing::read_text(out_a);
  std::string text_b = testing::read_text(out_b);
  // Shows what both helpers printed whenever a check below fails; otherwise nothing would tell
  // what happened inside them.
  SCOPED_TRACE(text_a + "\n---\n" + text_b);
  EXPECT_EQ(WEXITSTATUS(status_a), 0);
  EXPECT_EQ(WEXITSTATUS(status_b), 0);

  // The process that waited must look at the store again once it has the lease. Sending its own,
  // already spent token would be a second call here.
  EXPECT_EQ(backend.calls_to("auth:signIn").size(), 1u);
  const std::string adopted = "[convex] adopting refreshed tokens from disk (sibling refreshed)";
  // Either process may win the lease, so the adoption line is looked for in both outputs together.
  EXPECT_NE((text_a + text_b).find(adopted), std::string::npos);
  EXPECT_NE(text_a.find("value \"user_1\""), std::string::npos);
  EXPECT_NE(text_b.find("value \"user_1\""), std::string::npos);

  std::optional<auth::StoredAuth> stored = auth::load_from(auth::Store::Tray);
  ASSERT_TRUE(stored);
  Json reply = Json::parse(backend.calls_to("auth:signIn")[0]["reply"]["body"].get<std::string>());
  // The store must end with the refresh token of that single reply, or the next start would use a
  // spent one.
  EXPECT_EQ(stored->refresh_token, reply["value"]["tokens"]["refreshToken"]);
}

TEST_F(ConvexClientTest, UploadSendsOnlyContentType) {
  ConvexHttpClient client = signed_in();
  // The upload address comes from the backend, as it would in use, and is not built by the client.
  std::string url = backend.control("POST", "/_control/upload-url")["url"];
  std::string bytes(200'000, 'b');
  EXPECT_EQ(run(client.put_to_upload_url(url, "text/css", bytes)).rfind("st_", 0), 0u);
  Json entry = backend.log().back();
  // The client is signed in, yet neither Authorization nor Convex-Client is sent with the file.
  EXPECT_EQ(header_names(entry), (std::vector<std::string>{"Host", "Content-Type", "Content-Length"}));
  EXPECT_EQ(header_of(entry, "Content-Type"), "text/css");
  // All 200,000 bytes arrived; a body cut short would still have been given a storage id.
  EXPECT_EQ(backend.control("GET", "/_control/uploads").back()["size"], bytes.size());

  struct {
    Json script;
    std::string error;
  } cases[] = {
      {{{"json", Json::object()}}, "parsing upload response: missing field `storageId`"},
      {{{"json", {{"storageId", 5}}}}, "parsing upload response: field `storageId`: invalid type: number 5, expected a string"},
      {{{"status", 413}, {"body", "too big"}}, "upload failed: HTTP 413 Payload Too Large: too big"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Json script = c.script;
    script["match"] = "/api/storage/upload";
    backend.script(script);
    // The address has a query with a token in it. The texts are compared whole, so any error that
    // quoted the address would fail.
    EXPECT_EQ(error_of(rt, client.put_to_upload_url(url + "?token=secret", "a/b", "x")), c.error);
  }
  // Unknown members beside the storage id are ignored.
  backend.script({{"match", "/api/storage/upload"}, {"json", {{"storageId", "id9"}, {"more", 1}}}});
  EXPECT_EQ(run(client.put_to_upload_url(url, "a/b", "x")), "id9");

  // Plain http was accepted for the fake on the loopback address but is refused for another host.
  // The error names only that host and leaves out the query with its token.
  std::string refused = error_of(rt, client.put_to_upload_url("http://uploads.example/x?token=secret", "a/b", "x"));
  EXPECT_EQ(refused,
            "bundle blob PUT: refusing plain http:// to uploads.example: credentials would travel unencrypted; use "
            "https://");
}

struct SyncRoot {
  std::string content;
};

// Passed to get_public_json as the function that turns the parsed reply into a value. When it
// throws, the client puts the address and the body in front of its text.
SyncRoot read_sync_root(const Json& value) {
  json::expect_object(value, "struct SyncRoot");
  return {json::required<std::string>(value, "content")};
}

TEST_F(ConvexClientTest, PublicFetch) {
  // Room for a busy machine on the successful fetches.
  ConvexHttpClient client(backend.url() + "/", {.public_fetch_timeout = 1000ms});
  // A token is set only to show that it is not used: the header list below is just Host.
  client.with_token("secret");
  const std::string path = "/api/agent-docs/sync-root";
  const std::string url = backend.url() + path;
  EXPECT_NE(run(client.get_public_json(path, read_sync_root)).content.find("# Vellumtide sync folder\n"), std::string::npos);
  Json entry = backend.log().back();
  EXPECT_EQ(entry["url"], path);
  // A public fetch sends neither the token nor the Convex client header, and as a GET it has no
  // content headers.
  EXPECT_EQ(header_names(entry), std::vector<std::string>{"Host"});

  struct {
    Json script;
    std::string error;
  } cases[] = {
      {{{"status", 404}, {"body", "nope"}}, "HTTP 404 from GET " + url + ": nope"},
      {{{"delayMs", 3000}, {"body", "{}"}},
       fmt::format("GET {}: request to http://127.0.0.1:{}{} timed out after 1000 ms", url, backend.port(), path)},
      {{{"json", {{"content", 3}}}},
       "parsing JSON from " + url + R"(: {"content":3}: field `content`: invalid type: number 3, expected a string)"},
  };
  // In the second case the reply is held back for 3000 ms against a limit of 1000, so the client
  // gives up first and names the limit it applied.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Json script = c.script;
    script["match"] = path;
    backend.script(script);
    EXPECT_EQ(error_of(rt, client.get_public_json(path, read_sync_root)), c.error);
  }
}

TEST_F(ConvexClientTest, CredentialRepliesAreWithheldFromErrorsAndLogs) {
  // A sign-in reply with a key given twice is refused; its text holds both
  // new tokens and must reach neither the error nor the log.
  const std::string reply =
      R"({"status":"success","value":{"tokens":{"token":"jwt_secret_1","refreshToken":"rt_secret_2",)"
      R"("token":"jwt_secret_3"}}})";
  ConvexHttpClient client = signed_in(-10);
  // Two refreshes are expected, the proactive one and the one after the 401, and both must meet
  // the broken reply.
  backend.script({{"match", "auth:signIn"}, {"body", reply}, {"times", 2}});
  logging::ScopedCapture capture;
  std::string error = error_of(rt, client.query("test:whoami", Json::object()));
  // The text goes on with a column number, which is left out of the comparison.
  EXPECT_EQ(error.rfind("token refresh failed: parsing JSON response from auth:signIn: (reply withheld: it carries "
                        "credentials): duplicate key at line 1, column ",
                        0),
            0u)
      << error;
  std::vector<std::string> lines = capture.messages();
  // Makes sure the warning was logged at all; the loop below would also pass over an empty log.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("proactive refresh failed") != std::string::npos;
  }));
  // Each made-up credential contains the word "secret", so one search covers all three.
  for (const std::string& line : lines)
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;

  // Both reply shapes that quote the body, for each function that mints
  // credentials or signed upload URLs; other functions keep their bodies in the text.
  for (std::string path : {"auth:signIn", "workspaceApiTokens:create", "journeyImports:authorizeFolderServe",
                           "componentEdits:authorizeFolderApply", "designSystems:generateBundleUploadUrls",
                           "designSystems:generateBundleAssetUploadUrlsViaToken", "test:echo"}) {
    SCOPED_TRACE(path);
    // test:echo is the counter-example: its body must stay visible, which shows that withholding
    // goes by function and not by content.
    auto shown = [&](const std::string& body) {
      return path == "test:echo" ? body : "(reply withheld: it carries credentials)";
    };
    ConvexHttpClient anonymous(backend.url());
    backend.script({{"match", path}, {"status", 500}, {"body", "token=secret"}});
    EXPECT_EQ(error_of(rt, anonymous.action(path, Json::object())),
              "HTTP 500 calling " + path + ": " + shown("token=secret"));
    // Valid JSON with an unknown status takes another path than the HTTP error above, and that
    // path quotes the reply too.
    const std::string odd = R"({"status":"odd","token":"secret"})";
    backend.script({{"match", path}, {"body", odd}});
    EXPECT_EQ(error_of(rt, anonymous.action(path, Json::object())),
              "unexpected status Some(\"odd\") in response: " + shown(odd));
  }
}

// Broken credential replies: parse errors and type errors name the position
// and the JSON type, never a byte of the reply, in the error and in the
// refresh warning alike.
TEST_F(ConvexClientTest, BrokenCredentialRepliesQuoteNoTokenByte) {
  // Part of every made-up token below, so finding it in a log line proves that reply bytes got
  // through.
  const std::string kSecret = "SECRETBYTES";
  // The fake backend sends a raw reply as Latin-1: one byte per character.
  auto raw_reply = [](std::string body) {
    // Counts characters, not bytes: UTF-8 continuation bytes have the form 10xxxxxx and are
    // skipped. U+00FF takes two bytes in the string but one on the wire, so body.size() would
    // announce one byte too many.
    std::size_t wire = 0;
    for (unsigned char c : body)
      if ((c & 0xC0) != 0x80)
        ++wire;
    // The fake closes the connection after a raw reply: say so, or the
    // client pools it and the next call may race the close.
    return fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        wire, body);
  };
  struct {
    const char* why;
    Json script;
    // Columns count from 1. In the first case 63 bytes come before the control character, which
    // puts it at column 64; in the second 85 come before the 0xFF byte, which is column 86.
    std::string error;
  } cases[] = {
      {"a control character inside a token",
       {{"body", R"({"status":"success","value":{"tokens":{"token":"jwt_SECRETBYTES)" "\x01" R"(x"}}})"}},
       "token refresh failed: parsing JSON response from auth:signIn: (reply withheld: it carries credentials): "
       "parse error at line 1, column 64: syntax error while parsing value - invalid string: control character "
       "U+0001 (SOH) must be escaped to \\u0001"},
      // U+00FF leaves the fake backend as the single byte 0xFF.
      {"a 0xFF byte after a token",
       {{"raw", raw_reply(R"({"status":"success","value":{"tokens":{"token":"jwt_x","refreshToken":"rt_SECRETBYTES)"
                          "\xC3\xBF" R"("}}})")}},
       "token refresh failed: parsing JSON response from auth:signIn: (reply withheld: it carries credentials): "
       "parse error at line 1, column 86: syntax error while parsing value - invalid string: ill-formed UTF-8 byte"},
      {"a token where an object is expected",
       {{"body", R"({"status":"success","value":"rt_SECRETBYTES"})"}},
       "token refresh failed: invalid type: a string, expected struct SignInResult"},
      {"a token in a field of the wrong type",
       {{"body", R"({"status":"success","value":{"tokens":{"token":"jwt_x"},"started":"rt_SECRETBYTES"}})"}},
       "token refresh failed: field `started`: invalid type: a string, expected a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    backend.control("POST", "/_control/reset");
    ConvexHttpClient client = signed_in(-10);
    Json script = c.script;
    script["match"] = "auth:signIn";
    // The proactive refresh and the one after the 401 both get the broken reply, so the log and
    // the returned error can be checked in one run.
    script["times"] = 2;
    backend.script(script);
    logging::ScopedCapture capture;
    std::string error = error_of(rt, client.query("test:whoami", Json::object()));
    EXPECT_EQ(error, c.error);
    std::vector<std::string> lines = capture.messages();
    // The warning holds the same reason without the outer context, so that prefix is cut from the
    // expected text.
    EXPECT_TRUE(contains(lines, "[convex] proactive refresh failed: " + c.error.substr(std::strlen("token refresh failed: "))));
    for (const std::string& line : lines)
      EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
  }

  // The other records that carry credentials read the same way.
  struct {
    const char* why;
    // These readers are called directly on a parsed value; no request is involved.
    std::function<void()> read;
    std::string error;
  } readers[] = {
      {"grant with the secret in the time",
       [] { read_folder_serve_grant(Json::parse(R"({"runId":"r","secret":"s","relayUrl":"u","expiresAt":"SECRETBYTES"})")); },
       "field `expiresAt`: invalid type: a string, expected a number"},
      {"grant that is a secret", [] { read_folder_serve_grant(Json("SECRETBYTES")); },
       "invalid type: a string, expected struct FolderServeGrant"},
      {"created token in the id's place",
       [] { read_created_api_token(Json::parse(R"({"tokenId":true,"token":["SECRETBYTES"]})")); },
       "field `tokenId`: invalid type: a boolean, expected a string"},
      {"created token as an object", [] { read_created_api_token(Json::parse(R"({"tokenId":"t","token":{"v":"SECRETBYTES"}})")); },
       "field `token`: invalid type: an object, expected a string"},
  };
  for (const auto& r : readers) {
    SCOPED_TRACE(r.why);
    try {
      r.read();
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      // The text gives the field and the JSON type found there. Quoting the value, as the upload
      // errors do with "number 5", would reveal the secret.
      EXPECT_EQ(format_chain(e), r.error);
    }
  }
}

TEST_F(ConvexClientTest, FunctionErrorsReadTheSameAt200And560) {
  // The fake can report a failed function under either status. Both must be read as a Convex
  // reply, so 560 must not turn into an "HTTP 560" error.
  for (int status : {200, 560}) {
    SCOPED_TRACE(status);
    backend.configure({{"functionErrorStatus", status}, {"spentRefresh", "error"}});
    ConvexHttpClient client(backend.url());
    EXPECT_EQ(error_of(rt, client.action("test:fail", {{"message", "boom"}})), "Convex test:fail error: boom");
    EXPECT_EQ(error_of(rt, client.action("test:fail", {{"message", "boom"}, {"data", {{"code", "RATE_LIMIT"}}}})),
              "You're doing that too often. Try again in a moment.");
    client.with_refresh_token("rt_spent");
    EXPECT_EQ(error_of(rt, client.refresh_tokens()), "Convex auth:signIn error: Invalid refresh token");
    // Confirms that the fake really answered with this status; otherwise both passes could have
    // tested the same one.
    EXPECT_EQ(backend.calls_to("test:fail").back()["reply"]["status"], status);
  }
  // A 560 body is read as a reply even when it is not one.
  backend.script({{"match", "test:echo"}, {"status", 560}, {"body", "odd"}});
  // The temporary client lives until the end of the whole expression, and error_of blocks until
  // the call is done, so the coroutine does not outlive it.
  EXPECT_EQ(error_of(rt, ConvexHttpClient(backend.url()).query("test:echo", Json::object()))
                .rfind("parsing JSON response from test:echo: odd: ", 0),
            0u);
}

TEST_F(ConvexClientTest, RepliesAreCappedAndQuotedBodiesCut) {
  ConvexHttpClient client(backend.url(), {.max_call_reply_bytes = 1000});
  // One byte over the limit is refused; the next case has exactly 1000 bytes and is read in full.
  backend.script({{"match", "test:echo"}, {"size", 1001}});
  EXPECT_EQ(error_of(rt, client.query("test:echo", Json::object())),
            "reading response body: reply body larger than the limit of 1000 bytes");
  // The error status makes the client quote the body, which shows that all 1000 bytes were taken.
  backend.script({{"match", "test:echo"}, {"size", 1000}, {"status", 500}});
  EXPECT_EQ(error_of(rt, client.query("test:echo", Json::object())),
            "HTTP 500 calling test:echo: " + std::string(1000, 'x'));
  // The pooled connection stays usable after a refused reply.
  EXPECT_EQ(run(client.query("test:echo", {{"a", 1}})), Json({{"a", 1}}));

  // The public fetch takes 1 MiB.
  const std::string path = "/api/agent-docs/sync-root";
  // One byte more than 1 MiB. The limit of 1000 set on this client covers function calls only, as
  // the number in the error shows.
  backend.script({{"match", path}, {"size", (1 << 20) + 1}});
  EXPECT_EQ(error_of(rt, client.get_public_json(path, [](const Json& v) { return v; })),
            "reading response body: reply body larger than the limit of 1048576 bytes");

  // Bodies quoted in errors stop at 64 KiB, on a character boundary.
  ConvexHttpClient roomy(backend.url());
  // One single byte and then pairs: every pair starts at an odd offset. A cut after 65,536 bytes
  // would keep the first half of the pair at 65,535, so the text stops there. The loop ends at
  // 70,001 bytes, the size given in the note.
  std::string big = "a";
  while (big.size() < 70'000)
    big += "é";  // byte 65536 is the second of a pair
  backend.script({{"match", "test:echo"}, {"status", 502}, {"body", big}});
  std::string text = error_of(rt, roomy.query("test:echo", Json::object()));
  std::string expected = "HTTP 502 calling test:echo: " + big.substr(0, 65535) + "... (70001 bytes)";
  EXPECT_EQ(text.size(), expected.size());
  // Compared inside EXPECT_TRUE so that a failure prints 60 bytes and not two texts of 64 KiB.
  EXPECT_TRUE(text == expected) << text.substr(0, 60);
  // A text of exactly 65,536 bytes is returned whole and without the size note.
  EXPECT_EQ(text::error_excerpt(std::string(65536, 'y')), std::string(65536, 'y'));
}

TEST_F(ConvexClientTest, RawTransportFaults) {
  // The fake's port is known only at run time, and the transport errors quote the full address, so
  // the expected texts are put together here.
  const std::string port = std::to_string(backend.port());
  const std::string reply = R"({"status":"success","value":7})";
  struct {
    const char* why;
    Json script;
    std::string outcome;  // error text, or "value <json>"
  } cases[] = {
      {"headers then drop", {{"raw", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"sta"}},
       "reading response body: partial message"},
      {"garbage", {{"raw", "\x17\x03\x03 not http at all\r\n\r\n"}},
       "POST failed: reading response from http://127.0.0.1:" + port + "/api/query: bad version"},
      {"interim replies first",
       {{"raw", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n"
                "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(reply.size()) + "\r\n\r\n" + reply}},
       "value 7"},
      {"trickle past the time-out", {{"body", reply}, {"trickleMs", 40}},
       "POST failed: request to http://127.0.0.1:" + port + "/api/query timed out after 400 ms"},
  };
  // The limit covers the whole exchange and not the gap between pieces: the slow reply pauses only
  // 40 ms at a time, yet the call still ends after 400.
  ConvexHttpClient client(backend.url(), {.call_timeout = 400ms});
  // One client serves all the cases, so each also shows that the fault before it left the client
  // usable.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Json script = c.script;
    script["match"] = "test:echo";
    backend.script(script);
    std::string outcome;
    try {
      // The interim replies 100 and 103 must be skipped; only the final 200 gives the value 7.
      outcome = "value " + run(client.query("test:echo", Json::object())).dump();
    } catch (const std::exception& e) {
      outcome = format_chain(e);
    }
    EXPECT_EQ(outcome, c.outcome);
  }
}

}  // namespace
}  // namespace vellumtide::convex_client
