// mel_roformer: chunks of 8 s every 4 s, each masked in the spectral domain, blended back with flat
// weights that fade over 0.8 s at both ends (except at the song's own ends, where nothing overlaps).
#include <algorithm>
#include <memory>

#include "models.hpp"

namespace orvalune_ml::models {

namespace {

constexpr std::size_t kTensorValues = 2 * kRoformerBins * kRoformerFrames * 2;

// All 1.0, with linear fades from 0 at both ends up to 1.0 at value kChunkFade - 1.
std::vector<float> fade_window() {
  std::vector<float> window(kChunk, 1.0f);
  for (std::size_t i = 0; i < kChunkFade; ++i) {
    const float ramp = static_cast<float>(i) / static_cast<float>(kChunkFade - 1);
    window[i] *= ramp;
    window[kChunk - 1 - i] *= ramp;
  }
  return window;
}

// `len` samples of a channel from `pos`, made `kChunk` long: as they are when whole; reflected
// when more than half a chunk (plus one) is there; else followed by zeros.
std::vector<float> chunk_of(const std::vector<float>& channel, std::size_t pos, std::size_t len) {
  const std::span<const float> piece(channel.data() + pos, len);
  if (len == kChunk) return {piece.begin(), piece.end()};
  if (len > kChunkStep + 1) return stft::reflect_pad(piece, 0, kChunk - len);
  std::vector<float> out(kChunk, 0.0f);
  std::copy(piece.begin(), piece.end(), out.begin());
  return out;
}

// Visits every (channel, frame, bin) of a chunk with the position of its real part in the
// network's tensor. Frames go in tiles: the tensor runs along frames and the spectrogram along bins,
// so a tile keeps both sides in cache instead of striding through megabytes on one of them.
template <class Visit>
void for_each_cell(Visit visit) {
  constexpr std::size_t kTile = 16;
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t first = 0; first < kRoformerFrames; first += kTile) {
      const std::size_t last = std::min(first + kTile, kRoformerFrames);
      for (std::size_t b = 0; b < kRoformerBins; ++b)
        for (std::size_t f = first; f < last; ++f) visit(c, f, b, ((2 * b + c) * kRoformerFrames + f) * 2);
    }
}

}  // namespace

std::expected<Stereo, std::string> roformer_chunk(const stft::Stft& transform, Network& network,
                                                  std::span<const float> left, std::span<const float> right) {
  std::array<stft::Spectrogram, 2> spectra{transform.forward(left), transform.forward(right)};
  // Row 2b+c holds bin b of channel c, then frame, then real and imaginary. Every value is written
  // below, so the 13 MB are not cleared first.
  const auto tensor = std::make_unique_for_overwrite<float[]>(kTensorValues);
  for_each_cell([&](std::size_t c, std::size_t f, std::size_t b, std::size_t at) {
    const auto value = spectra[c].data[f * kRoformerBins + b];
    tensor[at] = value.real();
    tensor[at + 1] = value.imag();
  });
  const std::array<runtime::NetworkInput, 1> inputs{
      {{"stft", {1, 2 * kRoformerBins, kRoformerFrames, 2}, std::span<const float>(tensor.get(), kTensorValues)}}};
  auto outputs = network.run(inputs);
  if (!outputs) return std::unexpected(std::move(outputs).error());
  if (outputs->empty() || (*outputs)[0].size() < kTensorValues)
    return std::unexpected(std::string("mel_roformer gave no mask"));
  const auto& mask = (*outputs)[0];

  // The spectra are masked where they are: the tensor already holds what the network needed.
  for_each_cell([&](std::size_t c, std::size_t f, std::size_t b, std::size_t at) {
    spectra[c].data[f * kRoformerBins + b] *= std::complex<float>(mask[at], mask[at + 1]);
  });
  return Stereo{transform.inverse(spectra[0], kChunk), transform.inverse(spectra[1], kChunk)};
}

std::expected<Separation, std::string> mel_roformer(Network& network, const Stereo& song, const Progress& progress) {
  const stft::Stft transform(2048, 441, false);
  const std::size_t length = song.frames();
  const bool padded = length > kChunk;
  // Padding by half a chunk gives the song's first and last samples the overlap of two chunks.
  Stereo work = padded ? Stereo{stft::reflect_pad(song.left, kChunkStep, kChunkStep),
                                stft::reflect_pad(song.right, kChunkStep, kChunkStep)}
                       : song;
  const std::size_t n = work.frames();
  const auto fades = fade_window();
  std::vector<float> sum_left(n, 0.0f), sum_right(n, 0.0f), weights(n, 0.0f);

  for (std::size_t pos = 0; pos < n; pos += kChunkStep) {
    if (!progress(static_cast<float>(pos) / static_cast<float>(n))) return Separation{{}, true};
    const std::size_t len = std::min(n - pos, kChunk);
    const auto left = chunk_of(work.left, pos, len);
    const auto right = chunk_of(work.right, pos, len);
    auto vocals = roformer_chunk(transform, network, left, right);
    if (!vocals) return std::unexpected(std::move(vocals).error());

    auto window = fades;
    if (pos == 0) std::fill_n(window.begin(), kChunkFade, 1.0f);
    else if (pos + kChunk >= n) std::fill_n(window.end() - kChunkFade, kChunkFade, 1.0f);
    for (std::size_t j = 0; j < len; ++j) {
      sum_left[pos + j] += vocals->left[j] * window[j];
      sum_right[pos + j] += vocals->right[j] * window[j];
      weights[pos + j] += window[j];
    }
  }

  const std::size_t first = padded ? kChunkStep : 0;
  Stereo vocals;
  vocals.left.resize(length);
  vocals.right.resize(length);
  for (std::size_t i = 0; i < length; ++i) {
    const float weight = weights[first + i];
    vocals.left[i] = weight > 0 ? sum_left[first + i] / weight : 0.0f;
    vocals.right[i] = weight > 0 ? sum_right[first + i] / weight : 0.0f;
  }
  (void)progress(1.0f);

  Stereo instrumental;
  instrumental.left.resize(length);
  instrumental.right.resize(length);
  for (std::size_t i = 0; i < length; ++i) {
    instrumental.left[i] = song.left[i] - vocals.left[i];
    instrumental.right[i] = song.right[i] - vocals.right[i];
  }
  Separation out;
  out.stems.push_back(std::move(vocals));
  out.stems.push_back(std::move(instrumental));
  return out;
}

}  // namespace orvalune_ml::models
