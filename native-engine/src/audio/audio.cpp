#include "audio/audio.hpp"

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

void AudioState::prepare_for(std::uint32_t new_rate) {
  synth.set_sample_rate(static_cast<float>(new_rate));
  rate = new_rate;
  if (auto current = sound->current.lock()) (*current)->rate = rate;
  rebuild_gm();
  last_callback.reset();
  callbacks = 0;
}

void AudioState::install_font(std::shared_ptr<const keldra::SoundFont> new_font) {
  if (auto current = sound->current.lock()) (*current)->font = new_font;
  font = std::move(new_font);
  rebuild_gm();
}

void AudioState::rebuild_gm() {
  std::unique_ptr<gm::GmPlayer> player;
  if (font) {
    auto made = gm::GmPlayer::create(font, rate);
    if (made) player = std::make_unique<gm::GmPlayer>(std::move(*made));
    else log::failure("gm", made.error());
  }
  gm = std::move(player);
  if (gm && use_gm) gm->set_program(gm_program, gm_bank);
}

void AudioState::all_notes_off() {
  if (player) player->live_notes_off();
  synth.hard_reset();
  if (gm) gm->all_notes_off();
}


}  // namespace native_engine::audio
