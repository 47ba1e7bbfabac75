#pragma once
// The logger of the `sync` command: its session, supervisor, loop and
// reconcile pass all write under one name.

#include <memory>

#include "core/base/logging.hpp"

namespace vellumtide::cli {

inline std::shared_ptr<logging::Logger> sync_log() { return logging::get("vellumtide::sync"); }

}  // namespace vellumtide::cli
