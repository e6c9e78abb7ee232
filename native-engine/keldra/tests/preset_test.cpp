/*
 * Checks how zones become preset regions. A global zone supplies generators and modulators that
 * the following zones inherit or replace, and each remaining zone gives one region that refers to
 * an instrument by its index. The last test takes the same path through whole preset records, to
 * check their names, numbers and key ranges.
 */
#include "preset.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/bank_builder.hpp"

using keldra::Generator;
using keldra::Instrument;
using keldra::Modulator;
using keldra::PresetInfo;
using keldra::PresetRegion;
using keldra::Zone;
namespace gt = keldra::generator_type;
namespace bb = bank_builder;

namespace {

Zone zone(std::vector<Generator> generators, std::vector<Modulator> modulators = {}) {
  Zone z;
  z.generators = std::move(generators);
  z.modulators = std::move(modulators);
  return z;
}

// The instruments are empty because the tests look only at the index a region holds; two of them
// make 0 and 1 usable.
const std::vector<Instrument> two_instruments(2);

}  // namespace

TEST(Preset, AppliesTheGlobalZoneRuleAndTheDefaults) {
  const Modulator key_to_pan{0x0003, gt::pan, 100, 0, 0};
  const Modulator key_to_pan_again{0x0003, gt::pan, 30, 0, 0};
  struct Case {
    const char* what;
    std::vector<Zone> zones;
    std::vector<int> instruments;
  };
  // A first zone is global when its last generator is not the instrument. The last case depends on
  // that order: its first zone names instrument 1 but ends with pan, so it gives no region itself
  // and passes the instrument on.
  const std::vector<Case> cases = {
      {"no global zone", {zone({{gt::instrument, 1}}), zone({{gt::instrument, 0}})}, {1, 0}},
      {"global zone first", {zone({{gt::pan, 4}}), zone({{gt::instrument, 1}})}, {1}},
      {"a global zone only", {zone({{gt::pan, 4}})}, {}},
      {"a global instrument is inherited", {zone({{gt::instrument, 1}, {gt::pan, 4}}), zone({{gt::pan, 2}})}, {1}},
  };
  for (const auto& c : cases) {
    auto regions = PresetRegion::create(0, c.zones, two_instruments);
    ASSERT_TRUE(regions) << c.what << ": " << regions.error().text();
    ASSERT_EQ(regions->size(), c.instruments.size()) << c.what;
    for (std::size_t i = 0; i < regions->size(); ++i) EXPECT_EQ((*regions)[i].instrument, c.instruments[i]) << c.what;
  }

  auto regions = PresetRegion::create(3, std::vector<Zone>{zone({{gt::pan, 4}, {gt::coarse_tune, -2}}, {key_to_pan}),
                                                           zone({{gt::coarse_tune, 5}, {gt::instrument, 1}}, {key_to_pan_again})},
                                      two_instruments);
  ASSERT_TRUE(regions);
  ASSERT_EQ(regions->size(), 1u);
  keldra::GeneratorValues expected{};
  // The low byte is the lower bound and the high byte the upper, so 0x7F00 covers 0 to 127.
  // Generators not set here must stay 0.
  expected[gt::key_range] = expected[gt::velocity_range] = 0x7F00;
  expected[gt::pan] = 4;
  // The zone's value replaces the global one and is not added to it: -2 and 5 give 5, not 3.
  expected[gt::coarse_tune] = 5;
  expected[gt::instrument] = 1;
  EXPECT_EQ((*regions)[0].generators, expected);
  // No default modulators at preset level; the zone's own replaces the global one of the same route.
  EXPECT_EQ((*regions)[0].modulators, (std::vector<Modulator>{key_to_pan_again}));
}

// Folding must not depend on a global zone being there to merge with. Both modulators share one
// route, so the later one, with amount 2, remains.
TEST(Preset, FoldsIdenticalModulatorsOfAZoneWithoutAGlobalZone) {
  const Modulator first{0x0002, gt::pan, 1, 0, 0}, second{0x0002, gt::pan, 2, 0, 0};
  auto regions = PresetRegion::create(0, std::vector<Zone>{zone({{gt::instrument, 0}}, {first, second})}, two_instruments);
  ASSERT_TRUE(regions);
  EXPECT_EQ((*regions)[0].modulators, (std::vector<Modulator>{second}));
}

TEST(Preset, TakesNamesAndNumbersFromTheRecords) {
  // The second record is the terminal one and gives no preset. Library, genre and morphology get
  // different values so that a mix-up between them shows.
  std::vector<PresetInfo> infos = {{"Strings", 48, 8, 0, 0, 1, 2, 3}, {"EOP", 0, 0, 1, 0, 0, 0, 0}};
  auto presets = keldra::Preset::create(infos, std::vector<Zone>{zone({{gt::key_range, bb::range(10, 20)}, {gt::instrument, 1}})},
                                        two_instruments);
  ASSERT_TRUE(presets) << presets.error().text();
  ASSERT_EQ(presets->size(), 1u);
  const auto& p = (*presets)[0];
  EXPECT_EQ(p.name, "Strings");
  EXPECT_EQ(p.patch_number, 48);
  EXPECT_EQ(p.bank_number, 8);
  EXPECT_EQ(p.library, 1);
  EXPECT_EQ(p.genre, 2);
  EXPECT_EQ(p.morphology, 3);
  ASSERT_EQ(p.regions.size(), 1u);
  // Both ends of the key range count as inside. The zone sets no velocity range, so 0 and 127 both
  // match.
  EXPECT_TRUE(p.regions[0].contains(10, 127));
  EXPECT_TRUE(p.regions[0].contains(20, 0));
  EXPECT_FALSE(p.regions[0].contains(21, 64));
}
