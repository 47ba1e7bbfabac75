#pragma once
// The wait on a live design system's build: polls the design system's
// `lastBuild` on the backend until an attempt ends, and, when no build shows
// up, the desktop app's status record to tell a missing daemon from one that
// is still starting. Builds run elsewhere (a `sync` or the desktop app); this
// only watches. Used by one task.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cli/waits/run_poll.hpp"
#include "core/backend/convex_records.hpp"
#include "core/base/clock.hpp"
#include "core/state/daemon_status.hpp"

namespace vellumtide::convex_client {
class ConvexHttpClient;
}

namespace vellumtide::cli::wait {

using convex_client::DesignSystemMetaSlim;
using convex_client::LastBuild;

// What the wait reads, so tests can script it.
struct LiveWaitSources {
  // The design system's meta record; none when it does not exist.
  std::function<boost::asio::awaitable<std::optional<DesignSystemMetaSlim>>()> fetch_meta;
  // The desktop app's status record; none when missing or unreadable.
  std::function<std::optional<daemon_status::DaemonStatus>()> read_daemon;
  // Whether a null signal reaches the process (any failure, EPERM included,
  // counts as gone).
  std::function<bool(std::uint32_t pid)> process_alive;
};

struct LiveWaitEvent {
  enum class Kind { Waiting, Phase, Ok, Failed, ForeignPublish, DaemonState };
  Kind kind;
  std::string text;                // the phase, or the daemon's state
  std::optional<LastBuild> build;  // Ok, Failed
};

struct LiveBuildOutcome {
  enum class Kind { Ok, Failed, ForeignPublish, Timeout, NoDaemon, NotFound };
  Kind kind;
  std::optional<LastBuild> build;  // Ok, Failed
  std::optional<double> published_at;          // ForeignPublish
  std::optional<std::string> publisher_kind;   // ForeignPublish
  std::uint64_t elapsed_secs = 0;              // Timeout, NoDaemon
};

struct LiveWaitOptions {
  std::chrono::seconds first_signal{60};
  // None: no limit.
  std::optional<std::chrono::seconds> overall{std::chrono::seconds{900}};
  // Only an attempt that did not exist at the first poll counts, and a
  // missing daemon ends the wait.
  bool require_new_attempt = true;
  // A status record older than this is a dead daemon's.
  std::chrono::milliseconds stale_after{30'000};
};

// Polls until an outcome; a failed backend read is thrown. `status`, when
// set, keeps the watched phase on a status line between reads.
boost::asio::awaitable<LiveBuildOutcome> wait_for_live_build(const LiveWaitSources& sources, const Clock& clock,
                                                             const LiveWaitOptions& options,
                                                             const std::function<void(const LiveWaitEvent&)>& progress,
                                                             StatusLine::Output status, RunPoll::Sleeper sleeper);

// The progress line of an event (with its line break).
std::string progress_line(const LiveWaitEvent& event);

// How an outcome is reported: the text for each stream and the exit code.
struct LiveWaitReport {
  std::string out;
  std::string err;
  int code = 0;
};
LiveWaitReport report_live_outcome(const LiveBuildOutcome& outcome, const std::string& workspace_id,
                                   const std::string& slug, bool json, bool progress_shown);

// The one-line JSON of an ok or failed outcome.
std::string terminal_json(const std::string& workspace_id, const std::string& slug, const LastBuild& build,
                          std::string_view outcome);

// The wait of `live register --wait`, `live build --wait` and `live status
// --wait`: progress on standard error when shown (no `--json`, standard input
// a terminal, with a status line when standard error is one too), then the
// outcome reported and the process ended with its code (ExitRequest), or 130
// at Ctrl-C. Only a failed backend read returns, thrown.
boost::asio::awaitable<void> run_live_status_wait(const convex_client::ConvexHttpClient& client,
                                                  std::string workspace_id, std::string slug,
                                                  BuildWaitLimits limits, bool require_new_attempt, bool json);

}  // namespace vellumtide::cli::wait
