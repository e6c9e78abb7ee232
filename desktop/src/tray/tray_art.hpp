// tray_art: the tray icon's pictures. `TrayArt` holds the four stored images decoded once (the
// full and the bare logo, each without and with the green note dot) and makes the frames the
// animation shows: the plain full logo, or the bare logo with both legs drawn at any length.
//
// Threads: the tray animation thread only; a `TrayArt` is plain data, copied freely.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace native_engine::tray {

// RGBA bytes row by row, 4 bytes a pixel (not premultiplied).
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  bool operator==(const Image&) const = default;
};

enum class Dot { off = 0, on = 1 };

// Which frame is on the icon: the plain full logo, or the legs' tops as whole half-pixel steps
// (each changes by one whenever its leg's top moves by half a pixel).
struct FrameKey {
  bool plain = true;
  int left = 0;
  int right = 0;
  bool operator==(const FrameKey&) const = default;

  static FrameKey plain_frame() { return {}; }
  static FrameKey legs(double left, double right);
};

class TrayArt {
public:
  // Decodes the stored images; none when any of them does not decode to 32 x 32 pixels.
  // Allocates.
  static std::optional<TrayArt> load();

  // A copy of the full logo, with or without the dot.
  Image plain(Dot dot) const;
  // A copy of the bare logo, with or without the dot, with both legs blended in as opaque white
  // at the given lengths in design units (18 is at rest, reaching up to design y 11).
  Image with_legs(Dot dot, double left, double right) const;

private:
  std::array<Image, 2> bare_;  // by Dot
  std::array<Image, 2> full_;
};

}  // namespace native_engine::tray
