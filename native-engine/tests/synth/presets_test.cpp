/*
 * Pins the preset table to literal values: the order, names, labels and oscillator counts of its
 * rows, the exact match that lookup by name demands, and a sample of the sound parameters.
 */
#include "synth/presets.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace presets = native_engine::presets;

TEST(Presets, EveryRowIsFoundByItsNameAndCarriesItsLabel) {
  struct Row {
    std::string_view name, label;
    std::size_t oscillators;
  };
  const Row rows[] = {{"keys", "Keys", 2}, {"pad", "Pad", 2},     {"bass", "Bass", 2},
                      {"lead", "Lead", 2}, {"pluck", "Pluck", 1}, {"bell", "Bell", 3}};
  // Stops the test on a size mismatch, since the loop indexes both tables with the same i.
  ASSERT_EQ(presets::table.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    // The index must equal the row's position, so reordering the table fails here even when every
    // name is still found.
    EXPECT_EQ(presets::preset_index(rows[i].name), i) << rows[i].name;
    EXPECT_EQ(presets::table[i].name, rows[i].name);
    EXPECT_EQ(presets::table[i].label, rows[i].label);
    EXPECT_EQ(presets::table[i].oscillator_count, rows[i].oscillators) << rows[i].name;
  }
}

TEST(Presets, OtherTextsNameNoPreset) {
  for (std::string_view text : {"Keys", "keys ", " keys", "", "KEYS", "organ", "pluck\n"})
    EXPECT_EQ(presets::preset_index(text), std::nullopt) << '"' << text << '"';
}

TEST(Presets, ValuesAreTheNearestFloats) {
  // A few values that have no exact binary form, compared with the float nearest the decimal.
  EXPECT_EQ(presets::table[0].attack, 0.004f);
  // Row 5 is "bell", the one row with three oscillators, so index 2 is its last.
  EXPECT_EQ(presets::table[5].oscillators[2].ratio, 5.4f);
  EXPECT_EQ(presets::table[1].oscillators[0].detune, -9.0f);
  EXPECT_EQ(presets::table[4].cutoff_ratio, 6.0f);
  EXPECT_EQ(presets::table[4].sustain, 0.0f);
  EXPECT_EQ(presets::table[2].oscillators[1].wave, presets::Waveform::Sine);
  EXPECT_EQ(presets::table[2].oscillators[0].wave, presets::Waveform::Square);
}
