/*
 * Checks the splash page's built-in files through the table that `splash_asset_table` returns:
 * lookup by path, decompression against a recorded size, the script's CSP hash, and the policy
 * string made from it. The document is the way in: its markup yields the script and stylesheet
 * paths, and those must be found in the same table. The hash is worked out afresh from the
 * decompressed script, so a changed script with an old hash fails here. The policy test then
 * expects that same hash inside the page's policy.
 */
#include "tray/splash/embedded_asset_table.hpp"

#include <openssl/evp.h>

#include <regex>

#include <gtest/gtest.h>

#include "core/base/error.hpp"

namespace vellumtide::tray {
namespace {

const EmbeddedAssetTable& table() {
  // Built at the first call and kept until the program ends, so references and iterators into it
  // stay valid across tests.
  static const EmbeddedAssetTable t = splash_asset_table();
  return t;
}

// The document's script and stylesheet paths.
std::pair<std::string, std::string> referenced(const std::string& document) {
  std::smatch script, style;
  EXPECT_TRUE(std::regex_search(document, script, std::regex(R"re(<script type="module" crossorigin src="([^"]+)")re")));
  EXPECT_TRUE(std::regex_search(document, style, std::regex(R"re(<link rel="stylesheet" crossorigin href="([^"]+)")re")));
  // The matches only point into `document`; the returned pair holds strings of its own, so a
  // caller may pass a temporary. A pattern that did not match gives an empty string here.
  return {script[1], style[1]};
}

TEST(SplashAssets, TheDocumentNamesTheTablesTwoOtherFiles) {
  ASSERT_EQ(table().assets().size(), 3u);
  std::optional<std::string> document = table().read("index.html");
  ASSERT_TRUE(document);
  EXPECT_EQ(table().read("/index.html"), document) << "a leading / is added when missing";
  EXPECT_NE(document->find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(document->find("<div id=\"root\"></div>"), std::string::npos);
  auto [script, style] = referenced(*document);
  EXPECT_TRUE(std::regex_match(script, std::regex(R"(/assets/index-[0-9a-f]{8}\.js)"))) << script;
  EXPECT_TRUE(std::regex_match(style, std::regex(R"(/assets/index-[0-9a-f]{8}\.css)"))) << style;
  EXPECT_NE(table().find(script), nullptr);
  EXPECT_NE(table().find(style), nullptr);
  // An unknown path is an ordinary answer, a null pointer from `find` and an empty optional from
  // `read`, not an exception.
  EXPECT_EQ(table().find("/missing.html"), nullptr);
  EXPECT_EQ(table().read("missing.html"), std::nullopt);
}

TEST(SplashAssets, StoredCompressedAndDecompressedToTheRecordedSize) {
  for (const auto& [path, asset] : table().assets()) {
    SCOPED_TRACE(path);
    std::optional<std::string> bytes = table().read(path);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), asset.size);
    EXPECT_LT(asset.brotli.size(), asset.size);
  }
  // Bytes that are not the recorded file fail loudly, never serve short.
  const auto& [path, asset] = *table().assets().begin();
  // The stream is whole but yields one byte less than the size given, so only the size comparison
  // can catch it.
  EmbeddedAssetTable broken({{path, {asset.brotli, asset.size + 1}}}, {});
  EXPECT_THROW(broken.read(path), Error);
  // Here the size is right and the stream stops halfway.
  EmbeddedAssetTable truncated({{path, {asset.brotli.first(asset.brotli.size() / 2), asset.size}}}, {});
  EXPECT_THROW(truncated.read(path), Error);
}

TEST(SplashAssets, TheScriptHashIsThatOfTheEmbeddedScript) {
  ASSERT_EQ(table().global_script_hashes().size(), 1u);
  const CspHash& hash = table().global_script_hashes()[0];
  EXPECT_EQ(hash.kind, CspHash::Kind::Script);
  // A SHA-256 digest has 32 bytes, which Base64 turns into 44 characters; with `sha256-` (7) and
  // the two quotes that makes 53.
  EXPECT_EQ(hash.source.size(), 53u);
  auto [script, style] = referenced(*table().read("index.html"));
  std::string bytes = *table().read(script);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  ASSERT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr), 1);
  std::string base64(64, '\0');
  // The encoder writes 44 characters and a closing NUL, which fit in the 64 bytes; resizing to the
  // returned length cuts off the NUL and the unused rest.
  base64.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest, length));
  EXPECT_EQ(hash.source, "'sha256-" + base64 + "'");
  EXPECT_TRUE(table().page_hashes().empty());
  EXPECT_EQ(table().csp_hashes("index.html").size(), 1u);
}

TEST(SplashAssets, TheLocalPagePolicyAllowsOnlyThePagesOwnFilesAndTheFonts) {
  const std::string csp = local_page_csp(table(), "index.html");
  const std::string hash = table().global_script_hashes()[0].source;
  EXPECT_TRUE(csp.starts_with("default-src 'none'; script-src 'self' " + hash + "; style-src 'self' ")) << csp;
  EXPECT_TRUE(csp.ends_with("; img-src 'self' data:; connect-src 'none'")) << csp;
  EXPECT_NE(csp.find("; font-src "), std::string::npos) << csp;
  // The bare word covers both 'unsafe-inline' and 'unsafe-eval', in whichever directive they would
  // stand.
  EXPECT_EQ(csp.find("unsafe"), std::string::npos) << csp;
}

}  // namespace
}  // namespace vellumtide::tray
