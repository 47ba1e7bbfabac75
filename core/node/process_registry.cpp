/*
 * Starts each command in its own process group, lists that group while the run lasts, and can
 * signal every listed group at shutdown. A run spawns the child, registers its group, waits, and
 * unlists it when the guard is destroyed as the coroutine ends. The three runners are layers: the
 * unbounded one calls the throwing one, which calls the one that keeps partial output. The
 * shutdown flag and the locked map are shared between runs and shutdown, and the order in which
 * each side touches them keeps a late group from being missed.
 */
#include "core/node/process_registry.hpp"

#include <signal.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/base/logging.hpp"
#include "core/runtime/sleep.hpp"

namespace vellumtide::process_registry {

namespace asio = boost::asio;

namespace {

std::shared_ptr<logging::Logger> log() { return logging::get("process_registry"); }

// "ESRCH: No such process" style, as the warning names the error.
std::string describe_errno(int error) {
  // The lookup gives null for an error number it does not know, hence the "E?" fallback.
  const char* name = ::strerrorname_np(error);
  return fmt::format("{}: {}", name != nullptr ? name : "E?", std::strerror(error));
}

void signal_groups(const std::vector<pid_t>& groups, int sig, const char* sig_name) {
  for (pid_t pgid : groups) {
    // killpg(0) signals the caller's own group, and group 1 is init's: a
    // bad entry must not end the program or the session.
    if (pgid <= 1) {
      log()->warn("process_registry: not sending {} to process group {}: not a build's group", sig_name, pgid);
      continue;
    }
    // ESRCH means the group ended between the copy of the list and this call, so it is not worth a
    // warning.
    if (::killpg(pgid, sig) != 0 && errno != ESRCH)
      log()->warn("process_registry: killpg({}, {}) failed: {}", pgid, sig_name, describe_errno(errno));
  }
}

}  // namespace

RegistrationGuard::~RegistrationGuard() {
  if (!registry_)
    return;  // moved from
  // Erasing by id, not by group number, leaves another entry with the same number alone.
  auto state = locks::lock_recover(registry_->state_);
  state->groups.erase(id_);
}

RegistryHandle BuildProcessRegistry::create() { return std::make_shared<BuildProcessRegistry>(); }

RegistrationGuard BuildProcessRegistry::register_group(const RegistryHandle& registry, pid_t pgid) {
  std::uint64_t id = 0;
  {
    // The entry goes in before the flag is read, while shutdown sets the flag before it copies the
    // list. So a group is in that copy, or sees the flag here, or both, in which case it gets
    // SIGTERM twice.
    auto state = locks::lock_recover(registry->state_);
    id = state->next_id++;
    state->groups[id] = pgid;
  }
  // A group started after the shutdown began was not in its list: it ends
  // now, as the listed ones did.
  if (registry->is_shutting_down())
    signal_groups({pgid}, SIGTERM, "SIGTERM");
  return RegistrationGuard(registry, id);
}

// Returns a copy in no particular order, so callers signal and sleep without holding the lock.
std::vector<pid_t> BuildProcessRegistry::groups() const {
  auto state = locks::lock_recover(state_);
  std::vector<pid_t> out;
  out.reserve(state->groups.size());
  for (const auto& [id, pgid] : state->groups)
    out.push_back(pgid);
  return out;
}

asio::awaitable<void> BuildProcessRegistry::shutdown_all(RegistryHandle registry, std::chrono::milliseconds grace) {
  registry->shutting_down_.store(true);
  std::vector<pid_t> groups = registry->groups();
  if (groups.empty())
    co_return;
  log()->debug("process_registry: SIGTERM to {} build group(s)", groups.size());
  signal_groups(groups, SIGTERM, "SIGTERM");

  // Runners of groups that ended on SIGTERM drop their entries; a stop waits
  // only as long as the slowest of them.
  constexpr std::chrono::milliseconds kLook{20};
  // The last sleep is cut to what is left: a grace of 50 ms sleeps 20, 20 and 10. A grace of zero
  // goes straight on to SIGKILL.
  for (auto waited = std::chrono::milliseconds(0); waited < grace && !registry->groups().empty(); waited += kLook)
    co_await runtime::sleep_for(std::min(kLook, grace - waited));
  // Read afresh, so groups registered during the grace are included.
  std::vector<pid_t> remaining = registry->groups();
  if (remaining.empty())
    co_return;
  log()->debug("process_registry: SIGKILL to {} remaining build group(s) after {}s grace", remaining.size(),
               std::chrono::duration_cast<std::chrono::seconds>(grace).count());
  signal_groups(remaining, SIGKILL, "SIGKILL");
}

asio::awaitable<GroupedRun> output_grouped_keeping_partial(platform::Command command,
                                                           std::optional<std::chrono::steady_clock::duration> timeout,
                                                           RegistryHandle registry, RunnerOptions options) {
  command.stdout_mode = platform::Stdio::Pipe;
  command.stderr_mode = platform::Stdio::Pipe;
  auto child = platform::AsyncChild::spawn(co_await asio::this_coro::executor, command,
                                           platform::SpawnOptions{.new_process_group = true}, options.capture);
  // The child leads its new group, so its pid is also the group's id.
  const pid_t pgid = child.pid();
  std::optional<RegistrationGuard> registration;
  if (registry)
    registration.emplace(BuildProcessRegistry::register_group(registry, pgid));

  // An empty result means the time-out passed; without a timeout the wait has no limit.
  std::optional<platform::Output> output = co_await child.wait_with_output(timeout);
  if (!output)
    co_return GroupedRun{child.take_partial_output(), true, pgid};
  co_return GroupedRun{std::move(*output), false, pgid};
}

asio::awaitable<platform::Output> output_grouped_with_timeout(
    platform::Command command, std::optional<std::chrono::steady_clock::duration> timeout, RegistryHandle registry,
    RunnerOptions options) {
  GroupedRun run = co_await output_grouped_keeping_partial(std::move(command), timeout, std::move(registry), options);
  // Only a run with a timeout can get here, so dereferencing it below is valid. The partial output
  // is dropped with the throw.
  if (run.timed_out) {
    throw platform::ProcessError(platform::ProcessError::Kind::TimedOut, ETIMEDOUT,
                                 fmt::format("process group {} did not exit within {}", run.pgid,
                                             platform::format_seconds(*timeout)));
  }
  co_return std::move(run.output);
}

asio::awaitable<platform::Output> output_grouped(platform::Command command, RegistryHandle registry,
                                                 RunnerOptions options) {
  platform::Output output =
      co_await output_grouped_with_timeout(std::move(command), std::nullopt, std::move(registry), options);
  co_return output;
}

}  // namespace vellumtide::process_registry
