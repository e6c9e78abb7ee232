// Runs a fuzz target without libFuzzer: on every file of its seed folder, on mutations of those
// seeds and on plain random bytes, all from a fixed seed so that a failure repeats. The test build
// links each target with this driver so the sanitizers check the targets on every test run; the
// clang build (scripts/fuzz) links them with libFuzzer instead for open-ended fuzzing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Bytes = std::vector<std::uint8_t>;

std::vector<Bytes> read_seeds(const std::filesystem::path& folder) {
  std::vector<Bytes> seeds;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::ifstream in(entry.path(), std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return seeds;
}

Bytes mutate(Bytes input, std::mt19937_64& random) {
  const int edits = 1 + static_cast<int>(random() % 8);
  for (int i = 0; i < edits; ++i) {
    const auto choice = random() % 5;
    if (input.empty() || choice == 0) {
      input.insert(input.begin() + (input.empty() ? 0 : random() % input.size()),
                   static_cast<std::uint8_t>(random()));
    } else if (choice == 1) {
      input[random() % input.size()] = static_cast<std::uint8_t>(random());
    } else if (choice == 2) {
      input[random() % input.size()] ^= static_cast<std::uint8_t>(1u << (random() % 8));
    } else if (choice == 3) {
      input.resize(random() % input.size());
    } else {
      const auto at = random() % input.size();
      const auto length = std::min<std::size_t>(input.size() - at, 1 + random() % 16);
      Bytes copy(input.begin() + at, input.begin() + at + length);
      input.insert(input.begin() + random() % input.size(), copy.begin(), copy.end());
    }
  }
  return input;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Bytes> seeds = read_seeds(ORVALUNE_FUZZ_CORPUS);
  for (int i = 1; i < argc; ++i) {
    auto more = read_seeds(argv[i]);
    seeds.insert(seeds.end(), more.begin(), more.end());
  }
  const int rounds = std::getenv("ORVALUNE_FUZZ_ROUNDS") ? std::atoi(std::getenv("ORVALUNE_FUZZ_ROUNDS")) : 3000;
  std::mt19937_64 random(20261215);
  std::size_t runs = 0;
  for (const auto& seed : seeds) {
    LLVMFuzzerTestOneInput(seed.data(), seed.size());
    ++runs;
  }
  for (int round = 0; round < rounds; ++round) {
    Bytes input;
    if (!seeds.empty() && round % 4 != 0) {
      input = mutate(seeds[random() % seeds.size()], random);
    } else {
      input.resize(random() % 512);
      for (auto& byte : input) byte = static_cast<std::uint8_t>(random());
    }
    LLVMFuzzerTestOneInput(input.data(), input.size());
    ++runs;
  }
  std::printf("%zu passed, 0 failed\n", runs);
  return 0;
}
