// The typed operations against the fake backend: the exact argument object
// each sends (from the request log) and how each reads the reply.

#include <functional>

#include <gtest/gtest.h>

#include "core/backend/convex_client.hpp"
#include "core/backend/convex_records.hpp"
#include "core/base/logging.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/fake_backend.hpp"

namespace vellumtide::convex_client {
namespace {

using testing::FakeBackend;

// Members are built in this order and destroyed in reverse: the client takes its URL from the
// backend, so the backend has to exist first and outlive it. GoogleTest makes a new fixture for
// each test, so scripted replies and the request log start afresh and request counts can be exact.
struct ConvexOpsTest : ::testing::Test {
  runtime::Runtime rt{2};
  FakeBackend backend;
  ConvexHttpClient client{backend.url()};

  // Blocks the test until one client coroutine has finished and returns its result. An exception
  // from the coroutine comes out of this call, which is what error_of() relies on. The task is
  // moved because an awaitable can't be copied.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return rt.block_on(std::move(task));
  }

  // The next call to `path` answers with `value`.
  void reply(std::string_view path, const Json& value) {
    // The value is wrapped in the success envelope: Json::array() goes out as
    // {"status":"success","value":[]}, and the operation reads just the [].
    backend.script({{"match", std::string(path)}, {"json", {{"status", "success"}, {"value", value}}}});
  }
  // The next call to `path` answers with this status and raw body.
  void fail(std::string_view path, int status, std::string body) {
    // The body is handed over as text, not as a Json value, which allows replies a Json object
    // can't hold, such as one with the same key twice.
    backend.script({{"match", std::string(path)}, {"status", status}, {"body", std::move(body)}});
  }

  // The request bodies sent to `path`, oldest first.
  std::vector<std::string> bodies(std::string_view path) {
    // Bodies stay text, so comparisons cover key order and number form: 5.0 and 5 differ here.
    std::vector<std::string> out;
    for (const auto& entry : backend.calls_to(path))
      out.push_back(entry.at("body").get<std::string>());
    return out;
  }

  // Turns the outcome of a call into one string, so a test can compare the whole error chain.
  // Success gives a visible marker that shows up in the mismatch. Exceptions outside
  // std::exception pass through and fail the test.
  std::string error_of(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      return format_chain(e);
    }
    return "(no error)";
  }
};

// Builds the full expected body around one argument object, which travels as the single element of
// "args". Doubled braces are fmt's escape for literal ones. Path "workspaces:list" with args "{}"
// gives {"args":[{}],"format":"convex_encoded_json","path":"workspaces:list"}.
std::string body_for(std::string_view path, std::string_view args) {
  return fmt::format(R"({{"args":[{}],"format":"convex_encoded_json","path":"{}"}})", args, path);
}

struct SentCase {
  std::string why;
  std::function<void(ConvexHttpClient&, runtime::Runtime&)> invoke;
  std::string path;
  // Has to be a value the operation can read: a reply it rejects makes invoke throw, and the table
  // stops there.
  Json reply;
  std::string args;  // the exact argument object on the wire
};

// Runs the rows in order: script the reply, make the call, look in the log. The reply must be
// scripted first, since the call blocks until it is answered.
void expect_sent(ConvexOpsTest& t, const std::vector<SentCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    t.reply(c.path, c.reply);
    c.invoke(t.client, t.rt);
    auto sent = t.bodies(c.path);
    // Guards back() on an empty list. A failed ASSERT returns from this function only, so later
    // rows are skipped while the calling test goes on.
    ASSERT_FALSE(sent.empty());
    // Rows may share a path, as the two "projects:create" rows do, and the log keeps the earlier
    // requests; the last one belongs to this row.
    EXPECT_EQ(sent.back(), body_for(c.path, c.args));
  }
}

// Does for table lambdas, which receive a Runtime and not the fixture, what run() does in the
// tests. The result is dropped because those rows check the request; errors still propagate.
template <class T>
void block(runtime::Runtime& rt, boost::asio::awaitable<T> task) {
  rt.block_on(std::move(task));
}

// Absent and empty arguments are kept apart on the wire. An empty goal is sent as "", while a
// framework of nullopt leaves its key out. The same holds for the time bound: nullopt gives no
// sinceMs, but 0.0 is a real bound and is sent.
TEST_F(ConvexOpsTest, SessionOperationsSendTheirArgumentObjects) {
  // In the "update" row the bytes 00 01 become "AAE=" in base64. That string is built with an
  // explicit length of 2, since a plain literal would end at its leading zero byte. The counts go
  // out as integers (3 and 4), unlike the time bound, which keeps its decimal point (0.0).
  expect_sent(*this, {
      {"ticket", [](auto& c, auto& rt) { block(rt, c.redeem_desktop_ticket("tk1", "ver")); }, "auth:signIn",
       Json::object(), R"({"params":{"codeVerifier":"ver","ticketId":"tk1"},"provider":"desktop-ticket"})"},
      {"workspaces", [](auto& c, auto& rt) { block(rt, c.list_my_workspaces()); }, "workspaces:list", Json::array(),
       "{}"},
      {"projects", [](auto& c, auto& rt) { block(rt, c.list_accessible_projects()); }, "projects:listAllAccessible",
       Json::array(), "{}"},
      {"project create",
       [](auto& c, auto& rt) { block(rt, c.create_project("w1", "App", "", "d", "ds1", "{}", "vue")); },
       "projects:create", Json{{"_id", "p9"}, {"slug", "app"}},
       R"({"body":"{}","description":"d","designSystemId":"ds1","framework":"vue","goal":"","name":"App","workspaceId":"w1"})"},
      {"project create without framework",
       [](auto& c, auto& rt) { block(rt, c.create_project("w1", "App", "g", "", "ds1", "{}", std::nullopt)); },
       "projects:create", Json{{"_id", "p9"}, {"slug", "app"}},
       R"({"body":"{}","description":"","designSystemId":"ds1","goal":"g","name":"App","workspaceId":"w1"})"},
      {"project update, only what is set",
       [](auto& c, auto& rt) { block(rt, c.update_project("p1", {.goal = "", .design_system_id = "ds2"})); },
       "projects:update", nullptr, R"({"designSystemId":"ds2","goal":"","projectId":"p1"})"},
      {"ping with empty session", [](auto& c, auto& rt) { block(rt, c.attendance_ping("p1", "")); },
       "attendance:ping", nullptr, R"({"projectId":"p1","sessionId":""})"},
      {"workspace ping",
       [](auto& c, auto& rt) { block(rt, c.attendance_ping_workspace("w1", "vellumtide-daemon:abc")); },
       "attendance:pingWorkspace", Json{{"ok", true}}, R"({"sessionId":"vellumtide-daemon:abc","workspaceId":"w1"})"},
      {"leave", [](auto& c, auto& rt) { block(rt, c.attendance_leave("vellumtide-daemon:abc")); }, "attendance:leave",
       nullptr, R"({"sessionId":"vellumtide-daemon:abc"})"},
      {"presence", [](auto& c, auto& rt) { block(rt, c.project_has_fresh_presence("p1")); },
       "presence:freshnessForProject", Json::object(), R"({"projectId":"p1"})"},
      {"update", [](auto& c, auto& rt) { block(rt, c.append_yjs_update("p1", "c1", std::string("\x00\x01", 2), 3, 4)); },
       "yjsUpdates:append", "id1",
       R"({"bytes":{"$bytes":"AAE="},"clientId":"c1","projectId":"p1","statesCount":3,"transitionsCount":4})"},
      {"empty update", [](auto& c, auto& rt) { block(rt, c.append_yjs_update("p1", "c1", "", 0, 0)); },
       "yjsUpdates:append", nullptr,
       R"({"bytes":{"$bytes":""},"clientId":"c1","projectId":"p1","statesCount":0,"transitionsCount":0})"},
      {"render status without bound",
       [](auto& c, auto& rt) { block(rt, c.list_state_render_status_for_project("p1", std::nullopt)); },
       "stateRenderStatus:listForProject", Json::object(), R"({"projectId":"p1"})"},
      {"render status from 0", [](auto& c, auto& rt) { block(rt, c.list_state_render_status_for_project("p1", 0.0)); },
       "stateRenderStatus:listForProject", Json::object(), R"({"projectId":"p1","sinceMs":0.0})"},
  });
}

// An empty list is a valid answer; null is not, and one bad element makes the whole listing fail
// instead of being skipped.
TEST_F(ConvexOpsTest, ListingsReadWholeOrFail) {
  reply("workspaces:list", Json::array());
  EXPECT_TRUE(run(client.list_my_workspaces()).empty());
  reply("projects:listAllAccessible", Json::array());
  EXPECT_TRUE(run(client.list_accessible_projects()).empty());

  // The row has no framework key, so the check below sees the default, "react".
  reply("projects:listAllAccessible",
        Json::parse(R"([{"_id":"p1","slug":"b","name":"B","workspaceId":"w","workspaceSlug":"acme"}])"));
  auto projects = run(client.list_accessible_projects());
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0].framework, "react");

  // Null is reported as a wrong type, not read as an empty list. The contexts differ in form: the
  // full path here, but "listAllAccessible" without its module for projects.
  reply("workspaces:list", nullptr);
  EXPECT_EQ(error_of([&] { run(client.list_my_workspaces()); }),
            "parsing workspaces:list: invalid type: null, expected an array");
  reply("projects:listAllAccessible", nullptr);
  EXPECT_EQ(error_of([&] { run(client.list_accessible_projects()); }),
            "parsing listAllAccessible: invalid type: null, expected an array");
  // Two complete rows and one without role. Positions count from 0, so the third row is "element
  // 2".
  Json good = Json::parse(R"({"_id":"w","name":"n","slug":"s","role":"r"})");
  reply("workspaces:list", Json::array({good, good, Json::parse(R"({"_id":"w","name":"n","slug":"s"})")}));
  EXPECT_EQ(error_of([&] { run(client.list_my_workspaces()); }),
            "parsing workspaces:list: element 2: missing field `role`");
}

// Missing keys take defaults in these replies, so {} reads as not fresh, while null in place of
// the object or of a list is an error.
TEST_F(ConvexOpsTest, PresenceAndRenderStatusReplies) {
  reply("presence:freshnessForProject", Json::object());
  EXPECT_FALSE(run(client.project_has_fresh_presence("p")));
  reply("presence:freshnessForProject", Json{{"fresh", true}});
  EXPECT_TRUE(run(client.project_has_fresh_presence("p")));
  reply("presence:freshnessForProject", nullptr);
  EXPECT_EQ(error_of([&] { run(client.project_has_fresh_presence("p")); }),
            "parsing presence:freshnessForProject: invalid type: null, expected struct PresenceFreshness");

  // A key given twice is refused, not resolved to either value.
  std::string doubled = R"({"status":"success","value":{"fresh":true,"fresh":false}})";
  // With status 200 this delivers the text unchanged; reply() could not, since a Json object holds
  // one value per key. The error quotes the whole body, and column 49 is the closing quote of the
  // second "fresh".
  fail("presence:freshnessForProject", 200, doubled);
  EXPECT_EQ(error_of([&] { run(client.project_has_fresh_presence("p")); }),
            "parsing JSON response from presence:freshnessForProject: " + doubled + ": duplicate key \"fresh\" at line 1, column 49");

  // Leaving rows out is fine, as the {} replies in the session table show; an explicit null is
  // refused.
  reply("stateRenderStatus:listForProject", Json{{"rows", nullptr}});
  EXPECT_EQ(error_of([&] { run(client.list_state_render_status_for_project("p", std::nullopt)); }),
            "parsing stateRenderStatus:listForProject: field `rows`: invalid type: null, expected an array");
}

TEST_F(ConvexOpsTest, TicketRedemptionMakesOneAttempt) {
  // A token about to expire and a refresh token: any other path would
  // refresh first (another "auth:signIn" request) and retry after a 401.
  Json session = backend.session(60);
  client.with_token(session["token"].get<std::string>()).with_refresh_token(session["refreshToken"].get<std::string>());

  // A sign-in reply without tokens is a valid result: started is read and tokens stays empty.
  reply("auth:signIn", Json{{"started", true}});
  SignInResult result = run(client.redeem_desktop_ticket("tk", "v"));
  EXPECT_FALSE(result.tokens.has_value());
  EXPECT_TRUE(result.started);
  // The log is cumulative within the test: 1 after this call and 2 after the next, failed one. A
  // refresh or a retry would use the same path and raise the count.
  EXPECT_EQ(bodies("auth:signIn").size(), 1u);

  fail("auth:signIn", 401, "Unauthenticated");
  EXPECT_EQ(error_of([&] { run(client.redeem_desktop_ticket("tk", "v")); }),
            "HTTP 401 calling auth:signIn: (reply withheld: it carries credentials)");
  EXPECT_EQ(bodies("auth:signIn").size(), 2u);

  // The wrong value is described by its type alone; "nope" is not quoted, in contrast to the
  // string "d1" in the token resolution error further down.
  reply("auth:signIn", Json{{"tokens", "nope"}});
  EXPECT_EQ(error_of([&] { run(client.redeem_desktop_ticket("tk", "v")); }),
            "parsing signIn response (desktop-ticket): field `tokens`: invalid type: string, expected struct Tokens");
}

TEST_F(ConvexOpsTest, DesignSystemOperationsSendTheirArgumentObjects) {
  Json created = Json{{"_id", "d1"}, {"slug", "acme"}};
  // The "status" row shows what becomes of this record: the empty errors list is sent as [], the
  // unset warnings and writer version leave no keys, and checked_at 5 becomes 5.0.
  DesignSystemStatus status;
  status.ok = true;
  status.phase = "resolver";
  status.checked_at = 5;
  status.source = "daemon-watcher";
  // In "create with everything" the optional arguments are, in order, framework, slug and folder
  // label; the label becomes a repoSource of kind "folder". The empty yaml is still sent. Ids to
  // delete keep the caller's order, s2 before s1, and an empty list makes a request too.
  expect_sent(*this, {
      {"list", [](auto& c, auto& rt) { block(rt, c.list_design_systems_for_workspace("w1")); },
       "designSystems:listForWorkspace", Json::array(), R"({"workspaceId":"w1"})"},
      {"meta", [](auto& c, auto& rt) { block(rt, c.list_design_systems_meta_for_workspace("w1")); },
       "designSystems:listMetaForWorkspace", Json::array(), R"({"workspaceId":"w1"})"},
      {"by slug", [](auto& c, auto& rt) { block(rt, c.get_design_system_meta_by_slug("w1", "acme")); },
       "designSystems:getMetaBySlug", nullptr, R"({"slug":"acme","workspaceId":"w1"})"},
      {"create plain",
       [](auto& c, auto& rt) {
         block(rt, c.create_design_system("w1", "Acme", "y: 1", std::nullopt, std::nullopt, std::nullopt));
       },
       "designSystems:create", created, R"({"name":"Acme","workspaceId":"w1","yaml":"y: 1"})"},
      {"create with everything",
       [](auto& c, auto& rt) { block(rt, c.create_design_system("w1", "Acme", "", "vue", "acme", "~/ui")); },
       "designSystems:create", created,
       R"({"framework":"vue","name":"Acme","repoSource":{"kind":"folder","label":"~/ui"},"slug":"acme","workspaceId":"w1","yaml":""})"},
      {"connect",
       [](auto& c, auto& rt) { block(rt, c.connect_repo_source("w1", "d1", build_repo_source("a/b", std::nullopt, "main"))); },
       "designSystems:connectRepoSource", nullptr,
       R"({"designSystemId":"d1","source":{"kind":"github","ref":"main","repo":"a/b"},"workspaceId":"w1"})"},
      {"status", [status](auto& c, auto& rt) { block(rt, c.update_design_system_status("d1", status)); },
       "designSystems:updateStatus", nullptr,
       R"({"designSystemId":"d1","status":{"checkedAt":5.0,"errors":[],"ok":true,"phase":"resolver","source":"daemon-watcher"}})"},
      {"build state",
       [](auto& c, auto& rt) {
         // Positional fields: completion time, title, detail, then suggestion and log path. With
         // the last two unset, the error object has just detail and title.
         block(rt, c.record_build_state("d1", {BuildStateUpdate::Failed{9, "T", "D", std::nullopt, std::nullopt}}));
       },
       "designSystems:recordBuildState", Json{{"any", 1}},
       R"({"designSystemId":"d1","update":{"completedAtMs":9.0,"error":{"detail":"D","title":"T"},"kind":"failed"}})"},
      {"delete none", [](auto& c, auto& rt) { block(rt, c.delete_storage_ids("w1", {})); },
       "designSystems:deleteStorageIds", nullptr, R"({"ids":[],"workspaceId":"w1"})"},
      {"delete two", [](auto& c, auto& rt) { block(rt, c.delete_storage_ids("w1", {"s2", "s1"})); },
       "designSystems:deleteStorageIds", nullptr, R"({"ids":["s2","s1"],"workspaceId":"w1"})"},
  });
}

// Null has two readings here: from the lookup by slug it means no such record and gives nullopt,
// from a listing or a create it is an error.
TEST_F(ConvexOpsTest, DesignSystemReplies) {
  reply("designSystems:getMetaBySlug", nullptr);
  EXPECT_FALSE(run(client.get_design_system_meta_by_slug("w", "s")).has_value());
  // An empty object does not mean "not found"; it is taken as a record and fails on a required
  // key.
  reply("designSystems:getMetaBySlug", Json::object());
  EXPECT_EQ(error_of([&] { run(client.get_design_system_meta_by_slug("w", "s")); }),
            "parsing getMetaBySlug response: missing field `_id`");
  reply("designSystems:listForWorkspace", nullptr);
  EXPECT_EQ(error_of([&] { run(client.list_design_systems_for_workspace("w")); }),
            "parsing listForWorkspace: invalid type: null, expected an array");
  reply("designSystems:listMetaForWorkspace", Json::parse(R"([{"_id":"a","slug":"a"}])"));
  EXPECT_EQ(error_of([&] { run(client.list_design_systems_meta_for_workspace("w")); }),
            "parsing listMetaForWorkspace: element 0: missing field `updatedAt`");
  reply("designSystems:create", nullptr);
  EXPECT_EQ(error_of([&] { run(client.create_design_system("w", "n", "y", {}, {}, {})); }),
            "parsing designSystems:create response: invalid type: null, expected struct DesignSystemCreated");
  // The slug in the result comes from the reply, so callers must use it and not one they derived:
  // none was passed here and "acme-2" comes back.
  reply("designSystems:create", Json{{"_id", "d9"}, {"slug", "acme-2"}});
  EXPECT_EQ(run(client.create_design_system("w", "n", "y", {}, {}, {})).slug, "acme-2");

  // Call failures carry no context line of the operation.
  fail("designSystems:listForWorkspace", 500, "boom");
  EXPECT_EQ(error_of([&] { run(client.list_design_systems_for_workspace("w")); }),
            "HTTP 500 calling designSystems:listForWorkspace: boom");
  fail("designSystems:recordBuildState", 500, "down");
  EXPECT_EQ(error_of([&] { run(client.record_build_state("d", {BuildStateUpdate::Phase{"publish"}})); }),
            "HTTP 500 calling designSystems:recordBuildState: down");
}

TEST_F(ConvexOpsTest, TokenOperations) {
  expect_sent(*this, {
      {"tokens", [](auto& c, auto& rt) { block(rt, c.list_workspace_api_tokens("w1")); }, "workspaceApiTokens:list",
       Json::array(), R"({"workspaceId":"w1"})"},
      {"token create",
       [](auto& c, auto& rt) {
         block(rt, c.create_workspace_api_token("w1", "ci", std::vector<std::string>{"pr-review:run"}, 5.0));
       },
       "workspaceApiTokens:create", Json{{"tokenId", "t1"}, {"token", "vt_x"}},
       R"({"expiresAt":5.0,"name":"ci","scopes":["pr-review:run"],"workspaceId":"w1"})"},
      {"token create, no scopes or expiry",
       [](auto& c, auto& rt) { block(rt, c.create_workspace_api_token("w1", "ci", std::nullopt, std::nullopt)); },
       "workspaceApiTokens:create", Json{{"tokenId", "t1"}, {"token", "vt_x"}}, R"({"name":"ci","workspaceId":"w1"})"},
      {"edits", [](auto& c, auto& rt) { block(rt, c.list_component_edits("d1")); },
       "componentEdits:listForDesignSystem", Json::array(), R"({"designSystemId":"d1"})"},
      {"resolve", [](auto& c, auto& rt) { block(rt, c.resolve_design_system_for_token("vt_x", "acme")); },
       "designSystems:resolveDesignSystemForToken", nullptr, R"({"slug":"acme","token":"vt_x"})"},
      {"publish, nothing optional",
       [](auto& c, auto& rt) {
         // Designated initializers have to follow the member order of the struct. Optional members
         // not named here are missing from the request, while has_frame is sent even when false.
         block(rt, c.publish_live_manifest_via_token({.token = "vt_x", .design_system_id = "d1", .yaml = "y",
                                                      .bundle_exports = {"A"}, .bundle_storage_id = "st",
                                                      .js_hash = "h", .has_frame = false}));
       },
       "designSystems:publishLiveManifestViaToken", nullptr,
       R"({"bundleExports":["A"],"bundleStorageId":"st","designSystemId":"d1","hasFrame":false,"jsHash":"h","token":"vt_x","yaml":"y"})"},
  });

  // Three replies, three outcomes: null gives nullopt, {} lacks a required field, and a bare
  // string has the wrong type and is quoted in the message.
  reply("designSystems:resolveDesignSystemForToken", nullptr);
  EXPECT_FALSE(run(client.resolve_design_system_for_token("t", "s")).has_value());
  reply("designSystems:resolveDesignSystemForToken", Json::object());
  EXPECT_EQ(error_of([&] { run(client.resolve_design_system_for_token("t", "s")); }),
            "parsing resolveDesignSystemForToken response: missing field `designSystemId`");
  reply("designSystems:resolveDesignSystemForToken", "d1");
  EXPECT_EQ(error_of([&] { run(client.resolve_design_system_for_token("t", "s")); }),
            "parsing resolveDesignSystemForToken response: invalid type: string \"d1\", expected struct "
            "ResolvedDesignSystemForToken");
  reply("projects:create", Json{{"_id", "p1"}});
  EXPECT_EQ(error_of([&] { run(client.create_project("w", "n", "", "", "d", "{}", std::nullopt)); }),
            "parsing projects:create response: missing field `slug`");
  // The reply carries a token but no tokenId. The full text is compared, so the token value cannot
  // have slipped into the message.
  reply("workspaceApiTokens:create", Json{{"token", "vt_secret"}});
  EXPECT_EQ(error_of([&] { run(client.create_workspace_api_token("w", "n", std::nullopt, std::nullopt)); }),
            "parsing workspaceApiTokens:create response: missing field `tokenId`");
  reply("workspaceApiTokens:list", nullptr);
  EXPECT_EQ(error_of([&] { run(client.list_workspace_api_tokens("w")); }),
            "parsing workspaceApiTokens:list response: invalid type: null, expected an array");
  reply("componentEdits:listForDesignSystem",
        Json::parse(R"([{"componentName":"B","componentSourcePath":"p","projectId":"p","projectSlug":"s"}])"));
  EXPECT_EQ(error_of([&] { run(client.list_component_edits("d")); }),
            "parsing componentEdits:listForDesignSystem: element 0: missing field `updatedAt`");
  // The publish operation accepts null and an object alike. An exception from run() would fail the
  // test, so no EXPECT is needed.
  for (Json any : {Json(nullptr), Json{{"ok", true}}}) {
    reply("designSystems:publishLiveManifestViaToken", any);
    run(client.publish_live_manifest_via_token({.token = "t"}));
  }
}

TEST_F(ConvexOpsTest, ApiTokensStayOutOfErrorsAndLogs) {
  const std::string token = "vt_live_5ecret_Token_Value";
  // Has to be in place before the first call, or lines logged by that call would be missed.
  logging::ScopedCapture capture;
  std::vector<std::string> errors;

  fail("designSystems:resolveDesignSystemForToken", 500, "internal error");
  errors.push_back(error_of([&] { run(client.resolve_design_system_for_token(token, "acme")); }));
  // A number where a string is expected: the call succeeds and the read fails, so parsing messages
  // are covered as well as HTTP ones.
  reply("designSystems:resolveDesignSystemForToken", Json{{"designSystemId", 7}});
  errors.push_back(error_of([&] { run(client.resolve_design_system_for_token(token, "acme")); }));
  fail("designSystems:publishLiveManifestViaToken", 403, "token revoked");
  errors.push_back(error_of([&] { run(client.publish_live_manifest_via_token({.token = token, .design_system_id = "d"})); }));
  fail("designSystems:publishLiveManifestViaToken", 401, "Unauthenticated");
  errors.push_back(error_of([&] { run(client.publish_live_manifest_via_token({.token = token, .design_system_id = "d"})); }));

  for (const auto& error : errors) {
    SCOPED_TRACE(error);
    // Without this the next check would pass for a call that did not fail, since "(no error)"
    // contains no token.
    EXPECT_NE(error, "(no error)");
    EXPECT_EQ(error.find(token), std::string::npos);
  }
  for (const auto& line : capture.messages())
    EXPECT_EQ(line.find(token), std::string::npos) << line;
  // The token did travel, inside the argument object.
  EXPECT_NE(bodies("designSystems:publishLiveManifestViaToken").back().find(token), std::string::npos);
}

// Runs are looked up by id and created from typed arguments. hostKind "server" is sent in both
// create rows although the caller passes no such argument.
TEST_F(ConvexOpsTest, RunOperations) {
  expect_sent(*this, {
      {"journey get", [](auto& c, auto& rt) { block(rt, c.journey_get("r1")); }, "journeyImports:getById", nullptr,
       R"({"runId":"r1"})"},
      {"proposal get", [](auto& c, auto& rt) { block(rt, c.proposal_get("r2")); }, "proposalRuns:getById", nullptr,
       R"({"runId":"r2"})"},
      {"journey create, no target",
       [](auto& c, auto& rt) { block(rt, c.journey_create("w1", "d1", "react", AgentFolder{"~/app"}, std::nullopt)); },
       "journeyImports:create", Json{{"runId", "r3"}},
       R"({"designSystemId":"d1","framework":"react","hostKind":"server","repoSource":{"kind":"folder","label":"~/app"},"workspaceId":"w1"})"},
      {"journey create, target",
       [](auto& c, auto& rt) {
         // An AgentRepo without a host is sent as kind "github" with repo, and its unset members
         // leave no keys. The target becomes a nested targetedJourney object; the row before this
         // one has no such key.
         block(rt, c.journey_create("w1", "d1", "vue", AgentRepo{"a/b", std::nullopt, std::nullopt},
                                    JourneyTargeted{"Sign up", "new user"}));
       },
       "journeyImports:create", Json{{"runId", "r4"}, {"extra", 1}},
       R"({"designSystemId":"d1","framework":"vue","hostKind":"server","repoSource":{"kind":"github","repo":"a/b"},)"
       R"("targetedJourney":{"name":"Sign up","summary":"new user"},"workspaceId":"w1"})"},
  });

  // A null reply gives nullopt for either kind of run, while an object without status is an error.
  reply("journeyImports:getById", nullptr);
  EXPECT_FALSE(run(client.journey_get("r")).has_value());
  reply("proposalRuns:getById", nullptr);
  EXPECT_FALSE(run(client.proposal_get("r")).has_value());
  reply("proposalRuns:getById", Json{{"_id", "r"}, {"status", "done"}});
  EXPECT_EQ(run(client.proposal_get("r"))->status, "done");
  reply("proposalRuns:getById", Json{{"_id", "r"}});
  EXPECT_EQ(error_of([&] { run(client.proposal_get("r")); }), "parsing proposalRuns:getById: missing field `status`");
  reply("journeyImports:getById", Json{{"_id", "r"}});
  EXPECT_EQ(error_of([&] { run(client.journey_get("r")); }), "parsing journeyImports:getById: missing field `status`");

  reply("journeyImports:create", Json{{"runId", "r5"}, {"x", nullptr}});
  EXPECT_EQ(run(client.journey_create("w", "d", "react", AgentFolder{"f"}, std::nullopt)), "r5");
  // A runId of the wrong type, a null reply, a missing key and a bare string end in the same fixed
  // message, with no parsing detail. The string "r5" is not accepted as an id in place of the
  // object.
  for (Json bad : {Json{{"runId", 5}}, Json(nullptr), Json::object(), Json("r5")}) {
    SCOPED_TRACE(bad.dump());
    reply("journeyImports:create", bad);
    EXPECT_EQ(error_of([&] { run(client.journey_create("w", "d", "react", AgentFolder{"f"}, std::nullopt)); }),
              "journeyImports:create did not return runId");
  }
}

TEST_F(ConvexOpsTest, FolderServeGrantsByRunKind) {
  Json grant = Json::parse(R"({"runId":"r1","secret":"s","relayUrl":"wss://relay","expiresAt":9})");
  // Four of the kinds end in authorizeFolderServe; componentApply goes to authorizeFolderApply
  // instead.
  struct {
    std::string kind;
    std::string path;
  } kinds[] = {
      {"journey", "journeyImports:authorizeFolderServe"},
      {"designSystem", "designSystemImports:authorizeFolderServe"},
      {"componentImport", "componentImports:authorizeFolderServe"},
      {"designSystemPreview", "designSystemPreviewRuns:authorizeFolderServe"},
      {"componentApply", "componentEdits:authorizeFolderApply"},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.kind);
    reply(k.path, grant);
    FolderServeGrant got = run(client.authorize_folder_serve(k.kind, "r1"));
    EXPECT_EQ(got.relay_url, "wss://relay");
    ASSERT_EQ(bodies(k.path).size(), 1u);
    EXPECT_EQ(bodies(k.path).back(), body_for(k.path, R"({"runId":"r1"})"));
  }

  // Taken over the whole log, not one path, so a request sent anywhere for an unknown kind would
  // change it.
  auto sent_before = backend.log().size();
  // Case matters: "Journey" and "componentapply" are refused before anything is sent. The empty
  // kind is refused too, and its message ends after the colon and space.
  for (std::string kind : {"Journey", "componentapply", "", "folder"}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(error_of([&] { run(client.authorize_folder_serve(kind, "r1")); }), "unknown folder run kind: " + kind);
  }
  EXPECT_EQ(backend.log().size(), sent_before);

  reply("journeyImports:authorizeFolderServe", nullptr);
  EXPECT_EQ(error_of([&] { run(client.authorize_folder_serve("journey", "r")); }),
            "parsing authorizeFolderServe result: invalid type: null, expected struct FolderServeGrant");
}

}  // namespace
}  // namespace vellumtide::convex_client
