/*
 * Converts between PNG bytes and the tightly packed 8-bit RGBA pixels of an IconImage, using
 * GdkPixbuf. Both directions pass through check_size, which refuses empty images and sides above
 * max_icon_side. Decoding checks the file's header and ending before the loader sees any data,
 * then copies the pixels out row by row. Failures are thrown as Error.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "tray/shell/png.hpp"

namespace vellumtide::tray::shell {

namespace {

struct PixbufUnref {
  void operator()(GdkPixbuf* pixbuf) const { g_object_unref(pixbuf); }
};
using PixbufPtr = std::unique_ptr<GdkPixbuf, PixbufUnref>;

// GdkPixbufLoader must be closed before its last reference goes, also when decode_png throws
// midway.
struct LoaderUnref {
  void operator()(GdkPixbufLoader* loader) const {
    gdk_pixbuf_loader_close(loader, nullptr);  // a second close is harmless
    g_object_unref(loader);
  }
};

void check_size(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0)
    throw Error("icon image is empty");
  if (width > max_icon_side || height > max_icon_side)
    throw Error(fmt::format("icon image of {}x{} is larger than {}x{}", width, height, max_icon_side, max_icon_side));
}

// Takes ownership of the error, which may be null; the message is copied before g_clear_error
// frees it.
[[noreturn]] void throw_glib(GError* error, std::string_view context) {
  std::string message = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  throw Error(fmt::format("{}: {}", context, message));
}

// Most significant byte first: 00 00 01 00 gives 256. The caller makes sure that four bytes exist
// from `at`; the unsigned cast keeps bytes of 0x80 and above from sign-extending.
std::uint32_t read_be32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i)
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

}  // namespace

void check_icon_image(const IconImage& image) {
  check_size(image.width, image.height);
  // Widened to size_t before multiplying; a 32x32 image needs 4096 bytes.
  const std::size_t needed = std::size_t{image.width} * image.height * 4;
  if (image.rgba.size() != needed)
    throw Error(fmt::format("icon image of {}x{} needs {} bytes, has {}", image.width, image.height, needed,
                            image.rgba.size()));
}

std::string encode_png(const IconImage& image) {
  // Has to come first: GdkPixbuf takes the dimensions on faith and would read past a buffer that
  // is too short.
  check_icon_image(image);
  // The pixbuf borrows the pixels; it does not outlive this call.
  PixbufPtr pixbuf(gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                            static_cast<int>(image.width), static_cast<int>(image.height),
                                            static_cast<int>(image.width * 4), nullptr, nullptr));
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  if (!gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &size, "png", &error, nullptr))
    throw_glib(error, "encoding PNG");
  // PNG data contains zero bytes, so the length must be passed.
  std::string out(buffer, size);
  g_free(buffer);
  return out;
}

IconImage decode_png(std::string_view png) {
  // Signature, then the IHDR chunk: length, type, width, height.
  static constexpr std::string_view signature("\x89PNG\r\n\x1a\n", 8);
  // 33 bytes are the signature (8) plus a whole IHDR chunk (4 + 4 + 13 + 4), which keeps the reads
  // at 16 and 20 in bounds.
  if (png.size() < 33 || png.substr(0, 8) != signature || png.substr(12, 4) != "IHDR")
    throw Error("not a PNG image");
  // Refuses an oversized claim before the decoder allocates for it.
  check_size(read_be32(png, 16), read_be32(png, 20));
  // The decoder takes a file cut short for a picture with blank rows.
  static constexpr std::string_view end_chunk("\0\0\0\0IEND\xae\x42\x60\x82", 12);
  if (!png.ends_with(end_chunk))
    throw Error("decoding PNG: the image is cut short");

  std::unique_ptr<GdkPixbufLoader, LoaderUnref> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
  GError* error = nullptr;
  if (!gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png.data()), png.size(), &error) ||
      !gdk_pixbuf_loader_close(loader.get(), &error))
    throw_glib(error, "decoding PNG");
  // Borrowed from the loader, so it is not unreferenced here.
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (decoded == nullptr)
    throw Error("decoding PNG: no image");
  PixbufPtr rgba(gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0));  // a copy, alpha or not
  if (!rgba || gdk_pixbuf_get_bits_per_sample(rgba.get()) != 8 || gdk_pixbuf_get_n_channels(rgba.get()) != 4)
    throw Error("decoding PNG: not 8-bit RGBA");

  IconImage out;
  out.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba.get()));
  out.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba.get()));
  check_size(out.width, out.height);
  const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(rgba.get()));
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba.get());
  const std::size_t row = std::size_t{out.width} * 4;
  out.rgba.resize(row * out.height);
  // Source rows may be padded to `stride`; copying only `row` bytes of each leaves the padding
  // out.
  for (std::size_t y = 0; y < out.height; ++y)
    std::memcpy(out.rgba.data() + y * row, pixels + y * stride, row);
  return out;
}

}  // namespace vellumtide::tray::shell
