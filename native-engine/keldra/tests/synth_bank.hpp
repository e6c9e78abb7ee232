// Small banks for the synthesizer's tests, described with the keldra tests' bank builder: tones
// placed one after another in the sample data (each followed by 46 zero points), zones that name
// their sample or instrument last, and a looped square wave for tests that need only one sound.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "binary_reader.hpp"
#include "soundfont_bank.hpp"
#include "support/bank_builder.hpp"

namespace keldra_test {

using Generators = std::vector<std::pair<std::uint16_t, std::int16_t>>;

struct Tone {
  std::vector<std::int16_t> points{};
  std::int32_t loop_start = 0, loop_end = 0;  // relative to the tone's first point
  std::int32_t sample_rate = 48000;
  std::uint8_t pitch = 60;
  std::int8_t correction = 0;
};

// Appends the tone and its padding to the sample data; its sample index.
inline std::int16_t add_tone(bank_builder::BankModel& model, const Tone& tone) {
  const auto at = static_cast<std::uint32_t>(model.sample_data.size() / 2);
  auto points = tone.points;
  points.resize(points.size() + 46, 0);
  bank_builder::append(model.sample_data, bank_builder::points_to_bytes(points));
  const auto end = at + static_cast<std::uint32_t>(tone.points.size());
  model.samples.push_back({"tone", at, end, at + static_cast<std::uint32_t>(tone.loop_start),
                           at + static_cast<std::uint32_t>(tone.loop_end), tone.sample_rate, tone.pitch,
                           tone.correction, 0, 1});
  return static_cast<std::int16_t>(model.samples.size() - 1);
}

inline bank_builder::ZoneSpec zone_linked(const Generators& generators, std::uint16_t link_type, std::int16_t link) {
  bank_builder::ZoneSpec zone;
  for (const auto& [type, amount] : generators) zone.generators.push_back({type, amount});
  zone.generators.push_back({link_type, link});
  return zone;
}
inline bank_builder::ZoneSpec instrument_zone(const Generators& generators, std::int16_t sample = 0) {
  return zone_linked(generators, bank_builder::sample_id, sample);
}
inline bank_builder::ZoneSpec preset_zone(const Generators& generators, std::int16_t instrument = 0) {
  return zone_linked(generators, bank_builder::instrument, instrument);
}

// The bank as the synthesizer takes it; throws when it does not load.
inline std::shared_ptr<const keldra::SoundFont> load(const bank_builder::BankModel& model) {
  const auto bytes = bank_builder::build(model).bytes();
  keldra::BinaryReader reader(bytes);
  auto bank = keldra::SoundFont::create(reader);
  if (!bank) throw std::runtime_error("the test bank does not load: " + bank.error().text());
  return std::make_shared<const keldra::SoundFont>(std::move(*bank));
}

// One preset (0:0) of one instrument playing a square wave of 100 points (period 20, amplitude
// 16384) at 48000 Hz, looped from point 20 to 80, with the zones' generators as given.
inline bank_builder::BankModel square_bank(Generators instrument_generators = {}, Generators preset_generators = {}) {
  bank_builder::BankModel model;
  Tone square{.loop_start = 20, .loop_end = 80};
  for (int n = 0; n < 100; ++n) square.points.push_back(n % 20 < 10 ? 16384 : -16384);
  add_tone(model, square);
  instrument_generators.insert(instrument_generators.begin(), {54, 1});  // continuous loop
  model.instruments.push_back({"square", {instrument_zone(instrument_generators)}});
  model.presets.push_back({"square", 0, 0, {preset_zone(preset_generators)}});
  return model;
}

}  // namespace keldra_test
