// receive_file: the binary messages a page sends, SoundFont banks and audio clips.
#include <optional>

#include "base/log.hpp"
#include "media/media.hpp"
#include "protocol/binary_frame.hpp"
#include "server/server.hpp"
#include "soundfont/soundfont.hpp"
#include "base/text.hpp"

namespace native_engine::server {
namespace {

// Keys and names are listed in every hello and kept for the engine's life: a longer one is refused.
constexpr std::size_t longest_clip_text = 1024;

// Why a clip header cannot be taken, or none.
std::optional<std::string> header_refusal(const protocol::ClipHeader& header, const media::MediaLibrary& library) {
  if (header.key.size() > longest_clip_text)
    return text::fill("The clip's key is longer than {} bytes", longest_clip_text);
  if (header.name.size() > longest_clip_text)
    return text::fill("The clip's name is longer than {} bytes", longest_clip_text);
  return library.refusal(header.key);  // nothing is decoded for a full library
}

}  // namespace

soundfont::Link Shared::soundfont_link() {
  return {audio.state, audio.sound, [this](project::ProjectUpdate& update) { return project.push_update(update); },
          [this](protocol::SoundFontInfo status) {
            if (auto access = settings.lock()) (*access)->soundfont = std::move(status);
            pages.changed();
          },
          [this] { project.rebuild(); }, soundfont_memory};
}

void receive_file(Shared& shared, std::span<const std::uint8_t> bytes) {
  const auto frame = protocol::BinaryFrame::split(bytes);
  if (const auto* bank = std::get_if<protocol::BinaryFrame::SoundFont>(&frame.kind)) {
    soundfont::upload(shared.soundfont_link(), bank->bank);
    return;
  }
  const auto* clip = std::get_if<protocol::BinaryFrame::Clip>(&frame.kind);
  if (!clip) return;
  auto header = protocol::ClipHeader::from_bytes(clip->header);
  if (!header) return;
  if (auto refusal = header_refusal(*header, *shared.media)) {
    // Filed under the key's short form, so that pages see why nothing of it plays.
    const auto key = text::echo(header->key);
    log::failure("media", text::fill("{}: {}", text::echo(header->name), *refusal));
    shared.media->begin(key);
    shared.media->finish(key, std::unexpected(std::move(*refusal)));
    shared.pages.changed();
    return;
  }
  shared.media->begin(header->key);
  shared.pages.changed();
  auto decoded = media::decode(std::vector<std::uint8_t>(clip->payload.begin(), clip->payload.end()), header->name,
                               shared.media->budget());
  if (!decoded) log::failure("media", text::fill("{}: {}", header->name, decoded.error()));
  shared.media->finish(header->key, std::move(decoded));
  shared.project.rebuild();
  shared.pages.changed();
}

}  // namespace native_engine::server
