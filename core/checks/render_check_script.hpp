#pragma once
// The render check's embedded script. Its bundle is the largest of the
// checkers and only the `vellumtide` program runs it, so it lives in a
// library of its own (vellumtide_render_check_script) that only that
// program links; a program calling this must link it too.

#include <cstddef>
#include <string_view>

extern "C" {
extern const char vt_script_render_check_begin[];
extern const char vt_script_render_check_end[];
}

namespace vellumtide::embedded_scripts {

inline constexpr std::string_view kRenderCheckName = "render-check";

// The whole script text; static.
inline std::string_view render_check_script() {
  return {vt_script_render_check_begin,
          static_cast<std::size_t>(vt_script_render_check_end - vt_script_render_check_begin)};
}

}  // namespace vellumtide::embedded_scripts
