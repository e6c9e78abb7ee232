// htdemucs and htdemucs_6s: segments of 7.8 s every 5.85 s, each given to the network as samples
// (the input "mix") and as a spectrogram (the input "spec"); every stem is the time branch plus the
// spectral branch turned back into sound, blended with triangle weights.
#include <algorithm>

#include "models.hpp"

namespace orvalune_ml::models {

namespace {

constexpr std::size_t kHalf = kSegment / 2;
// The segment is reflect-padded so that its spectrogram has two frames of margin on each side.
constexpr std::size_t kPadBefore = 1536;
constexpr std::size_t kPadAfter = 1620;
constexpr std::size_t kPaddedSegment = kPadBefore + kSegment + kPadAfter;
constexpr std::size_t kFrames = 340;
constexpr std::size_t kBins = 2049;
constexpr std::size_t kFirstFrame = 2;
constexpr std::size_t kPlaneValues = kSpecBins * kSpecFrames;

// Rises from 1/kHalf to 1.0 over the first half and falls back over the second.
std::vector<float> triangle() {
  std::vector<float> weight(kSegment);
  for (std::size_t k = 0; k < kHalf; ++k) weight[k] = static_cast<float>(k + 1) / static_cast<float>(kHalf);
  for (std::size_t k = kHalf; k < kSegment; ++k) weight[k] = static_cast<float>(kSegment - k) / static_cast<float>(kHalf);
  return weight;
}

// The kSegment samples of a channel from `start` on (which may lie before the song), zero where
// the song has none.
std::vector<float> segment_of(const std::vector<float>& channel, std::ptrdiff_t start) {
  std::vector<float> out(kSegment, 0.0f);
  const auto length = static_cast<std::ptrdiff_t>(channel.size());
  for (std::size_t k = 0; k < kSegment; ++k) {
    const auto at = start + static_cast<std::ptrdiff_t>(k);
    if (at >= 0 && at < length) out[k] = channel[static_cast<std::size_t>(at)];
  }
  return out;
}

// Planes 2c and 2c+1 (real, imaginary) of the segment's spectrogram, frames 2..337, bins 0..2047.
void write_spectrogram(const stft::Stft& transform, const std::vector<float>& segment, std::size_t channel,
                       std::vector<float>& spectrogram) {
  const auto spectrum = transform.forward(stft::reflect_pad(segment, kPadBefore, kPadAfter));
  float* real = &spectrogram[(2 * channel) * kPlaneValues];
  float* imaginary = &spectrogram[(2 * channel + 1) * kPlaneValues];
  for (std::size_t b = 0; b < kSpecBins; ++b)
    for (std::size_t f = 0; f < kSpecFrames; ++f) {
      const auto value = spectrum.data[(f + kFirstFrame) * kBins + b];
      real[b * kSpecFrames + f] = value.real();
      imaginary[b * kSpecFrames + f] = value.imag();
    }
}

// The sound of one stem's spectral branch for one channel: kSegment samples.
std::vector<float> spectral_sound(const stft::Stft& transform, const float* real, const float* imaginary) {
  stft::Spectrogram spectrum{std::vector<std::complex<float>>(kFrames * kBins), kBins, kFrames};
  for (std::size_t b = 0; b < kSpecBins; ++b)
    for (std::size_t f = 0; f < kSpecFrames; ++f)
      spectrum.data[(f + kFirstFrame) * kBins + b] = {real[b * kSpecFrames + f], imaginary[b * kSpecFrames + f]};
  auto padded = transform.inverse(spectrum, kPaddedSegment);
  return {padded.begin() + kPadBefore, padded.begin() + kPadBefore + kSegment};
}

}  // namespace

std::expected<Separation, std::string> demucs(Network& network, const Stereo& song, std::size_t stem_count,
                                              const Progress& progress) {
  const stft::Stft transform(4096, 1024, true);
  const auto weight = triangle();
  const std::size_t length = song.frames();
  std::vector<Stereo> stems(stem_count, Stereo{std::vector<float>(length, 0.0f), std::vector<float>(length, 0.0f)});
  std::vector<float> weights(length, 0.0f);
  const std::size_t time_values = stem_count * 2 * kSegment;
  const std::size_t spec_values = stem_count * 4 * kPlaneValues;

  const std::size_t count = (length + kSegmentStep - 1) / kSegmentStep;
  for (std::size_t i = 0; i < count; ++i) {
    if (!progress(static_cast<float>(i) / static_cast<float>(count))) return Separation{{}, true};
    const std::size_t off = i * kSegmentStep;
    const std::size_t len = std::min(length - off, kSegment);
    // A short last segment is centred, taking real samples from before `off` where there are some.
    const std::size_t pad = (kSegment - len) / 2;
    const auto start = static_cast<std::ptrdiff_t>(off) - static_cast<std::ptrdiff_t>(pad);
    const std::array<std::vector<float>, 2> segment{segment_of(song.left, start), segment_of(song.right, start)};

    std::vector<float> spectrogram(4 * kPlaneValues);
    std::vector<float> mix(2 * kSegment);
    for (std::size_t c = 0; c < 2; ++c) {
      write_spectrogram(transform, segment[c], c, spectrogram);
      std::copy(segment[c].begin(), segment[c].end(), mix.begin() + static_cast<std::ptrdiff_t>(c * kSegment));
    }
    const std::array<runtime::NetworkInput, 2> inputs{{
        {"mix", {1, 2, static_cast<std::int64_t>(kSegment)}, mix},
        {"spec", {1, 4, static_cast<std::int64_t>(kSpecBins), static_cast<std::int64_t>(kSpecFrames)}, spectrogram},
    }};
    auto outputs = network.run(inputs);
    if (!outputs) return std::unexpected(std::move(outputs).error());
    if (outputs->size() != 2 || (*outputs)[0].size() < spec_values || (*outputs)[1].size() < time_values)
      return std::unexpected(std::string("htdemucs gave the wrong outputs"));
    const auto& spectral = (*outputs)[0];
    const auto& time = (*outputs)[1];

    for (std::size_t s = 0; s < stem_count; ++s)
      for (std::size_t c = 0; c < 2; ++c) {
        const float* planes = &spectral[(s * 4 + 2 * c) * kPlaneValues];
        const auto sound = spectral_sound(transform, planes, planes + kPlaneValues);
        const float* branch = &time[(s * 2 + c) * kSegment];
        auto& out = c == 0 ? stems[s].left : stems[s].right;
        for (std::size_t k = 0; k < len; ++k) out[off + k] += (branch[pad + k] + sound[pad + k]) * weight[k];
      }
    for (std::size_t k = 0; k < len; ++k) weights[off + k] += weight[k];
  }

  // Every position of the song lies in some segment, so no weight sum is 0.
  for (auto& stem : stems)
    for (std::size_t i = 0; i < length; ++i) {
      stem.left[i] /= weights[i];
      stem.right[i] /= weights[i];
    }
  (void)progress(1.0f);
  return Separation{std::move(stems), false};
}

}  // namespace orvalune_ml::models
