#include "core/base/logging.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <thread>
#include <memory>
#include <utility>

#include <spdlog/cfg/helpers.h>
#include <spdlog/details/registry.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/daily_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "core/base/error.hpp"
#include "core/base/shown.hpp"

namespace vellumtide::logging {
namespace {

constexpr const char* kDefaultName = "vellumtide";

// "2026-12-16T07:23:13.123Z info message": UTC, so lines from the two
// programs and from different machines sort together. With targets, the
// logger's name goes before the message ("info vellumtide: message"); a
// colour sink colours the level.
bool show_targets = false;  // guarded by setup_mutex

// The message with its controls spelled out: log lines quote names, paths and
// replies from outside, and one of them must neither forge a second line nor
// drive the terminal the log is shown on.
class EscapedMessage final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string safe = text::shown(std::string_view(msg.payload.data(), msg.payload.size()), msg.payload.size());
    dest.append(safe.data(), safe.data() + safe.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<EscapedMessage>(); }
};

std::unique_ptr<spdlog::formatter> line_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  formatter->add_flag<EscapedMessage>('*').set_pattern(show_targets ? "%Y-%m-%dT%H:%M:%S.%eZ %^%l%$ %n: %*"
                                                                    : "%Y-%m-%dT%H:%M:%S.%eZ %^%l%$ %*");
  return formatter;
}

std::mutex setup_mutex;

// A console sink with a call before and after each line (Options).
class GuardedSink final : public spdlog::sinks::sink {
 public:
  GuardedSink(spdlog::sink_ptr inner, std::function<void()> before, std::function<void()> after)
      : inner_(std::move(inner)), before_(std::move(before)), after_(std::move(after)) {}
  void log(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(mutex_);
    if (before_)
      before_();
    inner_->log(msg);
    inner_->flush();
    if (after_)
      after_();
  }
  void flush() override { inner_->flush(); }
  void set_pattern(const std::string& pattern) override { inner_->set_pattern(pattern); }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    inner_->set_formatter(std::move(formatter));
  }

 private:
  std::mutex mutex_;
  spdlog::sink_ptr inner_;
  std::function<void()> before_;
  std::function<void()> after_;
};

// The pattern belongs to the sink (a logger's formatter only reaches the
// sinks it has then), so every sink gets it when it is made.
template <class Sink, class... Args>
spdlog::sink_ptr make_sink(Args&&... args) {
  auto sink = std::make_shared<Sink>(std::forward<Args>(args)...);
  sink->set_formatter(line_formatter());
  return sink;
}

// Every logger has this one sink, for the life of the process, and never
// another: a logger's own sink list is read without a lock by whichever
// thread logs, so set-up and test captures change what this sink hands on
// to, under its lock, instead.
std::shared_ptr<spdlog::sinks::dist_sink_mt>& distributor() {
  static auto* sink = new std::shared_ptr<spdlog::sinks::dist_sink_mt>(std::make_shared<spdlog::sinks::dist_sink_mt>(
      std::vector<spdlog::sink_ptr>{make_sink<spdlog::sinks::stdout_sink_mt>()}));
  return *sink;
}

// The sinks lines go to now; guarded by setup_mutex.
std::vector<spdlog::sink_ptr>& current_sinks() {
  static auto* sinks = new std::vector<spdlog::sink_ptr>(distributor()->sinks());
  return *sinks;
}

void set_sinks_everywhere(const std::vector<spdlog::sink_ptr>& sinks) {
  current_sinks() = sinks;
  distributor()->set_sinks(sinks);
}

std::shared_ptr<Logger> make_logger(const std::string& name) {
  auto logger = std::make_shared<Logger>(name, distributor());
  // The registry hands every logger it initialises (and so the shared sinks)
  // its own formatter: make that ours.
  static bool pattern_set = false;
  if (!pattern_set)
    spdlog::details::registry::instance().set_formatter(line_formatter());
  pattern_set = true;
  // Picks up the level the filter set for this name, or the global one.
  spdlog::details::registry::instance().initialize_logger(logger);
  return logger;
}

// Ours by name, as spdlog's registry hands back its own logger type;
// guarded by setup_mutex.
std::map<std::string, std::shared_ptr<Logger>, std::less<>>& loggers() {
  static auto* made = new std::map<std::string, std::shared_ptr<Logger>, std::less<>>();
  return *made;
}

std::shared_ptr<Logger> logger_locked(std::string_view name) {
  if (auto existing = loggers().find(name); existing != loggers().end())
    return existing->second;
  auto logger = make_logger(std::string(name));
  loggers().emplace(name, logger);
  if (name == kDefaultName)
    spdlog::set_default_logger(logger);
  return logger;
}

std::shared_ptr<Logger> default_logger_locked() { return logger_locked(kDefaultName); }

// The desktop app's file sink, for `drain_file_sink`; guarded by setup_mutex.
std::shared_ptr<UtcDailyFileSink>& installed_file_sink() {
  static auto* sink = new std::shared_ptr<UtcDailyFileSink>();
  return *sink;
}

// Lines still queued at an orderly exit reach the file: the sinks are never
// destroyed (see distributor), so nothing else would write them.
void drain_at_exit() { drain_file_sink(std::chrono::milliseconds(1'000)); }

}  // namespace

void apply_levels(const std::string& levels) {
  spdlog::set_level(spdlog::level::info);
  spdlog::cfg::helpers::load_levels(levels);
}

bool is_valid_level_list(std::string_view levels) {
  static constexpr std::string_view kNames[] = {"trace", "debug", "info",     "warn", "warning",
                                                "err",   "error", "critical", "off"};
  auto known = [](std::string_view name) {
    return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
  };
  if (levels.empty())
    return false;
  for (std::size_t start = 0; start <= levels.size();) {
    std::size_t end = std::min(levels.find(',', start), levels.size());
    std::string_view entry = levels.substr(start, end - start);
    std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos ? !known(entry) : (equals == 0 || !known(entry.substr(equals + 1))))
      return false;
    start = end + 1;
  }
  return true;
}

void init(const Options& options) {
  std::lock_guard lock(setup_mutex);
  show_targets = options.targets;
  std::vector<spdlog::sink_ptr> sinks;
  const spdlog::color_mode colours =
      options.console_colours_always ? spdlog::color_mode::always : spdlog::color_mode::automatic;
  if (options.console && options.console_to_stderr && options.console_colours)
    sinks.push_back(make_sink<spdlog::sinks::stderr_color_sink_mt>(colours));
  else if (options.console && options.console_to_stderr)
    sinks.push_back(make_sink<spdlog::sinks::stderr_sink_mt>());
  else if (options.console && options.console_colours)
    sinks.push_back(make_sink<spdlog::sinks::stdout_color_sink_mt>(colours));
  else if (options.console)
    sinks.push_back(make_sink<spdlog::sinks::stdout_sink_mt>());
  if (options.console && (options.before_console_line || options.after_console_line))
    sinks.back() = std::make_shared<GuardedSink>(sinks.back(), options.before_console_line, options.after_console_line);
  if (options.daily_file) {
    std::filesystem::create_directories(options.daily_file->parent_path());
    sinks.push_back(make_sink<spdlog::sinks::daily_file_sink_mt>(options.daily_file->string(), 0, 0));
  }
  if (options.file_sink) {
    options.file_sink->set_formatter(line_formatter());
    sinks.push_back(options.file_sink);
    if (auto file = std::dynamic_pointer_cast<UtcDailyFileSink>(options.file_sink)) {
      static const bool registered = std::atexit(drain_at_exit) == 0;
      (void)registered;
      installed_file_sink() = std::move(file);
    }
  }
  set_sinks_everywhere(sinks);
  default_logger_locked();
  spdlog::details::registry::instance().set_formatter(line_formatter());

  std::string levels;
  if (options.levels)
    levels = *options.levels;
  else if (const char* env = std::getenv(kLevelVariable))
    levels = env;
  apply_levels(levels);
  spdlog::flush_on(spdlog::level::warn);
}

// ---- UtcDailyFileSink ----

struct UtcDailyFileSink::Impl {
  struct Line {
    std::string day;  // "2026-12-16"
    std::string text;
  };

  explicit Impl(Options o) : options(std::move(o)) {}

  const Options options;
  std::mutex format_mutex;
  std::unique_ptr<spdlog::formatter> formatter;  // guarded by format_mutex

  mutable std::mutex queue_mutex;
  std::condition_variable wake_writer;
  std::condition_variable progressed;
  std::deque<Line> queue;          // guarded by queue_mutex
  std::uint64_t enqueued = 0;      // lines ever queued; guarded
  std::uint64_t done = 0;          // lines the writer finished with; guarded
  std::uint64_t dropped = 0;       // guarded
  bool paused = false;             // guarded
  bool stopping = false;           // guarded

  // The writer thread's own: the open file and its day.
  std::FILE* file = nullptr;
  std::string file_day;
  std::thread writer;

  static std::string day_of(Clock::WallTime time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  }

  std::filesystem::path path_of(const std::string& day) const {
    return options.folder / fmt::format("{}.{}", options.prefix, day);
  }

  // Appends, close-on-exec: the app's children must not hold its log.
  std::FILE* open_day(const std::string& day) const { return std::fopen(path_of(day).c_str(), "ae"); }

  void switch_to(const std::string& day) {
    if (file != nullptr && day == file_day)
      return;
    if (file != nullptr)
      std::fclose(file);
    file = open_day(day);  // none: the day's lines are lost, the next day tries again
    file_day = day;
  }

  void write_batch(std::deque<Line>& batch) {
    for (const Line& line : batch) {
      switch_to(line.day);
      if (file != nullptr)
        std::fwrite(line.text.data(), 1, line.text.size(), file);
    }
    if (file != nullptr)
      std::fflush(file);
  }

  void run() {
    std::unique_lock lock(queue_mutex);
    for (;;) {
      wake_writer.wait(lock, [&] { return stopping || (!paused && !queue.empty()); });
      if (queue.empty() && stopping)
        break;
      if (paused)
        continue;  // stopping while paused: resumed below by the destructor
      std::deque<Line> batch;
      batch.swap(queue);
      lock.unlock();
      write_batch(batch);
      lock.lock();
      done += batch.size();
      progressed.notify_all();
    }
    if (file != nullptr)
      std::fclose(file);
    file = nullptr;
  }
};

UtcDailyFileSink::UtcDailyFileSink(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->formatter = line_formatter();
  const std::string today = Impl::day_of(impl_->options.clock->now());
  impl_->file = impl_->open_day(today);
  if (impl_->file == nullptr)
    throw Error(fmt::format("opening {}: {}", impl_->path_of(today).string(), std::strerror(errno)));
  impl_->file_day = today;
  impl_->writer = std::thread([impl = impl_.get()] { impl->run(); });
}

UtcDailyFileSink::~UtcDailyFileSink() {
  {
    std::lock_guard lock(impl_->queue_mutex);
    impl_->stopping = true;
    impl_->paused = false;
  }
  impl_->wake_writer.notify_all();
  impl_->writer.join();
}

void UtcDailyFileSink::log(const spdlog::details::log_msg& msg) {
  // The line's time is the sink's clock, so its stamp and its file agree.
  spdlog::details::log_msg stamped = msg;
  stamped.time = impl_->options.clock->now();
  Impl::Line line{Impl::day_of(stamped.time), {}};
  {
    spdlog::memory_buf_t formatted;
    std::lock_guard lock(impl_->format_mutex);
    impl_->formatter->format(stamped, formatted);
    line.text.assign(formatted.data(), formatted.size());
  }
  std::unique_lock lock(impl_->queue_mutex);
  if (impl_->queue.size() >= impl_->options.capacity) {
    ++impl_->dropped;
    return;
  }
  impl_->queue.push_back(std::move(line));
  const std::uint64_t mine = ++impl_->enqueued;
  impl_->wake_writer.notify_one();
  if (msg.level >= spdlog::level::err && impl_->options.error_wait.count() > 0)
    impl_->progressed.wait_for(lock, impl_->options.error_wait, [&] { return impl_->done >= mine; });
}

void UtcDailyFileSink::flush() { impl_->wake_writer.notify_one(); }

void UtcDailyFileSink::set_pattern(const std::string& pattern) {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(pattern, spdlog::pattern_time_type::utc);
  set_formatter(std::move(formatter));
}

void UtcDailyFileSink::set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
  std::lock_guard lock(impl_->format_mutex);
  impl_->formatter = std::move(formatter);
}

bool UtcDailyFileSink::drain(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->queue_mutex);
  const std::uint64_t target = impl_->enqueued;
  impl_->wake_writer.notify_one();
  return impl_->progressed.wait_for(lock, limit, [&] { return impl_->done >= target; });
}

std::uint64_t UtcDailyFileSink::dropped() const {
  std::lock_guard lock(impl_->queue_mutex);
  return impl_->dropped;
}

std::size_t UtcDailyFileSink::queued() const {
  std::lock_guard lock(impl_->queue_mutex);
  return impl_->queue.size();
}

std::string UtcDailyFileSink::file_name(std::string_view prefix, Clock::WallTime time) {
  return fmt::format("{}.{}", prefix, Impl::day_of(time));
}

void UtcDailyFileSink::pause_writer(bool paused) {
  {
    std::lock_guard lock(impl_->queue_mutex);
    impl_->paused = paused;
  }
  impl_->wake_writer.notify_all();
}

void drain_file_sink(std::chrono::milliseconds limit) {
  std::shared_ptr<UtcDailyFileSink> sink;
  {
    std::lock_guard lock(setup_mutex);
    sink = installed_file_sink();
  }
  if (sink)
    sink->drain(limit);
}

std::shared_ptr<Logger> get(std::string_view name) {
  std::lock_guard lock(setup_mutex);
  return logger_locked(name.empty() ? kDefaultName : name);
}

void Logger::log_formatted(spdlog::level::level_enum level, fmt::string_view format, fmt::format_args args) {
  // What spdlog's own calls do, a failed format included.
  try {
    spdlog::memory_buf_t line;
    fmt::vformat_to(fmt::appender(line), format, args);
    log_it_(spdlog::details::log_msg(name(), level, spdlog::string_view_t(line.data(), line.size())),
            should_log(level), should_backtrace());
  } catch (const std::exception& e) {
    err_handler_(e.what());
  } catch (...) {
    err_handler_("Rethrowing unknown exception in logger");
    throw;
  }
}

std::vector<CaptureSink::Line> CaptureSink::lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> CaptureSink::messages() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(lines_.size());
  for (const auto& line : lines_)
    out.push_back(line.message);
  return out;
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

void CaptureSink::sink_it_(const spdlog::details::log_msg& msg) {
  lines_.push_back(Line{msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                        std::string(msg.payload.data(), msg.payload.size()), msg.thread_id});
}

ScopedCapture::ScopedCapture(spdlog::level::level_enum level) : sink_(std::make_shared<CaptureSink>()) {
  {
    std::lock_guard lock(setup_mutex);
    default_logger_locked();
    previous_ = current_sinks();
    set_sinks_everywhere({sink_});
    previous_level_ = spdlog::get_level();
    spdlog::apply_all([this](std::shared_ptr<spdlog::logger> logger) {
      previous_levels_.emplace_back(logger, logger->level());
    });
  }
  spdlog::set_level(level);
}

ScopedCapture::~ScopedCapture() {
  std::lock_guard lock(setup_mutex);
  set_sinks_everywhere(previous_);
  // Later tests of the same process log as before, not at the capture's level.
  spdlog::set_level(previous_level_);
  for (const auto& [logger, level] : previous_levels_)
    logger->set_level(level);
}

}  // namespace vellumtide::logging
