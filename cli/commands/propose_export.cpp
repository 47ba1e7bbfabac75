// propose and export: bodies are registered here as they are built.
#include "cli/dispatch.hpp"

namespace vellumtide::cli {

void register_run_commands(Registry&) {}

}  // namespace vellumtide::cli
