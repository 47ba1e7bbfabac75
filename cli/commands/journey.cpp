// journey commands: bodies are registered here as they are built.
#include "cli/dispatch.hpp"

namespace vellumtide::cli {

void register_journey_commands(Registry&) {}

}  // namespace vellumtide::cli
