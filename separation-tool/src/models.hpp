// models: the three separation models and how each runs over a whole song. The networks take only
// pieces of one fixed length, so the song is cut into overlapping pieces, each piece goes through
// the network, and the results are blended back with weights normalised by their sum.
// mel_roformer masks a spectrogram to get the vocals (the instrumental is the rest); htdemucs and
// htdemucs_6s give every stem as a time branch plus a spectral branch that is turned back into sound
// here.
//
// Threads: the calling thread, which also gets the progress calls; the network may use threads of
// its own. Allocates in proportion to the song. Failures are the network's texts or the model's own.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio.hpp"
#include "runtime.hpp"
#include "stft.hpp"

namespace orvalune_ml::models {

using audio::Stereo;
using runtime::Network;

enum class Model { mel_roformer, htdemucs, htdemucs_6s };

// A model's name, file and stems, in the model's order.
struct ModelInfo {
  Model model;
  std::string_view name;
  std::string_view file;
  std::span<const std::string_view> stems;
};

// The table of every model, in the order of `Model`.
std::span<const ModelInfo> model_table() noexcept;
const ModelInfo& info(Model model) noexcept;

// The model with exactly this name (case-sensitive, no trimming), or none.
std::optional<Model> parse(std::string_view name) noexcept;

// Called with the fraction done; false asks the separation to stop at the next piece.
using Progress = std::function<bool(float)>;

// The stems in the model's order, each as long as the song; or `cancelled`, with no stems.
struct Separation {
  std::vector<Stereo> stems;
  bool cancelled = false;
};

// Runs the model over the song (both channels as long as the left one).
std::expected<Separation, std::string> separate(Model model, Network& network, const Stereo& song,
                                                const Progress& progress);

// mel_roformer's pieces and transform.
inline constexpr std::size_t kChunk = 352800;
inline constexpr std::size_t kChunkStep = 176400;
inline constexpr std::size_t kChunkFade = 35280;
inline constexpr std::size_t kRoformerBins = 1025;
inline constexpr std::size_t kRoformerFrames = 801;

// The vocals of one chunk of `kChunk` samples per channel: transform, network, mask, inverse.
// Failures: the network's text, or "mel_roformer gave no mask".
std::expected<Stereo, std::string> roformer_chunk(const stft::Stft& transform, Network& network,
                                                  std::span<const float> left, std::span<const float> right);

// mel_roformer's chunk loop over the whole song: [vocals, instrumental].
std::expected<Separation, std::string> mel_roformer(Network& network, const Stereo& song, const Progress& progress);

// htdemucs's pieces and transform.
inline constexpr std::size_t kSegment = 343980;
inline constexpr std::size_t kSegmentStep = 257985;
inline constexpr std::size_t kSpecBins = 2048;
inline constexpr std::size_t kSpecFrames = 336;

// The segment loop of the two hybrid models, with `stem_count` stems.
std::expected<Separation, std::string> demucs(Network& network, const Stereo& song, std::size_t stem_count,
                                              const Progress& progress);

}  // namespace orvalune_ml::models
