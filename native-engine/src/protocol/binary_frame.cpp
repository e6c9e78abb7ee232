/*
 * Sorts a binary message by its tag and cuts it into views of the caller's bytes, without copying.
 */
#include "protocol/binary_frame.hpp"

#include <cstring>

namespace native_engine::protocol {

BinaryFrame BinaryFrame::split(std::span<const std::uint8_t> message) noexcept {
  const auto tagged = [&](const char* tag) { return message.size() >= 8 && std::memcmp(message.data(), tag, 4) == 0; };
  if (!tagged("SFNT") && !tagged("CLIP")) return {SoundFont{message}};
  const std::uint32_t length = message[4] | (message[5] << 8) | (message[6] << 16) | (std::uint32_t(message[7]) << 24);
  // Both tags require at least 8 bytes, so the subtraction cannot wrap; a length equal to the
  // remainder leaves an empty payload.
  if (message.size() - 8 < length) return {Dropped{}};
  const auto payload = message.subspan(8 + std::size_t{length});
  if (tagged("SFNT")) return {SoundFont{payload}};
  return {Clip{std::string_view(reinterpret_cast<const char*>(message.data() + 8), length), payload}};
}

}  // namespace native_engine::protocol
