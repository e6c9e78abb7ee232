// Runs random and mutated files through the clip decoder: nothing may crash, and a decoded clip
// must be whole stereo frames in the storage form its flag and counts describe. The name, and so
// the format hint, comes from the input's length, so mutations also change the hint.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>
#include <vector>

#include "media/media.hpp"

namespace media = native_engine::media;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::string_view names[] = {"clip.wav", "clip.flac", "clip.mp3", "clip.aac",
                                               "clip.m4a", "clip.ogg",  "clip",     "clip.backup"};
  auto clip = media::decode(std::vector<std::uint8_t>(data, data + size), names[size % std::size(names)]);
  if (!clip) {
    if (clip.error().empty()) std::abort();
    return 0;
  }
  const auto samples = std::visit([](const auto& storage) { return storage.size(); }, clip->samples);
  if (clip->frames == 0 || samples != 2 * clip->frames || clip->sample_rate == 0) std::abort();
  if (clip->mono) {
    std::visit(
        [](const auto& storage) {
          for (std::size_t i = 0; i + 1 < storage.size(); i += 2)
            if (!(storage[i] == storage[i + 1]) && storage[i] == storage[i]) std::abort();  // NaN aside
        },
        clip->samples);
  }
  return 0;
}
