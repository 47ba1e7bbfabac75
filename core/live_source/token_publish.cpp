/*
 * Publishes a built bundle to the backend under a token. resolve_or_bootstrap_row finds the design
 * system's row, or creates it, and checks its framework; the caller hands that row to
 * publish_built_bundle inside a TokenRelease. That function sends only the manifest when the
 * bundle is unchanged, and otherwise uploads the files first and then publishes a manifest naming
 * their storage ids. Failed backend steps are reported as CiPublishError, whose kind tells a
 * backend failure from a bad build or a framework mismatch.
 */
#include "core/live_source/token_publish.hpp"

#include <algorithm>
#include <system_error>

#include "core/backend/build_records.hpp"
#include "core/base/error.hpp"
#include "core/base/text.hpp"
#include "core/live_source/bundle_upload.hpp"
#include "core/live_source/publish.hpp"
#include "core/runtime/task_group.hpp"

namespace vellumtide::publish {
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace bundle_upload = live_source::bundle_upload;
using bundle_upload::BundleArtifacts;
using bundle_upload::BundleAssetUpload;
using bundle_upload::UploadCredential;
using convex_client::ResolvedDesignSystemForToken;

namespace {

// An empty result makes the caller create the row, so a failed call must not end as one: it leaves
// as a throw.
asio::awaitable<std::optional<ResolvedDesignSystemForToken>> resolve_row(
    const convex_client::ConvexHttpClient& client, const std::string& token, const std::string& slug) {
  std::optional<ResolvedDesignSystemForToken> row;
  std::exception_ptr failure;
  try {
    row = co_await client.resolve_design_system_for_token(token, slug);
  } catch (...) {
    failure = std::current_exception();
  }
  // The failure goes in as it is, without the context line that throw_publish_if_failed adds.
  if (failure)
    throw CiPublishError(ci_error::Publish{failure});
  co_return row;
}

// A backend step's failure as a Publish failure under the step's context
// line; a cancellation passes through.
void throw_publish_if_failed(const std::exception_ptr& failure, std::string context_line) {
  // Null is the success case, so callers pass their failure slot without a test of their own.
  if (!failure)
    return;
  // Asked before the wrapping: inside a Publish failure, a cancellation would be reported as a
  // failed publish.
  if (runtime::is_cancellation(failure))
    std::rethrow_exception(failure);
  throw CiPublishError(ci_error::Publish{std::make_exception_ptr(Error(std::move(context_line), failure))});
}

// What either upload path hands to the publish call. A single-file upload leaves `assets` and
// `content_hash` absent, and the presence of `assets` later decides whether an entry path is sent.
struct TokenUploads {
  std::string js_storage_id;
  std::optional<std::string> css_storage_id;
  std::optional<std::vector<BundleAssetUpload>> assets;  // code-split bundles only
  std::optional<std::string> content_hash;
};

// Only a SingleFileUploadError becomes a Publish failure here; other exceptions leave unchanged.
// `artifacts` is the caller's object and has to outlive the awaited upload.
asio::awaitable<TokenUploads> upload_single_file(const convex_client::ConvexHttpClient& client,
                                                 const std::string& token, BundleArtifacts& artifacts) {
  const UploadCredential credential = UploadCredential::token(token);
  try {
    bundle_upload::SingleFileUploads files = co_await bundle_upload::upload_single_file(client, credential, artifacts);
    co_return TokenUploads{.js_storage_id = std::move(files.js_storage_id),
                           .css_storage_id = std::move(files.css_storage_id)};
  } catch (const bundle_upload::SingleFileUploadError&) {
    // Its own line is the step's: "PUT bundle.css: upload failed: …".
    throw CiPublishError(ci_error::Publish{std::current_exception()});
  }
}

asio::awaitable<TokenUploads> upload_code_split(const convex_client::ConvexHttpClient& client,
                                                const std::string& token, BundleArtifacts& artifacts) {
  // Checked before the first upload, so a bundle over the limits fails with nothing stored. It is
  // reported as a Build failure because the bundle is the cause, not the backend.
  try {
    bundle_upload::check_multi_asset_limits(artifacts.assets);
  } catch (const importer::ImportError&) {
    throw CiPublishError(ci_error::Build{std::current_exception()});
  }
  TokenUploads uploads;
  // Has to come before the upload, which moves the assets out of `artifacts`; a later hash would
  // be taken of whatever the move left.
  uploads.content_hash = artifacts.content_hash();
  std::exception_ptr failure;
  std::vector<BundleAssetUpload> uploaded;
  try {
    uploaded = co_await bundle_upload::upload_bundle_assets_via_token(client, token, std::move(artifacts.assets));
  } catch (...) {
    failure = std::current_exception();
  }
  throw_publish_if_failed(failure, "uploadBundleAssetsViaToken");

  // The pointer leads into `uploaded`, so the storage ids are copied out before the vector itself
  // is moved into the result. A missing entry stops the publish, while missing CSS only leaves its
  // id absent.
  const BundleAssetUpload* entry = bundle_upload::find_upload(uploaded, bundle_upload::kEntryPath);
  if (entry == nullptr)  // the uploads stay: nothing is deleted here
    throw CiPublishError(
        ci_error::Publish{std::make_exception_ptr(Error("code-split build produced no bundle.js entry"))});
  uploads.js_storage_id = entry->storage_id;
  if (const BundleAssetUpload* css = bundle_upload::find_upload(uploaded, bundle_upload::kCssPath))
    uploads.css_storage_id = css->storage_id;
  uploads.assets = std::move(uploaded);
  co_return uploads;
}

// Compares the exact text: a row holding "react" refuses a build for "vue". Both callers run it
// before a row is handed out, hence before any upload.
void check_framework(const ResolvedDesignSystemForToken& row, const std::string& slug, const std::string& framework) {
  if (row.framework != framework)
    throw CiPublishError(ci_error::FrameworkMismatch{slug, row.framework, framework});
}

}  // namespace

// Returns the row with a flag telling whether this call created it. The strings are taken by value
// so that the coroutine's own frame holds them across its suspensions.
asio::awaitable<TokenRow> resolve_or_bootstrap_row(const convex_client::ConvexHttpClient& client, std::string token,
                                                   std::string slug, std::string framework, std::string row_yaml,
                                                   std::string manifest_text, std::optional<std::string> name) {
  if (auto row = co_await resolve_row(client, token, slug)) {
    check_framework(*row, slug, framework);
    co_return TokenRow{std::move(*row), false};
  }
  std::exception_ptr failure;
  try {
    // token, slug and framework are copied because the second look-up and the check below still
    // need them; the other arguments are used up here.
    co_await bootstrap_design_system_for_token(client, token, slug, std::move(row_yaml), framework,
                                               std::move(manifest_text), std::move(name));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure)
    throw CiPublishError(ci_error::Publish{failure});
  // Bootstrapping returns nothing, so the row, with the id and hashes a publish needs, has to be
  // looked up again.
  auto row = co_await resolve_row(client, token, slug);
  if (!row)
    throw CiPublishError(ci_error::Publish{
        std::make_exception_ptr(Error("design system row disappeared between bootstrap and resolve"))});
  // The second answer is judged like the first, not assumed to carry the framework just sent.
  check_framework(*row, slug, framework);
  co_return TokenRow{std::move(*row), true};
}

asio::awaitable<PublishOutcome> publish_built_bundle(const convex_client::ConvexHttpClient& client,
                                                     TokenRelease release, BundleArtifacts artifacts) {
  // Refers into `release`, which therefore has to stay in place while its other members are moved
  // out one by one. What is needed later, such as the token and js_hash, is copied until its last
  // use.
  const ResolvedDesignSystemForToken& row = release.row.row;
  std::exception_ptr failure;
  if (bundle_upload::is_unchanged(row.published_js_hash, row.published_css_hash, release.js_hash,
                                  release.css_hash)) {
    // The manifest is sent although the bundle is the same, since its text can change without
    // changing the built files. Nothing is uploaded on this path.
    try {
      co_await update_manifest_via_token(client, release.token, row.design_system_id, std::move(release.yaml),
                                         std::move(release.bundle_exports), release.has_frame,
                                         std::move(release.manifest_text), manifest_rel_path(release.manifest_path));
    } catch (...) {
      failure = std::current_exception();
    }
    throw_publish_if_failed(failure, "updateManifestViaToken");
    co_return NoChange{row.design_system_id, release.js_hash, elapsed_ms(release.started),
                       std::move(release.warnings), release.row.bootstrapped};
  }

  // Not a conditional expression: g++ 12 mishandles co_await in its arms.
  TokenUploads uploads;
  if (artifacts.is_multi_asset())
    uploads = co_await upload_code_split(client, release.token, artifacts);
  else
    uploads = co_await upload_single_file(client, release.token, artifacts);
  // Built after the uploads because it carries their storage ids. The two hashes are copied, since
  // the outcome returned below reports them as well.
  convex_client::LiveManifestPublish publish{.token = release.token,
                                             .design_system_id = row.design_system_id,
                                             .yaml = std::move(release.yaml),
                                             .bundle_exports = std::move(release.bundle_exports),
                                             .bundle_storage_id = std::move(uploads.js_storage_id),
                                             .js_hash = release.js_hash,
                                             .has_frame = release.has_frame,
                                             .bundle_css_storage_id = std::move(uploads.css_storage_id),
                                             .css_hash = release.css_hash,
                                             .manifest_yaml = std::move(release.manifest_text),
                                             .bundle_assets = std::move(uploads.assets),
                                             .bundle_entry_path = std::nullopt,
                                             .bundle_content_hash = std::move(uploads.content_hash)};
  // Goes together with the asset list: a single-file publish sends neither, and its script is
  // named by bundle_storage_id alone.
  if (publish.bundle_assets)
    publish.bundle_entry_path = std::string(bundle_upload::kEntryPath);
  // Comes after the uploads, so the manifest names files that are already stored; a failure here
  // does not remove them.
  try {
    co_await client.publish_live_manifest_via_token(std::move(publish));
  } catch (...) {
    failure = std::current_exception();
  }
  throw_publish_if_failed(failure, "publishLiveManifestViaToken");
  // The duration is measured at this point, so it covers the uploads and the publish call as well
  // as what came before them since release.started.
  co_return Published{.design_system_id = row.design_system_id,
                      .js_hash = std::move(release.js_hash),
                      .css_hash = std::move(release.css_hash),
                      .js_bytes = release.js_bytes,
                      .css_bytes = release.css_bytes,
                      .duration_ms = elapsed_ms(release.started),
                      .warnings = std::move(release.warnings),
                      .bootstrapped = release.row.bootstrapped};
}

asio::awaitable<void> bootstrap_design_system_for_token(const convex_client::ConvexHttpClient& client,
                                                        std::string token, std::string slug, std::string yaml,
                                                        std::string framework, std::string manifest_text,
                                                        std::optional<std::string> name) {
  json::Json args = {{"token", std::move(token)},
                     {"slug", std::move(slug)},
                     {"yaml", std::move(yaml)},
                     {"framework", std::move(framework)},
                     {"manifestYaml", std::move(manifest_text)}};
  // An absent name leaves the key out altogether instead of sending null.
  if (name)
    args["name"] = std::move(*name);
  // The mutation's answer is dropped; resolve_or_bootstrap_row reads the row for itself
  // afterwards.
  co_await client.mutation("designSystems:bootstrapDesignSystemForToken", std::move(args));
}

asio::awaitable<void> update_manifest_via_token(const convex_client::ConvexHttpClient& client, std::string token,
                                                std::string design_system_id, std::string yaml,
                                                std::vector<std::string> bundle_exports, bool has_frame,
                                                std::string manifest_text, std::optional<std::string> manifest_path) {
  json::Json args = {{"token", std::move(token)},
                     {"designSystemId", std::move(design_system_id)},
                     {"yaml", std::move(yaml)},
                     {"bundleExports", std::move(bundle_exports)},
                     {"hasFrame", has_frame},
                     {"manifestYaml", std::move(manifest_text)}};
  // Absent when the manifest does not lie below the current directory or that directory cannot be
  // read; the update then goes out without the key.
  if (manifest_path)
    args["manifestPath"] = std::move(*manifest_path);
  co_await client.mutation("designSystems:updateManifestViaToken", std::move(args));
}

// Compares component by component, as text, resolving no links. With cwd /w/app, the path
// "ui/a.yaml" becomes /w/app/ui/a.yaml, the parts "/", "w" and "app" match, and "ui/a.yaml" is the
// result. /w/application/a.yaml gives nothing, because "application" is not "app", though a plain
// string prefix would match.
std::optional<std::string> manifest_rel_path(const fs::path& path, const fs::path& cwd) {
  if (cwd.empty())
    return std::nullopt;
  const std::string& native = path.native();
  fs::path absolute = !native.empty() && native.front() == '/' ? path : cwd / path;
  auto it = absolute.begin();
  for (const fs::path& part : cwd) {
    if (part.empty())
      continue;  // a trailing separator
    if (it == absolute.end() || *it != part)
      return std::nullopt;
    ++it;
  }
  fs::path rest;
  for (; it != absolute.end(); ++it)
    rest /= *it;
  // The value goes into JSON, which has to be UTF-8, while a file name may hold other bytes.
  std::string shown = text::from_utf8_lossy(rest.native());
  std::replace(shown.begin(), shown.end(), '\\', '/');
  // Empty means the path was the directory itself. As ".." is not resolved, "../a.yaml" passes the
  // loop above and leaves a rest starting with "..", which is turned away here.
  if (shown.empty() || shown.rfind("..", 0) == 0)
    return std::nullopt;
  return shown;
}

// An unreadable current directory gives no path instead of an error, so the update can go on
// without it.
std::optional<std::string> manifest_rel_path(const fs::path& path) {
  std::error_code error;
  fs::path cwd = fs::current_path(error);
  if (error)
    return std::nullopt;
  return manifest_rel_path(path, cwd);
}

}  // namespace vellumtide::publish
