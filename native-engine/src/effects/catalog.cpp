// The parameter catalog of the built-in kinds, the table of type texts, and the normalising of a
// record's parameters and equaliser bands into what a running insert holds.
#include <algorithm>

#include "effects/kind_helpers.hpp"

namespace native_engine::effects {
namespace {

using Type = Insert::Type;

// Each row holds a name, minimum, maximum and default. A row's position is also its slot in the
// normalised array, so reordering rows changes which value the processing code reads.
constexpr ParamEntry gain_params[] = {{"gainDb", -36, 24, 0}};
// retune_dynamics reads these by number: the knee is slot 4 and the makeup slot 5. Six rows fill
// max_params exactly; a seventh would make normalise write past its array.
constexpr ParamEntry compressor_params[] = {{"thresholdDb", -60, 0, -18}, {"ratio", 1, 20, 3},
                                            {"attackMs", 0.1f, 500, 10},  {"releaseMs", 5, 2000, 120},
                                            {"kneeDb", 0, 40, 6},         {"makeupDb", 0, 24, 0}};
constexpr ParamEntry limiter_params[] = {{"ceilingDb", -24, 0, -1}, {"releaseMs", 5, 1000, 60}};
constexpr ParamEntry gate_params[] = {{"thresholdDb", -90, 0, -45}, {"attackMs", 0.1f, 200, 5},
                                      {"releaseMs", 5, 2000, 150},  {"ratio", 1, 20, 6}};
constexpr ParamEntry reverb_params[] = {{"decaySeconds", 0.1f, 12, 2}, {"preDelayMs", 0, 200, 10},
                                        {"damping", 0, 1, 0.4f},       {"mix", 0, 1, 0.3f}};
// Feedback stops at 0.95, below 1, so that each pass round the delay line comes back quieter and
// the echoes die away.
constexpr ParamEntry delay_params[] = {{"timeMs", 1, 2000, 350}, {"feedback", 0, 0.95f, 0.35f}, {"mix", 0, 1, 0.3f}};
constexpr ParamEntry chorus_params[] = {{"rateHz", 0.05f, 10, 0.8f}, {"depthMs", 0.1f, 20, 3},
                                        {"delayMs", 1, 50, 20},      {"mix", 0, 1, 0.5f}};
// The first three rows match the chorus, since both kinds share process_modulated_rt. Feedback
// takes slot 3 here and pushes the mix to slot 4, where the chorus has it in slot 3.
constexpr ParamEntry flanger_params[] = {{"rateHz", 0.05f, 10, 0.3f}, {"depthMs", 0.1f, 10, 2},
                                         {"delayMs", 0.1f, 20, 1},    {"feedback", -0.95f, 0.95f, 0.5f},
                                         {"mix", 0, 1, 0.5f}};
constexpr ParamEntry phaser_params[] = {{"rateHz", 0.05f, 10, 0.5f},         {"depth", 0, 1, 0.7f},
                                        {"stages", 2, 12, 4},                {"feedback", 0, 0.95f, 0.3f},
                                        {"baseFrequencyHz", 50, 4000, 400}, {"mix", 0, 1, 0.5f}};
constexpr ParamEntry tremolo_params[] = {{"rateHz", 0.1f, 20, 5}, {"depth", 0, 1, 0.5f}};
constexpr ParamEntry saturation_params[] = {{"driveDb", 0, 36, 12}, {"mix", 0, 1, 1}};
constexpr ParamEntry stereo_width_params[] = {{"width", 0, 2, 1.3f}};

// Texts are matched exactly, including case. "eq" and "native" have no named parameters, so their
// normalised arrays stay all zero.
constexpr TypeRow types[] = {
    {"gain", Type::gain, gain_params},
    {"eq", Type::eq, {}},
    {"compressor", Type::compressor, compressor_params},
    {"limiter", Type::limiter, limiter_params},
    {"gate", Type::gate, gate_params},
    {"reverb", Type::reverb, reverb_params},
    {"delay", Type::delay, delay_params},
    {"chorus", Type::chorus, chorus_params},
    {"flanger", Type::flanger, flanger_params},
    {"phaser", Type::phaser, phaser_params},
    {"tremolo", Type::tremolo, tremolo_params},
    {"saturation", Type::saturation, saturation_params},
    {"stereoWidth", Type::stereo_width, stereo_width_params},
    {"native", Type::native, {}},
};

}  // namespace

const TypeRow* row_of(std::string_view type) noexcept {
  for (const TypeRow& row : types)
    if (row.text == type) return &row;
  return nullptr;
}

// An empty span means either an unknown type or a known one without parameters; row_of tells the
// two apart.
std::span<const ParamEntry> catalog(std::string_view type) noexcept {
  const TypeRow* row = row_of(type);
  return row ? row->params : std::span<const ParamEntry>{};
}

// The index is the slot normalise fills for that name: "mix" of "delay" gives 2.
std::optional<std::size_t> param_index(std::string_view type, std::string_view name) noexcept {
  const auto entries = catalog(type);
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (entries[i].name == name) return i;
  return std::nullopt;
}

// Walks the catalog rather than the sent map, so unknown names are ignored and missing ones take
// their default. For a compressor, a sent ratio of 50 becomes 20 and an absent attackMs becomes
// 10.
std::array<float, max_params> normalise(std::string_view type, const NumberMap& params) noexcept {
  std::array<float, max_params> out{};
  const auto entries = catalog(type);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ParamEntry& entry = entries[i];
    const auto found = params.find(entry.name);
    out[i] = clamp_to(found == params.end() ? entry.default_value : found->second, entry.min, entry.max);
  }
  return out;
}

EqBandTable eq_bands(std::span<const EqBandSpec> records) noexcept {
  EqBandTable table;
  // The limit is applied before narrowing to eight bits: 256 records give 8, where narrowing first
  // would give 0. Records after the eighth are dropped.
  table.count = static_cast<std::uint8_t>(std::min(records.size(), max_bands));
  for (std::size_t i = 0; i < table.count; ++i) {
    const EqBandSpec& r = records[i];
    // Numbers are copied without the clamping that parameters get. Disabled bands keep their
    // place, so indices still match the records.
    table.bands[i] = EqBand{r.frequency, r.gain, r.q, dsp::parse_filter_kind(r.type), r.enabled};
  }
  return table;
}

}  // namespace native_engine::effects
