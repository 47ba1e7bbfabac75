#pragma once
// Icon images as PNG: the menu-bar icon takes raw pixels, the indicator
// takes files. No GTK header here (GdkPixbuf does the work in gtk_png.cpp).

#include <cstdint>
#include <string>
#include <string_view>

#include "tray/shell/shell.hpp"

namespace vellumtide::tray::shell {

// Icons are small; anything larger is a mistake, not a picture.
inline constexpr std::uint32_t max_icon_side = 1024;

// Checks the image's shape: "icon image is empty", "icon image of {w}x{h}
// is larger than 1024x1024", "icon image of {w}x{h} needs {n} bytes, has {m}".
void check_icon_image(const IconImage& image);

// The image as PNG bytes (8-bit RGBA, alpha kept as it is).
std::string encode_png(const IconImage& image);

// PNG bytes as 8-bit RGBA; an image without alpha comes out opaque. The
// size in the header is checked before anything is decoded. Errors: "not a
// PNG image", the size errors above, "decoding PNG: the image is cut
// short", "decoding PNG" over the decoder's.
IconImage decode_png(std::string_view png);

}  // namespace vellumtide::tray::shell
