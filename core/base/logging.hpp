#pragma once
// Logging set-up. All loggers share one set of sinks; the level filter comes
// from VELLUMTIDE_LOG in spdlog's level-list syntax ("debug",
// "info,sync=debug"), default info. An unparsable entry is ignored.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>
#include <spdlog/sinks/base_sink.h>

namespace spdlog {
class logger;
}

namespace vellumtide::logging {

inline constexpr const char* kLevelVariable = "VELLUMTIDE_LOG";

struct Options {
  bool console = true;  // standard output
  // The console lines go to standard error instead: a command whose
  // standard output is one JSON document keeps it to that.
  bool console_to_stderr = false;
  // Colours the level on standard output when it is a terminal.
  bool console_colours = false;
  // Each line names its logger ("target") before the message.
  bool targets = false;
  // A daily-rotated file ("daemon.log" -> "daemon_2026-12-16.log").
  std::optional<std::filesystem::path> daily_file;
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

// The shared default logger, and named loggers that use the same sinks
// (their names are what "name=level" filters on).
std::shared_ptr<spdlog::logger> get(std::string_view name = {});

// A sink that keeps every line it receives, for asserting log texts.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  struct Line {
    spdlog::level::level_enum level;
    std::string logger;
    std::string message;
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
// level for the object's lifetime; restores the previous sinks afterwards.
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
};

}  // namespace vellumtide::logging
