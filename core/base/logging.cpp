#include "core/base/logging.hpp"

#include <cstdlib>

#include <spdlog/cfg/helpers.h>
#include <spdlog/details/registry.h>
#include <spdlog/sinks/daily_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace vellumtide::logging {
namespace {

constexpr const char* kDefaultName = "vellumtide";

std::mutex setup_mutex;
std::vector<spdlog::sink_ptr>& shared_sinks() {
  static auto* sinks = new std::vector<spdlog::sink_ptr>{std::make_shared<spdlog::sinks::stdout_sink_mt>()};
  return *sinks;
}

void set_sinks_everywhere(const std::vector<spdlog::sink_ptr>& sinks) {
  shared_sinks() = sinks;
  spdlog::details::registry::instance().apply_all([&](const std::shared_ptr<spdlog::logger>& logger) {
    logger->sinks() = sinks;
  });
}

std::shared_ptr<spdlog::logger> make_logger(const std::string& name) {
  auto logger = std::make_shared<spdlog::logger>(name, shared_sinks().begin(), shared_sinks().end());
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%eZ %l %v", spdlog::pattern_time_type::utc);
  // Picks up the level the filter set for this name, or the global one.
  spdlog::details::registry::instance().initialize_logger(logger);
  return logger;
}

std::shared_ptr<spdlog::logger> default_logger_locked() {
  if (auto existing = spdlog::get(kDefaultName))
    return existing;
  auto logger = make_logger(kDefaultName);
  spdlog::set_default_logger(logger);
  return logger;
}

}  // namespace

void apply_levels(const std::string& levels) {
  spdlog::set_level(spdlog::level::info);
  spdlog::cfg::helpers::load_levels(levels);
}

void init(const Options& options) {
  std::lock_guard lock(setup_mutex);
  std::vector<spdlog::sink_ptr> sinks;
  if (options.console)
    sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  if (options.daily_file) {
    std::filesystem::create_directories(options.daily_file->parent_path());
    sinks.push_back(std::make_shared<spdlog::sinks::daily_file_sink_mt>(options.daily_file->string(), 0, 0));
  }
  set_sinks_everywhere(sinks);
  default_logger_locked();

  std::string levels;
  if (options.levels)
    levels = *options.levels;
  else if (const char* env = std::getenv(kLevelVariable))
    levels = env;
  apply_levels(levels);
  spdlog::flush_on(spdlog::level::warn);
}

std::shared_ptr<spdlog::logger> get(std::string_view name) {
  std::lock_guard lock(setup_mutex);
  if (name.empty() || name == kDefaultName)
    return default_logger_locked();
  if (auto existing = spdlog::get(std::string(name)))
    return existing;
  return make_logger(std::string(name));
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
                        std::string(msg.payload.data(), msg.payload.size())});
}

ScopedCapture::ScopedCapture(spdlog::level::level_enum level) : sink_(std::make_shared<CaptureSink>()) {
  {
    std::lock_guard lock(setup_mutex);
    default_logger_locked();
    previous_ = shared_sinks();
    set_sinks_everywhere({sink_});
  }
  spdlog::set_level(level);
}

ScopedCapture::~ScopedCapture() {
  std::lock_guard lock(setup_mutex);
  set_sinks_everywhere(previous_);
}

}  // namespace vellumtide::logging
