// logo_geometry: where the program's mark lies on the 32 x 32 tray icon. The mark is drawn in
// design units; `pixel_x` and `pixel_y` map them to pixel edges of the icon. Shared by the art
// generator, which rasterises the whole mark, and by `TrayArt::with_legs`, which redraws the legs.
//
// Threads: any; plain constant data.
#pragma once

namespace native_engine::tray {

inline constexpr int icon_size = 32;

// The mark: two legs and an L-shaped bar, as a path of M, H, V, h, v and z commands.
inline constexpr const char* logo_path = "M9 11h8v18H9zM21 11h8v18H21zM33 11H41V39H9V32H33z";
// The same path without its two legs (the bare logo).
inline constexpr const char* bare_logo_path = "M33 11H41V39H9V32H33z";

// Legs: 8 design units wide, standing on y 29, at rest 18 long.
inline constexpr double left_leg_x = 9;
inline constexpr double right_leg_x = 21;
inline constexpr double leg_width = 8;
inline constexpr double leg_foot_y = 29;
inline constexpr double leg_rest = 18;

constexpr double pixel_x(double x) { return ((x - 25) * 1.15 + 32) * 0.5; }
constexpr double pixel_y(double y) { return ((y - 25) * 1.15 + 33) * 0.5; }

}  // namespace native_engine::tray
