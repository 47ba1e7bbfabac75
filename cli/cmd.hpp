/*
 * Carries a parsed command line as plain data, with no behaviour beyond comparison. A reader
 * starts at `Cli::command`, visits that variant, and for a grouping record such as `Project`
 * visits the variant in its `command` again until it reaches a leaf. Grouping records have no
 * `kCommand` of their own, except `Sync`, which can also run without a subcommand. Variant
 * equality first checks that both sides hold the same alternative, then compares its fields. The
 * records are aggregates, so reordering fields changes what positional initialisation means, and
 * reordering alternatives changes their index.
 */
#pragma once
// `Cmd`: the record of one parsed top-level command of `vellumtide`. One
// variant per top-level command, in the order of the root's listing; each
// field carries the name of the argument id it is read from. Each leaf record
// names its command line (`kCommand`) for messages.
//
// The records of `design-system import` arrive with their definitions.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vellumtide::cli {

using Path = std::filesystem::path;

// ---- login, logout, auth, sync ----

struct Login {
  // A static member belongs to the type, not to a record: the defaulted equality ignores it, and
  // generic code visiting a leaf can read it without a per-command table.
  static constexpr std::string_view kCommand = "login";
  std::optional<std::string> url;
  std::optional<std::string> email;
  bool signup = false;
  // An optional here, while `sign_in_via_browser` takes a plain string, so a value must be settled
  // before that call.
  std::optional<std::string> site_url;
  // The opposite sense of the `open_browser` parameter of `sign_in_via_browser`: false here
  // corresponds to true there.
  bool no_browser = false;
  // Absent and 0 are different values. `sign_in_via_browser` takes a plain number and treats 0 as
  // "let the system pick", so an absent port has to be turned into a number first.
  std::optional<std::uint16_t> port;
  bool operator==(const Login&) const = default;
};

// With no data fields, two of these are equal whenever they are compared; inside `Cmd` the type
// alone tells the command apart.
struct Logout {
  static constexpr std::string_view kCommand = "logout";
  bool operator==(const Logout&) const = default;
};

struct AuthStatus {
  static constexpr std::string_view kCommand = "auth status";
  bool json = false;
  bool operator==(const AuthStatus&) const = default;
};
using AuthCmd = std::variant<AuthStatus>;
// The variant has one alternative, so a default-constructed `Auth` already means `auth status`
// without JSON. Adding a second subcommand extends `AuthCmd` and leaves this record as it is.
struct Auth {
  AuthCmd command;
  bool operator==(const Auth&) const = default;
};

struct SyncStatus {
  static constexpr std::string_view kCommand = "sync status";
  bool json = false;
  bool operator==(const SyncStatus&) const = default;
};
using SyncCmd = std::variant<SyncStatus>;
// Both a command and a group: `sync some/dir` fits in `folder`, while `sync status` fits in
// `command`. The type does not rule out both being set or both being absent, so code that reads it
// has to handle each combination.
struct Sync {
  static constexpr std::string_view kCommand = "sync";
  std::optional<Path> folder;
  // When set, the nested record's `kCommand` is the more exact one for messages: "sync status"
  // rather than the "sync" of the enclosing record.
  std::optional<SyncCmd> command;
  bool operator==(const Sync&) const = default;
};
// What the dispatcher runs for `sync` once it has chosen the folder.
struct SyncFolder {
  // Equal to the name in `Sync`, so messages read the same before and after the folder is chosen.
  static constexpr std::string_view kCommand = "sync";
  // Not optional, unlike `Sync::folder`: the choice is already made here. This record is not an
  // alternative of `Cmd`, so a parsed command line cannot hold it.
  Path folder;
  bool operator==(const SyncFolder&) const = default;
};

// ---- workspace ----

struct WorkspaceCreate {
  static constexpr std::string_view kCommand = "workspace create";
  std::string name;
  bool operator==(const WorkspaceCreate&) const = default;
};
struct WorkspaceList {
  static constexpr std::string_view kCommand = "workspace list";
  bool operator==(const WorkspaceList&) const = default;
};
// Both fields are strings of the same type, so positional initialisation with the two swapped
// still compiles; designated initialisers keep the old and the new name apart.
struct WorkspaceRename {
  static constexpr std::string_view kCommand = "workspace rename";
  std::string workspace;
  std::string name;
  bool operator==(const WorkspaceRename&) const = default;
};
struct WorkspaceRm {
  static constexpr std::string_view kCommand = "workspace rm";
  std::string workspace;
  // Starts false, so a record built without this flag does not count as confirmed. The record only
  // carries the answer and asks nothing itself.
  bool yes = false;
  bool operator==(const WorkspaceRm&) const = default;
};
using WorkspaceCmd = std::variant<WorkspaceCreate, WorkspaceList, WorkspaceRename, WorkspaceRm>;
struct Workspace {
  WorkspaceCmd command;
  bool operator==(const Workspace&) const = default;
};

// ---- project ----

struct ProjectCreate {
  static constexpr std::string_view kCommand = "project create";
  std::string workspace;
  std::string name;
  std::string design_system;
  std::string goal;
  std::string description;
  // The one optional field here. The others are plain strings, so for them a missing value and an
  // empty one look the same once they are in the record.
  std::optional<std::string> framework;
  bool operator==(const ProjectCreate&) const = default;
};
struct ProjectList {
  static constexpr std::string_view kCommand = "project list";
  std::optional<std::string> workspace;
  bool operator==(const ProjectList&) const = default;
};
// Apart from `project`, each field is optional, so "not given" stays distinct from "given as
// empty": a `description` of nullopt is not equal to one holding "". Flattening these to plain
// strings would lose that difference.
struct ProjectUpdate {
  static constexpr std::string_view kCommand = "project update";
  std::string project;
  std::optional<std::string> name;
  std::optional<std::string> goal;
  std::optional<std::string> description;
  std::optional<std::string> design_system;
  bool operator==(const ProjectUpdate&) const = default;
};
struct ProjectRm {
  static constexpr std::string_view kCommand = "project rm";
  std::string project;
  bool yes = false;
  bool operator==(const ProjectRm&) const = default;
};
struct ProjectStatus {
  static constexpr std::string_view kCommand = "project status";
  std::string project;
  std::optional<std::string> state;
  bool wait = false;
  // Nothing here ties this to `wait`: a timeout with `wait` false is a valid record. Absent also
  // differs from 0, and the type does not state the unit.
  std::optional<std::uint64_t> timeout;
  bool json = false;
  bool operator==(const ProjectStatus&) const = default;
};
struct ProjectCheck {
  static constexpr std::string_view kCommand = "project check";
  std::string project;
  bool json = false;
  bool operator==(const ProjectCheck&) const = default;
};
struct ProjectResync {
  static constexpr std::string_view kCommand = "project resync";
  std::string project;
  bool json = false;
  bool operator==(const ProjectResync&) const = default;
};
using ProjectCmd = std::variant<ProjectCreate, ProjectList, ProjectUpdate, ProjectRm, ProjectStatus, ProjectCheck,
                                ProjectResync>;
struct Project {
  ProjectCmd command;
  bool operator==(const Project&) const = default;
};

// ---- design-system ----

// The starter template of `design-system create --from`.
enum class DsTemplateArg { None, Npm, Css };

struct DsCreate {
  static constexpr std::string_view kCommand = "design-system create";
  std::string workspace;
  std::string name;
  std::optional<std::string> framework;
  // The default stands for no template, so no optional is needed. `package`, `version` and
  // `stylesheet` stay independent of this choice as far as the type goes; a record with `None` and
  // a package set can exist.
  DsTemplateArg from = DsTemplateArg::None;
  std::optional<std::string> package;
  std::optional<std::string> version;
  std::optional<std::string> stylesheet;
  // Empty when none were given. Order and repeats are kept, and equality depends on both.
  std::vector<std::string> components;
  bool operator==(const DsCreate&) const = default;
};
struct DsList {
  static constexpr std::string_view kCommand = "design-system list";
  std::optional<std::string> workspace;
  bool operator==(const DsList&) const = default;
};
struct DsRename {
  static constexpr std::string_view kCommand = "design-system rename";
  std::string design_system;
  std::string name;
  bool operator==(const DsRename&) const = default;
};
struct DsRm {
  static constexpr std::string_view kCommand = "design-system rm";
  std::string design_system;
  bool yes = false;
  bool operator==(const DsRm&) const = default;
};
// `folder` and `repo` are both optional, and the record accepts either, both or neither. A rule
// about which may go together has to be enforced outside this type.
struct DsConnect {
  static constexpr std::string_view kCommand = "design-system connect";
  std::string design_system;
  std::optional<Path> folder;
  std::optional<std::string> repo;
  std::optional<std::string> host;
  std::optional<std::string> ref;
  std::optional<std::string> manifest;
  bool operator==(const DsConnect&) const = default;
};
struct DsPreviewStatus {
  static constexpr std::string_view kCommand = "design-system preview status";
  std::string design_system;
  bool json = false;
  bool operator==(const DsPreviewStatus&) const = default;
};
using DsPreviewCmd = std::variant<DsPreviewStatus>;
// A second level of grouping. `design-system preview status` is a `Cmd` at index 6
// (`DesignSystem`), whose command is at index 5 (`DsPreview`), whose command is at index 0
// (`DsPreviewStatus`), so a visitor must descend three times.
struct DsPreview {
  DsPreviewCmd command;
  bool operator==(const DsPreview&) const = default;
};
// The records of `design-system import` (fields arrive with its argument
// definitions, definitions_ds_import.cpp).
struct DsImportStart {
  static constexpr std::string_view kCommand = "design-system import start";
  std::optional<std::string> repo;
  // As with `repo`, may be absent; the type alone does not demand exactly one source.
  std::optional<Path> folder;
  std::optional<std::string> host;
  std::string workspace;
  std::optional<std::string> ref;
  std::optional<std::string> framework;
  bool publish = false;
  bool wait = false;
  bool json = false;
  std::optional<std::uint64_t> timeout;
  bool operator==(const DsImportStart&) const = default;
};
struct DsImportStatus {
  static constexpr std::string_view kCommand = "design-system import status";
  std::string run_id;
  bool wait = false;
  bool json = false;
  std::optional<std::uint64_t> timeout;
  bool operator==(const DsImportStatus&) const = default;
};
// Names an existing run by `run_id`, where `DsImportStart` describes a source and a workspace
// instead.
struct DsImportPublish {
  static constexpr std::string_view kCommand = "design-system import publish";
  std::string run_id;
  std::optional<Path> folder;
  bool wait = false;
  bool json = false;
  std::optional<std::uint64_t> timeout;
  bool operator==(const DsImportPublish&) const = default;
};
struct DsImportRefine {
  static constexpr std::string_view kCommand = "design-system import refine";
  std::string run_id;
  std::string text;
  std::optional<Path> folder;
  bool wait = false;
  bool json = false;
  std::optional<std::uint64_t> timeout;
  bool operator==(const DsImportRefine&) const = default;
};
struct DsImportCancel {
  static constexpr std::string_view kCommand = "design-system import cancel";
  std::string run_id;
  bool json = false;
  bool operator==(const DsImportCancel&) const = default;
};
using DsImportCmd = std::variant<DsImportStart, DsImportStatus, DsImportPublish, DsImportRefine, DsImportCancel>;
struct DsImport {
  DsImportCmd command;
  bool operator==(const DsImport&) const = default;
};
using DesignSystemCmd = std::variant<DsCreate, DsList, DsRename, DsRm, DsConnect, DsPreview, DsImport>;
struct DesignSystem {
  DesignSystemCmd command;
  bool operator==(const DesignSystem&) const = default;
};

// ---- component ----

struct ComponentList {
  static constexpr std::string_view kCommand = "component list";
  std::string design_system;
  bool json = false;
  bool operator==(const ComponentList&) const = default;
};
struct ComponentEdit {
  static constexpr std::string_view kCommand = "component edit";
  std::string design_system;
  std::string component;
  std::optional<Path> repo;
  std::optional<std::string> source;
  bool operator==(const ComponentEdit&) const = default;
};
struct ComponentRevert {
  static constexpr std::string_view kCommand = "component revert";
  std::string design_system;
  std::string component;
  bool yes = false;
  bool operator==(const ComponentRevert&) const = default;
};
using ComponentCmd = std::variant<ComponentList, ComponentEdit, ComponentRevert>;
struct Component {
  ComponentCmd command;
  bool operator==(const Component&) const = default;
};

// ---- import, live ----

// One `--alias name=path` or `--define KEY=VALUE`: (name, path) or (key, value).
using FlagPair = std::pair<std::string, std::string>;

// The values of a live registration: the options of `live register` and of
// the hidden `import`, in option order.
struct LiveRegisterArgs {
  std::optional<Path> repo_root;
  // A plain string among mostly optional fields: an empty slug is the only sign that none was set.
  std::string slug;
  std::optional<Path> manifest;
  std::optional<Path> manifest_out;
  bool force = false;
  std::optional<Path> entry;
  std::optional<Path> frame_component;
  std::optional<Path> frame_install;
  std::optional<std::string> workspace;
  std::optional<std::string> name;
  std::optional<std::string> framework;
  std::optional<std::string> vue_version;
  std::optional<std::string> install_cwd;
  std::optional<std::string> install_command;
  std::optional<std::string> package_manager;
  bool skip_install = false;
  bool run_install_scripts = false;
  std::optional<std::string> workspace_build_command;
  // Path equality goes element by element without touching the disk: `a//b` equals `a/b`, but
  // `./a` does not equal `a`.
  std::vector<Path> scss_shared;
  std::vector<Path> scss_load_paths;
  // A list of pairs, not a map, so order survives and a repeated name can appear twice: `a=x` then
  // `a=y` is two entries. The same pairs in another order compare unequal.
  std::vector<FlagPair> aliases;
  std::vector<std::string> resolve_conditions;
  std::optional<std::string> tailwind;
  std::vector<Path> tailwind_css;
  std::optional<Path> tailwind_config;
  std::optional<std::string> css_engine;
  std::optional<Path> panda_config;
  std::vector<std::string> css_engine_imports;
  // Separate from the list above because an empty list cannot express it: empty with this true and
  // empty with this false are two different records.
  bool css_engine_imports_replace_defaults = false;
  std::optional<Path> unocss_config;
  std::vector<Path> unocss_globals_css;
  std::vector<std::string> unocss_presets;
  std::vector<FlagPair> defines;
  bool non_interactive = false;
  bool wait = false;
  std::optional<std::uint64_t> timeout;
  bool json = false;
  bool operator==(const LiveRegisterArgs&) const = default;
};
// Wraps the same arguments as `LiveRegister`, yet stays a distinct type with its own command name,
// so a new option added to `LiveRegisterArgs` reaches both at once.
struct Import {
  static constexpr std::string_view kCommand = "import";
  LiveRegisterArgs args;
  bool operator==(const Import&) const = default;
};

struct LiveRegister {
  static constexpr std::string_view kCommand = "live register";
  LiveRegisterArgs args;
  bool operator==(const LiveRegister&) const = default;
};
struct LiveList {
  static constexpr std::string_view kCommand = "live list";
  bool operator==(const LiveList&) const = default;
};
struct LiveBuild {
  static constexpr std::string_view kCommand = "live build";
  std::string slug;
  std::optional<std::string> workspace;
  bool wait = false;
  std::optional<std::uint64_t> timeout;
  bool json = false;
  bool operator==(const LiveBuild&) const = default;
};
// Has the same fields as `LiveBuild`, but the two never compare equal inside `LiveCmd`, since they
// are different alternatives.
struct LiveStatus {
  static constexpr std::string_view kCommand = "live status";
  std::string slug;
  std::optional<std::string> workspace;
  bool wait = false;
  std::optional<std::uint64_t> timeout;
  bool json = false;
  bool operator==(const LiveStatus&) const = default;
};
struct LiveRm {
  static constexpr std::string_view kCommand = "live rm";
  std::string slug;
  std::optional<std::string> workspace;
  bool keep_sidecar = false;
  bool operator==(const LiveRm&) const = default;
};
using LiveCmd = std::variant<LiveRegister, LiveList, LiveBuild, LiveStatus, LiveRm>;
struct Live {
  LiveCmd command;
  bool operator==(const Live&) const = default;
};

// ---- publish ----

struct Publish {
  static constexpr std::string_view kCommand = "publish";
  std::optional<std::string> slug;
  // Not optional, unlike the other paths here, so a default-constructed record holds an empty
  // path.
  Path manifest;
  std::optional<std::string> token;
  // Independent of `build_only`; the type allows both to be true.
  bool dry_run = false;
  bool build_only = false;
  std::optional<Path> yaml_for_row;
  std::optional<std::string> url;
  bool strict_scope = false;
  bool skip_install = false;
  std::optional<Path> status_file;
  std::optional<Path> emit_bundle;
  std::optional<Path> emit_css;
  bool clear_pending_edits = false;
  bool operator==(const Publish&) const = default;
};

// ---- tokens ----

struct TokensCreate {
  static constexpr std::string_view kCommand = "tokens create";
  std::string workspace;
  std::string name;
  std::vector<std::string> scope;
  bool operator==(const TokensCreate&) const = default;
};
struct TokensList {
  static constexpr std::string_view kCommand = "tokens list";
  std::string workspace;
  bool operator==(const TokensList&) const = default;
};
struct TokensRevoke {
  static constexpr std::string_view kCommand = "tokens revoke";
  std::string workspace;
  std::string token;
  bool yes = false;
  bool operator==(const TokensRevoke&) const = default;
};
using TokensCmd = std::variant<TokensCreate, TokensList, TokensRevoke>;
struct Tokens {
  TokensCmd command;
  bool operator==(const Tokens&) const = default;
};

// ---- journey ----

struct JourneyImport {
  static constexpr std::string_view kCommand = "journey import";
  std::optional<std::string> repo;
  std::optional<Path> folder;
  std::optional<std::string> host;
  std::string workspace;
  std::string design_system;
  std::string journey;
  std::string summary;
  std::optional<std::string> ref;
  bool wait = false;
  bool json = false;
  bool operator==(const JourneyImport&) const = default;
};
// Needs a `repo` string and has no `folder`, whereas `JourneyImport` makes both optional.
struct JourneySurvey {
  static constexpr std::string_view kCommand = "journey survey";
  std::string repo;
  std::optional<std::string> host;
  std::string workspace;
  std::string design_system;
  std::optional<std::string> ref;
  bool wait = false;
  bool json = false;
  bool operator==(const JourneySurvey&) const = default;
};
struct JourneyPick {
  static constexpr std::string_view kCommand = "journey pick";
  std::string parent_run_id;
  // May be empty as far as the type goes; the order of the ids is kept.
  std::vector<std::string> journey_ids;
  bool json = false;
  bool operator==(const JourneyPick&) const = default;
};
struct JourneyRefine {
  static constexpr std::string_view kCommand = "journey refine";
  std::string run_id;
  std::string text;
  bool wait = false;
  bool json = false;
  bool operator==(const JourneyRefine&) const = default;
};
struct JourneyStatus {
  static constexpr std::string_view kCommand = "journey status";
  std::string run_id;
  bool wait = false;
  bool json = false;
  std::optional<std::uint64_t> timeout;
  bool operator==(const JourneyStatus&) const = default;
};
using JourneyCmd = std::variant<JourneyImport, JourneySurvey, JourneyPick, JourneyRefine, JourneyStatus>;
struct Journey {
  JourneyCmd command;
  bool operator==(const Journey&) const = default;
};

// ---- propose, export ----

struct Propose {
  static constexpr std::string_view kCommand = "propose";
  std::string project;
  std::string workspace;
  std::string repo;
  std::optional<std::string> host;
  // Optional here but a plain string in `Export`, so code shared by the two has to handle the
  // absent case for this one.
  std::optional<std::string> base;
  std::string unit;
  std::optional<std::string> state;
  std::string destination;
  std::optional<std::string> team;
  std::optional<std::string> parent;
  std::optional<std::string> message;
  std::optional<std::string> out;
  bool wait = false;
  std::optional<std::uint64_t> timeout;
  bool json = false;
  bool operator==(const Propose&) const = default;
};

struct Export {
  static constexpr std::string_view kCommand = "export";
  std::string project;
  std::string workspace;
  std::string repo;
  std::optional<std::string> host;
  std::string base;
  std::string unit;
  std::optional<std::string> state;
  std::optional<std::string> verify_cmd;
  bool allow_dependency_changes = false;
  std::optional<std::string> message;
  bool wait = false;
  std::optional<std::uint64_t> timeout;
  bool json = false;
  bool operator==(const Export&) const = default;
};

// ---- config ----

struct ConfigGet {
  static constexpr std::string_view kCommand = "config get";
  std::string key;
  bool operator==(const ConfigGet&) const = default;
};
// Key and value share one type, so a swapped positional initialisation would compile.
struct ConfigSet {
  static constexpr std::string_view kCommand = "config set";
  std::string key;
  std::string value;
  bool operator==(const ConfigSet&) const = default;
};
struct ConfigUnset {
  static constexpr std::string_view kCommand = "config unset";
  std::string key;
  bool operator==(const ConfigUnset&) const = default;
};
struct ConfigList {
  static constexpr std::string_view kCommand = "config list";
  bool operator==(const ConfigList&) const = default;
};
using ConfigCmd = std::variant<ConfigGet, ConfigSet, ConfigUnset, ConfigList>;
struct Config {
  ConfigCmd command;
  bool operator==(const Config&) const = default;
};

// ---- the top level ----

using Cmd = std::variant<Login, Logout, Auth, Sync, Workspace, Project, DesignSystem, Component, Import, Live, Publish,
                         Tokens, Journey, Propose, Export, Config>;

// The parsed command line.
struct Cli {
  // Separate from `LiveRegisterArgs::non_interactive`; nothing in these types keeps the two in
  // step.
  bool non_interactive = false;
  // Default-constructed, this holds the first alternative, an empty `Login`, so an unfilled `Cli`
  // looks like a real `login` command. `Cli` declares no equality; compare this member instead.
  Cmd command;
};

}  // namespace vellumtide::cli
