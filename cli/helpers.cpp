/*
 * Helpers shared by the commands: deciding whether the user may be asked, building a signed-in
 * client, checking option texts, wording ages and durations, and preparing a folder for sync.
 * Unusable input is reported by throwing an Error whose text is meant for the user. The one piece
 * of state is the non-interactive flag, which has to be set before the first can_prompt or
 * confirm_destructive call to have an effect. The current time comes from a Clock passed in or as
 * a plain number, so callers control it.
 */
#include "cli/helpers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "cli/prompt.hpp"
#include "core/backend/session_client.hpp"
#include "core/base/build_settings.hpp"
#include "core/base/error.hpp"
#include "core/base/fs_util.hpp"
#include "core/base/text.hpp"
#include "core/state/auth.hpp"

namespace vellumtide::cli {
namespace {

// Relaxed access is enough because the flag guards no other data.
std::atomic<bool> non_interactive_flag{false};

using text::plural;

// Milliseconds to whole seconds: negative and NaN give 0, values beyond the
// range the largest value.
std::uint64_t whole_seconds(double ms) {
  if (std::isnan(ms) || ms <= 0)
    return 0;
  double seconds = std::trunc(ms / 1000);
  // The bound is 2^64, since the largest 64-bit value has no exact double. Casting a double at or
  // above it would be undefined, and infinity is caught here too.
  if (seconds >= 18446744073709551616.0)
    return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(seconds);
}

}  // namespace

void set_non_interactive(bool value) { non_interactive_flag.store(value, std::memory_order_relaxed); }
bool non_interactive() { return non_interactive_flag.load(std::memory_order_relaxed); }

bool can_prompt() {
  if (non_interactive())
    return false;
  // After trimming, only these exact lower-case words switch prompting off; "TRUE" or "0" leaves
  // the decision to the terminal check.
  if (const char* value = std::getenv(kNonInteractiveVariable); value != nullptr && text::is_valid_utf8(value)) {
    std::string_view trimmed = text::trim(value);
    if (trimmed == "1" || trimmed == "yes" || trimmed == "true")
      return false;
  }
  return ::isatty(STDIN_FILENO) == 1;
}

// `yes` is tested first so that scripts can delete without a terminal. When nobody can be asked,
// this throws instead of returning false, which keeps a refusal distinct from a user who declined.
bool confirm_destructive(std::string_view question, bool yes) {
  if (yes)
    return true;
  if (!can_prompt())
    throw Error("Refusing to delete without confirmation in non-interactive mode. Pass --yes to confirm.");
  return context("reading confirmation", [&] { return prompt::confirm(process_terminal(), question, false); });
}

convex_client::ConvexHttpClient signed_in_client(const Clock& clock) {
  auth::Store store = auth::current_store();
  std::optional<auth::StoredAuth> record = auth::load_from(store);
  if (!record)
    throw Error("Not signed in. Run `vellumtide login` first.");
  // An expired record still passes if it holds a refresh token; only one without is rejected.
  if (record->expired && !record->refresh_token) {
    std::string when = "earlier";
    if (record->expired_at_ms)
      when = format_age_ms(std::max(0.0, now_ms(clock) - *record->expired_at_ms));
    throw Error(fmt::format("Session expired {}. Run `vellumtide login` to re-authenticate.", when));
  }
  return client_for(store, *record);
}

std::string required_trimmed(std::string_view text, std::string_view message) {
  std::string trimmed(text::trim(text));
  if (trimmed.empty())
    throw Error(std::string(message));
  return trimmed;
}

std::string required_name(std::string_view name) { return required_trimmed(name, "--name cannot be empty"); }

// A blank value counts as not given, so only an option with real text is rejected.
void ensure_unset(std::string_view option, const std::optional<std::string>& value) {
  if (value && !text::trim(*value).empty())
    throw Error(fmt::format("{} is not valid for the chosen --from template", option));
}

void validate_host(const std::optional<std::string>& host) {
  if (!host)
    return;
  std::string_view stripped = text::trim(*host);
  // Surrounding blanks are tolerated, but inner ones are not: "a b" splits into two words and
  // fails. The error quotes the text as it was typed.
  bool bad = stripped.empty() || text::contains(stripped, "://") || text::contains(stripped, "/") ||
             text::contains(stripped, "@") || text::split_whitespace(stripped).size() != 1;
  if (bad)
    throw Error(fmt::format("--host must be just a hostname (got: {}). Example: `{}` or `{}`.", *host,
                            build_settings::kExampleGitHosts[0], build_settings::kExampleGitHosts[1]));
}

// Units are cut off, not rounded: 119999 ms is 119 s and gives "1 minute ago".
std::string format_age_ms(double age_ms) {
  std::uint64_t s = whole_seconds(age_ms);
  if (s < 60)
    return "just now";
  if (s < 3600)
    return fmt::format("{} minute{} ago", s / 60, plural(s / 60));
  if (s < 86400)
    return fmt::format("{} hour{} ago", s / 3600, plural(s / 3600));
  return fmt::format("{} day{} ago", s / 86400, plural(s / 86400));
}

// A time later than `now` makes the difference negative, which whole_seconds turns into "0s ago".
std::string relative_time(double earlier_ms, double now) {
  std::uint64_t s = whole_seconds(now - earlier_ms);
  if (s < 60)
    return fmt::format("{}s ago", s);
  if (s < 3600)
    return fmt::format("{}m ago", s / 60);
  if (s < 86400)
    return fmt::format("{}h ago", s / 3600);
  return fmt::format("{}d ago", s / 86400);
}

std::string format_duration_secs(std::int64_t seconds) {
  std::uint64_t d = seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
  if (seconds < 60)
    return fmt::format("{} seconds", d);
  if (seconds < 3600)
    return fmt::format("{} minute{}", d / 60, plural(d / 60));
  // Hours run up to 48, so 90000 s gives "25 hours" and the day branch starts at 2, which is why
  // it needs no singular. Negative input has already left as "0 seconds".
  if (seconds < 172800)
    return fmt::format("{} hour{}", d / 3600, plural(d / 3600));
  return fmt::format("{} days", d / 86400);
}

std::string human_ms(std::uint64_t ms) {
  if (ms < 60'000)
    return fmt::format("{}s ago", ms / 1000);
  if (ms < 3'600'000)
    return fmt::format("{}m ago", ms / 60'000);
  // There is no day unit, so the hours keep growing: 90061000 ms gives "25h1m ago".
  return fmt::format("{}h{}m ago", ms / 3'600'000, ((ms / 1000) % 3600) / 60);
}

double now_ms(const Clock& clock) {
  auto since_epoch = clock.now().time_since_epoch();
  // A clock set before the epoch reads as 0, so the result is never negative.
  if (since_epoch.count() < 0)
    return 0;
  return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

}  // namespace vellumtide::cli

namespace vellumtide::cli {

std::filesystem::path resolve_folder(const std::filesystem::path& folder) {
  // create_directories("") reports only "Invalid argument []".
  if (folder.empty())
    throw Error("An empty path names no folder: pass the folder's path.");
  std::error_code error;
  // canonical needs an existing path, so failure here usually means a missing folder; it is then
  // created and resolved again. An existing regular file resolves without error, which is why
  // require_folder is a separate check.
  std::filesystem::path resolved = std::filesystem::canonical(folder, error);
  if (!error)
    return resolved;
  try {
    std::filesystem::create_directories(folder);
    return std::filesystem::canonical(folder);
  } catch (...) {
    with_context("resolving {}", folder.string());
  }
}

void require_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  // With the error_code overload, a path that is missing or cannot be examined gives false and
  // ends in the same message.
  if (!std::filesystem::is_directory(folder, ec))
    throw Error(fmt::format("Cannot sync into {}: it is not a folder.", folder.string()));
}

void require_writable_folder(const std::filesystem::path& folder) {
  require_folder(folder);
  // Permission bits do not tell (root, read-only mounts, the kernel's own
  // folders): making a file does.
  const std::filesystem::path probe = folder / fmt::format(".vellumtide-write-check-{}", ::getpid());
  // O_EXCL and O_NOFOLLOW ensure that an existing file or link of this name is never opened, and
  // the process id keeps parallel runs apart.
  fs_util::UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  // EEXIST is not taken as a failure. errno has to be read before another call can overwrite it.
  if (fd.get() < 0 && errno != EEXIST) {
    try {
      // Thrown and caught on the spot so that with_context has a current exception to add the
      // folder to.
      throw fs_util::os_error("creating a file there");
    } catch (...) {
      with_context("cannot sync into {}", folder.string());
    }
  }
  // Removes the probe only if this call created it; a file that was already there stays.
  if (fd.get() >= 0)
    ::unlink(probe.c_str());
}

}  // namespace vellumtide::cli
