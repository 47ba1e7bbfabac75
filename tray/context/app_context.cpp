/*
 * Presents borrowed and owned pixels through one view without copying; an owned buffer must
 * outlive that view.
 */
#include "tray/context/app_context.hpp"

namespace vellumtide::tray {

std::span<const std::uint8_t> RgbaImage::bytes() const {
  if (const auto* borrowed = std::get_if<std::span<const std::uint8_t>>(&pixels))
    return *borrowed;
  return std::get<std::vector<std::uint8_t>>(pixels);
}

}  // namespace vellumtide::tray
