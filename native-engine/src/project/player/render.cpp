#include "project/player/render.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>

#include "base/float_mode.hpp"
#include "base/numeric.hpp"
#include "base/text.hpp"
#include "media/clip_budget.hpp"
#include "media/wav.hpp"
#include "plugins/main_thread.hpp"
#include "project/player/player_memory.hpp"

namespace native_engine::render {
namespace {

constexpr std::size_t chunk_frames = project::ProjectPlayer::block_frames;

// max(x, 0) where NaN counts as 0.
double at_least_zero(double x) noexcept {
  return x > 0 ? x : 0.0;
}

std::string too_long_for_memory(double seconds, std::uint32_t rate) {
  return text::fill("The mix is too long to be held in memory: {} seconds at {} Hz", seconds, rate);
}

}  // namespace

std::size_t mix_memory_bound() noexcept {
  const std::size_t physical = media::physical_memory();
  if (physical == 0) return std::size_t{1} << 30;  // unknown: 1 GiB
  return physical / 2;
}

std::expected<std::optional<std::vector<std::uint8_t>>, std::string> render_mix(
    const project::ProjectSpec& project, const media::MediaLibrary& media,
    const std::shared_ptr<const keldra::SoundFont>& font, std::uint32_t rate, MixRange range,
    const Progress& progress, std::size_t memory, std::size_t image_bound) {
  if (auto fits = project::fits_player_budget(project, rate, memory); !fits) return std::unexpected(std::move(fits.error()));
  const double start = at_least_zero(range.from);
  const double seconds = at_least_zero(range.to - start) + at_least_zero(range.tail_seconds);
  const auto frames =
      numeric::saturate<std::uint64_t>(numeric::round_half_away(seconds * static_cast<double>(rate)));
  // A longer mix would wrap the WAV header's sizes and give a damaged file.
  if (frames > max_wav_frames)
    return std::unexpected(
        text::fill("The mix is too long for a WAV file: {} seconds at {} Hz", seconds, rate));

  // The WAV image is written a chunk at a time as the mix renders, so the mix is never held as
  // floats besides it; reserved whole up front, it never moves. The reserve cannot be trusted to
  // refuse what the machine cannot hold (it succeeds under overcommit), so the bound decides.
  const std::size_t image_bytes = media::wav_24_header_size + 6 * static_cast<std::size_t>(frames);
  if (image_bytes > image_bound) return std::unexpected(too_long_for_memory(seconds, rate));
  std::vector<std::uint8_t> image;
  try {
    image.reserve(image_bytes);
  } catch (const std::bad_alloc&) {
    return std::unexpected(too_long_for_memory(seconds, rate));
  } catch (const std::length_error&) {
    return std::unexpected(too_long_for_memory(seconds, rate));
  }
  const auto header = media::wav_24_header(rate, 2 * static_cast<std::size_t>(frames));
  image.insert(image.end(), header.begin(), header.end());

  // Live playback computes in this mode; the mix's samples must be the same.
  const float_mode::Flushed flushed;
  project::ProjectPlayer player =
      project::ProjectPlayer::build(project, media, font, rate, project::Routing{});
  std::vector<float> block(2 * chunk_frames);
  // Plug-in calls of the render take the audio thread's paths: automation is queued here, not
  // carried to the main thread once per chunk.
  const plugins::RenderingScope rendering;
  player.start(start);
  std::uint64_t done = 0;
  std::uint64_t reported = 0;
  while (done < frames) {
    const auto m = static_cast<std::size_t>(std::min<std::uint64_t>(frames - done, chunk_frames));
    const std::span<float> chunk = std::span(block).first(2 * m);
    std::fill(chunk.begin(), chunk.end(), 0.0f);
    player.render(chunk, 2, start + static_cast<double>(done) / rate, rate, 1.0f, true);
    const std::size_t at = image.size();
    image.resize(at + 6 * m);  // within the reserve
    media::put_pcm_24(chunk, image.data() + at);
    done += m;
    if (done - reported >= rate) {
      if (!progress(static_cast<float>(done) / static_cast<float>(frames))) return std::nullopt;
      reported = done;
    }
  }
  progress(1.0f);
  return image;
}

}  // namespace native_engine::render
