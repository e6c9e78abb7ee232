/*
 * Sets up the state the render callback owns and changes its sample rate, SoundFont and General
 * MIDI player. The work is split by who may free memory: `install_font` only swaps pointers, so
 * the audio thread can call it, while `prepare_for` and `rebuild_gm` allocate and belong to other
 * threads. Objects that are displaced go back to the caller, through the bank or the returned
 * list, to be freed once the lock is released.
 */
#include "audio/audio.hpp"

#include <algorithm>
#include <new>

#include "audio/audio_render_steps.hpp"

#include "input/input.hpp"
#include "base/log.hpp"

namespace native_engine::audio {
namespace {

constexpr std::size_t block_floats = 8192;

}  // namespace

SoundSource::Sound SoundSource::get() {
  auto sound = current.lock();
  if (!sound) return {};
  return **sound;
}

AudioState::AudioState(RingConsumer<synth::Command> commands, RingProducer<AudioReport> reports,
                       RingConsumer<project::ProjectUpdate> updates, RingProducer<project::Retired> retired)
    : AudioState(std::move(commands), std::move(reports), std::move(updates), std::move(retired), meter::meter()) {}

AudioState::AudioState(RingConsumer<synth::Command> commands, RingProducer<AudioReport> reports,
                       RingConsumer<project::ProjectUpdate> updates, RingProducer<project::Retired> retired,
                       std::pair<meter::MeterTap, std::shared_ptr<meter::OutputMeter>> meters)
    : commands(std::move(commands)), reports(std::move(reports)), updates(std::move(updates)),
      retired(std::move(retired)), live_buffer(block_floats, 0.0f), monitor_buffer(block_floats, 0.0f),
      clock(std::make_shared<HeardClock>()), tap(std::move(meters.first)), meter(std::move(meters.second)),
      sound(std::make_shared<SoundSource>()) {}

std::vector<project::Retired> AudioState::prepare_for(std::uint32_t new_rate) {
  synth.set_sample_rate(static_cast<float>(new_rate));
  // Must come before the updates are taken: `install_font` compares a bank's rate with this one to
  // decide whether its player is usable.
  rate = new_rate;
  // Audio state, then sound source: the nesting the lock table allows.
  if (auto current = sound->current.lock()) (*current)->rate = rate;
  // What the full retired ring cannot take goes to the caller, so that every update that waits is
  // taken and nothing is freed under this lock.
  std::vector<project::Retired> spent;
  // A round that leaves updates waiting empties the backlog into `spent`, which makes room for the
  // next round. The limit of eight bounds the time spent under the lock.
  for (int round = 0; round < 8 && updates.size() > 0; ++round) {
    render_steps::take_updates(*this);
    if (updates.size() > 0) retired_backlog.take_kept(spent);
  }
  // Moved out first, because the assignment in `rebuild_gm` would otherwise destroy the old player
  // under the lock.
  std::unique_ptr<gm::GmPlayer> replaced = std::move(gm);
  rebuild_gm();
  if (replaced) spent.push_back(project::Retired{project::Retired::Gm{std::move(replaced), nullptr}});
  last_callback.reset();
  heard_frames = FrameClock{};  // a new output counts its own frames
  callbacks = 0;
  return spent;
}

std::size_t AudioState::fading_count() const noexcept {
  return static_cast<std::size_t>(
      std::count_if(fading.begin(), fading.end(), [](const FadingPlayer& slot) { return slot.player != nullptr; }));
}

void AudioState::install_font(project::ProjectUpdate::Gm& bank) noexcept {
  std::swap(font, bank.font);
  // With the state at 48000, a bank built for 44100 still hands over its font, but its player
  // stays in `bank` and the live one plays on.
  if (bank.rate != rate) return;
  std::swap(gm, bank.player);
  if (gm && use_gm) gm->set_program(gm_program, gm_bank);
}

void AudioState::rebuild_gm() {
  std::unique_ptr<gm::GmPlayer> player;
  if (font) {
    try {
      auto made = gm::GmPlayer::create(font, rate);
      // Held by pointer so that a later swap on the audio thread neither moves the player itself
      // nor allocates.
      if (made) player = std::make_unique<gm::GmPlayer>(std::move(*made));
      else log::failure("gm", made.error());
    } catch (const std::bad_alloc&) {
      // Thrown under the audio state's lock it would leave the engine silent for good.
      log::failure("gm", "The SoundFont does not play: there is not enough memory for its player");
    }
  }
  // Without a font, or after a failure, this leaves no player rather than one for the old font or
  // rate.
  gm = std::move(player);
  if (gm && use_gm) gm->set_program(gm_program, gm_bank);
}

// Silences the General MIDI player and the synth whatever `use_gm` says, so a note begun before a
// switch of instrument ends too.
void AudioState::all_notes_off() {
  if (player) player->live_notes_off();
  synth.hard_reset();
  if (gm) gm->all_notes_off();
}


}  // namespace native_engine::audio
