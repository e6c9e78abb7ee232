// The tray's pictures: the four stored images as the build drew them, and the legs drawn over
// the bare logo at any length.
#include "tray/tray_art.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "tray/logo_geometry.hpp"

namespace {

using native_engine::tray::Dot;
using native_engine::tray::FrameKey;
using native_engine::tray::Image;
using native_engine::tray::TrayArt;

struct Rgba {
  int r, g, b, a;
  bool operator==(const Rgba&) const = default;
};

Rgba at(const Image& image, int column, int row) {
  const auto* p = &image.rgba[(row * image.width + column) * 4];
  return {p[0], p[1], p[2], p[3]};
}

std::ostream& operator<<(std::ostream& out, const Rgba& c) {
  return out << "(" << c.r << "," << c.g << "," << c.b << "," << c.a << ")";
}

TrayArt art() {
  auto loaded = TrayArt::load();
  EXPECT_TRUE(loaded.has_value());
  return *loaded;
}

constexpr Rgba background{10, 10, 10, 255};
constexpr Rgba white{255, 255, 255, 255};
constexpr Rgba green{0x22, 0xc5, 0x5e, 255};
constexpr Rgba clear{0, 0, 0, 0};

TEST(TrayArt, TheStoredImagesShowTheMarkOnTheRoundedSquareWithAndWithoutTheDot) {
  const auto images = art();
  const Image full = images.plain(Dot::off);
  ASSERT_EQ(full.width, 32u);
  ASSERT_EQ(full.height, 32u);
  ASSERT_EQ(full.rgba.size(), 4096u);
  EXPECT_EQ(at(full, 0, 0), clear);       // the transparent margin
  EXPECT_EQ(at(full, 31, 16), clear);
  EXPECT_EQ(at(full, 1, 1).a < 128, true);  // the rounded corner
  EXPECT_EQ(at(full, 3, 16), background);
  EXPECT_EQ(at(full, 8, 12), white);      // the left leg
  EXPECT_EQ(at(full, 16, 12), white);     // the right leg
  EXPECT_EQ(at(full, 22, 15), white);     // the L's upright
  EXPECT_EQ(at(full, 12, 22), white);     // its foot
  EXPECT_EQ(at(full, 12, 19), background);  // between the legs' feet and the L's foot
  EXPECT_EQ(at(full, 26, 6), background);   // where the dot goes
  EXPECT_EQ(at(full, 24, 9), white);        // the top of the L's upright

  const Image dotted = images.plain(Dot::on);
  EXPECT_EQ(at(dotted, 26, 6), green);
  EXPECT_NE(at(dotted, 24, 9), white);  // the dot and its dark ring cover the upright's top
  EXPECT_EQ(at(dotted, 8, 12), white);

  const Image bare = images.with_legs(Dot::off, 0, 0);
  EXPECT_EQ(at(bare, 8, 12), background);
  EXPECT_EQ(at(bare, 22, 15), white);
}

TEST(TrayArt, LegsAtRestGiveTheFullLogo) {
  const auto images = art();
  for (const Dot dot : {Dot::off, Dot::on}) {
    const Image drawn = images.with_legs(dot, 18, 18);
    const Image full = images.plain(dot);
    ASSERT_EQ(drawn.rgba.size(), full.rgba.size());
    for (std::size_t k = 0; k < full.rgba.size(); ++k)
      ASSERT_LE(std::abs(int(drawn.rgba[k]) - int(full.rgba[k])), 1) << "byte " << k << " dot " << int(dot);
  }
}

// At rest the left leg spans pixels 6.8 to 11.4 and the right 13.7 to 18.3, both from 8.45 to 18.8;
// at length 11 the top is at 12.475. A pixel becomes old × (1 − a) + 255 × a.
TEST(TrayArt, LegEdgesBlendByTheirCoverage) {
  const auto images = art();
  const Image rest = images.with_legs(Dot::off, 18, 18);
  const Image short_legs = images.with_legs(Dot::off, 11, 11);
  struct Case {
    const Image* image;
    int column, row;
    Rgba expected;
  };
  const auto grey = [](double a) {
    const int v = static_cast<int>(std::lround(10 * (1 - a) + 255 * a));
    return Rgba{v, v, v, 255};
  };
  const Case cases[] = {
      {&rest, 5, 12, background},            // left of the left leg
      {&rest, 6, 12, grey(0.2)},             // 6.8: a fifth of the column
      {&rest, 8, 12, white},
      {&rest, 11, 12, grey(0.4)},            // 11.4
      {&rest, 12, 12, background},
      {&rest, 13, 12, grey(0.3)},            // 13.7
      {&rest, 18, 12, grey(0.3)},            // 18.3
      {&rest, 19, 12, background},
      {&rest, 8, 7, background},             // above the top
      {&rest, 8, 8, grey(0.55)},             // 8.45
      {&rest, 8, 18, grey(0.8)},             // the feet at 18.8
      {&rest, 6, 8, grey(0.2 * 0.55)},       // a corner: both coverages
      {&short_legs, 8, 11, background},
      {&short_legs, 8, 12, grey(0.525)},     // 12.475
      {&short_legs, 16, 12, grey(0.525)},
      {&short_legs, 8, 13, white},
  };
  for (const auto& c : cases)
    EXPECT_EQ(at(*c.image, c.column, c.row), c.expected) << "pixel " << c.column << "," << c.row;
}

TEST(TrayArt, LegsOfEveryLengthStayInsideTheirColumnsAndAboveTheFoot) {
  const auto images = art();
  const Image bare = images.with_legs(Dot::on, 0, 0);
  for (const double length : {-5.0, 0.0, 3.3, 11.0, 18.0, 40.0, 1e9}) {
    const Image drawn = images.with_legs(Dot::on, length, length);
    for (int row = 0; row < 32; ++row)
      for (int column = 0; column < 32; ++column) {
        const bool in_leg = row <= 18 && ((column >= 6 && column <= 11) || (column >= 13 && column <= 18));
        if (!in_leg) {
          ASSERT_EQ(at(drawn, column, row), at(bare, column, row)) << column << "," << row << " " << length;
        }
      }
  }
}

TEST(TrayArt, FrameKeysMoveByOneForEveryHalfPixelOfTheLegsTops) {
  EXPECT_EQ(FrameKey::legs(18, 18), (FrameKey{false, 25, 25}));
  EXPECT_EQ(FrameKey::legs(11, 11), (FrameKey{false, 17, 17}));
  EXPECT_EQ(FrameKey::legs(18, 11), (FrameKey{false, 25, 17}));
  EXPECT_NE(FrameKey::legs(18, 18), FrameKey::plain_frame());
  EXPECT_NE(FrameKey::legs(0, 0), FrameKey::plain_frame());
}

// The build writes the four PNG files beside the source that carries them.
TEST(TrayArt, TheBuildWritesTheFourImagesAsPngFiles) {
  for (const char* name : {"full_logo", "full_logo_dot", "bare_logo", "bare_logo_dot"}) {
    std::ifstream in(std::string(ORVALUNE_TRAY_ART) + "/" + name + ".png", std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_GT(bytes.size(), 8u) << name;
    EXPECT_EQ(bytes.substr(1, 3), "PNG") << name;
  }
}

}  // namespace
