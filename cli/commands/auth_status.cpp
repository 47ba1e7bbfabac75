// `auth status`: both token stores, read from disk only.
#include <limits>

#include <fmt/format.h>

#include "cli/dispatch.hpp"
#include "cli/helpers.hpp"
#include "cli/local_commands.hpp"
#include "cli/output.hpp"
#include "core/backend/convex_client.hpp"
#include "core/base/build_settings.hpp"
#include "core/state/auth.hpp"

namespace vellumtide::cli {
namespace asio = boost::asio;
using json::OrderedJson;

namespace {

// Builds one report on the two stored sign-ins and prints it as JSON or as plain text.
// auth_status_report loads each store through store_report, which gives null for a store it could
// not load, and auth_status_text then renders that same report, so both forms show the same store
// data. Expiry travels as seconds relative to the given clock, and append_section turns its sign
// into "in" or "EXPIRED". The text code looks fields up by key, so a key renamed in the report
// must be renamed there too.
std::int64_t now_seconds(const Clock& clock) {
  auto since_epoch = clock.now().time_since_epoch();
  // A clock set before the epoch counts as 0, so the result is never negative. The subtraction in
  // store_report relies on this: the difference of two non-negative 64-bit numbers cannot
  // overflow.
  if (since_epoch.count() < 0)
    return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

// A store as the report shows it; null when missing or unreadable. The
// tokens themselves never leave this function.
OrderedJson store_report(auth::Store store, const Clock& clock) {
  std::optional<auth::StoredAuth> record;
  try {
    record = auth::load_from(store);
  } catch (const std::exception&) {
    // Reported as not signed in.
  }
  if (!record)
    return nullptr;
  OrderedJson out = OrderedJson::object();
  out["deploymentUrl"] = record->deployment_url;
  out["expiredMarker"] = record->expired;
  out["hasRefreshToken"] = record->refresh_token.has_value();
  // Both expiry keys start as null so that they exist even when the token gives no expiry.
  // append_section reads the relative one without first checking that it is there.
  out["tokenExpiresAtSeconds"] = nullptr;
  out["tokenExpiresInSeconds"] = nullptr;
  if (auto exp = convex_client::jwt_exp_seconds(record->token)) {
    out["tokenExpiresAtSeconds"] = *exp;
    // The expiry is unsigned; above the signed maximum the cast would not keep its value, so the
    // relative time stays null while the absolute one is still reported. With an expiry of 1000, a
    // clock at 940 gives 60 and a clock at 1060 gives -60.
    if (*exp <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      out["tokenExpiresInSeconds"] = static_cast<std::int64_t>(*exp) - now_seconds(clock);
  }
  out["userId"] = record->user_id ? OrderedJson(*record->user_id) : OrderedJson(nullptr);
  return out;
}

void append_section(std::string& out, std::string_view title, std::string_view file, const OrderedJson& store) {
  out += fmt::format("{}  ({})\n", title, file);
  if (store.is_null()) {
    out += "  Not signed in\n\n";
    return;
  }
  const auto& url = store["deploymentUrl"];
  out += fmt::format("  Deployment     {}\n", url.is_string() ? url.get<std::string>() : std::string("(unknown)"));
  // A null user id and an empty one are treated alike: the line is left out.
  if (const auto& user = store["userId"]; user.is_string() && !user.get<std::string>().empty())
    out += fmt::format("  User           {}\n", user.get<std::string>());
  bool has_refresh = store["hasRefreshToken"].get<bool>();
  const auto& expires_in = store["tokenExpiresInSeconds"];
  // Null stands for a token without a readable expiry and also for one whose expiry is too large
  // for a signed number.
  if (!expires_in.is_number_integer()) {
    out += "  Token expires  (unreadable token)\n";
  } else if (std::int64_t seconds = expires_in.get<std::int64_t>(); seconds >= 1) {
    // At least one full second must remain. A token expiring right now has 0 and is shown as
    // expired.
    out += fmt::format("  Token expires  in {}\n", format_duration_secs(seconds));
  } else {
    // Negating the most negative number would overflow; that far in the
    // past reads the same either way.
    std::int64_t ago = seconds == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max()
                                                                            : -seconds;
    out += fmt::format("  Token expires  EXPIRED {} ago{}\n", format_duration_secs(ago),
                       has_refresh ? " (recoverable — the next command will refresh it)" : "");
  }
  out += fmt::format("  Refresh token  {}\n",
                     has_refresh ? "present" : "MISSING — `vellumtide login` required once this token expires");
  // The stored marker is separate from the computed expiry, so a token can have time left and
  // still be marked expired.
  if (store["expiredMarker"].get<bool>())
    out += has_refresh ? "  Marked expired yes — stale marker, cleared by the next refresh\n"
                       : "  Marked expired yes — run `vellumtide login`\n";
  out += "\n";
}

}  // namespace

OrderedJson auth_status_report(const Clock& clock) {
  std::filesystem::path state_dir = auth::state_dir();
  OrderedJson report = OrderedJson::object();
  report["buildVariant"] = build_settings::kBuildVariant;
  report["cli"] = store_report(auth::Store::Cli, clock);
  report["defaultDeploymentUrl"] = build_settings::kDefaultDeploymentUrl;
  report["desktopApp"] = store_report(auth::Store::Tray, clock);
  report["stateDir"] = state_dir.string();
  report["version"] = build_settings::kVersion;
  return report;
}

// Needs a report shaped like that of auth_status_report: "stateDir" a string, and each store
// either null or an object with all its keys. The version in the heading comes from the build
// settings, not from the report.
std::string auth_status_text(const OrderedJson& report) {
  std::string out = fmt::format("vellumtide {} ({} build)\n", build_settings::kVersion, build_settings::kBuildVariant);
  out += fmt::format("State directory  {}\n\n", report["stateDir"].get<std::string>());
  append_section(out, "This CLI", auth::store_file_name(auth::Store::Cli), report["cli"]);
  append_section(out, "Desktop app", auth::store_file_name(auth::Store::Tray), report["desktopApp"]);
  // With neither store signed in this hint is left out, since there is no desktop session to start
  // from.
  if (report["cli"].is_null() && !report["desktopApp"].is_null())
    out += "The CLI has no session of its own yet; it will mint one from the desktop app's on the next command.\n";
  return out;
}

asio::awaitable<void> cmd_auth_status(AuthStatus command) {
  OrderedJson report = auth_status_report(system_clock());
  print_out(command.json ? json_pretty(report) : auth_status_text(report));
  // Nothing is awaited here; this statement is what makes the function a coroutine.
  co_return;
}

void register_auth_status(Registry& registry) { registry.add<AuthStatus>(cmd_auth_status); }

}  // namespace vellumtide::cli
