/*
 * A polyphonic synth whose voices live as lanes of several banks, so that a whole bank renders at
 * once, with a small tag per slot for note, age and release state. Constants derived from preset,
 * bend and sample rate are worked out lazily: changes only mark them stale, and the next note-on
 * or render refreshes them. Rendering goes in chunks; timed notes inside a chunk are recorded as
 * lane events, and a bank is rendered up to a frame only when the events or the choice of a slot
 * demand it. Notes given outside a render change the lanes directly.
 */
#include "synth/synth.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "dsp/fast_math.hpp"
#include "synth/presets.hpp"
#include "synth/voice_lanes.hpp"

namespace native_engine::synth {

namespace {

// Frames mixed per pass: the sounding voices run a whole chunk at a time, sixteen side by side,
// adding their shares into eight partial sums per frame; a frame's sum is then those in a fixed
// order.
constexpr std::size_t chunk_frames = 512;

// Twice the filter's Q, from decibels: 0 dB gives 2, 6 dB about 3.99.
float two_q_of(float resonance_db) noexcept { return 2.0f * std::pow(10.0f, resonance_db / 20.0f); }

// What a note-on would otherwise work out with std::pow each time, for every note byte and
// velocity: a lane with a note on every frame starts 48000 voices a second.
template <std::size_t size, class Value>
std::array<float, size> table_of(Value&& value) noexcept {
  std::array<float, size> table{};
  for (std::size_t i = 0; i < size; ++i) table[i] = value(static_cast<float>(i));
  return table;
}
// Covers all 256 byte values, because note bytes are not limited to 127 before they index it. Note
// 69 is 440 Hz and note 81 is 880 Hz.
const auto note_hz = table_of<256>([](float note) { return 440.0f * std::pow(2.0f, (note - 69.0f) / 12.0f); });
// Has only 128 entries, so the index must be clamped first, as `starting_voice` does. Velocity 64
// gives about 0.36.
const auto velocity_gain_of = table_of<128>([](float velocity) { return std::pow(velocity / 127.0f, 1.5f); });

void set_lowpass(SynthVoice& v, const Lowpass& q) noexcept {
  v.b0 = q.b0, v.b1 = q.b1, v.b2 = q.b2, v.a1 = q.a1, v.a2 = q.a2;
}

}  // namespace

Synth::Synth() noexcept { hard_reset(); }

Synth::Synth(float sample_rate) noexcept : sample_rate_(sample_rate) { hard_reset(); }

// Spreads one voice over its bank's lanes and its tag; with sixteen lanes, slot 21 is lane 5 of
// bank 1. Everything about the slot is overwritten, increments included.
void Synth::store(std::size_t slot, const SynthVoice& v) noexcept {
  VoiceLanes& lanes = bank_of(slot);
  const std::size_t l = slot % lane_count;
  lanes.level[l] = v.level;
  lanes.cutoff[l] = v.cutoff;
  lanes.target_cutoff[l] = v.target_cutoff;
  lanes.velocity_gain[l] = v.velocity_gain;
  lanes.b0[l] = v.b0, lanes.b1[l] = v.b1, lanes.b2[l] = v.b2, lanes.a1[l] = v.a1, lanes.a2[l] = v.a2;
  lanes.z1[l] = v.z1, lanes.z2[l] = v.z2;
  for (std::size_t k = 0; k < 3; ++k) {
    lanes.phases[k][l] = v.phases[k];
    lanes.increments[k][l] = v.increments[k];
  }
  lanes.countdown[l] = static_cast<std::int32_t>(v.retune_countdown);
  lanes.stage[l] = static_cast<std::int32_t>(v.stage);
  // All bits set for a sounding voice, so the value serves directly as a lane mask.
  lanes.alive[l] = v.active ? -1 : 0;
  // The released flag follows from the stage, so tag and lane agree from the start.
  tags_[slot] = SlotTag{v.age, v.note, v.held, v.stage == VoiceStage::Release};
}

// The inverse of `store`: gathers each voice back from its lanes and tag into a copy.
std::array<SynthVoice, Synth::voice_count> Synth::voices() const noexcept {
  std::array<SynthVoice, voice_count> all;
  for (std::size_t slot = 0; slot < voice_count; ++slot) {
    const VoiceLanes& lanes = bank_of(slot);
    const std::size_t l = slot % lane_count;
    SynthVoice& v = all[slot];
    v.age = tags_[slot].age;
    v.velocity_gain = lanes.velocity_gain[l];
    for (std::size_t k = 0; k < 3; ++k) {
      v.phases[k] = lanes.phases[k][l];
      v.increments[k] = lanes.increments[k][l];
    }
    v.level = lanes.level[l];
    v.target_cutoff = lanes.target_cutoff[l];
    v.cutoff = lanes.cutoff[l];
    v.retune_countdown = static_cast<std::uint32_t>(lanes.countdown[l]);
    v.b0 = lanes.b0[l], v.b1 = lanes.b1[l], v.b2 = lanes.b2[l], v.a1 = lanes.a1[l], v.a2 = lanes.a2[l];
    v.z1 = lanes.z1[l], v.z2 = lanes.z2[l];
    v.note = tags_[slot].note;
    v.stage = static_cast<VoiceStage>(lanes.stage[l]);
    v.active = lanes.alive[l] != 0;
    v.held = tags_[slot].held;
  }
  return all;
}

// The reset ends the sounding voices and leaves the tuning stale, so nothing computed for the old
// rate is used again.
void Synth::set_sample_rate(float rate) noexcept {
  sample_rate_ = rate;
  hard_reset();
}

// Silences everything at once, without a release, and also lets go of the pedal and centres the
// bend. Preset, volume and the age counter stay.
void Synth::hard_reset() noexcept {
  sustain_pedal_ = false;
  bend_cents_ = 0.0f;
  for (std::size_t slot = 0; slot < voice_count; ++slot) store(slot, SynthVoice{});
  tuning_stale_ = true;
}

// Recomputes everything that depends on preset, bend and sample rate. It has to run before
// `increments_of`, `tune` or the release floors are used.
void Synth::retune() noexcept {
  const presets::SynthPreset& p = presets::table[preset_];
  const float sr = sample_rate_;
  Tuning& t = tuning_;
  // 1200 cents make an octave, so a bend of 200 cents gives a factor of about 1.122.
  t.bend = std::pow(2.0f, bend_cents_ / 1200.0f);
  const std::size_t oscillators = p.oscillator_count;
  t.multipliers = {};
  for (std::size_t k = 0; k < oscillators; ++k)
    t.multipliers[k] = p.oscillators[k].ratio * std::pow(2.0f, p.oscillators[k].detune / 1200.0f);
  LaneConstants& lanes = t.lanes;
  lanes = LaneConstants{};
  // The attack lasts at least one sample, which keeps the step at or below 1. At 48000 Hz the
  // 0.004 s attack of "keys" is 192 samples, a step of about 0.0052.
  lanes.attack_step = 1.0f / std::max(p.attack * sr, 1.0f);
  // Per-sample factors of exponential curves. With a time constant of a third of the decay, about
  // 5 % of the distance is left after the decay time; with a quarter of the release, about 2 % is
  // left. The lower bounds keep a zero time from dividing by zero, and the filter glide `kg` never
  // gets a time constant under 10 ms.
  lanes.kd = std::exp(-1.0f / (std::max(p.decay / 3.0f, 0.0001f) * sr));
  lanes.kr = std::exp(-1.0f / (std::max(p.release / 4.0f, 0.0001f) * sr));
  lanes.kg = std::exp(-1.0f / (std::max(p.decay / 3.0f, 0.01f) * sr));
  lanes.sustain = p.sustain;
  lanes.two_q = two_q_of(p.resonance);
  lanes.sample_rate = sr;
  lanes.oscillators = oscillators;
  for (std::size_t k = 0; k < oscillators; ++k) {
    lanes.waves[k] = p.oscillators[k].wave;
    lanes.levels[k] = p.oscillators[k].level;
  }
  // A level falls at most by kr a sample in Release and by kd before it (the float steps lose far
  // less than the 1 % margin over a chunk).
  const auto over_chunk = [](double k) { return std::pow(std::min(k, 1.0), static_cast<double>(chunk_frames)); };
  // What remains of a level after a full chunk of release or of decay, the longest stretch a bank
  // renders in one call.
  const double release_loss = over_chunk(lanes.kr), decay_loss = over_chunk(lanes.kd);
  const double infinity = std::numeric_limits<double>::infinity();
  // Below this level a releasing voice could reach 1e-4 within one chunk. For "keys" at 48000 Hz a
  // chunk of release keeps about 0.843 of the level, so the floor is about 1.2e-4. Where the loss
  // underflows to 0 the floor is infinite, and every releasing voice counts as one that may end.
  t.release_floor = release_loss > 0.0 ? 1.01e-4 / release_loss : infinity;
  // The same bound for a voice not yet in Release, which may first decay and then release in the
  // same chunk.
  t.pending_release_floor = decay_loss > 0.0 ? t.release_floor / decay_loss : infinity;
  // True when a single attack step already lifts a new voice over that floor, so a release at
  // least one sample after its start cannot end it within the chunk. At 48000 Hz that holds for
  // "keys" (0.0052) but not for "pad", whose step is about 0.000046.
  t.young_release_sure = lanes.attack_step >= t.pending_release_floor;
  // Voices already sounding take the new bend too. After a preset or rate change none are left to
  // tune, because both reset first.
  tuning_stale_ = false;
  for (std::size_t slot = 0; slot < voice_count; ++slot)
    if (sounds(slot)) tune(slot);
}

// Phase steps in cycles per sample: note 69 at ratio 2 and 48000 Hz gives 880 / 48000, about
// 0.0183. Oscillators the preset does not use stay at 0.
std::array<float, 3> Synth::increments_of(std::uint8_t note) const noexcept {
  const float sr = sample_rate_;
  const float f = note_hz[note] * tuning_.bend;
  std::array<float, 3> increments{};
  for (std::size_t k = 0; k < tuning_.lanes.oscillators; ++k) {
    const float increment = f * tuning_.multipliers[k] / sr;
    // Capped just under half a cycle per sample. NaN needs its own test, since `std::min` would
    // pass it through.
    increments[k] = std::isnan(increment) ? 0.49f : std::min(increment, 0.49f);
  }
  return increments;
}

// Changes only the increments, so a sounding voice keeps its phases and bends without a jump.
void Synth::tune(std::size_t slot) noexcept {
  const std::array<float, 3> increments = increments_of(tags_[slot].note);
  VoiceLanes& lanes = bank_of(slot);
  for (std::size_t k = 0; k < tuning_.lanes.oscillators; ++k) lanes.increments[k][slot % lane_count] = increments[k];
}

// Handles the five kinds that concern the built-in synth; other kinds fall through without effect.
void Synth::apply(const Command& command) noexcept {
  const Command::Kind& kind = command.kind;
  if (const auto* on = std::get_if<Command::NoteOn>(&kind)) {
    note_on(on->pitch, on->velocity);
  } else if (const auto* off = std::get_if<Command::NoteOff>(&kind)) {
    note_off(off->pitch);
  } else if (const auto* preset = std::get_if<Command::SetPreset>(&kind)) {
    // An index outside the table is dropped before the reset, so the current sound plays on.
    if (preset->index >= presets::preset_count) return;
    hard_reset();
    preset_ = preset->index;
    tuning_stale_ = true;
  } else if (const auto* volume = std::get_if<Command::SetVolume>(&kind)) {
    const float v = volume->volume;
    volume_ = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;  // NaN reads as silence
  } else if (std::holds_alternative<Command::AllNotesOff>(kind)) {
    hard_reset();
  }
}

// Returns true only when a message started a note. The channel in the status byte is ignored, and
// a missing third byte reads as 0, which turns a short note-on into a release.
bool Synth::handle_midi(std::span<const std::uint8_t> message) noexcept {
  if (message.size() < 2) return false;
  const std::uint8_t kind = message[0] >> 4;
  const std::uint8_t data1 = message[1];
  const std::uint8_t data2 = message.size() >= 3 ? message[2] : 0;
  switch (kind) {
    case 0x9:
      if (data2 > 0) {
        note_on(data1, data2);
        return true;
      }
      note_off(data1);
      return false;
    case 0x8:
      note_off(data1);
      return false;
    case 0xB:
      if (data1 == 64) {
        // Values from 64 up press the pedal. Letting it go releases the notes whose keys came up
        // meanwhile; keys still down sound on, as their slots were never marked held.
        sustain_pedal_ = data2 > 63;
        if (!sustain_pedal_)
          for (std::size_t slot = 0; slot < voice_count; ++slot)
            if (tags_[slot].held) {
              tags_[slot].held = false;
              tags_[slot].released = true;
              set_stage(slot, VoiceStage::Release);
            }
      } else if (data1 == 120 || data1 == 123) {
        hard_reset();
      }
      return false;
    case 0xE:
      // The two data bytes form a 14-bit value centred on 8192: 64 and 0 give no bend, 0 and 0
      // give -200 cents, 127 and 127 almost +200.
      bend_cents_ = (static_cast<float>(data2 * 128 + data1) - 8192.0f) / 8192.0f * 200.0f;
      // Only marked, so a burst of bend messages costs one retune at the next note or render.
      tuning_stale_ = true;
      return false;
    default:
      return false;
  }
}

// The lowest silent slot, or a stolen one when all sound. It relies on the lanes being up to date,
// which holds between renders; inside a chunk `start_in_chunk` chooses instead.
std::size_t Synth::choose_voice(std::uint8_t note) const noexcept {
  for (const VoiceLanes& bank : banks_)
    for (std::size_t l = 0; l < lane_count; ++l)
      if (bank.alive[l] == 0) return static_cast<std::size_t>(&bank - banks_.data()) * lane_count + l;
  return voice_to_steal(note);
}

// Meant for when every slot is taken. A slot playing the same note goes first, then the oldest
// released voice, then the oldest held by the pedal, then the oldest of all.
std::size_t Synth::voice_to_steal(std::uint8_t note) const noexcept {
  for (std::size_t i = 0; i < voice_count; ++i)
    if (tags_[i].note == note) return i;
  // The oldest voice that passes the test; ties go to the lower slot.
  auto oldest = [&](auto&& eligible) -> std::optional<std::size_t> {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < voice_count; ++i)
      if (eligible(tags_[i]) && (!best || tags_[i].age < tags_[*best].age)) best = i;
    return best;
  };
  if (auto i = oldest([](const SlotTag& tag) { return tag.released; })) return *i;
  if (auto i = oldest([](const SlotTag& tag) { return tag.held; })) return *i;
  return *oldest([](const SlotTag&) { return true; });
}

// Builds the voice without its age, increments or filter coefficients, which the callers supply.
SynthVoice Synth::starting_voice(std::uint8_t note, std::uint8_t velocity) const noexcept {
  const presets::SynthPreset& p = presets::table[preset_];
  const std::uint8_t played = std::min<std::uint8_t>(velocity, 127);
  const float v = static_cast<float>(played) / 127.0f;
  SynthVoice voice;
  voice.velocity_gain = velocity_gain_of[played];
  // Velocity scales the cutoff from 0.6 to 1.2 times the preset's: "keys" at full velocity glides
  // from 9000 Hz down to 6000 Hz. Both ends are capped at 18000 Hz.
  const float target = std::min((0.6f + 0.6f * v) * p.cutoff, 18000.0f);
  voice.target_cutoff = target;
  voice.cutoff = std::min(p.cutoff_ratio * target, 18000.0f);
  voice.retune_countdown = 0;  // the first sample recomputes the filter from the start cutoff
  voice.note = note;
  voice.stage = VoiceStage::Attack;
  voice.active = true;
  return voice;  // phases, increments, level, filter and its memory start at 0
}

// Starts a note at once, for calls between renders and for notes timed past the end of a run.
void Synth::note_on(std::uint8_t note, std::uint8_t velocity) noexcept {
  if (tuning_stale_) retune();
  const std::size_t slot = choose_voice(note);
  SynthVoice voice = starting_voice(note, velocity);
  voice.age = ++next_age_;
  set_lowpass(voice, lowpass(voice.target_cutoff, tuning_.lanes.two_q, sample_rate_));
  // Must precede `tune`, which reads the note from the tag; storing afterwards would also
  // overwrite the increments with zeros.
  store(slot, voice);
  tune(slot);
}

// Releases every voice of the note, as the same key can sound in several slots. The tag of a
// silent slot still names its last note, hence the test that it sounds.
void Synth::note_off(std::uint8_t note) noexcept {
  for (std::size_t slot = 0; slot < voice_count; ++slot) {
    SlotTag& tag = tags_[slot];
    if (tag.note != note || tag.released || !sounds(slot)) continue;
    if (sustain_pedal_) {
      tag.held = true;
    } else {
      tag.released = true;
      set_stage(slot, VoiceStage::Release);
    }
  }
}

std::size_t Synth::active_voices() const noexcept {
  std::size_t count = 0;
  for (std::size_t slot = 0; slot < voice_count; ++slot) count += sounds(slot);
  return count;
}

void Synth::render(std::span<float> out, std::size_t channels) noexcept { render(out, channels, {}); }

// Overwrites `out`, unlike the General MIDI player, which adds. Frames are rounded up, so 5
// samples in 2 channels make 3 frames, the last one cut short.
void Synth::render(std::span<float> out, std::size_t channels, std::span<const TimedNote> notes) noexcept {
  if (channels == 0) channels = 1;
  const std::size_t frames = (out.size() + channels - 1) / channels;
  // Has to happen before the first chunk: the notes started inside it use these increments and
  // floors.
  if (tuning_stale_) retune();
  std::uint32_t latest = 0;
  for (std::size_t first = 0; first < frames; first += chunk_frames)
    render_chunk(out, channels, first, std::min(chunk_frames, frames - first), notes, latest);
  // The chunks have taken the notes they played off the front of the span. What remains takes
  // effect now and is heard from the next render's first sample.
  for (const TimedNote& note : notes) {  // past the run
    if (note.velocity > 0) note_on(note.pitch, note.velocity);
    else note_off(note.pitch);
  }
}

// Renders one chunk and takes its notes off the front of `notes`. Banks advance separately within
// it, each by its own calls to `cut`, and all are brought to the chunk's end before the mix.
void Synth::render_chunk(std::span<float> out, std::size_t channels, std::size_t first, std::size_t count,
                         std::span<const TimedNote>& notes, std::uint32_t& latest) noexcept {
  alignas(64) float sums[chunk_frames * sum_width];
  std::fill_n(sums, count * sum_width, 0.0f);
  Chunk chunk{sums};
  for (std::size_t b = 0; b < bank_count; ++b) chunk.calls[b].may_free = may_free(banks_[b]);
  for (; !notes.empty(); notes = notes.subspan(1)) {
    const TimedNote& note = notes.front();
    // Notes never go back in time: one stamped 40 that follows one stamped 100 plays at 100.
    latest = std::max(latest, note.frame);
    // The note that stops the loop leaves `latest` at or past the next chunk's start, so `latest -
    // first` cannot wrap there. A note at 600 stops the first chunk and starts at frame 88 of the
    // second.
    if (latest >= first + count) break;
    if (note.velocity > 0) start_in_chunk(chunk, note.pitch, note.velocity, latest - first);
    else release_in_chunk(chunk, note.pitch, latest - first);
  }
  // Renders what is left of each bank. No event carries over, as the loop only took notes before
  // the chunk's end.
  for (std::size_t bank = 0; bank < bank_count; ++bank) cut(chunk, bank, count);

  float mono[chunk_frames];
  mix_down_rt(sums, count, volume_ * 0.5f, mono);
  float* frames_out = out.data() + first * channels;
  // The shortcut needs both samples of the last frame to exist; otherwise the general loop trims
  // it.
  if (channels == 2 && out.size() >= (first + count) * 2) {
    for (std::size_t i = 0; i < count; ++i) frames_out[2 * i] = frames_out[2 * i + 1] = mono[i];
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t width = std::min(channels, out.size() - (first + i) * channels);
    std::fill_n(frames_out + i * channels, width, mono[i]);
  }
}

// Tells which slots are free at `frame` and which might have become free by then, without
// rendering. Lane levels date from each bank's last cut, so the floors bound how far they can have
// fallen since.
Synth::SlotMasks Synth::slots_at(const Chunk& chunk, std::size_t frame) const noexcept {
  using dsp::Floats4;
  using dsp::Ints4;
  const auto ints_at = [](const VoiceLanes::Flags& row, std::size_t l) {
    Ints4 v;
    std::memcpy(&v, row.data() + l, sizeof v);
    return v;
  };
  const auto bits_of = [](const Ints4& mask) {  // four lanes' -1 / 0 as four bits
    return static_cast<std::uint64_t>(__builtin_ia32_movmskps(std::bit_cast<Floats4>(mask)));
  };
  // The floors may be infinite; 2 still lies above the peak level of 1, so the cap changes no
  // comparison.
  const float release_floor = static_cast<float>(std::min(tuning_.release_floor, 2.0));
  const float pending_floor = static_cast<float>(std::min(tuning_.pending_release_floor, 2.0));
  const Ints4 in_release = Ints4{} + static_cast<std::int32_t>(VoiceStage::Release);
  const bool young_release_sure = tuning_.young_release_sure;
  SlotMasks masks;
  for (std::size_t b = 0; b < bank_count; ++b) {
    const BankCall& call = chunk.calls[b];
    const VoiceLanes& lanes = banks_[b];
    // Event times count from the bank's own last cut, so the same frame has a different number in
    // each bank.
    const Ints4 now = Ints4{} + static_cast<std::int32_t>(frame - call.from);
    // Four lanes at a time: only a voice that renders in Release goes free, so only those are
    // unsure.
    for (std::size_t l = 0; l < lane_count; l += 4) {
      const Ints4 start = ints_at(call.events.start_at, l), release = ints_at(call.events.release_at, l);
      const Floats4 level = dsp::load4(lanes.level.data() + l);
      // A pending start means the lane's level and stage still belong to the voice it replaces, so
      // such a lane is judged by its event times alone.
      const Ints4 starts = start >= 0;
      const Ints4 released_in_call = (release >= 0) & (release < now);
      const Ints4 releasing = ints_at(lanes.stage, l) == in_release;
      const Ints4 sounded = ints_at(lanes.alive, l) != 0;
      // Either the voice was in Release at the last cut and has samples to run since, or its
      // release came during this call. Each case has its own floor.
      const Ints4 fading = (releasing & (now != 0) & (level < release_floor)) |
                           (~releasing & released_in_call & (level < pending_floor));
      // A release earlier than the start belonged to the replaced voice. Otherwise, when one
      // attack step is enough, only a release on the very sample of the start leaves doubt.
      const Ints4 young_fading = young_release_sure ? release == start : release >= start;
      const Ints4 unsure = (starts & released_in_call & young_fading) | (~starts & sounded & fading);
      const std::size_t at = b * lane_count + l;
      masks.free |= bits_of(~starts & ~sounded) << at;
      masks.unsure |= bits_of(unsure) << at;
    }
  }
  return masks;
}

// Picks the slot that rendering exactly up to `frame` would leave first, then records the start as
// an event rather than touching the lanes.
void Synth::start_in_chunk(Chunk& chunk, std::uint8_t note, std::uint8_t velocity, std::size_t frame) noexcept {
  // The first free slot, as between two pieces; where a voice before it might have gone free by
  // the frame, every bank renders up to the frame first, which makes every slot sure.
  // With every voice sounding and none near its end, that is plain stealing.
  SlotMasks masks;
  if (std::ranges::any_of(chunk.calls, [](const BankCall& call) { return call.may_free; })) {
    masks = slots_at(chunk, frame);
    // All slots below the lowest free one: with free bits 101000 the lowest is 1000, giving 0111.
    // With no free slot every slot counts.
    const auto before_free = masks.free != 0 ? (masks.free & -masks.free) - 1 : ~std::uint64_t{0};
    // Doubt about a slot above the first free one cannot change the choice, so the costly cut is
    // avoided.
    if ((masks.unsure & before_free) != 0) {
      for (std::size_t bank = 0; bank < bank_count; ++bank) cut(chunk, bank, frame);
      masks = slots_at(chunk, frame);
    }
  }
  const std::size_t slot =
      masks.free != 0 ? static_cast<std::size_t>(std::countr_zero(masks.free)) : voice_to_steal(note);
  // When no bank may have a free lane the masks stay zero, which leads to stealing.
  const std::size_t b = slot / lane_count, l = slot % lane_count;

  BankCall* call = &chunk.calls[b];
  std::int32_t now = static_cast<std::int32_t>(frame - call->from);
  // A lane holds one start per call, so an earlier one must be rendered before it is replaced. A
  // start on the same sample is simply overwritten.
  if (call->events.start_at[l] >= 0 && call->events.start_at[l] < now) {  // a second start in the call
    cut(chunk, b, frame);
    now = 0;
  }
  LaneEvents& events = call->events;
  if (events.release_at[l] == now) events.release_at[l] = -1;  // the voice it released does not sound again

  const SynthVoice voice = starting_voice(note, velocity);
  // The tag describes the new voice at once, so later notes in the chunk see it, though the lanes
  // still hold the old one until they render.
  tags_[slot] = SlotTag{++next_age_, note, false, false};
  events.start_at[l] = now;
  events.cutoff[l] = voice.cutoff;
  events.target_cutoff[l] = voice.target_cutoff;
  events.velocity_gain[l] = voice.velocity_gain;
  const std::array<float, 3> increments = increments_of(note);
  // All three are copied, so an oscillator the preset does not use gets 0.
  for (std::size_t k = 0; k < 3; ++k) events.increments[k][l] = increments[k];
  call->any = true;
}

// The counterpart of `note_off` inside a chunk: sets the tag now and leaves the stage change to
// the release event.
void Synth::release_in_chunk(Chunk& chunk, std::uint8_t note, std::size_t frame) noexcept {
  for (std::size_t slot = 0; slot < voice_count; ++slot) {
    SlotTag& tag = tags_[slot];
    if (tag.note != note || tag.released) continue;
    const std::size_t b = slot / lane_count, l = slot % lane_count;
    BankCall& call = chunk.calls[b];
    // A voice out of Release still sounds: it began in the call, or sounded at its start.
    if (call.events.start_at[l] < 0 && banks_[b].alive[l] == 0) continue;
    if (sustain_pedal_) {
      tag.held = true;
      continue;
    }
    tag.released = true;
    std::int32_t now = static_cast<std::int32_t>(frame - call.from);
    // A lane also holds one release per call. The earlier one can belong to a voice that was
    // stolen since, and its samples must be rendered before the entry is reused.
    if (call.events.release_at[l] >= 0 && call.events.release_at[l] < now) {  // a second release in the call
      cut(chunk, b, frame);
      now = 0;
    }
    call.events.release_at[l] = now;
    call.any = true;
    // A voice that began in the call, or a quiet one, may fall silent before the call ends.
    const std::int32_t start = call.events.start_at[l];
    if (start >= 0 ? start == now || !tuning_.young_release_sure : banks_[b].level[l] < tuning_.pending_release_floor)
      call.may_free = true;
  }
}

// Renders one bank from its last cut up to, but not including, `frame`, and opens a new call
// there. Notes arrive in time order, so no recorded event lies beyond `frame`.
void Synth::cut(Chunk& chunk, std::size_t bank, std::size_t frame) noexcept {
  BankCall& call = chunk.calls[bank];
  if (frame <= call.from) return;
  LaneEvents& events = call.events;
  const auto end = static_cast<std::int32_t>(frame - call.from);
  // What happens at `frame` itself is the next call's first sample.
  LaneEvents::Flags next_start = LaneEvents::none, next_release = LaneEvents::none;
  LaneHalves starting = 0;
  bool carried = false;
  for (std::size_t l = 0; l < lane_count; ++l) {
    // An event exactly at the cut becomes sample 0 of the next call.
    if (events.start_at[l] == end) next_start[l] = 0, events.start_at[l] = -1, carried = true;
    if (events.release_at[l] == end) next_release[l] = 0, events.release_at[l] = -1, carried = true;
    // A half without a sounding or starting voice is left out of the rendering.
    if (events.start_at[l] >= 0) starting |= l < 8 ? low_half : high_half;
  }
  VoiceLanes& lanes = banks_[bank];
  if (const LaneHalves halves = sounding_halves(lanes) | starting)
    render_lanes_rt(lanes, halves, tuning_.lanes, call.any ? &events : nullptr, chunk.sums + call.from * sum_width,
                    frame - call.from);
  // Advances even when nothing sounded, so that later event times count from here.
  call.from = frame;
  events.start_at = next_start;
  events.release_at = next_release;
  call.any = carried;
  // The levels are fresh now, so the answer is worked out again; a carried event keeps it true,
  // because these lanes do not show that event yet.
  call.may_free = may_free(lanes) || carried;
}

// Whether a lane is silent or could fall silent within a chunk. A false answer lets
// `start_in_chunk` skip the slot masks, so it must never be false while a slot could be free.
bool Synth::may_free(const VoiceLanes& bank) const noexcept {
  bool found = false;
  for (std::size_t l = 0; l < lane_count; ++l)
    found |= bank.alive[l] == 0 ||
             (bank.stage[l] == static_cast<std::int32_t>(VoiceStage::Release) && bank.level[l] < tuning_.release_floor);
  return found;
}

}  // namespace native_engine::synth
