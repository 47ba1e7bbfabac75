/*
 * Checks the names a registration may use, derives display labels from folders and slugs, and
 * reads or stamps times. The validators throw Error at the first broken rule and return nothing,
 * so a normal return is the acceptance. They judge the bytes exactly as given, without trimming,
 * so a caller that tolerates surrounding spaces has to trim first, as the manifest loader does.
 */
#include "core/manifest/init.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "core/base/error.hpp"
#include "core/base/fs_util.hpp"
#include "core/base/text.hpp"

namespace vellumtide::live_source::init {

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void validate_slug(std::string_view slug) {
  // Comes first so that front() and back() below have a byte to look at.
  if (slug.size() < 3 || slug.size() > 32)
    throw Error(fmt::format("slug must be 3–32 characters (got {})", slug.size()));
  for (char c : slug) {
    if (!(c >= 'a' && c <= 'z') && !is_ascii_digit(c) && c != '-')
      throw Error(fmt::format("slug must be lower-case kebab — letters, digits, and `-` only (got `{}`)", slug));
  }
  if (slug.front() == '-' || slug.back() == '-')
    throw Error(fmt::format("slug cannot start or end with `-` (got `{}`)", slug));
}

void validate_alias_name(std::string_view name) {
  if (name.empty())
    throw Error("--alias name cannot be empty");
  if (name.find_first_of(" \t\n=") != std::string_view::npos)
    throw Error(fmt::format("--alias name `{}` cannot contain whitespace or `=`", name));
}

void validate_define_key(std::string_view key) {
  if (key.empty())
    throw Error("--define key cannot be empty");
  for (char c : key) {
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '_' && c != '$' && c != '.') {
      throw Error(fmt::format(
          "--define key `{}` must be a JS identifier or dotted path (allowed: a-z, A-Z, 0-9, `_`, `$`, `.`)", key));
    }
  }
  const char first = key.front();
  // The loop accepts digits and dots at any position, so the first byte needs its own test: `a1.b`
  // passes, `1a` and `.a` do not.
  if (!is_ascii_letter(first) && first != '_' && first != '$') {
    throw Error(fmt::format(
        "--define key `{}` must start with a letter, `_`, or `$` (a JS identifier can't start with a digit)", key));
  }
}

std::string folder_label(const std::filesystem::path& path, std::string_view unnamed) {
  // The last component that is neither empty (a repeated or trailing
  // separator) nor ".".
  std::string_view last;
  for (std::string_view piece : text::split(path.native(), "/")) {
    if (!piece.empty() && piece != ".")
      last = piece;
  }
  // `/kit/./` yields `kit`; `/` and `.` leave `last` empty, and `a/..` ends in a name that labels
  // no folder.
  if (last.empty() || last == "..")
    return std::string(unnamed);
  return text::from_utf8_lossy(last);
}

std::string slug_to_display_name(std::string_view slug) {
  std::string out;
  for (std::string_view piece : text::split(slug, "-")) {
    if (piece.empty())
      continue;
    if (!out.empty())
      out += ' ';
    out += piece;
    // The piece was just appended, so it starts its own length before the end: with `My kit`, 6 -
    // 3 = 3 is the `k`.
    char& first = out[out.size() - piece.size()];
    if (first >= 'a' && first <= 'z')
      first = static_cast<char>(first - 'a' + 'A');
  }
  return out;
}

double now_epoch_ms(const Clock& clock) {
  const auto since_epoch = clock.now().time_since_epoch();
  if (since_epoch.count() < 0)
    return 0;
  return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

void bump_mtime_best_effort(const std::filesystem::path& path) {
  // Opened for appending: never created, never truncated, nothing written.
  // Non-blocking, so a FIFO in the manifest's place cannot stall the caller.
  fs_util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd)
    return;
  // futimens takes the access time first and the modification time second; UTIME_OMIT leaves the
  // former alone.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  (void)::futimens(fd.get(), times);
}

}  // namespace vellumtide::live_source::init
