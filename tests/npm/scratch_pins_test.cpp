// The toolchain pins of the scratch project, checked against the registry.
#include <gtest/gtest.h>

#include "core/importer/scratch_project.hpp"
#include "core/runtime/runtime.hpp"

namespace vellumtide::importer::bundler {
namespace {

TEST(ScratchPins, ReactWithTailwindV4Resolve) {
  LiveBundleSpec spec;
  spec.tailwind_mode = TailwindMode::V4;
  runtime::Runtime rt(1);
  EXPECT_NO_THROW(rt.block_on(verify_dependency_pins(scratch_dependencies(spec), {})));
}

}  // namespace
}  // namespace vellumtide::importer::bundler
