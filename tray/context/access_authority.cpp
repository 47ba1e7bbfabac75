/*
 * Decides whether a page may run a command, then whether the opener may open a given URL for it.
 * `decide` collects the grants of the command's row that fit the page's origin and its window or
 * webview; those grants are then handed to `opener_url_allowed`, which gathers their scopes plus
 * the global one and matches the URL. Scopes are compiled into glob matchers on first use and kept
 * in a cache that both const lookups guard with one mutex.
 */
#include "tray/context/access_authority.hpp"

#include <map>
#include <optional>

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/serve/glob.hpp"

namespace vellumtide::tray {
namespace {

// One "url" scope value of the opener, compiled.
struct UrlEntry {
  std::shared_ptr<const glob::Matcher> pattern;
};

struct UrlEntries {
  std::vector<UrlEntry> allowed;
  std::vector<UrlEntry> denied;
};

std::vector<UrlEntry> to_url_entries(const std::vector<ScopeValue>& values) {
  std::vector<UrlEntry> entries;
  for (const ScopeValue& value : values) {
    // A value without a "url" text is no URL entry: it allows nothing.
    if (!value.is_object() || !value.contains("url") || !value["url"].is_string())
      continue;
    entries.push_back({std::make_shared<glob::Matcher>(value["url"].get<std::string>(), glob::Dialect::Search)});
  }
  return entries;
}

// One fitting label is enough, webview or window, so a grant for a window covers every webview in
// it. A grant with neither kind of pattern fits nowhere.
bool fits_place(const CommandGrant& grant, std::string_view window, std::string_view webview) {
  for (const LabelPattern& p : grant.webview_patterns) {
    if (p.matches(webview))
      return true;
  }
  for (const LabelPattern& p : grant.window_patterns) {
    if (p.matches(window))
      return true;
  }
  return false;
}

// The two kinds of origin never cross: a local grant does not fit a remote page, nor a remote
// grant a local one, whatever its URL.
bool fits_origin(const CommandGrant& grant, const CallingPage& page) {
  if (std::holds_alternative<LocalOrigin>(grant.origin))
    return page.is_local;
  return !page.is_local && std::get<RemoteOrigin>(grant.origin).pattern.matches(page.url);
}

bool any_match(const std::vector<UrlEntry>& entries, std::string_view url) {
  for (const UrlEntry& e : entries) {
    if (e.pattern->matches(url))
      return true;
  }
  return false;
}

}  // namespace

struct AccessAuthority::Impl {
  ManifestMap manifests;
  AccessTable table;
  // Mutable, like the two caches, because const members lock it and fill them.
  mutable std::mutex mutex;
  // The opener's global scope converted into URL entries on first use.
  mutable std::optional<std::shared_ptr<const UrlEntries>> opener_global;
  // Per command scope key (none in this table), filled on first use.
  mutable std::map<std::uint64_t, std::shared_ptr<const UrlEntries>> opener_command;

  // The caller must hold `mutex`. Locking it here would deadlock, as `opener_url_allowed` already
  // holds it and it is not recursive. A table without an "opener" scope caches an empty set, which
  // allows and denies nothing.
  std::shared_ptr<const UrlEntries> global_urls() const {
    if (!opener_global) {
      auto entries = std::make_shared<UrlEntries>();
      if (auto it = table.global_scopes.find("opener"); it != table.global_scopes.end()) {
        entries->allowed = to_url_entries(it->second.allowed);
        entries->denied = to_url_entries(it->second.denied);
      }
      opener_global = std::move(entries);
    }
    return *opener_global;
  }

  // Also needs `mutex` held. A key without a scope in the table gets an empty set, cached like the
  // others. The shared pointer lets the caller keep the entries after unlocking.
  std::shared_ptr<const UrlEntries> command_urls(std::uint64_t key) const {
    auto [it, inserted] = opener_command.try_emplace(key);
    if (inserted) {
      auto entries = std::make_shared<UrlEntries>();
      if (auto scope = table.command_scopes.find(key); scope != table.command_scopes.end()) {
        entries->allowed = to_url_entries(scope->second.allowed);
        entries->denied = to_url_entries(scope->second.denied);
      }
      it->second = std::move(entries);
    }
    return it->second;
  }
};

std::string refusal_text(std::string_view key) { return fmt::format("Command {} not allowed by ACL", key); }

AccessAuthority::AccessAuthority(ManifestMap manifests, AccessTable table)
    : impl_(std::make_unique<Impl>()) {
  impl_->manifests = std::move(manifests);
  impl_->table = std::move(table);
}

// Defaulted here rather than in the header because destroying the `unique_ptr` needs the complete
// `Impl`. A moved-from authority holds no `Impl`, so its other members must not be called.
AccessAuthority::~AccessAuthority() = default;
AccessAuthority::AccessAuthority(AccessAuthority&&) noexcept = default;
AccessAuthority& AccessAuthority::operator=(AccessAuthority&&) noexcept = default;

const ManifestMap& AccessAuthority::manifests() const { return impl_->manifests; }
const AccessTable& AccessAuthority::table() const { return impl_->table; }

AccessDecision AccessAuthority::decide(std::string_view key, std::string_view window, std::string_view webview,
                                       const CallingPage& page) const {
  AccessDecision decision;
  {
    std::lock_guard lock(impl_->mutex);
    const AccessTable& table = impl_->table;
    // A denied command is refused by key alone, before origin or labels are looked at, even if it
    // also has allowing rows.
    if (!table.denied_commands.contains(key)) {
      if (auto row = table.allowed_commands.find(key); row != table.allowed_commands.end()) {
        for (const CommandGrant& grant : row->second) {
          if (fits_origin(grant, page) && fits_place(grant, window, webview))
            decision.grants.push_back(grant);
        }
      }
    }
  }
  // An unknown key, a denied one and one without a fitting grant all end here with the same text.
  if (!decision.admitted())
    decision.refusal = refusal_text(key);
  return decision;
}

OpenerVerdict AccessAuthority::opener_url_allowed(std::string_view url, bool with_app,
                                                  const std::vector<CommandGrant>& grants) const {
  std::vector<std::shared_ptr<const UrlEntries>> scopes;
  {
    std::lock_guard lock(impl_->mutex);
    for (const CommandGrant& grant : grants) {
      if (grant.scope_reference)
        scopes.push_back(impl_->command_urls(*grant.scope_reference));
    }
    scopes.push_back(impl_->global_urls());
  }
  // Matched outside the lock: the entries are immutable, and a long URL
  // must not hold up other pages' decisions.
  bool denied = false, allowed = false;
  // A denial in one scope beats an allowance in another: a URL allowed by a command scope but
  // denied by the global one is refused. So is a URL that no entry matches.
  for (const auto& scope : scopes) {
    denied = denied || any_match(scope->denied, url);
    // No entry names an application, so a call that names one fits none.
    allowed = allowed || (!with_app && any_match(scope->allowed, url));
  }
  if (allowed && !denied)
    return {true, {}};
  return {false, fmt::format("Not allowed to open url {}", url)};
}

}  // namespace vellumtide::tray
