// receive_file: the binary messages a page sends, SoundFont banks and audio clips.
#include <cstring>

#include "base/log.hpp"
#include "media/media.hpp"
#include "server/server.hpp"
#include "soundfont/soundfont.hpp"
#include "base/text.hpp"

namespace native_engine::server {

soundfont::Link Shared::soundfont_link() {
  return {audio, sound,
          [this](project::ProjectUpdate& update) {
            auto ring = updates.lock();
            return ring && (*ring)->try_push(std::move(update));
          },
          [this](protocol::SoundFontInfo status) {
            if (auto access = settings.lock()) (*access)->soundfont = std::move(status);
            hello_generation->fetch_add(1);
          },
          [this] { rebuild_project(); }};
}

void receive_file(Shared& shared, std::span<const std::uint8_t> bytes) {
  const auto tagged = [&](const char* tag) { return bytes.size() >= 8 && std::memcmp(bytes.data(), tag, 4) == 0; };
  if (!tagged("SFNT") && !tagged("CLIP")) {
    soundfont::upload(shared.soundfont_link(), bytes);
    return;
  }
  const std::uint32_t length = bytes[4] | (bytes[5] << 8) | (bytes[6] << 16) | (std::uint32_t(bytes[7]) << 24);
  if (bytes.size() - 8 < length) return;  // the header runs past the end: dropped
  const auto payload = bytes.subspan(8 + std::size_t{length});
  if (tagged("SFNT")) {
    soundfont::upload(shared.soundfont_link(), payload);
    return;
  }
  auto header = protocol::ClipHeader::from_bytes(
      std::string_view(reinterpret_cast<const char*>(bytes.data() + 8), length));
  if (!header) return;
  shared.media->begin(header->key);
  shared.hello_generation->fetch_add(1);
  auto decoded = media::decode(std::vector<std::uint8_t>(payload.begin(), payload.end()), header->name);
  if (!decoded) log::failure("media", text::fill("{}: {}", header->name, decoded.error()));
  shared.media->finish(header->key, std::move(decoded));
  shared.rebuild_project();
  shared.hello_generation->fetch_add(1);
}

}  // namespace native_engine::server
