/*
 * Builds the permission manifests from tables of command names. build_manifests runs each command
 * list through by_rule, which turns a command into an allow- and a deny- permission, then attaches
 * the default group and the dialog and opener permissions the rule cannot produce. Group members
 * are written out by hand and not checked here: build_access_table resolves them later and throws
 * on a name that matches nothing. A renamed command therefore has to change in its namespace's
 * member list too, if it stands there.
 */
#include "tray/context/access_manifest.hpp"

#include <algorithm>

namespace vellumtide::tray {

// The access table walks this list too: a name added here also gets a row open to local and remote
// pages alike, unless access_table.cpp lists it as local-only or ungranted. The vector is filled
// during static initialization, so build_manifests must not be called from another file's static
// initializer.
const std::vector<std::string_view> kAppCommands = {
    "begin_browser_auth", "begin_daemon_provision", "bind_design_system_folder", "check_for_updates",
    "choose_folder", "cli_install_status", "complete_daemon_provision", "get_status", "init_live", "install_cli",
    "list_live_design_systems", "list_workspaces", "load_editor", "login", "logout", "open_external_url",
    "open_folder", "open_oauth_handoff", "open_update_download", "pick_import_folder", "register_live_manifest",
    "resolve_design_system_folder", "restart_tray", "resume_folder_import_serve", "reveal_in_finder",
    "serve_folder_for_design_system", "show_settings_window", "start_component_apply", "start_folder_import_serve",
    "suggest_panda_config_paths", "suggest_tailwind_paths", "sync_now", "trigger_live_build", "uninstall_cli",
    "unregister_live_source", "verify_email_code",
};

namespace {

// One namespace by the common rule: its commands and its default group's
// members (in their stored order; absent for the app's own namespace).
struct NamespaceSpec {
  std::string_view key;
  // Spelled with underscores, as command_key puts them into the table's keys; empty for "core",
  // which only bundles other namespaces' groups.
  std::vector<std::string_view> commands;
  // Spelled as permission_identifier spells them, so "get_by_id" appears as "allow-get-by-id". A
  // command left out keeps its two permissions but gets no row from the group.
  std::optional<std::vector<std::string_view>> default_members;
};

const std::vector<NamespaceSpec>& namespace_specs() {
  // Built on the first call and shared by later ones; the views point at string literals, so they
  // stay valid for the whole run.
  static const std::vector<NamespaceSpec> specs = {
      {"core",
       {},
       {{"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
         "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
         "core:tray:default"}}},
      // The shell reports its own version through "shell_version".
      {"core:app",
       {"app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers", "identifier",
        "name", "register_listener", "remove_data_store", "remove_listener", "set_app_theme",
        "set_dock_visibility", "supports_multiple_windows", "version", "shell_version"},
       {{"allow-version", "allow-name", "allow-shell-version", "allow-identifier", "allow-bundle-type",
         "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows"}}},
      {"core:event",
       {"emit", "emit_to", "listen", "unlisten"},
       {{"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}}},
      {"core:image",
       {"from_bytes", "from_path", "new", "rgba", "size"},
       {{"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}}},
      {"core:menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"},
       {{"allow-new", "allow-append", "allow-prepend", "allow-insert", "allow-remove", "allow-remove-at",
         "allow-items", "allow-get", "allow-popup", "allow-create-default", "allow-set-as-app-menu",
         "allow-set-as-window-menu", "allow-text", "allow-set-text", "allow-is-enabled", "allow-set-enabled",
         "allow-set-accelerator", "allow-set-as-windows-menu-for-nsapp", "allow-set-as-help-menu-for-nsapp",
         "allow-is-checked", "allow-set-checked", "allow-set-icon"}}},
      {"core:path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
       {{"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname",
         "allow-extname", "allow-basename", "allow-is-absolute"}}},
      {"core:resources", {"close"}, {{"allow-close"}}},
      {"core:tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
       {{"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
         "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
         "allow-set-icon-as-template", "allow-set-icon-with-as-template", "allow-set-show-menu-on-left-click"}}},
      {"core:webview",
       {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
        "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize", "set_webview_background_color",
        "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
        "webview_hide", "webview_position", "webview_show", "webview_size"},
       {{"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
         "allow-internal-toggle-devtools"}}},
      {"core:window",
       {"activity_name", "available_monitors", "center", "close", "create", "current_monitor", "cursor_position",
        "destroy", "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize",
        "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
        "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible", "maximize",
        "minimize", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
        "request_user_attention", "scale_factor", "scene_identifier", "set_always_on_bottom", "set_always_on_top",
        "set_background_color", "set_badge_count", "set_badge_label", "set_closable", "set_content_protected",
        "set_cursor_grab", "set_cursor_icon", "set_cursor_position", "set_cursor_visible", "set_decorations",
        "set_effects", "set_enabled", "set_focus", "set_focusable", "set_fullscreen", "set_icon",
        "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size", "set_minimizable",
        "set_overlay_icon", "set_position", "set_progress_bar", "set_resizable", "set_shadow",
        "set_simple_fullscreen", "set_size", "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title",
        "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging",
        "theme", "title", "toggle_maximize", "unmaximize", "unminimize"},
       {{"allow-get-all-windows", "allow-scale-factor", "allow-inner-position", "allow-outer-position",
         "allow-inner-size", "allow-outer-size", "allow-is-fullscreen", "allow-is-minimized", "allow-is-maximized",
         "allow-is-focused", "allow-is-decorated", "allow-is-resizable", "allow-is-maximizable",
         "allow-is-minimizable", "allow-is-closable", "allow-is-visible", "allow-is-enabled", "allow-title",
         "allow-current-monitor", "allow-primary-monitor", "allow-monitor-from-point", "allow-available-monitors",
         "allow-cursor-position", "allow-theme", "allow-is-always-on-top", "allow-activity-name",
         "allow-scene-identifier", "allow-internal-toggle-maximize"}}},
      {"deep-link", {"get_current", "is_registered", "register", "unregister"}, {{"allow-get-current"}}},
      {"dialog", {"message", "open", "save"}, {{"allow-message", "allow-save", "allow-open"}}},
      {"opener",
       {"open_path", "open_url", "reveal_item_in_dir"},
       {{"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}}},
      {"shell", {"execute", "kill", "open", "spawn", "stdin_write"}, {{"allow-open"}}},
  };
  return specs;
}

// Identifier and command are separate arguments because they need not correspond: "allow-ask"
// allows "message".
CommandPermission allow(std::string identifier, std::string_view command) {
  CommandPermission p;
  p.identifier = std::move(identifier);
  p.commands_allowed.emplace_back(command);
  return p;
}

// The access table's group walk reads commands_allowed alone, so a deny- permission named in a
// default group would add no row and take none away.
CommandPermission deny(std::string identifier, std::string_view command) {
  CommandPermission p;
  p.identifier = std::move(identifier);
  p.commands_denied.emplace_back(command);
  return p;
}

void insert(AccessManifest& manifest, CommandPermission permission) {
  // The key is a copy, since the permission keeps its own identifier when it moves into the map. A
  // second permission with the same identifier replaces the first.
  std::string key = permission.identifier;
  manifest.permissions.insert_or_assign(std::move(key), std::move(permission));
}

// Two permissions per command: every allow- first, then every deny-.
AccessManifest by_rule(const std::vector<std::string_view>& commands) {
  // For "emit_to" this yields "allow-emit-to" and "deny-emit-to"; an empty list yields a manifest
  // with no permissions. The map sorts by identifier, so the order of the two loops does not show
  // in the result.
  AccessManifest manifest;
  for (std::string_view c : commands)
    insert(manifest, allow(permission_identifier("allow-", c), c));
  for (std::string_view c : commands)
    insert(manifest, deny(permission_identifier("deny-", c), c));
  return manifest;
}

// The dialog's "ask" and "confirm" are kinds of message box, not commands.
void add_dialog_exceptions(AccessManifest& dialog) {
  // With the two permissions for each of its three commands and the two for each kind here, the
  // dialog ends up with ten.
  for (std::string_view kind : {"ask", "confirm"}) {
    insert(dialog, allow("allow-" + std::string(kind), "message"));
    insert(dialog, deny("deny-" + std::string(kind), "message"));
  }
}

// The URL values that limit what a page may have the opener open; no
// command, no deny- twin.
void add_opener_exceptions(AccessManifest& opener) {
  CommandPermission urls;
  urls.identifier = "allow-default-urls";
  // Makes the optional hold an empty list, which the pushes below require; opener_global_scope
  // throws when it finds no list.
  urls.scope_allowed.emplace();
  // Each pattern becomes an object such as {"url": "tel:*"}; opener_global_scope copies the four
  // twice, giving eight entries.
  for (const char* url : {"mailto:*", "tel:*", "http://*", "https://*"})
    urls.scope_allowed->push_back(ScopeValue{{"url", url}});
  // The opener's default group names this identifier, so without the entry build_access_table
  // would throw.
  insert(opener, std::move(urls));
}

}  // namespace

// Returns null for an unknown identifier. The pointer reaches into the map, so it is good only
// while this manifest and its entry exist. The map's comparator takes std::string keys, hence the
// temporary copy.
const CommandPermission* AccessManifest::permission(std::string_view identifier) const {
  auto it = permissions.find(std::string(identifier));
  return it == permissions.end() ? nullptr : &it->second;
}

// Searches `groups` alone. build_manifests stores the default group in `default_group` and leaves
// `groups` empty, so asking its manifests for "default" gives null.
const PermissionGroup* AccessManifest::group(std::string_view identifier) const {
  auto it = groups.find(std::string(identifier));
  return it == groups.end() ? nullptr : &it->second;
}

std::string permission_identifier(std::string_view prefix, std::string_view command) {
  std::string id(prefix);
  id += command;
  // Replacement starts past the prefix, which stays as passed: with "allow-" the first six
  // characters are skipped and "set_icon" ends as "allow-set-icon".
  std::replace(id.begin() + static_cast<std::ptrdiff_t>(prefix.size()), id.end(), '_', '-');
  return id;
}

ManifestMap build_manifests() {
  ManifestMap manifests;
  // The 36 app commands give 72 permissions. No default group is set, since the app's rows in the
  // access table come straight from kAppCommands.
  manifests.emplace(kAppNamespace, by_rule(kAppCommands));
  for (const NamespaceSpec& spec : namespace_specs()) {
    AccessManifest manifest = by_rule(spec.commands);
    if (spec.default_members) {
      // Bare members are looked up in this manifest, while "core" names the default groups of nine
      // others, such as "core:path:default".
      manifest.default_group = PermissionGroup{"default", "", {}};
      for (std::string_view member : *spec.default_members)
        manifest.default_group->permissions.emplace_back(member);
    }
    if (spec.key == "dialog")
      add_dialog_exceptions(manifest);
    if (spec.key == "opener")
      add_opener_exceptions(manifest);
    // emplace keeps an existing entry, so a spec repeating a key would be dropped without notice.
    manifests.emplace(spec.key, std::move(manifest));
  }
  return manifests;
}

}  // namespace vellumtide::tray
