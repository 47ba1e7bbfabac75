/*
 * Checks the access decisions of one shared authority, built from the manifests and the table
 * derived from them. Command cases go through decide() with a key, a window and a calling page,
 * and are judged by the grants that come back and by the refusal text. URL cases go through
 * opener_url_allowed(), which answers with a verdict instead of grants. The last test feeds both
 * calls very long input and bounds how their cost grows.
 */
#include "tray/context/access_authority.hpp"

#include <gtest/gtest.h>

#include "tests/support/budget.hpp"

namespace vellumtide::tray {
namespace {

// Built once, on the first call, and shared by the tests as const. The table is made from the
// manifests before they are moved into the authority; moving them first would leave
// build_access_table a moved-from map.
const AccessAuthority& authority() {
  static const AccessAuthority a = [] {
    ManifestMap manifests = build_manifests();
    AccessTable table = build_access_table(manifests, {"https://app.vellumtide.com", true});
    return AccessAuthority(std::move(manifests), std::move(table));
  }();
  return a;
}

// Marks a local page in the case tables. Only this exact word is special: page() turns any other
// text, even "not a url", into a remote page.
constexpr std::string_view kLocal = "local";

CallingPage page(std::string_view origin) {
  return origin == kLocal ? CallingPage::local() : CallingPage::remote(std::string(origin));
}

// Each case: the key, the window, the calling page, and the number of
// fitting grants (0: refused with the key as sent).
TEST(AccessAuthority, Decisions) {
  constexpr std::string_view kEditor = "https://app.vellumtide.com/p/abc";
  struct Case {
    std::string_view key, window, origin;
    std::size_t grants;
  } cases[] = {
      {"login", "main", kEditor, 0},
      {"login", "main", kLocal, 1},
      {"load_editor", "main", kLocal, 1},
      {"load_editor", "main", kEditor, 0},
      {"check_for_updates", "main", kEditor, 0},
      {"get_status", "main", kEditor, 1},
      {"get_status", "main", kLocal, 2},
      {"get_status", "main", "http://app.vellumtide.com/", 0},
      {"get_status", "main", "https://app.vellumtide.com/a/b?q=1&r=2#frag", 1},
      {"get_status", "main", "https://app.vellumtide.com", 1},
      {"get_status", "main", "https://app.vellumtide.com:443/x", 1},
      {"get_status", "main", "https://app.vellumtide.com:8443/x", 0},
      {"get_status", "main", "https://app.vellumtide.com.evil.example/", 0},
      {"get_status", "main", "https://app.vellumtide.com@evil.example/", 0},
      {"get_status", "main", "https://evil.example/?https://app.vellumtide.com/", 0},
      {"get_status", "main", "not a url", 0},
      {"sync_now", "main", "http://a.localhost:4200/", 1},
      {"sync_now", "main", "http://a.b.localhost:4200/x?y#z", 1},
      {"sync_now", "main", "http://localhost:4200/", 0},
      {"sync_now", "main", "http://a.localhost:4201/", 0},
      {"sync_now", "main", "https://a.localhost:4200/", 0},
      {"sync_now", "Main", kLocal, 0},
      {"sync_now", "main2", kLocal, 0},
      {"sync_now", "settings", kLocal, 0},
      {"plugin:window|show", "main", kLocal, 1},
      {"plugin:window|show", "main2", kLocal, 0},
      {"plugin:window|maximize", "main", kLocal, 0},
      {"plugin:window|hide", "main", kEditor, 0},
      {"plugin:event|listen", "main", kEditor, 1},
      {"plugin:event|listen", "main", "http://a.localhost:4200/", 1},
      {"plugin:dialog|open", "main", kEditor, 1},
      {"plugin:dialog|open", "main", kLocal, 3},
      {"plugin:dialog|save", "main", kEditor, 0},
      {"plugin:dialog|message", "main", kEditor, 0},
      {"plugin:opener|reveal_item_in_dir", "main", kEditor, 1},
      {"plugin:path|join", "main", kEditor, 0},
      {"plugin:shell|open", "main", kEditor, 0},
      {"plugin:window|title", "main", kLocal, 1},
      {"plugin:core:window|title", "main", kLocal, 0},
      {"plugin:app|app_hide", "main", kLocal, 0},
      {"show_settings_window", "main", kLocal, 0},
      {"show_settings_window", "main", kEditor, 0},
      {"no_such_command\n<b>", "main", kLocal, 0},
      {"", "main", kLocal, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.key << " from " << c.origin << " in " << c.window);
    // The third argument stays "main" in every case, so a row such as "main2" or "Main" varies the
    // second one alone. Window names are compared exactly, case included.
    AccessDecision d = authority().decide(c.key, c.window, "main", page(c.origin));
    EXPECT_EQ(d.grants.size(), c.grants);
    EXPECT_EQ(d.admitted(), c.grants > 0);
    // The refusal repeats the key unescaped, so the row with a line break and "<b>" expects both
    // back unchanged. An admitted call leaves the text empty.
    EXPECT_EQ(d.refusal, c.grants > 0 ? "" : "Command " + std::string(c.key) + " not allowed by ACL");
  }
}

TEST(AccessAuthority, AnAdmittedCallCarriesTheFittingGrantsInRowOrder) {
  AccessDecision editor = authority().decide("get_status", "main", "main", CallingPage::remote("https://app.vellumtide.com/"));
  ASSERT_EQ(editor.grants.size(), 1u);
  EXPECT_EQ(std::get<RemoteOrigin>(editor.grants[0].origin).pattern.text(), "https://app.vellumtide.com/*");
  AccessDecision dev = authority().decide("get_status", "main", "main", CallingPage::remote("http://x.localhost:4200/"));
  ASSERT_EQ(dev.grants.size(), 1u);
  EXPECT_EQ(std::get<RemoteOrigin>(dev.grants[0].origin).pattern.text(), kDevelopmentOriginPattern);
}

TEST(AccessAuthority, TheOpenerOpensOnlyMailTelephoneAndWebURLs) {
  struct Case {
    std::string_view url;
    bool with_app, allowed;
  } cases[] = {
      {"https://example.com/a?b#c", false, true},
      {"http://example.com/", false, true},
      {"mailto:someone@example.com", false, true},
      {"tel:+15550100", false, true},
      {"https://example.com/", true, false},
      {"file:///x", false, false},
      {"ftp://x", false, false},
      {"HTTPS://x", false, false},
      {"javascript:alert(1)", false, false},
      {" https://x", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    OpenerVerdict v = authority().opener_url_allowed(c.url, c.with_app);
    EXPECT_EQ(v.allowed, c.allowed);
    EXPECT_EQ(v.refusal, c.allowed ? "" : "Not allowed to open url " + std::string(c.url));
  }
}

TEST(AccessAuthority, ALongURLIsDecidedInLinearTime) {
  // One mebibyte of path on an allowed scheme, then the same length on a refused one, so that
  // length alone changes neither verdict.
  std::string huge = "https://example.com/" + std::string(1 << 20, 'a');
  EXPECT_TRUE(authority().opener_url_allowed(huge, false).allowed);
  EXPECT_FALSE(authority().opener_url_allowed("file:///" + std::string(1 << 20, '/'), false).allowed);
  double growth = testing::growth_of(
      [](std::size_t n) {
        // Building the string is itself linear in n, so it can't push the growth past the bound.
        // The asterisks put the patterns' own wildcard character into the input, where it has to
        // count as plain text.
        std::string url = "ftp://" + std::string(n, '*');
        (void)authority().opener_url_allowed(url, false);
        (void)authority().decide("get_status", "main", "main", CallingPage::remote("https://x.example/" + url));
      },
      1 << 16);
  EXPECT_LT(growth, testing::kLinearGrowth);
}

}  // namespace
}  // namespace vellumtide::tray
