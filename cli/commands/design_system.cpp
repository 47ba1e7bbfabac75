// design-system commands: bodies are registered here as they are built.
#include "cli/dispatch.hpp"

namespace vellumtide::cli {

void register_design_system_commands(Registry&) {}

}  // namespace vellumtide::cli
