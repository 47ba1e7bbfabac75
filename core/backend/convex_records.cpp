/*
 * Translates between the backend's JSON replies and typed C++ records, in both directions. A
 * reader first has its value checked as an object under the record's name, then pulls the fields
 * out by key, passing smaller readers along for nested objects and lists. Writers go the other way
 * and as a rule leave unset fields out, while the render status output spells them as null. The
 * remaining functions sort listings for display and build the argument objects sent with runs and
 * publishes. No state is kept between calls, so a key's spelling in a reader and its matching
 * writer is the contract to keep in step.
 */
#include "core/backend/convex_records.hpp"

#include "core/backend/convex_client.hpp"
#include "core/base/text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vellumtide::convex_client {
namespace {

using json::as;
using json::array_of;
using json::defaulted;
using json::expect_object;
using json::optional;
using json::required;

using Text = std::string;

// Written numbers: JSON has no NaN or infinity, so those become null.
Json number(double value) {
  // Converting here makes the in-memory value null as well, not just its dumped text, so code that
  // inspects the Json before it is sent sees the same thing as the receiver.
  if (!std::isfinite(value))
    return nullptr;
  return value;
}

// An unset value and a non-finite one both come out as null, so the output does not tell them
// apart.
Json number_or_null(const std::optional<double>& value) {
  return value ? number(*value) : Json(nullptr);
}

Json text_or_null(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Counts that the backend may send as floats: drop the fraction, clamp to
// the signed 64-bit range.
std::int64_t read_truncated_i64(const Json& value) {
  // Read as a double first, so that 12.0 and 12.7 are both taken as a count, and cut down only
  // after the range checks.
  double d = as<double>(value);
  constexpr double two_pow_63 = 9223372036854775808.0;
  // The largest int64, 2^63 - 1, has no exact double and would round up to 2^63. Comparing with
  // 2^63 itself, and including equality, catches the first double that no longer fits; converting
  // it directly would be undefined behaviour.
  if (d >= two_pow_63)
    return std::numeric_limits<std::int64_t>::max();
  // -2^63 is exactly representable and equals the int64 minimum, so equality gives the same result
  // through this branch as through the cast.
  if (d <= -two_pow_63)
    return std::numeric_limits<std::int64_t>::min();
  // The cast rounds toward zero: 3.9 becomes 3 and -3.9 becomes -3.
  return static_cast<std::int64_t>(d);
}

// Shared by both listing sorts, so they agree on order whatever the locale. Upper case sorts
// before lower case ("Z" is 0x5A, "a" is 0x61), and non-ASCII letters come after all ASCII ones.
bool bytes_less(const std::string& a, const std::string& b) {
  // std::string compares through char_traits<char>, which orders bytes as
  // unsigned values: UTF-8 byte order.
  return a < b;
}

// The position is optional and its two halves are read separately, so a line without a column is
// kept as such.
StateRenderParseError read_parse_error(const Json& value) {
  const auto& o = expect_object(value, "struct StateRenderParseError");
  return {
      .message = required<Text>(o, "message"),
      .line = optional<double>(o, "line"),
      .column = optional<double>(o, "column"),
  };
}

StateRenderRuntimeError read_runtime_error(const Json& value) {
  const auto& o = expect_object(value, "struct StateRenderRuntimeError");
  return {
      .message = required<Text>(o, "message"),
      .hint_title = optional<Text>(o, "hintTitle"),
      .hint_suggestion = optional<Text>(o, "hintSuggestion"),
      .offending_component = optional<Text>(o, "offendingComponent"),
  };
}

// The two errors are independent: a row may carry either, both or neither. The nested readers run
// only for an error that is there, and then its message is required.
StateRenderStatusRow read_render_status_row(const Json& value) {
  const auto& o = expect_object(value, "struct StateRenderStatusRow");
  return {
      .state_id = required<Text>(o, "stateId"),
      .parse_error = optional(o, "parseError", read_parse_error),
      .runtime_error = optional(o, "runtimeError", read_runtime_error),
      .reported_at = required<double>(o, "reportedAt"),
  };
}

}  // namespace

// ---- Workspaces and projects ----

std::string default_framework() { return "react"; }

WorkspaceSummary read_workspace_summary(const Json& value) {
  const auto& o = expect_object(value, "struct WorkspaceSummary");
  return {
      .id = required<Text>(o, "_id"),
      .name = required<Text>(o, "name"),
      .slug = required<Text>(o, "slug"),
      .role = required<Text>(o, "role"),
  };
}

ComponentContext read_component_context(const Json& value) {
  const auto& o = expect_object(value, "struct ComponentContext");
  return {
      .design_system_id = required<Text>(o, "designSystemId"),
      .component_name = required<Text>(o, "componentName"),
      .component_source_path = required<Text>(o, "componentSourcePath"),
  };
}

// Fields that may be missing are handled in two ways. A missing workspace name or framework gets a
// usable value ("" or "react"), while a missing states count stays unset, so that "not told" is
// not mistaken for zero states.
ProjectSummary read_project_summary(const Json& value) {
  const auto& o = expect_object(value, "struct ProjectSummary");
  return {
      .id = required<Text>(o, "_id"),
      .slug = required<Text>(o, "slug"),
      .name = required<Text>(o, "name"),
      .workspace_id = required<Text>(o, "workspaceId"),
      .workspace_slug = required<Text>(o, "workspaceSlug"),
      .workspace_name = defaulted<Text>(o, "workspaceName", ""),
      .goal = optional<Text>(o, "goal"),
      .framework = defaulted<Text>(o, "framework", default_framework()),
      .states_count = optional<double>(o, "statesCount"),
      .component_context = optional(o, "componentContext", read_component_context),
  };
}

ProjectCreated read_project_created(const Json& value) {
  const auto& o = expect_object(value, "struct ProjectCreated");
  return {
      .id = required<Text>(o, "_id"),
      .slug = required<Text>(o, "slug"),
  };
}

// Works on its own copy of the list and hands that back, so a caller that moves its list in pays
// for no copy. With no workspace id every project is kept; an id that matches nothing gives an
// empty list. Projects at b/a, a/z and a/c come back as a/c, a/z, b/a.
std::vector<ProjectSummary> order_project_listing(std::vector<ProjectSummary> projects,
                                                  const std::optional<std::string>& workspace_id) {
  if (workspace_id) {
    // Filtering goes by id although sorting goes by slug. Doing it first means only the kept
    // projects are sorted.
    std::erase_if(projects, [&](const ProjectSummary& p) { return p.workspace_id != *workspace_id; });
  }
  // A stable sort keeps projects with the same pair of slugs in the order they arrived, so
  // repeated listings of the same input do not shuffle.
  std::stable_sort(projects.begin(), projects.end(), [](const ProjectSummary& a, const ProjectSummary& b) {
    // The project slug decides only when the workspace slugs are equal. Comparing it in other
    // cases would break the strict ordering that the sort requires.
    if (a.workspace_slug != b.workspace_slug)
      return bytes_less(a.workspace_slug, b.workspace_slug);
    return bytes_less(a.slug, b.slug);
  });
  return projects;
}

// ---- Published bundles and builds ----

PublishedBundle read_published_bundle(const Json& value) {
  const auto& o = expect_object(value, "struct PublishedBundle");
  return {
      .js_hash = required<Text>(o, "jsHash"),
      .css_hash = optional<Text>(o, "cssHash"),
      .css_bytes = optional<double>(o, "cssBytes"),
      .published_at = required<double>(o, "publishedAt"),
      .published_by = required<Text>(o, "publishedBy"),
      .publisher_kind = optional<Text>(o, "publisherKind"),
      .publisher_token_id = optional<Text>(o, "publisherTokenId"),
  };
}

// The counterpart of read_published_bundle: a key added to one has to be added to the other, or
// the field is lost on a round trip.
Json to_json(const PublishedBundle& bundle) {
  // The JSON library turns a braced list into an object only when each entry is a pair that starts
  // with a string; otherwise it makes an array. An entry of another shape would change the type of
  // the whole value.
  Json out = {
      {"jsHash", bundle.js_hash},
      {"publishedAt", number(bundle.published_at)},
      {"publishedBy", bundle.published_by},
  };
  // From here on, unset fields are omitted rather than written as null, which matches the reader's
  // view of them as optional keys.
  if (bundle.css_hash)
    out["cssHash"] = *bundle.css_hash;
  if (bundle.css_bytes)
    out["cssBytes"] = number(*bundle.css_bytes);
  if (bundle.publisher_kind)
    out["publisherKind"] = *bundle.publisher_kind;
  if (bundle.publisher_token_id)
    out["publisherTokenId"] = *bundle.publisher_token_id;
  return out;
}

LastBuildError read_last_build_error(const Json& value) {
  const auto& o = expect_object(value, "struct LastBuildError");
  return {
      .title = required<Text>(o, "title"),
      .detail = required<Text>(o, "detail"),
      .suggestion = optional<Text>(o, "suggestion"),
      .log_path = optional<Text>(o, "logPath"),
  };
}

// Phase and status stay plain text, so a value this code has never met still reads. The error is
// read whenever it is present, without checking it against the status.
LastBuild read_last_build(const Json& value) {
  const auto& o = expect_object(value, "struct LastBuild");
  return {
      .attempt_id = required<Text>(o, "attemptId"),
      .started_at_ms = required<double>(o, "startedAtMs"),
      .phase = required<Text>(o, "phase"),
      .status = required<Text>(o, "status"),
      .completed_at_ms = optional<double>(o, "completedAtMs"),
      .error = optional(o, "error", read_last_build_error),
      .publisher_kind = optional<Text>(o, "publisherKind"),
  };
}

Json to_json(const LastBuild& build) {
  Json out = {
      {"attemptId", build.attempt_id},
      {"startedAtMs", number(build.started_at_ms)},
      {"phase", build.phase},
      {"status", build.status},
  };
  if (build.completed_at_ms)
    out["completedAtMs"] = number(*build.completed_at_ms);
  // The error is assembled on its own, with its optional parts, and then moved in whole. A build
  // without one has no "error" key at all.
  if (build.error) {
    Json error = {{"title", build.error->title}, {"detail", build.error->detail}};
    if (build.error->suggestion)
      error["suggestion"] = *build.error->suggestion;
    if (build.error->log_path)
      error["logPath"] = *build.error->log_path;
    out["error"] = std::move(error);
  }
  if (build.publisher_kind)
    out["publisherKind"] = *build.publisher_kind;
  return out;
}

// ---- Design-system status and metadata ----

DesignSystemStatusError read_design_system_status_error(const Json& value) {
  const auto& o = expect_object(value, "struct DesignSystemStatusError");
  return {
      .path = required<Text>(o, "path"),
      .message = required<Text>(o, "message"),
      .hint_title = optional<Text>(o, "hintTitle"),
      .hint_suggestion = optional<Text>(o, "hintSuggestion"),
  };
}

// Errors and warnings are treated differently: the errors list must be present even when empty,
// while a missing warnings list reads as no warnings. The writer for this type relies on that.
DesignSystemStatus read_design_system_status(const Json& value) {
  const auto& o = expect_object(value, "struct DesignSystemStatus");
  return {
      .ok = required<bool>(o, "ok"),
      .phase = required<Text>(o, "phase"),
      .errors = required(o, "errors", array_of(read_design_system_status_error)),
      .warnings = defaulted(o, "warnings", importer::read_build_warnings, {}),
      .checked_at = required<double>(o, "checkedAt"),
      .source = required<Text>(o, "source"),
      .writer_version = optional<Text>(o, "writerVersion"),
  };
}

DesignSystemMeta read_design_system_meta(const Json& value) {
  const auto& o = expect_object(value, "struct DesignSystemMeta");
  return {
      .id = required<Text>(o, "_id"),
      .slug = required<Text>(o, "slug"),
      .updated_at = required<double>(o, "updatedAt"),
      .builtin_key = optional<Text>(o, "builtinKey"),
      .status = optional(o, "status", read_design_system_status),
      .published_bundle = optional(o, "publishedBundle", read_published_bundle),
  };
}

// Carries the publish time and publisher kind directly on the record, where
// read_design_system_meta finds them inside the nested published bundle. It also has the last
// build in place of the status.
DesignSystemMetaSlim read_design_system_meta_slim(const Json& value) {
  const auto& o = expect_object(value, "struct DesignSystemMetaSlim");
  return {
      .id = required<Text>(o, "_id"),
      .slug = required<Text>(o, "slug"),
      .last_build = optional(o, "lastBuild", read_last_build),
      .published_at = optional<double>(o, "publishedAt"),
      .publisher_kind = optional<Text>(o, "publisherKind"),
  };
}

DesignSystemCreated read_design_system_created(const Json& value) {
  const auto& o = expect_object(value, "struct DesignSystemCreated");
  return {
      .id = required<Text>(o, "_id"),
      .slug = required<Text>(o, "slug"),
  };
}

Json to_json(const DesignSystemStatus& status) {
  // Starting from an explicit array makes a status without errors write [] instead of null, since
  // a default Json is null and the reader requires a list here.
  Json errors = Json::array();
  for (const auto& e : status.errors) {
    Json error = {{"path", e.path}, {"message", e.message}};
    if (e.hint_title)
      error["hintTitle"] = *e.hint_title;
    if (e.hint_suggestion)
      error["hintSuggestion"] = *e.hint_suggestion;
    errors.push_back(std::move(error));
  }
  Json out = {
      {"ok", status.ok},
      {"phase", status.phase},
      {"errors", std::move(errors)},
      {"checkedAt", number(status.checked_at)},
      {"source", status.source},
  };
  // An empty list is left out, and reading the result back yields an empty list again, so nothing
  // is lost.
  if (!status.warnings.empty()) {
    Json warnings = Json::array();
    for (const auto& w : status.warnings)
      warnings.push_back(importer::to_json(w));
    out["warnings"] = std::move(warnings);
  }
  if (status.writer_version)
    out["writerVersion"] = *status.writer_version;
  return out;
}

// ---- Design-system rows ----

DesignSystemRow read_design_system_row(const Json& value) {
  // The export list is optional as a whole, so an unset list stays distinct from one that is
  // present but empty. The framework is likewise left unset when missing, unlike in a project
  // summary, where it falls back to a default.
  const auto& o = expect_object(value, "struct DesignSystemRow");
  return {
      .id = required<Text>(o, "_id"),
      .workspace_id = required<Text>(o, "workspaceId"),
      .name = required<Text>(o, "name"),
      .slug = required<Text>(o, "slug"),
      .yaml = required<Text>(o, "yaml"),
      .updated_at = required<double>(o, "updatedAt"),
      .builtin_key = optional<Text>(o, "builtinKey"),
      .status = optional(o, "status", read_design_system_status),
      .published_bundle = optional(o, "publishedBundle", read_published_bundle),
      .bundle_exports = optional(o, "bundleExports", array_of(as<Text>)),
      .manifest_source = optional<Text>(o, "manifestSource"),
      .framework = optional<Text>(o, "framework"),
  };
}

// Accepts two shapes of reply. ["u1", "u2"] gives js u1 and css u2, the same as an object with
// those two keys.
BundleUploadUrls read_bundle_upload_urls(const Json& value) {
  // Also a pair of texts, `js` first.
  if (value.is_array() && value.size() == 2 && value[0].is_string() && value[1].is_string())
    return {.js = value[0].get<std::string>(), .css = value[1].get<std::string>()};
  // An array of another length, or with a part that is not text, also ends up here and is treated
  // as a value that should have been an object.
  const auto& o = expect_object(value, "struct BundleUploadUrls");
  return {
      .js = required<Text>(o, "js"),
      .css = required<Text>(o, "css"),
  };
}

// Flattens the lists of several workspaces into one and tags each row with its workspace's slug,
// which the row would otherwise lose. It takes the input by value because it empties it by moving
// the rows out.
std::vector<DesignSystemListEntry> order_design_system_listing(std::vector<WorkspaceDesignSystems> workspaces) {
  std::vector<DesignSystemListEntry> entries;
  for (auto& workspace : workspaces) {
    // Unset rows and an empty list differ in meaning but add nothing in either case, so one failed
    // workspace never stops the whole listing.
    if (!workspace.rows)
      continue;  // its listing failed; the others are still shown
    for (auto& row : *workspace.rows)
      entries.push_back({workspace.workspace_slug, std::move(row)});
  }
  // Same order as the project listing: workspace slug first, then the row's own slug, with full
  // ties left in arrival order.
  std::stable_sort(entries.begin(), entries.end(), [](const DesignSystemListEntry& a, const DesignSystemListEntry& b) {
    if (a.workspace_slug != b.workspace_slug)
      return bytes_less(a.workspace_slug, b.workspace_slug);
    return bytes_less(a.row.slug, b.row.slug);
  });
  return entries;
}

// ---- Build progress and CI publish arguments ----

Json BuildStateUpdate::to_json() const {
  // One overload for each kind of update. The "kind" text written by each is what tells the
  // receiver which other keys to expect. std::visit needs an overload that fits every alternative,
  // so adding one to the variant without a case here fails to compile.
  struct Visit {
    Json operator()(const Starting& s) const {
      Json out = {{"kind", "starting"}, {"startedAtMs", number(s.started_at_ms)}, {"phase", s.phase}};
      if (s.publisher_kind)
        out["publisherKind"] = *s.publisher_kind;
      return out;
    }
    // A phase change carries no time of its own; only starting and the two final updates do.
    Json operator()(const Phase& p) const { return {{"kind", "phase"}, {"phase", p.phase}}; }
    Json operator()(const Ok& ok) const { return {{"kind", "ok"}, {"completedAtMs", number(ok.completed_at_ms)}}; }
    // The error object uses the same keys as the one in LastBuild, title, detail, suggestion and
    // logPath, so a change to either belongs in both.
    Json operator()(const Failed& f) const {
      Json error = {{"title", f.title}, {"detail", f.detail}};
      if (f.suggestion)
        error["suggestion"] = *f.suggestion;
      if (f.log_path)
        error["logPath"] = *f.log_path;
      return {{"kind", "failed"}, {"completedAtMs", number(f.completed_at_ms)}, {"error", std::move(error)}};
    }
  };
  return std::visit(Visit{}, value);
}

Json to_json(const BundleAssetUpload& asset) {
  return {
      {"path", asset.path},
      {"storageId", asset.storage_id},
      {"contentType", asset.content_type},
      {"size", number(asset.size)},
  };
}

// The result contains the publish token as plain text, so it must be kept out of logs and error
// messages. Optional parts are added only when set.
Json to_json(const LiveManifestPublish& publish) {
  Json out = {
      {"token", publish.token},
      {"designSystemId", publish.design_system_id},
      {"yaml", publish.yaml},
      {"bundleExports", publish.bundle_exports},
      {"bundleStorageId", publish.bundle_storage_id},
      {"jsHash", publish.js_hash},
      {"hasFrame", publish.has_frame},
  };
  if (publish.bundle_css_storage_id)
    out["bundleCssStorageId"] = *publish.bundle_css_storage_id;
  if (publish.css_hash)
    out["cssHash"] = *publish.css_hash;
  if (publish.manifest_yaml)
    out["manifestYaml"] = *publish.manifest_yaml;
  // An unset list leaves the key out, whereas a list that is set but empty is written as [].
  if (publish.bundle_assets) {
    Json assets = Json::array();
    for (const auto& asset : *publish.bundle_assets)
      assets.push_back(to_json(asset));
    out["bundleAssets"] = std::move(assets);
  }
  if (publish.bundle_entry_path)
    out["bundleEntryPath"] = *publish.bundle_entry_path;
  if (publish.bundle_content_hash)
    out["bundleContentHash"] = *publish.bundle_content_hash;
  return out;
}

// ---- Update log, presence and render status ----

UpdateMeta read_update_meta(const Json& value) {
  const auto& o = expect_object(value, "struct UpdateMeta");
  return {
      .id = required<Text>(o, "_id"),
      .creation_time = required<double>(o, "_creationTime"),
      .client_id = required<Text>(o, "clientId"),
      .kind = required<Text>(o, "kind"),
  };
}

// A reply without the key counts as not seeded.
SeedResult read_seed_result(const Json& value) {
  const auto& o = expect_object(value, "struct SeedResult");
  return {.seeded = defaulted<bool>(o, "seeded", false)};
}

// A reply without the key counts as not fresh, so presence is reported only when the backend says
// so.
PresenceFreshness read_presence_freshness(const Json& value) {
  const auto& o = expect_object(value, "struct PresenceFreshness");
  return {.fresh = defaulted<bool>(o, "fresh", false)};
}

// An empty object is a valid reply and gives no rows and no fresh presence.
StateRenderStatusList read_state_render_status_list(const Json& value) {
  const auto& o = expect_object(value, "struct StateRenderStatusList");
  return {
      .rows = defaulted(o, "rows", array_of(read_render_status_row), {}),
      .has_fresh_presence = defaulted<bool>(o, "hasFreshPresence", false),
  };
}

// All or nothing: the first bad row throws and the rows decoded before it are dropped, so a caller
// never gets a list with gaps. An empty array gives an empty list.
std::vector<UpdateBytesRow> read_update_bytes_rows(const Json& value) {
  try {
    if (!value.is_array()) {
      // Dumping with the replace handler swaps invalid UTF-8 for a replacement character. The
      // default handler would throw on it, and that exception would hide the message being built
      // here.
      throw Error(fmt::format("getBytes: expected array, got {}",
                              text::error_excerpt(value.dump(-1, ' ', false, Json::error_handler_t::replace))));
    }
    std::vector<UpdateBytesRow> rows;
    rows.reserve(value.size());
    for (const auto& element : value) {
      // A key that is missing, or not text, is reported as missing.
      auto text = [&](std::string_view key) {
        // Checked first so that an element that is not an object, such as a number, gets the same
        // "row missing" error as one without the key.
        if (element.is_object()) {
          if (auto it = element.find(key); it != element.end() && it->is_string())
            return it->get<std::string>();
        }
        throw Error(fmt::format("getBytes: row missing {}", key));
      };
      UpdateBytesRow row;
      // The order of these calls decides which key is named when several are missing: a row
      // lacking both "_id" and "kind" is reported for "_id".
      row.id = text("_id");
      row.client_id = text("clientId");
      row.kind = text("kind");
      // By now the element is known to be an object, because reading "_id" would have thrown
      // otherwise. The value is not checked for being text here; it goes to the decoder as it is.
      auto bytes = element.find("bytes");
      if (bytes == element.end())
        throw Error("getBytes: row missing bytes");
      row.bytes = ConvexHttpClient::decode_bytes(*bytes);
      rows.push_back(std::move(row));
    }
    return rows;
  } catch (...) {
    // Covers failures from the decoder as well as those thrown above. This call must leave by
    // throwing, as no return follows it.
    with_context("getBytes");
  }
}

// Each row is written with the same four keys, and missing errors or details become null rather
// than disappearing. With a state id only matching rows are kept; if none match, the result is []
// and not null.
Json render_status_rows_json(const std::vector<StateRenderStatusRow>& rows,
                             const std::optional<std::string>& state_id) {
  Json out = Json::array();
  for (const auto& row : rows) {
    if (state_id && row.state_id != *state_id)
      continue;
    // Stays null unless the row has an error, which then replaces it with an object.
    Json parse_error = nullptr;
    // Binds a reference to the optional and tests whether it is set, so the error is used without
    // being copied.
    if (const auto& e = row.parse_error) {
      parse_error = {{"message", e->message}, {"line", number_or_null(e->line)}, {"column", number_or_null(e->column)}};
    }
    Json runtime_error = nullptr;
    if (const auto& e = row.runtime_error) {
      runtime_error = {
          {"message", e->message},
          {"hintTitle", text_or_null(e->hint_title)},
          {"hintSuggestion", text_or_null(e->hint_suggestion)},
          {"offendingComponent", text_or_null(e->offending_component)},
      };
    }
    // Because "out" is an array, the braced list is appended as one object.
    out.push_back({
        {"stateId", row.state_id},
        {"parseError", std::move(parse_error)},
        {"runtimeError", std::move(runtime_error)},
        {"reportedAt", number(row.reported_at)},
    });
  }
  return out;
}

// ---- Runs and folder-serve grants ----

OutboundRun read_outbound_run(const Json& value) {
  // Only the id and status are required. A missing update time reads as 0 instead of failing,
  // whereas the journey import run insists on that key.
  const auto& o = expect_object(value, "struct OutboundRun");
  return {
      .id = required<Text>(o, "_id"),
      .status = required<Text>(o, "status"),
      .current_phase = optional<Text>(o, "currentPhase"),
      .last_error = optional<Text>(o, "lastError"),
      .issue_number = optional<double>(o, "issueNumber"),
      .issue_url = optional<Text>(o, "issueUrl"),
      .pr_number = optional<double>(o, "prNumber"),
      .pr_url = optional<Text>(o, "prUrl"),
      .plan_title = optional<Text>(o, "planTitle"),
      .plan_markdown = optional<Text>(o, "planMarkdown"),
      .updated_at = defaulted<double>(o, "updatedAt", 0),
  };
}

// Only the kind is required, because which of the other fields apply depends on it. Both the
// journey and the design-system import runs use this reader, so a change here affects the two of
// them.
JourneyRepoSource read_journey_repo_source(const Json& value) {
  const auto& o = expect_object(value, "struct JourneyRepoSource");
  return {
      .kind = required<Text>(o, "kind"),
      .repo = optional<Text>(o, "repo"),
      .path = optional<Text>(o, "path"),
      .ref = optional<Text>(o, "ref"),
      .label = optional<Text>(o, "label"),
  };
}

JourneyTargeted read_journey_targeted(const Json& value) {
  const auto& o = expect_object(value, "struct JourneyTargeted");
  return {
      .name = required<Text>(o, "name"),
      .summary = required<Text>(o, "summary"),
  };
}

// The estimate goes through the truncating reader, so 12.7 reads as 12, and a missing one reads as
// 0. Missing key files give an empty list, but "picked" has to be present.
ProposedJourneySummary read_proposed_journey_summary(const Json& value) {
  const auto& o = expect_object(value, "struct ProposedJourneySummary");
  return {
      .id = required<Text>(o, "id"),
      .name = required<Text>(o, "name"),
      .summary = required<Text>(o, "summary"),
      .key_files = defaulted(o, "keyFiles", array_of(as<Text>), {}),
      .est_state_count = defaulted(o, "estStateCount", read_truncated_i64, 0),
      .picked = required<bool>(o, "picked"),
      .child_run_id = optional<Text>(o, "childRunId"),
  };
}

// The repo source is required and the targeted journey is optional. Missing journeys read as an
// empty list, so a run that has proposed none yet and one that omits the key look the same.
JourneyImportRun read_journey_import_run(const Json& value) {
  const auto& o = expect_object(value, "struct JourneyImportRun");
  return {
      .id = required<Text>(o, "_id"),
      .status = required<Text>(o, "status"),
      .current_phase = optional<Text>(o, "currentPhase"),
      .last_error = optional<Text>(o, "lastError"),
      .project_id = optional<Text>(o, "projectId"),
      .parent_run_id = optional<Text>(o, "parentRunId"),
      .attempt_id = optional<Text>(o, "attemptId"),
      .framework = required<Text>(o, "framework"),
      .host_kind = required<Text>(o, "hostKind"),
      .workspace_id = required<Text>(o, "workspaceId"),
      .repo_source = required(o, "repoSource", read_journey_repo_source),
      .targeted_journey = optional(o, "targetedJourney", read_journey_targeted),
      .journeys = defaulted(o, "journeys", array_of(read_proposed_journey_summary), {}),
      .updated_at = required<double>(o, "updatedAt"),
  };
}

// Every field uses the secret-aware readers, the run id and expiry included, for the reason given
// at read_created_api_token. A field added here needs json::as_secret too.
FolderServeGrant read_folder_serve_grant(const Json& value) {
  const auto& o = json::expect_object_secret(value, "struct FolderServeGrant");
  return {
      .run_id = required(o, "runId", json::as_secret<Text>),
      .secret = required(o, "secret", json::as_secret<Text>),
      .relay_url = required(o, "relayUrl", json::as_secret<Text>),
      .expires_at = required(o, "expiresAt", json::as_secret<double>),
  };
}

// ---- Design-system import and preview runs ----

DsImportGeneratedManifest read_ds_import_generated_manifest(const Json& value) {
  const auto& o = expect_object(value, "struct DsImportGeneratedManifest");
  return {
      .vellumtide_yaml = required<Text>(o, "vellumtideYaml"),
      .ds_yaml = required<Text>(o, "dsYaml"),
  };
}

// A component without the "included" key counts as not included.
DsImportProposedComponent read_ds_import_proposed_component(const Json& value) {
  const auto& o = expect_object(value, "struct DsImportProposedComponent");
  return {
      .name = required<Text>(o, "name"),
      .included = defaulted<bool>(o, "included", false),
      .category = optional<Text>(o, "category"),
  };
}

// Missing components read as an empty list and a missing update time as 0, while the generated
// manifest stays unset until a reply carries it.
DesignSystemImportRun read_design_system_import_run(const Json& value) {
  const auto& o = expect_object(value, "struct DesignSystemImportRun");
  return {
      .id = required<Text>(o, "_id"),
      .status = required<Text>(o, "status"),
      .current_phase = optional<Text>(o, "currentPhase"),
      .last_error = optional<Text>(o, "lastError"),
      .classified_hint = optional<Text>(o, "classifiedHint"),
      .workspace_id = required<Text>(o, "workspaceId"),
      .repo_source = required(o, "repoSource", read_journey_repo_source),
      .generated_manifest = optional(o, "generatedManifest", read_ds_import_generated_manifest),
      .proposed_components = defaulted(o, "proposedComponents", array_of(read_ds_import_proposed_component), {}),
      .final_design_system_id = optional<Text>(o, "finalDesignSystemId"),
      .updated_at = defaulted<double>(o, "updatedAt", 0),
  };
}

// Nothing is required, so an empty object is accepted and leaves both fields unset.
DsImportPublishAck read_ds_import_publish_ack(const Json& value) {
  const auto& o = expect_object(value, "struct DsImportPublishAck");
  return {
      .design_system_id = optional<Text>(o, "designSystemId"),
      .status = optional<Text>(o, "status"),
  };
}

PreviewActiveRun read_preview_active_run(const Json& value) {
  const auto& o = expect_object(value, "struct PreviewActiveRun");
  return {
      .status = required<Text>(o, "status"),
      .current_phase = optional<Text>(o, "currentPhase"),
  };
}

// The list of covered components is required, so a build that covers none has to send [].
PreviewBuilt read_preview_built(const Json& value) {
  const auto& o = expect_object(value, "struct PreviewBuilt");
  return {
      .built_at = required<double>(o, "builtAt"),
      .covered_components = required(o, "coveredComponents", array_of(as<Text>)),
  };
}

// The pending count is required but may arrive as a float, and is truncated and clamped. The
// active run and the built preview are read independently, so a finished preview can be present
// while another run is going.
PreviewStatus read_preview_status(const Json& value) {
  const auto& o = expect_object(value, "struct PreviewStatus");
  return {
      .pending_component_count = required(o, "pendingComponentCount", read_truncated_i64),
      .active_run = optional(o, "activeRun", read_preview_active_run),
      .preview = optional(o, "preview", read_preview_built),
  };
}

// ---- API tokens, component edits, token resolution ----

ApiTokenSummary read_api_token_summary(const Json& value) {
  // This record has no field for the token itself, so the ordinary readers are used. The three
  // optional times stay unset when missing, which keeps "not revoked" apart from a revocation at
  // time 0.
  const auto& o = expect_object(value, "struct ApiTokenSummary");
  return {
      .id = required<Text>(o, "_id"),
      .name = required<Text>(o, "name"),
      .created_by = required<Text>(o, "createdBy"),
      .created_at = required<double>(o, "createdAt"),
      .last_used_at = optional<double>(o, "lastUsedAt"),
      .expires_at = optional<double>(o, "expiresAt"),
      .revoked_at = optional<double>(o, "revokedAt"),
      .scopes = required(o, "scopes", array_of(as<Text>)),
  };
}

// Records that carry credentials name the JSON type of a value at fault,
// never the value: a broken reply may hold the token in any field.
CreatedApiToken read_created_api_token(const Json& value) {
  // The object check needs the secret variant as well, since a reply that is not an object could
  // be the bare token text.
  const auto& o = json::expect_object_secret(value, "struct CreatedApiToken");
  return {
      .token_id = required(o, "tokenId", json::as_secret<Text>),
      .token = required(o, "token", json::as_secret<Text>),
  };
}

ComponentEditRow read_component_edit_row(const Json& value) {
  const auto& o = expect_object(value, "struct ComponentEditRow");
  return {
      .component_name = required<Text>(o, "componentName"),
      .component_source_path = required<Text>(o, "componentSourcePath"),
      .project_id = required<Text>(o, "projectId"),
      .project_slug = required<Text>(o, "projectSlug"),
      .updated_at = required<double>(o, "updatedAt"),
  };
}

LocalComponentEdit read_local_component_edit(const Json& value) {
  const auto& o = expect_object(value, "struct LocalComponentEdit");
  return {
      .already_editing = required<bool>(o, "alreadyEditing"),
      .project_id = required<Text>(o, "projectId"),
      .slug = required<Text>(o, "slug"),
  };
}

// The framework is required here, with no default. The two hashes are read separately, so a script
// hash without a style hash is kept as such.
ResolvedDesignSystemForToken read_resolved_design_system_for_token(const Json& value) {
  const auto& o = expect_object(value, "struct ResolvedDesignSystemForToken");
  return {
      .design_system_id = required<Text>(o, "designSystemId"),
      .framework = required<Text>(o, "framework"),
      .published_js_hash = optional<Text>(o, "publishedJsHash"),
      .published_css_hash = optional<Text>(o, "publishedCssHash"),
  };
}

// ---- Argument builders for runs ----

Json build_repo_source(const std::string& repo, const std::optional<std::string>& host,
                       const std::optional<std::string>& ref) {
  // The presence of a host picks the form, and the repo text moves to another key with it. Repo
  // "a/b" with host "h" gives kind "git", host "h" and repoPath "a/b"; without a host it gives
  // kind "github" and repo "a/b". A host that is set but empty still picks the first form.
  Json out = host ? Json{{"kind", "git"}, {"host", *host}, {"repoPath", repo}}
                  : Json{{"kind", "github"}, {"repo", repo}};
  if (ref)
    out["ref"] = *ref;
  return out;
}

// A folder is described by its label alone. A repo goes through build_repo_source, so both routes
// send the same shape.
Json build_agent_repo_source(const AgentRepoSource& source) {
  if (const auto* folder = std::get_if<AgentFolder>(&source))
    return {{"kind", "folder"}, {"label", folder->label}};
  // std::get throws if the variant holds something else, so a third kind of source needs its own
  // branch above this line.
  const auto& repo = std::get<AgentRepo>(source);
  return build_repo_source(repo.repo, repo.host, repo.ref);
}

// For the two kinds that need an id, a missing one is sent as empty text so that the key is still
// present. Other kinds pass through unchecked with just their name, and both ids are ignored.
Json build_destination(const std::string& kind, const std::optional<std::string>& team_id,
                       const std::optional<std::string>& parent_id) {
  if (kind == "linear")
    return {{"kind", kind}, {"teamId", team_id.value_or("")}};
  if (kind == "notion")
    return {{"kind", kind}, {"parentId", parent_id.value_or("")}};
  // Both pairs of braces are needed: the inner one is a key and value pair, and alone it would
  // become an array of two strings.
  return {{"kind", kind}};
}

// Returns the text form of the target and, only when a host is given, its structured form. Path
// "a/b" alone gives "a/b" and no object; with host "h" it gives "h/a/b" and an object holding the
// host and path separately.
std::pair<std::string, std::optional<Json>> build_export_target(const std::string& repo_path,
                                                                const std::optional<std::string>& host) {
  if (!host)
    return {repo_path, std::nullopt};
  return {*host + "/" + repo_path, Json{{"host", *host}, {"repoPath", repo_path}}};
}

}  // namespace vellumtide::convex_client
