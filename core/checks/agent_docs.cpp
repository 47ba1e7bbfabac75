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

namespace {

constexpr std::string_view kDsHeading = "\n## Design systems in this workspace\n\n";
constexpr std::string_view kDsReference =
    "\nComponent catalog with props and snippets: "
    "[`_design-systems/_reference.md`](./_design-systems/_reference.md)\n";
constexpr std::string_view kDsStatus =
    "Validation status (OK / FAIL per DS): [`_design-systems/_status.md`](./_design-systems/_status.md) — check this "
    "file **before** assuming a YAML edit took effect.\n";
constexpr std::string_view kNoDs =
    "_No design systems found for this workspace. State JSX can still render with plain HTML tags, but most "
    "components won't be in scope._\n";
constexpr std::string_view kProjectsHeading = "\n## Projects in this folder\n\n";
constexpr std::string_view kBuiltinSuffix = " *(built-in — read-only)*";
constexpr std::string_view kVueSuffix = " *(Vue)*";

// The recipes up to the first place of the workspace slug.
constexpr std::string_view kRecipesHead =
    "\n## Recipes\n\n"
    "- **Add a state:** create `<project>/states/<slug>.jsx` — or `<slug>.vue` for a Vue project, marked above and "
    "recorded as `framework` in that project's `project.json`. Save; the daemon adds the `_order.json` entry and "
    "mints the state id, so don't hand-write `_order.json` first.\n"
    "- **Sketch a draft / variant:** a draft is just a frame you don't wire into any transition. Create "
    "`<project>/states/<name>.jsx` (or `<name>.vue`) the same way as any other state and simply leave it out of "
    "`transitions.json`. This is the right place for \"try a few variants\" requests.\n"
    "- **Add a transition:** append an object to `<project>/transitions.json`; optionally set "
    "`data-transition=\"<id>\"` on the triggering element, using the transition's `id` (not its `label`, which is "
    "display text and is not unique).\n"
    "- **Reorder states:** edit the array order in `<project>/states/_order.json`.\n"
    "- **Swap design system for a project:** change `designSystemId` in `<project>/project.json` to another DS id "
    "from this workspace.\n"
    "- **Import a new design system from a local repo:** run `vellumtide live register --repo-root . --framework "
    "<react|vue> --slug <slug> --entry <path> --workspace ";
constexpr std::string_view kRecipesAfterRegister =
    "` from the user's codebase. The daemon then continuously rebuilds and publishes the bundle on every save; "
    "**check `_design-systems/_status.md` to confirm the first build succeeded** (install/bundle errors won't appear "
    "in your shell output). If you can't work out the build configuration by reading the repo, `vellumtide "
    "design-system import start --folder . --workspace ";
constexpr std::string_view kRecipesAfterImport =
    "` hands it to a cloud agent instead — that one costs the user credits and takes minutes, so reach for it only "
    "when the direct route won't do.\n"
    "- **Scaffold from the terminal:** `vellumtide workspace`, `vellumtide project`, and `vellumtide design-system` "
    "each carry `create` / `list` / `rename` / `rm` verbs so you don't have to bounce out to the web editor to spin "
    "up scratch space.\n"
    "- **Check a project renders:** `<project>/_status.md` carries the static check (parse + unresolved names) and "
    "is rewritten after every save. For \"does it actually mount?\", run `vellumtide project check ";
constexpr std::string_view kRecipesTail =
    "/<project>` — it renders every state headlessly against the locally built bundle. `vellumtide project status "
    "--wait` is a different question: it blocks for a *fresh* report, so on a project nobody is editing it waits "
    "until it times out.\n"
    "\n"
    "See [`../AGENTS.md`](../AGENTS.md) for the full file-layout, state source rules, reserved-attribute reference, "
    "and the rest of the CLI.\n";

}  // namespace

std::string workspace_agents_md(const WorkspaceSummary& workspace) {
  using text::one_line;
  const std::string slug = one_line(workspace.slug);
  std::string out(kGeneratedHeader);
  out += fmt::format("# Workspace: {}\n", one_line(workspace.name));
  out += kDsHeading;
  if (workspace.design_systems.empty()) {
    out += kNoDs;
  } else {
    for (const DsSummary& ds : workspace.design_systems)
      out += fmt::format("- **{}** — `_design-systems/{}.yaml`{}\n", one_line(ds.display_name),
                         one_line(ds.slug), ds.builtin ? kBuiltinSuffix : "");
    out += kDsReference;
    out += kDsStatus;
  }
  if (!workspace.projects.empty()) {
    out += kProjectsHeading;
    for (const ProjectDocSummary& project : workspace.projects)
      out += fmt::format("- `{}/` — {}{}\n", one_line(project.slug), one_line(project.name),
                         project.framework == "vue" ? kVueSuffix : "");
  }
  out += kRecipesHead;
  out += slug;
  out += kRecipesAfterRegister;
  out += slug;
  out += kRecipesAfterImport;
  out += slug;
  out += kRecipesTail;
  return out;
}

asio::awaitable<void> write_sync_root_docs(const std::filesystem::path& root,
                                          const convex_client::ConvexHttpClient& client) {
  std::string agents = co_await fetch_sync_root_agents_md(client);
  try {
    write_if_changed(root / "AGENTS.md", agents);
  } catch (const std::exception& e) {
    log()->warn("writing sync-root AGENTS.md failed: {}", format_chain(e));
  }
  try {
    write_if_changed(root / "CLAUDE.md", claude_md_pointer());
  } catch (const std::exception& e) {
    log()->warn("writing sync-root CLAUDE.md failed: {}", format_chain(e));
  }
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
