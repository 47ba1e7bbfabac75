/*
 * Connects the sync engine's service interface to the checker and live-source modules: each
 * override forwards to one module and, where the types differ, translates between them. Snapshot
 * rows become borrowing document entries on the way to the two Markdown generators, and a checker
 * outcome becomes the engine's own result. The class has no data of its own, and callers share one
 * instance.
 */
#include "core/sync/host_services.hpp"


#include "core/base/clock.hpp"
#include "core/checks/ds_reference_md.hpp"
#include "core/checks/ds_status_md.hpp"
#include "core/checks/validator.hpp"
#include "core/live_source/build_echo.hpp"
#include "core/live_source/build_loop.hpp"
#include "core/live_source/manual_trigger.hpp"
#include "core/live_source/registry.hpp"
#include "core/sync/workspace_sync_engine.hpp"

namespace vellumtide::host_services {
namespace asio = boost::asio;
namespace wse = workspace_sync_engine;
namespace {

// The rows as the documents borrow them; `rows` outlives the entries.
std::vector<agent_docs::DsEntry> ds_entries(const std::vector<wse::SnapshotRow>& rows) {
  std::vector<agent_docs::DsEntry> entries;
  entries.reserve(rows.size());
  // Iterating by reference matters: the entries keep addresses inside these rows, and a copied row
  // would leave them dangling after its iteration.
  for (const wse::SnapshotRow& row : rows) {
    agent_docs::DsEntry& entry = entries.emplace_back();
    entry.slug = row.slug;
    // Dereferenced unchecked, so a row must carry its yaml; status, bundle and build phase may be
    // absent.
    entry.yaml = *row.yaml;
    entry.status = row.status ? &*row.status : nullptr;
    entry.bundle = row.published_bundle ? &*row.published_bundle : nullptr;
    entry.foreign_publish_seen_at = row.foreign_publish_observed_at;
    if (row.build_phase)
      entry.build_phase = agent_docs::DsEntry::BuildPhase{row.build_phase->phase, row.build_phase->started_at_ms};
  }
  return entries;
}

class HostServices final : public wse::Services {
 public:
  asio::awaitable<wse::ValidationOutcome> validate(std::string yaml) override {
    validator::Options options;
    validator::Outcome outcome = co_await validator::validate(std::move(yaml), false, std::move(options));
    // An infrastructure failure carries no verdict, so its text is returned in place of a result;
    // a source that was checked and rejected comes back as a ValidationResult with ok false.
    if (auto* failure = std::get_if<validator::InfraFailure>(&outcome))
      co_return std::move(failure->text);
    auto& report = std::get<validator::ValidationResult>(outcome);
    co_return wse::ValidationResult{.ok = report.ok, .phase = std::move(report.phase), .errors = std::move(report.errors)};
  }

  std::string ds_status_md(const std::vector<wse::SnapshotRow>& rows) override {
    return agent_docs::ds_status_md(ds_entries(rows), system_clock().now_ms());
  }

  std::string ds_reference_md(const std::vector<wse::SnapshotRow>& rows) override {
    return agent_docs::ds_reference_md(ds_entries(rows));
  }

  std::vector<wse::RegistryEntry> registry_for_workspace(const std::string& workspace_id) override {
    std::vector<wse::RegistryEntry> entries;
    // The three values go in by position, so this order must match the field order of
    // RegistryEntry.
    for (auto& entry : live_source::registry::for_workspace(workspace_id))
      entries.push_back({std::move(entry.workspace_id), std::move(entry.slug), std::move(entry.repo_root)});
    return entries;
  }

  void resume_live_builds_if_needed(std::shared_ptr<wse::WorkspaceSyncEngine> engine) override {
    live_source::build_loop::resume_live_builds_if_needed(engine);
  }

  // Engine and slug are taken by value into the coroutine frame, so the caller need not keep them
  // alive while the build is suspended.
  asio::awaitable<wse::BuildOutcome> run_live_build(std::shared_ptr<wse::WorkspaceSyncEngine> engine,
                                                    std::string slug) override {
    co_return co_await live_source::build_loop::run_live_build(std::move(engine), std::move(slug));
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
  // Built once on first use, which C++ makes thread-safe; the static pointer keeps the instance
  // alive after the last engine lets go.
  static const auto services = std::make_shared<HostServices>();
  return services;
}

}  // namespace vellumtide::host_services
