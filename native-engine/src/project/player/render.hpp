// render: the offline mix-down of a project range into a stereo 24-bit WAV file image, for the
// mix job. It builds a player of its own and renders it faster than real time, reporting progress
// about once per second of rendered audio and stopping when the progress callback says so.
//
// Threads: runs on the job's worker thread and touches no audio-thread state; plug-in loads of
// the build wait for the desktop program's main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/media.hpp"
#include "project/player/project_player.hpp"

namespace keldra {
class SoundFont;
}

namespace native_engine::render {

// The range of a mix in project seconds, as the job ticket gives it.
struct MixRange {
  double from = 0;
  double to = 0;
  double tail_seconds = 0;
};

// Given the fraction rendered (0..1), answers whether to go on.
using Progress = std::function<bool(float)>;

// The most bytes a mix's WAV image may take: half the computer's physical memory (1 GiB when the
// system does not say). Under overcommit a larger reserve would succeed and the process be killed
// later, in the middle of the render.
std::size_t mix_memory_bound() noexcept;

// The mix of max(from, 0) .. to plus the tail at `rate` as a WAV image; none when `progress`
// answered false (the job was stopped); an error text, before anything is rendered, when the mix
// would not fit a WAV file, its image would pass `image_bound` bytes or cannot be held in memory, or
// its player would hold more than `memory` bytes. Renders in the audio thread's floating-point mode
// and gives the thread its own back. Blocks for the whole mix.
std::expected<std::optional<std::vector<std::uint8_t>>, std::string> render_mix(
    const project::ProjectSpec& project, const media::MediaLibrary& media,
    const std::shared_ptr<const keldra::SoundFont>& font, std::uint32_t rate, MixRange range,
    const Progress& progress, std::size_t memory = media::default_memory_budget(),
    std::size_t image_bound = mix_memory_bound());

// The largest number of stereo frames whose 24-bit WAV image keeps the RIFF size within 32 bits.
inline constexpr std::uint64_t max_wav_frames = (0xFFFF'FFFFull - 36) / 6;

}  // namespace native_engine::render
