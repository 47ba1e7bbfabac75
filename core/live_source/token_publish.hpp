#pragma once
// The backend side of the CI publish, authorised by a workspace API token
// that travels inside each argument object (the client holds no session):
// find the design system's row by slug or create it, refuse a framework
// that differs from the row's, and mirror the manifest. Runs on the
// caller's task, one request at a time; nothing is retried.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/backend/convex_client.hpp"

namespace vellumtide::publish {

struct TokenRow {
  convex_client::ResolvedDesignSystemForToken row;
  bool bootstrapped = false;  // created by this run
};

// Resolves the slug in the token's workspace; an unknown slug is created
// once ("designSystems:bootstrapDesignSystemForToken") and resolved again.
// Throws CiPublishError: FrameworkMismatch, or Publish with the client's
// error unchanged.
boost::asio::awaitable<TokenRow> resolve_or_bootstrap_row(const convex_client::ConvexHttpClient& client,
                                                          std::string token, std::string slug, std::string framework,
                                                          std::string row_yaml, std::string manifest_text,
                                                          std::optional<std::string> name);

// "designSystems:bootstrapDesignSystemForToken"; the reply is not read.
boost::asio::awaitable<void> bootstrap_design_system_for_token(const convex_client::ConvexHttpClient& client,
                                                               std::string token, std::string slug, std::string yaml,
                                                               std::string framework, std::string manifest_text,
                                                               std::optional<std::string> name);

// "designSystems:updateManifestViaToken"; `manifestPath` only when given.
boost::asio::awaitable<void> update_manifest_via_token(const convex_client::ConvexHttpClient& client,
                                                       std::string token, std::string design_system_id,
                                                       std::string yaml, std::vector<std::string> bundle_exports,
                                                       bool has_frame, std::string manifest_text,
                                                       std::optional<std::string> manifest_path);

// `path` relative to `cwd` as "/"-separated text; none when it lies outside
// `cwd`, is `cwd` itself or the working folder is unknown. Lexical: ".."
// and links are not resolved. The one-argument form uses the process's
// working folder.
std::optional<std::string> manifest_rel_path(const std::filesystem::path& path, const std::filesystem::path& cwd);
std::optional<std::string> manifest_rel_path(const std::filesystem::path& path);

}  // namespace vellumtide::publish
