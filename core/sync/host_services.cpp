#include "core/sync/host_services.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/base/logging.hpp"
#include "core/base/shown.hpp"
#include "core/checks/agent_docs.hpp"
#include "core/checks/validator.hpp"
#include "core/live_source/build_echo.hpp"
#include "core/live_source/manual_trigger.hpp"
#include "core/live_source/registry.hpp"
#include "core/sync/workspace_sync_engine.hpp"

namespace vellumtide::host_services {
namespace asio = boost::asio;
namespace wse = workspace_sync_engine;
namespace {

auto log() { return logging::get("vellumtide_sync_core::host_services"); }

constexpr std::size_t kMaxErrorChars = 2'000;

std::string status_word(const wse::SnapshotRow& row) {
  if (!row.status)
    return "unchecked";
  return row.status->ok ? "OK" : "FAIL";
}

class HostServices final : public wse::Services {
 public:
  asio::awaitable<wse::ValidationOutcome> validate(std::string yaml) override {
    validator::Outcome outcome = co_await validator::validate(std::move(yaml), false);
    if (auto* failure = std::get_if<validator::InfraFailure>(&outcome))
      co_return std::move(failure->text);
    auto& report = std::get<validator::ValidationResult>(outcome);
    co_return wse::ValidationResult{.ok = report.ok, .phase = std::move(report.phase), .errors = std::move(report.errors)};
  }

  std::string ds_status_md(const std::vector<wse::SnapshotRow>& rows) override {
    std::string out = std::string(agent_docs::kGeneratedHeader) + "# Design-system status\n\n";
    if (rows.empty())
      out += "No design systems in this workspace.\n";
    for (const wse::SnapshotRow& row : rows) {
      out += fmt::format("- `{}`: {}\n", text::shown(row.slug), status_word(row));
      if (row.status) {
        // The checker's texts come from the backend: one line each, escaped,
        // so none can forge a heading or a row for an agent to read.
        for (const auto& error : row.status->errors)
          out += fmt::format("  - {}: {}\n", text::shown(error.path), text::shown(error.message, kMaxErrorChars));
      }
    }
    return out;
  }

  std::string ds_reference_md(const std::vector<wse::SnapshotRow>& rows) override {
    std::string out = std::string(agent_docs::kGeneratedHeader) + "# Design systems\n\n";
    if (rows.empty())
      out += "No design systems in this workspace.\n";
    for (const wse::SnapshotRow& row : rows)
      out += fmt::format("## {}\n\nStatus: {}. Source: `{}.yaml`.\n\n", text::shown(row.slug), status_word(row),
                          text::shown(row.slug));
    return out;
  }

  std::vector<wse::RegistryEntry> registry_for_workspace(const std::string& workspace_id) override {
    std::vector<wse::RegistryEntry> entries;
    for (auto& entry : live_source::registry::for_workspace(workspace_id))
      entries.push_back({std::move(entry.workspace_id), std::move(entry.slug), std::move(entry.repo_root)});
    return entries;
  }

  void resume_live_builds_if_needed(std::shared_ptr<wse::WorkspaceSyncEngine> engine) override {
    log()->debug("[ws:{}] live builds are not available in this build; nothing to resume", engine->workspace_id);
  }

  asio::awaitable<wse::BuildOutcome> run_live_build(std::shared_ptr<wse::WorkspaceSyncEngine>, std::string slug) override {
    throw wse::BuildError(fmt::format("setup error: live builds are not available in this build ({})", slug));
    co_return wse::BuildCancelled{};
  }

  bool take_manual_request(const std::string& workspace_id, const std::string& slug) override {
    return live_source::manual_trigger::take_manual_request(workspace_id, slug);
  }
  void note_build_event(const std::string& workspace_id, const std::string& slug,
                        const std::filesystem::path& path) override {
    live_source::build_echo::state().note_event(workspace_id, slug, path);
  }
  bool is_build_echo(const std::string& workspace_id, const std::string& slug,
                     const std::filesystem::path& path) override {
    return live_source::build_echo::state().is_build_echo(workspace_id, slug, path);
  }
};

}  // namespace

std::shared_ptr<wse::Services> workspace_services() {
  static const auto services = std::make_shared<HostServices>();
  return services;
}

}  // namespace vellumtide::host_services
