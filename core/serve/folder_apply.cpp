#include "core/serve/folder_apply.hpp"

#include <fcntl.h>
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
#include "core/live_source/manifest.hpp"
#include "core/runtime/blocking.hpp"
#include "core/state/state_dir.hpp"

namespace vellumtide::folder_apply {

using fs_util::UniqueFd;

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get("folder_serve"); }

constexpr std::string_view kWritableExtensions[] = {
    "ts",  "js",  "md",  "tsx", "jsx",  "mjs",  "cjs",  "vue",  "css",  "mdx",  "svg",
    "txt", "yml", "gql", "scss", "sass", "less", "json", "html", "yaml", "svelte", "graphql",
};
constexpr std::string_view kExecutionSegments[] = {".git", ".husky", ".github", ".vscode", ".circleci"};
constexpr std::string_view kConfigScriptExtensions[] = {".js", ".cjs", ".mjs", ".ts", ".mts", ".cts"};
constexpr std::string_view kCiFiles[] = {
    ".gitlab-ci.yml",          ".gitlab-ci.yaml",         "azure-pipelines.yml",
    "azure-pipelines.yaml",    "bitbucket-pipelines.yml", "bitbucket-pipelines.yaml",
};

template <std::size_t N>
bool is_one_of(std::string_view value, const std::string_view (&table)[N]) {
  return std::find(std::begin(table), std::end(table), value) != std::end(table);
}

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
      std::uint32_t cp = ((c & 0x1F) << 6) | (static_cast<unsigned char>(input[i + 1]) & 0x3F);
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
    out += input[i++];
  }
  return out;
}

std::string prepare_scope_path(std::string_view path) {
  std::string out = fold_case(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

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
  file.path = folder_serve::normalize_rel(file.rel).value_or("");
  return file;
}

// Reads `fd` to its end in blocks, handing each to `consume`.
template <class Consume>
void for_each_block(int fd, Consume&& consume) {
  char buffer[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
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
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    throw Error("SHA-256 unavailable");
  for_each_block(fd, [&](std::string_view block) { EVP_DigestUpdate(ctx.get(), block.data(), block.size()); });
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  return encoding::hex_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// The hash of the regular file `rel` below `root`, reached without following
// any link; none when it cannot be opened or read.
std::optional<std::string> hash_below(const fs::path& root, std::string_view rel) {
  if (rel.empty())
    return std::nullopt;
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir)
    return std::nullopt;
  UniqueFd fd = fs_util::open_beneath(dir.get(), rel, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  struct stat st{};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  try {
    return hash_fd(fd.get());
  } catch (const Error&) {
    return std::nullopt;
  }
}

bool is_valid_run_id(std::string_view id) {
  return !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

void check_run_id(std::string_view run_id) {
  if (!is_valid_run_id(run_id))
    throw Error(fmt::format("invalid run id: {}", run_id));
}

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
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Copies the open `from` into a new file `to` (created exclusively, never
// through a link) and fsyncs it. The new file is removed on failure.
void copy_to_new_file(int from, const fs::path& to, mode_t mode) {
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out)
    throw fs_util::os_error(fmt::format("creating {}", to.string()));
  try {
    for_each_block(from, [&](std::string_view block) { write_all(out.get(), block); });
    if (::fchmod(out.get(), mode) != 0 || ::fsync(out.get()) != 0)
      throw fs_util::os_error(fmt::format("writing {}", to.string()));
  } catch (...) {
    ::unlink(to.c_str());
    throw;
  }
}

UniqueFd open_regular_nofollow(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd)
    throw fs_util::os_error(fmt::format("opening {}", path.string()));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0)
    throw fs_util::os_error(fmt::format("opening {}", path.string()));
  if (!S_ISREG(st.st_mode))
    throw Error(fmt::format("{} is not a regular file", path.string()));
  return fd;
}

struct JournalEntry {
  std::string rel;
  fs::path backup_path;
  bool applied = false;
};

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
  journal["startedAt"] = std::max<std::int64_t>(started_at, 0);
  journal["entries"] = std::move(entries_json);
  return journal;
}

void run_step(const CommitFaults& faults, std::string_view step, const fs::path& path) {
  if (faults.before)
    faults.before(step, path);
}

}  // namespace

// ---- Vetting ----

std::vector<PlannedFile> read_plan(const Json& files) { return json::read_array(files, read_planned_file); }

bool within_prefixes(std::string_view rel, const std::vector<std::string>& prefixes) {
  const std::string path = prepare_scope_path(rel);
  for (const auto& raw : prefixes) {
    std::string prefix = prepare_scope_path(raw);
    while (!prefix.empty() && prefix.back() == '/')
      prefix.pop_back();
    if (prefix.empty() || path == prefix || (path.starts_with(prefix) && path[prefix.size()] == '/'))
      return true;
  }
  return false;
}

bool has_writable_extension(std::string_view rel) {
  std::string path = slashed_ascii_lower(rel);
  std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0)
    return false;
  return is_one_of(name.substr(dot + 1), kWritableExtensions);
}

bool is_execution_capable_rel(std::string_view rel) {
  std::string path = slashed_ascii_lower(rel);
  auto segments = text::split(path, "/");
  for (std::string_view segment : segments)
    if (is_one_of(segment, kExecutionSegments))
      return true;
  std::string_view name = segments.back();
  std::string_view stem = name;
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

std::optional<std::string> reject_reason(std::string_view rel, const AllowedSet& allowed, const WriteScope& scope,
                                         std::uint64_t bytes, const PlanLimits& limits) {
  std::optional<std::string> normal = folder_serve::normalize_rel(rel);
  if (!normal)
    return "path is absolute or escapes the folder";
  if (!allowed.contains(*normal))
    return "not an existing file this run was allowed to read";
  if (is_execution_capable_rel(*normal))
    return "runs as code on your machine (git hooks, CI, build config)";
  if (!has_writable_extension(*normal))
    return "file type is not writable";
  if (!scope)
    return "the design system's source tree could not be determined";
  if (!within_prefixes(*normal, *scope))
    return "outside the design system's source tree";
  if (bytes > limits.max_file_bytes)
    return "file is too large to write";
  return std::nullopt;
}

std::vector<RejectedPath> vet_plan(const std::vector<PlannedFile>& plan, const AllowedSet& allowed,
                                   const WriteScope& scope, const PlanLimits& limits) {
  if (plan.size() > limits.max_files)
    return {{"", fmt::format("too many files in one apply ({} > {})", plan.size(), limits.max_files)}};
  std::uint64_t total = 0;
  for (const auto& file : plan) {
    // Saturating: the true sum of a hostile plan may not fit.
    total = file.bytes > limits.max_total_bytes - std::min(total, limits.max_total_bytes)
                ? limits.max_total_bytes + 1
                : total + file.bytes;
    if (total > limits.max_total_bytes)
      return {{"", "the change is too large to apply"}};
  }
  std::vector<RejectedPath> rejected;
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
    entry = live_source::manifest::load_manifest(manifest_path).build.entry;
  } catch (const std::exception& e) {
    log()->warn("folder-apply: manifest at {} did not parse, so the write scope is unresolved: {}",
                manifest_path.string(), format_chain(e));
    return std::nullopt;
  }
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
  if (segments.back().find('.') != std::string_view::npos)
    segments.pop_back();
  if (segments.empty())
    return std::nullopt;
  return std::vector<std::string>{text::join(segments, "/")};
}

// ---- Disk ----

std::string sha256_hex(std::string_view bytes) { return crypto::sha256_hex(bytes); }

std::vector<std::string> check_preconditions(const fs::path& folder, const std::vector<PlannedFile>& plan) {
  std::vector<std::string> conflicts;
  for (const auto& file : plan) {
    std::optional<std::string> hash = hash_below(folder, file.path);
    if (!hash || *hash != file.sha256_before)
      conflicts.push_back(file.rel);
  }
  return conflicts;
}

fs::path apply_state_dir(std::string_view kind, std::string_view run_id) {
  check_run_id(run_id);
  return auth::state_dir() / kind / run_id;
}

fs::path journal_path(std::string_view run_id) {
  check_run_id(run_id);
  return auth::state_dir() / "apply-journal" / fmt::format("{}.json", run_id);
}

fs::path resolve_write_target(const fs::path& folder, std::string_view path, std::string_view rel) {
  std::error_code ec;
  fs::path root = fs::canonical(folder, ec);
  if (ec)
    throw fs_util::os_error(fmt::format("resolving root {}", folder.string()), ec);
  fs::path target = root / path;
  struct stat st{};
  if (path.empty() || ::lstat(target.c_str(), &st) != 0)
    throw fs_util::os_error(fmt::format("stat {}", target.string()));
  if (S_ISLNK(st.st_mode))
    throw Error(fmt::format("{} is a symlink", rel));
  if (!S_ISREG(st.st_mode))
    throw Error(fmt::format("{} is not a regular file", rel));
  if (!target.has_parent_path())
    throw Error(fmt::format("{} has no parent", rel));
  fs::path parent = fs::canonical(target.parent_path(), ec);
  if (ec)
    throw fs_util::os_error(fmt::format("resolving {}", target.parent_path().string()), ec);
  if (!fs_util::has_component_prefix(parent, root))
    throw Error(fmt::format("{} resolves outside the folder", rel));
  return target;
}

namespace {

// Replaces `target` with the body staged at `staged`, keeping the target's
// permission bits: a rename, or a copy to an exclusive sibling and a rename
// when the two lie on different file systems.
void replace_target(const fs::path& staged, const fs::path& target, std::string_view rel, mode_t mode,
                    const CommitFaults& faults) {
  ::chmod(staged.c_str(), mode);
  try {
    run_step(faults, "rename", target);
    if (::rename(staged.c_str(), target.c_str()) != 0)
      throw fs_util::os_error("rename");
    fsync_directory(target.parent_path());
    return;
  } catch (const std::exception&) {
    // Falls through to the copy.
  }
  fs::path sibling = target;
  sibling += ".vellumtide-tmp";
  try {
    run_step(faults, "sibling_copy", sibling);
    struct stat st{};
    if (::lstat(sibling.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
      ::unlink(sibling.c_str());
    UniqueFd from = open_regular_nofollow(staged);
    copy_to_new_file(from.get(), sibling, mode);
  } catch (...) {
    with_context("staging {} beside target", rel);
  }
  try {
    run_step(faults, "sibling_rename", sibling);
    if (::rename(sibling.c_str(), target.c_str()) != 0)
      throw fs_util::os_error("rename");
  } catch (...) {
    ::unlink(sibling.c_str());
    with_context("applying {}", rel);
  }
  fsync_directory(target.parent_path());
}

// Copies the target to its backup. The copy is made under a temporary name
// and linked into place, so a backup is whole or absent even after a crash,
// and a backup the run already holds (the first original) is kept.
void back_up(const fs::path& target, const fs::path& backup, const CommitFaults& faults) {
  std::error_code ec;
  fs::create_directories(backup.parent_path(), ec);
  struct stat st{};
  if (::lstat(backup.c_str(), &st) == 0)
    return;
  run_step(faults, "backup", backup);
  UniqueFd from = open_regular_nofollow(target);
  fs::path temporary = backup;
  temporary += fmt::format(".tmp.{}", ::getpid());
  ::unlink(temporary.c_str());
  copy_to_new_file(from.get(), temporary, 0600);
  if (::link(temporary.c_str(), backup.c_str()) != 0 && errno != EEXIST) {
    Error error = fs_util::os_error(fmt::format("linking {}", backup.string()));
    ::unlink(temporary.c_str());
    throw error;
  }
  ::unlink(temporary.c_str());
  fsync_directory(backup.parent_path());
}

}  // namespace

CommitResult commit_staged(const fs::path& folder, std::string_view run_id, const std::vector<PlannedFile>& plan,
                           const fs::path& staging_dir, std::int64_t started_at_ms, bool& journal_written,
                           const CommitFaults& faults) {
  journal_written = false;
  const fs::path backups = apply_state_dir("apply-backups", run_id);
  std::error_code ec;
  fs::create_directories(backups, ec);
  std::vector<JournalEntry> entries;
  for (const auto& file : plan)
    entries.push_back({file.rel, backups / file.path, false});
  const fs::path jpath = journal_path(run_id);
  fs::create_directories(jpath.parent_path(), ec);
  auto write_journal = [&] {
    std::string content = json::to_pretty(journal_json(run_id, folder, started_at_ms, entries));
    run_step(faults, "journal", jpath);
    atomic_file::write_file_atomic(jpath, content, {.mode = 0600});
  };
  try {
    write_journal();
  } catch (...) {
    with_context("writing journal {}", jpath.string());
  }
  journal_written = true;

  CommitResult result;
  result.journal_path = jpath;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const PlannedFile& file = plan[i];
    fs::path target = resolve_write_target(folder, file.path, file.rel);
    fs::path staged = staging_dir / file.path;
    if (!fs::is_regular_file(fs::symlink_status(staged, ec)))
      throw Error(fmt::format("staged body missing for {}", file.rel));
    struct stat st{};
    if (::lstat(target.c_str(), &st) != 0)
      throw fs_util::os_error(fmt::format("stat {}", target.string()));
    try {
      back_up(target, entries[i].backup_path, faults);
    } catch (...) {
      with_context("backing up {}", file.rel);
    }
    replace_target(staged, target, file.rel, st.st_mode & 07777, faults);
    entries[i].applied = true;
    std::string content = json::to_pretty(journal_json(run_id, folder, started_at_ms, entries));
    try {
      run_step(faults, "journal", jpath);
      atomic_file::write_file_atomic(jpath, content, {.mode = 0600});
    } catch (const std::exception& e) {
      log()->warn("folder-apply: rewriting the journal failed: {}", format_chain(e));
    }
    result.written.push_back(file.rel);
  }
  return result;
}

// ---- Handlers ----

boost::asio::awaitable<Json> handle_apply_plan(fs::path folder, const AllowedSet& allowed, ApplySession& session,
                                               Json request, Json id) {
  if (!request.is_object() || !request.contains("files"))
    co_return rejected_plan(std::move(id), "plan had no files");
  std::vector<PlannedFile> plan;
  try {
    plan = read_plan(request["files"]);
  } catch (const std::exception& e) {
    co_return rejected_plan(std::move(id), fmt::format("malformed plan: {}", format_chain(e)));
  }
  std::vector<RejectedPath> rejected = vet_plan(plan, allowed, session.write_scope);
  if (!rejected.empty()) {
    std::vector<std::string> details;
    Json list = Json::array();
    for (const auto& r : rejected) {
      details.push_back(fmt::format("{} ({})", r.rel, r.reason));
      list.push_back({{"rel", r.rel}, {"reason", r.reason}});
    }
    log()->warn("folder-apply: refused {} of {} path(s); scope={}; {}", rejected.size(), plan.size(),
                session.write_scope ? fmt::format("{}", *session.write_scope) : std::string("<unresolved>"),
                text::join(details, "; "));
    Json reply = rejected_plan(std::move(id), "some paths are not writable");
    reply["rejectedPaths"] = std::move(list);
    co_return reply;
  }
  auto check = [folder, plan] { return check_preconditions(folder, plan); };
  std::vector<std::string> conflicts = co_await runtime::run_blocking(std::move(check));
  if (!conflicts.empty()) {
    Json reply = rejected_plan(std::move(id), "files changed on disk since the preview was built");
    reply["conflicts"] = conflicts;
    co_return reply;
  }
  bool approved = false;
  if (session.approve)
    approved = co_await (*session.approve)(plan);
  if (!approved)
    co_return rejected_plan(std::move(id), "you declined the change");
  std::error_code ec;
  fs::create_directories(session.staging_dir, ec);
  if (ec)
    co_return rejected_plan(std::move(id), fmt::format("could not prepare staging: {}", ec.message()));
  session.plan = std::move(plan);
  session.plan_accepted = true;
  session.plan_consumed = false;
  co_return plan_reply(std::move(id), "accepted");
}

void handle_apply_chunk(ApplySession& session, const Json& request) {
  if (!session.plan_accepted || session.plan_consumed)
    throw Error("chunk before an accepted plan");
  auto text_field = [&](const char* key) {
    auto it = request.find(key);
    return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string rel = text_field("rel");
  auto planned = std::find_if(session.plan.begin(), session.plan.end(),
                              [&](const PlannedFile& f) { return f.rel == rel; });
  if (planned == session.plan.end())
    throw Error(fmt::format("chunk for an unplanned path: {}", rel));
  std::string bytes;
  try {
    bytes = encoding::base64_decode(text_field("contentBase64"));
  } catch (...) {
    with_context("decoding chunk");
  }
  bool append = false;
  if (auto it = request.find("seq"); it != request.end() && it->is_number()) {
    double seq = it->get<double>();
    append = it->is_number_unsigned() ? it->get<std::uint64_t>() >= 1 : seq >= 1 && std::floor(seq) == seq;
  }

  const fs::path staged = session.staging_dir / planned->path;
  std::error_code ec;
  fs::path staging_root = fs::canonical(session.staging_dir, ec);
  if (ec)
    staging_root = session.staging_dir;
  try {
    fs::create_directories(staged.parent_path());
  } catch (...) {
    with_context("creating staging dir");
  }
  fs::path parent = fs::canonical(staged.parent_path(), ec);
  if (!ec && !fs_util::has_component_prefix(parent, staging_root))
    throw Error(fmt::format("staged path escapes staging: {}", rel));

  UniqueFd fd(::open(staged.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666));
  if (!fd)
    throw fs_util::os_error(fmt::format("opening {}", staged.string()));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    throw Error(fmt::format("staged path is not a regular file: {}", rel));
  const std::uint64_t before = append ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (bytes.size() > planned->bytes || before > planned->bytes - bytes.size())
    throw Error(fmt::format("chunk exceeds the declared size of {}", rel));
  if (append ? ::lseek(fd.get(), 0, SEEK_END) < 0 : ::ftruncate(fd.get(), 0) != 0)
    throw fs_util::os_error(fmt::format("writing {}", staged.string()));
  write_all(fd.get(), bytes);
}

Json handle_apply_commit(const fs::path& folder, std::string_view run_id, ApplySession& session, Json id,
                         const CommitFaults& faults) {
  if (!session.plan_accepted || session.plan_consumed) {
    Json reply = commit_reply(std::move(id), "rejected");
    reply["reason"] = "no approved plan";
    return reply;
  }
  // The disk may have moved while the user looked at the plan or the chunks
  // travelled.
  std::vector<std::string> conflicts = check_preconditions(folder, session.plan);
  if (!conflicts.empty()) {
    Json reply = commit_reply(std::move(id), "rejected");
    reply["reason"] = "files changed on disk since the preview was built";
    reply["conflicts"] = conflicts;
    return reply;
  }
  Json skipped = Json::array();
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
  bool journal_written = false;
  try {
    CommitResult result =
        commit_staged(folder, run_id, session.plan, session.staging_dir, now.count(), journal_written, faults);
    session.plan_consumed = true;
    Json reply = commit_reply(std::move(id), "applied");
    reply["written"] = result.written;
    reply["journalPath"] = text::from_utf8_lossy(result.journal_path.string());
    return reply;
  } catch (const std::exception& e) {
    if (journal_written)
      session.plan_consumed = true;
    Json reply = commit_reply(std::move(id), "partial");
    reply["reason"] = format_chain(e);
    return reply;
  }
}

}  // namespace vellumtide::folder_apply
