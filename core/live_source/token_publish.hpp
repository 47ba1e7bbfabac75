#pragma once
// The backend side of the CI publish, authorised by a workspace API token
// that travels inside each argument object (the client holds no session):
// find the design system's row by slug or create it, refuse a framework
// that differs from the row's, mirror the manifest or upload and publish a
// changed bundle. Runs on the caller's task, one request at a time; nothing
// is retried.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/backend/convex_client.hpp"
#include "core/importer/diagnostics/bundle_artifacts.hpp"
#include "core/live_source/publish.hpp"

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

// What the token publish says about a built bundle besides its files.
struct TokenRelease {
  std::string token;
  TokenRow row;
  std::string js_hash;
  std::optional<std::string> css_hash;
  std::uint64_t js_bytes = 0;
  std::optional<std::uint64_t> css_bytes;
  std::vector<std::string> bundle_exports;
  bool has_frame = false;
  std::string yaml;           // the row YAML
  std::string manifest_text;  // the manifest file's whole text
  std::filesystem::path manifest_path;
  std::vector<PublishWarning> warnings;
  std::chrono::steady_clock::time_point started;
};

// An unchanged bundle (the row's two published hashes equal the built ones)
// only updates the row's manifest: NoChange. Otherwise the files are
// uploaded (two URLs, or one per file of a code-split bundle) and published:
// Published. Uploads stay in storage when a later step fails. Throws
// CiPublishError: Build for a code-split bundle over the upload limits,
// Publish for every backend failure, under the failing step's context line.
boost::asio::awaitable<PublishOutcome> publish_built_bundle(const convex_client::ConvexHttpClient& client,
                                                            TokenRelease release,
                                                            importer::bundler::BundleArtifacts artifacts);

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
