/*
 * Turns insert records into running effects and applies them in place to stereo blocks.
 * Insert::build looks the type name up in a table, clamps the parameters, creates the delay lines,
 * filters or plug-in that type needs, and ends with retune, which derives the filter and dynamics
 * coefficients. Later changes through set and set_param only move smoother targets and retune
 * again, so the audio state carries on. Insert::process switches on the type and keeps phases,
 * envelopes and lines in the insert between blocks. GainRange stands apart: it holds no audio
 * state and gives a gain as a function of time.
 */
#include "effects/effects.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <type_traits>

#include "base/base64.hpp"
#include "base/log.hpp"
#include "base/numeric.hpp"
#include "base/text.hpp"
#include "dsp/fast_math.hpp"
#include "effects/dynamics.hpp"
#include "plugins/formats/formats.hpp"

namespace native_engine::effects {
namespace {

using Type = Insert::Type;

constexpr float half_pi = std::numbers::pi_v<float> / 2.0f;

// Each entry gives name, minimum, maximum and default. The position in a table is the parameter's
// index, which build, retune and the process functions use as a bare number, so reordering a table
// means changing those uses too. normalise writes a whole table into an array of max_params
// without a check, so max_params must be at least the longest table's length.
constexpr ParamEntry gain_params[] = {{"gainDb", -36, 24, 0}};
constexpr ParamEntry compressor_params[] = {{"thresholdDb", -60, 0, -18}, {"ratio", 1, 20, 3},
                                            {"attackMs", 0.1f, 500, 10},  {"releaseMs", 5, 2000, 120},
                                            {"kneeDb", 0, 40, 6},         {"makeupDb", 0, 24, 0}};
// The release sits at index 1 here but at index 3 for the compressor, which is why retune treats
// the two types separately although they share one kind of state.
constexpr ParamEntry limiter_params[] = {{"ceilingDb", -24, 0, -1}, {"releaseMs", 5, 1000, 60}};
constexpr ParamEntry gate_params[] = {{"thresholdDb", -90, 0, -45}, {"attackMs", 0.1f, 200, 5},
                                      {"releaseMs", 5, 2000, 150},  {"ratio", 1, 20, 6}};
// Only mix, index 3, is read while processing; the first three go into the impulse in
// Insert::build.
constexpr ParamEntry reverb_params[] = {{"decaySeconds", 0.1f, 12, 2}, {"preDelayMs", 0, 200, 10},
                                        {"damping", 0, 1, 0.4f},       {"mix", 0, 1, 0.3f}};
constexpr ParamEntry delay_params[] = {{"timeMs", 1, 2000, 350}, {"feedback", 0, 0.95f, 0.35f}, {"mix", 0, 1, 0.3f}};
constexpr ParamEntry chorus_params[] = {{"rateHz", 0.05f, 10, 0.8f}, {"depthMs", 0.1f, 20, 3},
                                        {"delayMs", 1, 50, 20},      {"mix", 0, 1, 0.5f}};
// Feedback takes index 3, so the mix moves to 4, while the chorus has its mix at 3;
// process_modulated_rt picks the index by type.
constexpr ParamEntry flanger_params[] = {{"rateHz", 0.05f, 10, 0.3f}, {"depthMs", 0.1f, 10, 2},
                                         {"delayMs", 0.1f, 20, 1},    {"feedback", -0.95f, 0.95f, 0.5f},
                                         {"mix", 0, 1, 0.5f}};
constexpr ParamEntry phaser_params[] = {{"rateHz", 0.05f, 10, 0.5f},         {"depth", 0, 1, 0.7f},
                                        {"stages", 2, 12, 4},                {"feedback", 0, 0.95f, 0.3f},
                                        {"baseFrequencyHz", 50, 4000, 400}, {"mix", 0, 1, 0.5f}};
constexpr ParamEntry tremolo_params[] = {{"rateHz", 0.1f, 20, 5}, {"depth", 0, 1, 0.5f}};
constexpr ParamEntry saturation_params[] = {{"driveDb", 0, 36, 12}, {"mix", 0, 1, 1}};
constexpr ParamEntry stereo_width_params[] = {{"width", 0, 2, 1.3f}};

// Ties a record's type name to its enum value and parameter table. An empty table, as for eq and
// native, means normalise returns all zeros and set_param ignores every index.
struct TypeRow {
  std::string_view text;
  Type type;
  std::span<const ParamEntry> params;
};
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

// Linear search by exact name. Null means an unknown type, which build turns into a pass-through
// and catalog into an empty span.
const TypeRow* row_of(std::string_view type) noexcept {
  for (const TypeRow& row : types)
    if (row.text == type) return &row;
  return nullptr;
}

// Clamped to [lo, hi]; NaN gives lo.
float clamp_to(float v, float lo, float hi) noexcept { return numeric::nan_min(numeric::nan_max(v, lo), hi); }

// Amplitude decibels to a linear factor: 20 dB gives 10, and -6 dB gives about 0.501.
float db_to_gain(float db) noexcept { return std::pow(10.0f, db / 20.0f); }

// The equal-power law: dry × cos θ + wet × sin θ with θ = clamp(mix, 0, 1) × π/2, used for both
// channels.
struct EqualPower {
  // The two gains have squares that add up to 1: a mix of 0.5 gives θ = π/4 and about 0.707 for
  // both, while 0 gives dry 1 and wet 0. A NaN mix clamps to 0, so it is all dry.
  float dry, wet;
  explicit EqualPower(float mix) noexcept {
    const float theta = clamp_to(mix, 0.0f, 1.0f) * half_pi;
    dry = std::cos(theta);
    wet = std::sin(theta);
  }
  float operator()(float dry_sample, float wet_sample) const noexcept { return dry_sample * dry + wet_sample * wet; }
};

// The law of the last mix value asked for: cos and sin run again only when the value changes,
// which a settled mix smoother never does, so a block usually computes them once.
class EqualPowerMemo {
public:
  // The reference points into the memo and its contents change at the next call with another mix,
  // so use or copy the gains before asking again.
  const EqualPower& operator()(float mix) noexcept {
    if (!(mix == mix_)) {  // NaN never matches, so it is computed every time, as without the memo
      mix_ = mix;
      law_ = EqualPower(mix);
    }
    return law_;
  }

private:
  // Starting at NaN makes the first call compute the law, whatever mix it brings.
  float mix_ = std::numeric_limits<float>::quiet_NaN();
  EqualPower law_{0.0f};
};

float advance_phase(float phase, float step) noexcept {
  const float next = phase + step;
  // The usual cases without a call: floor is 0 or 1 there, and the results are the same.
  if (next > 0.0f && next < 1.0f) return next;
  if (next >= 1.0f && next < 2.0f) return next - 1.0f;
  return next - std::floor(next);
}

// The per-sample factor of a one-pole glide that leaves 1/e (about 37 %) of the distance after the
// given time. 10 ms at 48000 Hz is 480 samples, so exp(-1/480), about 0.9979. The time must be
// above zero, which callers ensure with a lower bound.
float time_coefficient(float seconds, float sample_rate) noexcept { return std::exp(-1.0f / (seconds * sample_rate)); }

// The section's recursion on local copies of its state and coefficients: written through the
// sample spans, they would have to be stored and read again every sample.
template <class Section>
void run_section_rt(Section& s, std::span<float> left, std::span<float> right) noexcept {
  const dsp::BiquadCoefficients c = s.c;
  dsp::BiquadState l = s.left, r = s.right;
  for (std::size_t i = 0; i < left.size(); ++i) {
    left[i] = l.step_rt(c, left[i]);
    right[i] = r.step_rt(c, right[i]);
  }
  // Without this write-back the next block would start from the old filter memory and click at the
  // boundary.
  s.left = l;
  s.right = r;
}

// Two sections in series, the second one sample behind the first, so that their recursions
// overlap; each still sees its samples in order, so the result is that of one after the other.
template <class Section>
void run_sections_rt(Section& first, Section& second, std::span<float> left, std::span<float> right) noexcept {
  const std::size_t n = left.size();
  // The code below reads element 0 before the loop and writes element n - 1 after it, so an empty
  // block has to leave here.
  if (n == 0) return;
  const dsp::BiquadCoefficients c1 = first.c, c2 = second.c;
  dsp::BiquadState l1 = first.left, r1 = first.right, l2 = second.left, r2 = second.right;
  // Holds the first section's output for the frame that the second section has not processed yet.
  float l = l1.step_rt(c1, left[0]), r = r1.step_rt(c1, right[0]);
  for (std::size_t i = 1; i < n; ++i) {
    const float next_l = l1.step_rt(c1, left[i]), next_r = r1.step_rt(c1, right[i]);
    // Frame i has already been read above, so writing the finished frame i - 1 over the input
    // loses nothing.
    left[i - 1] = l2.step_rt(c2, l);
    right[i - 1] = r2.step_rt(c2, r);
    l = next_l;
    r = next_r;
  }
  // The second section is still one frame behind when the loop ends; this handles that last frame,
  // and for a one-frame block it is the section's only step.
  left[n - 1] = l2.step_rt(c2, l);
  right[n - 1] = r2.step_rt(c2, r);
  first.left = l1, first.right = r1, second.left = l2, second.right = r2;
}

}  // namespace

// The span refers to the static tables, so it stays valid. Empty stands for an unknown type as
// well as for one without parameters.
std::span<const ParamEntry> catalog(std::string_view type) noexcept {
  const TypeRow* row = row_of(type);
  return row ? row->params : std::span<const ParamEntry>{};
}

// The index found here is the one set_param takes and the one the smoothers are stored under.
std::optional<std::size_t> param_index(std::string_view type, std::string_view name) noexcept {
  const auto entries = catalog(type);
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (entries[i].name == name) return i;
  return std::nullopt;
}

// Walks the table, not the map: names the table lacks are ignored, missing ones take the default,
// and slots past the table stay 0. A compressor ratio of 50 becomes 20, and NaN becomes the
// entry's minimum.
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

// Bands beyond max_bands are dropped from the end. The order of the rest is kept, so a band's
// position is also the index of its filter section.
EqBandTable eq_bands(std::span<const EqBandSpec> records) noexcept {
  EqBandTable table;
  table.count = static_cast<std::uint8_t>(std::min(records.size(), max_bands));
  for (std::size_t i = 0; i < table.count; ++i) {
    const EqBandSpec& r = records[i];
    table.bands[i] = EqBand{r.frequency, r.gain, r.q, dsp::parse_filter_kind(r.type), r.enabled};
  }
  return table;
}

// Fails with a message when the record has no plug-in id, when its state does not decode, or when
// plugins::load fails. A missing or empty state is no error: the plug-in is then loaded without
// one.
std::expected<std::unique_ptr<plugins::NativePlugin>, std::string> load_native(const InsertSpec& record,
                                                                               unsigned sample_rate) {
  if (!record.plugin_id) return std::unexpected("A plugin insert names no plugin");
  std::optional<std::vector<std::uint8_t>> state;
  if (record.plugin_state && !record.plugin_state->empty()) {
    auto decoded = base64::decode(*record.plugin_state);
    if (!decoded) return std::unexpected(text::fill("The plugin's state is damaged: {}", decoded.error()));
    state = std::move(*decoded);
  }
  // Only a view of the decoded bytes, so state must stay alive and unchanged until load returns.
  std::optional<std::span<const std::uint8_t>> bytes;
  if (state) bytes = std::span<const std::uint8_t>(*state);
  return plugins::load(*record.plugin_id, sample_rate, bytes);
}

// The order matters: the parameters and bands come first because the kinds and retune read them,
// and retune comes last because it also needs the kind and the sample rate.
Insert Insert::build(const InsertSpec& record, unsigned sample_rate) {
  Insert insert;
  const TypeRow* row = row_of(record.type);
  insert.type_ = row ? row->type : Type::pass_through;
  insert.params_ = normalise(record.type, record.params);
  const EqBandTable table = eq_bands(record.eq_bands);
  insert.bands_ = table.bands;
  insert.band_count_ = table.count;

  const float sr = static_cast<float>(sample_rate);
  // 6 ms rounded to whole samples: 288 at 48000 Hz, and 265 (from 264.6) at 44100 Hz.
  const std::size_t look_ahead = static_cast<std::size_t>(std::lround(0.006 * sample_rate));
  auto seconds = [&](double s) { return static_cast<std::size_t>(s * sample_rate); };
  switch (insert.type_) {
    case Type::eq:
      insert.kind_ = Equaliser{};
      break;
    case Type::compressor:
    case Type::limiter:
      // Room for a whole chunk beyond the look-ahead: a chunk is pushed before it is read back.
      insert.kind_ = Compressor{dsp::DelayLine(look_ahead + 4 + dynamics_chunk),
                                dsp::DelayLine(look_ahead + 4 + dynamics_chunk)};
      std::get<Compressor>(insert.kind_).look_ahead = look_ahead;
      std::get<Compressor>(insert.kind_).sample_rate = sr;
      break;
    case Type::gate: {
      // The gate measures its level once per hop of 10 ms, which is 480 samples at 48000 Hz.
      Gate gate;
      gate.hop = seconds(0.01);
      gate.sample_rate = sr;
      insert.kind_ = gate;
      break;
    }
    case Type::reverb: {
      // Only these build-time values shape the impulse; changing them needs a rebuild.
      const auto impulse = dsp::reverb_impulse(insert.params_[0], insert.params_[1], insert.params_[2], sample_rate);
      insert.kind_ = Reverb{std::make_unique<dsp::Convolver>(impulse, dsp::convolver_normalisation(impulse, sample_rate))};
      break;
    }
    case Type::delay:
      // timeMs goes up to 2000, so 2.1 s holds the longest echo with some room left.
      insert.kind_ = Echo{dsp::DelayLine(seconds(2.1))};
      break;
    case Type::chorus:
    case Type::flanger:
      // The longest sweep is the chorus's 50 ms delay plus 20 ms depth, 70 ms in all, which fits
      // in 0.1 s. Raising those maxima means lengthening these lines.
      insert.kind_ = Modulated{dsp::DelayLine(seconds(0.1)), dsp::DelayLine(seconds(0.1))};
      break;
    case Type::phaser:
      insert.kind_ = Phaser{};
      break;
    case Type::native:
      if (auto plugin = load_native(record, sample_rate)) {
        insert.kind_ = Native{std::move(*plugin)};
      } else {
        log::failure("plugins", plugin.error());
        // process calls std::get<Native> for the native type, and with no Native in kind_ that
        // would throw inside a noexcept function and end the program. Changing the type keeps the
        // insert usable and lets audio through unchanged.
        insert.type_ = Type::pass_through;
      }
      break;
    default:
      break;
  }

  // A 20 ms time constant for parameter changes. Current value and target start out equal, so a
  // new insert begins at its settings instead of gliding to them.
  const float k = std::exp(-1.0f / (0.02f * sr));
  for (std::size_t i = 0; i < max_params; ++i) insert.smoothers_[i] = {insert.params_[i], insert.params_[i], k};
  insert.id_ = record.id;
  insert.type_name_ = record.type;
  insert.enabled_ = record.enabled;
  insert.lfo_phase_ = 0.0f;
  insert.sample_rate_ = sr;
  insert.retune();
  return insert;
}

Insert::~Insert() = default;

// Takes the parameters as they are, without the clamping that set_param does, so they should come
// from normalise. Type, lines, impulse and plug-in stay as built; changing those takes a new
// insert.
void Insert::set(const InsertSettings& settings) noexcept {
  enabled_ = settings.enabled;
  params_ = settings.params;
  bands_ = settings.bands;
  band_count_ = std::min<std::uint8_t>(settings.band_count, max_bands);
  for (std::size_t i = 0; i < max_params; ++i) smoothers_[i].target = params_[i];
  retune();
}

// An index outside the type's table is ignored, so this does nothing for eq and native inserts.
// Values are clamped: 30 for the compressor's makeup at index 5 becomes 24.
void Insert::set_param(std::size_t index, float value) noexcept {
  const auto entries = catalog(type_name_);
  if (index >= max_params || index >= entries.size()) return;
  params_[index] = clamp_to(value, entries[index].min, entries[index].max);
  smoothers_[index].target = params_[index];
  retune();
}

// Recomputes what is derived from params_ and bands_ for the equaliser, compressor and limiter;
// the other kinds need nothing here. Coefficients change at once, unsmoothed, while filter
// memories and the envelope are kept.
void Insert::retune() noexcept {
  const float sr = sample_rate_;
  if (auto* eq = std::get_if<Equaliser>(&kind_)) {
    for (std::size_t i = 0; i < band_count_; ++i) {
      const EqBand& band = bands_[i];
      // A band without a filter kind has no coefficients to compute, and process skips it as well.
      if (band.filter == dsp::FilterKind::none) continue;
      eq->sections[i].c = dsp::biquad_coefficients(band.filter, band.frequency, band.q, band.gain, sr);
    }
  } else if (auto* c = std::get_if<Compressor>(&kind_)) {
    if (type_ == Type::compressor) {
      c->threshold = params_[0];
      c->ratio = std::max(params_[1], 1.0f);
      c->knee = std::max(params_[4], 0.0f);
      c->attack = time_coefficient(std::max(params_[2] / 1000.0f, 0.0001f), sr);
      c->release = time_coefficient(std::max(params_[3] / 1000.0f, 0.001f), sr);
      // With a curve that gives -12 dB at full scale, the gain is about 0.251 and 0.251 to the
      // power -0.6 is about 2.29, or 7.2 dB of makeup.
      const float full_scale = static_curve(0.0f, {c->threshold, c->ratio, c->knee});
      // 60 % of the reduction at full scale comes back, on top of the chosen makeup.
      c->makeup = db_to_gain(params_[5]) * std::pow(1.0f / std::max(db_to_gain(full_scale), 0.000001f), 0.6f);
    } else {
      c->threshold = params_[0];
      c->ratio = 20.0f;
      c->knee = 0.0f;
      c->attack = time_coefficient(0.001f, sr);
      c->release = time_coefficient(std::max(params_[1] / 1000.0f, 0.001f), sr);
      // At ratio 20 a full-scale input is reduced by 1 - 1/20 = 0.95 of the threshold. For -1 dB
      // that is 0.95 dB, and 60 % of it, 0.57 dB, gives a makeup of about 1.068.
      c->makeup = c->threshold < 0.0f
                      ? std::pow(1.0f / std::max(db_to_gain(0.95f * c->threshold), 0.000001f), 0.6f)
                      : 1.0f;
    }
  }
}

// Works in place on the shorter of the two lengths. A disabled insert returns before touching
// anything, so its smoothers, phases and lines stand still until it is enabled again.
void Insert::process(std::span<float> left, std::span<float> right) noexcept {
  if (!enabled_) return;
  const std::size_t n = std::min(left.size(), right.size());
  left = left.first(n);
  right = right.first(n);
  const float sr = sample_rate_;
  EqualPowerMemo mix_law;

  switch (type_) {
    case Type::gain:
      for (std::size_t i = 0; i < n; ++i) {
        const float g = db_to_gain(smoothed_rt(0));
        left[i] *= g;
        right[i] *= g;
      }
      break;
    case Type::eq: {
      auto& eq = std::get<Equaliser>(kind_);
      // Collects the active bands in order so that they can run in pairs: five bands make two
      // pairs and one single section. Skipped bands keep their filter memory untouched.
      std::array<Section*, max_bands> running{};
      std::size_t count = 0;
      for (std::size_t b = 0; b < band_count_; ++b)
        if (bands_[b].enabled && bands_[b].filter != dsp::FilterKind::none) running[count++] = &eq.sections[b];
      std::size_t b = 0;
      for (; b + 1 < count; b += 2) run_sections_rt(*running[b], *running[b + 1], left, right);
      if (b < count) run_section_rt(*running[b], left, right);
      break;
    }
    case Type::compressor:
    case Type::limiter:
      process_compressor_rt(std::get<Compressor>(kind_), left, right);
      break;
    case Type::gate:
      process_gate_rt(std::get<Gate>(kind_), left, right);
      break;
    case Type::reverb: {
      dsp::Convolver& convolver = *std::get<Reverb>(kind_).convolver;
      for (std::size_t i = 0; i < n; ++i) {
        const EqualPower& mix = mix_law(smoothed_rt(3));
        const auto [wet_left, wet_right] = convolver.step_rt(left[i], right[i]);
        left[i] = mix(left[i], wet_left);
        right[i] = mix(right[i], wet_right);
      }
      break;
    }
    case Type::delay: {
      dsp::DelayLine& line = std::get<Echo>(kind_).line;
      const std::size_t held = process_held_delay_rt(line, left, right);
      // Takes over from the frame where the chunked path stopped, which is frame 0 if a smoother
      // is still moving.
      for (std::size_t i = held; i < n; ++i) {
        const float time_ms = smoothed_rt(0), feedback = smoothed_rt(1);
        const EqualPower& mix = mix_law(smoothed_rt(2));
        // The line is read before this frame is pushed, so its newest sample is already one frame
        // old; hence the - 1. 350 ms at 48000 Hz is 16800 samples and reads at 16799.
        const float y = line.read(time_ms / 1000.0f * sr - 1.0f);
        // The echo is mono: the average of both channels goes in together with the fed-back echo,
        // and both channels get the same wet sample.
        line.push((left[i] + right[i]) * 0.5f + feedback * y);
        left[i] = mix(left[i], y);
        right[i] = mix(right[i], y);
      }
      break;
    }
    case Type::chorus:
    case Type::flanger:
      process_modulated_rt(std::get<Modulated>(kind_), left, right);
      break;
    case Type::phaser:
      process_phaser_rt(std::get<Phaser>(kind_), left, right);
      break;
    case Type::tremolo:
      for (std::size_t i = 0; i < n; ++i) {
        const float rate = smoothed_rt(0), depth = smoothed_rt(1);
        // Swings between 1 - depth and 1, so it never boosts: a depth of 0.5 gives 0.75 ± 0.25,
        // from 0.5 to 1.
        const float g = (1.0f - depth / 2.0f) + (depth / 2.0f) * dsp::sine_of_turn(lfo_phase_);
        lfo_phase_ = advance_phase(lfo_phase_, rate / sr);
        left[i] *= g;
        right[i] *= g;
      }
      break;
    case Type::saturation:
      for (std::size_t i = 0; i < n; ++i) {
        const float drive = db_to_gain(smoothed_rt(0));
        const EqualPower& mix = mix_law(smoothed_rt(1));
        // Dividing by this makes an input of ±1 come out at ±1 whatever the drive. At 12 dB the
        // drive is about 3.98, and an input of 0.25 comes out near 0.76. From 0 dB up the divisor
        // is at least tanh(1), so it is not near zero.
        const float full_scale = std::tanh(drive);
        for (float* x : {&left[i], &right[i]}) *x = mix(*x, std::tanh(clamp_to(*x, -1.0f, 1.0f) * drive) / full_scale);
      }
      break;
    case Type::stereo_width:
      for (std::size_t i = 0; i < n; ++i) {
        const float w = smoothed_rt(0);
        // A width of 0 gives mono, 1 leaves the signal as it was, and 2 doubles the side: left 1
        // and right 0 become 1.5 and -0.5.
        const float mid = (left[i] + right[i]) / 2.0f, side = (left[i] - right[i]) / 2.0f * w;
        left[i] = mid + side;
        right[i] = mid - side;
      }
      break;
    case Type::native:
      if (!std::get<Native>(kind_).plugin.process_rt(left, right)) {  // a failed plug-in is silent
        std::fill(left.begin(), left.end(), 0.0f);
        std::fill(right.begin(), right.end(), 0.0f);
      }
      break;
    case Type::pass_through:
      break;
  }
}

// Works in chunks so that a fixed array on the stack serves a block of any length. The envelope
// and the lines carry over, so chunk borders do not restart the detector.
void Insert::process_compressor_rt(Compressor& c, std::span<float> left, std::span<float> right) noexcept {
  const DynamicsCurve curve{c.threshold, c.ratio, c.knee};
  std::array<float, dynamics_chunk> gains;
  for (std::size_t first = 0; first < left.size(); first += dynamics_chunk) {
    const std::size_t n = std::min(dynamics_chunk, left.size() - first);
    const std::span<float> l = left.subspan(first, n), r = right.subspan(first, n);
    // One buffer serves three steps in turn: target reductions in dB, then envelopes in dB, then
    // linear gains. The calls below have to keep that order.
    const std::span<float> g = std::span(gains).first(n);
    // Both channels share one detector on the undelayed input.
    detector_targets_rt(l, r, curve, g);
    c.envelope = follow_envelope_rt(c.envelope, c.attack, c.release, g);
    envelope_gains_rt(g, c.makeup);
    // The gain reacts to audio it is applied to only after the look-ahead: once the chunk is in
    // the lines, frame i's delayed sample lies look-ahead + n − 1 − i before the newest.
    c.left.push(l);
    c.right.push(r);
    // With a look-ahead of 288 and a chunk of 64 this is 351: frame 0 lies 351 samples back and
    // frame 63 lies 288 back. The reads overwrite the input, so detection and both pushes must
    // come first.
    const auto oldest = static_cast<float>(c.look_ahead + n - 1);
    c.left.read_run(oldest, l);
    c.right.read_run(oldest, r);
    for (std::size_t i = 0; i < n; ++i) {
      l[i] *= g[i];
      r[i] *= g[i];
    }
  }
}

// The fast path for a delay whose three parameters have settled. Returns how many frames it
// finished; the caller does the rest one by one. As the chunk size never grows during the loop, it
// either stops at the first chunk or completes the block.
std::size_t Insert::process_held_delay_rt(dsp::DelayLine& line, std::span<float> left, std::span<float> right) noexcept {
  if (!smoothers_[0].settled() || !smoothers_[1].settled() || !smoothers_[2].settled()) return 0;
  const float d = smoothers_[0].current / 1000.0f * sample_rate_ - 1.0f;
  const float feedback = smoothers_[1].current;
  const EqualPower mix(smoothers_[2].current);
  const auto limit = static_cast<float>(line.length() - 2);
  constexpr std::size_t chunk = 128;
  std::array<float, chunk> echoes, sends;
  std::size_t done = 0;
  while (done < left.size()) {
    const std::size_t n = std::min(chunk, left.size() - done);
    // An echo longer than the chunk: every echo of it is in the line before the chunk goes in.
    if (!(d >= static_cast<float>(n - 1) && d <= limit)) break;
    const std::span<float> l = left.subspan(done, n), r = right.subspan(done, n);
    const std::span<float> y = std::span(echoes).first(n);
    line.read_run(d, y);
    for (std::size_t i = 0; i < n; ++i) sends[i] = (l[i] + r[i]) * 0.5f + feedback * y[i];
    line.push(std::span(sends).first(n));
    for (std::size_t i = 0; i < n; ++i) {
      l[i] = mix(l[i], y[i]);
      r[i] = mix(r[i], y[i]);
    }
    done += n;
  }
  return done;
}

// Measures the mean square of the mono sum in a ring, decides open or closed once per hop, and
// glides the gain toward that decision on every frame. Parameters are read directly, because the
// gain has its own glide.
void Insert::process_gate_rt(Gate& g, std::span<float> left, std::span<float> right) noexcept {
  const float threshold = params_[0];
  const float attack_ms = params_[1], release_ms = params_[2];
  // The default of 6 gives -36 dB, a gain of about 0.016; 1 gives -6 dB, about 0.5. The closed
  // gate therefore never reaches zero.
  const float closed = db_to_gain(-6.0f * params_[3]);  // "ratio" closes in 6 dB steps
  for (std::size_t i = 0; i < left.size(); ++i) {
    const float m = (left[i] + right[i]) * 0.5f;
    g.ring[g.index] = m * m;
    g.index = (g.index + 1) % g.ring.size();
    if (++g.counter >= g.hop) {
      g.counter = 0;
      float sum = 0.0f;
      for (float v : g.ring) sum += v;
      // Dividing by 256 gives a mean only while the ring has that many entries, so change both
      // together. The 1e-9 keeps silence at a finite -180 dB.
      const float level = 20.0f * std::log10(std::sqrt(sum / 256.0f) + 1e-9f);
      // At a threshold of -45 dB the gate opens above -45 and closes only at -48 or below, so a
      // level hovering around the threshold does not make it flutter.
      const float limit = g.open ? threshold - 3.0f : threshold;  // 3 dB of hysteresis
      const bool now_open = level > limit;
      // A zero coefficient counts as not yet computed, so the first measurement sets target and
      // coefficient even if the state stays the same. After that, new times and ratios are picked
      // up at the next change of state.
      if (now_open != g.open || g.coefficient == 0.0f) {
        g.open = now_open;
        g.target = g.open ? 1.0f : closed;
        // The set time counts as three time constants, after which about 95 % of the change is
        // done.
        const float tau = (g.open ? attack_ms : release_ms) / 1000.0f / 3.0f;
        g.coefficient = time_coefficient(std::max(tau, 0.00001f), g.sample_rate);
      }
    }
    g.gain = (g.gain - g.target) * g.coefficient + g.target;
    left[i] *= g.gain;
    right[i] *= g.gain;
  }
}

void Insert::process_modulated_rt(Modulated& m, std::span<float> left, std::span<float> right) noexcept {
  const bool flanger = type_ == Type::flanger;
  // The flanger's delay is held at 128 samples or more, about 2.67 ms at 48000 Hz.
  const float minimum = flanger ? 128.0f : 0.0f;
  const float sr = sample_rate_;
  const std::size_t mix_index = flanger ? 4 : 3;
  struct Sweep {
    float rate, depth, delay, feedback, mix;
  };
  constexpr std::size_t chunk = 128;
  // Per frame of a chunk: the sweep's rate, depth and delay, then the LFO and the read delay, the
  // feedback and the mix law's two gains; a channel's echoes and what goes into its line.
  std::array<float, chunk> rates, depths, centres, lfos, feedbacks, dry, wet, echoes, sends;
  EqualPowerMemo mix_law;
  // In passes over a chunk: the sweep of every frame, the LFO alone (its phase runs on from frame
  // to frame), the delays, then each channel's line. The channels do not meet, so each of them
  // still sees the per-sample order.
  auto run = [&](auto&& sweep_of_sample) {
    for (std::size_t first = 0; first < left.size(); first += chunk) {
      const std::size_t n = std::min(chunk, left.size() - first);
      for (std::size_t i = 0; i < n; ++i) {
        const Sweep s = sweep_of_sample();
        const EqualPower& mix = mix_law(s.mix);
        rates[i] = s.rate, depths[i] = s.depth, centres[i] = s.delay, feedbacks[i] = s.feedback;
        // The two gains are copied because the memo's law may change on the next frame.
        dry[i] = mix.dry, wet[i] = mix.wet;
      }
      float phase = lfo_phase_;
      for (std::size_t i = 0; i < n; ++i) {
        // The phase is stored before it advances, so the first frame uses the phase the last block
        // ended on.
        lfos[i] = phase;
        phase = advance_phase(phase, rates[i] / sr);
      }
      lfo_phase_ = phase;
      // Each LFO phase becomes its frame's read delay, four frames at a time and then one by one
      // with the same operations.
      auto delay_of = [&](const auto& lfo_phase, const auto& centre, const auto& depth) {
        // Serves single floats and groups of four alike. Delay and depth are in ms: 20 + 3 × 1 =
        // 23 ms is 1104 samples at 48000 Hz, read at 1103 because the read comes before the push.
        const auto d = (centre + depth * dsp::sine_of_turn(lfo_phase)) / 1000.0f * sr;
        using V = std::remove_cvref_t<decltype(d)>;
        const V samples = d >= minimum ? d : V{} + minimum;  // NaN takes the minimum too
        return samples - 1.0f;
      };
      // The delays replace the LFO phases in the same array. That works because each group is
      // loaded before its results are stored; lfos no longer holds phases afterwards.
      float* delays = lfos.data();
      std::size_t i = 0;
      for (; i + 4 <= n; i += 4)
        dsp::store4(&delays[i], delay_of(dsp::load4(&lfos[i]), dsp::load4(&centres[i]), dsp::load4(&depths[i])));
      for (; i < n; ++i) delays[i] = delay_of(lfos[i], centres[i], depths[i]);
      for (auto [x, line] : {std::pair{left.subspan(first, n), &m.left}, std::pair{right.subspan(first, n), &m.right}}) {
        // Echoes older than the chunk (the usual case) are read first, then the chunk goes in.
        if (line->read_ahead(std::span(delays, n), std::span(echoes).first(n))) {
          for (std::size_t i = 0; i < n; ++i) sends[i] = x[i] + feedbacks[i] * echoes[i];
          line->push(std::span(sends).first(n));
          for (std::size_t i = 0; i < n; ++i) x[i] = x[i] * dry[i] + echoes[i] * wet[i];
          continue;
        }
        // For delays that reach into the chunk itself: reading and pushing frame by frame lets a
        // later frame hear an earlier one of the same chunk.
        for (std::size_t i = 0; i < n; ++i) {
          const float y = line->read(delays[i]);
          line->push(x[i] + feedbacks[i] * y);
          x[i] = x[i] * dry[i] + y * wet[i];
        }
      }
    }
  };
  // Index 3 is the chorus's mix and the flanger's feedback, so the flanger needs this extra check.
  // Once all are settled, one sweep serves every frame.
  const bool held = smoothers_[0].settled() && smoothers_[1].settled() && smoothers_[2].settled() &&
                    smoothers_[mix_index].settled() && (!flanger || smoothers_[3].settled());
  if (held) {
    const Sweep sweep{smoothers_[0].current, smoothers_[1].current, smoothers_[2].current,
                      flanger ? smoothers_[3].current : 0.0f, smoothers_[mix_index].current};
    run([&] { return sweep; });
  } else {
    run([&] {
      const float rate = smoothed_rt(0), depth = smoothed_rt(1), delay = smoothed_rt(2);
      const float feedback = flanger ? smoothed_rt(3) : 0.0f;
      return Sweep{rate, depth, delay, feedback, smoothed_rt(mix_index)};
    });
  }
}

// Makes the stage count even, from 2 to 12: 4 stays 4, while 5 gives 2.5, rounds to 3 and becomes
// 6.
std::size_t Insert::phaser_sections() const noexcept {
  const float half = std::round(params_[2] / 2.0f);  // halves away from zero
  return static_cast<std::size_t>(std::clamp(2.0f * half, 2.0f, 12.0f));
}

void Insert::process_phaser_rt(Phaser& p, std::span<float> left, std::span<float> right) noexcept {
  const std::size_t count = phaser_sections();
  const float sr = sample_rate_;
  EqualPowerMemo mix_law;
  for (std::size_t i = 0; i < left.size(); ++i) {
    const float rate = smoothed_rt(0), depth = smoothed_rt(1), feedback = smoothed_rt(3);
    const float base = smoothed_rt(4);
    const EqualPower& mix = mix_law(smoothed_rt(5));
    // Coefficients are costly, so they are renewed every 16 frames. Counting starts again with
    // each block, so frame 0 always tunes all sections in use, including any that a higher stage
    // count has just added.
    if (i % 16 == 0) {
      // With a base of 400 Hz and a depth of 0.7 the sweep runs from 120 to 680 Hz. All sections
      // share the one result.
      const float frequency = base + depth * base * dsp::sine_of_turn(lfo_phase_);
      const auto c = dsp::biquad_coefficients(dsp::FilterKind::allpass, frequency, 0.5f, 0.0f, sr);
      for (std::size_t s = 0; s < count; ++s) p.sections[s].c = c;
    }
    lfo_phase_ = advance_phase(lfo_phase_, rate / sr);

    // Feeds back the last section's output from the frame before, stored in the insert so that it
    // continues across blocks.
    float u_left = left[i] + feedback * p.feedback_left;
    float u_right = right[i] + feedback * p.feedback_right;
    for (std::size_t s = 0; s < count; ++s) {
      u_left = p.sections[s].left.step_rt(p.sections[s].c, u_left);
      u_right = p.sections[s].right.step_rt(p.sections[s].c, u_right);
    }
    p.feedback_left = u_left;
    p.feedback_right = u_right;
    left[i] = mix(left[i], u_left);
    right[i] = mix(right[i], u_right);
  }
}

// Null for any insert without a loaded plug-in, including a native one whose load failed, so
// callers must check.
std::shared_ptr<plugins::PluginControl> Insert::plugin_control() const {
  const auto* native = std::get_if<Native>(&kind_);
  return native ? native->plugin.control() : nullptr;
}

void Insert::set_plugin_param_rt(std::uint32_t id, float value) noexcept {
  if (auto* native = std::get_if<Native>(&kind_)) native->plugin.set_param_rt(id, value);
}

// Goes through the plug-in's control object, while set_plugin_param_rt calls the plug-in itself.
// Without a plug-in both do nothing.
void Insert::set_plugin_param(std::uint32_t id, float value) {
  if (auto control = plugin_control()) control->set_param(id, value);
}

// The last envelope in dB, for the limiter as well as the compressor; other kinds report 0,
// meaning no reduction.
float Insert::gain_envelope_db() const noexcept {
  if (const auto* c = std::get_if<Compressor>(&kind_)) return c->envelope;
  return 0.0f;
}

bool Insert::gate_open() const noexcept {
  if (const auto* g = std::get_if<Gate>(&kind_)) return g->open;
  return true;
}

bool GainRange::is_range(std::string_view type) noexcept {
  return type == "fadeIn" || type == "fadeOut" || type == "silence" || type == "gainDip";
}

// Gives nothing for disabled records, for other types and for ranges that do not end after they
// start, so gain_at can divide by the length.
std::optional<GainRange> GainRange::from_spec(const InsertSpec& record) {
  if (!record.enabled || !is_range(record.type)) return std::nullopt;
  auto param = [&](std::string_view name) -> std::optional<float> {
    const auto found = record.params.find(name);
    if (found == record.params.end()) return std::nullopt;
    return found->second;
  };
  GainRange range;
  const std::string_view type = record.type;
  range.kind = type == "fadeIn"    ? RangeKind::fade_in
               : type == "fadeOut" ? RangeKind::fade_out
               : type == "silence" ? RangeKind::silence
                                   : RangeKind::gain_dip;
  // End times in seconds when the record gives none: 2 for silence, 4 for a dip and 3 for the
  // fades.
  const double default_end = type == "silence" ? 2.0 : type == "gainDip" ? 4.0 : 3.0;
  range.start = param("startSeconds").value_or(0.0f);
  range.end = param("endSeconds").transform([](float v) { return static_cast<double>(v); }).value_or(default_end);
  // Written as a negation so that a NaN start or end is refused too.
  if (!(range.end > range.start)) return std::nullopt;
  if (range.kind == RangeKind::gain_dip) range.gain = db_to_gain(clamp_to(param("gainDb").value_or(-6.0f), -24.0f, 0.0f));
  return range;
}

// Both ends belong to the range, and outside it the gain is 1, also after a fade-out. Halfway
// through, either fade gives 0.5.
float GainRange::gain_at(double t) const noexcept {
  if (t < start || t > end) return 1.0f;
  const double span = end - start;
  switch (kind) {
    case RangeKind::fade_in:
      return static_cast<float>((t - start) / span);
    case RangeKind::fade_out:
      return static_cast<float>(1.0 - (t - start) / span);
    case RangeKind::silence:
      return 0.0f;
    case RangeKind::gain_dip: {
      // The nearer end decides: 25 ms inside, edge is 0.5 and a dip to 0.5 gives 0.75. A range
      // shorter than 100 ms never reaches its full depth.
      const double edge = std::min(std::min(t - start, end - t) / 0.05, 1.0);  // 50 ms ramps
      return static_cast<float>(1.0 - (1.0 - gain) * edge);
    }
  }
  return 1.0f;
}

// Overlapping ranges multiply, so two at 0.5 give 0.25, and a silence wins over everything else.
// No ranges give 1.
float range_factor(std::span<const GainRange> ranges, double t) noexcept {
  float factor = 1.0f;
  for (const GainRange& range : ranges) factor *= range.gain_at(t);
  return std::clamp(factor, 0.0f, 1.0f);
}

}  // namespace native_engine::effects
