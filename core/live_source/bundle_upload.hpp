#pragma once
// How a built bundle reaches the backend's storage and the design system's
// row, shared by the live build (a signed-in workspace engine) and the CI
// publish (a workspace API token): signed upload URLs, the single-file and
// the code-split uploads, and the live build's publish with its failure
// details and the deletion of uploads a later step left behind. Everything
// runs on the caller's task, one request at a time; nothing is retried.
//
// Signed upload URLs and the API token are secrets: no error text or log
// line written here carries one.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/backend/convex_records.hpp"
#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/importer/bundle_artifacts.hpp"
#include "core/live_source/build_loop.hpp"
#include "core/manifest/manifest.hpp"

namespace vellumtide::convex_client {
class ConvexHttpClient;
}

namespace vellumtide::live_source::bundle_upload {

using convex_client::BundleAssetUpload;
using convex_client::BundleUploadUrls;
using importer::bundler::BundleArtifacts;
using importer::bundler::BundleAsset;

inline constexpr std::string_view kJsContentType = "application/javascript";
inline constexpr std::string_view kCssContentType = "text/css";
inline constexpr std::string_view kEntryPath = "bundle.js";
inline constexpr std::string_view kCssPath = "bundle.css";

// Who asks for upload URLs: a workspace engine's session, where URLs are per
// workspace, or a workspace API token that travels in the arguments.
class UploadCredential {
 public:
  static UploadCredential workspace(std::string workspace_id);
  static UploadCredential token(std::string token);

  // "designSystems:{name}", with "ViaToken" appended for a token.
  std::string function_path(std::string_view name) const;
  // The function name as the failure texts show it: `name` or "{name}ViaToken".
  std::string function_name(std::string_view name) const;
  // {"workspaceId": id} or {"token": token}.
  json::Json arguments() const;

 private:
  UploadCredential(bool is_token, std::string value) : is_token_(is_token), value_(std::move(value)) {}
  bool is_token_;
  std::string value_;
};

// "generateBundleUploadUrls[ViaToken]": the `js` and `css` URLs. A reply of
// another shape fails with "parsing {function name} response".
boost::asio::awaitable<BundleUploadUrls> generate_bundle_upload_urls(const convex_client::ConvexHttpClient& client,
                                                                     const UploadCredential& credential);

// The single-file way: both URLs, then `bundle.js`, then `bundle.css` when
// the bundle has CSS (otherwise the css URL goes unused). The bytes are moved
// out of `artifacts`.
struct SingleFileUploads {
  std::string js_storage_id;
  std::optional<std::string> css_storage_id;
};
boost::asio::awaitable<SingleFileUploads> upload_single_file(const convex_client::ConvexHttpClient& client,
                                                             const UploadCredential& credential,
                                                             BundleArtifacts& artifacts);

// A failed step of `upload_single_file`. Its own message is the step's
// context line: "generateBundleUploadUrls[ViaToken]", "PUT bundle.js" or
// "PUT bundle.css"; the cause is the failure. `uploaded` holds the storage
// ids stored before the failure (the JS upload, when the CSS one failed).
class SingleFileUploadError : public Error {
 public:
  enum class Step { Urls, Js, Css };

  SingleFileUploadError(Step step, std::string context_line, std::vector<std::string> uploaded,
                        std::exception_ptr cause)
      : Error(std::move(context_line), std::move(cause)), step_(step), uploaded_(std::move(uploaded)) {}

  Step step() const noexcept { return step_; }
  const std::vector<std::string>& uploaded() const noexcept { return uploaded_; }

 private:
  Step step_;
  std::vector<std::string> uploaded_;
};

// Uploads each file to the URL at the same position, in order, moving its
// bytes out; the first failure stops the loop with "PUT bundle asset {path}".
boost::asio::awaitable<std::vector<BundleAssetUpload>> put_all_assets(const convex_client::ConvexHttpClient& client,
                                                                      std::vector<std::string> urls,
                                                                      std::vector<BundleAsset> assets);

// "generateBundleAssetUploadUrls[ViaToken]" with `count`, then
// `put_all_assets`. An unreadable reply fails with "parsing {function name}
// response"; a URL count other than the file count with "expected {} asset
// upload urls, server returned {}". Earlier uploads stay when one fails.
boost::asio::awaitable<std::vector<BundleAssetUpload>> upload_bundle_assets(
    const convex_client::ConvexHttpClient& client, const UploadCredential& credential,
    std::vector<BundleAsset> assets);
inline boost::asio::awaitable<std::vector<BundleAssetUpload>> upload_bundle_assets_via_token(
    const convex_client::ConvexHttpClient& client, std::string token, std::vector<BundleAsset> assets) {
  UploadCredential credential = UploadCredential::token(std::move(token));
  co_return co_await upload_bundle_assets(client, credential, std::move(assets));
}

// The upload limits of a code-split bundle: the total size of its files,
// then their number. Throws importer::ImportError.
void check_multi_asset_limits(const std::vector<BundleAsset>& assets);

// The first upload whose path is exactly `path`.
const BundleAssetUpload* find_upload(const std::vector<BundleAssetUpload>& uploads, std::string_view path);

// The storage ids of the uploads, in upload order.
std::vector<std::string> storage_ids(const std::vector<BundleAssetUpload>& uploads);

// Whether the built bundle is the published one: the JS hashes are equal
// (none published is always a change) and so are the CSS hashes, where none
// equals only none.
bool is_unchanged(const std::optional<std::string>& published_js_hash,
                  const std::optional<std::string>& published_css_hash, const std::string& js_hash,
                  const std::optional<std::string>& css_hash);

// What both publishers read off a built bundle: the SHA-256 of `bundle.js`
// and of `bundle.css` (none without CSS) as 64 lower-case hex digits, and the
// names `bundle.js` exports (none when it is not valid UTF-8).
struct BundleFacts {
  std::string js_hash;
  std::optional<std::string> css_hash;
  std::uint64_t js_bytes = 0;
  std::optional<std::uint64_t> css_bytes;
  std::vector<std::string> exports;
};
BundleFacts bundle_facts(const BundleArtifacts& artifacts);

// `scan_manifest_aware_warnings` of the built bundle with what the manifest
// says about its scope, fonts and stylesheets.
std::vector<importer::BuildWarning> manifest_aware_warnings(const manifest::Manifest& manifest,
                                                            const manifest::ManifestBundleInputs& inputs,
                                                            const std::filesystem::path& manifest_dir,
                                                            const BundleArtifacts& artifacts,
                                                            const std::vector<std::string>& exports);

// ---- The live build's publish ----

// What "designSystems:publishLiveBundle" and "designSystems:pushLiveManifest"
// say about the bundle besides its files.
struct LiveRelease {
  std::string workspace_id;  // upload URLs and deletions are per workspace
  std::string slug;          // for the log line
  std::string design_system_id;
  std::string js_hash;
  std::optional<std::string> css_hash;  // none without CSS
  std::vector<std::string> bundle_exports;
  bool has_frame = false;
  std::string yaml;           // the manifest without its build-only blocks
  std::string manifest_yaml;  // the manifest file's whole text
};

// A failed upload or publish of a live build: the details for the build's
// status report, and the error the build returns. `error()` is an
// importer::ImportError for a Build failure; for a Publish failure its own
// message is the step's context line ("PUT bundle.css") over the cause.
class LiveUploadError : public Error {
 public:
  enum class Kind { Publish, Build };

  LiveUploadError(Kind kind, build_loop::BuildFailure details, std::exception_ptr error);

  Kind kind() const noexcept { return kind_; }
  const build_loop::BuildFailure& details() const noexcept { return details_; }
  const std::exception_ptr& error() const noexcept { return error_; }

 private:
  Kind kind_;
  build_loop::BuildFailure details_;
  std::exception_ptr error_;
};

// Uploads the bundle (two URLs, or one per file of a code-split bundle) and
// publishes it on the row. Deletes this build's uploads where the CSS upload,
// a missing entry or the publish fails; files of a failed code-split upload
// stay. Throws LiveUploadError (cancellation passes through unchanged).
boost::asio::awaitable<void> upload_and_publish_live_bundle(const convex_client::ConvexHttpClient& client,
                                                            LiveRelease release, BundleArtifacts artifacts);

// "designSystems:publishLiveBundle". The code-split keys only with `assets`.
struct LiveBundleFiles {
  std::string js_storage_id;
  std::optional<std::string> css_storage_id;
  std::optional<std::vector<BundleAssetUpload>> assets;  // code-split bundles only
  std::optional<std::string> content_hash;
};
boost::asio::awaitable<void> publish_live_bundle(const convex_client::ConvexHttpClient& client,
                                                 const LiveRelease& release, LiveBundleFiles files);

// "designSystems:pushLiveManifest": the row's manifest mirrored for an
// unchanged bundle. `manifest_path` is the repository record's, as written.
boost::asio::awaitable<void> push_live_manifest(const convex_client::ConvexHttpClient& client,
                                                const LiveRelease& release, std::string manifest_path);

}  // namespace vellumtide::live_source::bundle_upload
