// Runs an upload the way the SoundFont service does: the SF3 conversion, then the bank reader on
// the converted file (or on the upload itself when nothing was compressed). A converted file must
// pass the conversion again (only its terminal sample header may still carry the compressed bit).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "soundfont/sf3.hpp"
#include "soundfont_bank.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> upload(data, size);
  auto converted = native_engine::sf3::convert_or_none(upload);
  if (!converted) return 0;
  std::span<const std::uint8_t> bank_bytes = upload;
  if (converted->has_value()) {
    bank_bytes = **converted;
    auto again = native_engine::sf3::convert_or_none(bank_bytes);
    if (!again) std::abort();
  }
  keldra::BinaryReader reader(bank_bytes);
  auto bank = keldra::SoundFont::create(reader);
  (void)bank;
  return 0;
}
