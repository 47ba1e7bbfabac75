/*
 * Splits patterns and page URLs into the same eight components and compares them one by one with
 * glob matchers. A pattern is split and compiled once, in the constructor, where unsupported
 * syntax throws; a URL is split again on each match, and a parse failure there simply means no
 * match. Both sides have to be normalized alike (lower-case scheme and host), or equal origins
 * would stop matching. `origin_pattern_text` goes the other way and writes the pattern text for a
 * plain origin.
 */
#include "tray/context/origin_pattern.hpp"

#include <array>
#include <optional>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/base/text.hpp"
#include "core/serve/glob.hpp"

namespace vellumtide::tray {
namespace {

// The order is shared by the pattern's parts, the compiled matchers and the URL's parts, which
// `matches` pairs by index. kComponents is the count and has to stay last.
enum Component { kProtocol, kUsername, kPassword, kHostname, kPort, kPathname, kSearch, kHash, kComponents };

using Components = std::array<std::string, kComponents>;

// Beyond literal text and "*", the standard's syntax means groups, regular
// expressions or modifiers, and glob syntax means more than we compile.
constexpr std::string_view kUnsupported = ":(){}?+\\[]";

// `text` is the whole pattern, used for the message; `value` is the one component being checked.
void check_component(std::string_view text, std::string_view value) {
  if (value.find_first_of(kUnsupported) != std::string_view::npos)
    throw Error(fmt::format("origin pattern {:?}: only literal text and \"*\" are supported", text));
}

Components parse_constructor_string(std::string_view text) {
  Components c;
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0)
    throw Error(fmt::format("origin pattern {:?}: no scheme", text));
  c[kProtocol] = text.substr(0, scheme_end);
  std::string_view rest = text.substr(scheme_end + 3);

  // Without a path, search or hash, find_first_of returns npos; the minimum then makes the
  // authority run to the end of the text.
  const auto authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, authority_end);
  rest = rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos)
    throw Error(fmt::format("origin pattern {:?}: user names are not supported", text));
  // Splits at the last colon. In "a:b:80" the host keeps "a:b", and its remaining colon is refused
  // by check_component below.
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    c[kPort] = authority.substr(colon + 1);
    authority = authority.substr(0, colon);
  }
  if (authority.empty())
    throw Error(fmt::format("origin pattern {:?}: no host", text));
  c[kHostname] = text::ascii_lower(authority);

  std::string_view hash, search;
  // The hash is cut off before the search because everything after "#" belongs to it. A "?" inside
  // the hash therefore stays there and is refused, rather than starting a search.
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    hash = rest.substr(h + 1);
    rest = rest.substr(0, h);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    search = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  c[kPathname] = rest.empty() || rest == "/" ? std::string("*") : std::string(rest);
  c[kSearch] = search.empty() ? std::string("*") : std::string(search);
  c[kHash] = hash.empty() ? std::string("*") : std::string(hash);
  c[kUsername] = c[kPassword] = "*";
  c[kProtocol] = text::ascii_lower(c[kProtocol]);
  // Runs after the defaults are filled in; "*" is not among the refused characters, so they pass.
  for (const std::string& value : c)
    check_component(text, value);
  // Digits only, so a "*" for the port is refused although the other components accept it. An
  // empty port is allowed.
  if (!c[kPort].empty() && c[kPort].find_first_not_of("0123456789") != std::string::npos)
    throw Error(fmt::format("origin pattern {:?}: the port is not a number", text));
  return c;
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Schemes not listed get an empty result, which in `url_components` equals only a port that is
// already empty.
std::string_view default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws")
    return "80";
  if (scheme == "https" || scheme == "wss")
    return "443";
  if (scheme == "ftp")
    return "21";
  return {};
}

// The URL's components as the URL Pattern standard compares them: scheme and
// host in lower case, a default port as no port, the empty path of a web
// URL as "/".
std::optional<Components> url_components(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed)
    return std::nullopt;
  const boost::urls::url_view& u = *parsed;
  Components c;
  c[kProtocol] = text::ascii_lower(u.scheme());
  c[kUsername] = u.encoded_user();
  c[kPassword] = u.encoded_password();
  c[kHostname] = text::ascii_lower(u.encoded_host());
  c[kPort] = u.port();
  if (c[kPort] == default_port(c[kProtocol]))
    c[kPort].clear();
  c[kPathname] = u.encoded_path();
  if (c[kPathname].empty() && is_special(c[kProtocol]))
    c[kPathname] = "/";
  c[kSearch] = u.encoded_query();
  c[kHash] = u.encoded_fragment();
  return c;
}

}  // namespace

// Holds one matcher per component, in the order of the enum. It is complete only here, where the
// header's forward-declared Matcher is known.
struct OriginPattern::Compiled {
  std::vector<glob::Matcher> components;
};

OriginPattern::OriginPattern(std::string text) : text_(std::move(text)) {
  Components parts = parse_constructor_string(text_);
  auto compiled = std::make_shared<Compiled>();
  compiled->components.reserve(kComponents);
  for (const std::string& part : parts)
    compiled->components.emplace_back(part, glob::Dialect::Search);
  compiled_ = std::move(compiled);
}

bool OriginPattern::matches(std::string_view url) const {
  std::optional<Components> parts = url_components(url);
  if (!parts)
    return false;
  // Every component has to match; the first mismatch settles the answer.
  for (int i = 0; i < kComponents; ++i) {
    if (!compiled_->components[i].matches((*parts)[i]))
      return false;
  }
  return true;
}

// The matcher is built from `text_`, not from the moved-from argument. That relies on `text_`
// being declared before `matcher_` in the class.
LabelPattern::LabelPattern(std::string text)
    : text_(std::move(text)), matcher_(std::make_shared<glob::Matcher>(text_, glob::Dialect::Search)) {}

bool LabelPattern::matches(std::string_view label) const { return matcher_->matches(label); }

std::string origin_pattern_text(std::string_view origin) {
  auto parsed = boost::urls::parse_absolute_uri(origin);
  if (!parsed)
    throw Error(fmt::format("origin {:?}: {}", origin, parsed.error().message()));
  const boost::urls::url_view& u = *parsed;
  if (!u.has_authority() || u.encoded_host().empty() || u.has_userinfo() ||
      !(u.encoded_path().empty() || u.encoded_path() == "/"))
    throw Error(fmt::format("origin {:?}: expected a scheme, a host and an optional port", origin));
  std::string text = fmt::format("{}://{}", text::ascii_lower(u.scheme()), text::ascii_lower(u.encoded_host()));
  if (u.has_port())
    text += fmt::format(":{}", u.port());
  return text + "/*";
}

}  // namespace vellumtide::tray
