/*
 * Lends a local folder to a remote agent: lists its files, returns one file chunk by chunk and
 * searches contents by regular expression. build_manifest walks the folder and fills both the
 * allowed set and the capped list that manifest_message turns into JSON. handle_read takes that
 * set as its gate, so a manifest has to exist before a read can succeed. handle_grep does not use
 * the set: it walks afresh and applies the sensitive and pruned path rules itself. Nothing is kept
 * here between calls; folder, set and limits come in as arguments.
 */
#include "core/serve/folder_serve.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include <re2/re2.h>

#include "core/base/encoding.hpp"
#include "core/base/error.hpp"
#include "core/base/fs_util.hpp"
#include "core/base/text.hpp"
#include "core/serve/folder_walk.hpp"

namespace vellumtide::folder_serve {

namespace fs = std::filesystem;
using fs_util::UniqueFd;

namespace {

// ---- Relative paths ----

std::string rel_text(std::string_view raw) {
  // build_manifest stores this form in the allowed set, so changing it changes which paths
  // handle_read will find there.
  std::string rel = text::from_utf8_lossy(raw);
  std::replace(rel.begin(), rel.end(), '\\', '/');
  return rel;
}

// Scalar values of valid UTF-8: every byte that does not continue one.
std::size_t scalar_count(std::string_view utf8) {
  return static_cast<std::size_t>(
      std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The byte offset of scalar number `index` (or the end).
std::size_t scalar_offset(std::string_view utf8, std::size_t from_byte, std::size_t count) {
  // `from_byte` must lie on a scalar boundary. In "aéb" (4 bytes), starting at 0 with a count of 2
  // gives 3, the offset of "b". Starting from a known offset lets handle_read find a chunk's end
  // without rescanning from the front.
  std::size_t i = from_byte;
  while (i < utf8.size() && count > 0) {
    ++i;
    while (i < utf8.size() && (static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80)
      ++i;
    --count;
  }
  return i;
}

// The result points into the argument, which must outlive it.
std::string_view first_scalars(std::string_view utf8, std::size_t count) {
  return utf8.substr(0, scalar_offset(utf8, 0, count));
}

// ---- Manifest ranking ----

bool is_key_file(std::string_view rel) {
  if (rel.starts_with(".yarn/") || text::contains(rel, "/.yarn/"))
    return true;
  // Without a slash, rfind gives npos and npos + 1 wraps to 0, so a root-level path is taken whole
  // as the name.
  std::string name = text::ascii_lower(rel.substr(rel.rfind('/') + 1));
  static constexpr std::string_view kNames[] = {
      ".nvmrc",         ".node-version", ".tool-versions",      "package.json", "package-lock.json", "pnpm-lock.yaml",
      "pnpm-workspace.yaml", "yarn.lock", ".yarnrc.yml", "bun.lock", "bun.lockb",
  };
  if (std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames))
    return true;
  if (name.starts_with("tsconfig") && name.ends_with(".json"))
    return true;
  if (name.starts_with("readme"))
    return true;
  auto dot = name.rfind('.');
  if (dot == std::string::npos)
    return false;
  static constexpr std::string_view kConfigExtensions[] = {"ts", "js", "mjs", "cjs", "mts", "cts"};
  std::string_view extension = std::string_view(name).substr(dot + 1);
  // "vite.config.ts" splits into "vite.config" and "ts" and matches. A plain "config.ts" does not,
  // because its stem lacks the dot before "config".
  return std::find(std::begin(kConfigExtensions), std::end(kConfigExtensions), extension) !=
             std::end(kConfigExtensions) &&
         std::string_view(name).substr(0, dot).ends_with(".config");
}

// Groups dropped files by at most two leading folders: "src/components/a/b.ts" counts under
// "src/components", "src/main.ts" under "src" and "main.ts" under the root label.
std::string directory_label(std::string_view rel) {
  auto first = rel.find('/');
  if (first == std::string_view::npos)
    return "(repo root)";
  auto second = rel.find('/', first + 1);
  if (second == std::string_view::npos)
    return std::string(rel.substr(0, first));
  return std::string(rel.substr(0, second));
}

// Picks greedily in rank order but emits in path order, with `kept` linking the two by index. It
// leaves `out.allowed` alone, so the caps shorten the listing and not the set of readable files.
void cap_manifest(std::vector<ManifestEntry> found, FolderManifest& out, const ManifestLimits& limits) {
  // Sorted by path once: ranking then compares two numbers, a stable sort
  // keeps path order within a rank and depth, and the kept entries come
  // out in path order without a second sort of strings.
  std::sort(found.begin(), found.end(), [](const ManifestEntry& a, const ManifestEntry& b) {
    // Lossy decoding can turn two different names into the same path; size then settles their
    // order.
    return a.path != b.path ? a.path < b.path : a.size < b.size;
  });
  struct Ranked {
    int rank;
    std::size_t depth;
    std::size_t index;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(found.size());
  for (std::size_t i = 0; i < found.size(); ++i) {
    const std::string& path = found[i].path;
    // Depth is the number of slashes, so among files of equal rank those nearer the root are
    // considered first.
    ranked.push_back({is_key_file(path) ? 0 : 1, static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')), i});
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    return a.rank != b.rank ? a.rank < b.rank : a.depth < b.depth;
  });
  std::size_t budget = 0;
  std::size_t kept_count = 0;
  std::vector<bool> kept(found.size(), false);
  std::map<std::string, std::uint64_t> dropped;
  for (const auto& r : ranked) {
    const std::string& path = found[r.index].path;
    // With the default overhead of 32, "src/main.ts" costs 11 + 32 = 43 bytes of the budget.
    const std::size_t cost = path.size() + limits.entry_overhead;
    // An entry that does not fit is counted as dropped, but the loop goes on: a later one with a
    // shorter path may still fit.
    if (kept_count < limits.max_entries && budget + cost <= limits.byte_budget) {
      kept[r.index] = true;
      ++kept_count;
      budget += cost;
    } else {
      ++dropped[directory_label(path)];
    }
  }
  out.files.reserve(kept_count);
  for (std::size_t i = 0; i < found.size(); ++i)
    if (kept[i])
      out.files.push_back(std::move(found[i]));
  // Moving entries out emptied their strings but left the length of `found` unchanged, so this
  // comparison still holds.
  out.truncated = out.files.size() < found.size();
  for (auto& [dir, count] : dropped)
    out.truncated_dirs.push_back({dir, count});
  // The map yields folders in name order, and the stable sort keeps that order among equal counts.
  std::stable_sort(out.truncated_dirs.begin(), out.truncated_dirs.end(),
                   [](const TruncatedDir& a, const TruncatedDir& b) { return a.dropped > b.dropped; });
  if (out.truncated_dirs.size() > limits.max_truncated_dirs)
    out.truncated_dirs.resize(limits.max_truncated_dirs);
}

// ---- Reading one file safely ----

std::string os_text(int code) { return std::error_code(code, std::generic_category()).message(); }

// A read's status for the errno of opening the file below the folder.
const char* open_failure_status(int code) {
  // A null result means the errno has no status of its own; handle_read then reports it as an
  // error with the system's text.
  switch (code) {
    case ENOENT:
    case ENOTDIR:
      return "not_found";
    case ELOOP:  // a link appeared on the resolved path: never followed
      return "denied";
    case ENXIO:  // a socket
      return "not_file";
    default:
      return nullptr;
  }
}

Json read_reply(Json id, std::string_view status) {
  Json reply = Json::object();
  reply["type"] = "read_result";
  reply["id"] = std::move(id);
  reply["status"] = status;
  return reply;
}

// Accepts whole numbers written as floats: 12000.0 gives 12000, while 1.5, -1 and non-numbers give
// 0.
std::uint64_t offset_value(const Json& value) {
  if (value.is_number_unsigned())
    return value.get<std::uint64_t>();
  if (!value.is_number_float())
    return 0;
  double number = value.get<double>();
  if (!std::isfinite(number) || number < 0 || std::floor(number) != number)
    return 0;
  // This bound is 2^64. Casting a double that large to a 64-bit integer is undefined, so it
  // saturates, and the readers treat the result as an offset past the end.
  if (number >= 18446744073709551616.0)
    return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(number);
}

}  // namespace

// ---- Manifest ----

FolderManifest build_manifest(const fs::path& folder, const ManifestLimits& limits) {
  FolderManifest manifest;
  std::vector<ManifestEntry> found;
  walk_folder(folder, [&](const WalkEntry& entry) {
    if (entry.type != EntryType::File)
      return true;
    // The walker opened every folder on the way beneath its parent without
    // following a link, so a regular file it yields is `folder/rel` itself:
    // resolving it again would cost a stat per component of every file.
    std::string rel = rel_text(entry.rel);
    // A path skipped here also stays out of the allowed set, so a later read of it is denied.
    if (is_sensitive_rel(rel) || is_pruned_rel(rel))
      return true;
    struct stat st{};
    std::uint64_t size = 0;
    // If the stat fails, the file is still listed, with size 0.
    if (::fstatat(entry.dir_fd, std::string(entry.name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      size = static_cast<std::uint64_t>(st.st_size);
    found.push_back({std::move(rel), size});
    return true;
  });
  // Must run before `found` is moved into cap_manifest. Filling the set from the full list keeps
  // files readable that the caps drop from the manifest.
  manifest.allowed.reserve(found.size());
  for (const ManifestEntry& entry : found)
    manifest.allowed.insert(entry.path);
  cap_manifest(std::move(found), manifest, limits);
  return manifest;
}

Json manifest_message(const FolderManifest& manifest) {
  Json files = Json::array();
  for (const auto& entry : manifest.files)
    files.push_back({{"path", entry.path}, {"size", entry.size}});
  Json dirs = Json::array();
  for (const auto& dir : manifest.truncated_dirs)
    dirs.push_back({{"dir", dir.dir}, {"dropped", dir.dropped}});
  return {{"type", "manifest"}, {"files", std::move(files)}, {"truncated", manifest.truncated},
          {"truncatedDirs", std::move(dirs)}};
}

// ---- Read ----

ReadRequest read_request_fields(const Json& request) {
  // A missing or wrongly typed field keeps its default instead of failing the request.
  ReadRequest out;
  if (!request.is_object())
    return out;
  if (auto it = request.find("rel"); it != request.end() && it->is_string())
    out.rel = it->get<std::string>();
  if (auto it = request.find("offset"); it != request.end())
    out.offset = offset_value(*it);
  if (auto it = request.find("encoding"); it != request.end() && it->is_string())
    out.base64 = it->get<std::string>() == "base64";
  return out;
}

Json handle_read(const fs::path& folder, const AllowedSet& allowed, std::string_view rel, std::uint64_t offset,
                 bool base64, Json id, const ReadLimits& limits) {
  // Moves `id` out, so it may run just once per call; a second reply would carry a moved-from id.
  auto reply = [&](std::string_view status) { return read_reply(std::move(id), status); };
  auto failed = [&](int code) {
    Json r = reply("error");
    r["message"] = fmt::format("read failed: {}", os_text(code));
    return r;
  };
  // The set is looked up with the normalised path, so different spellings of one file meet the
  // same entry.
  std::optional<std::string> normal = normalize_rel(rel);
  if (!normal || !allowed.contains(*normal) || is_sensitive_rel(*normal))
    return reply("denied");
  std::error_code ec;
  // Resolves links that may have appeared since the manifest was built. `folder` must itself be
  // canonical, or the prefix test below would refuse files that belong to it.
  fs::path canonical = fs::canonical(folder / *normal, ec);
  if (ec)
    return reply("not_found");
  if (!fs_util::has_component_prefix(canonical, folder))
    return reply("denied");
  // The path rules run again on the resolved location, since a link inside the folder can lead
  // from an allowed name to a pruned or sensitive one.
  std::string canonical_rel = canonical.lexically_relative(folder).generic_string();
  if (canonical_rel == "." || is_pruned_rel(canonical_rel) || is_sensitive_rel(text::from_utf8_lossy(canonical_rel)))
    return reply(canonical_rel == "." ? "not_file" : "denied");

  UniqueFd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root)
    return failed(errno);
  // The tree can change after canonical(), so the open starts again from the root descriptor.
  // O_NONBLOCK keeps a FIFO without a writer from hanging the call, and O_NOCTTY keeps a terminal
  // from becoming the controlling one.
  UniqueFd file = fs_util::open_beneath(root.get(), canonical_rel, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!file) {
    // Saved at once, before another call can overwrite errno.
    int code = errno;
    const char* status = open_failure_status(code);
    return status != nullptr ? reply(status) : failed(code);
  }
  struct stat st{};
  if (::fstat(file.get(), &st) != 0)
    return reply("not_found");
  if (!S_ISREG(st.st_mode))
    return reply("not_file");
  const std::uint64_t limit = base64 ? limits.base64_max_file : limits.text_max_file;
  auto too_large = [&](std::uint64_t size) {
    Json r = reply("too_large");
    r["size"] = size;
    return r;
  };
  if (static_cast<std::uint64_t>(st.st_size) > limit)
    return too_large(static_cast<std::uint64_t>(st.st_size));
  std::string bytes;
  try {
    // One byte past the limit tells a file that grew after the fstat.
    bytes = fs_util::read_fd_up_to(file.get(), limit + 1, canonical_rel);
  } catch (const std::exception& e) {
    const auto* cause = find_in_chain<std::system_error>(e);
    return failed(cause != nullptr ? cause->code().value() : EIO);
  }
  if (bytes.size() > limit) {
    std::uint64_t now = ::fstat(file.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    // The file may have shrunk again or the fstat failed; taking the larger value keeps the
    // reported size above the limit.
    return too_large(std::max<std::uint64_t>(now, bytes.size()));
  }

  Json r = reply("ok");
  if (base64) {
    const std::uint64_t n = bytes.size();
    // Base64 offsets count bytes. Clamping to n makes an offset past the end yield empty content
    // and keeps the sums below from wrapping. With 7,000,000 bytes and the default chunk, offset
    // 3,000,000 is truncated and 6,000,000 returns the last 1,000,000.
    const std::uint64_t start = std::min(offset, n);
    const std::uint64_t end = std::min(n, start + limits.base64_chunk_bytes);
    r["content"] = encoding::base64_encode(std::string_view(bytes).substr(start, end - start));
    r["totalBytes"] = n;
    r["truncated"] = start + limits.base64_chunk_bytes < n;
    return r;
  }
  std::string decoded = text::from_utf8_lossy(bytes);
  // Frees the raw copy before the reply is built, so a large file is not held in memory twice
  // over.
  bytes.clear();
  bytes.shrink_to_fit();
  // Text offsets count scalars of the decoded text, not bytes of the file, so a chunk cannot split
  // a character.
  const std::uint64_t total = scalar_count(decoded);
  std::string_view content;
  if (offset < total) {
    std::size_t begin = scalar_offset(decoded, 0, static_cast<std::size_t>(offset));
    std::size_t end = scalar_offset(decoded, begin, limits.text_chunk_chars);
    content = std::string_view(decoded).substr(begin, end - begin);
  }
  r["content"] = content;
  r["totalChars"] = total;
  // Written as a subtraction because offset plus chunk could wrap for a huge offset. Of 30,000
  // characters, offset 12,000 leaves 18,000, more than the default 12,000, so it is truncated;
  // offset 24,000 leaves 6,000 and is not.
  r["truncated"] = offset < total && total - offset > limits.text_chunk_chars;
  return r;
}

// ---- Grep ----

GrepRequest grep_request_fields(const Json& request) {
  // Without "flags" the search ignores case; an empty string sent explicitly makes it
  // case-sensitive.
  GrepRequest out;
  if (!request.is_object())
    return out;
  if (auto it = request.find("pattern"); it != request.end() && it->is_string())
    out.pattern = it->get<std::string>();
  if (auto it = request.find("glob"); it != request.end() && it->is_string())
    out.glob = it->get<std::string>();
  if (auto it = request.find("flags"); it != request.end() && it->is_string())
    out.flags = it->get<std::string>();
  return out;
}

glob::Matcher build_globset(std::string_view glob) {
  std::string regex;
  try {
    // Translation and compilation are wrapped separately so that the error tells a glob that does
    // not parse from a regex that does not compile.
    regex = glob::to_regex(glob, glob::Dialect::Search);
  } catch (...) {
    with_context("bad glob: {}", glob);
  }
  try {
    return glob::Matcher::from_regex(regex);
  } catch (...) {
    with_context("building globset");
  }
}

Json handle_grep(const fs::path& folder, std::string_view pattern, const std::optional<std::string>& glob,
                 std::string_view flags, Json id, const GrepLimits& limits) {
  Json reply = Json::object();
  reply["type"] = "grep_result";
  reply["id"] = std::move(id);

  RE2::Options options;
  // A bad pattern is reported in the reply, so RE2 need not log it too.
  options.set_log_errors(false);
  options.set_case_sensitive(flags.find('i') == std::string_view::npos);
  options.set_dot_nl(flags.find('s') != std::string_view::npos);
  std::string source = flags.find('m') != std::string_view::npos ? "(?m)" : "";
  source += pattern;
  RE2 re(source, options);
  if (!re.ok()) {
    reply["status"] = "error";
    reply["message"] = fmt::format("Invalid regex: {}", re.error());
    return reply;
  }

  // Stays empty both when no glob was sent and when it failed to build; either way the default is
  // used below.
  std::optional<glob::Matcher> matcher;
  if (glob) {
    try {
      matcher.emplace(build_globset(*glob));
    } catch (const Error&) {
      // A glob that does not build falls back to the default, unreported.
    }
  }
  if (!matcher)
    matcher.emplace(build_globset(kDefaultGrepGlob));

  Json hits = Json::array();
  // Checked between entries, so a file already being scanned is finished even if the time runs out
  // meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + limits.max_time;
  std::uint64_t budget = limits.max_total_bytes;
  bool out_of_budget = false;
  walk_folder(folder, [&](const WalkEntry& entry) {
    if (hits.size() >= limits.max_hits)
      return false;
    if (std::chrono::steady_clock::now() >= deadline) {
      out_of_budget = true;
      return false;
    }
    if (entry.type != EntryType::File)
      return true;
    std::string rel = rel_text(entry.rel);
    if (is_sensitive_rel(rel) || is_pruned_rel(rel) || !matcher->matches(rel))
      return true;
    // Opens relative to the walker's directory descriptor, so a folder swapped on the way cannot
    // redirect it.
    UniqueFd fd = fs_util::open_read_nofollow_at(entry.dir_fd, std::string(entry.name).c_str());
    struct stat st{};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > limits.max_file)
      return true;
    // A file larger than what is left ends the whole search instead of being skipped, and marks
    // the result as capped.
    if (static_cast<std::uint64_t>(st.st_size) > budget) {
      out_of_budget = true;
      return false;
    }
    // Charged by the fstat size before reading, so a file that then fails to read has still used
    // up budget.
    budget -= static_cast<std::uint64_t>(st.st_size);
    std::string bytes;
    try {
      bytes = fs_util::read_fd_up_to(fd.get(), limits.max_file + 1, rel);
    } catch (const Error&) {
      return true;
    }
    if (bytes.size() > limits.max_file)
      return true;
    std::string decoded = text::from_utf8_lossy(bytes);
    std::size_t number = 0;
    for (std::string_view line : text::lines(decoded)) {
      ++number;
      if (hits.size() >= limits.max_hits)
        return false;
      // Matches the whole line but shows it trimmed and cut to `hit_chars` scalars, so the
      // matching text may lie outside what is shown.
      if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), re))
        hits.push_back(fmt::format("{}:{}: {}", rel, number, first_scalars(text::trim(line), limits.hit_chars)));
    }
    return true;
  });
  reply["status"] = "ok";
  // Must be computed before `hits` is moved away. Reaching exactly `max_hits` also counts as
  // capped, even if no further match exists.
  reply["capped"] = out_of_budget || hits.size() >= limits.max_hits;
  reply["hits"] = std::move(hits);
  return reply;
}

}  // namespace vellumtide::folder_serve
