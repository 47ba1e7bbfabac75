#pragma once
// Helpers the command bodies share: whether the program may prompt, the
// confirmation before a deletion, the signed-in backend client, two option
// checks, and the short texts for ages and durations.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/backend/convex_client.hpp"
#include "core/backend/session_client.hpp"
#include "core/base/clock.hpp"
#include "core/state/auth.hpp"

namespace vellumtide::cli {

inline constexpr const char* kNonInteractiveVariable = "VELLUMTIDE_NON_INTERACTIVE";

// The process-wide `--non-interactive` switch: written once at start-up,
// before any command runs, and only read afterwards.
void set_non_interactive(bool value);
bool non_interactive();

// False with the switch, or with VELLUMTIDE_NON_INTERACTIVE "1", "yes" or
// "true" (blanks around it ignored); otherwise whether standard input is a
// terminal.
bool can_prompt();

// True at once with `yes`; else asks `question` (default no, one key answers)
// when prompting is allowed, and refuses otherwise.
bool confirm_destructive(std::string_view question, bool yes);

// The backend client of this program's stored session, its refreshes saved
// back into that store. Fails when there is no session, or when it is marked
// expired and cannot be refreshed.
convex_client::ConvexHttpClient signed_in_client(const Clock& clock = system_clock());
using convex_client::client_for;

// `text` trimmed; fails with `message` when nothing is left.
std::string required_trimmed(std::string_view text, std::string_view message);
// A trimmed `--name`; a blank one fails with "--name cannot be empty".
std::string required_name(std::string_view name);

// Fails when an option the chosen template does not take has a value.
void ensure_unset(std::string_view option, const std::optional<std::string>& value);
// The canonical absolute path (links resolved), the folder created with its
// parents when the path does not resolve yet; fails with "resolving {folder}".
std::filesystem::path resolve_folder(const std::filesystem::path& folder);
// Fails with "Cannot sync into {folder}: it is not a folder." unless it is one.
void require_folder(const std::filesystem::path& folder);
// require_folder, and a file can be made in it (one is made and removed):
// else fails with "cannot sync into {folder}: creating a file there" over the
// system's reason.
void require_writable_folder(const std::filesystem::path& folder);

// Fails unless `--host` is absent or a bare host name.
void validate_host(const std::optional<std::string>& host);

// "just now", "3 minutes ago", "2 hours ago", "1 day ago".
std::string format_age_ms(double age_ms);
// "12s ago", "59m ago", "3h ago", "1d ago".
std::string relative_time(double earlier_ms, double now_ms);
// "0 seconds", "5 minutes", "25 hours", "2 days".
std::string format_duration_secs(std::int64_t seconds);
// "0s ago", "59m ago", "2h5m ago".
std::string human_ms(std::uint64_t ms);

// Milliseconds since the Unix epoch as a number; 0 before the epoch.
double now_ms(const Clock& clock = system_clock());

}  // namespace vellumtide::cli
