#pragma once
// The embedded Node checker scripts, as the build bundled them: each is the
// exact bytes of one single-file ES module, compiled into the binary and
// written to disk by `embedded_node::ensure_embedded_bundle` when a checker
// runs. The render check's bundle is not here: only the `vellumtide`
// program carries it (render_check_script.hpp).

#include <array>
#include <string_view>

namespace vellumtide::embedded_scripts {

enum class Script { StateValidator, Validator, ValidatorLoader, BundleLoadCheck };

inline constexpr std::array kAllScripts = {Script::StateValidator, Script::Validator, Script::ValidatorLoader,
                                           Script::BundleLoadCheck};

// The script's name: its file name stem in the build and its short name in
// the temporary directory ("state-validator", "validator",
// "validator-loader", "bundle-load-check").
std::string_view script_name(Script script);

// The whole script text; static, never empty.
std::string_view embedded_script(Script script);

}  // namespace vellumtide::embedded_scripts
