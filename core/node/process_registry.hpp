#pragma once
// The one runner for long-running Node tools (installs, the bundler, the
// workspace build): each runs as the leader of a new process group with both
// outputs captured, optionally bounded by a time-out, and listed in its
// workspace engine's BuildProcessRegistry while it runs, so the desktop app
// can end every group at exit.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/locks.hpp"
#include "core/platform/process.hpp"

namespace vellumtide::process_registry {

class BuildProcessRegistry;
using RegistryHandle = std::shared_ptr<BuildProcessRegistry>;

// Proof of one registration; dropping it removes the entry. Move-only.
class RegistrationGuard {
 public:
  RegistrationGuard(RegistryHandle registry, std::uint64_t id) : registry_(std::move(registry)), id_(id) {}
  RegistrationGuard(RegistrationGuard&&) noexcept = default;
  RegistrationGuard& operator=(RegistrationGuard&&) noexcept = default;
  ~RegistrationGuard();
  std::uint64_t id() const { return id_; }

 private:
  RegistryHandle registry_;
  std::uint64_t id_;
};

// The running build-tool process groups of one workspace engine. Shared by
// handle; safe from any thread (one mutex, held only for a map update or a
// copy of the ids).
class BuildProcessRegistry {
 public:
  static RegistryHandle create();

  static RegistrationGuard register_group(const RegistryHandle& registry, pid_t pgid);
  bool is_shutting_down() const { return shutting_down_.load(); }
  // SIGTERM to every listed group, then SIGKILL to those still listed after
  // the grace; returns as soon as none is listed. Sets the shutting-down flag
  // first, even when nothing runs; a group registered after it gets SIGTERM
  // at once.
  static boost::asio::awaitable<void> shutdown_all(RegistryHandle registry, std::chrono::milliseconds grace);

  std::vector<pid_t> groups() const;
  std::size_t size() const { return groups().size(); }

 private:
  friend class RegistrationGuard;
  struct State {
    std::uint64_t next_id = 0;
    std::unordered_map<std::uint64_t, pid_t> groups;
  };
  mutable locks::Mutex<State> state_;
  std::atomic<bool> shutting_down_{false};
};

struct RunnerOptions {
  platform::CaptureOptions capture;  // output bound and the SIGKILL grace after a time-out
};
// It has a destructor (the capture's `finished` test), so no awaitable
// function defaults it: g++ 12 destroys such a defaulted argument twice when
// the call stands inside a co_await. The overloads without it are plain
// functions that build it themselves.

// Runs the command as a group leader with both outputs piped and waits for
// its exit and the end of both outputs. A non-zero exit is an output, not an
// error. Throws the spawn's ProcessError unchanged (nothing registered), or a
// TimedOut ProcessError "process group {pgid} did not exit within {t}" after
// sending the group SIGTERM. A cancelled wait ends the group the same way.
boost::asio::awaitable<platform::Output> output_grouped_with_timeout(
    platform::Command command, std::optional<std::chrono::steady_clock::duration> timeout,
    RegistryHandle registry, RunnerOptions options);
inline boost::asio::awaitable<platform::Output> output_grouped_with_timeout(
    platform::Command command, std::optional<std::chrono::steady_clock::duration> timeout, RegistryHandle registry) {
  return output_grouped_with_timeout(std::move(command), timeout, std::move(registry), RunnerOptions{});
}

boost::asio::awaitable<platform::Output> output_grouped(platform::Command command, RegistryHandle registry,
                                                        RunnerOptions options);
inline boost::asio::awaitable<platform::Output> output_grouped(platform::Command command, RegistryHandle registry) {
  return output_grouped(std::move(command), std::move(registry), RunnerOptions{});
}

// A run whose output matters even when it was cut short: on time-out the
// group has ended (as above) and `output` holds what it printed until then.
struct GroupedRun {
  platform::Output output;  // status unset after a time-out
  bool timed_out = false;
  pid_t pgid = 0;
};
boost::asio::awaitable<GroupedRun> output_grouped_keeping_partial(
    platform::Command command, std::optional<std::chrono::steady_clock::duration> timeout,
    RegistryHandle registry, RunnerOptions options);
inline boost::asio::awaitable<GroupedRun> output_grouped_keeping_partial(
    platform::Command command, std::optional<std::chrono::steady_clock::duration> timeout, RegistryHandle registry) {
  return output_grouped_keeping_partial(std::move(command), timeout, std::move(registry), RunnerOptions{});
}

}  // namespace vellumtide::process_registry
