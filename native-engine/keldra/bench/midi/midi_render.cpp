/*
 * Alternates between sending the events that are due and rendering up to the next one, so a piece
 * ends early wherever an event falls. The sink gets views of buffers that the next piece
 * overwrites, so it must use or copy them before it returns.
 */
#include "midi_render.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

namespace keldra_bench {

std::uint64_t render_midi(keldra::Synthesizer& synthesizer, const MidiFile& file, std::int32_t sample_rate,
                          const RenderSink& sink) {
  constexpr std::uint64_t piece = 512;
  std::vector<float> left(piece), right(piece);
  const auto frame_of = [&](double seconds) { return static_cast<std::uint64_t>(std::llround(seconds * sample_rate)); };
  const std::uint64_t total = frame_of(file.length_seconds);
  std::uint64_t frame = 0;
  auto next = file.events.begin();
  while (frame < total) {
    for (; next != file.events.end() && frame_of(next->seconds) <= frame; ++next)
      synthesizer.process_midi_message(next->channel, next->command, next->data1, next->data2);
    std::uint64_t count = std::min(piece, total - frame);
    // The loop above left only events after `frame`, so `count` stays at least 1. An event at 0.01
    // s and 48 kHz falls on frame 480, which cuts the first piece to 480.
    if (next != file.events.end()) count = std::min(count, frame_of(next->seconds) - frame);
    synthesizer.render(std::span(left).first(count), std::span(right).first(count));
    sink(std::span(left).first(count), std::span(right).first(count));
    frame += count;
  }
  return total;
}

void OutputHash::add(std::span<const float> left, std::span<const float> right) noexcept {
  const auto mix = [this](float sample) {
    auto bits = std::bit_cast<std::uint32_t>(sample);
    // Shifting takes the lowest byte first on any host; the product wraps at 64 bits.
    for (int i = 0; i < 4; ++i, bits >>= 8) hash_ = (hash_ ^ (bits & 0xff)) * 0x100000001b3;
  };
  for (std::size_t i = 0; i < std::min(left.size(), right.size()); ++i) {
    mix(left[i]);
    mix(right[i]);
  }
}

}  // namespace keldra_bench
