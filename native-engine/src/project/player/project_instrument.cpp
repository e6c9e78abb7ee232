// Lane instruments: made from a lane's instrument record, played and rendered by the player.
#include <algorithm>
#include <array>
#include <cmath>

#include "base/log.hpp"
#include "synth/presets.hpp"
#include "project/player/project_player.hpp"

namespace native_engine::project {
namespace {

template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};
// clang 16 does not deduce an aggregate's template arguments by itself.
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

std::optional<Instrument> synth_of(const InstrumentSpec::Synth& record, std::uint32_t rate) {
  Instrument::Synth made{synth::Synth(static_cast<float>(rate))};
  const std::size_t preset = presets::preset_index(record.preset).value_or(0);
  made.synth.apply(synth::Command{synth::Command::SetPreset{preset}});
  // A lane plays at full volume; the live synth starts lower.
  made.synth.apply(synth::Command{synth::Command::SetVolume{1.0f}});
  return std::optional<Instrument>(std::in_place, std::move(made));
}

std::optional<Instrument> gm_of(const InstrumentSpec::Gm& record,
                                const std::shared_ptr<const keldra::SoundFont>& font, std::uint32_t rate) {
  if (!font) return std::nullopt;
  auto player = gm::GmPlayer::create(font, rate);
  if (!player) return std::nullopt;  // the lane stays silent; the text is not shown
  // Ends every note, clears the held keys, takes channel 9 for bank 128 (else 0) and sends the
  // program; the bank is not sent in any other form.
  player->set_program(std::min<std::uint8_t>(record.program, 127), record.bank);
  return std::optional<Instrument>(std::in_place, Instrument::Gm{std::move(*player)});
}

std::optional<Instrument> plugin_of(const InstrumentSpec::Native& record, std::uint32_t rate) {
  effects::InsertSpec insert;
  insert.type = "native";
  insert.enabled = true;
  insert.plugin_id = record.plugin_id;
  insert.plugin_state = record.state;
  auto plugin = effects::load_native(insert, rate);
  if (!plugin) {
    log::failure("plugins", plugin.error());  // the text holds the page's plug-in id: escaped
    return std::nullopt;
  }
  return std::optional<Instrument>(std::in_place,
                                   Instrument::Native{std::move(*plugin), std::vector<float>(2 * Strip::block_frames)});
}

void sound_rt(Instrument::Synth& s, std::uint8_t pitch, std::uint8_t velocity) noexcept {
  if (velocity > 0)
    s.synth.apply(synth::Command{synth::Command::NoteOn{pitch, velocity}});
  else
    s.synth.apply(synth::Command{synth::Command::NoteOff{pitch}});
}

void sound_rt(Instrument::Gm& g, std::uint8_t pitch, std::uint8_t velocity) noexcept {
  if (velocity > 0)
    g.player.note_on(pitch, velocity);
  else
    g.player.note_off(pitch);
}

// Whether one of `here` (the events already sounded on the current frame) started the pitch.
bool starts(std::span<const NoteEvent> here, std::uint8_t pitch) noexcept {
  return std::any_of(here.begin(), here.end(),
                     [pitch](const NoteEvent& event) { return event.velocity > 0 && event.pitch == pitch; });
}

// Walks the block's due events in list order: `render(from, to)` for each run of frames between
// them, `sound(event, frame)` for each event at its frame (see `Instrument::render_rt`). Answers the
// number of events sounded.
template <class Sound, class Render>
std::size_t walk_rt(std::span<const NoteEvent> events, std::size_t frames, double start, double rate,
                    Sound&& sound, Render&& render) noexcept {
  std::size_t at = 0;    // frames rendered so far
  std::size_t here = 0;  // the first event sounded on frame `at`
  std::size_t done = 0;
  for (; done < events.size(); ++done) {
    const NoteEvent& event = events[done];
    const double exact = std::round((event.time - start) * rate);
    if (!(exact < static_cast<double>(frames))) break;  // a later block's (a NaN time never sounds)
    std::size_t frame = exact > static_cast<double>(at) ? static_cast<std::size_t>(exact) : at;
    if (frame == at && event.velocity == 0 && starts(events.subspan(here, done - here), event.pitch)) ++frame;
    if (frame >= frames) break;
    if (frame > at) {
      render(at, frame);
      at = frame;
      here = done;
    }
    sound(event, frame);
  }
  if (at < frames) render(at, frames);
  return done;
}

}  // namespace

std::optional<Instrument> instrument_of(const std::optional<InstrumentSpec>& given,
                                        const std::shared_ptr<const keldra::SoundFont>& font,
                                        std::uint32_t rate) {
  if (!given) return std::nullopt;
  return std::visit(overloaded{
                        [&](const InstrumentSpec::Synth& record) { return synth_of(record, rate); },
                        [&](const InstrumentSpec::Gm& record) { return gm_of(record, font, rate); },
                        [&](const InstrumentSpec::Native& record) { return plugin_of(record, rate); },
                    },
                    given->kind);
}

void Instrument::note_rt(std::uint8_t pitch, std::uint8_t velocity) noexcept {
  std::visit(overloaded{
                 [&](Synth& s) { sound_rt(s, pitch, velocity); },
                 [&](Gm& g) { sound_rt(g, pitch, velocity); },
                 [&](Native& n) { n.plugin.note_rt(pitch, velocity); },
             },
             kind_);
}

std::size_t Instrument::render_rt(std::span<float> scratch, std::size_t frames,
                                  std::span<const NoteEvent> events, double start,
                                  std::uint32_t rate) noexcept {
  const auto block = scratch.first(2 * frames);
  const double rate_d = rate;
  const auto piece = [block](std::size_t from, std::size_t to) {
    return block.subspan(2 * from, 2 * (to - from));
  };
  return std::visit(
      overloaded{
          [&](Synth& s) {
            // The notes go to the synth with their frames and the block renders in one call (or one
            // per full list), so that a note on every frame does not cut it into frames.
            std::array<synth::Synth::TimedNote, 256> notes;
            std::size_t listed = 0, rendered = 0;
            const auto render_to = [&](std::size_t frame) {
              for (std::size_t i = 0; i < listed; ++i) notes[i].frame -= static_cast<std::uint32_t>(rendered);
              s.synth.render(piece(rendered, frame), 2, std::span(notes).first(listed));
              listed = 0;
              rendered = frame;
            };
            const std::size_t sounded = walk_rt(
                events, frames, start, rate_d,
                [&](const NoteEvent& event, std::size_t frame) {
                  if (listed == notes.size()) render_to(frame);
                  notes[listed++] = {static_cast<std::uint32_t>(frame), event.pitch, event.velocity};
                },
                [](std::size_t, std::size_t) {});
            render_to(frames);
            return sounded;
          },
          [&](Gm& g) {
            std::fill(block.begin(), block.end(), 0.0f);
            return walk_rt(
                events, frames, start, rate_d,
                [&](const NoteEvent& event, std::size_t) { sound_rt(g, event.pitch, event.velocity); },
                [&](std::size_t from, std::size_t to) { g.player.render_add(piece(from, to), 2, 1.0f); });
          },
          [&](Native& n) {
            const std::size_t sounded = walk_rt(
                events, frames, start, rate_d,
                [&](const NoteEvent& event, std::size_t frame) {
                  n.plugin.note_rt(event.pitch, event.velocity, static_cast<std::uint32_t>(frame));
                },
                [](std::size_t, std::size_t) {});
            // The plug-in renders planar: cleared left and right runs, then interleaved.
            const std::span<float> left = std::span(n.planar).first(frames);
            const std::span<float> right = std::span(n.planar).subspan(frames, frames);
            std::fill(left.begin(), left.end(), 0.0f);
            std::fill(right.begin(), right.end(), 0.0f);
            if (!n.plugin.process_rt(left, right)) {  // a failed plug-in is silent
              std::fill(left.begin(), left.end(), 0.0f);
              std::fill(right.begin(), right.end(), 0.0f);
            }
            // What a plug-in wrote enters the lane here: a sample that is not finite as 0.
            dsp::make_finite_rt(left);
            dsp::make_finite_rt(right);
            for (std::size_t i = 0; i < frames; ++i) {
              block[2 * i] = left[i];
              block[2 * i + 1] = right[i];
            }
            return sounded;
          },
      },
      kind_);
}

void Instrument::all_notes_off() noexcept {
  std::visit(overloaded{
                 [](Synth& s) { s.synth.hard_reset(); },
                 [](Gm& g) { g.player.all_notes_off(); },
                 [](Native& n) { n.plugin.all_notes_off_rt(); },
             },
             kind_);
}

plugins::NativePlugin* Instrument::native() noexcept {
  auto* native = std::get_if<Native>(&kind_);
  return native ? &native->plugin.plugin() : nullptr;
}

plugins::AudioPlugin* Instrument::audio_plugin() noexcept {
  auto* native = std::get_if<Native>(&kind_);
  return native ? &native->plugin : nullptr;
}

}  // namespace native_engine::project
