#pragma once
// The workspace engine's services as the command-line host has them in this
// build: the design-system checker, the live-source registry and live builds
// are not here yet, so each of those does nothing (logging one debug line);
// the two folder documents list the design systems and their status.

#include <memory>

#include "core/sync/workspace_services.hpp"

namespace vellumtide::host_services {

// One instance for every engine of the process.
std::shared_ptr<workspace_sync_engine::Services> workspace_services();

}  // namespace vellumtide::host_services
