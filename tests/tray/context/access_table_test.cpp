/*
 * Checks the access table built from the manifests and an origin setting: which commands have a
 * row, which origins each row's grants admit, and for which window. The tests build their own
 * tables, mostly through table_with, and some squash a row's grants into a string of letters so
 * that a whole row compares in one step. The expected counts hang together: 6 local and 29 open
 * app rows make 35, and with 103 facility rows that gives the 138 rows of the table. Adding or
 * dropping a command therefore changes more than one number here.
 */
#include "tray/context/access_table.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/error.hpp"

namespace vellumtide::tray {
namespace {

using ::testing::ElementsAre;

AccessTable table_with(bool development_origin) {
  return build_access_table(build_manifests(), {"https://app.vellumtide.com", development_origin});
}

// A row's grants as short names: L local, E the editor's pattern, D the
// development pattern.
std::string shape(const std::vector<CommandGrant>& grants) {
  // One letter per grant in row order, so comparing with "LLED" checks the order of the grants as
  // well as their number.
  std::string out;
  for (const CommandGrant& g : grants) {
    // A remote pattern other than the development one becomes E whatever its text, so a wrong
    // editor pattern would still read as E. That is why the get_status check further down compares
    // the pattern's text itself.
    if (std::holds_alternative<LocalOrigin>(g.origin))
      out += 'L';
    else
      out += std::get<RemoteOrigin>(g.origin).pattern.text() == kDevelopmentOriginPattern ? 'D' : 'E';
  }
  return out;
}

TEST(AccessTable, AppRowsAreLocalOnlyOrOpenToTheEditor) {
  const AccessTable table = table_with(true);
  std::vector<std::string> local_only;
  std::size_t open = 0;
  for (std::string_view command : kAppCommands) {
    auto row = table.allowed_commands.find(command);
    // This name is in kAppCommands but must have no row, so it has to leave the loop before the
    // ASSERT_NE below, which would end the test.
    if (command == "show_settings_window") {
      EXPECT_EQ(row, table.allowed_commands.end());
      continue;
    }
    // An ASSERT, because the next line dereferences row, and doing that with end() is undefined.
    ASSERT_NE(row, table.allowed_commands.end()) << command;
    std::string s = shape(row->second);
    if (s == "L")
      local_only.emplace_back(command);
    else if (s == "LLED")
      ++open;
    else
      ADD_FAILURE() << command << ": " << s;
  }
  // ElementsAre compares position by position, and the names were collected in kAppCommands order,
  // so reordering that list can fail this line too.
  EXPECT_THAT(local_only, ElementsAre("begin_browser_auth", "check_for_updates", "load_editor", "login",
                                      "open_update_download", "verify_email_code"));
  EXPECT_EQ(open, 29u);
  // Index 2 is the first remote grant of "LLED", and variant index 1 is RemoteOrigin.
  EXPECT_EQ(table.allowed_commands.find("get_status")->second[2].origin.index(), 1u);
  EXPECT_EQ(std::get<RemoteOrigin>(table.allowed_commands.find("get_status")->second[2].origin).pattern.text(),
            "https://app.vellumtide.com/*");
}

TEST(AccessTable, FacilityRowsAndTheirGrants) {
  const AccessTable table = table_with(true);
  std::size_t rows = 0, grants = 0;
  std::map<std::string, std::string> open;
  for (const auto& [key, row] : table.allowed_commands) {
    if (!key.starts_with("plugin:"))
      continue;
    ++rows;
    grants += row.size();
    if (std::string s = shape(row); s != "L")
      open.emplace(key, s);
  }
  EXPECT_EQ(rows, 103u);
  // The 7 open rows hold 5 + 6 * 4 = 29 grants and the other 96 rows one each, which makes 125.
  EXPECT_EQ(grants, 125u);
  EXPECT_EQ(open, (std::map<std::string, std::string>{{"plugin:dialog|open", "LLLED"},
                                                     {"plugin:event|emit", "LLED"},
                                                     {"plugin:event|emit_to", "LLED"},
                                                     {"plugin:event|listen", "LLED"},
                                                     {"plugin:event|unlisten", "LLED"},
                                                     {"plugin:opener|open_url", "LLED"},
                                                     {"plugin:opener|reveal_item_in_dir", "LLED"}}));
  for (std::string_view key : {"plugin:window|show", "plugin:window|set_focus", "plugin:app|shell_version",
                               "plugin:deep-link|get_current", "plugin:shell|open", "plugin:dialog|message"})
    EXPECT_TRUE(table.allowed_commands.contains(key)) << key;
  // Near neighbours of the granted keys. "plugin:core:window|title" also pins the key's form: the
  // window facility's rows start with "plugin:window|", with no "core:" part.
  for (std::string_view key : {"plugin:window|maximize", "plugin:window|set_title", "plugin:app|app_hide",
                               "plugin:webview|create_webview_window", "plugin:opener|open_path",
                               "plugin:shell|execute", "plugin:core:window|title", "plugin:deep-link|register"})
    EXPECT_FALSE(table.allowed_commands.contains(key)) << key;
}

TEST(AccessTable, EveryGrantNamesTheMainWindowAloneAndNoScope) {
  const AccessTable table = table_with(true);
  EXPECT_EQ(table.allowed_commands.size(), 138u);
  EXPECT_TRUE(table.covers_app_commands);
  EXPECT_TRUE(table.denied_commands.empty());
  EXPECT_TRUE(table.command_scopes.empty());
  for (const auto& [key, row] : table.allowed_commands) {
    for (const CommandGrant& g : row) {
      // Must stop the test on failure, since the next line indexes the first pattern.
      ASSERT_EQ(g.window_patterns.size(), 1u) << key;
      EXPECT_EQ(g.window_patterns[0].text(), "main");
      EXPECT_TRUE(g.webview_patterns.empty());
      EXPECT_FALSE(g.scope_reference);
    }
  }
  // Key order: the facility rows sit between two app rows.
  std::vector<std::string> keys;
  for (const auto& [key, row] : table.allowed_commands)
    keys.push_back(key);
  EXPECT_EQ(keys.front(), "begin_browser_auth");
  EXPECT_EQ(keys.back(), "verify_email_code");
  // "pi" sorts before "pl", so pick_import_folder is the last app key ahead of the "plugin:" keys,
  // and the key after it is the first facility row.
  auto pick = std::find(keys.begin(), keys.end(), "pick_import_folder");
  ASSERT_NE(pick, keys.end());
  EXPECT_EQ(*std::next(pick), "plugin:app|bundle_type");
}

TEST(AccessTable, TheOpenerGlobalScopeHoldsItsFourURLValuesTwice) {
  const AccessTable table = table_with(true);
  ASSERT_EQ(table.global_scopes.size(), 1u);
  const ScopeEntry& opener = table.global_scopes.at("opener");
  std::vector<std::string> urls;
  for (const ScopeValue& v : opener.allowed) {
    ASSERT_EQ(v.size(), 1u);
    urls.push_back(v.at("url").get<std::string>());
  }
  // The same four patterns come twice, in the same order, so merging duplicates while building the
  // scope would fail here.
  EXPECT_THAT(urls, ElementsAre("mailto:*", "tel:*", "http://*", "https://*", "mailto:*", "tel:*", "http://*",
                                "https://*"));
  EXPECT_TRUE(opener.denied.empty());
}

TEST(AccessTable, WithoutTheDevelopmentOriginOnlyTheEditorIsGrantedRemotely) {
  const AccessTable table = table_with(false);
  // Compared with the rows built with the development origin, the last D is gone and the rest
  // stays: "LLED" becomes "LLE" and "LLLED" becomes "LLLE".
  EXPECT_EQ(shape(table.allowed_commands.find("get_status")->second), "LLE");
  EXPECT_EQ(shape(table.allowed_commands.find("plugin:dialog|open")->second), "LLLE");
}

TEST(AccessTable, TheEditorPatternFollowsTheConfiguredOrigin) {
  struct Case {
    std::string_view origin, pattern;
  } cases[] = {
      {"https://app.vellumtide.com", "https://app.vellumtide.com/*"},
      {"https://APP.vellumtide.com/", "https://app.vellumtide.com/*"},
      {"http://127.0.0.1:8417", "http://127.0.0.1:8417/*"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(origin_pattern_text(c.origin), c.pattern) << c.origin;
  // In turn: no scheme, a path after the host, user info before it, and text that is no URL.
  for (std::string_view bad : {"app.vellumtide.com", "https://app.vellumtide.com/editor", "https://u@app.vellumtide.com",
                               "not a url"}) {
    EXPECT_THROW(build_access_table(build_manifests(), {std::string(bad), true}), Error) << bad;
  }
}

}  // namespace
}  // namespace vellumtide::tray
