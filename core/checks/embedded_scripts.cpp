/*
 * Gives access to checker scripts that are linked into the program as raw bytes, each bounded by a
 * begin and an end label. A lookup by Script picks the label pair and turns it into a view, so no
 * text is copied and the result stays valid for the whole run. Both lookups need a new case when
 * Script gains an enumerator.
 */
#include "core/checks/embedded_scripts.hpp"

#include <cstddef>

// Defined by the assembler file the build generates (cmake/EmbeddedScripts.cmake).
extern "C" {
extern const char vt_script_state_validator_begin[];
extern const char vt_script_state_validator_end[];
extern const char vt_script_validator_begin[];
extern const char vt_script_validator_end[];
extern const char vt_script_validator_loader_begin[];
extern const char vt_script_validator_loader_end[];
extern const char vt_script_bundle_load_check_begin[];
extern const char vt_script_bundle_load_check_end[];
}

namespace vellumtide::embedded_scripts {

namespace {

// The two labels must bound the same script: the length is the distance between their addresses,
// and no terminating zero is looked for.
std::string_view between(const char* begin, const char* end) {
  return {begin, static_cast<std::size_t>(end - begin)};
}

}  // namespace

std::string_view script_name(Script script) {
  switch (script) {
    case Script::StateValidator:
      return "state-validator";
    case Script::Validator:
      return "validator";
    case Script::ValidatorLoader:
      return "validator-loader";
    case Script::BundleLoadCheck:
      return "bundle-load-check";
  }
  return "unknown";
}

std::string_view embedded_script(Script script) {
  switch (script) {
    case Script::StateValidator:
      return between(vt_script_state_validator_begin, vt_script_state_validator_end);
    case Script::Validator:
      return between(vt_script_validator_begin, vt_script_validator_end);
    case Script::ValidatorLoader:
      return between(vt_script_validator_loader_begin, vt_script_validator_loader_end);
    case Script::BundleLoadCheck:
      return between(vt_script_bundle_load_check_begin, vt_script_bundle_load_check_end);
  }
  return {};
}

}  // namespace vellumtide::embedded_scripts
