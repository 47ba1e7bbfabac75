/*
 * Turns the raw options of commands that start a run into checked values, or throws an Error
 * worded for the user at the first one that fails. Both entry checks open alike: the host is
 * validated, then the repository against that host, then the message is trimmed into a brief, and
 * only then do they look at the options of their own command. The folder functions stand apart
 * from these and go from a path as typed to its canonical form and a display label. No state is
 * kept between calls.
 */
#include "cli/run_args.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/helpers.hpp"
#include "cli/output.hpp"
#include "core/base/build_settings.hpp"
#include "core/base/error.hpp"
#include "core/base/text.hpp"

namespace vellumtide::cli {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kMaxBriefChars = 4000;
constexpr std::string_view kExampleRepo = "vercel/next.js";

// Compares against ASCII ranges instead of calling std::isalnum, so the answer does not depend on
// the locale and the bytes of a multi-byte UTF-8 character are turned away.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool well_formed_segment(std::string_view segment) {
  // The empty test must come first, as front() and back() of an empty view are undefined. Testing
  // both ends also rejects segments such as `..` or `.git`, which the character test below would
  // accept.
  if (segment.empty() || !is_ascii_alnum(segment.front()) || !is_ascii_alnum(segment.back()))
    return false;
  return std::all_of(segment.begin(), segment.end(),
                     [](char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_'; });
}

}  // namespace

// Both forms share the segment test and differ only in the count: `group/sub/project` passes with
// a host and fails without one, while a lone `project` fails either way.
void validate_repo_spec(const std::string& repo, const std::optional<std::string>& host) {
  const auto segments = text::split(repo, "/");
  const bool all_well_formed = std::all_of(segments.begin(), segments.end(), well_formed_segment);
  if (host) {
    if (segments.size() >= 2 && all_well_formed)
      return;
    throw Error(fmt::format(
        "Repo must be a path on {} with at least two segments (got: {}). Example: `group/subgroup/project`.", *host,
        repo));
  }
  if (segments.size() == 2 && all_well_formed)
    return;
  throw Error(fmt::format(
      "Repo must be in `owner/name` form (got: {}). Example: `{}`. For a repo on another host, pass --host (e.g. "
      "--host {}) and a path on that host.",
      repo, kExampleRepo, build_settings::kExampleGitHosts[0]));
}

std::optional<std::string> brief_from_message(const std::optional<std::string>& message) {
  if (!message)
    return std::nullopt;
  std::string_view trimmed = text::trim(*message);
  if (trimmed.empty())
    return std::nullopt;
  // The limit applies to the trimmed text, so 4000 characters and a trailing newline still pass.
  // The error text spells the number out again, so it must change together with the constant.
  if (char_count(trimmed) > kMaxBriefChars)
    throw Error("--message must be 4000 characters or fewer");
  return std::string(trimmed);
}

std::string folder_label(const fs::path& canonical) {
  std::string name = canonical.filename().string();
  return name.empty() ? std::string("folder") : text::from_utf8_lossy(name);
}

fs::path canonical_folder(const fs::path& folder, std::string_view unreadable, std::string_view not_a_folder) {
  std::error_code error;
  fs::path canonical = fs::canonical(folder, error);
  if (error) {
    // The error code is thrown as a system_error so that with_context runs inside a handler, with
    // a current exception to attach the message to.
    try {
      throw std::system_error(error);
    } catch (...) {
      // fmt::runtime skips the compile-time check of the template, so a caller's text with a
      // malformed or second placeholder makes fmt throw its own format_error instead.
      with_context(fmt::format(fmt::runtime(unreadable), folder.string()));
    }
  }
  struct stat info {};
  // fs::canonical succeeds for plain files too, so the type needs its own check. A path that
  // vanished in between makes stat fail and gets the same message.
  if (::stat(canonical.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    throw Error(fmt::format(fmt::runtime(not_a_folder), canonical.string()));
  return canonical;
}

ImportFolder resolve_import_folder(const fs::path& folder) {
  fs::path canonical = canonical_folder(folder, "Not a folder: {}", "Not a folder: {}");
  // The label must be taken before the return statement moves the path away.
  std::string label = folder_label(canonical);
  return {std::move(canonical), std::move(label)};
}

std::optional<std::string> check_propose(const Propose& args) {
  validate_host(args.host);
  validate_repo_spec(args.repo, args.host);
  std::optional<std::string> brief = brief_from_message(args.message);
  if (args.unit == "state") {
    if (!args.state)
      throw Error("--state is required when --unit state");
  } else if (args.unit != "project") {
    throw Error("--unit must be 'project' or 'state'");
  }
  static constexpr std::string_view kDestinations[] = {"github-issue", "markdown", "linear", "notion"};
  if (std::find(std::begin(kDestinations), std::end(kDestinations), args.destination) == std::end(kDestinations))
    throw Error(fmt::format("--destination must be one of: {}", fmt::join(kDestinations, ", ")));
  const char* team_misplaced = "--team only applies to --destination linear";
  const char* parent_misplaced = "--parent only applies to --destination notion";
  // In the first two branches a missing required option is reported before a misplaced one: linear
  // with --parent but without --team complains about --team. The last branch serves github-issue
  // and markdown, which take neither option.
  if (args.destination == "linear") {
    if (!args.team)
      throw Error("--destination linear requires --team <teamId>");
    if (args.parent)
      throw Error(parent_misplaced);
  } else if (args.destination == "notion") {
    if (!args.parent)
      throw Error("--destination notion requires --parent <parentId>");
    if (args.team)
      throw Error(team_misplaced);
  } else {
    if (args.team)
      throw Error(team_misplaced);
    if (args.parent)
      throw Error(parent_misplaced);
  }
  if (args.out && !args.wait)
    throw Error("--out requires --wait (the plan isn't ready until the run finishes)");
  return brief;
}

// Makes the same three opening calls as check_propose, but has its own unit names, of which only
// `single` demands a --state.
std::optional<std::string> check_export(const Export& args) {
  validate_host(args.host);
  validate_repo_spec(args.repo, args.host);
  std::optional<std::string> brief = brief_from_message(args.message);
  if (args.unit == "single") {
    if (!args.state)
      throw Error("--state is required when --unit single");
  } else if (args.unit != "feature") {
    throw Error("--unit must be 'single' or 'feature'");
  }
  return brief;
}

}  // namespace vellumtide::cli
