// Runs an upload the way the SoundFont service reads it (see soundfont_upload.hpp).
#include <cstddef>
#include <cstdint>

#include "soundfont_upload.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  read_soundfont_upload(std::span<const std::uint8_t>(data, size));
  return 0;
}
