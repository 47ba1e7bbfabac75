/*
 * Pins the contents of the manifests that build_manifests() returns, keyed by namespace. The tests
 * go from the whole to the parts: permission counts per namespace, then the rule that ordinary
 * permissions follow, then the app manifest, the default groups and the few entries that break the
 * rule. They read one shared const map, so they don't depend on each other's order. Adding,
 * renaming or reordering a permission normally means changing the expected values here as well.
 */
#include "tray/context/access_manifest.hpp"

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vellumtide::tray {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

const ManifestMap& manifests() {
  static const ManifestMap map = build_manifests();
  return map;
}

// The key must exist: find() returns end() for an unknown one, and dereferencing that is undefined
// behaviour. The reference stays valid because the map is static.
const AccessManifest& manifest(std::string_view key) { return manifests().find(key)->second; }

TEST(AccessManifests, NamespacesInByteOrderWithTheirPermissionCounts) {
  std::vector<std::pair<std::string, std::size_t>> counts;
  std::size_t total = 0;
  for (const auto& [key, m] : manifests()) {
    counts.emplace_back(key, m.permissions.size());
    total += m.permissions.size();
  }
  // The comparison is ordered, so it also checks the map's sorting: "_" comes before "c" in bytes,
  // and "core" before its longer "core:" names. "core" has no permissions of its own, only a
  // default group.
  EXPECT_THAT(counts, ElementsAreArray(std::vector<std::pair<std::string, std::size_t>>{
                          {"__app-acl__", 72}, {"core", 0}, {"core:app", 30}, {"core:event", 8},
                          {"core:image", 10}, {"core:menu", 44}, {"core:path", 16}, {"core:resources", 2},
                          {"core:tray", 24}, {"core:webview", 36}, {"core:window", 156}, {"deep-link", 8},
                          {"dialog", 10}, {"opener", 7}, {"shell", 10}}));
  EXPECT_EQ(total, 433u);
}

// Every permission but the listed exceptions follows the rule: one command,
// its identifier the command hyphenated, no scope, no other field.
TEST(AccessManifests, EveryPermissionFollowsTheRuleButTheListedExceptions) {
  // The dialog entries name the command "message", which doesn't match their identifiers.
  // "allow-default-urls" names no command at all and has no deny twin, which is why opener's count
  // of 7 is odd.
  const std::set<std::pair<std::string, std::string>> exceptions = {
      {"dialog", "allow-ask"}, {"dialog", "allow-confirm"}, {"dialog", "deny-ask"},
      {"dialog", "deny-confirm"}, {"opener", "allow-default-urls"}};
  for (const auto& [key, m] : manifests()) {
    for (const auto& [id, p] : m.permissions) {
      SCOPED_TRACE(key + " " + id);
      EXPECT_EQ(id, p.identifier);
      EXPECT_FALSE(p.description || p.platforms || p.version || p.scope_denied);
      EXPECT_EQ(id.find('_'), std::string::npos);
      // The exceptions leave only here, so the checks above hold for them too.
      if (exceptions.contains({key, id}))
        continue;
      EXPECT_FALSE(p.scope_allowed);
      // An identifier with neither prefix is treated as a deny here and then fails the comparison
      // with permission_identifier below.
      bool allow = id.starts_with("allow-");
      const auto& named = allow ? p.commands_allowed : p.commands_denied;
      // Must be an ASSERT, since named[0] is read below.
      ASSERT_EQ(named.size(), 1u);
      EXPECT_TRUE((allow ? p.commands_denied : p.commands_allowed).empty());
      // Commands hold no hyphens and identifiers no underscores, so the two forms map one to one:
      // get_status and allow-get-status.
      EXPECT_EQ(named[0].find('-'), std::string::npos);
      EXPECT_EQ(permission_identifier(allow ? "allow-" : "deny-", named[0]), id);
    }
  }
}

TEST(AccessManifests, TheAppManifestHasTwoPermissionsPerCommandAndNoGroup) {
  const AccessManifest& app = manifest(kAppNamespace);
  EXPECT_FALSE(app.default_group);
  EXPECT_TRUE(app.groups.empty());
  EXPECT_EQ(app.group("default"), nullptr);
  std::vector<std::string> ids;
  for (const auto& [id, p] : app.permissions)
    ids.push_back(id);
  // The 72 identifiers are sorted, and "allow-" comes before "deny-". With 36 commands the allows
  // fill 0 to 35 and the denies 36 to 71, so these four checks pin both ends of each half.
  EXPECT_EQ(ids.front(), "allow-begin-browser-auth");
  EXPECT_EQ(ids[35], "allow-verify-email-code");
  EXPECT_EQ(ids[36], "deny-begin-browser-auth");
  EXPECT_EQ(ids.back(), "deny-verify-email-code");
  // Named although no handler and no grant exist for it.
  ASSERT_NE(app.permission("allow-show-settings-window"), nullptr);
  EXPECT_THAT(app.permission("allow-show-settings-window")->commands_allowed, ElementsAre("show_settings_window"));
  EXPECT_THAT(app.permission("deny-get-status")->commands_denied, ElementsAre("get_status"));
  // Lookup takes the identifier exactly as stored; the command's own spelling with an underscore
  // finds nothing.
  EXPECT_EQ(app.permission("allow-get_status"), nullptr);
}

TEST(AccessManifests, DefaultGroupsKeepTheirStoredOrder) {
  // Group members are kept in a stored order, not sorted like the permissions: core:app starts
  // with "allow-version" and ends with "allow-supports-multiple-windows".
  struct Case {
    std::string_view key;
    std::size_t members;
    std::string_view first, last;
  } cases[] = {
      {"core", 9, "core:path:default", "core:tray:default"},
      {"core:app", 8, "allow-version", "allow-supports-multiple-windows"},
      {"core:event", 4, "allow-listen", "allow-emit-to"},
      {"core:image", 5, "allow-new", "allow-size"},
      {"core:menu", 22, "allow-new", "allow-set-icon"},
      {"core:path", 8, "allow-resolve-directory", "allow-is-absolute"},
      {"core:resources", 1, "allow-close", "allow-close"},
      {"core:tray", 12, "allow-new", "allow-set-show-menu-on-left-click"},
      {"core:webview", 4, "allow-get-all-webviews", "allow-internal-toggle-devtools"},
      {"core:window", 28, "allow-get-all-windows", "allow-internal-toggle-maximize"},
      {"deep-link", 1, "allow-get-current", "allow-get-current"},
      {"dialog", 3, "allow-message", "allow-open"},
      {"opener", 3, "allow-open-url", "allow-default-urls"},
      {"shell", 1, "allow-open", "allow-open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const AccessManifest& m = manifest(c.key);
    // Stops the test before an empty optional is dereferenced; the size check below does the same
    // for front() and back().
    ASSERT_TRUE(m.default_group);
    EXPECT_EQ(m.default_group->identifier, "default");
    EXPECT_EQ(m.default_group->description, "");
    EXPECT_TRUE(m.groups.empty());
    const auto& members = m.default_group->permissions;
    ASSERT_EQ(members.size(), c.members);
    EXPECT_EQ(members.front(), c.first);
    EXPECT_EQ(members.back(), c.last);
    // For "core" the member is cut at its last colon, so "core:path:default" gives the namespace
    // "core:path". Cutting at the first would give "core" itself, and the check would pass for
    // every member.
    for (const std::string& member : members) {
      // Every member names a permission of its manifest, or another
      // manifest's default group.
      if (c.key == "core")
        EXPECT_TRUE(manifest(member.substr(0, member.rfind(':'))).default_group) << member;
      else
        EXPECT_NE(m.permission(member), nullptr) << member;
    }
  }
  // Checks the middle member as well, which the first and last columns of the table leave out.
  EXPECT_THAT(manifest("dialog").default_group->permissions, ElementsAre("allow-message", "allow-save", "allow-open"));
  // The shell reports its version under a neutral name, third in the group.
  EXPECT_EQ(manifest("core:app").default_group->permissions[2], "allow-shell-version");
  EXPECT_THAT(manifest("core:app").permission("deny-shell-version")->commands_denied, ElementsAre("shell_version"));
}

TEST(AccessManifests, TheDialogAndOpenerExceptions) {
  const AccessManifest& dialog = manifest("dialog");
  // Three identifiers lead to the one command "message", so granting any of them admits the same
  // call.
  for (std::string_view id : {"allow-ask", "allow-confirm", "allow-message"})
    EXPECT_THAT(dialog.permission(id)->commands_allowed, ElementsAre("message")) << id;
  for (std::string_view id : {"deny-ask", "deny-confirm", "deny-message"})
    EXPECT_THAT(dialog.permission(id)->commands_denied, ElementsAre("message")) << id;
  EXPECT_EQ(dialog.permissions.begin()->first, "allow-ask");
  EXPECT_EQ(dialog.permissions.rbegin()->first, "deny-save");

  const AccessManifest& opener = manifest("opener");
  const CommandPermission* urls = opener.permission("allow-default-urls");
  ASSERT_NE(urls, nullptr);
  EXPECT_TRUE(urls->commands_allowed.empty());
  EXPECT_TRUE(urls->commands_denied.empty());
  // This permission carries only a scope: it admits no command by itself but lists the URL
  // patterns. The ASSERT guards the dereference below, and ElementsAre fixes the order of the four
  // entries.
  ASSERT_TRUE(urls->scope_allowed);
  EXPECT_THAT(*urls->scope_allowed,
              ElementsAre(ScopeValue{{"url", "mailto:*"}}, ScopeValue{{"url", "tel:*"}},
                          ScopeValue{{"url", "http://*"}}, ScopeValue{{"url", "https://*"}}));
  EXPECT_EQ(opener.permission("deny-default-urls"), nullptr);
}

}  // namespace
}  // namespace vellumtide::tray
