// generate_tray_art: draws the four tray images (full logo, full logo with dot, bare logo, bare
// logo with dot) and writes them as 8-bit RGBA PNG files, plus a C++ source that holds the same
// PNG bytes for the program. Run by the build: generate_tray_art <source.cpp> <png folder>.
//
// Every shape is a polygon (the mark's path as it is, circles and the rounded corners as fine
// polygons); a pixel's coverage is the exact area of the polygon clipped to that pixel's square,
// so every edge is anti-aliased. Layers are composed with the "over" operator, bottom first.
#include <png.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

#include "tray/logo_geometry.hpp"

namespace {

using namespace native_engine::tray;

struct Point {
  double x, y;
};
using Polygon = std::vector<Point>;

struct Colour {
  double r, g, b;  // 0..1
};

// The subset of path commands the mark uses: M, H, V, h, v, z. Each closed subpath becomes one
// polygon in design units.
std::vector<Polygon> parse_path(std::string_view path) {
  std::vector<Polygon> shapes;
  Polygon current;
  Point at{0, 0};
  std::size_t i = 0;
  // Reads one number at `i` and leaves `i` just past it. Spaces are skipped before the number
  // only, so numbers have to be parted by a space or a command letter; where no number stands,
  // `std::stod` throws.
  const auto number = [&] {
    while (i < path.size() && path[i] == ' ') ++i;
    std::size_t end = i;
    while (end < path.size() && (std::isdigit(static_cast<unsigned char>(path[end])) || path[end] == '.' ||
                                 path[end] == '-'))
      ++end;
    const double value = std::stod(std::string(path.substr(i, end - i)));
    i = end;
    return value;
  };
  while (i < path.size()) {
    const char command = path[i++];
    switch (command) {
      case 'M':
        at.x = number();
        at.y = number();
        current = {at};
        break;
      case 'H': at.x = number(); current.push_back(at); break;
      case 'V': at.y = number(); current.push_back(at); break;
      case 'h': at.x += number(); current.push_back(at); break;
      case 'v': at.y += number(); current.push_back(at); break;
      case 'z':
      case 'Z':
        // Polygons close by themselves: `clip` and `area` join the last point to the first. A path
        // that draws back to its start before "z" would store that corner twice, so the copy is
        // dropped.
        if (current.size() > 1 && current.back().x == current.front().x && current.back().y == current.front().y)
          current.pop_back();
        shapes.push_back(current);
        // After a close the pen is back at the subpath's start, which is where a following "h" or
        // "v" counts from.
        if (!current.empty()) at = current.front();
        current.clear();
        break;
      case ' ': break;
      default: std::fprintf(stderr, "generate_tray_art: unknown path command %c\n", command); std::exit(1);
    }
  }
  return shapes;
}

// Maps each corner through the icon's scale. The left leg's x 9 becomes ((9 - 25) * 1.15 + 32) *
// 0.5 = 6.8 and its top y 11 becomes 8.45, so edges fall inside pixels and `coverage` has to weigh
// them.
Polygon to_pixels(const Polygon& design) {
  Polygon out;
  for (const auto& p : design) out.push_back({pixel_x(p.x), pixel_y(p.y)});
  return out;
}

// The corners lie on the circle and the sides just inside it; with 512 steps and radius 5.75 the
// gap is about 0.0001 pixel, far below one 8-bit level.
Polygon disc(Point centre, double radius) {
  constexpr int steps = 512;
  Polygon out;
  for (int k = 0; k < steps; ++k) {
    const double angle = 2 * std::numbers::pi * k / steps;
    out.push_back({centre.x + radius * std::cos(angle), centre.y + radius * std::sin(angle)});
  }
  return out;
}

Polygon rounded_square(double from, double to, double radius) {
  constexpr int steps = 128;  // per corner
  // The arc centres run top right, bottom right, bottom left, top left (y grows downwards). This
  // order has to match the start angles below, which advance a quarter turn per corner, or the
  // outline would cross itself.
  const Point corners[] = {{to - radius, from + radius}, {to - radius, to - radius},
                           {from + radius, to - radius}, {from + radius, from + radius}};
  Polygon out;
  for (int c = 0; c < 4; ++c) {
    const double start = -std::numbers::pi / 2 + c * std::numbers::pi / 2;
    // Both ends of the arc are included, so the straight sides arise between one arc's last point
    // and the next one's first. For (1, 31, 7) the first arc runs from (24, 1) to (31, 8) and the
    // second starts at (31, 24).
    for (int k = 0; k <= steps; ++k) {
      const double angle = start + (std::numbers::pi / 2) * k / steps;
      out.push_back({corners[c].x + radius * std::cos(angle), corners[c].y + radius * std::sin(angle)});
    }
  }
  return out;
}

// Sutherland-Hodgman against one axis-aligned half-plane.
template <class Inside, class Cross>
Polygon clip(const Polygon& in, Inside inside, Cross cross) {
  // Walks the edges, keeping each start point that is inside and adding the crossing where an edge
  // changes side. A concave shape such as the L-shaped bar may come out with pieces joined along
  // the cutting line; those joins enclose no area, so `area` stays right. An empty polygon stays
  // empty.
  Polygon out;
  for (std::size_t k = 0; k < in.size(); ++k) {
    const Point a = in[k];
    const Point b = in[(k + 1) % in.size()];
    const bool a_in = inside(a);
    const bool b_in = inside(b);
    if (a_in) out.push_back(a);
    // `cross` runs only when the two ends lie on different sides, so they differ in the tested
    // coordinate and the divisions in `coverage` never meet a zero.
    if (a_in != b_in) out.push_back(cross(a, b));
  }
  return out;
}

// Shoelace formula: the cross products of neighbouring corners add up to twice the signed area.
// The absolute value makes the drawing direction irrelevant, as a unit square sums to 2 or -2 and
// gives 1 either way.
double area(const Polygon& p) {
  double twice = 0;
  for (std::size_t k = 0; k < p.size(); ++k) {
    const Point a = p[k];
    const Point b = p[(k + 1) % p.size()];
    twice += a.x * b.y - b.x * a.y;
  }
  return std::abs(twice) / 2;
}

// The share of pixel (column, row) that the polygon covers, 0..1.
double coverage(const Polygon& shape, int column, int row) {
  const double x0 = column, x1 = column + 1, y0 = row, y1 = row + 1;
  const auto at_x = [](double x) {
    // The cut coordinate is set to the line's own value rather than computed, so rounding cannot
    // move the new point off the pixel's edge.
    return [x](Point a, Point b) { return Point{x, a.y + (b.y - a.y) * (x - a.x) / (b.x - a.x)}; };
  };
  const auto at_y = [](double y) {
    return [y](Point a, Point b) { return Point{a.x + (b.x - a.x) * (y - a.y) / (b.y - a.y), y}; };
  };
  // Four cuts leave the part of the shape inside the pixel. For the left leg, pixel (6, 9) keeps x
  // 6.8 to 7 at full height, so 0.2; the corner pixel (6, 8) also starts at y 8.45 and gets 0.2 *
  // 0.55 = 0.11.
  Polygon p = clip(shape, [&](Point q) { return q.x >= x0; }, at_x(x0));
  p = clip(p, [&](Point q) { return q.x <= x1; }, at_x(x1));
  p = clip(p, [&](Point q) { return q.y >= y0; }, at_y(y0));
  p = clip(p, [&](Point q) { return q.y <= y1; }, at_y(y1));
  // Fewer than three points means that the shape misses the pixel; the cap removes a rounding
  // excess above 1.
  return p.size() < 3 ? 0.0 : std::min(1.0, area(p));
}

// Premultiplied RGBA, 0..1.
struct Canvas {
  // Row by row, four values per pixel, starting as transparent black.
  std::vector<double> pixels = std::vector<double>(icon_size * icon_size * 4, 0.0);

  // Paints the shapes (disjoint, so their coverages add) in one opaque colour over the canvas.
  void paint(const std::vector<Polygon>& shapes, Colour colour) {
    for (int row = 0; row < icon_size; ++row) {
      for (int column = 0; column < icon_size; ++column) {
        double a = 0;
        for (const auto& shape : shapes) a += coverage(shape, column, row);
        a = std::min(a, 1.0);
        double* px = &pixels[(row * icon_size + column) * 4];
        const double source[4] = {colour.r * a, colour.g * a, colour.b * a, a};
        // The source is already multiplied by its coverage, so only the old value is scaled, alpha
        // included. White at coverage 0.2 over the opaque background gives 0.2 + 10/255 * 0.8,
        // which is 59 as a byte, with alpha still 1.
        for (int c = 0; c < 4; ++c) px[c] = source[c] + px[c] * (1 - a);
      }
    }
  }

  // Straight (not premultiplied) 8-bit RGBA, row by row.
  std::vector<std::uint8_t> rgba() const {
    std::vector<std::uint8_t> out(pixels.size());
    for (std::size_t p = 0; p < pixels.size(); p += 4) {
      const double alpha = pixels[p + 3];
      for (int c = 0; c < 3; ++c) {
        // PNG wants colour without alpha multiplied in: a background pixel half covered at the
        // rounded corner holds 5/255 and comes back as 10/255. Fully transparent pixels skip the
        // division and become black.
        const double straight = alpha > 0 ? pixels[p + c] / alpha : 0.0;
        out[p + c] = static_cast<std::uint8_t>(std::lround(std::clamp(straight, 0.0, 1.0) * 255));
      }
      out[p + 3] = static_cast<std::uint8_t>(std::lround(std::clamp(alpha, 0.0, 1.0) * 255));
    }
    return out;
  }
};

constexpr Colour background{0x0a / 255.0, 0x0a / 255.0, 0x0a / 255.0};
constexpr Colour white{1, 1, 1};
constexpr Colour green{0x22 / 255.0, 0xc5 / 255.0, 0x5e / 255.0};

// The order of the `paint` calls is the stacking order: square, mark, then the dot's two discs.
std::vector<std::uint8_t> draw(const char* path, bool dot) {
  Canvas canvas;
  // Leaves a transparent margin one pixel wide around the square.
  canvas.paint({rounded_square(1, 31, 7)}, background);
  std::vector<Polygon> mark;
  for (const auto& shape : parse_path(path)) mark.push_back(to_pixels(shape));
  canvas.paint(mark, white);
  if (dot) {
    // A wider disc in the background colour goes first, leaving a dark ring 1.5 pixels wide
    // between the green dot and the mark. It reaches x 31.75 and y 0.25, so it also juts slightly
    // past the square.
    canvas.paint({disc({26, 6}, 5.75)}, background);
    canvas.paint({disc({26, 6}, 4.25)}, green);
  }
  return canvas.rgba();
}

std::vector<std::uint8_t> png_of(std::vector<std::uint8_t> rgba) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = icon_size;
  image.height = icon_size;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With no buffer this call only works out the size needed; the second call below writes the
  // data. The zero row stride means tightly packed rows.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr)) {
    std::fprintf(stderr, "generate_tray_art: %s\n", image.message);
    std::exit(1);
  }
  std::vector<std::uint8_t> bytes(size);
  if (!png_image_write_to_memory(&image, bytes.data(), &size, 0, rgba.data(), 0, nullptr)) {
    std::fprintf(stderr, "generate_tray_art: %s\n", image.message);
    std::exit(1);
  }
  // The second call sets `size` to the bytes really written, so the buffer is cut to that.
  bytes.resize(size);
  return bytes;
}

void write_file(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary);
  out << contents;
  // Flushing before the test catches a failed open as well as a write that fails late, such as on
  // a full disk.
  if (!out.flush()) {
    std::fprintf(stderr, "generate_tray_art: cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: generate_tray_art <source.cpp> <png folder>\n");
    return 2;
  }
  struct Art {
    const char* name;
    const char* path;
    bool dot;
  };
  // The generated `stored_art` returns these names in a plain braced list, so their order here
  // must match the order in which `StoredArt` takes them.
  const Art art[] = {{"full_logo", logo_path, false},
                     {"full_logo_dot", logo_path, true},
                     {"bare_logo", bare_logo_path, false},
                     {"bare_logo_dot", bare_logo_path, true}};
  std::string source =
      "// Written by generate_tray_art: the tray images as PNG files.\n"
      "#include \"tray/stored_art.hpp\"\n\nnamespace native_engine::tray {\nnamespace {\n";
  for (const auto& [name, path, dot] : art) {
    const auto bytes = png_of(draw(path, dot));
    write_file(std::string(argv[2]) + "/" + name + ".png", std::string(bytes.begin(), bytes.end()));
    source += "constexpr unsigned char " + std::string(name) + "[] = {";
    // Starts a new line after every 24 bytes.
    for (std::size_t k = 0; k < bytes.size(); ++k) source += (k == 0 ? "\n    " : k % 24 ? "," : ",\n    ") + std::to_string(bytes[k]);
    source += "};\n";
  }
  source += "}  // namespace\n\nStoredArt stored_art() {\n  return {";
  for (const auto& [name, path, dot] : art) source += std::string(name) + ", ";
  // Drops the ", " left after the last name.
  source.resize(source.size() - 2);
  source += "};\n}\n\n}  // namespace native_engine::tray\n";
  // Written after all images, so a run that fails on one of them leaves the existing source
  // untouched.
  write_file(argv[1], source);
  return 0;
}
