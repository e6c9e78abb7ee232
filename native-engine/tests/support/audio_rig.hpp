// AudioRig: an `AudioState` behind its lock with the engine core's ends of its four rings, and
// helpers to drive the render callback buffer by buffer as an output thread would.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "audio/audio.hpp"
#include "binary_reader.hpp"
#include "device/audio_device.hpp"
#include "soundfont_bank.hpp"

namespace test_support {

// An audio state whose engine-side ring ends are dropped, for tests that only need the state itself.
inline std::shared_ptr<native_engine::Guarded<native_engine::audio::AudioState>> make_audio_state() {
  namespace ne = native_engine;
  auto [commands_in, commands_out] = ne::make_ring<ne::synth::Command>(4);
  auto [reports_in, reports_out] = ne::make_ring<ne::audio::AudioReport>(4);
  auto [updates_in, updates_out] = ne::make_ring<ne::project::ProjectUpdate>(4);
  auto [retired_in, retired_out] = ne::make_ring<ne::project::Retired>(4);
  return std::make_shared<ne::Guarded<ne::audio::AudioState>>(std::move(commands_out), std::move(reports_in),
                                                              std::move(updates_out), std::move(retired_in));
}

// The device layer's render callback over an audio state, as the audio host hands it over.
inline native_engine::audio::RenderCallback renders(
    std::shared_ptr<native_engine::Guarded<native_engine::audio::AudioState>> state) {
  return [state = std::move(state)](std::span<float> out, std::chrono::nanoseconds delay, std::uint32_t channels,
                                    std::uint32_t rate) noexcept {
    native_engine::audio::render_buffer(*state, out, delay, channels, rate);
  };
}

struct AudioRig {
  explicit AudioRig(std::size_t retired_capacity = 128) {
    namespace ne = native_engine;
    auto [commands_in, commands_out] = ne::make_ring<ne::synth::Command>(1024);
    auto [reports_in, reports_out] = ne::make_ring<ne::audio::AudioReport>(16384);
    auto [updates_in, updates_out] = ne::make_ring<ne::project::ProjectUpdate>(64);
    auto [retired_in, retired_out] = ne::make_ring<ne::project::Retired>(retired_capacity);
    commands = std::move(commands_in);
    reports = std::move(reports_out);
    updates = std::move(updates_in);
    retired = std::move(retired_out);
    audio = std::make_shared<native_engine::Guarded<native_engine::audio::AudioState>>(
        std::move(commands_out), std::move(reports_in), std::move(updates_out), std::move(retired_in));
  }

  void command(native_engine::synth::Command::Kind kind) { commands.try_push(native_engine::synth::Command{kind}); }

  // One buffer of `frames` frames, rendered into `out` (kept between calls).
  std::vector<float>& render(std::size_t frames, std::uint32_t channels = 2,
                             std::chrono::nanoseconds delay = std::chrono::milliseconds(10)) {
    out.assign(frames * channels, 1.0f);  // not silence, so a step that forgets to clear shows
    native_engine::audio::render_buffer(*audio, out, delay, channels, rate);
    return out;
  }

  // Hands a bank over the way the SoundFont service does: through the update ring, with a live
  // player built for `built_for` (the state's rate unless told); the next buffer takes it.
  bool hand_over_font(std::shared_ptr<const keldra::SoundFont> font, std::uint32_t built_for = 0) {
    namespace ne = native_engine;
    if (built_for == 0) built_for = state().rate;
    std::unique_ptr<ne::gm::GmPlayer> player;
    if (font)
      if (auto made = ne::gm::GmPlayer::create(font, built_for)) player = std::make_unique<ne::gm::GmPlayer>(std::move(*made));
    return updates.try_push(ne::project::ProjectUpdate{ne::project::ProjectUpdate::Gm{std::move(player), std::move(font), built_for}});
  }
  // The same, taken at once by one buffer.
  void install_font(std::shared_ptr<const keldra::SoundFont> font) {
    hand_over_font(std::move(font));
    render(64);
  }

  // Every report waiting in the report ring.
  std::vector<native_engine::audio::AudioReport> drain_reports() {
    std::vector<native_engine::audio::AudioReport> taken;
    while (auto report = reports.try_pop()) taken.push_back(*report);
    return taken;
  }
  std::vector<native_engine::project::Retired> drain_retired() {
    std::vector<native_engine::project::Retired> taken;
    while (auto item = retired.try_pop()) taken.push_back(std::move(*item));
    return taken;
  }

  native_engine::audio::AudioState& state() { return **audio->lock(); }

  static constexpr std::uint32_t rate = 48000;
  native_engine::RingProducer<native_engine::synth::Command> commands;
  native_engine::RingConsumer<native_engine::audio::AudioReport> reports;
  native_engine::RingProducer<native_engine::project::ProjectUpdate> updates;
  native_engine::RingConsumer<native_engine::project::Retired> retired;
  std::shared_ptr<native_engine::Guarded<native_engine::audio::AudioState>> audio;
  std::vector<float> out;
};

// The General MIDI bank installed on this machine.
inline std::shared_ptr<const keldra::SoundFont> general_midi_bank() {
  std::ifstream file("/usr/share/sounds/sf2/TimGM6mb.sf2", std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file), {}};
  keldra::BinaryReader reader(bytes);
  auto bank = keldra::SoundFont::create(reader);
  if (!bank) return nullptr;
  return std::make_shared<const keldra::SoundFont>(std::move(*bank));
}

}  // namespace test_support
