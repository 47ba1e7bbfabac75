// The desktop app's reconcile pass in its steady state (nothing changed)
// over 2,000 projects in 50 workspaces, against the local backend on
// loopback, with engines that start at once behind the starters seam. Per
// pass: wall time, heap allocations, and the time the state lock `inner` is
// held; beside it the two listings alone, which should dominate the pass,
// and the building of a backend client, which every pass does too.
// Prints one JSON object.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/backend/session_client.hpp"
#include "core/base/logging.hpp"
#include "core/runtime/runtime.hpp"
#include "core/state/auth.hpp"
#include "core/sync/host_services.hpp"
#include "tests/support/fake_backend.hpp"
#include "tray/reconcile.hpp"

namespace {

// Tallies calls of the replaced operator new from every thread, so the difference of two readings
// also includes what other threads allocate in between. The default array and nothrow forms
// forward here and are counted; direct malloc calls are not.
std::atomic<std::uint64_t> allocations{0};

}  // namespace

// The replacements pair malloc with free; g++ sees only the operator names
// and calls that a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  // Relaxed order is enough: the number is only a tally, and no other data is published through
  // it.
  allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhausted memory here, while operator new
  // must give a non-null pointer even for size 0.
  if (void* p = std::malloc(size == 0 ? 1 : size))
    return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
// The sized form has to be replaced too, since the compiler may pick it for a delete of a complete
// type.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace vellumtide;
using namespace vellumtide::tray;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using json::Json;
using convex_client::ProjectSummary;
using convex_client::WorkspaceSummary;
using sync_engine::SyncEngine;
using workspace_sync_engine::WorkspaceSyncEngine;

// Spread evenly, 2,000 projects over 50 workspaces give 40 each. An odd number of passes has a
// true middle sample: with 15, index 7 of the sorted values.
constexpr int kWorkspaces = 50;
constexpr int kProjects = 2'000;
constexpr int kPasses = 15;

// Makes engines with create alone and awaits nothing, so starting costs little beyond
// construction. Each lambda copies the context because it runs after this function has returned.
// As coroutines they read that copy through the closure, so the starters must outlive the
// awaitables they hand out.
sync_host::Starters instant_engines(const PassContext& context) {
  sync_host::Starters starters;
  starters.project = [context](fs::path folder, ProjectSummary project) -> asio::awaitable<std::shared_ptr<SyncEngine>> {
    co_return SyncEngine::create(sync_engine::EngineOptions{.project_id = project.id,
                                                            .project_dir = std::move(folder),
                                                            .client = context.client,
                                                            .session_id = context.session_id,
                                                            .executor = context.executor});
  };
  starters.workspace = [context](WorkspaceSummary workspace)
      -> asio::awaitable<std::optional<sync_host::WorkspaceStarted>> {
    co_return sync_host::WorkspaceStarted{
        WorkspaceSyncEngine::create(workspace_sync_engine::StartOptions{
            .sync_root = context.root,
            .workspace = std::move(workspace),
            .client = context.client,
            .session_id = context.session_id,
            .services = host_services::workspace_services(),
            .executor = context.executor,
        }),
        nullptr};
  };
  return starters;
}

// Takes a copy, so sorting leaves the caller's samples in order. The input must not be empty; for
// an even count this gives the upper of the two middle values.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  // A writable array, because mkdtemp replaces the X's in place. HOME is then redirected before
  // the session is saved or any state is built.
  char home_template[] = "/tmp/vt-reconcile-bench-XXXXXX";
  const fs::path home = ::mkdtemp(home_template);
  ::setenv("HOME", home.c_str(), 1);
  // Drops messages below warn, so that writing them does not add to the measured passes.
  logging::get()->set_level(spdlog::level::warn);
  spdlog::set_level(spdlog::level::warn);

  // Declared outside the block so the exit code survives it. Leaving the block destroys the state,
  // then the runtime, then the backend, all before the home directory is removed.
  int code = 0;
  {
    testing::FakeBackend backend;
    Json workspaces = Json::array();
    Json projects = Json::array();
    for (int w = 0; w < kWorkspaces; ++w)
      workspaces.push_back({{"_id", fmt::format("w{:04}", w)},
                            {"slug", fmt::format("workspace-{}", w)},
                            {"name", fmt::format("Workspace {}", w)},
                            {"role", "owner"}});
    for (int p = 0; p < kProjects; ++p) {
      // Round robin: project 123 becomes p00123 in workspace 23. The w0023 built here must match
      // the _id format used for the workspaces above.
      const int w = p % kWorkspaces;
      projects.push_back({{"_id", fmt::format("p{:05}", p)},
                          {"slug", fmt::format("project-{}", p)},
                          {"name", fmt::format("Project {}", p)},
                          {"workspaceId", fmt::format("w{:04}", w)},
                          {"workspaceSlug", fmt::format("workspace-{}", w)}});
    }
    backend.control("POST", "/_control/directory", {{"workspaces", workspaces}, {"projects", projects}});
    const Json fresh = backend.session(7 * 24 * 3600);
    auth::StoredAuth session{.deployment_url = backend.url(),
                             .token = fresh.at("token").get<std::string>(),
                             .refresh_token = fresh.at("refreshToken").get<std::string>()};
    auth::save_to(auth::current_store(), session);

    runtime::Runtime rt(4);
    // Declared after the runtime, so it is destroyed while the runtime still exists.
    AppState state({.starters = instant_engines});
    // Session and folder are set before the first pass, which stays outside the loop so that
    // creating 2,000 engines does not enter the samples.
    rt.block_on(state.set_auth(session));
    rt.block_on(state.set_folder(home / "Vellumtide"));
    rt.block_on(reconcile_projects(state));  // starts everything

    std::vector<double> pass_ms, inner_us, allocs, listing_ms, client_ms;
    // Overwritten by each pass, so the printed value is the last pass's, not a median.
    std::size_t sections = 0;
    for (int i = 0; i < kPasses; ++i) {
      PassStats stats;
      const std::uint64_t before = allocations.load();
      const auto start = std::chrono::steady_clock::now();
      rt.block_on(reconcile_projects_inner(state, &stats));
      const auto spent = std::chrono::steady_clock::now() - start;
      // The argument is evaluated before push_back can grow the vector, so the benchmark's own
      // bookkeeping stays out of the difference.
      allocs.push_back(static_cast<double>(allocations.load() - before));
      pass_ms.push_back(std::chrono::duration<double, std::milli>(spent).count());
      inner_us.push_back(std::chrono::duration<double, std::micro>(stats.inner_held).count());
      sections = stats.inner_sections;

      // The pass builds its client afresh, as this does: a new TLS context
      // and connection pool each time.
      const auto client_start = std::chrono::steady_clock::now();
      convex_client::ConvexHttpClient client = convex_client::client_for(auth::current_store(), session);
      client_ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - client_start).count());
      // Restarted after the client is built, so construction is not counted twice; the requests
      // still go through that new client's fresh pool.
      const auto listing_start = std::chrono::steady_clock::now();
      rt.block_on(client.list_my_workspaces());
      rt.block_on(client.list_accessible_projects());
      listing_ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - listing_start).count());
    }
    // The state is a parameter, not a capture, so the coroutine frame holds the reference itself.
    // The count is read under the state lock.
    const std::size_t engines = rt.block_on([](AppState& state) -> asio::awaitable<std::size_t> {
      auto inner = co_await state.inner.lock();
      co_return inner->engines.size();
    }(state));
    // A different count means the passes did not run over the intended load. The figures are still
    // printed and the engines stopped, but the exit code becomes 1.
    if (engines != kProjects) {
      std::fprintf(stderr, "expected %d engines, found %zu\n", kProjects, engines);
      code = 1;
    }
    std::printf("%s\n", fmt::format(R"({{"projects": {}, "workspaces": {}, "passes": {}, "pass_ms_median": {:.2f}, )"
                                    R"("listings_ms_median": {:.2f}, "client_build_ms_median": {:.2f}, "allocations_per_pass_median": {:.0f}, )"
                                    R"("inner_held_us_per_pass_median": {:.1f}, "inner_sections_per_pass": {}}})",
                                    kProjects, kWorkspaces, kPasses, median(pass_ms), median(listing_ms), median(client_ms),
                                    median(allocs), median(inner_us), sections)
                            .c_str());
    // Needs the runtime to drive it, so it must run before the block ends.
    rt.block_on(state.stop_all());
  }
  // The error_code overload keeps a failed clean-up from throwing and replacing the exit code.
  std::error_code ec;
  fs::remove_all(home, ec);
  return code;
}
