/*
 * Checks how a song is cut into pieces, handed to a network and blended back, using fake networks
 * whose answers reveal which call made them. The fakes scale their input by the call's number plus
 * one, so the level of an output sample tells the weights of the pieces over it. `separate` calls
 * the progress callback before each network run and once more at the end, and `ProgressLog`
 * records those fractions and can ask for a stop. Recorded inputs are checked against songs whose
 * sample values give away their position.
 */
#include "models.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fake_network.hpp"
#include "ml_fixtures.hpp"

namespace models = orvalune_ml::models;
using ml_test::FakeNetwork;
using ml_test::NetworkInput;
using ml_test::Outputs;
using models::Model;
using orvalune_ml::audio::Stereo;

namespace {

// Two channels of 1025 bins make 2050 rows, each with 801 frames of a real and an imaginary part:
// 3284100 values in all.
constexpr std::size_t kMaskValues = 2050 * 801 * 2;
// One stem's part of the spectral output, as large as the whole `spec` input; a model with 4 stems
// returns four of these in a row.
constexpr std::size_t kSpecValues = 4 * 2048 * 336;

// A mask of (call + 1) + 0i for every bin, so chunk k's vocals are k + 1 times the chunk.
FakeNetwork::Answer mask_by_call() {
  return [](std::span<const NetworkInput>, std::size_t call) -> std::expected<Outputs, std::string> {
    std::vector<float> mask(kMaskValues, 0.0f);
    // Steps over pairs and sets the real parts; the imaginary parts keep their zeros.
    for (std::size_t i = 0; i < kMaskValues; i += 2) mask[i] = static_cast<float>(call + 1);
    return Outputs{std::move(mask)};
  };
}

// Time branch: the mix times (call + 1) / stems for each stem; spectral branch zero.
FakeNetwork::Answer mix_by_call(std::size_t stems) {
  return [stems](std::span<const NetworkInput> inputs, std::size_t call) -> std::expected<Outputs, std::string> {
    const auto& mix = inputs[0].data;
    std::vector<float> time;
    // Stem after stem, each laid out like the mix: the left channel's 343980 values, then the
    // right's. Dividing by the stem count makes the stems add up to the mix times (call + 1).
    for (std::size_t s = 0; s < stems; ++s)
      for (float v : mix) time.push_back(v * static_cast<float>(call + 1) / static_cast<float>(stems));
    // The order matters, because the models tell the two outputs apart by position: spectral
    // first, then time.
    return Outputs{std::vector<float>(stems * kSpecValues, 0.0f), std::move(time)};
  };
}

// The callback keeps a pointer to this log, so the log must outlive the `separate` call and must
// not be moved meanwhile.
struct ProgressLog {
  std::vector<float> seen;
  std::size_t stop_at = SIZE_MAX;  // the call that answers false
  models::Progress callback() {
    return [this](float fraction) {
      seen.push_back(fraction);
      // The fraction is already stored, so `size() - 1` is this call's number from 0. The default
      // `stop_at` is never reached, which means no stop.
      return seen.size() - 1 != stop_at;
    };
  }
};

Stereo constant_song(std::size_t frames, float value) {
  return {std::vector<float>(frames, value), std::vector<float>(frames, value)};
}

// left[i] = i + 1 and right[i] = -(i + 1): every sample says where it came from.
Stereo counting_song(std::size_t frames) {
  // Floats hold whole numbers exactly up to 2^24, far above the lengths used here, so neighbouring
  // samples stay distinct. The opposite signs expose swapped channels.
  Stereo song{std::vector<float>(frames), std::vector<float>(frames)};
  for (std::size_t i = 0; i < frames; ++i) {
    song.left[i] = static_cast<float>(i + 1);
    song.right[i] = -static_cast<float>(i + 1);
  }
  return song;
}

// The samples of channel c that a recorded "stft" tensor was made from.
std::vector<float> chunk_from_tensor(const std::vector<float>& tensor, std::size_t c) {
  // These settings must match the ones the chunks were made with, or the inverse would not give
  // the samples back.
  const orvalune_ml::stft::Stft transform(2048, 441, false);
  orvalune_ml::stft::Spectrogram spectrum{std::vector<std::complex<float>>(801 * 1025), 1025, 801};
  for (std::size_t f = 0; f < 801; ++f)
    for (std::size_t b = 0; b < 1025; ++b) {
      // Rows alternate between the channels, left then right for each bin, while the spectrogram
      // runs frame by frame. Bin 1 of the right channel at frame 0 is row 3, so its pair starts at
      // 3 * 801 * 2 = 4806.
      const float* at = &tensor[((2 * b + c) * 801 + f) * 2];
      spectrum.data[f * 1025 + b] = {at[0], at[1]};
    }
  return transform.inverse(spectrum, models::kChunk);
}

// Piece positions as parts of `n`, then the closing 1: {0, 176400} over 352800 gives 0, 0.5, 1.
std::vector<float> fractions(std::initializer_list<std::size_t> positions, std::size_t n) {
  std::vector<float> out;
  for (auto pos : positions) out.push_back(static_cast<float>(pos) / static_cast<float>(n));
  out.push_back(1.0f);
  return out;
}

}  // namespace

TEST(Models, NamesParseExactlyAndEachModelHasItsFileAndStems) {
  EXPECT_EQ(models::parse("mel_roformer"), Model::mel_roformer);
  EXPECT_EQ(models::parse("htdemucs"), Model::htdemucs);
  EXPECT_EQ(models::parse("htdemucs_6s"), Model::htdemucs_6s);
  // Parsing takes no other case, no trailing space and no near miss, so a mistyped name gives
  // nullopt instead of some model.
  for (const char* unknown : {"Mel_roformer", "htdemucs ", "HTDEMUCS", "", "htdemucs_4s"})
    EXPECT_EQ(models::parse(unknown), std::nullopt) << unknown;
  EXPECT_EQ(models::info(Model::htdemucs_6s).file, "htdemucs_6s.onnx");
  EXPECT_EQ(std::vector<std::string_view>(models::info(Model::htdemucs).stems.begin(), models::info(Model::htdemucs).stems.end()),
            (std::vector<std::string_view>{"drums", "bass", "other", "vocals"}));
  EXPECT_EQ(models::info(Model::mel_roformer).stems.size(), 2u);
  EXPECT_EQ(models::info(Model::htdemucs_6s).stems.back(), "piano");
}

TEST(MelRoformer, ChunksAndProgressFollowTheSongsLength) {
  // A song longer than one chunk gets half a chunk of padding at both ends: 352801 + 352800 =
  // 705601 samples. Steps of 176400 then start five chunks, the last at 705600. A song of exactly
  // 352800 is not padded and starts two.
  const std::size_t padded = 352801 + 2 * 176400;
  struct Case {
    std::size_t length;
    std::vector<float> progress;
  };
  const std::vector<Case> cases{
      {352800, fractions({0, 176400}, 352800)},
      {352801, fractions({0, 176400, 352800, 529200, 705600}, padded)},
      {200000, fractions({0, 176400}, 200000)},
      {0, {1.0f}},
  };
  for (const auto& c : cases) {
    // Inputs are not kept here; one chunk's tensor holds over three million floats and this test
    // looks at names and shapes alone.
    FakeNetwork network(mask_by_call(), false);
    ProgressLog log;
    auto result = models::separate(Model::mel_roformer, network, constant_song(c.length, 0.25f), log.callback());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(log.seen, c.progress) << c.length;
    // The closing 1 comes without a network call, so there is one call fewer than fractions. An
    // empty song makes no call at all.
    EXPECT_EQ(network.calls.size(), c.progress.size() - 1) << c.length;
    ASSERT_EQ(result->stems.size(), 2u);
    for (const auto& stem : result->stems) {
      EXPECT_EQ(stem.left.size(), c.length);
      EXPECT_EQ(stem.right.size(), c.length);
    }
    for (const auto& call : network.calls) {
      ASSERT_EQ(call.size(), 1u);
      EXPECT_EQ(call[0].name, "stft");
      EXPECT_EQ(call[0].shape, (std::vector<std::int64_t>{1, 2050, 801, 2}));
    }
  }
}

TEST(MelRoformer, ShortChunksAreExtendedByReflectionWhenOverHalfFullElseByZeros) {
  FakeNetwork network(mask_by_call());
  ProgressLog log;
  // With 200000 samples, chunk 0 is over half full (176400 is half) and chunk 1 has 200000 -
  // 176400 = 23600 left, so one song covers both ways of filling.
  const auto song = counting_song(200000);
  ASSERT_TRUE(models::separate(Model::mel_roformer, network, song, log.callback()));
  ASSERT_EQ(network.calls.size(), 2u);
  const auto first = chunk_from_tensor(network.calls[0][0].data, 0);
  // The bound of 0.05 used below is about three float steps at values near 200000, yet far less
  // than the distance of 1 between neighbouring samples.
  const auto second = chunk_from_tensor(network.calls[1][0].data, 1);
  // Chunk 0 holds the whole song, then its reflection without the edge sample.
  for (std::size_t i : {0u, 1000u, 199999u}) EXPECT_NEAR(first[i], song.left[i], 0.05f) << i;
  // The song's last sample, 199999, is not repeated: the first one after it is 199998 again.
  for (std::size_t m : {0u, 5u, 150000u}) EXPECT_NEAR(first[200000 + m], song.left[199998 - m], 0.05f) << m;
  // Chunk 176400 holds 23600 samples of the right channel, then zeros.
  EXPECT_NEAR(second[0], song.right[176400], 0.05f);
  EXPECT_NEAR(second[23599], song.right[199999], 0.05f);
  for (std::size_t i : {23600u, 30000u, 352799u}) EXPECT_NEAR(second[i], 0.0f, 0.05f) << i;
}

TEST(MelRoformer, ChunksBlendWithLinearFadesExceptAtTheSongsEnds) {
  // Chunk k multiplies by k + 1, so a sample's vocals tell the weights of the chunks over it.
  struct Case {
    std::size_t length, at;
    double ratio;
  };
  // A fade spans 35280 samples and sample j weighs j / 35279. At j = 17639 chunk 1 has nearly half
  // weight against chunk 0's full weight, so the ratio is close to (1 + 1) / 1.5 = 1.333.
  const double w = 17639.0 / 35279.0;
  const std::vector<Case> cases{
      {352800, 0, 1.0},                         // chunk 0 alone, its fade-in removed
      {352800, 176400, 1.0},                    // chunk 1 starts with weight 0
      {352800, 176400 + 17639, (1 + 2 * w) / (1 + w)},
      {352800, 176400 + 35279, 1.5},            // both at full weight
      {352800, 352799, 2.0},                    // chunk 0 faded out; chunk 1's end has no fade
      {352801, 0, 1.0},                         // padded: chunk 0 at full weight, chunk 1 fading in
      {352801, 352800, 3.0},                    // the last sample lies in chunk 2 alone
  };
  // In the padded cases song sample 0 sits at 176400 and sample 352800 at 529200, where chunk 3
  // starts with weight 0 and so adds nothing to chunk 2's factor of 3.
  for (const auto& c : cases) {
    FakeNetwork network(mask_by_call(), false);
    ProgressLog log;
    auto result = models::separate(Model::mel_roformer, network, constant_song(c.length, 0.5f), log.callback());
    ASSERT_TRUE(result) << result.error();
    EXPECT_NEAR(result->stems[0].left[c.at] / 0.5, c.ratio, 1e-4) << c.length << " at " << c.at;
    // Whatever factor the vocals got, the instrumental makes up the difference to the song.
    EXPECT_NEAR(result->stems[0].right[c.at] + result->stems[1].right[c.at], 0.5f, 1e-6);
  }
}

TEST(Demucs, SegmentsAreCentredWhenShortAndTakeZerosOutsideTheSong) {
  struct Segment {
    std::ptrdiff_t start;  // song position of mix sample 0
  };
  struct Case {
    std::size_t length;
    std::vector<Segment> segments;
  };
  // 300000 samples: segment 0 is 300000 long, so it too is centred (21990 samples before the song).
  const std::vector<Case> cases{
      {257985, {{-42997}}},
      {300000, {{-21990}, {107003}}},
      {0, {}},
  };
  for (const auto& c : cases) {
    FakeNetwork network(mix_by_call(4));
    ProgressLog log;
    const auto song = counting_song(c.length);
    auto result = models::separate(Model::htdemucs, network, song, log.callback());
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(network.calls.size(), c.segments.size());
    std::vector<float> progress;
    for (std::size_t i = 0; i < c.segments.size(); ++i) {
      progress.push_back(static_cast<float>(i) / static_cast<float>(c.segments.size()));
      const auto& call = network.calls[i];
      ASSERT_EQ(call.size(), 2u);
      EXPECT_EQ(call[0].name, "mix");
      EXPECT_EQ(call[0].shape, (std::vector<std::int64_t>{1, 2, 343980}));
      EXPECT_EQ(call[1].name, "spec");
      EXPECT_EQ(call[1].shape, (std::vector<std::int64_t>{1, 4, 2048, 336}));
      // These offsets reach both ends of the mix and its inside. The second segment's mix starts
      // with real song samples from before the segment; zeros stand just where the song has none.
      for (std::size_t k : {0u, 1u, 100000u, 343979u}) {
        const auto at = c.segments[i].start + static_cast<std::ptrdiff_t>(k);
        const bool inside = at >= 0 && at < static_cast<std::ptrdiff_t>(c.length);
        // Exact equality holds because samples reach the network unscaled.
        EXPECT_EQ(call[0].data[k], inside ? song.left[at] : 0.0f) << c.length << " segment " << i << " k " << k;
        EXPECT_EQ(call[0].data[343980 + k], inside ? song.right[at] : 0.0f);
      }
    }
    progress.push_back(1.0f);
    EXPECT_EQ(log.seen, progress) << c.length;
    ASSERT_EQ(result->stems.size(), 4u);
    for (const auto& stem : result->stems) EXPECT_EQ(stem.left.size(), c.length);
  }
}

TEST(Demucs, SegmentsBlendWithTriangleWeights) {
  FakeNetwork network(mix_by_call(6), false);
  ProgressLog log;
  auto result = models::separate(Model::htdemucs_6s, network, constant_song(600000, 1.0f), log.callback());
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->stems.size(), 6u);
  EXPECT_EQ(network.calls.size(), 3u);
  // Adding the six stems undoes the fake's division by six and leaves the blended factor alone.
  auto sum_at = [&](std::size_t i) {
    double sum = 0;
    for (const auto& stem : result->stems) sum += stem.left[i];
    return sum;
  };
  // Segment k multiplies by k + 1; at song position i, segment k (from `off`) weighs its sample
  // i - off by the triangle: rising (i - off + 1) / 171990 in its first half, falling after.
  auto blend = [](std::initializer_list<std::pair<double, double>> weighted) {
    double sum = 0, weights = 0;
    for (auto [factor, weight] : weighted) {
      sum += factor * weight;
      weights += weight;
    }
    return sum / weights;
  };
  EXPECT_NEAR(sum_at(0), 1.0, 1e-5);  // segment 0 alone
  // Segment 0 falls to 43980 here while segment 1, at its offset 42015, has risen to 42016: (43980
  // + 2 * 42016) / 85996 is about 1.4886.
  EXPECT_NEAR(sum_at(300000), blend({{1, 343980.0 - 300000}, {2, 300000.0 - 257985 + 1}}), 1e-5);
  // The last segment (84030 samples from 515970) starts its triangle afresh at its first sample.
  EXPECT_NEAR(sum_at(599999), blend({{2, 343980.0 - (599999 - 257985)}, {3, 599999.0 - 515970 + 1}}), 1e-5);
}

TEST(Models, AStopAtAPieceBoundaryCancelsWithNoStems) {
  for (Model model : {Model::mel_roformer, Model::htdemucs}) {
    FakeNetwork network(model == Model::mel_roformer ? mask_by_call() : mix_by_call(4), false);
    ProgressLog log;
    // The second progress call answers false, after one piece has run. A stop is a result marked
    // cancelled, not an error, and the finished piece is not handed out.
    log.stop_at = 1;
    auto result = models::separate(model, network, constant_song(600000, 0.1f), log.callback());
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->cancelled);
    EXPECT_TRUE(result->stems.empty());
    EXPECT_EQ(network.calls.size(), 1u);
    EXPECT_EQ(log.seen.size(), 2u);
  }
}

TEST(Models, NetworkFailuresAndWrongOutputsGiveTheirTexts) {
  using Answer = FakeNetwork::Answer;
  // The outputs are held by value in the returned function, so each call gives a fresh copy and
  // the temporary passed in may go.
  auto answering = [](Outputs outputs) -> Answer {
    return [outputs](std::span<const NetworkInput>, std::size_t) -> std::expected<Outputs, std::string> { return outputs; };
  };
  const Answer failing = [](std::span<const NetworkInput>, std::size_t) -> std::expected<Outputs, std::string> {
    return std::unexpected(std::string("the model failed: out of memory"));
  };
  struct Case {
    Model model;
    Answer answer;
    std::string error;
  };
  // Sizes must match exactly, so one value too few is refused. Four stems' outputs are refused for
  // the six-stem model too, whose text also says `htdemucs`. A network's own error passes through
  // unchanged.
  const std::vector<Case> cases{
      {Model::mel_roformer, answering({}), "mel_roformer gave no mask"},
      {Model::mel_roformer, answering({std::vector<float>(kMaskValues - 1)}), "mel_roformer gave no mask"},
      {Model::mel_roformer, failing, "the model failed: out of memory"},
      {Model::htdemucs, answering({std::vector<float>(4 * 2 * 343980)}), "htdemucs gave the wrong outputs"},
      {Model::htdemucs, answering({std::vector<float>(4 * kSpecValues), std::vector<float>(4 * 2 * 343980 - 1)}),
       "htdemucs gave the wrong outputs"},
      {Model::htdemucs_6s, answering({std::vector<float>(4 * kSpecValues), std::vector<float>(4 * 2 * 343980)}),
       "htdemucs gave the wrong outputs"},
      {Model::htdemucs, failing, "the model failed: out of memory"},
  };
  for (const auto& c : cases) {
    FakeNetwork network(c.answer, false);
    ProgressLog log;
    auto result = models::separate(c.model, network, constant_song(1000, 0.1f), log.callback());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
}
