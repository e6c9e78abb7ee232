/*
 * Maps a model's name to its table row and routes a separation to the loop that runs that model.
 * The table, the enum and the loops are tied by position alone.
 */
#include "models.hpp"

namespace orvalune_ml::models {

namespace {

constexpr std::array<std::string_view, 2> kRoformerStems{"vocals", "instrumental"};
constexpr std::array<std::string_view, 4> kDemucsStems{"drums", "bass", "other", "vocals"};
constexpr std::array<std::string_view, 6> kDemucs6Stems{"drums", "bass", "other", "vocals", "guitar", "piano"};

// Rows must follow the enumerators of `Model`, because `info` uses the enum value as the index:
// htdemucs is 1 and finds the second row.
constexpr std::array<ModelInfo, 3> kModels{{
    {Model::mel_roformer, "mel_roformer", "mel_roformer.onnx", kRoformerStems},
    {Model::htdemucs, "htdemucs", "htdemucs.onnx", kDemucsStems},
    {Model::htdemucs_6s, "htdemucs_6s", "htdemucs_6s.onnx", kDemucs6Stems},
}};
}  // namespace

std::span<const ModelInfo> model_table() noexcept { return kModels; }

const ModelInfo& info(Model model) noexcept { return kModels[static_cast<std::size_t>(model)]; }

std::optional<Model> parse(std::string_view name) noexcept {
  for (const auto& entry : kModels)
    if (entry.name == name) return entry.model;
  return std::nullopt;
}

std::expected<Separation, std::string> separate(Model model, Network& network, const Stereo& song,
                                                const Progress& progress) {
  switch (model) {
    case Model::mel_roformer: return mel_roformer(network, song, progress);
    // The count must equal the length of kDemucsStems, since run() pairs names with sounds by
    // position.
    case Model::htdemucs: return demucs(network, song, 4, progress);
    case Model::htdemucs_6s: return demucs(network, song, 6, progress);
  }
  return std::unexpected(std::string("unknown model"));
}

}  // namespace orvalune_ml::models
