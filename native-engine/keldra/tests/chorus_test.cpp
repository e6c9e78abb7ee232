#include "chorus.hpp"

#include <gtest/gtest.h>

#include <vector>

using keldra::Chorus;

TEST(Chorus, SizesItsBufferAndDelayTableFromTheSampleRate) {
  struct Case {
    int rate;
    std::size_t buffer, table;
  };
  // trunc(0.0039 x rate) + 2 and round(rate / 0.4).
  for (const auto& c : {Case{48000, 189, 120000}, Case{44100, 173, 110250}, Case{16000, 64, 40000},
                        Case{192000, 750, 480000}}) {
    const Chorus chorus(c.rate, 0.002, 0.0019, 0.4);
    EXPECT_EQ(chorus.buffer_length(), c.buffer) << c.rate;
    EXPECT_EQ(chorus.delay_table().size(), c.table) << c.rate;
  }
  const Chorus chorus(48000, 0.002, 0.0019, 0.4);
  const auto table = chorus.delay_table();
  EXPECT_NEAR(table[0], 96.0f, 1e-4);       // the centre delay, 2 ms
  EXPECT_NEAR(table[30000], 187.2f, 1e-3);  // 3.9 ms, a quarter period on
  EXPECT_NEAR(table[90000], 4.8f, 1e-3);    // 0.1 ms
}

TEST(Chorus, DelaysEachSideByItsPlaceInTheSweep) {
  // The left side starts at the centre delay (96 samples), the right side at the longest (187.2).
  Chorus chorus(48000, 0.002, 0.0019, 0.4);
  std::vector<float> in(256, 0.0f), left(256), right(256);
  in[0] = 1.0f;
  chorus.process(in, in, left, right);
  auto first = [](const std::vector<float>& out) {
    for (std::size_t n = 0; n < out.size(); ++n)
      if (out[n] != 0.0f) return n;
    return out.size();
  };
  EXPECT_EQ(first(left), 96u);
  EXPECT_EQ(first(right), 187u);
}

TEST(Chorus, AConstantInputSettlesToThatConstantOnBothSides) {
  Chorus chorus(48000, 0.002, 0.0019, 0.4);
  std::vector<float> in(64, 0.25f), left(64), right(64);
  for (int b = 0; b < 10; ++b) chorus.process(in, in, left, right);
  for (std::size_t n = 0; n < 64; ++n) {
    EXPECT_FLOAT_EQ(left[n], 0.25f);
    EXPECT_FLOAT_EQ(right[n], 0.25f);
  }
}

// Sound, silence, sound again: the skipping chorus gives the full one's output to the sample (a
// skipped block counts as silence) and stays on its sweep, and it skips once its delay is empty.
TEST(Chorus, SkipsSilenceOnlyOnceItsDelayIsEmptyWithTheSameOutput) {
  Chorus full(48000, 0.002, 0.0019, 0.4), skipping(48000, 0.002, 0.0019, 0.4);
  std::vector<float> left_in(64), right_in(64), full_left(64), full_right(64), left(64), right(64);
  int skipped = 0;
  for (int b = 0; b < 1000; ++b) {
    const bool sounding = b < 10 || (b >= 500 && b < 510) || b == 777;
    for (std::size_t n = 0; n < 64; ++n) {
      left_in[n] = sounding ? std::sin(0.01f * static_cast<float>(b * 64 + n)) : 0.0f;
      right_in[n] = sounding ? std::cos(0.013f * static_cast<float>(b * 64 + n)) : 0.0f;
    }
    full.process(left_in, right_in, full_left, full_right);
    if (!skipping.process_unless_silent(left_in, right_in, left, right)) {
      ++skipped;
      EXPECT_FALSE(sounding);
      std::fill(left.begin(), left.end(), 0.0f);
      std::fill(right.begin(), right.end(), 0.0f);
    }
    for (std::size_t n = 0; n < 64; ++n) {
      ASSERT_EQ(left[n], full_left[n]) << "block " << b << " frame " << n;
      ASSERT_EQ(right[n], full_right[n]) << "block " << b << " frame " << n;
    }
  }
  EXPECT_GT(skipped, 900);
}
