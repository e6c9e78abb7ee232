/*
 * Decodes the stored PNG files once and composes leg frames by painting two white, soft-edged bars
 * over a copy of the bare logo. Lengths arrive in design units and become pixel edges through the
 * logo geometry, and fractional edges become partial coverage. `FrameKey::legs` rounds the same
 * lengths to whole steps, so a caller can tell that a frame has not visibly changed before paying
 * for it.
 */
#include "tray/tray_art.hpp"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <span>

#include "tray/logo_geometry.hpp"
#include "tray/stored_art.hpp"

namespace native_engine::tray {
namespace {

std::optional<Image> decode_png(std::span<const std::uint8_t> bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  // After a successful begin libpng holds state in `image`, so giving up here has to free it.
  if (image.width != icon_size || image.height != icon_size) {
    png_image_free(&image);
    return std::nullopt;
  }
  // The buffer size follows from the format set above: 32 × 32 × 4 = 4096 bytes.
  Image out{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

// The leg's bottom edge in pixels, where the L's foot begins below it.
constexpr double leg_bottom = pixel_y(leg_foot_y);

void draw_leg(Image& image, double x0, double length) {
  const double left = pixel_x(x0);
  const double right = pixel_x(x0 + leg_width);
  const double top = pixel_y(leg_foot_y - length);
  if (!(top < leg_bottom) || !(right > left)) return;  // no length (also not a number): nothing to draw
  // Only the row range is cut at the image's top. Coverage still uses the real `top`, so a leg
  // reaching past the edge keeps full strength in row 0.
  const int first_row = static_cast<int>(std::floor(std::max(top, 0.0)));
  const int end_row = std::min(static_cast<int>(image.height), static_cast<int>(std::ceil(leg_bottom)));
  const int first_column = std::max(0, static_cast<int>(std::floor(left)));
  const int end_column = std::min(static_cast<int>(std::ceil(right)), static_cast<int>(image.width));
  for (int r = first_row; r < end_row; ++r) {
    // The share of row r that the leg covers: with top at 9.3, row 9 gets 0.7 and the full rows
    // below get 1.
    const double vertical = std::clamp(std::min(r + 1.0, leg_bottom) - std::max(top, double(r)), 0.0, 1.0);
    for (int c = first_column; c < end_column; ++c) {
      const double horizontal = std::clamp(std::min(c + 1.0, right) - std::max(left, double(c)), 0.0, 1.0);
      const double a = vertical * horizontal;
      std::uint8_t* pixel = &image.rgba[(static_cast<std::size_t>(r) * image.width + c) * 4];
      for (int channel = 0; channel < 4; ++channel) {
        // Alpha is blended like the colours, which makes the leg show over transparent pixels. A
        // channel at 55 with coverage 0.25 becomes 41.25 + 63.75 = 105.
        const double blended = std::round(pixel[channel] * (1 - a) + 255 * a);
        pixel[channel] = static_cast<std::uint8_t>(std::clamp(blended, 0.0, 255.0));
      }
    }
  }
}

// Length 18 gives 24.95, so 25; length 11 gives 16.9, so 17. One step is about 0.87 design units.
int key_of(double length) { return static_cast<int>(std::lround((length - 25) * 1.15 + 33)); }

}  // namespace

FrameKey FrameKey::legs(double left, double right) { return {false, key_of(left), key_of(right)}; }

std::optional<TrayArt> TrayArt::load() {
  const auto stored = stored_art();
  auto bare = decode_png(stored.bare_logo);
  auto bare_dot = decode_png(stored.bare_logo_dot);
  auto full = decode_png(stored.full_logo);
  auto full_dot = decode_png(stored.full_logo_dot);
  // All four or none, so the frame makers can index by Dot without checking.
  if (!bare || !bare_dot || !full || !full_dot) return std::nullopt;
  TrayArt art;
  art.bare_ = {std::move(*bare), std::move(*bare_dot)};
  art.full_ = {std::move(*full), std::move(*full_dot)};
  return art;
}

Image TrayArt::plain(Dot dot) const { return full_[static_cast<int>(dot)]; }

Image TrayArt::with_legs(Dot dot, double left, double right) const {
  // Drawn on a fresh copy, or the legs of earlier frames would stay in the picture.
  Image image = bare_[static_cast<int>(dot)];
  draw_leg(image, left_leg_x, left);
  draw_leg(image, right_leg_x, right);
  return image;
}

}  // namespace native_engine::tray
