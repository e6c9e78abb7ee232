// The binary messages a page sends: a tag of four ASCII bytes, a little-endian 32-bit header
// length, the header, then the payload to the end of the message. "SFNT" carries a SoundFont bank
// (its header is skipped unread), "CLIP" an audio clip with a JSON `ClipHeader`; any other message
// is taken whole as a bank.
//
// Threads: any; splitting is pure and allocates nothing. The parts view the message's bytes and
// live as long as they do.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

namespace native_engine::protocol {

struct BinaryFrame {
  struct SoundFont {
    std::span<const std::uint8_t> bank;
  };
  struct Clip {
    std::string_view header;  // the `ClipHeader` text, not yet read
    std::span<const std::uint8_t> payload;
  };
  // A tagged frame whose header runs past the end of the message: dropped without notice.
  struct Dropped {};
  std::variant<SoundFont, Clip, Dropped> kind;

  static BinaryFrame split(std::span<const std::uint8_t> message) noexcept;
};

}  // namespace native_engine::protocol
