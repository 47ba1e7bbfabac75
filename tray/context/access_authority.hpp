#pragma once
// The access authority: decides, before any command of a page runs, whether
// the calling page may run it, and tells a facility which scope values hold
// while it runs an admitted call.
//
// The decision is only as good as the origin it is given: the shell reads
// the page's URL natively from the view when the call is handled (never a
// value the page sends), calls a page local only when it is served from the
// app's own scheme, and keeps the bridge out of every frame but the top one.
//
// Thread safety: every member may be called from any thread. One mutex
// guards the lookups and the scope cache; it is held for the lookup alone,
// never while a command runs or a URL is matched.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tray/context/access_manifest.hpp"
#include "tray/context/access_table.hpp"

namespace vellumtide::tray {

// The calling page as the shell sees it.
struct CallingPage {
  static CallingPage local() { return {true, {}}; }
  static CallingPage remote(std::string url) { return {false, std::move(url)}; }

  bool is_local = false;
  std::string url;  // the page's current URL, for a remote page
};

// Admitted with the fitting grants (in row order), or refused with the text
// the page's call fails with.
struct AccessDecision {
  std::vector<CommandGrant> grants;
  std::string refusal;

  bool admitted() const { return !grants.empty(); }
};

// Whether the opener may open a URL for a page; the refusal text otherwise.
struct OpenerVerdict {
  bool allowed = false;
  std::string refusal;
};

class AccessAuthority {
 public:
  // Takes both over whole; nothing is validated or copied row by row.
  AccessAuthority(ManifestMap manifests, AccessTable table);
  ~AccessAuthority();
  AccessAuthority(AccessAuthority&&) noexcept;
  AccessAuthority& operator=(AccessAuthority&&) noexcept;

  // `key` as the page sent it; the two labels of the window and webview
  // that host the page.
  AccessDecision decide(std::string_view key, std::string_view window, std::string_view webview,
                        const CallingPage& page) const;

  // For an admitted "plugin:opener|open_url": the URL text against the
  // opener's scope (the command scopes of `grants`, then the global scope
  // "opener"); a call naming an application to open with fits no entry.
  OpenerVerdict opener_url_allowed(std::string_view url, bool with_app,
                                   const std::vector<CommandGrant>& grants = {}) const;

  // Read access for the shell and tests. The data never changes after
  // construction, so the references stay valid for the authority's life.
  const ManifestMap& manifests() const;
  const AccessTable& table() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "Command {key} not allowed by ACL".
std::string refusal_text(std::string_view key);

}  // namespace vellumtide::tray
