// The live build's upload and publish against the fake backend: the keys
// each call sends, the files that reach storage, and the failure table with
// the uploads each failure leaves or deletes.

#include "core/live_source/bundle_upload.hpp"

#include <set>

#include <gtest/gtest.h>

#include "core/backend/build_records.hpp"
#include "core/backend/convex_client.hpp"
#include "core/importer/uploader.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/fake_backend.hpp"

namespace vellumtide::live_source::bundle_upload {
namespace {

using json::Json;

// Wraps a value in the envelope of a successful Convex reply, for scripts that replace the fake
// backend's own answer with a full response body.
Json success(Json value) { return {{"status", "success"}, {"value", std::move(value)}, {"logLines", Json::array()}}; }

BundleAsset asset(std::string path, std::string bytes) {
  // The type is worked out before the return statement, which moves `path` away.
  std::string type(importer::bundler::content_type_for(path));
  return {std::move(path), std::move(bytes), std::move(type)};
}

// bundle.js (and bundle.css), each listed as an asset too, as the build does.
BundleArtifacts single(std::optional<std::string> css) {
  BundleArtifacts artifacts;
  artifacts.js = "export const Button = 1;\n";
  artifacts.assets.push_back(asset("bundle.js", artifacts.js));
  if (css) {
    artifacts.css = *css;
    artifacts.assets.push_back(asset("bundle.css", *css));
  }
  return artifacts;
}

// The chunks come on top of `bundle.js` and `bundle.css`, so the bundle has `chunks + 2` files:
// `code_split(1)` makes 3 and `code_split(600)` makes 602.
BundleArtifacts code_split(std::size_t chunks) {
  BundleArtifacts artifacts = single(".b{}");
  for (std::size_t i = 0; i < chunks; ++i)
    artifacts.assets.push_back(asset("chunks/c" + std::to_string(i) + ".js", "export default " + std::to_string(i)));
  return artifacts;
}

struct BundleUploadTest : ::testing::Test {
  runtime::Runtime rt{2};
  testing::FakeBackend backend;
  // The client takes its address from the backend while the fixture is being built, so `backend`
  // has to be declared above it.
  convex_client::ConvexHttpClient client{backend.url()};

  void SetUp() override {
    client.with_token(backend.session()["token"].get<std::string>());
    seed();
  }
  // Puts the design system `ds1` into the backend's directory. Tests that reset the backend call
  // this again before they publish.
  void seed() {
    backend.control("POST", "/_control/directory",
                    {{"designSystems", {{{"_id", "ds1"}, {"workspaceId", "w1"}, {"slug", "kit"}, {"yaml", ""}}}}});
  }
  // The hashes are fixed 64-letter strings and not digests of the bundle. Finding them unchanged
  // in a sent call shows that they were passed on and not computed again.
  static LiveRelease release(std::optional<std::string> css_hash = std::nullopt) {
    return {.workspace_id = "w1",
            .slug = "kit",
            .design_system_id = "ds1",
            .js_hash = std::string(64, 'a'),
            .css_hash = std::move(css_hash),
            .bundle_exports = {"Button"},
            .has_frame = true,
            .yaml = "name: Kit\n",
            .manifest_yaml = "name: Kit\nbuild: {}\n"};
  }
  // Blocks until the upload and publish are done and lets their exception through, which is why
  // tests can catch LiveUploadError around this call. Both arguments are taken by value, so a
  // case's artifacts can be used again afterwards.
  void publish(BundleArtifacts artifacts, LiveRelease with = release()) {
    rt.block_on(upload_and_publish_live_bundle(client, std::move(with), std::move(artifacts)));
  }
  // Lists what is in storage now, in upload order. A file that was uploaded and then deleted no
  // longer appears, so the size shows what a failure left behind.
  Json uploads() { return backend.control("GET", "/_control/uploads"); }
  std::vector<std::string> stored_ids() {
    std::vector<std::string> ids;
    for (const Json& upload : uploads())
      ids.push_back(upload["storageId"]);
    return ids;
  }
  // Returns just the names, for checks where the presence of a key matters and its value does not.
  static std::set<std::string> keys(const Json& object) {
    std::set<std::string> out;
    for (const auto& [key, value] : object.items())
      out.insert(key);
    return out;
  }
};

TEST_F(BundleUploadTest, SingleFilePublishSendsTheKeysOfItsWay) {
  publish(single(".b{}"), release(std::string(64, 'c')));
  // Equality with a one-element list checks two things at once: the URLs were asked for a single
  // time, and the call carried nothing but the workspace.
  EXPECT_EQ(backend.args_of("designSystems:generateBundleUploadUrls"),
            std::vector<Json>{Json({{"workspaceId", "w1"}})});
  Json stored = uploads();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0]["contentType"], "application/javascript");
  EXPECT_EQ(stored[1]["contentType"], "text/css");
  Json sent = backend.args_of("designSystems:publishLiveBundle").at(0);
  // The whole object is compared, so this also proves that the single-file way sends none of the
  // code-split keys, such as `bundleAssets` or `bundleContentHash`.
  EXPECT_EQ(sent, Json({{"designSystemId", "ds1"},
                        {"bundleStorageId", stored[0]["storageId"]},
                        {"jsHash", std::string(64, 'a')},
                        {"bundleExports", {"Button"}},
                        {"hasFrame", true},
                        {"bundleCssStorageId", stored[1]["storageId"]},
                        {"cssHash", std::string(64, 'c')},
                        {"yaml", "name: Kit\n"},
                        {"manifestYaml", "name: Kit\nbuild: {}\n"}}));

  // Without CSS: one upload, no CSS keys, the css URL unused.
  backend.control("POST", "/_control/reset");
  seed();
  publish(single(std::nullopt));
  EXPECT_EQ(uploads().size(), 1u);
  // The full request list fixes the order, with the upload before the publish, and leaves no room
  // for an extra call such as a deletion.
  EXPECT_EQ(backend.requests(), (std::vector<std::string>{"designSystems:generateBundleUploadUrls",
                                                          "/api/storage/upload", "designSystems:publishLiveBundle"}));
  // The CSS keys have to be absent here; sending them as null would add their names to the set and
  // fail.
  EXPECT_EQ(keys(backend.args_of("designSystems:publishLiveBundle").at(0)),
            (std::set<std::string>{"designSystemId", "bundleStorageId", "jsHash", "bundleExports", "hasFrame", "yaml",
                                   "manifestYaml"}));
}

TEST_F(BundleUploadTest, UploadUrlsAlsoComeAsAPairOfTexts) {
  // The reply is an array with the JS URL first, where the other accepted form is an object with
  // `js` and `css`. Both URLs are drawn from the backend itself, so the uploads that follow really
  // reach storage.
  backend.script({{"match", "designSystems:generateBundleUploadUrls"},
                  {"json", success({backend.control("POST", "/_control/upload-url")["url"],
                                    backend.control("POST", "/_control/upload-url")["url"]})}});
  publish(single(".b{}"), release(std::string(64, 'c')));
  EXPECT_EQ(uploads().size(), 2u);
}

TEST_F(BundleUploadTest, CodeSplitPublishUploadsEveryFileInOrder) {
  BundleArtifacts artifacts = code_split(1);
  artifacts.assets.push_back(asset("assets/inter.woff2", std::string(1024, 'f')));
  // Taken from the same artifacts that are published, so the later check shows that the sent hash
  // belongs to this bundle. It does not pin down how the hash is formed.
  const std::string content_hash = artifacts.content_hash();
  publish(artifacts, release(std::string(64, 'c')));

  // The count covers `bundle.js`, `bundle.css`, one chunk and the font, so one call asks for all 4
  // URLs.
  EXPECT_EQ(backend.args_of("designSystems:generateBundleAssetUploadUrls"),
            std::vector<Json>{Json({{"workspaceId", "w1"}, {"count", 4}})});
  Json stored = uploads();
  ASSERT_EQ(stored.size(), 4u);
  std::vector<std::string> types;
  for (const Json& upload : stored)
    types.push_back(upload["contentType"]);
  // Types are compared in storage order, which matches the order of `assets`. The index checks
  // below depend on that match.
  EXPECT_EQ(types, (std::vector<std::string>{"application/javascript", "text/css", "application/javascript",
                                             "font/woff2"}));

  Json sent = backend.args_of("designSystems:publishLiveBundle").at(0);
  // The entry and the stylesheet point at uploads already in the asset list, so neither file is
  // stored a second time: there are 4 uploads, not 6.
  EXPECT_EQ(sent["bundleStorageId"], stored[0]["storageId"]);
  EXPECT_EQ(sent["bundleCssStorageId"], stored[1]["storageId"]);
  EXPECT_EQ(sent["bundleEntryPath"], "bundle.js");
  EXPECT_EQ(sent["bundleContentHash"], content_hash);
  ASSERT_EQ(sent["bundleAssets"].size(), 4u);
  EXPECT_EQ(sent["bundleAssets"][3], Json({{"path", "assets/inter.woff2"},
                                           {"storageId", stored[3]["storageId"]},
                                           {"contentType", "font/woff2"},
                                           {"size", 1024.0}}));
  // A size is a floating-point number on the wire.
  const std::string body = backend.calls_to("designSystems:publishLiveBundle")[0]["body"];
  // Looks at the raw body because parsed numbers compare equal as 1024 and 1024.0, so the check on
  // the parsed object would not notice an integer.
  EXPECT_NE(body.find(R"("size":1024.0)"), std::string::npos) << body;
}

TEST_F(BundleUploadTest, EachFailureHasItsDetailsAndLeavesOrDeletesItsUploads) {
  const std::string network = "Check your network connection. The next save will retry.";
  // The expected hint comes from the check itself, which refuses 601 files as one more than the
  // cap of 600. This way a change to the hint's wording does not have to be copied here.
  const std::string multi_asset_hint = [] {
    try {
      importer::uploader::check_bundle_asset_count(601);
    } catch (const importer::ImportError& error) {
      return error.hint().value_or("");
    }
    return std::string();
  }();
  struct Case {
    const char* name;
    std::vector<Json> scripts;
    BundleArtifacts artifacts;
    LiveUploadError::Kind kind;
    std::string title;
    std::string detail;
    std::optional<std::string> suggestion;
    // Left empty for a Build failure, where the loop tests the type of the error and not its text.
    std::string error;            // the returned error's own line
    // Kept apart from `deletes` because a deletion can be asked for and refused: the last case
    // expects one deletion call and still finds 2 uploads.
    std::size_t left_in_storage;  // uploads not deleted
    bool deletes;                 // a deletion was asked for
  };
  using Kind = LiveUploadError::Kind;
  // A script for this path hits uploads of any file, so `after` picks the victim: 1 lets the JS
  // through and fails the CSS, and 2 fails the third file.
  const std::string upload = "/api/storage/upload";
  // The two ways differ after a failed upload: the single-file way deletes the JS that had already
  // arrived, while the code-split way leaves its earlier files in storage. A rejected publish asks
  // for deletion in both. The file cap and the number of URLs are checked before any upload, so
  // those cases end with nothing stored.
  const Case cases[] = {
      {"B1 call fails",
       {{{"match", "designSystems:generateBundleUploadUrls"}, {"status", 500}, {"body", "down"}}},
       single(".b{}"), Kind::Publish, "Bundle upload setup failed",
       "generateBundleUploadUrls returned an error: HTTP 500 calling designSystems:generateBundleUploadUrls: (reply "
       "withheld: it carries credentials)",
       network, "generateBundleUploadUrls", 0, false},
      {"B1 reply without css",
       {{{"match", "designSystems:generateBundleUploadUrls"}, {"json", success({{"js", "http://x/"}})}}},
       single(".b{}"), Kind::Publish, "Bundle upload setup failed",
       "generateBundleUploadUrls returned an error: parsing generateBundleUploadUrls response: missing field `css`",
       network, "generateBundleUploadUrls", 0, false},
      {"B2 JS upload fails", {{{"match", upload}, {"status", 500}, {"body", "disk full"}}}, single(".b{}"),
       Kind::Publish, "Bundle upload failed",
       "PUT bundle.js failed: upload failed: HTTP 500 Internal Server Error: disk full", network, "PUT bundle.js", 0,
       false},
      {"B3 CSS upload fails: the JS upload is deleted",
       {{{"match", upload}, {"after", 1}, {"status", 500}, {"body", "disk full"}}}, single(".b{}"), Kind::Publish,
       "Bundle upload failed", "PUT bundle.css failed: upload failed: HTTP 500 Internal Server Error: disk full",
       network, "PUT bundle.css", 0, true},
      {"C1 too many files", {}, code_split(600), Kind::Build, "Too many bundle assets",
       "The build emitted 602 files; the cap is 600.\n", multi_asset_hint, "", 0, false},
      {"C3 too few URLs",
       {{{"match", "designSystems:generateBundleAssetUploadUrls"}, {"json", success({"http://x/1", "http://x/2"})}}},
       code_split(1), Kind::Publish, "Bundle upload failed",
       "multi-asset upload failed: expected 3 asset upload urls, server returned 2", network, "upload_bundle_assets", 0,
       false},
      {"C3 third of five fails: the first two stay",
       {{{"match", upload}, {"after", 2}, {"status", 500}, {"body", "disk full"}}}, code_split(3), Kind::Publish,
       "Bundle upload failed",
       "multi-asset upload failed: PUT bundle asset chunks/c0.js: upload failed: HTTP 500 Internal Server Error: disk "
       "full",
       network, "upload_bundle_assets", 2, false},
      {"D publish rejected: every upload is deleted",
       {{{"match", "designSystems:publishLiveBundle"}, {"status", 500}, {"body", "read-only"}}}, code_split(1),
       Kind::Publish, "Bundle publish rejected",
       "publishLiveBundle returned an error: HTTP 500 calling designSystems:publishLiveBundle: read-only",
       "Check the design system isn't oversized or marked read-only. The next save will retry.", "publishLocalBundle",
       0, true},
      {"D with a failing deletion reads the same",
       {{{"match", "designSystems:publishLiveBundle"}, {"status", 500}, {"body", "read-only"}},
        {{"match", "designSystems:deleteStorageIds"}, {"status", 500}, {"body", "no"}}},
       single(".b{}"), Kind::Publish, "Bundle publish rejected",
       "publishLiveBundle returned an error: HTTP 500 calling designSystems:publishLiveBundle: read-only",
       "Check the design system isn't oversized or marked read-only. The next save will retry.", "publishLocalBundle",
       2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Scripts, calls and uploads from the previous case must not leak into this one, as the counts
    // at the end of the loop are exact.
    backend.control("POST", "/_control/reset");
    seed();
    for (const Json& script : c.scripts)
      backend.script(script);
    // Holds a copy of the exception so that the checks can run after the catch block, and stays
    // empty if the publish wrongly succeeds.
    std::optional<LiveUploadError> failure;
    try {
      publish(c.artifacts, release(std::string(64, 'c')));
    } catch (const LiveUploadError& error) {
      failure = error;
    }
    // Must be fatal, because the lines below dereference the optional.
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->kind(), c.kind);
    EXPECT_EQ(failure->details().title, c.title);
    EXPECT_EQ(failure->details().detail, c.detail);
    EXPECT_EQ(failure->details().suggestion, c.suggestion);
    EXPECT_EQ(failure->details().log_path, std::nullopt);
    // A Publish failure has one fixed text of its own, and the step that failed is named by the
    // stored cause. That cause has to be thrown again before its message can be read.
    if (c.kind == Kind::Publish) {
      EXPECT_EQ(std::string(failure->what()), "bundle upload or publish failed");
      try {
        std::rethrow_exception(failure->error());
      } catch (const std::exception& error) {
        EXPECT_EQ(std::string(error.what()), c.error);
      }
    } else {
      // Only ImportError is caught inside, so a cause of another type escapes and fails the check.
      EXPECT_NO_THROW(try { std::rethrow_exception(failure->error()); } catch (const importer::ImportError&) {});
    }
    EXPECT_EQ(uploads().size(), c.left_in_storage);
    // A single call names all the ids. The rejected code-split publish, for example, has 3 uploads
    // to remove but still expects 1 deletion call.
    EXPECT_EQ(backend.args_of("designSystems:deleteStorageIds").size(), c.deletes ? 1u : 0u);
    // Publishing is the last step, so only a failure titled as a rejected publish may leave such a
    // call behind. Earlier failures must stop before it.
    EXPECT_TRUE(backend.args_of("designSystems:publishLiveBundle").empty() || c.title == "Bundle publish rejected");
  }
}

TEST_F(BundleUploadTest, DeletionsNameTheUploadsOfThisBuildInUploadOrder) {
  // A code-split bundle without bundle.js: uploaded in full, then deleted whole.
  BundleArtifacts artifacts;
  // The declared entry is `index.js`, yet the code-split way looks for a file called `bundle.js`,
  // so this bundle is refused although its own entry is among the assets.
  artifacts.entry_path = "index.js";
  artifacts.js = "export {};";
  artifacts.assets = {asset("index.js", "export {};"), asset("chunk.js", "1"), asset("bundle.css", ".a{}")};
  std::optional<LiveUploadError> failure;
  try {
    publish(artifacts);
  } catch (const LiveUploadError& error) {
    failure = error;
  }
  ASSERT_TRUE(failure.has_value());
  // The fault lies in what the build produced and not in the connection, so the kind is Build and
  // no suggestion to retry is given.
  EXPECT_EQ(failure->kind(), LiveUploadError::Kind::Build);
  EXPECT_EQ(failure->details().title, "Bundle entry missing");
  EXPECT_EQ(failure->details().detail, "The code-split build produced no bundle.js entry.");
  EXPECT_EQ(failure->details().suggestion, std::nullopt);
  ASSERT_EQ(backend.args_of("designSystems:deleteStorageIds").size(), 1u);
  Json deleted = backend.args_of("designSystems:deleteStorageIds")[0];
  EXPECT_EQ(deleted["workspaceId"], "w1");
  // The missing entry comes to light only after the uploads, so all three files are in storage by
  // then and have to be named.
  EXPECT_EQ(deleted["ids"].size(), 3u);
  EXPECT_TRUE(uploads().empty());
  EXPECT_TRUE(backend.args_of("designSystems:publishLiveBundle").empty());

  // The CSS upload fails: exactly the JS upload made before it is deleted
  // (the deletion is refused here, so storage still shows what it named).
  backend.control("POST", "/_control/reset");
  seed();
  backend.script({{"match", "/api/storage/upload"}, {"after", 1}, {"status", 500}});
  backend.script({{"match", "designSystems:deleteStorageIds"}, {"status", 500}});
  EXPECT_THROW(publish(single(".b{}")), LiveUploadError);
  ASSERT_EQ(backend.args_of("designSystems:deleteStorageIds").size(), 1u);
  // Since the deletion was refused, storage still holds the files, and comparing the two lists
  // checks the ids as well as their order.
  EXPECT_EQ(backend.args_of("designSystems:deleteStorageIds")[0]["ids"], Json(stored_ids()));
  // Without this count the comparison above would also hold for two empty lists.
  EXPECT_EQ(stored_ids().size(), 1u);

  // The publish is rejected: JS then CSS.
  backend.control("POST", "/_control/reset");
  seed();
  backend.script({{"match", "designSystems:publishLiveBundle"}, {"status", 500}});
  backend.script({{"match", "designSystems:deleteStorageIds"}, {"status", 500}});
  EXPECT_THROW(publish(single(".b{}")), LiveUploadError);
  EXPECT_EQ(backend.args_of("designSystems:deleteStorageIds").at(0)["ids"], Json(stored_ids()));
  // Pins the number again: both files were uploaded before the publish was refused, and both were
  // named for deletion.
  EXPECT_EQ(stored_ids().size(), 2u);
}

// This call mirrors the manifest without touching the bundle. The same release is passed in, but
// its hashes are not sent, and the manifest's path is added as an extra key.
TEST_F(BundleUploadTest, PushLiveManifestSendsTheMirrorKeys) {
  rt.block_on(push_live_manifest(client, release(), "ds/vellumtide.yaml"));
  EXPECT_EQ(backend.args_of("designSystems:pushLiveManifest"),
            std::vector<Json>{Json({{"designSystemId", "ds1"},
                                    {"yaml", "name: Kit\n"},
                                    {"bundleExports", {"Button"}},
                                    {"hasFrame", true},
                                    {"manifestYaml", "name: Kit\nbuild: {}\n"},
                                    {"manifestPath", "ds/vellumtide.yaml"}})});
}

TEST(BundleUnchanged, OnlyTheTwoHashesDecide) {
  // The built JS hash is `j` in all the cases, so the table varies only what was published and
  // whether the build has CSS.
  const std::string js = "j", css = "c";
  struct Case {
    const char* name;
    std::optional<std::string> published_js, published_css;
    std::optional<std::string> built_css;
    bool unchanged;
  };
  // A missing CSS hash is compared like a value: missing on both sides is a match, missing on one
  // side is a change. A missing published JS hash can never match, because a build always passes
  // one, so a first publish counts as changed.
  const Case cases[] = {
      {"same, no CSS on either side", js, std::nullopt, std::nullopt, true},
      {"same with CSS", js, css, css, true},
      {"nothing published", std::nullopt, std::nullopt, std::nullopt, false},
      {"CSS appeared", js, std::nullopt, css, false},
      {"CSS vanished", js, css, std::nullopt, false},
      {"JS differs", std::string("other"), std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The published pair comes first and the built pair second, each with JS before CSS. Swapping
    // the pairs would still compile, as a plain string converts to an optional, but the optional
    // built CSS keeps its place at the end.
    EXPECT_EQ(is_unchanged(c.published_js, c.published_css, js, c.built_css), c.unchanged);
  }
}

}  // namespace
}  // namespace vellumtide::live_source::bundle_upload
