/*
 * Supplies the AGENTS.md text for the sync root, along with a date formatter and a file writer.
 * fetch_sync_root_agents_md asks the backend first, then lets gate_by_version compare the version
 * the remote text requires with that of this binary. If the fetch fails or the gate gives a
 * reason, the text built into the binary is returned instead, and the log says why.
 */
#include "core/checks/agent_docs.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/backend/convex_client.hpp"
#include "core/base/atomic_file.hpp"
#include "core/base/build_settings.hpp"
#include "core/base/error.hpp"
#include "core/base/logging.hpp"
#include "core/base/semver.hpp"
#include "core/base/text.hpp"

// The built-in guide's body, sync_root_agents.md as it is on disk (the
// assembler file the build generates, cmake/EmbeddedScripts.cmake).
extern "C" {
extern const char vt_text_sync_root_agents_begin[];
extern const char vt_text_sync_root_agents_end[];
}

namespace vellumtide::agent_docs {
namespace asio = boost::asio;
namespace {

auto log() { return logging::get("vellumtide_sync_core::agent_docs"); }

// Quotes and escapes as JSON. The replace handler substitutes invalid UTF-8, where the default one
// would throw while an error text is being built.
std::string quoted(std::string_view text) {
  return json::Json(std::string(text)).dump(-1, ' ', false, json::Json::error_handler_t::replace);
}

}  // namespace

RemoteSyncRootAgentsMd read_remote_sync_root(const json::Json& value) {
  if (!value.is_object())
    throw Error(fmt::format("expected an object, got {}", json::describe_type(value)));
  return {json::required<std::string>(value, "content"), json::required<std::string>(value, "minBinaryVersion")};
}

// Returns nothing when the binary may use the text, else the reason it may not. Equal versions
// pass; a binary 1.5.0-rc.1 is refused for a minimum of 1.5.0, since a pre-release ranks below its
// release.
std::optional<std::string> gate_by_version(std::string_view min_version, std::string_view binary_version) {
  semver::Version minimum, binary;
  try {
    minimum = semver::parse(min_version);
  } catch (const std::exception& e) {
    return fmt::format("unparseable minBinaryVersion {}: {}", quoted(min_version), e.what());
  }
  try {
    binary = semver::parse(binary_version);
  } catch (const std::exception& e) {
    return fmt::format("unparseable binary version {}: {}", quoted(binary_version), e.what());
  }
  if (binary < minimum)
    return fmt::format("binary {} is older than required {}", binary_version, min_version);
  return std::nullopt;
}

std::string sync_root_agents_md() {
  // The length comes from the distance between the two symbols, so the embedded text needs no
  // terminating NUL.
  const std::string_view body(vt_text_sync_root_agents_begin,
                              static_cast<std::size_t>(vt_text_sync_root_agents_end - vt_text_sync_root_agents_begin));
  return std::string(kGeneratedHeader) + std::string(body);
}

std::string claude_md_pointer() { return "See AGENTS.md.\n"; }

asio::awaitable<std::string> fetch_sync_root_agents_md(const convex_client::ConvexHttpClient& client) {
  std::optional<RemoteSyncRootAgentsMd> remote;
  std::exception_ptr failure;
  try {
    remote = co_await client.get_public_json(std::string(kSyncRootPath), read_remote_sync_root);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    log()->info("[agent-docs] remote fetch failed, using embedded AGENTS.md: {}", format_chain(failure));
    co_return sync_root_agents_md();
  }
  // `remote` is set here, because a failed fetch has already returned.
  if (auto reason = gate_by_version(remote->min_binary_version, build_settings::kVersion)) {
    log()->info("[agent-docs] falling back to embedded AGENTS.md: {}", *reason);
    co_return sync_root_agents_md();
  }
  log()->debug("[agent-docs] using remote AGENTS.md (min_binary_version={})", remote->min_binary_version);
  co_return std::move(remote->content);
}

std::string format_iso8601_utc(double epoch_ms) {
  // NaN, infinities and negative times all become 1970-01-01T00:00:00Z. With no negative values
  // left, the integer divisions below round down as the calendar steps need.
  if (!std::isfinite(epoch_ms) || epoch_ms < 0)
    epoch_ms = 0;
  constexpr auto kMaxSeconds = std::numeric_limits<std::int64_t>::max();
  // Fractions of a second are dropped, not rounded.
  const double whole = std::trunc(epoch_ms / 1000);
  // 2^63 is the first double past the largest int64.
  const std::int64_t seconds = whole >= 9223372036854775808.0 ? kMaxSeconds : static_cast<std::int64_t>(whole);
  const std::int64_t days = seconds / 86400;
  const std::int64_t of_day = seconds % 86400;
  // Days to a civil date (H. Hinnant's days_from_civil inverse); std::chrono's
  // year stops at 32767, these figures reach past 10^11.
  const std::int64_t z = days + 719468;
  // Counts in eras of 400 years, 146097 days each, with years that start in March, so the leap day
  // comes last. For the epoch, z is 719468, which gives era 4, day_of_era 135080, year_of_era 369
  // and day_of_year 306.
  const std::int64_t era = z / 146097;
  const std::int64_t day_of_era = z - era * 146097;
  const std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Month counted from March as 0. Day 306 gives 10, which is January, and day 1.
  const std::int64_t mp = (5 * day_of_year + 2) / 153;
  const std::int64_t day = day_of_year - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, hence the extra 1: 369 + 1600 + 1
  // is 1970.
  const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, of_day / 3600, of_day / 60 % 60,
                     of_day % 60);
}

// The handler has no return value of its own and relies on with_context to throw, with the path
// added to the error.
bool write_if_changed(const std::filesystem::path& path, std::string_view content) {
  try {
    return atomic_file::write_file_if_changed(path, content);
  } catch (...) {
    with_context("writing {}", path.string());
  }
}

}  // namespace vellumtide::agent_docs
