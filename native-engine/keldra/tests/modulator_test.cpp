/*
 * Checks how modulators turn a note's key and velocity into sums per generator. The tests follow
 * the path of a modulator: records are read from a chunk, lists are merged so that a later route
 * replaces an equal earlier one, sources are mapped through their curves, and the products are
 * added to the destination's sum. A modulator is written here as source, destination, amount,
 * amount source and transform, in that order.
 */
#include "modulator.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "support/bank_builder.hpp"

using keldra::Modulator;
using keldra::ModulatorSums;
using keldra::source_value;
namespace gt = keldra::generator_type;

namespace {

// The sums start at zero because accumulate adds to what it is given, so a test sees the
// contribution of its list alone.
ModulatorSums sums_for(const std::vector<Modulator>& list, int key, int velocity) {
  ModulatorSums sums{};
  Modulator::accumulate(list, key, velocity, sums);
  return sums;
}

std::vector<Modulator> defaults() {
  // The result is held in a variable so that begin and end come from the same object.
  auto d = Modulator::defaults();
  return {d.begin(), d.end()};
}

// The low seven bits of a source pick the input, 2 for velocity and 3 for key. With the higher
// bits clear, the curve is linear, unipolar and rising.
constexpr std::uint16_t velocity_linear = 0x0002;
constexpr std::uint16_t key_linear = 0x0003;

}  // namespace

// The expected attenuation follows 400 x log10(127 / velocity) centibels: velocity 64 gives 400 x
// 0.2976 = 119.0 and velocity 1 gives 841.5. The cutoff falls by 2400 x (127 - velocity) / 127
// cents, but only below velocity 64, which is why 63 and 64 are both listed.
TEST(Modulator, DefaultsFollowTheVelocity) {
  struct Case {
    int velocity;
    float attenuation;
    float cutoff;
  } cases[] = {
      {127, 0.0f, 0.0f},
      {1, 841.5f, -2400.0f * 126.0f / 127.0f},
      {64, 119.0f, 0.0f},  // the switch of the amount source is 0 for this velocity
      {63, 121.8f, -2400.0f * 64.0f / 127.0f},
  };
  for (const auto& c : cases) {
    auto sums = sums_for(defaults(), 60, c.velocity);
    EXPECT_NEAR(sums[gt::initial_attenuation], c.attenuation, 0.1f) << c.velocity;
    EXPECT_NEAR(sums[gt::initial_filter_cutoff_frequency], c.cutoff, 0.1f) << c.velocity;
    // No other generator may move, so a default that reached a wrong destination fails here even
    // when the two checks above pass.
    for (std::size_t i = 0; i < sums.size(); ++i) {
      if (i == gt::initial_attenuation || i == gt::initial_filter_cutoff_frequency) continue;
      EXPECT_EQ(sums[i], 0.0f) << i;
    }
  }
}

TEST(Modulator, SourcesMapKeyAndVelocityThroughTheirCurves) {
  constexpr std::uint16_t direction = 0x0100, bipolar = 0x0200;
  // The curve type starts at bit 10. The value 17 lies far past the four known types and still
  // fits the 16 bits of a source.
  constexpr std::uint16_t concave = 1 << 10, convex = 2 << 10, switched = 3 << 10, undefined = 17 << 10;
  struct Case {
    std::uint16_t source;
    int key, velocity;
    std::optional<float> value;
  } cases[] = {
      {0x0000, 0, 0, 1.0f},                                     // no controller: constant
      {0x0000 | direction | bipolar | concave, 5, 5, 1.0f},     // whatever the other bits say
      {velocity_linear, 0, 127, 1.0f},
      {velocity_linear, 0, 200, 1.0f},                          // clamped to 127
      {key_linear, 127, 0, 1.0f},
      {key_linear | direction, 127, 0, 0.0f},
      {key_linear | undefined, 127, 0, 1.0f},                   // curve types past 3 act as linear
      {key_linear | concave, 0, 0, 0.0f},
      {key_linear | concave, 127, 0, 1.0f},
      {key_linear | concave, 63, 0, 0.1240f},
      {key_linear | convex, 0, 0, 0.0f},
      {key_linear | convex, 127, 0, 1.0f},
      {key_linear | convex, 64, 0, 0.8760f},
      {key_linear | bipolar, 0, 0, -1.0f},
      {key_linear | bipolar, 127, 0, 1.0f},
      // A bipolar switch: -1 up to a quarter, 0 in the middle, +1 from three quarters on.
      {key_linear | bipolar | switched, 31, 0, -1.0f},
      {key_linear | bipolar | switched, 32, 0, 0.0f},
      {key_linear | bipolar | switched, 95, 0, 0.0f},
      {key_linear | bipolar | switched, 96, 0, 1.0f},
      {0x0081, 64, 64, std::nullopt},                           // controller 1, the modulation wheel
      {0x0082, 64, 64, std::nullopt},                           // controller bit beside the velocity index
      {0x000A, 64, 64, std::nullopt},                           // a channel source this synthesizer does not feed
  };
  for (const auto& c : cases) {
    auto value = source_value(c.source, c.key, c.velocity);
    // An empty result means that the source is not fed at all, which differs from a source whose
    // value is 0. The check also guards the dereference of both optionals below.
    ASSERT_EQ(value.has_value(), c.value.has_value()) << std::hex << c.source;
    if (value) {
      EXPECT_NEAR(*value, *c.value, 1e-4f) << std::hex << c.source << " key " << std::dec << c.key;
    }
  }
}

TEST(Modulator, AccumulatesOnlyWhatItHonours) {
  // At key 127 the source is 1, so the plain modulator adds its whole amount of 100. In the
  // scaling case the falling amount source is 0 at velocity 127, and 1 x 100 x 0 adds nothing.
  const Modulator by_key{key_linear, gt::pan, 100, 0, 0};
  struct Case {
    const char* what;
    Modulator m;
    float pan;
  } cases[] = {
      {"honoured", by_key, 100.0f},
      {"source is a controller", {0x0081, gt::pan, 100, 0, 0}, 0.0f},
      {"amount source is a controller", {velocity_linear, gt::pan, 100, 0x0081, 0}, 0.0f},
      {"amount source scales", {key_linear, gt::pan, 100, velocity_linear | 0x0100, 0}, 0.0f},
      {"negative amount", {key_linear, gt::pan, -100, 0, 0}, -100.0f},
      {"absolute value of a negative amount", {key_linear, gt::pan, -100, 0, 2}, 100.0f},
      {"other transforms leave it", {key_linear, gt::pan, -100, 0, 1}, -100.0f},
  };
  for (const auto& c : cases) EXPECT_FLOAT_EQ(sums_for({c.m}, 127, 127)[gt::pan], c.pan) << c.what;

  // Destinations past the generators, including links to other modulators, add nothing anywhere.
  for (std::uint16_t destination : {std::uint16_t{61}, std::uint16_t{0x8000}}) {
    // With a generator as its destination this modulator would add 100, so a zero everywhere shows
    // that the destination alone rules it out.
    auto sums = sums_for({{key_linear, destination, 100, 0, 0}}, 127, 127);
    for (float s : sums) EXPECT_EQ(s, 0.0f);
  }
}

// The amount is not part of a route, but the transform is: a_again takes the place of a, while
// a_other_transform is appended. A replacement keeps the position of the entry it replaces, so b
// stays second.
TEST(Modulator, MergeReplacesTheSameRouteAndAppendsTheRest) {
  const Modulator a{key_linear, gt::pan, 10, 0, 0};
  const Modulator b{velocity_linear, gt::pan, 20, 0, 0};
  const Modulator a_again{key_linear, gt::pan, 30, 0, 0};
  const Modulator a_other_transform{key_linear, gt::pan, 40, 0, 2};
  const std::vector<Modulator> base = {a, b};

  auto merged = Modulator::merge(base, std::vector<Modulator>{a_again, a_other_transform});
  EXPECT_EQ(merged, (std::vector<Modulator>{a_again, b, a_other_transform}));
  EXPECT_EQ(base, (std::vector<Modulator>{a, b}));  // the base is not changed

  // Two identical routes within one list of additions leave one entry, with the later amount.
  EXPECT_EQ(Modulator::merge({}, std::vector<Modulator>{a, b, a_again}), (std::vector<Modulator>{a_again, b}));
}

TEST(Modulator, AZoneModulatorWithAmountZeroSwitchesADefaultOff) {
  auto first = Modulator::defaults()[0];
  first.amount = 0;
  auto list = Modulator::merge(Modulator::defaults(), std::vector<Modulator>{first});
  ASSERT_EQ(list.size(), 2u);
  // Velocity 1 makes both defaults count: without the override the attenuation would be 841.5, and
  // the cutoff stays at about -2381.
  auto sums = sums_for(list, 60, 1);
  EXPECT_EQ(sums[gt::initial_attenuation], 0.0f);
  EXPECT_NE(sums[gt::initial_filter_cutoff_frequency], 0.0f);
}

TEST(Modulator, ReadsRecordsAndDropsTheTerminalOne) {
  struct Case {
    std::size_t size;
    // A record takes 10 bytes and the last one is dropped, so 30 bytes give 2 modulators. An empty
    // chunk is accepted as an empty list, while a size that is no multiple of 10 is refused.
    std::optional<std::size_t> count;  // none: refused
  } cases[] = {{0, 0}, {10, 0}, {20, 1}, {30, 2}, {25, std::nullopt}, {9, std::nullopt}};
  for (const auto& c : cases) {
    bank_builder::Bytes bytes;
    // Counting bytes from 1 makes each byte of the first record distinct, so a swapped field or
    // byte order shows: bytes 1 and 2 must read as 0x0201.
    for (std::size_t i = 0; i < c.size; ++i) bytes.push_back(static_cast<std::uint8_t>(i + 1));
    keldra::BinaryReader reader(bytes);
    auto list = Modulator::read_from_chunk(reader, static_cast<std::uint32_t>(c.size));
    ASSERT_EQ(list.has_value(), c.count.has_value()) << c.size;
    if (!list) {
      EXPECT_EQ(list.error().text(), "the modulator list is invalid");
      continue;
    }
    EXPECT_EQ(list->size(), *c.count);
    if (!list->empty()) {
      EXPECT_EQ((*list)[0], (Modulator{0x0201, 0x0403, 0x0605, 0x0807, 0x0A09}));
    }
  }
}
