#include "core/serve/path_rules.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "core/base/text.hpp"

namespace vellumtide::folder_serve {

namespace {

constexpr std::array<std::string_view, 21> kPrunedNames = {
    "node_modules", ".git", "dist", "build", "out", "coverage", ".next", ".nuxt", ".output", ".turbo", ".cache",
    ".husky", ".svelte-kit", ".pnpm-store", "styled-system", "styled-system-studio", ".vellumtide",
    ".vellumtide-ci-build", ".vellumtide-live-build", ".vellumtide-local-build", ".vellumtide-import-scratch",
};

// What a secret file looks like. Everything is compared lower-cased, on the
// path with "/" separators.
struct SensitiveTable {
  std::array<std::string_view, 1> anywhere;                // substring of the path
  std::array<std::string_view, 5> words;                   // substring, unless a source or style file
  std::array<std::string_view, 12> word_exempt_extensions;  // those source and style extensions
  std::array<std::string_view, 10> suffixes;               // the path ends with it
  std::array<std::string_view, 9> segments;                // a whole "/"-separated segment
  std::array<std::string_view, 5> segment_prefixes;        // a segment starts with it
  std::array<std::string_view, 2> trailing_paths;          // the last segments of the path
};

constexpr SensitiveTable kSensitive = {
    .anywhere = {".tfstate"},
    .words = {"secret", "credential", "password", "service-account", "serviceaccount"},
    .word_exempt_extensions = {"ts", "js", "tsx", "jsx", "mjs", "cjs", "vue", "css", "scss", "sass", "less", "svelte"},
    .suffixes = {".pem", ".key", ".p12", ".pfx", ".p8", ".ppk", ".jks", ".keystore", ".tfvars", ".tfvars.json"},
    .segments = {".env", ".git", ".npmrc", ".netrc", ".pgpass", ".htpasswd", ".dockercfg", ".envrc", ".pypirc"},
    .segment_prefixes = {".env.", "id_rsa", "id_ed25519", "id_ecdsa", "id_dsa"},
    .trailing_paths = {".docker/config.json", ".kube/config"},
};

template <std::size_t N>
bool is_one_of(std::string_view value, const std::array<std::string_view, N>& table) {
  return std::find(table.begin(), table.end(), value) != table.end();
}

// The text after the last "." of the last segment, or empty.
std::string_view extension_of(std::string_view path) {
  std::string_view name = path.substr(path.rfind('/') + 1);
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

bool ends_with_segments(std::string_view path, std::string_view tail) {
  if (!path.ends_with(tail))
    return false;
  return path.size() == tail.size() || path[path.size() - tail.size() - 1] == '/';
}

}  // namespace

std::optional<std::string> normalize_rel(std::string_view rel) {
  if (rel.size() > kMaxRelBytes)
    return std::nullopt;
  std::string slashed(rel);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  std::string_view view = text::trim(slashed);
  while (view.starts_with("./"))
    view.remove_prefix(2);
  if (view.starts_with('/'))
    return std::nullopt;
  std::string out;
  out.reserve(view.size());
  for (std::size_t start = 0; start <= view.size();) {
    std::size_t end = std::min(view.find('/', start), view.size());
    std::string_view segment = view.substr(start, end - start);
    if (segment == "..")
      return std::nullopt;
    if (!segment.empty() && segment != ".") {
      if (!out.empty())
        out += '/';
      out += segment;
    }
    start = end + 1;
  }
  if (out.empty())
    return std::nullopt;
  return out;
}

namespace {

// The parts of a relative path that name something, walked in place (no
// list per path: these rules run for every file of a listing). Empty
// parts, "." and ".." and parts that are not UTF-8 are passed over.
class PartWalk {
 public:
  explicit PartWalk(std::string_view rel) : rel_(rel) {}
  std::optional<std::string_view> next() {
    while (at_ <= rel_.size()) {
      const std::size_t end = std::min(rel_.find('/', at_), rel_.size());
      const std::string_view part = rel_.substr(at_, end - at_);
      at_ = end + 1;
      if (!part.empty() && part != "." && part != ".." && text::is_valid_utf8(part))
        return part;
    }
    return std::nullopt;
  }

 private:
  std::string_view rel_;
  std::size_t at_ = 0;
};

}  // namespace

bool is_pruned_rel(std::string_view rel) {
  PartWalk walk(rel);
  std::optional<std::string_view> part = walk.next();
  while (part) {
    const std::optional<std::string_view> following = walk.next();
    if (is_one_of(*part, kPrunedNames))
      return true;
    const std::string_view next = following.value_or(std::string_view{});
    if (*part == ".nx")
      return next == "workspace-data" || next == "installation" || next == "cache";
    if (*part == ".yarn") {
      // Yarn's own release, plugins and patches are part of the project.
      return !(!following || next == "patches" || next == "plugins" || next == "releases" || next == "versions");
    }
    part = following;
  }
  return false;
}

bool is_sensitive_rel(std::string_view rel) {
  std::string path = text::ascii_lower(rel);
  std::replace(path.begin(), path.end(), '\\', '/');
  for (std::string_view needle : kSensitive.anywhere)
    if (text::contains(path, needle))
      return true;
  if (!is_one_of(extension_of(path), kSensitive.word_exempt_extensions))
    for (std::string_view word : kSensitive.words)
      if (text::contains(path, word))
        return true;
  for (std::string_view suffix : kSensitive.suffixes)
    if (path.ends_with(suffix))
      return true;
  for (std::size_t at = 0; at <= path.size();) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view segment = std::string_view(path).substr(at, end - at);
    at = end + 1;
    if (is_one_of(segment, kSensitive.segments))
      return true;
    for (std::string_view prefix : kSensitive.segment_prefixes)
      if (segment.starts_with(prefix))
        return true;
  }
  for (std::string_view tail : kSensitive.trailing_paths)
    if (ends_with_segments(path, tail))
      return true;
  return false;
}

}  // namespace vellumtide::folder_serve
