#pragma once
// The clock of every wait on work the backend does (runs, builds, renders):
// when the wait gives up, and how long it pauses between two reads. The
// pause grows with the time waited, so a long wait costs the backend one
// read every two seconds at most.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/base/clock.hpp"

namespace vellumtide::cli {

// Pauses between two reads, keyed by the whole seconds elapsed.
struct RunPollSchedule {
  std::chrono::milliseconds early_pause{500};
  std::chrono::seconds early_until{30};
  std::chrono::milliseconds middle_pause{1000};
  std::chrono::seconds middle_until{300};
  std::chrono::milliseconds late_pause{2000};

  std::chrono::milliseconds pause_after(std::chrono::nanoseconds elapsed) const;
};

// The limit of a run wait (imports, journeys, exports, proposals) from
// `--timeout`: 900 s without it, none for 0, else that many seconds.
std::optional<std::chrono::seconds> run_wait_limit(std::optional<std::uint64_t> timeout);

// The limits of a build or render wait from `--timeout`: without it 900 s
// overall and 60 s for the first sign of a build; N above 0 sets both to N
// seconds; 0 sets both to a year, which callers treat as a limit like any
// other.
struct BuildWaitLimits {
  std::chrono::seconds overall;
  std::chrono::seconds first_signal;
};
BuildWaitLimits build_wait_limits(std::optional<std::uint64_t> timeout);

// The line a wait keeps on a terminal while it pauses between two reads: a
// spinner, the current phase and the time waited ("⠙ building (12s)"),
// redrawn in place and cleared before anything else is written. Off a
// terminal the same progress is a plain line stamped with the UTC time
// ("2026-12-28T02:30:00.000Z building (30s)"), one per `kStampedEvery` of
// waiting, so a log of a long wait shows it alive. Without either (JSON) it
// shows nothing. Used by one task.
class StatusLine {
 public:
  // Redraws the last line of the terminal in place; empty text clears it.
  using Redraw = std::function<void(std::string_view)>;
  // Writes one whole line.
  using WriteLine = std::function<void(std::string_view)>;

  static constexpr std::uint64_t kStampedEvery = 30;

  // Where the line goes: a terminal's redraw, or stamped lines.
  struct Output {
    Output() = default;
    Output(std::nullptr_t) {}                                  // NOLINT: none
    Output(Redraw redraw) : redraw(std::move(redraw)) {}       // NOLINT: the terminal's
    static Output stamped_lines(WriteLine write) {
      Output output;
      output.stamped = std::move(write);
      return output;
    }
    Redraw redraw;
    WriteLine stamped;
  };

  // Standard error's: the redraw on a terminal, stamped lines off one.
  static Output standard_error();

  explicit StatusLine(Output output) : output_(std::move(output)) {}
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;
  ~StatusLine() { clear(); }

  void show(std::string_view phase, std::uint64_t elapsed_secs);
  void clear();

 private:
  Output output_;
  std::size_t frame_ = 0;
  bool shown_ = false;
  std::uint64_t next_stamp_secs_ = kStampedEvery;
};

// One wait's clock. A pass starts with `expired`, which measures the time
// since the start; `pause` then sleeps by the schedule for that measure.
// Used by one task.
class RunPoll {
 public:
  // Sleeps for the duration; must end early (operation_aborted) when the
  // task is cancelled. Empty: runtime::sleep_for.
  using Sleeper = std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)>;

  // Starts the wait now. Without a limit it never expires. Limits beyond a
  // century are held as a century, which the clock can still count.
  RunPoll(const Clock& clock, std::optional<std::chrono::seconds> limit, RunPollSchedule schedule = {},
          Sleeper sleeper = {});

  // Measures the time since the start (zero when the monotonic clock went
  // back) and says whether the limit has been reached; a wait that expired
  // reads nothing more.
  bool expired();
  // As measured by the last `expired`.
  std::chrono::nanoseconds elapsed() const { return elapsed_; }
  std::uint64_t elapsed_secs() const;
  // The pause the schedule gives after the last measure.
  boost::asio::awaitable<void> pause();
  // The same, with the phase and the time waited on the status line for
  // as long as it lasts (cancelled or not).
  boost::asio::awaitable<void> pause(StatusLine& line, std::string phase);

 private:
  const Clock& clock_;
  std::optional<std::chrono::nanoseconds> limit_;
  RunPollSchedule schedule_;
  Sleeper sleeper_;
  Clock::MonoTime start_;
  std::chrono::nanoseconds elapsed_{0};
};

}  // namespace vellumtide::cli
