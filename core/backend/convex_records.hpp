#pragma once
// The records the backend client reads from replies and the JSON it writes
// into argument objects. Part of the `convex_client` module; the client's
// typed operations live beside it.
//
// Every reader takes the JSON value of a reply and follows json.hpp's field
// rules; unknown keys are ignored at every level, a record is read whole or
// not at all, and one bad element fails a whole list. Writers build
// key-sorted objects, leave absent optionals out and write non-finite
// numbers as null. Records are plain values, safe to copy and move between
// threads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/backend/build_records.hpp"
#include "core/base/json.hpp"

namespace vellumtide::convex_client {

using json::Json;

// ---- Workspaces and projects ----

struct WorkspaceSummary {
  std::string id;  // `_id`
  std::string name;
  std::string slug;
  std::string role;
};

struct ComponentContext {
  std::string design_system_id;
  std::string component_name;
  std::string component_source_path;
};

struct ProjectSummary {
  std::string id;  // `_id`
  std::string slug;
  std::string name;
  std::string workspace_id;
  std::string workspace_slug;
  std::string workspace_name;  // "" when the backend leaves it out
  std::optional<std::string> goal;
  std::string framework;  // default_framework() when the backend leaves it out
  std::optional<double> states_count;
  std::optional<ComponentContext> component_context;
};

struct ProjectCreated {
  std::string id;  // `_id`
  std::string slug;
};

// The fields "projects:update" changes; an unset one is left as it is.
struct ProjectUpdate {
  std::optional<std::string> name;
  std::optional<std::string> goal;
  std::optional<std::string> description;
  std::optional<std::string> design_system_id;  // "designSystemId"
};

// The framework of a project row that names none.
std::string default_framework();

WorkspaceSummary read_workspace_summary(const Json& value);
ProjectSummary read_project_summary(const Json& value);
ComponentContext read_component_context(const Json& value);
ProjectCreated read_project_created(const Json& value);

// `project list`: only the given workspace's projects when one is named,
// ordered by workspace slug then slug, bytewise; ties keep reply order.
std::vector<ProjectSummary> order_project_listing(std::vector<ProjectSummary> projects,
                                                  const std::optional<std::string>& workspace_id = std::nullopt);

// ---- Published bundles and builds ----

struct PublishedBundle {
  std::string js_hash;
  std::optional<std::string> css_hash;
  std::optional<double> css_bytes;
  double published_at = 0;
  std::string published_by;
  std::optional<std::string> publisher_kind;
  std::optional<std::string> publisher_token_id;
};

struct LastBuildError {
  std::string title;
  std::string detail;
  std::optional<std::string> suggestion;
  std::optional<std::string> log_path;
};

struct LastBuild {
  std::string attempt_id;
  double started_at_ms = 0;
  std::string phase;
  std::string status;  // "building", "ok", "failed", or what else the backend says
  std::optional<double> completed_at_ms;
  std::optional<LastBuildError> error;
  std::optional<std::string> publisher_kind;
};

PublishedBundle read_published_bundle(const Json& value);
// The wire form back: the keys `read_published_bundle` reads, absent ones left out.
Json to_json(const PublishedBundle& bundle);
LastBuildError read_last_build_error(const Json& value);
LastBuild read_last_build(const Json& value);

// The `lastBuild` object of `live status --json`.
Json to_json(const LastBuild& build);

// ---- Design-system status and metadata ----

struct DesignSystemStatusError {
  std::string path;
  std::string message;
  std::optional<std::string> hint_title;
  std::optional<std::string> hint_suggestion;
};

// The outcome of the latest validation or live build; read inside rows and
// metadata, written back with "designSystems:updateStatus".
struct DesignSystemStatus {
  bool ok = false;
  std::string phase;
  std::vector<DesignSystemStatusError> errors;
  std::vector<importer::BuildWarning> warnings;
  double checked_at = 0;
  std::string source;  // "cli-import", "daemon-watcher", "daemon-health"
  std::optional<std::string> writer_version;
};

struct DesignSystemMeta {
  std::string id;  // `_id`
  std::string slug;
  double updated_at = 0;
  std::optional<std::string> builtin_key;
  std::optional<DesignSystemStatus> status;
  std::optional<PublishedBundle> published_bundle;
};

struct DesignSystemMetaSlim {
  std::string id;  // `_id`
  std::string slug;
  std::optional<LastBuild> last_build;
  std::optional<double> published_at;
  std::optional<std::string> publisher_kind;
};

struct DesignSystemCreated {
  std::string id;  // `_id`
  std::string slug;
};

DesignSystemStatusError read_design_system_status_error(const Json& value);
DesignSystemStatus read_design_system_status(const Json& value);
DesignSystemMeta read_design_system_meta(const Json& value);
DesignSystemMetaSlim read_design_system_meta_slim(const Json& value);
DesignSystemCreated read_design_system_created(const Json& value);

// The `status` argument of "designSystems:updateStatus": "errors" always,
// "warnings" only when there are some, hints and writer version when present.
Json to_json(const DesignSystemStatus& status);

// ---- Design-system rows ----

struct DesignSystemRow {
  std::string id;  // `_id`
  std::string workspace_id;
  std::string name;
  std::string slug;
  std::string yaml;
  double updated_at = 0;
  std::optional<std::string> builtin_key;
  std::optional<DesignSystemStatus> status;
  std::optional<PublishedBundle> published_bundle;
  std::optional<std::vector<std::string>> bundle_exports;  // [] is present and empty
  std::optional<std::string> manifest_source;
  std::optional<std::string> framework;
};

struct BundleUploadUrls {
  std::string js;   // signed URL for bundle.js
  std::string css;  // signed URL for bundle.css
};

DesignSystemRow read_design_system_row(const Json& value);
BundleUploadUrls read_bundle_upload_urls(const Json& value);

// One workspace's part of `design-system list`: its slug and its rows, or
// none when its listing failed.
struct WorkspaceDesignSystems {
  std::string workspace_slug;
  std::optional<std::vector<DesignSystemRow>> rows;
};

struct DesignSystemListEntry {
  std::string workspace_slug;
  DesignSystemRow row;
};

// Pairs every row with its workspace slug, skips failed workspaces without a
// word, and orders by (workspace slug, row slug) bytewise; ties keep the
// order of the input.
std::vector<DesignSystemListEntry> order_design_system_listing(std::vector<WorkspaceDesignSystems> workspaces);

// ---- Build progress and CI publish arguments ----

// What the live build loop reports to "designSystems:recordBuildState".
struct BuildStateUpdate {
  struct Starting {
    double started_at_ms = 0;
    std::string phase;
    std::optional<std::string> publisher_kind;
  };
  struct Phase {
    std::string phase;
  };
  struct Ok {
    double completed_at_ms = 0;
  };
  struct Failed {
    double completed_at_ms = 0;
    std::string title;
    std::string detail;
    std::optional<std::string> suggestion;
    std::optional<std::string> log_path;
  };

  std::variant<Starting, Phase, Ok, Failed> value;

  Json to_json() const;
};

// One already uploaded file of a code-split bundle.
struct BundleAssetUpload {
  std::string path;
  std::string storage_id;
  std::string content_type;
  double size = 0;
};

Json to_json(const BundleAssetUpload& asset);

// The inputs of "designSystems:publishLiveManifestViaToken", the CI publish.
// `token` is the user's workspace API token: passed on, never logged.
struct LiveManifestPublish {
  std::string token;
  std::string design_system_id;
  std::string yaml;
  std::vector<std::string> bundle_exports;
  std::string bundle_storage_id;
  std::string js_hash;
  bool has_frame = false;
  std::optional<std::string> bundle_css_storage_id;
  std::optional<std::string> css_hash;
  std::optional<std::string> manifest_yaml;
  std::optional<std::vector<BundleAssetUpload>> bundle_assets;  // code-split bundles only; [] is sent as []
  std::optional<std::string> bundle_entry_path;
  std::optional<std::string> bundle_content_hash;
};

// Its argument object: the seven fixed keys, and each optional one only when given.
Json to_json(const LiveManifestPublish& publish);

// ---- Update log, presence and render status ----

struct UpdateMeta {
  std::string id;  // `_id`
  double creation_time = 0;  // `_creationTime`
  std::string client_id;
  std::string kind;
};

struct UpdateBytesRow {
  std::string id;  // `_id`
  std::string client_id;
  std::string kind;
  std::string bytes;  // decoded from the `$bytes` form
};

struct SeedResult {
  bool seeded = false;
};

struct PresenceFreshness {
  bool fresh = false;
};

struct StateRenderParseError {
  std::string message;
  std::optional<double> line;
  std::optional<double> column;
};

struct StateRenderRuntimeError {
  std::string message;
  std::optional<std::string> hint_title;
  std::optional<std::string> hint_suggestion;
  std::optional<std::string> offending_component;
};

struct StateRenderStatusRow {
  std::string state_id;
  std::optional<StateRenderParseError> parse_error;
  std::optional<StateRenderRuntimeError> runtime_error;
  double reported_at = 0;
};

struct StateRenderStatusList {
  std::vector<StateRenderStatusRow> rows;
  bool has_fresh_presence = false;
};

UpdateMeta read_update_meta(const Json& value);
SeedResult read_seed_result(const Json& value);
PresenceFreshness read_presence_freshness(const Json& value);
StateRenderStatusList read_state_render_status_list(const Json& value);

// The reply of "yjsUpdates:getBytes". Not a field-helper reader: its errors
// are fixed texts ("getBytes: row missing kind"), under the context "getBytes".
std::vector<UpdateBytesRow> read_update_bytes_rows(const Json& value);

// The `rows` of `project status --json`: every row, or only those whose
// state id equals `state_id`; absent errors and hint fields are null.
Json render_status_rows_json(const std::vector<StateRenderStatusRow>& rows,
                             const std::optional<std::string>& state_id);

// ---- Runs and folder-serve grants ----

struct OutboundRun {
  std::string id;  // `_id`
  std::string status;
  std::optional<std::string> current_phase;
  std::optional<std::string> last_error;
  std::optional<double> issue_number;
  std::optional<std::string> issue_url;
  std::optional<double> pr_number;
  std::optional<std::string> pr_url;
  std::optional<std::string> plan_title;
  std::optional<std::string> plan_markdown;
  double updated_at = 0;  // 0 when the backend leaves it out
};

struct JourneyRepoSource {
  std::string kind;
  std::optional<std::string> repo;
  std::optional<std::string> path;
  std::optional<std::string> ref;
  std::optional<std::string> label;
};

struct JourneyTargeted {
  std::string name;
  std::string summary;
};

struct ProposedJourneySummary {
  std::string id;
  std::string name;
  std::string summary;
  std::vector<std::string> key_files;
  std::int64_t est_state_count = 0;
  bool picked = false;
  std::optional<std::string> child_run_id;
};

struct JourneyImportRun {
  std::string id;  // `_id`
  std::string status;
  std::optional<std::string> current_phase;
  std::optional<std::string> last_error;
  std::optional<std::string> project_id;
  std::optional<std::string> parent_run_id;
  std::optional<std::string> attempt_id;
  std::string framework;
  std::string host_kind;
  std::string workspace_id;
  JourneyRepoSource repo_source;
  std::optional<JourneyTargeted> targeted_journey;
  std::vector<ProposedJourneySummary> journeys;
  double updated_at = 0;
};

// The backend's permission to serve one folder to one run over the relay.
// `secret` is a credential: keep it out of logs.
struct FolderServeGrant {
  std::string run_id;
  std::string secret;
  std::string relay_url;
  double expires_at = 0;
};

OutboundRun read_outbound_run(const Json& value);
JourneyRepoSource read_journey_repo_source(const Json& value);
JourneyTargeted read_journey_targeted(const Json& value);
ProposedJourneySummary read_proposed_journey_summary(const Json& value);
JourneyImportRun read_journey_import_run(const Json& value);
FolderServeGrant read_folder_serve_grant(const Json& value);

// ---- Design-system import and preview runs ----

struct DsImportGeneratedManifest {
  std::string vellumtide_yaml;
  std::string ds_yaml;
};

struct DsImportProposedComponent {
  std::string name;
  bool included = false;
  std::optional<std::string> category;
};

struct DesignSystemImportRun {
  std::string id;  // `_id`
  std::string status;
  std::optional<std::string> current_phase;
  std::optional<std::string> last_error;
  std::optional<std::string> classified_hint;
  std::string workspace_id;
  JourneyRepoSource repo_source;
  std::optional<DsImportGeneratedManifest> generated_manifest;
  std::vector<DsImportProposedComponent> proposed_components;
  std::optional<std::string> final_design_system_id;
  double updated_at = 0;
};

struct DsImportPublishAck {
  std::optional<std::string> design_system_id;
  std::optional<std::string> status;  // "done": the run was already published
};

struct PreviewActiveRun {
  std::string status;
  std::optional<std::string> current_phase;
};

struct PreviewBuilt {
  double built_at = 0;
  std::vector<std::string> covered_components;
};

struct PreviewStatus {
  std::int64_t pending_component_count = 0;
  std::optional<PreviewActiveRun> active_run;
  std::optional<PreviewBuilt> preview;
};

DsImportGeneratedManifest read_ds_import_generated_manifest(const Json& value);
DsImportProposedComponent read_ds_import_proposed_component(const Json& value);
DesignSystemImportRun read_design_system_import_run(const Json& value);
DsImportPublishAck read_ds_import_publish_ack(const Json& value);
PreviewActiveRun read_preview_active_run(const Json& value);
PreviewBuilt read_preview_built(const Json& value);
PreviewStatus read_preview_status(const Json& value);

// ---- API tokens, component edits, token resolution ----

// One API token of a workspace; never carries the token's text.
struct ApiTokenSummary {
  std::string id;  // `_id`
  std::string name;
  std::string created_by;
  double created_at = 0;
  std::optional<double> last_used_at;
  std::optional<double> expires_at;
  std::optional<double> revoked_at;  // present only for a revoked token; 0 is present
  std::vector<std::string> scopes;
};

// The reply of "workspaceApiTokens:create". `token` is the user's secret:
// shown once by `tokens create`, never logged or put into an error text.
struct CreatedApiToken {
  std::string token_id;
  std::string token;
};

struct ComponentEditRow {
  std::string component_name;
  std::string component_source_path;
  std::string project_id;
  std::string project_slug;
  double updated_at = 0;
};

struct LocalComponentEdit {
  bool already_editing = false;
  std::string project_id;
  std::string slug;
};

struct ResolvedDesignSystemForToken {
  std::string design_system_id;
  std::string framework;
  std::optional<std::string> published_js_hash;
  std::optional<std::string> published_css_hash;
};

ApiTokenSummary read_api_token_summary(const Json& value);
CreatedApiToken read_created_api_token(const Json& value);
ComponentEditRow read_component_edit_row(const Json& value);
LocalComponentEdit read_local_component_edit(const Json& value);
ResolvedDesignSystemForToken read_resolved_design_system_for_token(const Json& value);

// ---- Argument builders for runs ----

// {"kind":"git","host","repoPath"} with a host, else {"kind":"github","repo"};
// "ref" whenever one is given, even empty.
Json build_repo_source(const std::string& repo, const std::optional<std::string>& host,
                       const std::optional<std::string>& ref);

// The repository of a run: a repository, or a local folder served to it.
struct AgentRepo {
  std::string repo;
  std::optional<std::string> host;
  std::optional<std::string> ref;
};
struct AgentFolder {
  std::string label;
};
using AgentRepoSource = std::variant<AgentRepo, AgentFolder>;

Json build_agent_repo_source(const AgentRepoSource& source);

// "linear" gets "teamId", "notion" gets "parentId" ("" when not given);
// any other kind is sent alone and unchanged.
Json build_destination(const std::string& kind, const std::optional<std::string>& team_id,
                       const std::optional<std::string>& parent_id);

// The `targetRepo` text and the optional `gitSource` of an export run.
std::pair<std::string, std::optional<Json>> build_export_target(const std::string& repo_path,
                                                                const std::optional<std::string>& host);

}  // namespace vellumtide::convex_client
