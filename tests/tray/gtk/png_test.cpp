// Icon pixels to PNG and back: every byte survives, alpha included, and
// malformed images or files are refused before anything large is made.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "tray/shell/png.hpp"

namespace vellumtide::tray::shell {
namespace {

IconImage pattern(std::uint32_t width, std::uint32_t height) {
  IconImage image{.rgba = {}, .width = width, .height = height};
  for (std::uint32_t i = 0; i < width * height; ++i) {
    // Alpha 0 with colour in it, and every other alpha, must come back as is.
    image.rgba.push_back(static_cast<std::uint8_t>(i * 37));
    image.rgba.push_back(static_cast<std::uint8_t>(255 - i));
    image.rgba.push_back(static_cast<std::uint8_t>(i * 11 + 3));
    image.rgba.push_back(static_cast<std::uint8_t>(i % 3 == 0 ? 0 : i * 53));
  }
  return image;
}

std::string error_of(auto&& fn) {
  try {
    fn();
    return "no error";
  } catch (const std::exception& e) {
    return format_chain(e);
  }
}

TEST(IconPng, RoundTripKeepsEveryPixel) {
  // Odd widths make GdkPixbuf pad its rows; 1024 is the largest side allowed.
  for (const auto& [width, height] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
           {1, 1}, {3, 2}, {5, 7}, {22, 22}, {1024, 2}}) {
    SCOPED_TRACE(::testing::Message() << width << "x" << height);
    const IconImage image = pattern(width, height);
    const std::string png = encode_png(image);
    ASSERT_EQ(png.substr(1, 3), "PNG");
    const IconImage back = decode_png(png);
    EXPECT_EQ(back.width, width);
    EXPECT_EQ(back.height, height);
    EXPECT_EQ(back.rgba, image.rgba);
  }
}

TEST(IconPng, AnImageWithoutAlphaDecodesOpaque) {
  GdkPixbuf* rgb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 2, 1);
  guchar* pixels = gdk_pixbuf_get_pixels(rgb);
  const guchar colours[] = {10, 20, 30, 40, 50, 60};
  std::copy(std::begin(colours), std::end(colours), pixels);
  gchar* buffer = nullptr;
  gsize size = 0;
  ASSERT_TRUE(gdk_pixbuf_save_to_buffer(rgb, &buffer, &size, "png", nullptr, nullptr));
  const std::string png(buffer, size);
  g_free(buffer);
  g_object_unref(rgb);
  EXPECT_EQ(decode_png(png).rgba, (std::vector<std::uint8_t>{10, 20, 30, 255, 40, 50, 60, 255}));
}

TEST(IconPng, MalformedImagesAndFilesAreRefused) {
  IconImage short_by_one = pattern(4, 4);
  short_by_one.rgba.pop_back();
  const struct {
    const char* name;
    IconImage image;
    std::string expected;
  } images[] = {
      {"no pixels", IconImage{}, "icon image is empty"},
      {"no height", IconImage{.rgba = {}, .width = 4, .height = 0}, "icon image is empty"},
      {"too wide", pattern(1025, 1), "icon image of 1025x1 is larger than 1024x1024"},
      {"short", short_by_one, "icon image of 4x4 needs 64 bytes, has 63"},
  };
  for (const auto& c : images) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { encode_png(c.image); }), c.expected);
  }

  const std::string png = encode_png(pattern(3, 3));
  // The header's size is read before the decoder allocates anything.
  std::string huge = png;
  huge.replace(16, 8, std::string("\x00\x00\xff\xff\x00\x00\xff\xff", 8));
  const struct {
    const char* name;
    std::string bytes;
    std::string expected;
  } files[] = {
      {"empty", "", "not a PNG image"},
      {"text", "this is not an image at all, not even close to one", "not a PNG image"},
      {"huge header", huge, "icon image of 65535x65535 is larger than 1024x1024"},
  };
  for (const auto& c : files) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { decode_png(c.bytes); }), c.expected);
  }
  // Cut short, the decoder would make up the missing rows.
  EXPECT_EQ(error_of([&] { decode_png(png.substr(0, png.size() - 20)); }), "decoding PNG: the image is cut short");
  // Whole in length but damaged inside: the decoder's own words, under ours.
  std::string damaged = png;
  damaged.replace(33, 20, std::string(20, '\x55'));
  const std::string cut = error_of([&] { decode_png(damaged); });
  EXPECT_TRUE(cut.starts_with("decoding PNG: ")) << cut;
}

}  // namespace
}  // namespace vellumtide::tray::shell
