/*
 * Checks a CSS engine name against a fixed table, giving its canonical id, no value for "no
 * engine", or an error listing the choices.
 */
#include "core/importer/css_engines.hpp"

#include <array>

#include "core/base/error.hpp"
#include "core/base/text.hpp"

namespace vellumtide::importer::css_engines {

namespace {

// The order shows in engine_ids and in the error text. The array size must be kept in step with
// the list.
constexpr std::array<std::string_view, 17> kEngineIds = {
    "vanilla-extract", "linaria", "pigment-css", "stylex",     "compiled",          "macaron",
    "windi-css",       "panda",   "kuma-ui",     "emotion",    "styled-components", "stitches",
    "goober",          "jss",     "theme-ui",    "fela",       "aphrodite",
};

}  // namespace

// The span views static storage, so it stays valid after the call.
std::span<const std::string_view> engine_ids() { return kEngineIds; }

std::optional<std::string> normalise_id(std::string_view name) {
  // ` Emotion ` becomes `emotion`, and `None` gives no value.
  std::string id = text::ascii_lower(text::trim(name));
  if (id.empty() || id == "none")
    return std::nullopt;
  for (std::string_view known : kEngineIds) {
    if (id == known)
      return id;
  }
  std::string supported;
  for (std::string_view known : kEngineIds)
    supported += (supported.empty() ? "" : " | ") + std::string(known);
  throw Error(fmt::format("css engine `{}` is not supported — pick one of {} | none", id, supported));
}

}  // namespace vellumtide::importer::css_engines
