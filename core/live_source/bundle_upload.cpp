/*
 * Carries a built bundle to backend storage and onto the design system's row. The live path starts
 * in `upload_and_publish_live_bundle`, which picks the single-file or the code-split upload,
 * publishes the resulting storage ids, and deletes them again if the publish is rejected. The
 * upload helpers below it take an `UploadCredential`, so the same code serves a workspace session
 * and an API token. Failures are caught into an `exception_ptr` or optional and handled after the
 * handler, because `co_await` is not allowed inside a catch block. Bytes are moved out as they are
 * sent, so hashes and sizes must be read first.
 */
#include "core/live_source/bundle_upload.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/backend/build_records.hpp"
#include "core/backend/convex_client.hpp"
#include "core/base/crypto.hpp"
#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "core/importer/bundle_scans.hpp"
#include "core/importer/uploader.hpp"
#include "core/live_source/scope_detect.hpp"
#include "core/runtime/task_group.hpp"

namespace vellumtide::live_source::bundle_upload {
namespace {

namespace asio = boost::asio;
using build_loop::BuildFailure;
using json::Json;

// Advice for failures while asking for URLs or sending files; `kPublishSuggestion` is for files
// that arrived but whose publish call failed.
constexpr const char* kNetworkSuggestion = "Check your network connection. The next save will retry.";
constexpr const char* kPublishSuggestion =
    "Check the design system isn't oversized or marked read-only. The next save will retry.";

// The logger is fetched on first use, and the static shared pointer keeps it alive, so the
// returned reference stays valid.
logging::Logger& log() {
  static const std::shared_ptr<logging::Logger> logger = logging::get("vellumtide_sync_core::bundle_upload");
  return *logger;
}

// Call this right after a `catch (...)`, before the failure is wrapped or dropped. Cancellation
// arrives as an exception too, and wrapping it would report a stopped task as a failed upload. A
// null pointer, meaning nothing failed, does nothing.
void rethrow_if_cancelled(const std::exception_ptr& failure) {
  if (failure && runtime::is_cancellation(failure))
    std::rethrow_exception(failure);
}

// A Publish failure of a live build: the detail quotes the whole chain; the
// error's own line is the step's context.
LiveUploadError publish_failure(std::string title, std::string_view detail_prefix, const char* suggestion,
                                const std::string& context_line, const std::exception_ptr& cause) {
  // The cause is used twice: flattened into the detail text for the status report, and kept as a
  // nested exception under `context_line` for the error the build returns.
  BuildFailure details{.title = std::move(title),
                       .detail = fmt::format("{}{}", detail_prefix, format_chain(cause)),
                       .suggestion = std::string(suggestion),
                       .log_path = std::nullopt};
  return {LiveUploadError::Kind::Publish, std::move(details), std::make_exception_ptr(Error(context_line, cause))};
}

// Used where the bundle itself is the problem, so the import error's own title, detail and hint
// are shown instead of network or publish advice. The error is stored as an `ImportError`, which
// lets whoever rethrows it catch that type.
LiveUploadError build_failure(const importer::ImportError& error) {
  BuildFailure details{.title = error.title(),
                       .detail = error.detail(),
                       .suggestion = error.hint(),
                       .log_path = error.log_path() ? std::optional(error.log_path()->string()) : std::nullopt};
  return {LiveUploadError::Kind::Build, std::move(details), std::make_exception_ptr(error)};
}

// A failed deletion changes nothing the user is told: the uploads are
// orphaned storage, and the build's own failure is what matters.
asio::awaitable<void> delete_quietly(const convex_client::ConvexHttpClient& client, const std::string& workspace_id,
                                     std::vector<std::string> ids) {
  // Any failure except cancellation ends here without a trace. A cancellation during the deletion
  // does get out, and then replaces the failure the caller was about to report.
  std::exception_ptr failure;
  try {
    co_await client.delete_storage_ids(workspace_id, std::move(ids));
  } catch (...) {
    failure = std::current_exception();
  }
  rethrow_if_cancelled(failure);
}

// The ids are held twice on purpose: `files` is moved into the publish call, while `ids` must
// still be there afterwards for the deletion.
struct Uploaded {
  LiveBundleFiles files;
  std::vector<std::string> ids;  // what to delete when the publish fails, in upload order
};

asio::awaitable<Uploaded> upload_live_single_file(const convex_client::ConvexHttpClient& client,
                                                  const LiveRelease& release, BundleArtifacts& artifacts) {
  const UploadCredential credential = UploadCredential::workspace(release.workspace_id);
  // Keeps a copy of the error past the end of the handler, since the deletion below has to be
  // awaited and the message is built after it.
  std::optional<SingleFileUploadError> failed;
  try {
    SingleFileUploads files = co_await upload_single_file(client, credential, artifacts);
    Uploaded uploaded;
    // Copy the ids before the moves below; in the other order the deletion list would receive
    // moved-from strings.
    uploaded.ids.push_back(files.js_storage_id);
    if (files.css_storage_id)
      uploaded.ids.push_back(*files.css_storage_id);
    uploaded.files.js_storage_id = std::move(files.js_storage_id);
    uploaded.files.css_storage_id = std::move(files.css_storage_id);
    co_return uploaded;
  } catch (const SingleFileUploadError& error) {
    failed = error;
  }
  // The CSS upload failed: the JS upload made a moment before goes too.
  if (!failed->uploaded().empty())
    co_await delete_quietly(client, release.workspace_id, failed->uploaded());
  using Step = SingleFileUploadError::Step;
  // The detail quotes the cause and not the `SingleFileUploadError` itself, because the prefix
  // already names the step. A failed CSS upload, for example, first deletes the one stored JS id,
  // then reads "PUT bundle.css failed: " followed by the cause chain.
  const std::string_view prefix = failed->step() == Step::Urls ? "generateBundleUploadUrls returned an error: "
                                  : failed->step() == Step::Js ? "PUT bundle.js failed: "
                                                               : "PUT bundle.css failed: ";
  BuildFailure details{.title = failed->step() == Step::Urls ? "Bundle upload setup failed" : "Bundle upload failed",
                       .detail = fmt::format("{}{}", prefix, format_chain(failed->cause())),
                       .suggestion = std::string(kNetworkSuggestion),
                       .log_path = std::nullopt};
  throw LiveUploadError(LiveUploadError::Kind::Publish, std::move(details), std::make_exception_ptr(*failed));
}

asio::awaitable<Uploaded> upload_code_split(const convex_client::ConvexHttpClient& client, const LiveRelease& release,
                                            BundleArtifacts& artifacts) {
  try {
    // Runs before the first request, so a bundle over a limit leaves nothing in storage. Throwing
    // inside this handler is fine because nothing is awaited there.
    check_multi_asset_limits(artifacts.assets);
  } catch (const importer::ImportError& error) {
    throw build_failure(error);
  }
  Uploaded uploaded;
  // The hash and the count are taken now because the assets are moved into the upload call below.
  uploaded.files.content_hash = artifacts.content_hash();
  const std::size_t count = artifacts.assets.size();

  const UploadCredential credential = UploadCredential::workspace(release.workspace_id);
  std::exception_ptr failure;
  std::vector<BundleAssetUpload> uploads;
  try {
    uploads = co_await upload_bundle_assets(client, credential, std::move(artifacts.assets));
  } catch (...) {
    failure = std::current_exception();
  }
  rethrow_if_cancelled(failure);
  if (failure)  // files uploaded before the failure stay
    throw publish_failure("Bundle upload failed", "multi-asset upload failed: ", kNetworkSuggestion,
                          "upload_bundle_assets", failure);
  log().info("[ws:{}] multi-asset upload: slug={} assets={}", release.workspace_id, release.slug, count);

  // The ids are copied out here because `uploads` itself is moved into the files at the end. From
  // this point a failure can be cleaned up; a failure inside the upload call returns no ids to
  // delete.
  uploaded.ids = storage_ids(uploads);
  const BundleAssetUpload* entry = find_upload(uploads, kEntryPath);
  // The entry is looked up by its exact path once every file has been stored, so a missing one
  // means deleting all of them. The deletion comes first because the throw ends the function.
  if (entry == nullptr) {
    co_await delete_quietly(client, release.workspace_id, uploaded.ids);
    throw build_failure(
        importer::ImportError("Bundle entry missing", "The code-split build produced no bundle.js entry."));
  }
  uploaded.files.js_storage_id = entry->storage_id;
  // A missing stylesheet is no error, unlike a missing entry: the CSS id just stays empty.
  if (const BundleAssetUpload* css = find_upload(uploads, kCssPath))
    uploaded.files.css_storage_id = css->storage_id;
  uploaded.files.assets = std::move(uploads);
  co_return uploaded;
}

}  // namespace

UploadCredential UploadCredential::workspace(std::string workspace_id) { return {false, std::move(workspace_id)}; }

UploadCredential UploadCredential::token(std::string token) { return {true, std::move(token)}; }

std::string UploadCredential::function_name(std::string_view name) const {
  return is_token_ ? fmt::format("{}ViaToken", name) : std::string(name);
}

// The "designSystems:" prefix is added only here, so that error texts built from `function_name`
// show the bare name.
std::string UploadCredential::function_path(std::string_view name) const {
  return "designSystems:" + function_name(name);
}

// Builds a new object on each call, so a caller may add its own keys, as `upload_bundle_assets`
// does with `count`.
Json UploadCredential::arguments() const {
  return is_token_ ? Json{{"token", value_}} : Json{{"workspaceId", value_}};
}

asio::awaitable<BundleUploadUrls> generate_bundle_upload_urls(const convex_client::ConvexHttpClient& client,
                                                              const UploadCredential& credential) {
  constexpr std::string_view kName = "generateBundleUploadUrls";
  Json reply = co_await client.mutation(credential.function_path(kName), credential.arguments());
  // Only the parsing gets this context line. A failure of the mutation itself leaves unwrapped,
  // and the caller adds its own context.
  co_return context(fmt::format("parsing {} response", credential.function_name(kName)),
                    [&] { return convex_client::read_bundle_upload_urls(reply); });
}

asio::awaitable<SingleFileUploads> upload_single_file(const convex_client::ConvexHttpClient& client,
                                                      const UploadCredential& credential, BundleArtifacts& artifacts) {
  using Step = SingleFileUploadError::Step;
  // One variable serves all three steps: it is still null at the start of each, because a failure
  // in the step before has already thrown.
  std::exception_ptr failure;
  std::optional<BundleUploadUrls> urls;
  try {
    urls = co_await generate_bundle_upload_urls(client, credential);
  } catch (...) {
    failure = std::current_exception();
  }
  rethrow_if_cancelled(failure);
  if (failure)
    throw SingleFileUploadError(Step::Urls, credential.function_name("generateBundleUploadUrls"), {}, failure);

  // `urls` is certain to hold a value from here on, since a failed request left the function
  // above.
  SingleFileUploads uploads;
  try {
    uploads.js_storage_id =
        co_await client.put_to_upload_url(std::move(urls->js), std::string(kJsContentType), std::move(artifacts.js));
  } catch (...) {
    failure = std::current_exception();
  }
  rethrow_if_cancelled(failure);
  if (failure)
    throw SingleFileUploadError(Step::Js, "PUT bundle.js", {}, failure);
  if (!artifacts.css)
    co_return uploads;

  try {
    uploads.css_storage_id = co_await client.put_to_upload_url(std::move(urls->css), std::string(kCssContentType),
                                                               std::move(*artifacts.css));
  } catch (...) {
    failure = std::current_exception();
  }
  rethrow_if_cancelled(failure);
  // The JS id travels inside the error because this function deletes nothing itself; the caller
  // decides, as `upload_live_single_file` does.
  if (failure)
    throw SingleFileUploadError(Step::Css, "PUT bundle.css", {uploads.js_storage_id}, failure);
  co_return uploads;
}

asio::awaitable<std::vector<BundleAssetUpload>> put_all_assets(const convex_client::ConvexHttpClient& client,
                                                               std::vector<std::string> urls,
                                                               std::vector<BundleAsset> assets) {
  std::vector<BundleAssetUpload> uploads;
  uploads.reserve(assets.size());
  // The loop ends with the shorter list: three files and two URLs give two uploads and no error. A
  // caller that needs every file sent must compare the counts first, as `upload_bundle_assets`
  // does.
  for (std::size_t i = 0; i < assets.size() && i < urls.size(); ++i) {
    BundleAsset& asset = assets[i];
    // Read before the bytes are moved into the request below, after which the asset no longer
    // holds them.
    const double size = static_cast<double>(asset.bytes.size());
    std::string storage_id;
    std::exception_ptr failure;
    try {
      // The content type is passed as a copy, unlike the URL and the bytes, because the upload
      // record below still needs it.
      storage_id = co_await client.put_to_upload_url(std::move(urls[i]), asset.content_type, std::move(asset.bytes));
    } catch (...) {
      failure = std::current_exception();
    }
    rethrow_if_cancelled(failure);
    // The message names the file by its path and leaves out the URL, which is a secret. The
    // uploads collected so far are dropped with the throw, so the caller does not learn their ids.
    if (failure)
      throw Error(fmt::format("PUT bundle asset {}", asset.path), failure);
    uploads.push_back({.path = std::move(asset.path),
                       .storage_id = std::move(storage_id),
                       .content_type = std::move(asset.content_type),
                       .size = size});
  }
  co_return uploads;
}

asio::awaitable<std::vector<BundleAssetUpload>> upload_bundle_assets(const convex_client::ConvexHttpClient& client,
                                                                     const UploadCredential& credential,
                                                                     std::vector<BundleAsset> assets) {
  constexpr std::string_view kName = "generateBundleAssetUploadUrls";
  Json args = credential.arguments();
  // With three files and a workspace session the arguments are `workspaceId` and `count` 3.
  args["count"] = assets.size();
  Json reply = co_await client.mutation(credential.function_path(kName), std::move(args));
  std::vector<std::string> urls = context(fmt::format("parsing {} response", credential.function_name(kName)),
                                          [&] { return json::read_array(reply, json::as_secret<std::string>); });
  // URLs and files are paired by position, so a mismatch stops here before any file is sent. Two
  // URLs for three files give "expected 3 asset upload urls, server returned 2".
  if (urls.size() != assets.size())
    throw Error(fmt::format("expected {} asset upload urls, server returned {}", assets.size(), urls.size()));
  co_return co_await put_all_assets(client, std::move(urls), std::move(assets));
}

void check_multi_asset_limits(const std::vector<BundleAsset>& assets) {
  std::uint64_t total = 0;
  for (const BundleAsset& asset : assets)
    total += asset.bytes.size();
  // A bundle over both limits is reported for its size, because that check comes first and throws.
  importer::uploader::check_bundle_total_size(total);
  importer::uploader::check_bundle_asset_count(assets.size());
}

// The result points into `uploads` and is null when no path matches, so it is good only while that
// vector keeps its elements.
const BundleAssetUpload* find_upload(const std::vector<BundleAssetUpload>& uploads, std::string_view path) {
  for (const BundleAssetUpload& upload : uploads) {
    if (upload.path == path)
      return &upload;
  }
  return nullptr;
}

std::vector<std::string> storage_ids(const std::vector<BundleAssetUpload>& uploads) {
  std::vector<std::string> ids;
  ids.reserve(uploads.size());
  for (const BundleAssetUpload& upload : uploads)
    ids.push_back(upload.storage_id);
  return ids;
}

bool is_unchanged(const std::optional<std::string>& published_js_hash,
                  const std::optional<std::string>& published_css_hash, const std::string& js_hash,
                  const std::optional<std::string>& css_hash) {
  // An empty optional never equals a string. If the published JS hash matches but no CSS was
  // published and the build now has some, the result is false and the bundle counts as changed.
  return published_js_hash == js_hash && published_css_hash == css_hash;
}

// Call this before the upload: `upload_single_file` moves `js` and `css` out of the artifacts, and
// the hashes would then describe emptied strings.
BundleFacts bundle_facts(const BundleArtifacts& artifacts) {
  BundleFacts facts{.js_hash = crypto::sha256_hex(artifacts.js), .js_bytes = artifacts.js.size()};
  if (artifacts.css) {
    facts.css_hash = crypto::sha256_hex(*artifacts.css);
    facts.css_bytes = artifacts.css->size();
  }
  // Only the export scan depends on valid text. The hashes and sizes are taken from the raw bytes
  // and are filled in either way.
  if (text::is_valid_utf8(artifacts.js))
    facts.exports = scope_detect::extract_named_exports(artifacts.js);
  return facts;
}

std::vector<importer::BuildWarning> manifest_aware_warnings(const manifest::Manifest& manifest,
                                                            const manifest::ManifestBundleInputs& inputs,
                                                            const std::filesystem::path& manifest_dir,
                                                            const BundleArtifacts& artifacts,
                                                            const std::vector<std::string>& exports) {
  // The CSS goes in as a view onto `artifacts`, not a copy, so `in` must not outlive this call.
  importer::bundler::ManifestScanInputs in{
      .js = artifacts.js,
      .css = artifacts.css ? std::optional<std::string_view>(*artifacts.css) : std::nullopt,
      .manifest_dir = manifest_dir,
      .entry = inputs.entry,
      .entry_source = inputs.entry_source,
      .scope = manifest.scope,
      .scope_namespace = manifest.scope_namespace,
      .exports = exports,
      .font_families = manifest.fonts,
      .has_stylesheets = manifest.has_stylesheets};
  return importer::bundler::scan_manifest_aware_warnings(in);
}

// The same exception serves as the base class's cause and as `error_`. The base is initialised
// first and takes a copy of the pointer, so moving it into the member afterwards is fine.
LiveUploadError::LiveUploadError(Kind kind, build_loop::BuildFailure details, std::exception_ptr error)
    : Error(kind == Kind::Build ? "bundle upload stopped by a limit" : "bundle upload or publish failed", error),
      kind_(kind),
      details_(std::move(details)),
      error_(std::move(error)) {}

// `release` and `artifacts` are taken by value so that the coroutine owns them across its
// suspensions; the helpers it awaits borrow them by reference.
asio::awaitable<void> upload_and_publish_live_bundle(const convex_client::ConvexHttpClient& client,
                                                     LiveRelease release, BundleArtifacts artifacts) {
  // Not a conditional expression: g++ 12 mishandles co_await in its arms.
  Uploaded uploaded;
  if (artifacts.is_multi_asset())
    uploaded = co_await upload_code_split(client, release, artifacts);
  else
    uploaded = co_await upload_live_single_file(client, release, artifacts);
  std::exception_ptr failure;
  try {
    co_await publish_live_bundle(client, release, std::move(uploaded.files));
  } catch (...) {
    failure = std::current_exception();
  }
  // Cancellation leaves before the deletion, so a cancelled publish deletes nothing.
  rethrow_if_cancelled(failure);
  if (!failure)
    co_return;
  // Both upload paths fill `ids`, so this one call covers a JS and CSS pair as well as every file
  // of a code-split bundle.
  co_await delete_quietly(client, release.workspace_id, std::move(uploaded.ids));
  throw publish_failure("Bundle publish rejected", "publishLiveBundle returned an error: ", kPublishSuggestion,
                        "publishLocalBundle", failure);
}

// Fields of `release` are copied and those of `files` are moved. A failure leaves here as the
// plain exception; `upload_and_publish_live_bundle` turns it into a `LiveUploadError`.
asio::awaitable<void> publish_live_bundle(const convex_client::ConvexHttpClient& client, const LiveRelease& release,
                                          LiveBundleFiles files) {
  // The token publish's record without the token: the session authorises this one.
  convex_client::LiveManifestPublish publish{.design_system_id = release.design_system_id,
                                             .yaml = release.yaml,
                                             .bundle_exports = release.bundle_exports,
                                             .bundle_storage_id = std::move(files.js_storage_id),
                                             .js_hash = release.js_hash,
                                             .has_frame = release.has_frame,
                                             .bundle_css_storage_id = std::move(files.css_storage_id),
                                             .css_hash = release.css_hash,
                                             .manifest_yaml = release.manifest_yaml,
                                             .bundle_assets = std::move(files.assets),
                                             .bundle_entry_path = std::nullopt,
                                             .bundle_content_hash = std::move(files.content_hash)};
  // The entry path means something only next to a file list, so a single-file bundle sends none
  // and is found through its JS storage id.
  if (publish.bundle_assets)
    publish.bundle_entry_path = std::string(kEntryPath);
  Json args = convex_client::to_json(publish);
  args.erase("token");
  co_await client.mutation("designSystems:publishLiveBundle", std::move(args));
}

// Sends no storage id and no hash, so it needs no upload beforehand and has nothing to delete on
// failure. Errors reach the caller unwrapped, not as `LiveUploadError`.
asio::awaitable<void> push_live_manifest(const convex_client::ConvexHttpClient& client, const LiveRelease& release,
                                         std::string manifest_path) {
  Json args = {{"designSystemId", release.design_system_id},
               {"yaml", release.yaml},
               {"bundleExports", release.bundle_exports},
               {"hasFrame", release.has_frame},
               {"manifestYaml", release.manifest_yaml},
               {"manifestPath", std::move(manifest_path)}};
  co_await client.mutation("designSystems:pushLiveManifest", std::move(args));
}

}  // namespace vellumtide::live_source::bundle_upload
