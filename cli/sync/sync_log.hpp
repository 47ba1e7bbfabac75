#pragma once
// The logger of the `sync` command: its session, supervisor, loop and
// reconcile pass all write under one name.

#include <memory>
#include <string>
#include <string_view>

#include "core/base/logging.hpp"
#include "core/base/shown.hpp"

namespace vellumtide::cli {

inline std::shared_ptr<logging::Logger> sync_log() { return logging::get("vellumtide::sync"); }

// A slug as a log line quotes it: in double quotes, escaped and cut short,
// as it may hold anything.
inline std::string shown_slug(std::string_view slug) { return text::shown_quoted(slug); }

}  // namespace vellumtide::cli
