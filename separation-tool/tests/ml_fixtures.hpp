// What the separation tool's tests share: the tiny ONNX models (written once per test process by
// the model maker under Debian's python3-onnx), the real ONNX Runtime library, and test songs.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "audio.hpp"
#include "runtime.hpp"
#include "support/run_tool.hpp"
#include "support/scoped_env.hpp"

namespace ml_test {

namespace fs = std::filesystem;

// The folder holding every tiny model (see tests/models/make_models.py), made on first use.
inline const fs::path& model_folder() {
  static const test_support::TempFolder folder;
  static const bool made = [] {
    const auto failure = test_support::run_tool({"/usr/bin/python3", ORVALUNE_ML_MODEL_MAKER, folder.path().string()});
    EXPECT_EQ(failure, "") << "the test models could not be made";
    return failure.empty();
  }();
  (void)made;
  return folder.path();
}

inline std::string model_path(const std::string& file) { return (model_folder() / file).string(); }

inline std::string runtime_library() { return ORVALUNE_ONNXRUNTIME; }

// Loads the real runtime for this process; the test fails when it is not there.
inline void init_runtime() {
  ASSERT_TRUE(fs::exists(runtime_library())) << runtime_library() << " is missing: run scripts/setup";
  auto loaded = orvalune_ml::runtime::init(runtime_library());
  ASSERT_TRUE(loaded) << loaded.error();
}

// A song of independent noise in both channels.
inline orvalune_ml::audio::Stereo noise_song(std::size_t frames, unsigned seed = 1) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> value(-0.5f, 0.5f);
  orvalune_ml::audio::Stereo song{std::vector<float>(frames), std::vector<float>(frames)};
  for (std::size_t i = 0; i < frames; ++i) {
    song.left[i] = value(random);
    song.right[i] = value(random);
  }
  return song;
}

// Low tones (nothing near the top of the spectrum), different in each channel.
inline orvalune_ml::audio::Stereo tone_song(std::size_t frames) {
  orvalune_ml::audio::Stereo song{std::vector<float>(frames), std::vector<float>(frames)};
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / 44100.0;
    song.left[i] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 220 * t) + 0.2 * std::sin(2 * std::numbers::pi * 1375 * t));
    song.right[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 330 * t));
  }
  return song;
}

// The largest difference between two equally long vectors over [first, last).
inline float largest_difference(const std::vector<float>& a, const std::vector<float>& b, std::size_t first,
                                std::size_t last) {
  float most = 0;
  for (std::size_t i = first; i < last; ++i) most = std::max(most, std::fabs(a[i] - b[i]));
  return most;
}

}  // namespace ml_test
