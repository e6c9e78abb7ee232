#include "soundfont_bank.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(SoundFont, ReadsTimGm6mbWhole) {
  const auto bytes = read_file("/usr/share/sounds/sf2/TimGM6mb.sf2");
  ASSERT_FALSE(bytes.empty()) << "timgm6mb-soundfont is not installed";
  keldra::BinaryReader reader(bytes);
  auto bank = keldra::SoundFont::create(reader);
  ASSERT_TRUE(bank) << bank.error().text();
  EXPECT_EQ(bank->bits_per_sample(), 16);
  EXPECT_EQ(bank->info().version.major_version, 2);
  EXPECT_GE(bank->presets().size(), 128u);
  EXPECT_FALSE(bank->instruments().empty());
  for (const auto& instrument : bank->instruments())
    for (const auto& region : instrument.regions) {
      const auto p = region.sample_positions();
      EXPECT_LT(p.end, static_cast<std::int64_t>(bank->wave_data().size()));
      EXPECT_GT(region.sample_sample_rate, 0);
    }
}
