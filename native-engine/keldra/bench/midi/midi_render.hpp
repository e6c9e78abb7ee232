// Plays a read MIDI file through a synthesizer from its first event to its end, each event at its
// own frame, and hashes what comes out, so that two renders can be told apart by one number.
//
// Threads: one caller; the render allocates nothing beyond its own piece buffers.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "midi_file.hpp"
#include "synthesizer.hpp"

namespace keldra_bench {

using RenderSink = std::function<void(std::span<const float> left, std::span<const float> right)>;

// Renders `file` in pieces of at most 512 frames and hands each piece to `sink`; the frame count.
std::uint64_t render_midi(keldra::Synthesizer& synthesizer, const MidiFile& file, std::int32_t sample_rate,
                          const RenderSink& sink);

// FNV-1a over the bytes of the frames, left and right interleaved, so the hash does not depend on
// how the render was cut into pieces.
class OutputHash {
public:
  void add(std::span<const float> left, std::span<const float> right) noexcept;
  std::uint64_t value() const noexcept { return hash_; }

private:
  std::uint64_t hash_ = 0xcbf29ce484222325;
};

}  // namespace keldra_bench
