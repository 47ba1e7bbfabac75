// the CI publish: bodies are registered here as they are built.
#include "cli/dispatch.hpp"

namespace vellumtide::cli {

void register_publish_command(Registry&) {}

}  // namespace vellumtide::cli
