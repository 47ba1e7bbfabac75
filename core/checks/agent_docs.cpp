#include "core/checks/agent_docs.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/backend/convex_client.hpp"
#include "core/base/atomic_file.hpp"
#include "core/base/build_settings.hpp"
#include "core/base/error.hpp"
#include "core/base/logging.hpp"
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

// A semantic version: numbers, pre-release and build identifiers.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
  std::vector<std::string> build;
};

bool is_numeric(std::string_view id) {
  return !id.empty() && id.find_first_not_of("0123456789") == std::string_view::npos;
}

std::uint64_t parse_number(std::string_view text, std::string_view what) {
  if (!is_numeric(text))
    throw Error(fmt::format("invalid {} number", what));
  if (text.size() > 1 && text[0] == '0')
    throw Error(fmt::format("leading zero in {} number", what));
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size())
    throw Error(fmt::format("{} number out of range", what));
  return value;
}

std::vector<std::string> parse_identifiers(std::string_view text, std::string_view what, bool numeric_rule) {
  std::vector<std::string> ids;
  for (std::string_view id : text::split(text, ".")) {
    if (id.empty())
      throw Error(fmt::format("empty identifier in {}", what));
    if (id.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") != std::string_view::npos)
      throw Error(fmt::format("invalid character in {}", what));
    if (numeric_rule && is_numeric(id) && id.size() > 1 && id[0] == '0')
      throw Error(fmt::format("leading zero in {} identifier", what));
    ids.emplace_back(id);
  }
  return ids;
}

Version parse_version(std::string_view text) {
  Version v;
  std::string_view core = text;
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = parse_identifiers(core.substr(plus + 1), "build metadata", false);
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = parse_identifiers(core.substr(dash + 1), "pre-release", true);
    core = core.substr(0, dash);
  }
  std::vector<std::string_view> parts = text::split(core, ".");
  if (parts.size() != 3)
    throw Error("expected three dot-separated numbers");
  v.major = parse_number(parts[0], "major");
  v.minor = parse_number(parts[1], "minor");
  v.patch = parse_number(parts[2], "patch");
  return v;
}

std::string_view without_leading_zeros(std::string_view digits) {
  std::size_t first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? std::string_view() : digits.substr(first);
}

// Identifier lists dot by dot: numeric ones as numbers and below
// alphanumeric ones; a list that is a prefix of the other ranks lower.
int compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool an = is_numeric(a[i]), bn = is_numeric(b[i]);
    if (an != bn)
      return an ? -1 : 1;
    if (an) {
      // Numbers without leading zeros (build metadata may have them).
      std::string_view x = without_leading_zeros(a[i]), y = without_leading_zeros(b[i]);
      if (x.size() != y.size())
        return x.size() < y.size() ? -1 : 1;
      if (int c = x.compare(y))
        return c < 0 ? -1 : 1;
      continue;
    }
    if (int c = a[i].compare(b[i]))
      return c < 0 ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

int compare(const Version& a, const Version& b) {
  const std::uint64_t left[] = {a.major, a.minor, a.patch};
  const std::uint64_t right[] = {b.major, b.minor, b.patch};
  for (int i = 0; i < 3; ++i) {
    if (left[i] != right[i])
      return left[i] < right[i] ? -1 : 1;
  }
  // No pre-release ranks above any pre-release of the same version.
  if (a.pre.empty() != b.pre.empty())
    return a.pre.empty() ? 1 : -1;
  if (int c = compare_identifiers(a.pre, b.pre))
    return c;
  // No build metadata ranks below any.
  if (a.build.empty() != b.build.empty())
    return a.build.empty() ? -1 : 1;
  return compare_identifiers(a.build, b.build);
}

std::string quoted(std::string_view text) {
  return json::Json(std::string(text)).dump(-1, ' ', false, json::Json::error_handler_t::replace);
}

}  // namespace

RemoteSyncRootAgentsMd read_remote_sync_root(const json::Json& value) {
  if (!value.is_object())
    throw Error(fmt::format("expected an object, got {}", json::describe_type(value)));
  return {json::required<std::string>(value, "content"), json::required<std::string>(value, "minBinaryVersion")};
}

std::optional<std::string> gate_by_version(std::string_view min_version, std::string_view binary_version) {
  Version minimum, binary;
  try {
    minimum = parse_version(min_version);
  } catch (const std::exception& e) {
    return fmt::format("unparseable minBinaryVersion {}: {}", quoted(min_version), e.what());
  }
  try {
    binary = parse_version(binary_version);
  } catch (const std::exception& e) {
    return fmt::format("unparseable binary version {}: {}", quoted(binary_version), e.what());
  }
  if (compare(binary, minimum) < 0)
    return fmt::format("binary {} is older than required {}", binary_version, min_version);
  return std::nullopt;
}

std::string sync_root_agents_md() {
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
  if (auto reason = gate_by_version(remote->min_binary_version, build_settings::kVersion)) {
    log()->info("[agent-docs] falling back to embedded AGENTS.md: {}", *reason);
    co_return sync_root_agents_md();
  }
  log()->debug("[agent-docs] using remote AGENTS.md (min_binary_version={})", remote->min_binary_version);
  co_return std::move(remote->content);
}

std::string format_iso8601_utc(double epoch_ms) {
  if (!std::isfinite(epoch_ms) || epoch_ms < 0)
    epoch_ms = 0;
  constexpr auto kMaxSeconds = std::numeric_limits<std::int64_t>::max();
  const double whole = std::trunc(epoch_ms / 1000);
  // 2^63 is the first double past the largest int64.
  const std::int64_t seconds = whole >= 9223372036854775808.0 ? kMaxSeconds : static_cast<std::int64_t>(whole);
  const std::int64_t days = seconds / 86400;
  const std::int64_t of_day = seconds % 86400;
  // Days to a civil date (H. Hinnant's days_from_civil inverse); std::chrono's
  // year stops at 32767, these figures reach past 10^11.
  const std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t day_of_era = z - era * 146097;
  const std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t mp = (5 * day_of_year + 2) / 153;
  const std::int64_t day = day_of_year - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, of_day / 3600, of_day / 60 % 60,
                     of_day % 60);
}

bool write_if_changed(const std::filesystem::path& path, std::string_view content) {
  try {
    return atomic_file::write_file_if_changed(path, content);
  } catch (...) {
    with_context("writing {}", path.string());
  }
}

}  // namespace vellumtide::agent_docs
