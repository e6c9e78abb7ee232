// A running insert: built from its record, changed live, retuned, and its block handed to the
// processing of its kind (each kind in the file named after it).
#include <algorithm>
#include <cmath>
#include <type_traits>

#include "base/log.hpp"
#include "effects/kind_helpers.hpp"

namespace native_engine::effects {

Insert Insert::build(const InsertSpec& record, unsigned sample_rate) {
  Insert insert;
  // A range kind or an unknown type text has no row, so the insert becomes a pass-through that
  // still keeps its id, type text and enabled flag.
  const TypeRow* row = row_of(record.type);
  insert.type_ = row ? row->type : Type::pass_through;
  insert.params_ = normalise(record.type, record.params);
  const EqBandTable table = eq_bands(record.eq_bands);
  insert.bands_ = table.bands;
  insert.band_count_ = table.count;

  const float sr = static_cast<float>(sample_rate);
  // Rounded to the nearest frame, where `seconds` below cuts the fraction off: at 44100 Hz the
  // look-ahead is 264.6 frames and becomes 265. `insert_build_bytes` repeats both roundings, so
  // they have to change together.
  const std::size_t look_ahead = static_cast<std::size_t>(std::lround(look_ahead_seconds * sample_rate));
  auto seconds = [&](double s) { return static_cast<std::size_t>(s * sample_rate); };
  switch (insert.type_) {
    case Type::eq:
      insert.kind_ = Equaliser{};
      break;
    case Type::compressor:
    case Type::limiter:
      // Room for a whole chunk beyond the look-ahead: a chunk is pushed before it is read back.
      insert.kind_ = Compressor{dsp::DelayLine(look_ahead + 4 + chunk_frames),
                                dsp::DelayLine(look_ahead + 4 + chunk_frames)};
      std::get<Compressor>(insert.kind_).look_ahead = look_ahead;
      std::get<Compressor>(insert.kind_).sample_rate = sr;
      break;
    case Type::gate: {
      Gate gate;
      // Frames between two level checks, 480 at 48000 Hz. The gate's other fields keep their
      // defaults: it starts open at gain 1, and its coefficient of 0 makes the first check set
      // target and coefficient even if the gate stays open.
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
      insert.kind_ = Echo{dsp::DelayLine(seconds(echo_line_seconds))};
      break;
    case Type::chorus:
    case Type::flanger:
      insert.kind_ = Modulated{dsp::DelayLine(seconds(modulated_line_seconds)), dsp::DelayLine(seconds(modulated_line_seconds))};
      break;
    case Type::phaser:
      insert.kind_ = Phaser{};
      break;
    case Type::native:
      // On failure `kind_` stays empty, so `type_` has to fall back to pass-through as well:
      // `process` would otherwise ask the variant for a `Native` it does not hold, and that
      // exception would end the program inside a noexcept function.
      if (auto plugin = load_native(record, sample_rate)) {
        insert.kind_ = Native{std::move(*plugin)};
      } else {
        log::failure("plugins", plugin.error());
        insert.type_ = Type::pass_through;
      }
      break;
    default:
      break;
  }

  // Smoothing with a 20 ms time constant: at 48000 Hz k is exp(-1/960), about 0.99896. Value and
  // target both start at the parameter, so a new insert begins at its settings instead of gliding
  // to them.
  const float k = std::exp(-1.0f / (0.02f * sr));
  for (std::size_t i = 0; i < max_params; ++i) insert.smoothers_[i] = {insert.params_[i], insert.params_[i], k};
  insert.id_ = record.id;
  insert.type_name_ = record.type;
  insert.enabled_ = record.enabled;
  insert.lfo_phase_ = 0.0f;
  insert.sample_rate_ = sr;
  // Has to come after the sample rate, parameters and bands are stored, because the equaliser's
  // coefficients are computed from these members; any earlier and they would be worked out for the
  // default 48000 Hz.
  insert.retune();
  return insert;
}

Insert::~Insert() = default;

// Takes the parameters as they come, without the clamping that `set_param` does, so the caller
// hands over normalised values. Filter histories, delay lines and the gate's state stay as they
// are, and the sound carries on through the change.
void Insert::set(const InsertSettings& settings) noexcept {
  enabled_ = settings.enabled;
  params_ = settings.params;
  bands_ = settings.bands;
  // The count bounds the loops over `bands_` and the equaliser's sections, so a count of 9 must
  // become 8 to stay inside both arrays.
  band_count_ = std::min<std::uint8_t>(settings.band_count, max_bands);
  for (std::size_t i = 0; i < max_params; ++i) smoothers_[i].target = params_[i];
  retune();
}

void Insert::set_param(std::size_t index, float value) noexcept {
  // Looked up by the record's type text. Kinds with an empty catalog, such as "eq" and "native",
  // therefore ignore every index here; their changes come through `set` or the plug-in parameter
  // calls.
  const auto entries = catalog(type_name_);
  if (index >= max_params || index >= entries.size()) return;
  params_[index] = clamp_to(value, entries[index].min, entries[index].max);
  smoothers_[index].target = params_[index];
  retune();
}

// Only these two kinds keep coefficients derived ahead of the block. Gain and gate, for example,
// read their parameters while processing, and an empty `kind_` matches neither test.
void Insert::retune() noexcept {
  if (auto* eq = std::get_if<Equaliser>(&kind_)) retune_equaliser(*eq);
  else if (auto* c = std::get_if<Compressor>(&kind_)) retune_dynamics(*c);
}

void Insert::process(std::span<float> left, std::span<float> right) noexcept {
  // Smoothers do not step either while disabled, so a gain level changed in the meantime still
  // glides once the insert is enabled again.
  if (!enabled_) return;
  // The kinds loop over the left channel's length and index the right one with it, so both must be
  // cut to the shorter length first.
  const std::size_t n = std::min(left.size(), right.size());
  left = left.first(n);
  right = right.first(n);
  // Each `std::get` below relies on `build` having set `type_` and `kind_` as a matching pair;
  // code that changes one must change the other.
  switch (type_) {
    case Type::gain:
      process_gain_rt(left, right);
      break;
    case Type::eq:
      process_equaliser_rt(std::get<Equaliser>(kind_), left, right);
      break;
    case Type::compressor:
    case Type::limiter:
      process_compressor_rt(std::get<Compressor>(kind_), left, right);
      break;
    case Type::gate:
      process_gate_rt(std::get<Gate>(kind_), left, right);
      break;
    case Type::reverb:
      process_reverb_rt(std::get<Reverb>(kind_), left, right);
      break;
    case Type::delay:
      process_delay_rt(std::get<Echo>(kind_), left, right);
      break;
    case Type::chorus:
    case Type::flanger:
      process_modulated_rt(std::get<Modulated>(kind_), left, right);
      break;
    case Type::phaser:
      process_phaser_rt(std::get<Phaser>(kind_), left, right);
      break;
    case Type::tremolo:
      process_tremolo_rt(left, right);
      break;
    case Type::saturation:
      process_saturation_rt(left, right);
      break;
    case Type::stereo_width:
      process_stereo_width_rt(left, right);
      break;
    case Type::native:
      process_native_rt(std::get<Native>(kind_), left, right);
      break;
    // The audio stays as it is, but the check after the switch still applies to it.
    case Type::pass_through:
      break;
  }
  // The last guard, one check of the block: a sample that is not finite means that bad audio came
  // in or that the kind's state went bad. The state starts again as built and those samples count
  // as 0, so one bad block never outlives itself.
  if (!dsp::all_finite(left, right)) recover_rt(left, right);
}

// Resets only what the audio has written. Coefficients, look-ahead and hop come from the settings
// and the rate, so they stay and no retune is needed.
void Insert::recover_rt(std::span<float> left, std::span<float> right) noexcept {
  std::visit(
      [](auto& kind) noexcept {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, Equaliser>) {
          for (Section& section : kind.sections) section.left = section.right = {};
        } else if constexpr (std::is_same_v<Kind, Compressor>) {
          kind.envelope = 0.0f;
          // The look-ahead lines still hold samples of the bad block, which would otherwise come
          // out in later ones.
          kind.left.clear();
          kind.right.clear();
        } else if constexpr (std::is_same_v<Kind, Gate>) {
          kind.ring.fill(0.0f);
          kind.index = kind.counter = 0;
          kind.gain = kind.target = 1.0f;
          // Zero marks the coefficient as not yet set, so the next check computes it and the
          // target afresh even when the gate stays open.
          kind.coefficient = 0.0f;
          kind.open = true;
        } else if constexpr (std::is_same_v<Kind, Reverb>) {
          kind.convolver->clear();
        } else if constexpr (std::is_same_v<Kind, Echo>) {
          kind.line.clear();
        } else if constexpr (std::is_same_v<Kind, Modulated>) {
          kind.left.clear();
          kind.right.clear();
        } else if constexpr (std::is_same_v<Kind, Phaser>) {
          for (Section& section : kind.sections) section.left = section.right = {};
          kind.feedback_left = kind.feedback_right = 0.0f;
        }
        // A plug-in keeps its own state; the kinds without state have nothing to reset.
      },
      kind_);
  dsp::make_finite_rt(left);
  dsp::make_finite_rt(right);
}

}  // namespace native_engine::effects
