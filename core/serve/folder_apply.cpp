/*
 * Applies a batch of approved file edits to a folder: a plan is vetted, shown for approval, filled
 * in by chunks and then committed. handle_apply_plan stores the accepted plan in the ApplySession,
 * handle_apply_chunk writes bodies into its staging folder, and handle_apply_commit checks hashes
 * before commit_staged touches a target. The session flags plan_accepted and plan_consumed enforce
 * that order. For each file the commit makes a backup, replaces the target and updates a journal
 * kept in the state folder. The descriptor helpers in the anonymous namespace keep each lookup
 * below its folder from passing through a link.
 */
#include "core/serve/folder_apply.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <unordered_set>

#include <fmt/ranges.h>
#include <openssl/evp.h>
#include <spdlog/spdlog.h>

#include "core/base/atomic_file.hpp"
#include "core/base/crypto.hpp"
#include "core/base/encoding.hpp"
#include "core/base/error.hpp"
#include "core/base/fs_util.hpp"
#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "core/manifest/manifest.hpp"
#include "core/runtime/blocking.hpp"
#include "core/state/state_dir.hpp"

namespace vellumtide::folder_apply {

using fs_util::UniqueFd;

namespace {

std::shared_ptr<logging::Logger> log() { return logging::get("folder_serve"); }

// Entries are lower case and carry no dot, because has_writable_extension lower-cases the path and
// cuts the dot off before it looks here.
constexpr std::string_view kWritableExtensions[] = {
    "ts",  "js",  "md",  "tsx", "jsx",  "mjs",  "cjs",  "vue",  "css",  "mdx",  "svg",
    "txt", "yml", "gql", "scss", "sass", "less", "json", "html", "yaml", "svelte", "graphql",
};
// Compared with whole path components at any depth, so "pkg/.github/x.yml" matches and
// "my.github/x.yml" does not.
constexpr std::string_view kExecutionSegments[] = {".git", ".husky", ".github", ".vscode", ".circleci"};
// Unlike kWritableExtensions these keep their dot, since they are matched with ends_with and then
// removed from the file name.
constexpr std::string_view kConfigScriptExtensions[] = {".js", ".cjs", ".mjs", ".ts", ".mts", ".cts"};
constexpr std::string_view kCiFiles[] = {
    ".gitlab-ci.yml",          ".gitlab-ci.yaml",         "azure-pipelines.yml",
    "azure-pipelines.yaml",    "bitbucket-pipelines.yml", "bitbucket-pipelines.yaml",
};

// Exact, case-sensitive search; callers lower-case the value first. N is deduced from the array,
// so a table can grow without a change here.
template <std::size_t N>
bool is_one_of(std::string_view value, const std::string_view (&table)[N]) {
  return std::find(std::begin(table), std::end(table), value) != std::end(table);
}

// Folds ASCII letters only and turns backslashes into slashes, so the extension and name checks
// see a single spelling. Scope prefixes go through prepare_scope_path instead, which folds more
// alphabets.
std::string slashed_ascii_lower(std::string_view rel) {
  std::string out = text::ascii_lower(rel);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Lower-cases the cased letters of the common alphabets (ASCII, Latin-1,
// Latin Extended-A, Greek, Cyrillic); scope prefixes are repository paths.
std::string fold_case(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  std::size_t i = 0;
  // Appends one code point as UTF-8. U+00E9, for example, lies below 0x800 and becomes 0xC3 0xA9.
  auto put = [&](std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  };
  while (i < input.size()) {
    const auto c = static_cast<unsigned char>(input[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      ++i;
      continue;
    }
    // Two-byte sequences cover every mapped range.
    if ((c & 0xE0) == 0xC0 && i + 1 < input.size() && (static_cast<unsigned char>(input[i + 1]) & 0xC0) == 0x80) {
      // Five bits come from the lead byte and six from the continuation byte: 0xC3 0x89 gives (3
      // << 6) | 9 = 0xC9.
      std::uint32_t cp = ((c & 0x1F) << 6) | (static_cast<unsigned char>(input[i + 1]) & 0x3F);
      // Each alphabet has its own distance between the cases: U+00C9 becomes U+00E9 with 0x20,
      // U+0401 becomes U+0451 with 0x50, and U+0141 becomes its neighbour U+0142. 0xD7 is the
      // multiplication sign and 0x3A2 is unassigned, so both are left as they are.
      if ((cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) || (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2) ||
          (cp >= 0x410 && cp <= 0x42F))
        cp += 0x20;
      else if (cp >= 0x400 && cp <= 0x40F)
        cp += 0x50;
      else if (cp >= 0x100 && cp <= 0x17F && cp != 0x130 && cp != 0x131 && cp != 0x138 && cp != 0x149 &&
               cp != 0x17F && ((cp >= 0x139 && cp <= 0x148) || cp >= 0x179 ? cp % 2 == 1 : cp % 2 == 0))
        cp += 1;
      put(cp);
      i += 2;
      continue;
    }
    // Bytes of longer sequences and malformed input are copied one at a time, so the loop advances
    // on any input and does not fail.
    out += input[i++];
  }
  return out;
}

// Both sides of the comparison in within_prefixes pass through here; folding just one of them
// would make equal paths differ.
std::string prepare_scope_path(std::string_view path) {
  std::string out = fold_case(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Accepts a plan entry in two shapes: an array of four values in the order rel, before hash, after
// hash, size, or an object with those values under named keys. Values of the wrong type are left
// to the json helpers to refuse.
PlannedFile read_planned_file(const Json& value) {
  PlannedFile file;
  if (value.is_array()) {
    if (value.size() != 4)
      throw Error(fmt::format("invalid length {}, expected an array of 4 elements", value.size()));
    file.rel = json::as<std::string>(value[0]);
    file.sha256_before = json::as<std::string>(value[1]);
    file.sha256_after = json::as<std::string>(value[2]);
    file.bytes = json::strict_integer<std::uint64_t>(value[3]);
  } else {
    const Json& object = json::expect_object(value, "struct PlannedFile");
    file.rel = json::required<std::string>(object, "rel");
    file.sha256_before = json::required<std::string>(object, "sha256Before");
    file.sha256_after = json::required<std::string>(object, "sha256After");
    file.bytes = json::required(object, "bytes", json::strict_integer<std::uint64_t>);
  }
  // rel stays as the client sent it, for replies and for matching chunks, while path is the
  // normalised form used on disk. A rel that cannot be normalised leaves path empty; reject_reason
  // turns such an entry down, and hash_below gives no hash for it.
  file.path = folder_serve::normalize_rel(file.rel).value_or("");
  return file;
}

// Reads `fd` to its end in blocks, handing each to `consume`.
template <class Consume>
void for_each_block(int fd, Consume&& consume) {
  // The view handed to consume points into this buffer and is overwritten by the next read, so a
  // consumer must use or copy the bytes before it returns.
  char buffer[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal may interrupt the read before any data arrives; that is no failure, so the read
      // is tried again.
      if (errno == EINTR)
        continue;
      throw fs_util::os_error("reading");
    }
    if (n == 0)
      return;
    consume(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
}

// SHA-256 of an open file, streamed.
std::string hash_fd(int fd) {
  // The smart pointer frees the digest context on the error paths too, including when
  // for_each_block throws halfway. Hashing starts at the descriptor's current offset, so callers
  // pass a freshly opened file.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    throw Error("SHA-256 unavailable");
  for_each_block(fd, [&](std::string_view block) { EVP_DigestUpdate(ctx.get(), block.data(), block.size()); });
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  // SHA-256 yields 32 bytes, which makes a string of 64 hex characters.
  return encoding::hex_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// The hash of the regular file `rel` below `root`, reached without following
// any link; none when it cannot be opened or read.
std::optional<std::string> hash_below(const fs::path& root, std::string_view rel) {
  // An empty path is what read_planned_file stores for a rel that did not normalise. It names no
  // file, so there is nothing to hash.
  if (rel.empty())
    return std::nullopt;
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir)
    return std::nullopt;
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer, and O_NOCTTY keeps a terminal
  // from becoming the controlling one. The fstat below then refuses whatever is not a regular
  // file.
  UniqueFd fd = fs_util::open_beneath(dir.get(), rel, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  struct stat st{};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  // A read error gives no hash instead of an exception, so callers handle an unreadable file like
  // a missing one: as a conflict or as a body that never arrived.
  try {
    return hash_fd(fd.get());
  } catch (const Error&) {
    return std::nullopt;
  }
}

// The id becomes a file and folder name below the state folder. Without slashes it stays one path
// component, and without dots it cannot be confused with the numbered labels that commit_place
// builds.
bool is_valid_run_id(std::string_view id) {
  return !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

void check_run_id(std::string_view run_id) {
  if (!is_valid_run_id(run_id))
    throw Error(fmt::format("invalid run id: {}", run_id));
}

// The id is returned as received, whatever JSON type it has, so that the caller can pair the reply
// with its request.
Json plan_reply(Json id, std::string_view status) {
  Json reply = Json::object();
  reply["type"] = "apply_plan_result";
  reply["id"] = std::move(id);
  reply["status"] = status;
  return reply;
}

Json rejected_plan(Json id, std::string reason) {
  Json reply = plan_reply(std::move(id), "rejected");
  reply["reason"] = std::move(reason);
  return reply;
}

Json commit_reply(Json id, std::string_view status) {
  Json reply = Json::object();
  reply["type"] = "apply_result";
  reply["id"] = std::move(id);
  reply["status"] = status;
  return reply;
}

// Makes a new or renamed directory entry survive a crash, which an fsync of the file alone does
// not promise. It is best effort: a folder that cannot be opened or synced raises no error.
void fsync_directory(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd)
    ::fsync(fd.get());
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      throw fs_util::os_error("writing");
    }
    // A write may take fewer bytes than offered. Dropping just the written part makes the next
    // turn continue where this one stopped.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Creates `name` in the open folder `dir_fd` exclusively (never through a
// link), lets `fill` write it, and fsyncs it. The new file is removed on
// failure. `shown` names it in errors.
template <class Fill>
void write_new_file_at(int dir_fd, const std::string& name, mode_t mode, const fs::path& shown, Fill&& fill) {
  // O_EXCL makes the open fail when the name exists, so callers clear a leftover temporary first.
  // It also means that the removal on failure below concerns a file created here.
  UniqueFd out(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out)
    throw fs_util::os_error(fmt::format("creating {}", shown.string()));
  try {
    fill(out.get());
    // The umask trims the mode given to openat: with umask 022, a requested 0664 is created as
    // 0644. fchmod sets the exact bits, and fsync puts the content on disk before a caller renames
    // or links the file into place.
    if (::fchmod(out.get(), mode) != 0 || ::fsync(out.get()) != 0)
      throw fs_util::os_error(fmt::format("writing {}", shown.string()));
  } catch (...) {
    ::unlinkat(dir_fd, name.c_str(), 0);
    throw;
  }
}

void copy_bytes_to_new_file(std::string_view bytes, const fs::path& to) {
  // AT_FDCWD lets the shared helper take an ordinary path. Mode 0600 limits the file to its owner.
  write_new_file_at(AT_FDCWD, to.string(), 0600, to, [&](int out) { write_all(out, bytes); });
}

// Copies the open `from` into a new file `to`.
void copy_to_new_file(int from, const fs::path& to, mode_t mode) {
  // Copies from the current offset of the source, so a descriptor that was already read must be
  // rewound first.
  write_new_file_at(AT_FDCWD, to.string(), mode, to, [&](int out) {
    for_each_block(from, [&](std::string_view block) { write_all(out, block); });
  });
}

// The regular file `name` in the open folder `dir_fd`, not through a link.
UniqueFd open_regular_at(int dir_fd, const std::string& name, const fs::path& shown) {
  // The type is checked on the opened descriptor and not on the name, so the file that was checked
  // is the one the caller reads.
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd)
    throw fs_util::os_error(fmt::format("opening {}", shown.string()));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0)
    throw fs_util::os_error(fmt::format("opening {}", shown.string()));
  if (!S_ISREG(st.st_mode))
    throw Error(fmt::format("{} is not a regular file", shown.string()));
  return fd;
}

// The folder holding `path` ("/"-separated, normalised) below the open
// `root_fd`, reached without following any link, and the last component.
// An invalid descriptor with errno set when a folder on the way is missing,
// not a folder, or a link (ELOOP).
std::pair<UniqueFd, std::string> open_parent_beneath(int root_fd, std::string_view path) {
  // "src/ui/a.ts" gives the folder "src/ui" and the name "a.ts". A bare "a.ts" gives a duplicate
  // of root_fd, so the caller owns the returned descriptor in both cases and closing it leaves
  // root_fd open.
  const auto slash = path.rfind('/');
  std::pair<UniqueFd, std::string> out;
  out.second = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
  // Opened last, so errno still tells why it failed.
  out.first = slash == std::string_view::npos
                  ? UniqueFd(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0))
                  : fs_util::open_beneath(root_fd, path.substr(0, slash), O_RDONLY | O_DIRECTORY);
  return out;
}

// O_NOFOLLOW covers the last component only: the open fails if the folder itself is a link, while
// links earlier in its path are followed. The caller must test the result.
UniqueFd open_folder(const fs::path& folder) {
  return UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Journal record of one planned file. commit_staged keeps these in plan order, so index i here
// belongs to plan[i].
struct JournalEntry {
  std::string rel;
  fs::path backup_path;
  bool applied = false;
};

// Builds the whole journal text from the entries, because each update rewrites the file in full.
// The ordered JSON type keeps the keys in the sequence in which they are set here.
json::OrderedJson journal_json(std::string_view run_id, const fs::path& root, std::int64_t started_at,
                               const std::vector<JournalEntry>& entries) {
  json::OrderedJson entries_json = json::OrderedJson::array();
  for (const auto& entry : entries) {
    json::OrderedJson e = json::OrderedJson::object();
    e["rel"] = entry.rel;
    e["backupPath"] = entry.backup_path.string();
    e["applied"] = entry.applied;
    entries_json.push_back(std::move(e));
  }
  json::OrderedJson journal = json::OrderedJson::object();
  journal["runId"] = run_id;
  journal["root"] = root.string();
  // A clock set before 1970 gives a negative time, which is stored as 0.
  journal["startedAt"] = std::max<std::int64_t>(started_at, 0);
  journal["entries"] = std::move(entries_json);
  return journal;
}

// Calls the optional hook just before the named step. An exception from it takes the same path as
// a failure of the step itself, which lets a caller exercise the fallback and cleanup code.
void run_step(const CommitFaults& faults, std::string_view step, const fs::path& path) {
  if (faults.before)
    faults.before(step, path);
}

}  // namespace

// ---- Vetting ----

std::vector<PlannedFile> read_plan(const Json& files) { return json::read_array(files, read_planned_file); }

// Matches whole components: the prefix "src/ui/" is trimmed to "src/ui", which covers "src/ui" and
// "src/ui/a.ts" but not "src/uikit/a.ts". An empty list matches nothing, whereas an empty prefix,
// or one made of slashes, matches any path.
bool within_prefixes(std::string_view rel, const std::vector<std::string>& prefixes) {
  const std::string path = prepare_scope_path(rel);
  for (const auto& raw : prefixes) {
    std::string prefix = prepare_scope_path(raw);
    while (!prefix.empty() && prefix.back() == '/')
      prefix.pop_back();
    // Equality is tested first, so a path that starts with the prefix is longer than it here and
    // the index stays inside the string.
    if (prefix.empty() || path == prefix || (path.starts_with(prefix) && path[prefix.size()] == '/'))
      return true;
  }
  return false;
}

bool has_writable_extension(std::string_view rel) {
  std::string path = slashed_ascii_lower(rel);
  // Without a slash rfind returns npos, and npos + 1 wraps to 0, so the whole path is taken as the
  // name.
  std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
  auto dot = name.rfind('.');
  // A leading dot marks a hidden file and not an extension: ".env" is refused, while "Button.TSX"
  // yields "tsx" and passes.
  if (dot == std::string_view::npos || dot == 0)
    return false;
  return is_one_of(name.substr(dot + 1), kWritableExtensions);
}

// Recognises paths that tools run or read as configuration, even when their extension is writable.
// reject_reason therefore asks this before it looks at the extension.
bool is_execution_capable_rel(std::string_view rel) {
  std::string path = slashed_ascii_lower(rel);
  // The segments and the name are views into path, so path must stay unchanged for the rest of the
  // function.
  auto segments = text::split(path, "/");
  for (std::string_view segment : segments)
    if (is_one_of(segment, kExecutionSegments))
      return true;
  std::string_view name = segments.back();
  std::string_view stem = name;
  // One script extension at most is removed: "vite.config.ts" becomes "vite.config", which the
  // ".config" test below catches. A name without such an extension is tested as it is.
  for (std::string_view extension : kConfigScriptExtensions)
    if (stem.ends_with(extension)) {
      stem.remove_suffix(extension.size());
      break;
    }
  if (stem.ends_with(".config"))
    return true;
  if (name == ".eslintrc" || name.starts_with(".eslintrc.") || name == "jenkinsfile" ||
      name.starts_with("jenkinsfile."))
    return true;
  return is_one_of(name, kCiFiles);
}

// Returns the reason of the first rule that fails, or nothing when the file may be written. The
// size and normalisation checks come first, because the later rules work on the normalised path.
std::optional<std::string> reject_reason(std::string_view rel, const AllowedSet& allowed, const WriteScope& scope,
                                         std::uint64_t bytes, const PlanLimits& limits) {
  if (rel.size() > folder_serve::kMaxRelBytes)
    return "path is too long";
  std::optional<std::string> normal = folder_serve::normalize_rel(rel);
  if (!normal)
    return "path is absolute or escapes the folder";
  // The set is looked up with the normalised path, so its members must be normalised the same way.
  // This also keeps a plan from creating files the run has not read.
  if (!allowed.contains(*normal))
    return "not an existing file this run was allowed to read";
  if (is_execution_capable_rel(*normal))
    return "runs as code on your machine (git hooks, CI, build config)";
  if (!has_writable_extension(*normal))
    return "file type is not writable";
  // An unresolved scope refuses the file instead of lifting the limit, so a folder without a
  // usable manifest accepts no writes.
  if (!scope)
    return "the design system's source tree could not be determined";
  if (!within_prefixes(*normal, *scope))
    return "outside the design system's source tree";
  if (bytes > limits.max_file_bytes)
    return "file is too large to write";
  return std::nullopt;
}

// Checks the limits of the whole plan before those of single files. Breaking a whole-plan limit
// gives one entry with an empty rel, since no single path is to blame; otherwise each refused file
// gets its own entry.
std::vector<RejectedPath> vet_plan(const std::vector<PlannedFile>& plan, const AllowedSet& allowed,
                                   const WriteScope& scope, const PlanLimits& limits) {
  if (plan.size() > limits.max_files)
    return {{"", fmt::format("too many files in one apply ({} > {})", plan.size(), limits.max_files)}};
  std::uint64_t total = 0;
  // The sum is compared by subtraction so that it cannot wrap. With a limit of 100 and 80 already
  // counted, a file of 30 exceeds the 20 that remain, total becomes 101 and the plan is refused; a
  // file of 20 would just fit.
  for (const auto& file : plan) {
    // Saturating: the true sum of a hostile plan may not fit.
    total = file.bytes > limits.max_total_bytes - std::min(total, limits.max_total_bytes)
                ? limits.max_total_bytes + 1
                : total + file.bytes;
    if (total > limits.max_total_bytes)
      return {{"", "the change is too large to apply"}};
  }
  std::vector<RejectedPath> rejected;
  // Holds normalised paths, so two spellings of one file count as a repeat. A file enters the set
  // once it has passed the other rules, and the later entry is the one reported.
  std::unordered_set<std::string> seen;
  for (const auto& file : plan) {
    std::optional<std::string> reason = reject_reason(file.rel, allowed, scope, file.bytes, limits);
    // A second entry for one file would back up the first one's new content
    // over the original.
    if (!reason && !seen.insert(file.path).second)
      reason = "path appears more than once in the plan";
    if (reason)
      rejected.push_back({file.rel, std::move(*reason)});
  }
  return rejected;
}

// Finds the folder that edits are confined to: the one holding the manifest's build entry,
// relative to the given folder. For folder /w and entry /w/packages/ui/src/index.ts the result is
// "packages/ui/src". An empty result means the scope is unresolved, and reject_reason then refuses
// each path.
WriteScope derive_ds_source_tree(const fs::path& folder) {
  std::error_code ec;
  fs::path manifest_path = folder / "vellumtide.yaml";
  if (!fs::is_regular_file(manifest_path, ec)) {
    manifest_path = folder / "vellumtide.yml";
    if (!fs::is_regular_file(manifest_path, ec)) {
      log()->warn("folder-apply: no vellumtide.yaml at {} \u2014 the write scope is unresolved", folder.string());
      return std::nullopt;
    }
  }
  fs::path entry;
  try {
    // Any failure to load or parse the manifest is logged and leaves the scope unresolved, so
    // callers need not handle an exception from the loader.
    entry = live_source::manifest::load_manifest(manifest_path).build.entry;
  } catch (const std::exception& e) {
    log()->warn("folder-apply: manifest at {} did not parse, so the write scope is unresolved: {}",
                manifest_path.string(), format_chain(e));
    return std::nullopt;
  }
  // An entry outside the folder would give a relative path that climbs out with "..", which cannot
  // serve as a prefix.
  if (!fs_util::has_component_prefix(entry, folder))
    return std::nullopt;
  std::string rest = text::from_utf8_lossy(entry.lexically_relative(folder).string());
  std::replace(rest.begin(), rest.end(), '\\', '/');
  std::vector<std::string_view> segments;
  for (std::string_view segment : text::split(rest, "/"))
    if (!segment.empty() && segment != ".")
      segments.push_back(segment);
  if (segments.empty())
    return std::nullopt;
  // A dot in the last segment marks it as a file name; the disk is not consulted. "src/index.ts"
  // gives "src", while "src/components" is kept whole.
  if (segments.back().find('.') != std::string_view::npos)
    segments.pop_back();
  // The entry lies directly in the folder. Returning an empty prefix here would make
  // within_prefixes match the whole folder, so the scope is left unresolved.
  if (segments.empty())
    return std::nullopt;
  return std::vector<std::string>{text::join(segments, "/")};
}

// ---- Disk ----

std::string sha256_hex(std::string_view bytes) { return crypto::sha256_hex(bytes); }

// Lists the files whose present content is not what the plan was built on. A missing, unreadable
// or linked file counts as a conflict too. It runs before approval is asked and again before the
// commit, and the result holds rel as the client wrote it.
std::vector<std::string> check_preconditions(const fs::path& folder, const std::vector<PlannedFile>& plan) {
  std::vector<std::string> conflicts;
  for (const auto& file : plan) {
    std::optional<std::string> hash = hash_below(folder, file.path);
    if (!hash || *hash != file.sha256_before)
      conflicts.push_back(file.rel);
  }
  return conflicts;
}

// The id is checked before it becomes part of a path, so a bad one throws and no path is built
// from it.
fs::path apply_state_dir(std::string_view kind, std::string_view run_id) {
  check_run_id(run_id);
  return auth::state_dir() / kind / run_id;
}

fs::path journal_path(std::string_view run_id) {
  check_run_id(run_id);
  return auth::state_dir() / "apply-journal" / fmt::format("{}.json", run_id);
}

// Turns a planned path into an open parent folder, a file name and the present mode, which is what
// back_up and replace_target work with. It throws unless the target is an existing regular file.
WriteTarget resolve_write_target(const fs::path& folder, std::string_view path, std::string_view rel) {
  UniqueFd root = open_folder(folder);
  if (!root)
    throw fs_util::os_error(fmt::format("resolving root {}", folder.string()));
  WriteTarget target;
  target.path = folder / path;
  // An empty path would name the folder itself. errno is set by hand so that the error reads like
  // one for a missing file.
  if (path.empty()) {
    errno = ENOENT;
    throw fs_util::os_error(fmt::format("stat {}", target.path.string()));
  }
  // Every folder on the way is opened beneath its parent without following
  // a link, and the file is then named in the opened folder only: swapping
  // a folder for a link afterwards cannot move where the rename lands.
  auto [parent, name] = open_parent_beneath(root.get(), path);
  if (!parent) {
    if (errno == ELOOP)
      throw Error(fmt::format("{} resolves outside the folder", rel));
    throw fs_util::os_error(fmt::format("stat {}", target.path.string()));
  }
  struct stat st{};
  // Looked up in the opened parent, and without following a link, so that a link is seen as a link
  // and gets its own message.
  if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    throw fs_util::os_error(fmt::format("stat {}", target.path.string()));
  if (S_ISLNK(st.st_mode))
    throw Error(fmt::format("{} is a symlink", rel));
  if (!S_ISREG(st.st_mode))
    throw Error(fmt::format("{} is not a regular file", rel));
  target.parent = std::move(parent);
  target.name = std::move(name);
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type that st_mode also
  // carries.
  target.mode = st.st_mode & 07777;
  return target;
}

namespace {

// Bounds the search for a free number in reserve_commit.
constexpr int kMaxCommitsPerRun = 10'000;

// Where commit `number` of a run (1 for the first) keeps its journal and
// backups: the run id names the first, "{run id}.{number}" the later ones
// (a run id never holds a dot), so no commit overwrites an earlier one's.
struct CommitPlace {
  int number = 0;
  fs::path journal;
  fs::path backups;
};

// For run "r1" the first commit uses "r1.json" and the backup folder "r1", the second "r1.2.json"
// and "r1.2". The paths are built through journal_path and apply_state_dir, so the id is checked
// here as well.
CommitPlace commit_place(std::string_view run_id, int number) {
  std::string label = number == 1 ? std::string(run_id) : fmt::format("{}.{}", run_id, number);
  return {number, journal_path(run_id).parent_path() / fmt::format("{}.json", label),
          apply_state_dir("apply-backups", run_id).parent_path() / label};
}

// Creates `dir` and its missing parents; the state folder, when `dir` lies
// in it, first through its own helper, which makes it private.
void create_dirs(const fs::path& dir, std::error_code& ec) {
  try {
    fs::path state = auth::state_dir();
    if (fs_util::has_component_prefix(dir, state))
      auth::create_state_dir(state);
  } catch (const std::exception&) {
    // No home: `dir` lies elsewhere, or the next step fails with the reason.
  }
  fs::create_directories(dir, ec);
}

// Writes the journal of a new commit under the run's first free number. It
// is linked into place from a temporary, so it is whole or absent after a
// crash and never replaces the journal of an earlier commit.
template <class JournalText>
CommitPlace reserve_commit(std::string_view run_id, JournalText&& journal_text, const CommitFaults& faults) {
  std::error_code ec;
  create_dirs(journal_path(run_id).parent_path(), ec);
  // Earlier journals stay in place, so the first name without one belongs to the next commit.
  for (int number = 1; number <= kMaxCommitsPerRun; ++number) {
    CommitPlace place = commit_place(run_id, number);
    struct stat st{};
    // lstat does not follow links, so even a dangling link counts as taken and its number is
    // skipped.
    if (::lstat(place.journal.c_str(), &st) == 0)
      continue;
    try {
      // The text is built anew for each number, since the backup paths in it contain the commit's
      // label.
      std::string content = journal_text(place);
      run_step(faults, "journal", place.journal);
      // The pid keeps two processes from sharing a temporary. A leftover with the same name is
      // removed first, because the exclusive create would fail on it.
      fs::path temporary = place.journal;
      temporary += fmt::format(".tmp.{}", ::getpid());
      ::unlink(temporary.c_str());
      copy_bytes_to_new_file(content, temporary);
      // link fails with EEXIST when another process takes the name after the lstat above, and the
      // loop then moves on to the next number; a rename would have overwritten that journal. errno
      // is saved at once, as the unlink may change it.
      const int linked = ::link(temporary.c_str(), place.journal.c_str());
      const int code = errno;
      ::unlink(temporary.c_str());
      if (linked == 0) {
        fsync_directory(place.journal.parent_path());
        return place;
      }
      if (code != EEXIST) {
        errno = code;
        throw fs_util::os_error("linking");
      }
    } catch (...) {
      with_context("writing journal {}", place.journal.string());
    }
  }
  throw Error(fmt::format("run {} has more than {} commits", run_id, kMaxCommitsPerRun));
}

// Replaces the target with the staged body (open as `body`, named
// `staged_name` in the open `staged_parent`), keeping the target's
// permission bits: a rename between the two opened folders, or a copy to an
// exclusive sibling and a rename when they lie on different file systems.
void replace_target(int body, int staged_parent, const std::string& staged_name, const WriteTarget& target,
                    std::string_view rel, const CommitFaults& faults) {
  // The mode is set on the open body before the rename, so the file does not first appear under
  // its final name with the staging bits.
  const int parent = target.parent.get();
  ::fchmod(body, target.mode);
  // Any failure here leads to the copy, not just the one for different file systems. A failed
  // rename leaves both the target and the staged body in place, so the copy still has its source.
  try {
    run_step(faults, "rename", target.path);
    if (::renameat(staged_parent, staged_name.c_str(), parent, target.name.c_str()) != 0)
      throw fs_util::os_error("rename");
    ::fsync(parent);
    return;
  } catch (const std::exception&) {
    // Falls through to the copy.
  }
  // "a.ts" gets the sibling "a.ts.vellumtide-tmp". Being in the same folder, it shares the
  // target's file system, so the rename that follows can replace the target in one step.
  const std::string sibling = target.name + ".vellumtide-tmp";
  fs::path sibling_path = target.path;
  sibling_path += ".vellumtide-tmp";
  try {
    run_step(faults, "sibling_copy", sibling_path);
    struct stat st{};
    // Clears a sibling left by an interrupted run, which would make the exclusive create fail. A
    // folder of that name is not touched, and the create then reports the error.
    if (::fstatat(parent, sibling.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
      ::unlinkat(parent, sibling.c_str(), 0);
    // The copy reads from the descriptor's offset, so it is put back to the first byte.
    if (::lseek(body, 0, SEEK_SET) < 0)
      throw fs_util::os_error("reading the staged body");
    write_new_file_at(parent, sibling, target.mode, sibling_path,
                      [&](int out) { for_each_block(body, [&](std::string_view block) { write_all(out, block); }); });
  } catch (...) {
    with_context("staging {} beside target", rel);
  }
  try {
    run_step(faults, "sibling_rename", sibling_path);
    // Until this rename succeeds the target keeps its old content. On failure the sibling is
    // removed and the error passed on with the file's name.
    if (::renameat(parent, sibling.c_str(), parent, target.name.c_str()) != 0)
      throw fs_util::os_error("rename");
  } catch (...) {
    ::unlinkat(parent, sibling.c_str(), 0);
    with_context("applying {}", rel);
  }
  ::fsync(parent);
}

// Copies the target, read through its opened folder, to its backup: under
// a temporary name first, so a backup is whole or absent even after a crash.
void back_up(const WriteTarget& target, const fs::path& backup, const CommitFaults& faults) {
  std::error_code ec;
  // Planned paths may be nested, so the same folders are needed below the backup folder. The error
  // code is not examined; if the folder is missing, creating the copy fails and reports it.
  fs::create_directories(backup.parent_path(), ec);
  run_step(faults, "backup", backup);
  // Opens the name in the same parent descriptor that replace_target later renames into, so the
  // backup and the replacement concern the same folder.
  UniqueFd from = open_regular_at(target.parent.get(), target.name, target.path);
  fs::path temporary = backup;
  temporary += fmt::format(".tmp.{}", ::getpid());
  ::unlink(temporary.c_str());
  copy_to_new_file(from.get(), temporary, 0600);
  if (::rename(temporary.c_str(), backup.c_str()) != 0) {
    // The error is built before the unlink, which could overwrite the errno it describes.
    Error error = fs_util::os_error(fmt::format("renaming to {}", backup.string()));
    ::unlink(temporary.c_str());
    throw error;
  }
  fsync_directory(backup.parent_path());
}

// Once a commit is journalled its plan is spent, so no later commit can use
// the bodies staged for it.
void remove_staged_bodies(const ApplySession& session) {
  // Best effort: a missing staging folder or body is passed over, and the subfolders stay until
  // abandon_staging removes the tree.
  UniqueFd staging = open_folder(session.staging_dir);
  if (!staging)
    return;
  for (const auto& file : session.plan) {
    auto [parent, name] = open_parent_beneath(staging.get(), file.path);
    if (parent)
      ::unlinkat(parent.get(), name.c_str(), 0);
  }
}

// The pid in a temporary's name: "{name}.tmp.{pid}" (backups and journals
// here) or "{name}.tmp.{pid}.{n}" (atomic_file).
std::optional<pid_t> temporary_owner(std::string_view name) {
  // "r1.json.tmp.412" and "r1.json.tmp.412.3" both give 412. "r1.json.tmp.412.3.1" gives nothing,
  // because "3.1" is not a plain number. The last ".tmp." counts, in case the file name itself
  // contains one.
  auto at = name.rfind(".tmp.");
  if (at == std::string_view::npos)
    return std::nullopt;
  std::string_view rest = name.substr(at + 5);
  auto dot = rest.find('.');
  std::string_view pid = rest.substr(0, dot);
  std::string_view counter = dot == std::string_view::npos ? "0" : rest.substr(dot + 1);
  auto digits = [](std::string_view text) {
    // Nine digits reach at most 999999999, which fits a 32-bit pid and keeps stol from
    // overflowing.
    return !text.empty() && text.size() <= 9 && std::all_of(text.begin(), text.end(), [](char c) {
      return c >= '0' && c <= '9';
    });
  };
  if (!digits(pid) || !digits(counter))
    return std::nullopt;
  return static_cast<pid_t>(std::stol(std::string(pid)));
}

// Signal 0 delivers nothing and just tests whether the process exists. A failure with EPERM means
// that it does but belongs to another user, so ESRCH alone counts as gone. The current process
// counts as alive, which protects its own temporaries.
bool process_is_gone(pid_t pid) { return pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH; }

// Removes the temporaries of dead processes among the regular files below
// `dir` (the whole tree when `recursive`). Best effort: what cannot be read
// is left alone.
void sweep_temporaries(const fs::path& dir, bool recursive) {
  auto sweep = [](const fs::directory_entry& entry) {
    std::error_code ec;
    // symlink_status looks at the entry itself, so links and folders are skipped even when their
    // names fit the pattern.
    if (entry.symlink_status(ec).type() != fs::file_type::regular)
      return;
    if (auto owner = temporary_owner(entry.path().filename().native()); owner && process_is_gone(*owner))
      fs::remove(entry.path(), ec);
  };
  std::error_code ec;
  if (recursive) {
    // An error while walking ends the sweep without an exception, and files not reached stay for a
    // later one. The recursive iterator does not enter linked folders by default.
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      sweep(*it);
  } else {
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      sweep(*it);
  }
}

}  // namespace

CommitResult commit_staged(const fs::path& folder, std::string_view run_id, const std::vector<PlannedFile>& plan,
                           const fs::path& staging_dir, std::int64_t started_at_ms, bool& journal_written,
                           const CommitFaults& faults) {
  // Cleared at the start and set once the journal is in place, so that after an exception the
  // caller knows whether targets may have changed. Before that point none has been touched.
  journal_written = false;
  check_run_id(run_id);
  std::vector<JournalEntry> entries;
  // Refills entries on each call, because reserve_commit may try several numbers and the backup
  // paths depend on the number. When it returns, entries match the place that was reserved.
  auto journal_text = [&](const CommitPlace& place) {
    entries.clear();
    for (const auto& file : plan)
      entries.push_back({file.rel, place.backups / file.path, false});
    return json::to_pretty(journal_json(run_id, folder, started_at_ms, entries));
  };
  // The journal goes to disk before any target changes, so an interrupted commit leaves a record
  // of where its backups are.
  const CommitPlace place = reserve_commit(run_id, journal_text, faults);
  journal_written = true;
  std::error_code ec;
  create_dirs(place.backups, ec);

  CommitResult result;
  result.journal_path = place.journal;
  // A staging folder that does not open is not reported here; the check of the staged body below
  // fails for the first file instead.
  UniqueFd staging = open_folder(staging_dir);
  // Files are handled one by one, and an exception stops the loop. Files already replaced stay
  // replaced, with their backups and journal entries in place.
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const PlannedFile& file = plan[i];
    WriteTarget target = resolve_write_target(folder, file.path, file.rel);
    UniqueFd body;
    std::pair<UniqueFd, std::string> staged;
    if (staging)
      staged = open_parent_beneath(staging.get(), file.path);
    if (staged.first)
      body = UniqueFd(::openat(staged.first.get(), staged.second.c_str(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat st{};
    // The body is checked before the backup and the rename, so a missing one leaves its target
    // untouched.
    if (!body || ::fstat(body.get(), &st) != 0 || !S_ISREG(st.st_mode))
      throw Error(fmt::format("staged body missing for {}", file.rel));
    try {
      // The backup must come before replace_target: afterwards the old content is no longer under
      // the target's name.
      back_up(target, entries[i].backup_path, faults);
    } catch (...) {
      with_context("backing up {}", file.rel);
    }
    replace_target(body.get(), staged.first.get(), staged.second, target, file.rel, faults);
    // Set after the replacement, so true means that the new content is in place. After a crash
    // just before the rewrite, the journal on disk can still say false for a replaced file.
    entries[i].applied = true;
    std::string content = json::to_pretty(journal_json(run_id, folder, started_at_ms, entries));
    try {
      run_step(faults, "journal", place.journal);
      // Replaces this commit's own journal with the updated flags. A failure is logged and the
      // loop goes on, since the target has already changed and its backup path is in the first
      // version of the journal.
      atomic_file::write_file_atomic(place.journal, content, {.mode = 0600});
    } catch (const std::exception& e) {
      log()->warn("folder-apply: rewriting the journal failed: {}", format_chain(e));
    }
    result.written.push_back(file.rel);
  }
  return result;
}

// Clears temporaries of dead processes: those of any run in the flat journal folder, but for
// backups just those in this run's own folders.
void sweep_leftovers(std::string_view run_id) {
  check_run_id(run_id);
  const fs::path journals = journal_path(run_id).parent_path();
  const fs::path backups = apply_state_dir("apply-backups", run_id).parent_path();
  sweep_temporaries(journals, false);
  std::error_code ec;
  for (fs::directory_iterator it(backups, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    std::error_code type_ec;
    // The dot in the prefix separates runs: "r1" covers "r1" and "r1.2" but not "r10". Links are
    // skipped, because the type is taken from the entry itself.
    if ((name == run_id || name.starts_with(fmt::format("{}.", run_id))) &&
        it->symlink_status(type_ec).type() == fs::file_type::directory)
      sweep_temporaries(it->path(), true);
  }
}

// Removes the staging tree with whatever it holds. A folder that does not exist is no error for
// remove_all, so a repeated call does no harm.
void abandon_staging(const fs::path& staging_dir) {
  std::error_code ec;
  fs::remove_all(staging_dir, ec);
  if (ec)
    log()->warn("folder-apply: removing the staging folder {} failed: {}", staging_dir.string(), ec.message());
}

// ---- Handlers ----

boost::asio::awaitable<Json> handle_apply_plan(fs::path folder, const AllowedSet& allowed, ApplySession& session,
                                               Json request, Json id) {
  // The steps run from cheap to costly: shape, vetting, hashes on disk, and the user's answer
  // last, so nobody is asked about a plan that would be refused anyway. The coroutine holds
  // allowed and session by reference, so both must outlive it.
  if (!request.is_object() || !request.contains("files"))
    co_return rejected_plan(std::move(id), "plan had no files");
  std::vector<PlannedFile> plan;
  try {
    plan = read_plan(request["files"]);
  } catch (const std::exception& e) {
    co_return malformed_plan_reply(std::move(id), format_chain(e));
  }
  std::vector<RejectedPath> rejected = vet_plan(plan, allowed, session.write_scope);
  if (!rejected.empty()) {
    std::vector<std::string> details;
    Json list = Json::array();
    // The log gets a shortened path, while the reply returns the full rel so that the client can
    // find its entry.
    for (const auto& r : rejected) {
      details.push_back(fmt::format("{} ({})", text::error_excerpt(r.rel, folder_serve::kMaxRelBytes), r.reason));
      list.push_back({{"rel", r.rel}, {"reason", r.reason}});
    }
    log()->warn("folder-apply: refused {} of {} path(s); scope={}; {}", rejected.size(), plan.size(),
                session.write_scope ? fmt::format("{}", *session.write_scope) : std::string("<unresolved>"),
                text::join(details, "; "));
    Json reply = rejected_plan(std::move(id), "some paths are not writable");
    reply["rejectedPaths"] = std::move(list);
    co_return reply;
  }
  // The closure has its own copies of folder and plan. Hashing may read many large files, so it
  // goes through run_blocking and the coroutine waits for it.
  auto check = [folder, plan] { return check_preconditions(folder, plan); };
  std::vector<std::string> conflicts = co_await runtime::run_blocking(std::move(check));
  if (!conflicts.empty()) {
    Json reply = rejected_plan(std::move(id), "files changed on disk since the preview was built");
    reply["conflicts"] = conflicts;
    co_return reply;
  }
  // Without an approval callback the answer stays no, so a session that cannot ask cannot write.
  bool approved = false;
  if (session.approve)
    approved = co_await (*session.approve)(plan);
  if (!approved)
    co_return rejected_plan(std::move(id), "you declined the change");
  std::error_code ec;
  // The staging folder is made after approval, so a declined plan creates nothing. If this fails,
  // the session still holds its earlier state.
  create_dirs(session.staging_dir, ec);
  if (ec)
    co_return rejected_plan(std::move(id), fmt::format("could not prepare staging: {}", ec.message()));
  // The session changes after the last suspension point and the last failure, so it does not hold
  // a plan that was refused. A newly accepted plan replaces an earlier one and opens the session
  // for chunks and one commit.
  session.plan = std::move(plan);
  session.plan_accepted = true;
  session.plan_consumed = false;
  co_return plan_reply(std::move(id), "accepted");
}

Json malformed_plan_reply(Json id, std::string_view error) {
  return rejected_plan(std::move(id), fmt::format("malformed plan: {}", error));
}

void handle_apply_chunk(ApplySession& session, const Json& request) {
  // Chunks are taken between acceptance and commit; outside that time no plan says which paths and
  // sizes are allowed.
  if (!session.plan_accepted || session.plan_consumed)
    throw Error("chunk before an accepted plan");
  // The lambda returns a reference, so the value for a missing or non-string field must outlive
  // the call.
  static const std::string kNone;
  auto text_field = [&](const char* key) -> const std::string& {
    auto it = request.find(key);
    return it != request.end() && it->is_string() ? it->get_ref<const std::string&>() : kNone;
  };
  const std::string& rel = text_field("rel");
  // Compared with rel as the plan gave it, so a chunk must repeat the same spelling. The path on
  // disk then comes from the plan and not from the chunk.
  auto planned = std::find_if(session.plan.begin(), session.plan.end(),
                              [&](const PlannedFile& f) { return f.rel == rel; });
  if (planned == session.plan.end())
    throw Error(fmt::format("chunk for an unplanned path: {}", text::error_excerpt(rel, folder_serve::kMaxRelBytes)));
  // Every four characters of base64 hold three bytes: a chunk too large for
  // its file is refused before a byte of it is decoded.
  const std::string& encoded = text_field("contentBase64");
  // Padding can stand for up to two bytes, hence the + 2. For a declared size of 10, 16 characters
  // give 12 and pass, while 20 give 15 and are refused. The exact size is checked after decoding.
  if (encoded.size() / 4 * 3 > planned->bytes + 2)
    throw Error(fmt::format("chunk exceeds the declared size of {}", rel));
  std::string bytes;
  try {
    bytes = encoding::base64_decode(encoded);
  } catch (...) {
    with_context("decoding chunk");
  }
  // A missing, non-numeric, zero, negative or fractional seq starts the file over; a whole number
  // from 1 up appends. Unsigned values are compared as integers and do not pass through double.
  // Gaps in the numbering are not noticed here, but the hash check at commit would show them.
  bool append = false;
  if (auto it = request.find("seq"); it != request.end() && it->is_number()) {
    double seq = it->get<double>();
    append = it->is_number_unsigned() ? it->get<std::uint64_t>() >= 1 : seq >= 1 && std::floor(seq) == seq;
  }

  const fs::path staged = session.staging_dir / planned->path;
  std::error_code ec;
  // Both paths are made canonical before they are compared, as the staging folder may itself be
  // reached through a link.
  fs::path staging_root = fs::canonical(session.staging_dir, ec);
  if (ec)
    staging_root = session.staging_dir;
  try {
    fs::create_directories(staged.parent_path());
  } catch (...) {
    with_context("creating staging dir");
  }
  fs::path parent = fs::canonical(staged.parent_path(), ec);
  // A linked subfolder in staging would resolve to a place outside it, and the body must not be
  // written there.
  if (!ec && !fs_util::has_component_prefix(parent, staging_root))
    throw Error(fmt::format("staged path escapes staging: {}", rel));

  // Opened without O_TRUNC, so that nothing is lost before the type and size checks below. The
  // mode here is temporary, as replace_target sets the target's own bits.
  UniqueFd fd(::open(staged.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666));
  if (!fd)
    throw fs_util::os_error(fmt::format("opening {}", staged.string()));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    throw Error(fmt::format("staged path is not a regular file: {}", rel));
  const std::uint64_t before = append ? static_cast<std::uint64_t>(st.st_size) : 0;
  // The first test keeps the subtraction from wrapping below zero. With 10 bytes declared, 7
  // staged and 4 arriving, 7 is more than 10 - 4 = 6 and the chunk is refused; with 6 staged it
  // fits exactly.
  if (bytes.size() > planned->bytes || before > planned->bytes - bytes.size())
    throw Error(fmt::format("chunk exceeds the declared size of {}", rel));
  // A first chunk empties whatever an earlier attempt left, and a later one continues at the end,
  // so a client can resend a body from the start.
  if (append ? ::lseek(fd.get(), 0, SEEK_END) < 0 : ::ftruncate(fd.get(), 0) != 0)
    throw fs_util::os_error(fmt::format("writing {}", staged.string()));
  write_all(fd.get(), bytes);
}

Json handle_apply_commit(const fs::path& folder, std::string_view run_id, ApplySession& session, Json id,
                         const CommitFaults& faults) {
  // Covers a session without an accepted plan and one whose plan was already spent, so a repeated
  // commit request does not apply the change twice.
  if (!session.plan_accepted || session.plan_consumed) {
    Json reply = commit_reply(std::move(id), "rejected");
    reply["reason"] = "no approved plan";
    return reply;
  }
  // The disk may have moved while the user looked at the plan or the chunks
  // travelled.
  std::vector<std::string> conflicts = check_preconditions(folder, session.plan);
  // This refusal and the next leave plan_consumed false, so the client may correct the problem and
  // send the commit again without a new approval.
  if (!conflicts.empty()) {
    Json reply = commit_reply(std::move(id), "rejected");
    reply["reason"] = "files changed on disk since the preview was built";
    reply["conflicts"] = conflicts;
    return reply;
  }
  Json skipped = Json::array();
  // Every body is checked before the first target is touched, so one missing or altered body
  // refuses the whole change. The comparison with sha256_after ties what is written to what was
  // approved.
  for (const auto& file : session.plan) {
    std::optional<std::string> hash = hash_below(session.staging_dir, file.path);
    if (!hash)
      skipped.push_back({{"rel", file.rel}, {"reason", "body never arrived"}});
    else if (*hash != file.sha256_after)
      skipped.push_back({{"rel", file.rel}, {"reason", "staged content did not match the approved change"}});
  }
  if (!skipped.empty()) {
    Json reply = commit_reply(std::move(id), "rejected");
    reply["reason"] = "the change that arrived did not match what you approved";
    reply["skipped"] = std::move(skipped);
    return reply;
  }
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // Declared outside the try so that the handler can read it after an exception.
  bool journal_written = false;
  try {
    CommitResult result =
        commit_staged(folder, run_id, session.plan, session.staging_dir, now.count(), journal_written, faults);
    // Set before the cleanup and the reply, so the plan is spent from here on.
    session.plan_consumed = true;
    remove_staged_bodies(session);
    Json reply = commit_reply(std::move(id), "applied");
    reply["written"] = result.written;
    reply["journalPath"] = text::from_utf8_lossy(result.journal_path.string());
    return reply;
  } catch (const std::exception& e) {
    // Once the journal exists, targets may have changed and the plan cannot be used again. Before
    // that nothing was written, so the plan and its bodies are kept and the commit can be retried.
    if (journal_written) {
      session.plan_consumed = true;
      remove_staged_bodies(session);
    }
    // The reason carries the whole error chain, including the context added for the file and step
    // that failed.
    Json reply = commit_reply(std::move(id), "partial");
    reply["reason"] = format_chain(e);
    return reply;
  }
}

}  // namespace vellumtide::folder_apply
