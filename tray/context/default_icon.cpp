#include "tray/context/default_icon.hpp"

#include <array>

namespace vellumtide::tray {
namespace {

constexpr int kSize = static_cast<int>(kDefaultIconSize);
constexpr int kMargin = 2;
constexpr int kRadius = 6;

// Inside the square from kMargin to kSize - kMargin with rounded corners,
// tested at the pixel's centre (coordinates doubled to stay in integers).
constexpr bool inside(int x, int y) {
  const int lo = 2 * kMargin, hi = 2 * (kSize - kMargin), r = 2 * kRadius;
  const int px = 2 * x + 1, py = 2 * y + 1;
  if (px < lo || px >= hi || py < lo || py >= hi)
    return false;
  const int cx = px < lo + r ? lo + r : px > hi - r ? hi - r : px;
  const int cy = py < lo + r ? lo + r : py > hi - r ? hi - r : py;
  return (px - cx) * (px - cx) + (py - cy) * (py - cy) <= r * r;
}

constexpr std::array<std::uint8_t, kSize * kSize * 4> make_icon() {
  std::array<std::uint8_t, kSize * kSize * 4> pixels{};
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      if (!inside(x, y))
        continue;  // transparent black
      const int i = (y * kSize + x) * 4;
      pixels[i] = 0x00;  // the accent, #002fa7
      pixels[i + 1] = 0x2f;
      pixels[i + 2] = 0xa7;
      pixels[i + 3] = 0xff;
    }
  }
  return pixels;
}

constexpr auto kPixels = make_icon();

}  // namespace

std::span<const std::uint8_t> default_icon_pixels() { return kPixels; }

}  // namespace vellumtide::tray
