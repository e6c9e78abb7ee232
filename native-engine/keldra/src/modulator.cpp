/*
 * Parses modulator records, merges lists of them and evaluates them for one note. Parsing and
 * merging allocate new lists; accumulate works on a finished list and asks source_value for two
 * factors per modulator. It only adds to the caller's sums, so the caller clears them before a
 * note and may pass several lists in turn.
 */
#include "modulator.hpp"

#include <algorithm>
#include <cmath>

namespace keldra {

namespace {

constexpr std::uint16_t controller_bit = 0x0080;
constexpr std::uint16_t direction_bit = 0x0100;
constexpr std::uint16_t bipolar_bit = 0x0200;
constexpr std::uint16_t absolute_value_transform = 2;
constexpr std::size_t record_size = 10;

enum Curve : std::uint16_t { linear = 0, concave = 1, convex = 2, switched = 3 };

// Both read the velocity reversed (index 2 with the direction bit), so velocity 127 adds nothing.
// For the cutoff, velocity 32 gives 1 - 32/127 = 0.748 and the switch gives 1, so the sum gets
// about -1795 cents; at velocity 64 the reversed value is 0.496 and the switch gives 0.
constexpr std::array<Modulator, 2> default_list = {{
    {0x0502, generator_type::initial_attenuation, 960, 0x0000, 0},
    {0x0102, generator_type::initial_filter_cutoff_frequency, -2400, 0x0D02, 0},
}};

float clamp_unit(float value) noexcept { return std::clamp(value, 0.0f, 1.0f); }

// y runs from 0 to 1.
float curve_value(std::uint16_t curve, float y) noexcept {
  // The concave curve reaches 1 once 1 - y falls to 10^-2.4, about 0.004, and is clamped beyond
  // that; y = 0.9 gives 0.417. Convex is its mirror image. The tests at the ends keep log10 from
  // being given 0.
  constexpr float c = -0.41666666f;
  switch (curve) {
    case concave: return y >= 1.0f ? 1.0f : clamp_unit(c * std::log10(1.0f - y));
    case convex: return 1.0f - y >= 1.0f ? 0.0f : 1.0f - clamp_unit(c * std::log10(1.0f - (1.0f - y)));
    case switched: return y >= 0.5f ? 1.0f : 0.0f;
    default: return y;  // linear, and the curve types that the format leaves undefined
  }
}

bool same_route(const Modulator& a, const Modulator& b) noexcept {
  return a.source == b.source && a.destination == b.destination && a.amount_source == b.amount_source &&
         a.transform == b.transform;
}

}  // namespace

std::expected<std::vector<Modulator>, SoundFontError> Modulator::read_from_chunk(BinaryReader& reader,
                                                                                 std::uint32_t size) {
  if (size % record_size != 0) return std::unexpected(SoundFontError::of(SoundFontError::Kind::invalid_modulator_list));
  // Taking the whole sub-chunk first lets one ok() test cover every record, since the size is an
  // exact multiple of the record size.
  auto bytes = reader.take(size);
  if (!reader.ok()) return std::unexpected(SoundFontError::read_error());
  BinaryReader records(bytes);
  std::vector<Modulator> list;
  const std::size_t count = size / record_size;
  list.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    Modulator m;
    m.source = records.read_u16();
    m.destination = records.read_u16();
    m.amount = records.read_i16();
    m.amount_source = records.read_u16();
    m.transform = records.read_u16();
    list.push_back(m);
  }
  if (!list.empty()) list.pop_back();  // the terminal record
  return list;
}

std::span<const Modulator, 2> Modulator::defaults() noexcept { return default_list; }

std::vector<Modulator> Modulator::merge(std::span<const Modulator> base, std::span<const Modulator> additions) {
  std::vector<Modulator> merged(base.begin(), base.end());
  merged.reserve(base.size() + additions.size());
  for (const auto& addition : additions) {
    auto same = std::find_if(merged.begin(), merged.end(),
                             [&](const Modulator& entry) { return same_route(entry, addition); });
    // Replacing instead of adding lets a zone change an inherited modulator: the same route with
    // amount 0 silences it.
    if (same != merged.end())
      *same = addition;
    else
      merged.push_back(addition);
  }
  return merged;
}

void Modulator::accumulate(std::span<const Modulator> modulators, std::int32_t key, std::int32_t velocity,
                           ModulatorSums& sums) noexcept {
  for (const auto& m : modulators) {
    // The sums have generator_count entries, so this test also keeps the index below in range.
    if (m.destination >= generator_count) continue;  // also the links to other modulators
    auto value = source_value(m.source, key, velocity);
    auto scale = source_value(m.amount_source, key, velocity);
    if (!value || !scale) continue;
    float result = *scale * (*value * static_cast<float>(m.amount));
    if (m.transform == absolute_value_transform) result = std::fabs(result);
    sums[m.destination] += result;
  }
}

std::optional<float> source_value(std::uint16_t source, std::int32_t key, std::int32_t velocity) noexcept {
  // Tested before the index, so that MIDI controllers 2 and 3 are not taken for velocity and key,
  // nor controller 0 for the constant.
  if (source & controller_bit) return std::nullopt;
  std::int32_t input = 0;
  switch (source & 0x7F) {
    case 0: return 1.0f;  // no controller: a constant, whatever the other bits say
    case 2: input = velocity; break;
    case 3: input = key; break;
    default: return std::nullopt;
  }
  float x = static_cast<float>(std::clamp(input, 0, 127)) / 127.0f;
  if (source & direction_bit) x = 1.0f - x;
  const auto curve = static_cast<std::uint16_t>(source >> 10);
  if (!(source & bipolar_bit)) return curve_value(curve, x);
  // Each half of the input runs the curve outward from the middle, and the lower half is negated:
  // with the linear curve, x = 0.75 gives 0.5 and x = 0.25 gives -0.5.
  if (x >= 0.5f) return curve_value(curve, (x - 0.5f) + (x - 0.5f));
  return -curve_value(curve, (0.5f - x) + (0.5f - x));
}

}  // namespace keldra
