// What the SoundFont service does with an upload before it installs the bank: the SF3 conversion,
// then the bank reader on the converted file (or on the upload itself when nothing was
// compressed). A converted file must pass the conversion again (only its terminal sample header
// may still carry the compressed bit). Shared by the targets that reach an upload.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <span>

#include "soundfont/sf3.hpp"
#include "soundfont_bank.hpp"

inline void read_soundfont_upload(std::span<const std::uint8_t> upload) {
  auto converted = native_engine::sf3::convert_or_none(upload);
  if (!converted) return;
  std::span<const std::uint8_t> bank_bytes = upload;
  if (converted->has_value()) {
    bank_bytes = **converted;
    auto again = native_engine::sf3::convert_or_none(bank_bytes);
    if (!again) std::abort();
  }
  keldra::BinaryReader reader(bank_bytes);
  auto bank = keldra::SoundFont::create(reader);
  (void)bank;
}
