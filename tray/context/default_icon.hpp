#pragma once
// The default window icon: the bundle's 32 x 32 icon as raw RGBA, an opaque
// rounded square inside a transparent margin, in the product's accent.

#include <cstdint>
#include <span>

namespace vellumtide::tray {

inline constexpr std::uint32_t kDefaultIconSize = 32;

std::span<const std::uint8_t> default_icon_pixels();

}  // namespace vellumtide::tray
