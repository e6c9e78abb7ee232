// Runs a page's binary message the way the engine takes it, up to the install of a bank and the
// decode of a clip (the media_decode target's): the frame is split, a bank goes through the SF3
// conversion and the bank reader, a clip's header is read. Nothing may crash, and the parts must
// cover the message exactly: a bank is the whole message or its tail, a clip's header and payload
// are all of it after the first 8 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "protocol/protocol.hpp"
#include "protocol/binary_frame.hpp"
#include "soundfont_upload.hpp"

using native_engine::protocol::BinaryFrame;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> message(data, size);
  const auto frame = BinaryFrame::split(message);
  if (const auto* bank = std::get_if<BinaryFrame::SoundFont>(&frame.kind)) {
    if (bank->bank.data() + bank->bank.size() != data + size) std::abort();
    read_soundfont_upload(bank->bank);
  } else if (const auto* clip = std::get_if<BinaryFrame::Clip>(&frame.kind)) {
    if (reinterpret_cast<const std::uint8_t*>(clip->header.data()) != data + 8 ||
        clip->header.size() + clip->payload.size() != size - 8 ||
        clip->payload.data() != data + 8 + clip->header.size())
      std::abort();
    (void)native_engine::protocol::ClipHeader::from_bytes(clip->header);
  }
  return 0;
}
