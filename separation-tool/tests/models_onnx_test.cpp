// The models through the real runtime, on the tiny test graphs that do known arithmetic.
#include <gtest/gtest.h>

#include <string>

#include "ml_fixtures.hpp"
#include "models.hpp"

namespace models = orvalune_ml::models;
using models::Model;
using orvalune_ml::audio::Stereo;
using orvalune_ml::runtime::OnnxNetwork;

namespace {

// ASSERT macros need a void function, so a failure is recorded here and `value()` then throws,
// which ends the test before a missing network is used.
OnnxNetwork open_onnx_model(const std::string& file) {
  auto network = OnnxNetwork::open(ml_test::model_path(file), 2, false);
  if (!network) ADD_FAILURE() << network.error();
  return std::move(network).value();
}

// Never asks for a stop, so a result here is either the full set of stems or an error.
const models::Progress kGoOn = [](float) { return true; };

// Each channel of the stems' sum.
Stereo sum_of(const std::vector<Stereo>& stems) {
  // Needs at least one stem, since the first one sets the length of the sum.
  Stereo sum{std::vector<float>(stems[0].left.size(), 0.0f), std::vector<float>(stems[0].right.size(), 0.0f)};
  for (const auto& stem : stems)
    for (std::size_t i = 0; i < sum.left.size(); ++i) {
      sum.left[i] += stem.left[i];
      sum.right[i] += stem.right[i];
    }
  return sum;
}

}  // namespace

TEST(MelRoformerOnnx, HalfMaskGivesHalfTheSongAsVocalsAndTheRestAsInstrumental) {
  ml_test::init_runtime();
  auto network = open_onnx_model("mel_roformer.onnx");
  // Longer than one chunk of 352800 samples, so the result also depends on how chunks are blended.
  const auto song = ml_test::noise_song(400000);
  auto result = models::separate(Model::mel_roformer, network, song, kGoOn);
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->stems.size(), 2u);
  const auto& vocals = result->stems[0];
  std::vector<float> half_left(song.left.size()), half_right(song.right.size());
  for (std::size_t i = 0; i < song.left.size(); ++i) {
    half_left[i] = 0.5f * song.left[i];
    half_right[i] = 0.5f * song.right[i];
  }
  EXPECT_LT(ml_test::largest_difference(vocals.left, half_left, 0, half_left.size()), 1e-4f);
  EXPECT_LT(ml_test::largest_difference(vocals.right, half_right, 0, half_right.size()), 1e-4f);
  const auto back = sum_of(result->stems);
  // This bound is a hundred times tighter than the one on the vocals. The instrumental is what the
  // vocals leave of the song, so errors from the transform and back cancel in the sum.
  EXPECT_LT(ml_test::largest_difference(back.left, song.left, 0, song.left.size()), 1e-6f);
  EXPECT_LT(ml_test::largest_difference(back.right, song.right, 0, song.right.size()), 1e-6f);
}

TEST(DemucsOnnx, TheStemsShareTheSongAndSumToIt) {
  ml_test::init_runtime();
  struct Case {
    Model model;
    std::string file;
    std::size_t stems;
  };
  // At 300000 samples the song takes two segments, so the sum also checks their blending.
  const auto song = ml_test::noise_song(300000, 3);
  for (const auto& c : std::vector<Case>{{Model::htdemucs, "htdemucs.onnx", 4}, {Model::htdemucs_6s, "htdemucs_6s.onnx", 6}}) {
    auto network = open_onnx_model(c.file);
    auto result = models::separate(c.model, network, song, kGoOn);
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(result->stems.size(), c.stems);
    const float share = 1.0f / static_cast<float>(c.stems);
    // The graphs give each stem an equal part, a quarter or a sixth of the song. The first, middle
    // and last samples of the last stem are enough to show a wrong offset or divisor.
    for (std::size_t i : {0u, 150000u, 299999u}) EXPECT_NEAR(result->stems.back().left[i], song.left[i] * share, 1e-6f);
    const auto back = sum_of(result->stems);
    EXPECT_LT(ml_test::largest_difference(back.left, song.left, 0, song.left.size()), 1e-5f) << c.file;
    EXPECT_LT(ml_test::largest_difference(back.right, song.right, 0, song.right.size()), 1e-5f) << c.file;
  }
}

TEST(DemucsOnnx, TheSpectralBranchTurnsBackIntoTheSong) {
  ml_test::init_runtime();
  auto network = open_onnx_model("htdemucs_spectral.onnx");
  // Tones keep their energy far below the top bin that this branch drops; noise would lose some
  // there and miss the bound.
  const auto song = ml_test::tone_song(300000);
  auto result = models::separate(Model::htdemucs, network, song, kGoOn);
  ASSERT_TRUE(result) << result.error();
  const auto back = sum_of(result->stems);
  // The branch leaves out the top bin and the outer frames, which only matter near a segment's edges.
  EXPECT_LT(ml_test::largest_difference(back.left, song.left, 2048, song.left.size() - 2048), 1e-3f);
  // Skipping 2048 samples at both ends keeps the missing outer frames out of the comparison.
  EXPECT_LT(ml_test::largest_difference(back.right, song.right, 2048, song.right.size() - 2048), 1e-3f);
}

TEST(ModelsOnnx, BrokenGraphsGiveTheModelsTexts) {
  ml_test::init_runtime();
  struct Case {
    Model model;
    std::string file;
    std::string begins;
  };
  const std::vector<Case> cases{
      {Model::mel_roformer, "roformer_small_mask.onnx", "mel_roformer gave no mask"},
      {Model::htdemucs, "htdemucs_one_output.onnx", "htdemucs gave the wrong outputs"},
      {Model::htdemucs, "htdemucs_wrong_input.onnx", "the model failed: "},
  };
  // A song of 1000 samples needs a single network call, so the first answer decides the result.
  for (const auto& c : cases) {
    auto network = open_onnx_model(c.file);
    auto result = models::separate(c.model, network, ml_test::noise_song(1000), kGoOn);
    ASSERT_FALSE(result) << c.file;
    // `rfind` from position 0 matches at the start alone, which leaves room for the runtime's own
    // words after the prefix.
    EXPECT_EQ(result.error().rfind(c.begins, 0), 0u) << result.error();
  }
}
