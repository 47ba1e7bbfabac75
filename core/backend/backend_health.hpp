#pragma once
// Whether the backend can be reached, for the whole process. Hundreds of
// engines poll one backend; during an outage each of their failures would
// be a warning of its own. Instead the client reports every call here, and
// one line says when the backend became unreachable and one when it came
// back; the engines log their failures meanwhile at debug level.
// Thread-safe.

#include <spdlog/common.h>

#include "core/base/clock.hpp"

namespace vellumtide::backend_health {

// Reporting starts once a host turns it on (the programs do at start-up);
// until then nothing is logged and failure_level() is warn.
void enable();

// A call could not reach the backend (connection, TLS, time-out, 502-504).
// The first one of an outage logs "backend unreachable since {time},
// retrying".
void note_unreachable(const Clock& clock = system_clock());
// A reply came. After an outage logs "backend reachable again after
// {duration}".
void note_reachable(const Clock& clock = system_clock());

bool unreachable();

// The level of an engine's line about a failed call: debug while the outage
// line speaks for it, warn otherwise.
spdlog::level::level_enum failure_level();

}  // namespace vellumtide::backend_health
