// stored_art: the four tray images as the program stores them, 32 x 32 PNG files (8-bit RGBA)
// that the build draws with generate_tray_art. Plain constant data for the program's life.
#pragma once

#include <cstdint>
#include <span>

namespace native_engine::tray {

struct StoredArt {
  std::span<const std::uint8_t> full_logo;
  std::span<const std::uint8_t> full_logo_dot;
  std::span<const std::uint8_t> bare_logo;
  std::span<const std::uint8_t> bare_logo_dot;
};

StoredArt stored_art();

}  // namespace native_engine::tray
