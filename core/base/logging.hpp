#pragma once
// Logging set-up. All loggers share one set of sinks; the level filter comes
// from VELLUMTIDE_LOG in spdlog's level-list syntax ("debug",
// "info,sync=debug"), default info. An unparsable entry is ignored.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <spdlog/common.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/sink.h>

#include "core/base/clock.hpp"

namespace vellumtide::logging {

inline constexpr const char* kLevelVariable = "VELLUMTIDE_LOG";

struct Options {
  bool console = true;  // standard output
  // The console lines go to standard error instead: a command whose
  // standard output is one JSON document keeps it to that.
  bool console_to_stderr = false;
  // Colours the level on standard output when it is a terminal.
  bool console_colours = false;
  // With `console_colours`: colours even when standard output is a pipe
  // (the desktop app's choice; it turns them off for NO_COLOR itself).
  bool console_colours_always = false;
  // Each line names its logger ("target") before the message.
  bool targets = false;
  // Called around every console line, under the sink's lock: a terminal's
  // status line is taken down before a line and drawn again after it, so a
  // line never lands on it.
  std::function<void()> before_console_line;
  std::function<void()> after_console_line;
  // A daily-rotated file ("daemon.log" -> "daemon_2026-12-16.log").
  std::optional<std::filesystem::path> daily_file;
  // A further sink made by the caller (the desktop app's UtcDailyFileSink);
  // it gets the line format, never colours.
  spdlog::sink_ptr file_sink;
  // Overrides the environment variable (tests).
  std::optional<std::string> levels;
};

// Replaces the sinks of every logger and applies the level filter. Call once
// at start-up; later calls replace the previous set-up.
void init(const Options& options);

// Applies a level list to all loggers, present and future.
void apply_levels(const std::string& levels);

// Whether every comma-separated entry of a level list is "level" or
// "name=level" with a known level name.
bool is_valid_level_list(std::string_view levels);

// The desktop app's log file: one file per UTC day, "<prefix>.YYYY-MM-DD"
// in `folder`, the day taken from the line's own time stamp, so the first
// line after UTC midnight starts the next file. Lines go through a bounded
// queue to a writer thread of the sink's own: the caller never waits on the
// disk, and a line that finds the queue full is dropped and counted (spdlog's
// async sink would either block or drop the oldest line instead).
// Thread-safe; the writer drains what is queued before the sink goes.
class UtcDailyFileSink final : public spdlog::sinks::sink {
 public:
  struct Options {
    std::filesystem::path folder;
    std::string prefix = "daemon.log";
    std::size_t capacity = 128'000;  // lines
    const Clock* clock = &system_clock();
    // How long an error line waits for the writer to take it: a panic's
    // report is logged just before the process ends, and the file is the
    // only place a desktop app's report can be read afterwards.
    std::chrono::milliseconds error_wait{500};
  };

  // Opens today's file (an error when it cannot) and starts the writer
  // (std::system_error when the thread cannot start).
  explicit UtcDailyFileSink(Options options);
  ~UtcDailyFileSink() override;
  UtcDailyFileSink(const UtcDailyFileSink&) = delete;
  UtcDailyFileSink& operator=(const UtcDailyFileSink&) = delete;

  void log(const spdlog::details::log_msg& msg) override;
  // Wakes the writer; does not wait for the disk.
  void flush() override;
  void set_pattern(const std::string& pattern) override;
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

  // Waits until every line queued before the call is written, at most
  // `limit`; true when it was.
  bool drain(std::chrono::milliseconds limit);
  std::uint64_t dropped() const;
  std::size_t queued() const;
  // "daemon.log.2026-12-16" for a time stamp.
  static std::string file_name(std::string_view prefix, Clock::WallTime time);
  // Holds the writer before its next line, as a stalled disk would (tests).
  void pause_writer(bool paused);

 private:
  struct Impl;  // the queue, the writer thread and its file
  std::unique_ptr<Impl> impl_;
};

// Writes what the desktop app's file sink holds before the process ends
// (an orderly exit, a panic), at most `limit`; nothing without one.
void drain_file_sink(std::chrono::milliseconds limit);

// spdlog's logger whose `trace` ... `critical` check the level where they are
// called and format in one function compiled once: spdlog's own instantiate
// its formatting and error handling for every list of argument types in
// every file that logs. The format string is still checked at compile time;
// lines and errors are spdlog's.
class Logger final : public spdlog::logger {
 public:
  using spdlog::logger::logger;

  template <class... Args>
  void trace(fmt::format_string<Args...> format, Args&&... args) {
    log_checked(spdlog::level::trace, format, args...);
  }
  template <class... Args>
  void debug(fmt::format_string<Args...> format, Args&&... args) {
    log_checked(spdlog::level::debug, format, args...);
  }
  template <class... Args>
  void info(fmt::format_string<Args...> format, Args&&... args) {
    log_checked(spdlog::level::info, format, args...);
  }
  template <class... Args>
  void warn(fmt::format_string<Args...> format, Args&&... args) {
    log_checked(spdlog::level::warn, format, args...);
  }
  template <class... Args>
  void error(fmt::format_string<Args...> format, Args&&... args) {
    log_checked(spdlog::level::err, format, args...);
  }
  template <class... Args>
  void critical(fmt::format_string<Args...> format, Args&&... args) {
    log_checked(spdlog::level::critical, format, args...);
  }

 private:
  template <class... Args>
  void log_checked(spdlog::level::level_enum level, fmt::string_view format, const Args&... args) {
    if (should_log(level) || should_backtrace())
      log_formatted(level, format, fmt::make_format_args(args...));
  }
  void log_formatted(spdlog::level::level_enum level, fmt::string_view format, fmt::format_args args);
};

// The shared default logger, and named loggers that use the same sinks
// (their names are what "name=level" filters on).
std::shared_ptr<Logger> get(std::string_view name = {});

// A sink that keeps every line it receives, for asserting log texts.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  struct Line {
    spdlog::level::level_enum level;
    std::string logger;
    std::string message;
    std::size_t thread = 0;  // the system's id of the thread that logged it
  };
  std::vector<Line> lines();
  std::vector<std::string> messages();
  void clear();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  std::vector<Line> lines_;  // guarded by base_sink's mutex
};

// Routes all loggers to a fresh CaptureSink (and nothing else) at trace
// level for the object's lifetime; restores the previous sinks and levels
// afterwards.
class ScopedCapture {
 public:
  explicit ScopedCapture(spdlog::level::level_enum level = spdlog::level::trace);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  CaptureSink& sink() { return *sink_; }
  std::vector<std::string> messages() { return sink_->messages(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
  std::vector<spdlog::sink_ptr> previous_;
  spdlog::level::level_enum previous_level_;
  std::vector<std::pair<std::shared_ptr<spdlog::logger>, spdlog::level::level_enum>> previous_levels_;
};

}  // namespace vellumtide::logging
