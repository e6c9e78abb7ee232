// Live MIDI from the input devices on its way to the instruments: the note-offs held back to the
// next buffer, the routing to the live lane's plug-in, the General MIDI player or the built-in
// synth, and the latency record of each note that sounds.
#include <algorithm>

#include "audio/audio_render_steps.hpp"

namespace native_engine::audio::render_steps {
namespace {

bool is_note_off(std::span<const std::uint8_t> bytes) noexcept {
  const std::uint8_t kind = bytes[0] & 0xF0;
  return kind == 0x80 || (kind == 0x90 && bytes.size() == 3 && bytes[2] == 0);
}

// A note-off for a key struck earlier in the same buffer would cut the note before it is heard,
// so it waits for the next buffer (as long as there is room to keep it).
bool defer(AudioState& state, std::span<const std::uint8_t> bytes, const PressedKeys& pressed) noexcept {
  if (bytes.size() < 2 || !is_note_off(bytes) || !pressed.has(bytes[1])) return false;
  if (state.deferred_len >= state.deferred.size()) return false;
  state.deferred[state.deferred_len++] = {bytes[0], bytes[1], bytes.size() == 3 ? bytes[2] : std::uint8_t{0}};
  return true;
}

void report_latency(AudioState& state, std::chrono::steady_clock::time_point now,
                    std::chrono::steady_clock::time_point arrival, std::chrono::nanoseconds output_delay) noexcept {
  const auto waited = arrival < now ? now - arrival : std::chrono::steady_clock::duration::zero();
  AudioReport report;
  report.kind = 1;
  report.value = static_cast<float>(std::chrono::duration<double, std::milli>(waited + output_delay).count());
  state.reports.try_push(report);  // a full ring drops it
}

}  // namespace

bool route_midi(AudioState& state, std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.empty()) return false;
  const std::uint8_t status = bytes[0];
  const std::uint8_t key = bytes.size() > 1 ? bytes[1] : 0;
  const std::uint8_t value = bytes.size() > 2 ? bytes[2] : 0;
  const std::uint8_t kind = status & 0xF0;
  if (state.player) {
    if (kind == 0x80 && state.player->live_note(key & 0x7F, 0)) return false;
    if (kind == 0x90 && state.player->live_note(key & 0x7F, value & 0x7F)) return (value & 0x7F) > 0;
    if (kind == 0xB0 && ((key & 0x7F) == 120 || (key & 0x7F) == 123)) state.player->live_notes_off();
  }
  if (state.use_gm) {
    if (!state.gm) return false;
    state.gm->handle_midi(bytes);
    return kind == 0x90 && bytes.size() == 3 && value > 0;
  }
  return state.synth.handle_midi(bytes);
}

void replay_deferred(AudioState& state) noexcept {
  const std::size_t count = std::min<std::size_t>(state.deferred_len, state.deferred.size());
  state.deferred_len = 0;
  for (std::size_t i = 0; i < count; ++i) route_midi(state, state.deferred[i]);
}

void take_midi_input(AudioState& state, std::chrono::steady_clock::time_point now,
                     std::chrono::nanoseconds output_delay) noexcept {
  PressedKeys pressed;
  for (auto& input : state.midi_inputs) {
    if (!input.events) continue;
    while (auto event = input.events.try_pop()) {
      if (!state.midi_through) continue;
      const std::span<const std::uint8_t> bytes(event->bytes.data(), std::min<std::size_t>(event->len, 3));
      if (defer(state, bytes, pressed)) continue;
      if (!route_midi(state, bytes)) continue;
      pressed.add(bytes[1]);
      report_latency(state, now, event->arrival, output_delay);
    }
  }
}

}  // namespace native_engine::audio::render_steps
