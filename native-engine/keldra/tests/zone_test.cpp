/*
 * Checks how zone lists are cut out of SoundFont bag records and how a zone's generators land in a
 * value table. Bag pairs are written as bytes, read back through `ZoneInfo::read_from_chunk`, and
 * handed to `Zone::create` with generator and modulator lists whose entries are easy to recognise.
 * The last bag only closes the run before it, so a list of n bags gives n - 1 zones.
 */
#include "zone.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/bank_builder.hpp"

using keldra::Generator;
using keldra::Modulator;
using keldra::Zone;
using keldra::ZoneInfo;

namespace {

// A record's counts come from the record after it, so callers write start indexes only. A failed
// read is reported by the expectation and gives an empty list, which keeps the dereference valid.
std::vector<ZoneInfo> bags(const std::vector<std::pair<std::uint16_t, std::uint16_t>>& records) {
  bank_builder::Bytes bytes;
  for (auto [generator, modulator] : records) {
    bank_builder::put16(bytes, generator);
    bank_builder::put16(bytes, modulator);
  }
  keldra::BinaryReader reader(bytes);
  auto list = ZoneInfo::read_from_chunk(reader, static_cast<std::uint32_t>(bytes.size()));
  EXPECT_TRUE(list);
  return list ? *list : std::vector<ZoneInfo>{};
}

// Type and amount both equal the index, so the first type in a zone shows where its run began.
std::vector<Generator> numbered_generators(std::size_t count) {
  std::vector<Generator> list;
  for (std::size_t i = 0; i < count; ++i) list.push_back({static_cast<std::uint16_t>(i), static_cast<std::int16_t>(i)});
  return list;
}

const std::vector<Modulator> two_modulators = {{2, 48, 1, 0, 0}, {3, 48, 2, 0, 0}};

}  // namespace

TEST(Zone, SplitsGeneratorsAndModulatorsByTheBagRecords) {
  // The second record starts at generator 2 and the third at 5, which gives 5 - 2 = 3 generators;
  // its modulators run from 0 to 1, which gives one.
  auto infos = bags({{0, 0}, {2, 0}, {5, 1}, {7, 1}});
  ASSERT_EQ(infos.size(), 4u);
  EXPECT_EQ(infos[1].generator_count, 3);
  EXPECT_EQ(infos[1].modulator_count, 1);
  EXPECT_EQ(infos[3].generator_count, 0);  // the terminal record

  auto zones = Zone::create(infos, numbered_generators(7), two_modulators);
  ASSERT_TRUE(zones) << zones.error().text();
  ASSERT_EQ(zones->size(), 3u);
  struct Expected {
    std::uint16_t first_type;
    std::size_t generators, modulators;
  } expected[] = {{0, 2, 0}, {2, 3, 1}, {5, 2, 0}};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& zone = (*zones)[i];
    ASSERT_EQ(zone.generators.size(), expected[i].generators) << i;
    EXPECT_EQ(zone.generators.front().type, expected[i].first_type) << i;
    EXPECT_EQ(zone.modulators.size(), expected[i].modulators) << i;
  }
  EXPECT_EQ((*zones)[1].modulators[0], two_modulators[0]);
}

TEST(Zone, ForgivesModulatorRangesButNotGeneratorRanges) {
  // Generator indexes that go down give the earlier zone a negative count: no generators.
  auto backwards = Zone::create(bags({{3, 0}, {1, 0}, {2, 0}}), numbered_generators(4), {});
  ASSERT_TRUE(backwards);
  EXPECT_TRUE((*backwards)[0].generators.empty());
  EXPECT_EQ((*backwards)[1].generators.size(), 1u);

  // A modulator run past the list is cut at its end, even when it starts past it.
  auto cut = Zone::create(bags({{0, 1}, {0, 5}, {0, 9}}), {}, two_modulators);
  // The first run covers modulators 1 to 4 of a list of two, so only index 1 is left; the second
  // starts at 5 and is empty.
  ASSERT_TRUE(cut);
  EXPECT_EQ((*cut)[0].modulators, (std::vector<Modulator>{two_modulators[1]}));
  EXPECT_TRUE((*cut)[1].modulators.empty());

  // A generator run past the list refuses the bank.
  auto past = Zone::create(bags({{0, 0}, {3, 0}}), numbered_generators(2), {});
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().text(), "the zone list is invalid");
}

TEST(Zone, AppliesGeneratorsInOrderAndIgnoresUnknownTypes) {
  Zone zone;
  zone.generators = {{43, bank_builder::range(0, 60)}, {17, 5}, {43, bank_builder::range(61, 127)}, {61, 7}, {0xFFFF, 9}};
  keldra::GeneratorValues values{};
  zone.apply_to(values);
  EXPECT_EQ(values[43], bank_builder::range(61, 127));  // the later key range counts
  EXPECT_EQ(values[17], 5);
  // The table starts as zeros, so counting the nonzero slots also catches a write by type 61 or
  // 0xFFFF to some other slot.
  int changed = 0;
  for (auto v : values) changed += v != 0;
  EXPECT_EQ(changed, 2);
}
