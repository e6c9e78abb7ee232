// Lane instruments: made from a lane's instrument record, played and rendered by the player.
#include <algorithm>
#include <cstdio>

#include "presets.hpp"
#include "project.hpp"

namespace native_engine::project {
namespace {

// Joins several lambdas into one visitor: the using line brings all their call operators into one
// overload set, and std::visit picks by the alternative held. An alternative that no lambda
// accepts fails to compile.
template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace

// An empty result means the lane has no instrument: the player then clears its strip and skips it
// when starting or stopping notes.
std::optional<Instrument> instrument_of(const std::optional<InstrumentSpec>& spec,
                                        const std::shared_ptr<const keldra::SoundFont>& font, std::uint32_t rate) {
  if (!spec) return std::nullopt;
  return std::visit(
      overloaded{
          [&](const InstrumentSpec::Synth& record) -> std::optional<Instrument> {
            Instrument::Synth made{synth::Synth(static_cast<float>(rate))};
            // A preset name that is not found falls back to preset 0, so the lane still sounds.
            const std::size_t preset = presets::preset_index(record.preset).value_or(0);
            made.synth.apply(synth::Command{synth::Command::SetPreset{preset}});
            // A lane plays at full volume; the live synth starts lower.
            made.synth.apply(synth::Command{synth::Command::SetVolume{1.0f}});
            return Instrument(std::move(made));
          },
          [&](const InstrumentSpec::Gm&) -> std::optional<Instrument> {
            // Without a SoundFont there is nothing to play; the General MIDI player that plays one
            // is not part of the engine yet, so such a lane stays silent either way.
            (void)font;
            return std::nullopt;
          },
          [&](const InstrumentSpec::Native& record) -> std::optional<Instrument> {
            // The record is dressed as an enabled insert so that instruments load through the same
            // path as effect plug-ins.
            effects::InsertSpec insert;
            insert.type = "native";
            insert.enabled = true;
            insert.plugin_id = record.plugin_id;
            insert.plugin_state = record.state;
            auto plugin = effects::load_native(insert, rate);
            // A failed load is logged and leaves the lane without an instrument; the rest of the
            // project can still be built.
            if (!plugin) {
              std::fprintf(stderr, "[plugins] %s\n", plugin.error().c_str());
              return std::nullopt;
            }
            // Room for a left and a right run of a full block, allocated here so that rendering
            // need not allocate.
            return Instrument(Instrument::Native{std::move(*plugin), std::vector<float>(2 * Strip::block_frames)});
          },
      },
      spec->kind);
}

// Velocity 0 is a release, which replace_notes relies on to end notes.
void Instrument::note_rt(std::uint8_t pitch, std::uint8_t velocity) noexcept {
  std::visit(overloaded{
                 [&](Synth& s) {
                   if (velocity > 0) s.synth.apply(synth::Command{synth::Command::NoteOn{pitch, velocity}});
                   else s.synth.apply(synth::Command{synth::Command::NoteOff{pitch}});
                 },
                 [&](Native& n) { n.plugin->note(pitch, velocity); },
             },
             kind_);
}

// Needs scratch to hold 2 * frames samples, and frames to be at most Strip::block_frames.
void Instrument::render_rt(std::span<float> scratch, std::size_t frames) noexcept {
  const auto block = scratch.first(2 * frames);
  std::visit(overloaded{
                 [&](Synth& s) { s.synth.render(block, 2); },
                 [&](Native& n) {
                   // The plug-in renders planar: cleared left and right runs, then interleaved.
                   const std::span<float> left = std::span(n.planar).first(frames);
                   // The right run starts at frames, not at the middle of the buffer: with 100
                   // frames, left is 0 to 99 and right 100 to 199.
                   const std::span<float> right = std::span(n.planar).subspan(frames, frames);
                   // The runs still hold the previous block's output, which the plug-in would
                   // otherwise be handed again.
                   std::fill(left.begin(), left.end(), 0.0f);
                   std::fill(right.begin(), right.end(), 0.0f);
                   n.plugin->process(left, right);
                   for (std::size_t i = 0; i < frames; ++i) {
                     block[2 * i] = left[i];
                     block[2 * i + 1] = right[i];
                   }
                 },
             },
             kind_);
}

void Instrument::all_notes_off() noexcept {
  std::visit(overloaded{
                 [](Synth& s) { s.synth.hard_reset(); },
                 [](Native& n) { n.plugin->all_notes_off(); },
             },
             kind_);
}

// Null when the instrument is the synth. The plug-in stays owned by this instrument, so the
// pointer must not outlive it.
plugins::NativePlugin* Instrument::native() noexcept {
  auto* native = std::get_if<Native>(&kind_);
  return native ? native->plugin.get() : nullptr;
}

}  // namespace native_engine::project
