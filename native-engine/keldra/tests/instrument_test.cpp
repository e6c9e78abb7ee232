/*
 * Makes zones, instrument records and sample headers by hand, passes them to Instrument::create
 * and checks the regions that come out. A region starts from the default generators, takes over
 * the global zone if there is one, then its own zone, and gets its sample positions from the
 * header its sample ID names. The tests cover these layers, then the split of zones among
 * instruments, the key and velocity ranges and the address offsets.
 */
#include "instrument.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/bank_builder.hpp"

using keldra::Generator;
using keldra::Instrument;
using keldra::InstrumentInfo;
using keldra::Modulator;
using keldra::SampleHeader;
using keldra::Zone;
namespace gt = keldra::generator_type;
namespace bb = bank_builder;

namespace {

// Keeps the generators in the order given, which matters: a sample ID in last place is what makes
// a first zone a local one.
Zone zone(std::vector<Generator> generators, std::vector<Modulator> modulators = {}) {
  Zone z;
  z.generators = std::move(generators);
  z.modulators = std::move(modulators);
  return z;
}

// Each header differs from the others in every field set here, so a region that took the wrong
// sample shows it. Sample 1 runs from 1000 to 1500 with its loop from 1100 to 1400.
std::vector<SampleHeader> samples(int count) {
  std::vector<SampleHeader> list;
  for (int i = 0; i < count; ++i) {
    SampleHeader h;
    h.start = 1000 * i;
    h.end = 1000 * i + 500;
    h.start_loop = 1000 * i + 100;
    h.end_loop = 1000 * i + 400;
    h.sample_rate = 22050 + i;
    h.original_pitch = static_cast<std::uint8_t>(60 + i);
    h.pitch_correction = static_cast<std::int8_t>(-i);
    list.push_back(h);
  }
  return list;
}

// The last entry is the terminal record, not an instrument, and keeps the end index 0. The others
// end one zone before the next one starts: {0, 2, 3} gives the ranges 0-1 and 2-2.
std::vector<InstrumentInfo> infos(std::vector<std::int32_t> first_zones) {
  std::vector<InstrumentInfo> list;
  for (auto first : first_zones) list.push_back({"i", first, 0});
  for (std::size_t i = 0; i + 1 < list.size(); ++i) list[i].zone_end_index = list[i + 1].zone_start_index - 1;
  return list;
}

// The regions of one instrument made of these zones.
std::vector<keldra::InstrumentRegion> regions_of(std::vector<Zone> zones) {
  // The terminal record starts at zones.size(), so the single instrument owns all the zones. Three
  // samples allow the IDs 0 to 2.
  auto instruments = Instrument::create(infos({0, static_cast<std::int32_t>(zones.size())}), zones, samples(3));
  // ASSERT_TRUE needs a function returning void, so this records the failure and the helper goes
  // on to return an empty list.
  EXPECT_TRUE(instruments) << instruments.error().text();
  return instruments ? (*instruments)[0].regions : std::vector<keldra::InstrumentRegion>{};
}

const Modulator key_to_pan{0x0003, gt::pan, 100, 0, 0};

}  // namespace

TEST(Instrument, StartsRegionsFromTheDefaults) {
  auto regions = regions_of({zone({{gt::sample_id, 1}})});
  ASSERT_EQ(regions.size(), 1u);
  keldra::GeneratorValues expected{};
  // The filter cutoff in cents, which is high enough to leave the filter practically open.
  expected[8] = 13500;
  // Envelope and LFO times in timecents: -12000 is 2^-10 seconds, about 1 ms.
  for (int type : {21, 23, 25, 26, 27, 28, 30, 33, 34, 35, 36, 38}) expected[type] = -12000;
  // Key and velocity range with the low end in the low byte and the high end in the high byte: 0
  // to 127, so everything matches.
  expected[43] = expected[44] = 0x7F00;
  // For the forced key and velocity here and the root key at 58, -1 means not set.
  expected[46] = expected[47] = -1;
  expected[56] = 100;
  expected[58] = -1;
  // Not a default: this is the sample ID the zone itself gave.
  expected[53] = 1;
  EXPECT_EQ(regions[0].generators, expected);
  EXPECT_EQ(regions[0].sample_start, 1000);
  EXPECT_EQ(regions[0].sample_end, 1500);
  EXPECT_EQ(regions[0].sample_start_loop, 1100);
  EXPECT_EQ(regions[0].sample_end_loop, 1400);
  EXPECT_EQ(regions[0].sample_sample_rate, 22051);
  EXPECT_EQ(regions[0].sample_original_pitch, 61);
  EXPECT_EQ(regions[0].sample_pitch_correction, -1);
  EXPECT_EQ(regions[0].modulators, (std::vector<Modulator>(Modulator::defaults().begin(), Modulator::defaults().end())));
}

TEST(Instrument, AppliesTheGlobalZoneRule) {
  struct Case {
    const char* what;
    std::vector<Zone> zones;
    std::vector<int> sample_ids;  // one per region
  };
  // The first zone is global unless its last generator is a sample ID. In the third case the ID 2
  // comes before the pan, so that zone is global, yields no region of its own and passes the ID on
  // to the next zone.
  const std::vector<Case> cases = {
      {"first zone ends with a sample ID: no global zone",
       {zone({{gt::pan, 3}, {gt::sample_id, 2}}), zone({{gt::sample_id, 1}})}, {2, 1}},
      {"first zone without generators is global", {zone({}, {key_to_pan}), zone({{gt::sample_id, 1}})}, {1}},
      {"a global sample ID is inherited", {zone({{gt::sample_id, 2}, {gt::pan, 1}}), zone({{gt::pan, 4}})}, {2}},
      {"no sample ID anywhere plays sample 0", {zone({{gt::pan, 1}}), zone({{gt::pan, 4}})}, {0}},
      {"only a global zone gives no regions", {zone({{gt::pan, 1}})}, {}},
  };
  for (const auto& c : cases) {
    auto regions = regions_of(c.zones);
    ASSERT_EQ(regions.size(), c.sample_ids.size()) << c.what;
    for (std::size_t i = 0; i < regions.size(); ++i) EXPECT_EQ(regions[i].generator(gt::sample_id), c.sample_ids[i]) << c.what;
  }
}

TEST(Instrument, LocalZonesOverrideTheGlobalZoneAndMergeItsModulators) {
  // Same source and destination as key_to_pan, so it takes that one's place with amount 50 instead
  // of adding a second route. The velocity modulator has another source and is therefore appended.
  const Modulator key_to_pan_again{0x0003, gt::pan, 50, 0, 0};
  const Modulator velocity_to_pan{0x0002, gt::pan, 7, 0, 0};
  auto regions = regions_of({zone({{gt::pan, 10}, {gt::coarse_tune, 2}}, {key_to_pan}),
                             zone({{gt::pan, -20}, {gt::sample_id, 0}}, {key_to_pan_again}),
                             zone({{gt::sample_id, 1}}, {velocity_to_pan})});
  ASSERT_EQ(regions.size(), 2u);
  // The first local zone replaces the global pan of 10 but inherits the coarse tune; the second
  // has no pan and keeps the 10.
  EXPECT_EQ(regions[0].generator(gt::pan), -20);
  EXPECT_EQ(regions[0].generator(gt::coarse_tune), 2);
  EXPECT_EQ(regions[1].generator(gt::pan), 10);
  const auto& d = Modulator::defaults();
  EXPECT_EQ(regions[0].modulators, (std::vector<Modulator>{d[0], d[1], key_to_pan_again}));
  EXPECT_EQ(regions[1].modulators, (std::vector<Modulator>{d[0], d[1], key_to_pan, velocity_to_pan}));
}

TEST(Instrument, OwnsTheZonesUpToTheNextRecord) {
  // First zone indexes 0, 2 and 3 (the last one terminal): zones 0-1, then zone 2 alone.
  const std::vector<Zone> zones = {zone({{gt::pan, 1}}), zone({{gt::sample_id, 1}}), zone({{gt::pan, 2}})};
  auto instruments = Instrument::create(infos({0, 2, 3}), zones, samples(2));
  ASSERT_TRUE(instruments) << instruments.error().text();
  ASSERT_EQ(instruments->size(), 2u);
  ASSERT_EQ((*instruments)[0].regions.size(), 1u);  // zone 0 is its global zone
  EXPECT_EQ((*instruments)[0].regions[0].generator(gt::pan), 1);
  EXPECT_TRUE((*instruments)[1].regions.empty());  // zone 2 is global and alone

  // Records 1 and 2 both start at zone 2, so record 1 ends at zone 1, before its own start. An
  // instrument without zones must fail the whole load with its index in the message.
  auto same_start = Instrument::create(infos({0, 2, 2, 3}), zones, samples(2));
  ASSERT_FALSE(same_start);
  EXPECT_EQ(same_start.error().text(), "the instrument with the ID '1' has no zone");
}

TEST(Instrument, RegionsContainTheirKeyAndVelocityRanges) {
  auto regions = regions_of({zone({{gt::key_range, bb::range(40, 60)}, {gt::velocity_range, bb::range(1, 100)},
                                   {gt::sample_id, 0}})});
  ASSERT_EQ(regions.size(), 1u);
  struct Case {
    // Both ends of each range belong to it: 40, 60, 1 and 100 are inside, and their neighbours 39,
    // 61, 0 and 101 are outside.
    int key, velocity;
    bool contained;
  } cases[] = {{40, 1, true}, {60, 100, true}, {39, 50, false}, {61, 50, false}, {50, 0, false}, {50, 101, false}};
  for (const auto& c : cases) EXPECT_EQ(regions[0].contains(c.key, c.velocity), c.contained) << c.key << "/" << c.velocity;
}

TEST(Instrument, OffsetsMoveTheSamplePositionsInCoarseAndFineSteps) {
  auto regions = regions_of({zone({{gt::start_address_offset, 5}, {gt::start_address_coarse_offset, 1},
                                   {gt::end_address_offset, -5}, {gt::end_address_coarse_offset, -1},
                                   {gt::start_loop_address_offset, 1}, {gt::start_loop_address_coarse_offset, 2},
                                   {gt::end_loop_address_offset, -1}, {gt::end_loop_address_coarse_offset, 0},
                                   {gt::sample_id, 0}})});
  ASSERT_EQ(regions.size(), 1u);
  // Sample 0 starts at 0, ends at 500 and loops from 100 to 400. A coarse step is worth 32768
  // points and a fine step one. The sums are reported as they come out, even beyond the sample:
  // the start is 32773 and the end -32273.
  const auto p = regions[0].sample_positions();
  EXPECT_EQ(p.start, 0 + 5 + 32768);
  EXPECT_EQ(p.end, 500 - 5 - 32768);
  EXPECT_EQ(p.loop_start, 100 + 1 + 65536);
  EXPECT_EQ(p.loop_end, 399);
}
