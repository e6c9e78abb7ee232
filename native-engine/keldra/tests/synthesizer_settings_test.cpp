/*
 * Runs one table of sample rate, block size and polyphony through validate(): a row with an empty
 * text must be accepted, and the others must be refused with exactly that message. The rows sit on
 * both ends of each range and one step outside them, so a bound that moves or turns exclusive
 * fails a row.
 */
#include "synthesizer_settings.hpp"

#include <gtest/gtest.h>

using keldra::SynthesizerSettings;

TEST(SynthesizerSettings, RefusesTheFirstSettingOutOfRangeWithItsText) {
  struct Case {
    std::int32_t rate;
    std::size_t block, polyphony;
    const char* text;  // empty: accepted
  };
  const Case cases[] = {
      {16000, 8, 8, ""},
      {192000, 1024, 256, ""},
      {8000, 64, 64, "the sample rate must be between 16000 and 192000, but was 8000"},
      {15999, 64, 64, "the sample rate must be between 16000 and 192000, but was 15999"},
      {192001, 64, 64, "the sample rate must be between 16000 and 192000, but was 192001"},
      {-48000, 64, 64, "the sample rate must be between 16000 and 192000, but was -48000"},
      {48000, 7, 64, "the block size must be between 8 and 1024, but was 7"},
      {48000, 1025, 64, "the block size must be between 8 and 1024, but was 1025"},
      {48000, 64, 7, "the maximum number of polyphony must be between 8 and 256, but was 7"},
      {48000, 64, 257, "the maximum number of polyphony must be between 8 and 256, but was 257"},
      // In order: the sample rate, then the block size, then the polyphony.
      {1, 0, 0, "the sample rate must be between 16000 and 192000, but was 1"},
      {48000, 0, 0, "the block size must be between 8 and 1024, but was 0"},
  };
  for (const auto& c : cases) {
    const SynthesizerSettings settings{.sample_rate = c.rate, .block_size = c.block, .maximum_polyphony = c.polyphony};
    const auto valid = settings.validate();
    if (*c.text == '\0') {
      EXPECT_TRUE(valid.has_value()) << c.rate << " " << c.block << " " << c.polyphony;
    } else {
      // An ASSERT, because error() may be read only when no value is held; it ends the test at the
      // first row wrongly accepted.
      ASSERT_FALSE(valid.has_value()) << c.text;
      EXPECT_EQ(valid.error().text(), c.text);
    }
  }
}
