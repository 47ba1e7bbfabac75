/*
 * Builds the content security policy of a built-in page from its script hashes and the origins of
 * the two font stylesheets in the build's settings. A stylesheet address that cannot be parsed
 * throws, so the caller gets no policy at all rather than one with a gap.
 */
#include <set>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "core/base/error.hpp"
#include "tray/splash/embedded_asset_table.hpp"
#include "tray/splash/splash_settings.hpp"

namespace vellumtide::tray {
namespace {

// "https://host[:port]" of a stylesheet address of the build.
std::string origin_of(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || !parsed->has_authority())
    throw Error(fmt::format("web-font stylesheet address {:?} is not an absolute URL", url));
  // Path and query are left out, so the policy admits any stylesheet of that origin.
  std::string origin = fmt::format("{}://{}", parsed->scheme(), parsed->encoded_host());
  if (parsed->has_port())
    origin += fmt::format(":{}", parsed->port());
  return origin;
}

}  // namespace

std::string local_page_csp(const EmbeddedAssetTable& table, std::string_view page) {
  std::string scripts;
  for (const CspHash& hash : table.csp_hashes(page)) {
    // Hashes of kind Style are passed over: the style directive lists only 'self' and the font
    // origins.
    if (hash.kind == CspHash::Kind::Script)
      scripts += " " + hash.source;
  }
  std::string styles;
  std::set<std::string> seen;
  for (std::string_view url : {splash_settings::kSansFontStylesheet, splash_settings::kMonoFontStylesheet}) {
    // Two stylesheets of one origin give one entry.
    if (std::string origin = origin_of(url); seen.insert(origin).second)
      styles += " " + origin;
  }
  return fmt::format(
      "default-src 'none'; script-src 'self'{}; style-src 'self'{}; font-src {}; img-src 'self' data:; "
      "connect-src 'none'",
      scripts, styles, splash_settings::kFontSources.empty() ? "'none'" : splash_settings::kFontSources);
}

}  // namespace vellumtide::tray
