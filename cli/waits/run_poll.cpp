/*
 * Keeps the time of a wait and shows that it is alive. `RunPoll::expired` stores one measure of
 * the time waited, and `pause` and `elapsed_secs` work from it, so a loop has to call `expired` on
 * each pass or the schedule and the displayed seconds stand still. `pause` with a `StatusLine`
 * shows the phase, sleeps and clears. The two limit functions turn a `--timeout` value into the
 * limits of a wait.
 */
#include "cli/waits/run_poll.hpp"

#include <algorithm>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "cli/output.hpp"
#include "core/base/shown.hpp"
#include "core/runtime/sleep.hpp"

namespace vellumtide::cli {
namespace asio = boost::asio;
using std::chrono::nanoseconds;
using std::chrono::seconds;

namespace {

constexpr seconds kDefaultLimit{900};
constexpr seconds kDefaultFirstSignal{60};
// What `--timeout 0` means for a build or render wait.
constexpr seconds kYear{31'536'000};
// Far below the 292 years a count of nanoseconds holds.
constexpr seconds kCentury{100LL * 365 * 24 * 3600};

// The minimum is taken while still unsigned: a value above the signed range would turn negative in
// the cast. The largest result is 3153600000 s.
seconds limit_seconds(std::uint64_t value) {
  return seconds{static_cast<seconds::rep>(std::min<std::uint64_t>(value, kCentury.count()))};
}

}  // namespace

// Whole seconds, upper bounds excluded: by default 29.9 s gives 500 ms, 30 s gives 1000 ms and 300
// s gives 2000 ms.
std::chrono::milliseconds RunPollSchedule::pause_after(nanoseconds elapsed) const {
  const auto whole = std::chrono::duration_cast<seconds>(elapsed);
  if (whole < early_until)
    return early_pause;
  if (whole < middle_until)
    return middle_pause;
  return late_pause;
}

std::optional<seconds> run_wait_limit(std::optional<std::uint64_t> timeout) {
  if (!timeout)
    return kDefaultLimit;
  if (*timeout == 0)
    return std::nullopt;
  return limit_seconds(*timeout);
}

BuildWaitLimits build_wait_limits(std::optional<std::uint64_t> timeout) {
  if (!timeout)
    return {kDefaultLimit, kDefaultFirstSignal};
  const seconds both = *timeout == 0 ? kYear : limit_seconds(*timeout);
  return {both, both};
}

RunPoll::RunPoll(const Clock& clock, std::optional<seconds> limit, RunPollSchedule schedule, Sleeper sleeper)
    : clock_(clock), schedule_(schedule), sleeper_(std::move(sleeper)), start_(clock.monotonic()) {
  if (limit)
    limit_ = std::min(*limit, kCentury);
  if (!sleeper_)
    sleeper_ = [](nanoseconds duration) { return runtime::sleep_for(duration); };
}

bool RunPoll::expired() {
  elapsed_ = std::max(clock_.monotonic() - start_, Clock::MonoTime::duration::zero());
  // Reaching the limit is enough, so a limit of zero expires at the first check.
  return limit_ && elapsed_ >= *limit_;
}

std::uint64_t RunPoll::elapsed_secs() const {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<seconds>(elapsed_).count());
}

asio::awaitable<void> RunPoll::pause() { co_await sleeper_(schedule_.pause_after(elapsed_)); }

asio::awaitable<void> RunPoll::pause(StatusLine& line, std::string phase) {
  line.show(phase, elapsed_secs());
  // A destructor, so the line is also cleared when the sleep throws on cancellation.
  struct ClearAfter {
    StatusLine& line;
    ~ClearAfter() { line.clear(); }
  } clear_after{line};
  co_await sleeper_(schedule_.pause_after(elapsed_));
}

StatusLine::Output StatusLine::standard_error() {
  if (err_is_terminal())
    return Output(Redraw(redraw_err_status));
  return Output::stamped_lines(print_err);
}

void StatusLine::show(std::string_view phase, std::uint64_t elapsed_secs) {
  if (output_.redraw) {
    static constexpr std::string_view kSpinner[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
    output_.redraw(fmt::format("{} {} ({}s)", kSpinner[frame_++ % std::size(kSpinner)], phase, elapsed_secs));
    shown_ = true;
    return;
  }
  // The first stamp is due at 30 s, so shorter waits write none. One written at 47 s sets the next
  // for (47 / 30 + 1) * 30 = 60, one at 95 s for 120.
  if (!output_.stamped || elapsed_secs < next_stamp_secs_)
    return;
  // The next stamp a whole period on from this one, however late the
  // pause made it.
  next_stamp_secs_ = (elapsed_secs / kStampedEvery + 1) * kStampedEvery;
  // The log lines' stamp, so the two read as one record.
  const auto now = std::chrono::system_clock::now();
  const auto whole = std::chrono::time_point_cast<seconds>(now);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now - whole).count();
  output_.stamped(fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z {} ({}s)\n",
                              fmt::gmtime(std::chrono::system_clock::to_time_t(whole)), millis,
                              text::terminal_safe(phase), elapsed_secs));
}

void StatusLine::clear() {
  // `shown_` is set only by the redraw branch, so `redraw` is callable here, and a second clear
  // does nothing.
  if (shown_)
    output_.redraw("");
  shown_ = false;
}

}  // namespace vellumtide::cli
