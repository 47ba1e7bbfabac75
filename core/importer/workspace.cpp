/*
 * Finds the monorepo workspace around a folder and maps its package names to their folders. The
 * search climbs from the start folder to the first one with a usable declaration, in
 * pnpm-workspace.yaml or in package.json, and turns its patterns into candidate folders.
 * Candidates that no exclusion matches and whose package.json has a name become members.
 * Unreadable or malformed files are treated as giving no result, and the walk over folders is
 * bounded in depth and number.
 */
#include "core/importer/workspace.hpp"

#include <system_error>

#include "core/base/fs_util.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/manifest/manifest_tree.hpp"

namespace vellumtide::importer::workspace {

namespace fs = std::filesystem;
namespace tree = live_source::manifest;

namespace {

// Workspace files are small; a larger one is not a declaration anyone wrote.
constexpr std::size_t kMaxFileBytes = std::size_t{4} << 20;
constexpr std::uint32_t kYamlDepth = 64;
// Depth 0 is the folder that "**" starts from, so up to four levels below it are collected.
constexpr unsigned kMaxDescendantDepth = 4;
// A pattern like "**/*/*" over a huge tree must stay bounded.
constexpr std::size_t kMaxCandidates = 100'000;

// The error_code overload turns a failed lookup, such as a denied folder, into false instead of an
// exception.
bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && !ec;
}

bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec) && !ec;
}

// Only blanks may follow the value; the strict reader refuses anything else.
std::optional<json::Json> read_json_object(const fs::path& path) {
  const auto text = fs_util::read_file_or_none(path, kMaxFileBytes);
  if (!text)
    return std::nullopt;
  // A parse error and a value that is not an object both end in the same empty result as a missing
  // file, so callers cannot tell them apart.
  try {
    json::Json value = json::parse_strict(*text);
    if (value.is_object())
      return value;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// The `packages` list of a pnpm-workspace.yaml; none when the file breaks
// the reading rules (not one document, not a mapping, `packages` twice or not
// a list of texts).
std::optional<std::vector<std::string>> read_pnpm_workspace(const fs::path& path) {
  const auto text = fs_util::read_file_or_none(path, kMaxFileBytes);
  if (!text)
    return std::nullopt;
  try {
    tree::DocumentStream stream(*text, kYamlDepth);
    tree::Document doc;
    if (!stream.next(doc))
      return std::nullopt;  // no document at all
    tree::Document extra;
    if (stream.next(extra))
      return std::nullopt;
    // An alias node keeps the index of its target in first, so one step reaches the real node. For
    // a scalar, first and count mark a range in doc.texts; for a mapping or sequence they mark one
    // in doc.kids.
    const auto resolve = [&](tree::NodeId id) -> const tree::Node& {
      const tree::Node& n = doc.nodes[id];
      return n.kind == tree::NodeKind::Alias ? doc.nodes[n.first] : n;
    };
    const auto text_of = [&](const tree::Node& n) { return std::string_view(doc.texts).substr(n.first, n.count); };
    // Quoting matters: a plain null or ~ is null, but a quoted "null" is ordinary text.
    const auto is_null = [&](const tree::Node& n) {
      if (n.kind != tree::NodeKind::Scalar || !n.plain)
        return false;
      const std::string_view t = text_of(n);
      return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL";
    };
    // An empty list differs from no result: it still makes the folder a workspace root, just one
    // without members.
    if (!doc.root)
      return std::vector<std::string>{};
    const tree::Node& root = resolve(*doc.root);
    if (is_null(root))
      return std::vector<std::string>{};
    if (root.kind != tree::NodeKind::Mapping)
      return std::nullopt;
    std::optional<std::vector<std::string>> packages;
    // A mapping's children alternate key and value, and count covers both, hence the step of two.
    for (std::uint32_t i = 0; i + 1 < root.count; i += 2) {
      const tree::Node& key = resolve(doc.kids[root.first + i]);
      if (key.kind != tree::NodeKind::Scalar || text_of(key) != "packages")
        continue;
      if (packages)
        return std::nullopt;  // given twice
      const tree::Node& value = resolve(doc.kids[root.first + i + 1]);
      // Set before the null test, so that a second packages key is noticed even when the first one
      // had no value.
      packages.emplace();
      if (is_null(value))
        continue;
      if (value.kind != tree::NodeKind::Sequence)
        return std::nullopt;
      for (std::uint32_t k = 0; k < value.count; ++k) {
        const tree::Node& item = resolve(doc.kids[value.first + k]);
        if (item.kind != tree::NodeKind::Scalar)
          return std::nullopt;
        packages->emplace_back(text_of(item));
      }
    }
    return packages.value_or(std::vector<std::string>{});
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Accepts both forms of workspaces: a list of patterns, or an object with that list under
// packages. Entries that are not strings are skipped here, whereas the YAML reader rejects the
// whole file for an entry that is not a scalar.
std::optional<std::vector<std::string>> package_json_patterns(const fs::path& path) {
  const auto object = read_json_object(path);
  if (!object)
    return std::nullopt;
  auto it = object->find("workspaces");
  if (it == object->end())
    return std::nullopt;
  const json::Json* list = &*it;
  if (list->is_object()) {
    auto packages = list->find("packages");
    if (packages == list->end())
      return std::nullopt;
    list = &*packages;
  }
  if (!list->is_array())
    return std::nullopt;
  std::vector<std::string> out;
  for (const json::Json& item : *list) {
    if (item.is_string())
      out.push_back(item.get<std::string>());
  }
  return out;
}

// The first lockfile found decides, so with both pnpm-lock.yaml and yarn.lock the answer is pnpm.
// Npm is also the answer when none of the three exists.
bundler::PackageManager lockfile_manager(const fs::path& root) {
  if (regular_file(root / "pnpm-lock.yaml"))
    return bundler::PackageManager::Pnpm;
  if (regular_file(root / "yarn.lock"))
    return bundler::PackageManager::Yarn;
  if (regular_file(root / "bun.lockb"))
    return bundler::PackageManager::Bun;
  return bundler::PackageManager::Npm;
}

std::vector<fs::path> expand(const fs::path& root, const std::string& pattern) {
  if (pattern.find('*') == std::string::npos) {
    const fs::path joined = root / pattern;
    return is_dir(joined) ? std::vector<fs::path>{joined} : std::vector<fs::path>{};
  }
  // An absolute pattern starts at the file-system root, as joining it would.
  const bool absolute = pattern.starts_with('/');
  std::vector<fs::path> folders{absolute ? fs::path("/") : root};
  for (std::string_view segment : text::split(std::string_view(pattern).substr(absolute ? 1 : 0), "/")) {
    std::vector<fs::path> next;
    for (const fs::path& folder : folders) {
      if (segment == "**") {
        collect_descendants(folder, 0, next);
      } else if (segment == "*") {
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
          if (is_dir(it->path()))
            next.push_back(it->path());
        }
      } else if (const fs::path joined = folder / segment; is_dir(joined)) {
        next.push_back(joined);
      }
      // Reaching the limit skips the remaining folders for this segment; those already gathered
      // are kept and go on to the next segment.
      if (next.size() > kMaxCandidates)
        break;
    }
    folders = std::move(next);
  }
  return folders;
}

bool excluded(const fs::path& root, const fs::path& candidate, const std::vector<std::string>& exclusions) {
  const fs::path relative = fs_util::has_component_prefix(candidate, root) ? candidate.lexically_relative(root) : candidate;
  const std::string relative_text = text::from_utf8_lossy(relative.native());
  const std::vector<std::string_view> segments = text::split(relative_text, "/");
  for (const std::string& exclusion : exclusions) {
    const std::vector<std::string_view> wanted = text::split(exclusion, "/");
    if (wanted.size() != segments.size())
      continue;
    bool all = true;
    for (std::size_t i = 0; i < wanted.size() && all; ++i)
      all = wanted[i] == "*" || wanted[i] == segments[i];
    if (all)
      return true;
  }
  return false;
}

// Exclusions are split off first, so "!packages/old" applies wherever it stands in the list.
WorkspaceRoot root_record(const fs::path& root, const std::vector<std::string>& patterns) {
  WorkspaceRoot out{.root = root, .members = {}, .package_manager = lockfile_manager(root)};
  std::vector<std::string> inclusions, exclusions;
  for (const std::string& pattern : patterns) {
    if (pattern.starts_with('!'))
      exclusions.push_back(pattern.substr(1));
    else
      inclusions.push_back(pattern);
  }
  for (const std::string& inclusion : inclusions) {
    for (const fs::path& candidate : expand(root, inclusion)) {
      if (excluded(root, candidate, exclusions))
        continue;
      const auto manifest = read_json_object(candidate / "package.json");
      if (!manifest)
        continue;
      auto name = manifest->find("name");
      if (name == manifest->end() || !name->is_string())
        continue;
      const std::string text = name->get<std::string>();
      // try_emplace keeps the first folder found for a name; later folders with the same name are
      // ignored.
      out.members.try_emplace(text, WorkspaceMember{.name = text, .dir = candidate});
    }
  }
  return out;
}

}  // namespace

// Adds the folder itself before its subfolders, which lets "**" match zero segments. The size test
// looks at the caller's whole vector, so the limit spans repeated calls on it. Links to folders
// are followed, and the depth limit is what ends a cycle of them.
void collect_descendants(const fs::path& dir, unsigned depth, std::vector<fs::path>& out) {
  if (depth > kMaxDescendantDepth || out.size() > kMaxCandidates)
    return;
  out.push_back(dir);
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path child = it->path();
    if (!is_dir(child))
      continue;
    const std::string name = child.filename().string();
    if (name == ".git" || name == "node_modules")
      continue;
    collect_descendants(child, depth + 1, out);
  }
}

std::optional<WorkspaceRoot> find_workspace_root(const fs::path& start) {
  for (fs::path dir = start;; dir = dir.parent_path()) {
    const fs::path yaml = dir / "pnpm-workspace.yaml";
    // A pnpm-workspace.yaml takes precedence over package.json in the same folder even when it
    // cannot be read: the search then moves on to the parent.
    if (regular_file(yaml)) {
      if (auto patterns = read_pnpm_workspace(yaml))
        return root_record(dir, *patterns);
    } else if (auto patterns = package_json_patterns(dir / "package.json")) {
      return root_record(dir, *patterns);
    }
    // An absolute path ends at the file-system root, which is its own parent; a relative one ends
    // when no parent part is left.
    if (!dir.has_parent_path() || dir.parent_path() == dir)
      return std::nullopt;
  }
}

}  // namespace vellumtide::importer::workspace
