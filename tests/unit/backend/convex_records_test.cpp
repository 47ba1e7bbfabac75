/*
 * Pins how backend JSON becomes typed records and how records and arguments become JSON again. The
 * error tables follow one path: edit() derives a variant of a valid base text, read_error() parses
 * and reads it and turns the outcome into a string, and expect_reads() compares that string with
 * the expected error chain, row by row. Writers and builders are compared as dumped text, so key
 * order and number form count. Two rules recur: unknown keys are ignored, and null is accepted for
 * an optional field but refused for one that has a default.
 */
#include "core/backend/convex_client.hpp"
#include "core/backend/convex_records.hpp"
#include "core/base/error.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace vellumtide::convex_client {
namespace {

using json::Json;

// A refreshToken that is null reads as none, and the unknown key x is ignored.
TEST(SignInResult, ReadsTokensAndDefaults) {
  SignInResult r = read_sign_in_result(Json::parse(R"({"tokens":{"token":"a","refreshToken":"r","x":1}})"));
  ASSERT_TRUE(r.tokens);
  // The outer parentheses keep the macro from splitting Tokens{"a", "r"} at its comma into two
  // arguments.
  EXPECT_EQ(*r.tokens, (Tokens{"a", "r"}));
  EXPECT_FALSE(r.started);

  // Absent and null tokens must give the same result, so both texts go through the same checks.
  for (const char* text : {R"({"started":true})", R"({"started":true,"tokens":null})"}) {
    SCOPED_TRACE(text);
    SignInResult s = read_sign_in_result(Json::parse(text));
    EXPECT_FALSE(s.tokens);
    EXPECT_TRUE(s.started);
  }

  SignInResult no_refresh = read_sign_in_result(Json::parse(R"({"tokens":{"token":"a","refreshToken":null}})"));
  EXPECT_EQ(*no_refresh.tokens, (Tokens{"a", std::nullopt}));
}

// started has a default when absent but may not be null, whereas tokens may be. Wrong values are
// described by type ("a number") and not quoted, so no token text gets into these messages. Nested
// failures put the outer field first, as in "field `tokens`: missing field `token`".
TEST(SignInResult, RejectsBadShapes) {
  struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"started":null})", "field `started`: invalid type: null, expected a boolean"},
      {R"({"tokens":{"refreshToken":"r"}})", "field `tokens`: missing field `token`"},
      {R"({"tokens":"t"})", "field `tokens`: invalid type: string, expected struct Tokens"},
      {R"({"tokens":{"token":3}})", "field `tokens`: field `token`: invalid type: a number, expected a string"},
      {R"([])", "invalid type: an array, expected struct SignInResult"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      read_sign_in_result(Json::parse(c.text));
      // Reached when the read did not throw. ADD_FAILURE records the failure without leaving the
      // function, so the loop goes on to the next case.
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(format_chain(e), c.error);
    }
  }
}

}  // namespace
}  // namespace vellumtide::convex_client

namespace vellumtide::convex_client {
namespace {

Json parse(std::string_view text) { return json::parse_strict(text); }

// `base` with `key` set to the JSON text `value`, or removed when it is "-".
std::string edit(std::string_view base, const std::string& key, std::string_view value) {
  // Working from text to text lets calls nest, with the innermost applied first:
  // edit(edit(kProject, "_id", "-"), "_ID", ...) drops one key and then adds another.
  Json object = parse(base);
  // "-" is not valid JSON, so it can't clash with a value a test wants to set. Other values are
  // JSON text, which is why a string needs its own quotes: R"("vue")" sets a string, while "null"
  // sets null.
  if (value == "-")
    object.erase(key);
  else
    object[key] = parse(value);
  return object.dump();
}

// Returns "" when the read succeeds and the full error chain otherwise, dropping the value read.
// Tests that care about the value call the reader directly.
template <class Read>
std::string read_error(Read read, std::string_view text) {
  try {
    read(parse(text));
  } catch (const Error& e) {
    return format_chain(e);
  }
  return "";
}

struct ReadCase {
  std::string why;
  std::string input;
  std::string error;  // "" when the read succeeds
};

// Takes a function or a lambda, so single-record readers and read_array() wrappers can use the
// same tables. The whole chain is compared, which pins the path to the failing field along with
// the reason.
template <class Read>
void expect_reads(Read read, const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why + ": " + c.input);
    EXPECT_EQ(read_error(read, c.input), c.error);
  }
}

// ---- Workspaces and projects ----

constexpr std::string_view kProject =
    R"({"_id":"p1","slug":"home","name":"Home","workspaceId":"w1","workspaceSlug":"acme"})";

// Three kinds of field behave differently when absent: required ones fail, workspaceName and
// framework fall back to "" and "react", and goal, statesCount and componentContext stay empty.
TEST(ConvexRecords, ProjectSummaryFieldRules) {
  auto minimal = read_project_summary(parse(kProject));
  EXPECT_EQ(minimal.workspace_name, "");
  EXPECT_EQ(minimal.framework, "react");
  EXPECT_EQ(minimal.goal, std::nullopt);
  EXPECT_EQ(minimal.states_count, std::nullopt);
  EXPECT_FALSE(minimal.component_context.has_value());

  // The integer 3 and the float 3.0 both read as the double 3.0, so the spelling of a number makes
  // no difference. Null counts as absent for this optional field.
  EXPECT_EQ(read_project_summary(parse(edit(kProject, "statesCount", "3"))).states_count, 3.0);
  EXPECT_EQ(read_project_summary(parse(edit(kProject, "statesCount", "3.0"))).states_count, 3.0);
  EXPECT_EQ(read_project_summary(parse(edit(kProject, "statesCount", "null"))).states_count, std::nullopt);
  EXPECT_EQ(read_project_summary(parse(edit(kProject, "framework", R"("vue")"))).framework, "vue");
  EXPECT_EQ(read_project_summary(parse(edit(kProject, "goal", "null"))).goal, std::nullopt);

  // A nested record ignores unknown keys too: extra has no effect on the three fields read.
  auto with_context = read_project_summary(parse(edit(
      kProject, "componentContext",
      R"({"designSystemId":"d1","componentName":"Button","componentSourcePath":"src/Button.tsx","extra":[1]})")));
  ASSERT_TRUE(with_context.component_context.has_value());
  EXPECT_EQ(with_context.component_context->design_system_id, "d1");
  EXPECT_EQ(with_context.component_context->component_name, "Button");
  EXPECT_EQ(with_context.component_context->component_source_path, "src/Button.tsx");

  // Null is not a way to ask for the default: an absent framework reads as "react", but null is an
  // error. An empty componentContext is likewise not "none"; it is read as a record and fails on a
  // required key. "_ID" does not stand in for "_id".
  expect_reads(read_project_summary, {
      {"extra keys", edit(kProject, "_creationTime", R"({"x":null})"), ""},
      {"null componentContext", edit(kProject, "componentContext", "null"), ""},
      {"framework null", edit(kProject, "framework", "null"),
       "field `framework`: invalid type: null, expected a string"},
      {"workspaceName null", edit(kProject, "workspaceName", "null"),
       "field `workspaceName`: invalid type: null, expected a string"},
      {"statesCount string", edit(kProject, "statesCount", R"("3")"),
       "field `statesCount`: invalid type: string \"3\", expected a number"},
      {"empty componentContext", edit(kProject, "componentContext", "{}"),
       "field `componentContext`: missing field `designSystemId`"},
      {"componentContext not an object", edit(kProject, "componentContext", "[]"),
       "field `componentContext`: invalid type: an array, expected struct ComponentContext"},
      {"workspaceSlug missing", edit(kProject, "workspaceSlug", "-"), "missing field `workspaceSlug`"},
      {"keys are case-sensitive", edit(edit(kProject, "_id", "-"), "_ID", R"("p1")"), "missing field `_id`"},
      {"not an object", "null", "invalid type: null, expected struct ProjectSummary"},
  });
}

TEST(ConvexRecords, WorkspaceAndCreatedRecords) {
  auto workspace = read_workspace_summary(parse(R"({"_id":"w1","name":"Acme","slug":"acme","role":"owner","x":1})"));
  EXPECT_EQ(workspace.id, "w1");
  EXPECT_EQ(workspace.name, "Acme");
  EXPECT_EQ(workspace.slug, "acme");
  EXPECT_EQ(workspace.role, "owner");
  auto created = read_project_created(parse(R"({"_id":"p9","slug":"new"})"));
  EXPECT_EQ(created.id, "p9");
  EXPECT_EQ(created.slug, "new");

  // role has no default, and null does not count as a value for it.
  expect_reads(read_workspace_summary, {
      {"role missing", R"({"_id":"w1","name":"Acme","slug":"acme"})", "missing field `role`"},
      {"role null", R"({"_id":"w1","name":"Acme","slug":"acme","role":null})",
       "field `role`: invalid type: null, expected a string"},
  });
  expect_reads(read_project_created, {{"slug missing", R"({"_id":"p9"})", "missing field `slug`"}});
}

TEST(ConvexRecords, ListingFailsWholeOnOneBadElement) {
  // Wraps the element reader so that the array has the one-argument form read_error() calls.
  auto workspaces = [](const Json& v) { return json::read_array(v, read_workspace_summary); };
  std::string good = R"({"_id":"w","name":"n","slug":"s","role":"r"})";
  EXPECT_TRUE(workspaces(parse("[]")).empty());
  EXPECT_EQ(workspaces(parse("[" + good + "," + good + "]")).size(), 2u);
  // Positions count from 0, so the third row is reported as "element 2". The two good rows before
  // it don't survive the failure.
  expect_reads(workspaces, {
      {"null", "null", "invalid type: null, expected an array"},
      {"object", "{}", "invalid type: an object, expected an array"},
      {"third lacks role", "[" + good + "," + good + R"(,{"_id":"w","name":"n","slug":"s"}])",
       "element 2: missing field `role`"},
  });
}

TEST(ConvexRecords, ProjectListingOrder) {
  // The workspace id defaults to "w", so the one project given "w2" stands out for the filter
  // checks below.
  auto project = [](std::string id, std::string workspace_slug, std::string slug, std::string workspace_id = "w") {
    ProjectSummary p;
    p.id = std::move(id);
    p.workspace_slug = std::move(workspace_slug);
    p.slug = std::move(slug);
    p.workspace_id = std::move(workspace_id);
    return p;
  };
  // Each id is followed by a space, which is why the expected strings end in one.
  auto ids = [](const std::vector<ProjectSummary>& projects) {
    std::string out;
    for (const auto& p : projects)
      out += p.id + " ";
    return out;
  };

  // Within a workspace: upper case before lower case; across: a < ab < b;
  // equal keys keep reply order (tie1 before tie2).
  std::vector<ProjectSummary> reply = {
      project("b", "x", "b"),           project("B", "x", "B"),         project("a", "x", "a"),
      project("ws-b", "b", "z"),        project("ws-ab", "ab", "z"),    project("tie1", "a", "same"),
      project("tie2", "a", "same"),     project("other", "a", "0", "w2"),
  };
  // The workspace slug decides first: a, ab, b, x. Within a, slug "0" precedes "same", so other
  // comes before the ties; within x, byte order puts "B" ahead of "a" and "b". The two "same"
  // projects keep their places, which needs a stable sort.
  EXPECT_EQ(ids(order_project_listing(reply)), "other tie1 tie2 ws-ab ws-b B a b ");
  // The filter matches workspace_id, not the slug: other shares slug "a" with tie1 and tie2 but
  // has id "w2". An id that matches nothing gives an empty list, not an error.
  EXPECT_EQ(ids(order_project_listing(reply, "w2")), "other ");
  EXPECT_EQ(ids(order_project_listing(reply, "nope")), "");
}

// ---- Design systems ----

constexpr std::string_view kStatus =
    R"({"ok":false,"phase":"schema","errors":[{"path":"tokens.color","message":"bad"}],"checkedAt":17,"source":"cli-import"})";

// Status records are read and written back, so both directions have to agree on the keys. Optional
// parts that were absent stay absent after the round trip.
TEST(ConvexRecords, DesignSystemStatusReadAndWrite) {
  auto status = read_design_system_status(parse(kStatus));
  EXPECT_FALSE(status.ok);
  EXPECT_EQ(status.phase, "schema");
  ASSERT_EQ(status.errors.size(), 1u);
  EXPECT_EQ(status.errors[0].hint_title, std::nullopt);
  EXPECT_TRUE(status.warnings.empty());
  EXPECT_EQ(status.checked_at, 17.0);
  EXPECT_EQ(status.writer_version, std::nullopt);
  // Read and written again: the error keeps exactly its two keys, no
  // warnings key, no writer version, the integer time as a float.
  EXPECT_EQ(to_json(status).dump(),
            R"({"checkedAt":17.0,"errors":[{"message":"bad","path":"tokens.color"}],"ok":false,"phase":"schema","source":"cli-import"})");

  // The innermost edits apply first: warnings, then writerVersion, then errors, which replaces the
  // list in kStatus. The warning's unknown key x is gone from the output, because the writer
  // starts from the record and not from the original text.
  auto full = read_design_system_status(parse(edit(
      edit(edit(kStatus, "warnings", R"([{"code":"c","message":"m","x":1}])"), "writerVersion", R"("3.7.4")"),
      "errors", R"([{"path":"p","message":"m","hintTitle":"t","hintSuggestion":"s"}])")));
  EXPECT_EQ(to_json(full).dump(),
            R"({"checkedAt":17.0,"errors":[{"hintSuggestion":"s","hintTitle":"t","message":"m","path":"p"}],)"
            R"("ok":false,"phase":"schema","source":"cli-import","warnings":[{"code":"c","message":"m"}],"writerVersion":"3.7.4"})");

  DesignSystemStatus written;
  written.ok = true;
  written.phase = "resolver";
  // JSON has no infinity, so the writer puts null in place of a time that is not finite and the
  // output stays valid.
  written.checked_at = std::numeric_limits<double>::infinity();
  written.source = "daemon-watcher";
  EXPECT_EQ(to_json(written).dump(),
            R"({"checkedAt":null,"errors":[],"ok":true,"phase":"resolver","source":"daemon-watcher"})");

  // errors is required; warnings may be missing and then reads as an empty list. Neither accepts
  // null, while writerVersion does. Types are not converted: "17" is no number and "true" no
  // boolean.
  expect_reads(read_design_system_status, {
      {"writerVersion null", edit(kStatus, "writerVersion", "null"), ""},
      {"warnings null", edit(kStatus, "warnings", "null"), "field `warnings`: invalid type: null, expected an array"},
      {"warnings not a list", edit(kStatus, "warnings", R"({"code":"c","message":"m"})"),
       "field `warnings`: invalid type: an object, expected an array"},
      {"warning without message", edit(kStatus, "warnings", R"([{"code":"c"}])"),
       "field `warnings`: element 0: missing field `message`"},
      {"errors null", edit(kStatus, "errors", "null"), "field `errors`: invalid type: null, expected an array"},
      {"errors missing", edit(kStatus, "errors", "-"), "missing field `errors`"},
      {"checkedAt as string", edit(kStatus, "checkedAt", R"("17")"),
       "field `checkedAt`: invalid type: string \"17\", expected a number"},
      {"ok as string", edit(kStatus, "ok", R"("true")"), "field `ok`: invalid type: string \"true\", expected a boolean"},
  });
}

// Carries none of the optional keys that the loop below sets to null, so it doubles as the
// "absent" case there.
constexpr std::string_view kRow =
    R"({"_id":"d1","workspaceId":"w1","name":"Acme UI","slug":"acme-ui","yaml":"a: 1\n","updatedAt":5})";

TEST(ConvexRecords, DesignSystemRowsAndUploadUrls) {
  auto row = read_design_system_row(parse(kRow));
  EXPECT_EQ(row.updated_at, 5.0);
  EXPECT_EQ(row.yaml, "a: 1\n");
  // The first text lacks the six optional keys and the second has them as null; both must leave
  // the same members empty. framework has no default here, unlike in a project summary.
  for (const auto& text :
       {std::string(kRow), edit(edit(edit(edit(edit(edit(kRow, "builtinKey", "null"), "status", "null"), "publishedBundle",
                                                 "null"),
                                            "bundleExports", "null"),
                                       "manifestSource", "null"),
                                  "framework", "null")}) {
    SCOPED_TRACE(text);
    auto r = read_design_system_row(parse(text));
    // An optional tests true when it is set, so one unexpected value is enough to fail the check.
    EXPECT_FALSE(r.builtin_key || r.status || r.published_bundle || r.bundle_exports || r.manifest_source ||
                 r.framework);
  }
  // An empty list is kept distinct from no list: bundle_exports is set and holds nothing.
  auto exports = read_design_system_row(parse(edit(kRow, "bundleExports", "[]")));
  ASSERT_TRUE(exports.bundle_exports.has_value());
  EXPECT_TRUE(exports.bundle_exports->empty());

  // A bundle with just its js hash, time and publisher is complete; the CSS parts and further
  // publisher details stay empty.
  auto bundle = read_design_system_row(
      parse(edit(kRow, "publishedBundle", R"({"jsHash":"j","publishedAt":12,"publishedBy":"me"})")));
  ASSERT_TRUE(bundle.published_bundle.has_value());
  EXPECT_EQ(bundle.published_bundle->published_at, 12.0);
  EXPECT_FALSE(bundle.published_bundle->css_hash || bundle.published_bundle->css_bytes ||
               bundle.published_bundle->publisher_kind || bundle.published_bundle->publisher_token_id);

  // Failures inside the bundle carry the outer field first, and entries of bundleExports are named
  // by position, so [1] is reported as element 0 with the number quoted.
  expect_reads(read_design_system_row, {
      {"extra key", edit(kRow, "_creationTime", "1.5"), ""},
      {"updatedAt string", edit(kRow, "updatedAt", R"("5")"),
       "field `updatedAt`: invalid type: string \"5\", expected a number"},
      {"updatedAt missing", edit(kRow, "updatedAt", "-"), "missing field `updatedAt`"},
      {"bundle without publishedBy", edit(kRow, "publishedBundle", R"({"jsHash":"j","publishedAt":1})"),
       "field `publishedBundle`: missing field `publishedBy`"},
      {"bundle publishedAt string", edit(kRow, "publishedBundle", R"({"jsHash":"j","publishedAt":"1","publishedBy":"x"})"),
       "field `publishedBundle`: field `publishedAt`: invalid type: string \"1\", expected a number"},
      {"export not a string", edit(kRow, "bundleExports", "[1]"),
       "field `bundleExports`: element 0: invalid type: number 1, expected a string"},
  });
  // The URLs may come as an object or as a two-element array with js first. A one-element array is
  // reported as a wrong type, not as a missing css.
  expect_reads(read_bundle_upload_urls, {
      {"both", R"({"js":"https://u/js","css":"https://u/css","more":1})", ""},
      {"css missing", R"({"js":"https://u/js"})", "missing field `css`"},
      {"a pair, js first", R"(["https://u/js","https://u/css"])", ""},
      {"one text only", R"(["https://u/js"])", "invalid type: an array, expected struct BundleUploadUrls"},
  });
  // The pair has no keys, so position alone decides: the second element is css.
  EXPECT_EQ(read_bundle_upload_urls(parse(R"(["j","c"])")).css, "c");
}

// The two meta records have different needs: updatedAt is required in the first, while the slim
// one reads without it.
TEST(ConvexRecords, DesignSystemMetaRecords) {
  auto meta = read_design_system_meta(
      parse(R"({"_id":"d1","slug":"s","updatedAt":3,"status":null,"builtinKey":null,"_creationTime":1})"));
  EXPECT_FALSE(meta.status || meta.builtin_key || meta.published_bundle);
  auto slim = read_design_system_meta_slim(parse(R"({"_id":"d1","slug":"s","publishedAt":null})"));
  EXPECT_FALSE(slim.last_build || slim.published_at || slim.publisher_kind);

  auto metas = [](const Json& v) { return json::read_array(v, read_design_system_meta); };
  expect_reads(metas, {{"one element lacks updatedAt", R"([{"_id":"a","slug":"a","updatedAt":1},{"_id":"b","slug":"b"}])",
                        "element 1: missing field `updatedAt`"}});
  // The path grows by one step per level: a lastBuild whose error lacks a title gives "field
  // `lastBuild`: field `error`: missing field `title`". A null lastBuild means no build and is
  // accepted.
  expect_reads(read_design_system_meta_slim, {
      {"empty", "{}", "missing field `_id`"},
      {"lastBuild null", R"({"_id":"d","slug":"s","lastBuild":null})", ""},
      {"lastBuild without status", R"({"_id":"d","slug":"s","lastBuild":{"attemptId":"a","startedAtMs":1,"phase":"p"}})",
       "field `lastBuild`: missing field `status`"},
      {"lastBuild error without title",
       R"({"_id":"d","slug":"s","lastBuild":{"attemptId":"a","startedAtMs":1,"phase":"p","status":"failed","error":{"detail":"d"}}})",
       "field `lastBuild`: field `error`: missing field `title`"},
  });
  expect_reads(read_design_system_created, {
      {"ok", R"({"_id":"d","slug":"s"})", ""},
      {"slug missing", R"({"_id":"d"})", "missing field `slug`"},
  });
}

// Builds are read from JSON and written again, which covers the reader's treatment of null and the
// writer's omission of unset keys together.
TEST(ConvexRecords, LastBuildWriter) {
  auto read = [](std::string_view text) { return read_last_build(parse(text)); };
  // Nothing optional: exactly four keys; null error reads as none.
  EXPECT_EQ(to_json(read(R"({"attemptId":"a1","startedAtMs":100,"phase":"build","status":"building","error":null,"completedAtMs":null})")).dump(),
            R"({"attemptId":"a1","phase":"build","startedAtMs":100.0,"status":"building"})");
  // With the optional parts present, keys come out in alphabetical order whatever the input order
  // was, and integer times gain a decimal point: 2 becomes 2.0.
  EXPECT_EQ(to_json(read(R"({"attemptId":"a1","startedAtMs":1,"phase":"p","status":"failed","completedAtMs":2,
                            "publisherKind":"desktop","error":{"title":"T","detail":"D","suggestion":"S","logPath":"/l"}})"))
                .dump(),
            R"({"attemptId":"a1","completedAtMs":2.0,"error":{"detail":"D","logPath":"/l","suggestion":"S","title":"T"},)"
            R"("phase":"p","publisherKind":"desktop","startedAtMs":1.0,"status":"failed"})");
  // The omission also works one level down: an error without suggestion and logPath is written
  // with its two other keys alone.
  EXPECT_EQ(to_json(read(R"({"attemptId":"a","startedAtMs":1,"phase":"p","status":"failed","error":{"title":"T","detail":"D"}})"))
                .at("error")
                .dump(),
            R"({"detail":"D","title":"T"})");

  // JSON text can't express NaN, so it is put into the record after reading. The writer turns it
  // into null, as the status writer does with infinity.
  LastBuild not_finite = read(R"({"attemptId":"a","startedAtMs":1,"phase":"p","status":"ok"})");
  not_finite.started_at_ms = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(to_json(not_finite).at("startedAtMs").is_null());
}

TEST(ConvexRecords, DesignSystemListingOrder) {
  auto row = [](std::string slug) {
    DesignSystemRow r;
    r.slug = std::move(slug);
    return r;
  };
  // An empty vector is a listing with no rows, which is different from nullopt, yet neither adds
  // an entry: gamma and abc don't appear in the result.
  std::vector<WorkspaceDesignSystems> workspaces = {
      {"beta", std::vector{row("z"), row("a")}},
      {"gamma", std::nullopt},  // its listing failed
      {"alpha", std::vector{row("z"), row("a")}},
      {"Alpha", std::vector{row("x")}},
      {"ab", std::vector{row("dup"), row("dup")}},
      {"abc", std::vector<DesignSystemRow>{}},
  };
  // Rows with equal slugs look alike in the output, so ids are added to show that the two keep
  // their order. Index 4 is the "ab" entry; reordering the list above means changing it here too.
  workspaces[4].rows->at(0).id = "first";
  workspaces[4].rows->at(1).id = "second";
  std::string listed;
  // The remaining rows have an empty id, so they print as workspace and slug alone.
  for (const auto& entry : order_design_system_listing(workspaces))
    listed += entry.workspace_slug + "/" + entry.row.slug + entry.row.id + " ";
  // Slugs are compared by bytes: "Alpha" comes first because upper case sorts before lower, and
  // "ab" precedes "alpha" since b is less than l. Within alpha and beta the rows arrive as z, a
  // and are listed as a, z.
  EXPECT_EQ(listed, "Alpha/x ab/dupfirst ab/dupsecond alpha/a alpha/z beta/a beta/z ");
}

// The caller does not set kind; it follows from the alternative held: Starting gives "starting"
// and Failed gives "failed".
TEST(ConvexRecords, BuildStateUpdateToJson) {
  // The nested braces build, from the outside in, the table row, the BuildStateUpdate and the
  // alternative inside it. Unset optional members leave no key, whereas an infinite completion
  // time keeps its key and becomes null.
  struct {
    BuildStateUpdate update;
    std::string json;
  } cases[] = {
      {{BuildStateUpdate::Starting{1000, "build", "desktop"}},
       R"({"kind":"starting","phase":"build","publisherKind":"desktop","startedAtMs":1000.0})"},
      {{BuildStateUpdate::Starting{1000, "build", std::nullopt}},
       R"({"kind":"starting","phase":"build","startedAtMs":1000.0})"},
      {{BuildStateUpdate::Phase{"publish"}}, R"({"kind":"phase","phase":"publish"})"},
      {{BuildStateUpdate::Ok{2000.5}}, R"({"completedAtMs":2000.5,"kind":"ok"})"},
      {{BuildStateUpdate::Failed{3000, "Build failed", "exit 1", "run npm i", "/tmp/build.log"}},
       R"({"completedAtMs":3000.0,"error":{"detail":"exit 1","logPath":"/tmp/build.log","suggestion":"run npm i","title":"Build failed"},"kind":"failed"})"},
      {{BuildStateUpdate::Failed{std::numeric_limits<double>::infinity(), "T", "D", std::nullopt, std::nullopt}},
       R"({"completedAtMs":null,"error":{"detail":"D","title":"T"},"kind":"failed"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(c.update.to_json().dump(), c.json);
  }
}

TEST(ConvexRecords, BundleAssetUploadToJson) {
  // size is written as a floating-point number, so 1024 appears as 1024.0.
  EXPECT_EQ(to_json(BundleAssetUpload{"chunks/a.js", "st1", "text/javascript", 1024}).dump(),
            R"({"contentType":"text/javascript","path":"chunks/a.js","size":1024.0,"storageId":"st1"})");
  // A size that is not a number keeps its key and becomes null, the same rule as for times.
  EXPECT_TRUE(to_json(BundleAssetUpload{"a", "s", "t", std::numeric_limits<double>::quiet_NaN()}).at("size").is_null());
}

// One record is filled step by step and dumped along the way, so the order of steps matters:
// values set early are still there at the end, such as "cst" in the final text.
TEST(ConvexRecords, LiveManifestPublishArguments) {
  // The smallest form still writes has_frame and the empty export list; unset optional members
  // leave no key.
  LiveManifestPublish publish{.token = "vt_tok", .design_system_id = "d1", .yaml = "y", .bundle_exports = {},
                              .bundle_storage_id = "st", .js_hash = "jh", .has_frame = true};
  EXPECT_EQ(to_json(publish).dump(),
            R"({"bundleExports":[],"bundleStorageId":"st","designSystemId":"d1","hasFrame":true,"jsHash":"jh","token":"vt_tok","yaml":"y"})");

  // Setting the CSS storage id does not bring in a CSS hash: an unset member is left out even when
  // its partner is present.
  publish.bundle_css_storage_id = "cst";
  auto css_only = to_json(publish);
  EXPECT_EQ(css_only.at("bundleCssStorageId"), "cst");
  EXPECT_FALSE(css_only.contains("cssHash"));

  // emplace() makes an optional that holds an empty list. It is written as [], which a receiver
  // can tell apart from the missing key in the first dump.
  publish.bundle_assets.emplace();
  EXPECT_EQ(to_json(publish).at("bundleAssets").dump(), "[]");

  publish.bundle_exports = {"Button", "Card"};
  publish.css_hash = "ch";
  publish.manifest_yaml = "m";
  publish.bundle_assets = {{"bundle.js", "s1", "text/javascript", 1024}};
  publish.bundle_entry_path = "bundle.js";
  publish.bundle_content_hash = "bh";
  // With the remaining parts set, the new keys sort in among the old ones, so the text does not
  // follow the order of assignment.
  EXPECT_EQ(to_json(publish).dump(),
            R"({"bundleAssets":[{"contentType":"text/javascript","path":"bundle.js","size":1024.0,"storageId":"s1"}],)"
            R"("bundleContentHash":"bh","bundleCssStorageId":"cst","bundleEntryPath":"bundle.js","bundleExports":["Button","Card"],)"
            R"("bundleStorageId":"st","cssHash":"ch","designSystemId":"d1","hasFrame":true,"jsHash":"jh","manifestYaml":"m",)"
            R"("token":"vt_tok","yaml":"y"})");
}

// ---- Update log, presence and render status ----

TEST(ConvexRecords, UpdateLogAndPresenceRecords) {
  // The creation time is read from "_creationTime", with the underscore, and the integer 17
  // becomes a double.
  auto meta = read_update_meta(parse(R"({"_id":"u1","_creationTime":17,"clientId":"c","kind":"doc","x":1})"));
  EXPECT_EQ(meta.creation_time, 17.0);
  EXPECT_EQ(meta.kind, "doc");
  auto metas = [](const Json& v) { return json::read_array(v, read_update_meta); };
  expect_reads(metas, {{"element lacking kind", R"([{"_id":"u","_creationTime":1,"clientId":"c"}])",
                        "element 0: missing field `kind`"}});

  // seeded and fresh default to false when the key is absent, so {} is a valid negative answer. An
  // explicit null is refused for both, as the tables below show.
  EXPECT_FALSE(read_seed_result(parse("{}")).seeded);
  EXPECT_TRUE(read_seed_result(parse(R"({"seeded":true})")).seeded);
  EXPECT_FALSE(read_presence_freshness(parse("{}")).fresh);
  EXPECT_TRUE(read_presence_freshness(parse(R"({"fresh":true,"other":null})")).fresh);
  expect_reads(read_presence_freshness, {
      {"null reply", "null", "invalid type: null, expected struct PresenceFreshness"},
      {"fresh null", R"({"fresh":null})", "field `fresh`: invalid type: null, expected a boolean"},
  });
  expect_reads(read_seed_result, {{"seeded null", R"({"seeded":null})",
                                   "field `seeded`: invalid type: null, expected a boolean"}});
}

// This reader takes the whole array itself, so the tests need no read_array() wrapper. Its
// messages have their own form: they start with "getBytes" and give no element position.
TEST(ConvexRecords, GetBytesRows) {
  auto rows = read_update_bytes_rows(parse(
      R"([{"_id":"u1","clientId":"c","kind":"doc","bytes":{"$bytes":"AAE="},"x":1},{"_id":"u2","clientId":"d","kind":"k","bytes":{"$bytes":""}}])"));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "u1");
  EXPECT_EQ(rows[0].client_id, "c");
  EXPECT_EQ(rows[0].kind, "doc");
  // The length is given because the value starts with a zero byte, where a plain C string would
  // end. "AAE=" decodes to the two bytes 00 01.
  EXPECT_EQ(rows[0].bytes, std::string("\x00\x01", 2));
  // An empty payload is valid and is not confused with a missing bytes key.
  EXPECT_EQ(rows[1].bytes, "");
  EXPECT_TRUE(read_update_bytes_rows(parse("[]")).empty());

  std::string good = R"({"_id":"u1","clientId":"c","kind":"doc","bytes":{"$bytes":"AAE="}})";
  // The first failing key is reported: a row without kind and bytes complains about kind. A key of
  // the wrong type counts as missing, and so does a key looked up in an element that is no object,
  // such as 5. A reply that is no array is quoted in compact form, so the spaces in the first
  // input vanish.
  expect_reads(read_update_bytes_rows, {
      {"object", R"({"a": [1, "x"]})", R"(getBytes: getBytes: expected array, got {"a":[1,"x"]})"},
      {"null", "null", "getBytes: getBytes: expected array, got null"},
      {"all keys missing", "[{}]", "getBytes: getBytes: row missing _id"},
      {"not an object", "[" + good + ",5]", "getBytes: getBytes: row missing _id"},
      {"numeric _id", "[" + edit(good, "_id", "1") + "]", "getBytes: getBytes: row missing _id"},
      {"clientId missing", "[" + edit(good, "clientId", "-") + "]", "getBytes: getBytes: row missing clientId"},
      {"numeric kind", "[" + edit(good, "kind", "7") + "]", "getBytes: getBytes: row missing kind"},
      {"kind and bytes missing", "[" + edit(edit(good, "kind", "-"), "bytes", "-") + "]",
       "getBytes: getBytes: row missing kind"},
      {"bytes missing", "[" + edit(good, "bytes", "-") + "]", "getBytes: getBytes: row missing bytes"},
  });
  // A payload that does not decode: the decoder's own error, under "getBytes".
  auto unpadded = read_error(read_update_bytes_rows, "[" + edit(good, "bytes", R"({"$bytes":"AAE"})") + "]");
  // rfind at position 0 tests for a prefix. The rest of the message comes from the base64 decoder
  // and is left open. "AAE" lacks the final padding character.
  EXPECT_EQ(unpadded.rfind("getBytes: base64 decode $bytes: ", 0), 0u) << unpadded;
  // The wrapper key has to be "$bytes" exactly; a plain "bytes" is refused and the received
  // wrapper is quoted.
  EXPECT_EQ(read_error(read_update_bytes_rows, "[" + edit(good, "bytes", R"({"bytes":"AAE="})") + "]"),
            R"(getBytes: expected {"$bytes":...}, got {"bytes":"AAE="})");
}

TEST(ConvexRecords, StateRenderStatusListReading) {
  // Both parts of the list have defaults, no rows and no fresh presence, so {} is a valid reply.
  auto empty = read_state_render_status_list(parse("{}"));
  EXPECT_TRUE(empty.rows.empty());
  EXPECT_FALSE(empty.has_fresh_presence);

  // The first row has a null parseError and no runtimeError key at all; both read as none. The
  // null hintTitle in the second row does too.
  auto list = read_state_render_status_list(parse(R"({"hasFreshPresence":true,"rows":[
      {"stateId":"s1","parseError":null,"reportedAt":5,"_id":"x"},
      {"stateId":"s2","parseError":{"message":"unexpected token","line":3,"column":7.5},
       "runtimeError":{"message":"boom","hintTitle":null},"reportedAt":6.25}]})"));
  EXPECT_TRUE(list.has_fresh_presence);
  ASSERT_EQ(list.rows.size(), 2u);
  EXPECT_FALSE(list.rows[0].parse_error || list.rows[0].runtime_error);
  EXPECT_EQ(list.rows[1].parse_error->line, 3.0);
  EXPECT_EQ(list.rows[1].runtime_error->hint_title, std::nullopt);

  // The path in the last row runs through list, position and nested field, so the entry at fault
  // can be found from the text alone. An error object without a message is refused, not taken as
  // "no error".
  expect_reads(read_state_render_status_list, {
      {"rows null", R"({"rows":null})", "field `rows`: invalid type: null, expected an array"},
      {"hasFreshPresence null", R"({"hasFreshPresence":null})",
       "field `hasFreshPresence`: invalid type: null, expected a boolean"},
      {"row without reportedAt", R"({"rows":[{"stateId":"s"}]})", "field `rows`: element 0: missing field `reportedAt`"},
      {"parse error without message", R"({"rows":[{"stateId":"s","reportedAt":1,"parseError":{}}]})",
       "field `rows`: element 0: field `parseError`: missing field `message`"},
  });
}

// This writer differs from the record writers above: an absent error is written as null, and so
// are absent fields inside an error, so consumers find the same keys in a row whatever it holds.
TEST(ConvexRecords, RenderStatusRowsJson) {
  auto list = read_state_render_status_list(parse(R"({"rows":[
      {"stateId":"s1","reportedAt":5},
      {"stateId":"s2","parseError":{"message":"bad"},"runtimeError":{"message":"boom","offendingComponent":"Card"},"reportedAt":6.5},
      {"stateId":"S1","parseError":{"message":"m","line":3,"column":4},"reportedAt":7}]})"));

  // nullopt means no filter. The rows come out in list order; sorting by stateId would have put
  // "S1" first.
  EXPECT_EQ(render_status_rows_json(list.rows, std::nullopt).dump(),
            R"([{"parseError":null,"reportedAt":5.0,"runtimeError":null,"stateId":"s1"},)"
            R"({"parseError":{"column":null,"line":null,"message":"bad"},"reportedAt":6.5,)"
            R"("runtimeError":{"hintSuggestion":null,"hintTitle":null,"message":"boom","offendingComponent":"Card"},"stateId":"s2"},)"
            R"({"parseError":{"column":4.0,"line":3.0,"message":"m"},"reportedAt":7.0,"runtimeError":null,"stateId":"S1"}])");
  // The filter compares the complete id and minds case: "S1" selects the third row and not the
  // first.
  EXPECT_EQ(render_status_rows_json(list.rows, "S1").dump(),
            R"([{"parseError":{"column":4.0,"line":3.0,"message":"m"},"reportedAt":7.0,"runtimeError":null,"stateId":"S1"}])");
  // Two ids begin with "s", but a prefix is no match, and no match gives an empty array.
  EXPECT_EQ(render_status_rows_json(list.rows, "s").dump(), "[]");

  // A row made from defaults is enough here. Negative infinity becomes null, just as positive
  // infinity and NaN do in the other writers.
  std::vector<StateRenderStatusRow> not_finite(1);
  not_finite[0].reported_at = -std::numeric_limits<double>::infinity();
  EXPECT_TRUE(render_status_rows_json(not_finite, std::nullopt)[0].at("reportedAt").is_null());
}

// ---- Runs ----

TEST(ConvexRecords, OutboundRunReading) {
  // Two keys suffice for a run; a missing updatedAt reads as 0.0 and does not fail.
  auto run = read_outbound_run(parse(R"({"_id":"r","status":"running"})"));
  EXPECT_EQ(run.updated_at, 0.0);
  EXPECT_FALSE(run.current_phase || run.last_error || run.issue_number || run.issue_url || run.pr_number ||
               run.pr_url || run.plan_title || run.plan_markdown);
  // Issue numbers are read as optional doubles, so 7 and 7.0 are equal and null is none.
  EXPECT_EQ(read_outbound_run(parse(R"({"_id":"r","status":"s","issueNumber":7})")).issue_number, 7.0);
  EXPECT_EQ(read_outbound_run(parse(R"({"_id":"r","status":"s","issueNumber":7.0})")).issue_number, 7.0);
  EXPECT_EQ(read_outbound_run(parse(R"({"_id":"r","status":"s","issueNumber":null})")).issue_number, std::nullopt);
  // updatedAt may be missing but not null: its default applies to an absent key alone.
  expect_reads(read_outbound_run, {
      {"updatedAt null", R"({"_id":"r","status":"s","updatedAt":null})",
       "field `updatedAt`: invalid type: null, expected a number"},
      {"status missing", R"({"_id":"r"})", "missing field `status`"},
      {"issueNumber string", R"({"_id":"r","status":"s","issueNumber":"7"})",
       "field `issueNumber`: invalid type: string \"7\", expected a number"},
  });
}

// Leaves out journeys and targetedJourney, so that reading it unchanged shows what an absent list
// and an absent record become.
constexpr std::string_view kJourneyRun =
    R"({"_id":"j1","status":"proposing","framework":"react","hostKind":"server","workspaceId":"w","repoSource":{"kind":"github"},"updatedAt":9})";
constexpr std::string_view kJourney = R"({"id":"a","name":"Sign up","summary":"s","picked":false})";

TEST(ConvexRecords, JourneyImportRunReading) {
  auto run = read_journey_import_run(parse(kJourneyRun));
  EXPECT_TRUE(run.journeys.empty());
  EXPECT_EQ(run.repo_source.kind, "github");
  // A repo source reads with kind alone; these four members stay empty, and the reader does not
  // ask for the ones a "github" source would have.
  EXPECT_FALSE(run.repo_source.repo || run.repo_source.path || run.repo_source.ref || run.repo_source.label);
  EXPECT_FALSE(run.targeted_journey.has_value());

  auto journey = read_proposed_journey_summary(parse(kJourney));
  EXPECT_TRUE(journey.key_files.empty());
  EXPECT_EQ(journey.est_state_count, 0);
  // The count arrives as a JSON number and is stored in 64 bits. Fractions are cut toward zero:
  // 3.7 gives 3, and -2.5 gives -2, not -3. Values beyond the range stop at its limits; casting
  // such a double straight to an integer would be undefined behavior in C++.
  struct {
    std::string count;
    std::int64_t expected;
  } counts[] = {
      {"3.7", 3}, {"-2.5", -2}, {"1e30", std::numeric_limits<std::int64_t>::max()},
      {"-1e30", std::numeric_limits<std::int64_t>::min()}, {"12", 12},
  };
  for (const auto& c : counts) {
    SCOPED_TRACE(c.count);
    EXPECT_EQ(read_proposed_journey_summary(parse(edit(kJourney, "estStateCount", c.count))).est_state_count,
              c.expected);
  }

  // journeys is a list of nested records, so one missing picked fails the whole run. estStateCount
  // has a default when absent, yet null is refused. An empty targetedJourney is an incomplete
  // record, while null means there is none. updatedAt is required here, unlike in an outbound run.
  expect_reads(read_journey_import_run, {
      {"extra keys everywhere",
       edit(edit(kJourneyRun, "journeys", std::string("[") + edit(kJourney, "x", "1") + "]"), "grant", "{}"), ""},
      {"targetedJourney null", edit(kJourneyRun, "targetedJourney", "null"), ""},
      {"journeys null", edit(kJourneyRun, "journeys", "null"), "field `journeys`: invalid type: null, expected an array"},
      {"targetedJourney empty", edit(kJourneyRun, "targetedJourney", "{}"), "field `targetedJourney`: missing field `name`"},
      {"repoSource without kind", edit(kJourneyRun, "repoSource", R"({"repo":"a/b"})"),
       "field `repoSource`: missing field `kind`"},
      {"journey without picked", edit(kJourneyRun, "journeys", std::string("[") + edit(kJourney, "picked", "-") + "]"),
       "field `journeys`: element 0: missing field `picked`"},
      {"estStateCount null", edit(kJourneyRun, "journeys", std::string("[") + edit(kJourney, "estStateCount", "null") + "]"),
       "field `journeys`: element 0: field `estStateCount`: invalid type: null, expected a number"},
      {"updatedAt missing", edit(kJourneyRun, "updatedAt", "-"), "missing field `updatedAt`"},
  });
}

TEST(ConvexRecords, FolderServeGrantReading) {
  auto grant = read_folder_serve_grant(parse(R"({"runId":"r","secret":"s3","relayUrl":"wss://relay","expiresAt":5,"x":1})"));
  EXPECT_EQ(grant.relay_url, "wss://relay");
  EXPECT_EQ(grant.expires_at, 5.0);
  std::string full = R"({"runId":"r","secret":"s3","relayUrl":"wss://relay","expiresAt":5})";
  // The four missing-key rows differ in the key alone, so they are generated from a complete
  // grant. Removing one key at a time shows that none of the four has a default.
  std::vector<ReadCase> cases;
  for (const char* key : {"runId", "secret", "relayUrl", "expiresAt"})
    cases.push_back({std::string(key) + " missing", edit(full, key, "-"), fmt::format("missing field `{}`", key)});
  // The message says "a string" without its value, whereas the design system row reader quotes it,
  // as in string "5".
  cases.push_back({"expiresAt string", edit(full, "expiresAt", R"("5")"),
                   "field `expiresAt`: invalid type: a string, expected a number"});
  cases.push_back({"null reply", "null", "invalid type: null, expected struct FolderServeGrant"});
  expect_reads(read_folder_serve_grant, cases);
}

// Omits updatedAt, which defaults to 0.0 for an import run but is required for a journey run.
constexpr std::string_view kImportRun = R"({"_id":"i","status":"queued","workspaceId":"w","repoSource":{"kind":"folder"}})";

TEST(ConvexRecords, DesignSystemImportAndPreviewRecords) {
  auto run = read_design_system_import_run(parse(kImportRun));
  EXPECT_EQ(run.updated_at, 0.0);
  EXPECT_TRUE(run.proposed_components.empty());
  EXPECT_FALSE(run.current_phase || run.last_error || run.classified_hint || run.generated_manifest ||
               run.final_design_system_id);
  // included is false unless the reply says otherwise, and a null category is none.
  auto component = read_ds_import_proposed_component(parse(R"({"name":"Button","category":null})"));
  EXPECT_FALSE(component.included);
  EXPECT_EQ(component.category, std::nullopt);

  // repoSource is read as the same type as in a journey run, which is why the message names
  // JourneyRepoSource. It may be neither missing nor null, while a null generatedManifest counts
  // as none.
  expect_reads(read_design_system_import_run, {
      {"generatedManifest null", edit(kImportRun, "generatedManifest", "null"), ""},
      {"repoSource missing", edit(kImportRun, "repoSource", "-"), "missing field `repoSource`"},
      {"repoSource null", edit(kImportRun, "repoSource", "null"),
       "field `repoSource`: invalid type: null, expected struct JourneyRepoSource"},
      {"proposedComponents null", edit(kImportRun, "proposedComponents", "null"),
       "field `proposedComponents`: invalid type: null, expected an array"},
      {"component without name", edit(kImportRun, "proposedComponents", R"([{"included":true}])"),
       "field `proposedComponents`: element 0: missing field `name`"},
      {"included null", edit(kImportRun, "proposedComponents", R"([{"name":"B","included":null}])"),
       "field `proposedComponents`: element 0: field `included`: invalid type: null, expected a boolean"},
      {"updatedAt null", edit(kImportRun, "updatedAt", "null"), "field `updatedAt`: invalid type: null, expected a number"},
      {"manifest without dsYaml", edit(kImportRun, "generatedManifest", R"({"vellumtideYaml":"x"})"),
       "field `generatedManifest`: missing field `dsYaml`"},
  });

  // Nothing in the acknowledgement is required, so {} is valid; a null reply or a status of the
  // wrong type is not.
  auto ack = read_ds_import_publish_ack(parse("{}"));
  EXPECT_FALSE(ack.design_system_id || ack.status);
  expect_reads(read_ds_import_publish_ack, {
      {"status number", R"({"status":5})", "field `status`: invalid type: number 5, expected a string"},
      {"null reply", "null", "invalid type: null, expected struct DsImportPublishAck"},
  });

  // The same conversion as for estStateCount: cut toward zero and held at the 64-bit limit.
  struct {
    std::string count;
    std::int64_t expected;
  } counts[] = {{"3.9", 3}, {"-2.5", -2}, {"1e30", std::numeric_limits<std::int64_t>::max()}};
  for (const auto& c : counts) {
    SCOPED_TRACE(c.count);
    // Null activeRun and preview read as none; the count beside them is required, as the first row
    // of the table below shows.
    auto status = read_preview_status(parse(R"({"activeRun":null,"preview":null,"pendingComponentCount":)" + c.count + "}"));
    EXPECT_EQ(status.pending_component_count, c.expected);
    EXPECT_FALSE(status.active_run || status.preview);
  }
  auto built = read_preview_status(parse(
      R"({"pendingComponentCount":0,"activeRun":{"status":"building","x":1},"preview":{"builtAt":4,"coveredComponents":["A","B"]}})"));
  EXPECT_EQ(built.active_run->status, "building");
  EXPECT_EQ(built.preview->covered_components, (std::vector<std::string>{"A", "B"}));
  // preview may be null, but once it is an object its coveredComponents list has to be there and
  // may not be null.
  expect_reads(read_preview_status, {
      {"count missing", "{}", "missing field `pendingComponentCount`"},
      {"activeRun without status", R"({"pendingComponentCount":1,"activeRun":{}})",
       "field `activeRun`: missing field `status`"},
      {"coveredComponents missing", R"({"pendingComponentCount":1,"preview":{"builtAt":1}})",
       "field `preview`: missing field `coveredComponents`"},
      {"coveredComponents null", R"({"pendingComponentCount":1,"preview":{"builtAt":1,"coveredComponents":null}})",
       "field `preview`: field `coveredComponents`: invalid type: null, expected an array"},
  });
}

// ---- API tokens and component edits ----

constexpr std::string_view kApiToken = R"({"_id":"t","name":"ci","createdBy":"me","createdAt":17,"scopes":["publish"]})";

TEST(ConvexRecords, ApiTokenAndEditRecords) {
  auto token = read_api_token_summary(parse(kApiToken));
  EXPECT_EQ(token.created_at, 17.0);
  EXPECT_EQ(token.scopes, std::vector<std::string>{"publish"});
  EXPECT_FALSE(token.last_used_at || token.expires_at || token.revoked_at);
  // Null has the same meaning as a missing key for these three times.
  auto nulls = read_api_token_summary(
      parse(edit(edit(edit(kApiToken, "lastUsedAt", "null"), "expiresAt", "null"), "revokedAt", "null")));
  EXPECT_FALSE(nulls.last_used_at || nulls.expires_at || nulls.revoked_at);
  // Zero counts as a set time, so code that asks whether a token is revoked has to test the
  // optional and not the number in it.
  EXPECT_EQ(read_api_token_summary(parse(edit(kApiToken, "revokedAt", "0"))).revoked_at, 0.0);
  EXPECT_EQ(read_api_token_summary(parse(edit(kApiToken, "createdAt", "17.0"))).created_at, 17.0);
  // A token may have no scopes, but the list itself must be present, as the first row below shows.
  EXPECT_TRUE(read_api_token_summary(parse(edit(kApiToken, "scopes", "[]"))).scopes.empty());

  // A bad scope is named by position: the 2 in ["a",2] is element 1.
  expect_reads(read_api_token_summary, {
      {"scopes missing", edit(kApiToken, "scopes", "-"), "missing field `scopes`"},
      {"scopes null", edit(kApiToken, "scopes", "null"), "field `scopes`: invalid type: null, expected an array"},
      {"scope not a string", edit(kApiToken, "scopes", R"(["a",2])"),
       "field `scopes`: element 1: invalid type: number 2, expected a string"},
      {"createdAt null", edit(kApiToken, "createdAt", "null"), "field `createdAt`: invalid type: null, expected a number"},
      {"createdAt string", edit(kApiToken, "createdAt", R"("17")"),
       "field `createdAt`: invalid type: string \"17\", expected a number"},
  });
  // Nothing is turned into a boolean: 0 and "true" are both refused and quoted in the message.
  expect_reads(read_local_component_edit, {
      {"complete", R"({"alreadyEditing":false,"projectId":"p","slug":"s"})", ""},
      {"alreadyEditing missing", R"({"projectId":"p","slug":"s"})", "missing field `alreadyEditing`"},
      {"alreadyEditing 0", R"({"alreadyEditing":0,"projectId":"p","slug":"s"})",
       "field `alreadyEditing`: invalid type: number 0, expected a boolean"},
      {"alreadyEditing string", R"({"alreadyEditing":"true","projectId":"p","slug":"s"})",
       "field `alreadyEditing`: invalid type: string \"true\", expected a boolean"},
  });
  auto edits = [](const Json& v) { return json::read_array(v, read_component_edit_row); };
  std::string edit_row = R"({"componentName":"B","componentSourcePath":"src/B.tsx","projectId":"p","projectSlug":"s","updatedAt":1})";
  // A good row in front does not save the listing: the second row lacks updatedAt and is reported
  // as element 1.
  expect_reads(edits, {
      {"valid", "[" + edit_row + "]", ""},
      {"lacking updatedAt", "[" + edit_row + "," + edit(edit_row, "updatedAt", "-") + "]",
       "element 1: missing field `updatedAt`"},
  });
  // framework is required here, with no "react" fallback as in a project summary. With both keys
  // missing, {} is reported as lacking designSystemId.
  expect_reads(read_resolved_design_system_for_token, {
      {"hashes absent", R"({"designSystemId":"d","framework":"vue","publishedJsHash":null})", ""},
      {"framework missing", R"({"designSystemId":"d"})", "missing field `framework`"},
      {"empty object", "{}", "missing field `designSystemId`"},
      {"string", R"("d")", "invalid type: string \"d\", expected struct ResolvedDesignSystemForToken"},
  });
}

// The token value must come through a successful read and stay out of the text of a failed one.
TEST(ConvexRecords, CreatedApiTokenErrorsNeverShowTheToken) {
  constexpr std::string_view secret = "vt_live_SECRET_do_not_print";
  auto created = read_created_api_token(parse(fmt::format(R"({{"tokenId":"t1","token":"{}","x":1}})", secret)));
  EXPECT_EQ(created.token_id, "t1");
  EXPECT_EQ(created.token, secret);

  // tokenId fails in three ways, missing, null and an object, with a valid token beside it each
  // time, so a message that quoted the whole reply would be caught.
  const std::string failing[] = {
      fmt::format(R"({{"token":"{}"}})", secret),
      fmt::format(R"({{"tokenId":null,"token":"{}"}})", secret),
      fmt::format(R"({{"tokenId":{{"a":1}},"token":"{}"}})", secret),
  };
  for (const auto& text : failing) {
    SCOPED_TRACE(text);
    auto error = read_error(read_created_api_token, text);
    // Makes sure the read failed: an empty error would pass the search below without proving
    // anything.
    EXPECT_NE(error, "");
    EXPECT_EQ(error.find(secret), std::string::npos) << error;
  }
}

// ---- Argument builders ----

TEST(ConvexRecords, RunArgumentBuilders) {
  using Opt = std::optional<std::string>;
  // Without a host a repository becomes kind "github" with repo; with one it becomes kind "git"
  // with host and repoPath. An empty ref is kept, a missing one leaves no key. "linear" takes the
  // team id and "notion" the parent id, written as "" when absent, and the other id is dropped.
  // The remaining kinds tested, including "Linear" with a capital, carry no id.
  struct {
    Json built;
    std::string json;
  } cases[] = {
      {build_repo_source("acme/ui", std::nullopt, std::nullopt), R"({"kind":"github","repo":"acme/ui"})"},
      {build_repo_source("acme/ui", std::nullopt, ""), R"({"kind":"github","ref":"","repo":"acme/ui"})"},
      {build_repo_source("acme/ui", "git.example.com", "main"),
       R"({"host":"git.example.com","kind":"git","ref":"main","repoPath":"acme/ui"})"},
      {build_agent_repo_source(AgentRepo{"acme/ui", Opt("h"), std::nullopt}), R"({"host":"h","kind":"git","repoPath":"acme/ui"})"},
      {build_agent_repo_source(AgentFolder{"~/code/app"}), R"({"kind":"folder","label":"~/code/app"})"},
      {build_destination("linear", std::nullopt, "ignored"), R"({"kind":"linear","teamId":""})"},
      {build_destination("linear", "T1", std::nullopt), R"({"kind":"linear","teamId":"T1"})"},
      {build_destination("notion", "ignored", std::nullopt), R"({"kind":"notion","parentId":""})"},
      {build_destination("notion", std::nullopt, "P1"), R"({"kind":"notion","parentId":"P1"})"},
      {build_destination("Linear", "T1", std::nullopt), R"({"kind":"Linear"})"},
      {build_destination("markdown", "T1", "P1"), R"({"kind":"markdown"})"},
      {build_destination("github-issue", std::nullopt, std::nullopt), R"({"kind":"github-issue"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(c.built.dump(), c.json);
  }

  // Without a host the repository text is passed on unchanged, slashes included, and there is no
  // separate source object.
  auto [plain, no_source] = build_export_target("/acme/ui/", std::nullopt);
  EXPECT_EQ(plain, "/acme/ui/");
  EXPECT_FALSE(no_source.has_value());
  // With a host the target is host, slash, repository, and the same two parts also come back as an
  // object.
  auto [hosted, source] = build_export_target("acme/ui", "git.example.com");
  EXPECT_EQ(hosted, "git.example.com/acme/ui");
  ASSERT_TRUE(source.has_value());
  EXPECT_EQ(source->dump(), R"({"host":"git.example.com","repoPath":"acme/ui"})");
  // Exactly one slash added, none removed at either end.
  EXPECT_EQ(build_export_target("/acme/ui", "git.example.com/").first, "git.example.com///acme/ui");
}

}  // namespace
}  // namespace vellumtide::convex_client
