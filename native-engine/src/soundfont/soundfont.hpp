// soundfont: the engine's SoundFont service. An uploaded bank (SoundFont 2, or SF3 converted to
// SoundFont 2) is read, installed into the audio state (which rebuilds the live General MIDI
// player) and kept as "gm.sf2" in the local data folder "orvalune-native-engine" for the next
// start, where `load_cached` installs it again. Progress shows as the SoundFont status of `hello`.
//
// A bank may take `Link::memory` bytes while it loads: twice its SoundFont 2 file (the file, read or
// written, and the bank's samples); an SF3 bank is made from its decoded samples as they are, and
// its SoundFont 2 file is written for the cache once the bank is installed. A bank past that, or
// anything that fails while a bank is read, converted or installed (no memory left included),
// ends as the status "failed" with its text, the bank that plays and the cache left as they were.
//
// Threads: `upload` on a blocking-pool thread, `load_cached` on a start-up thread; both may take
// long. They run one at a time (conversion, install and the cache write of one bank finish before
// the next begins), so the bank installed last is the one kept; each sets "loading" before it
// waits its turn. The cache file is replaced whole through a temporary file in its folder.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "audio/audio.hpp"
#include "base/guarded.hpp"
#include "protocol/protocol.hpp"

namespace native_engine::soundfont {

// What the service reaches of the engine: the audio state and the ring to it, which take the
// bank and its live General MIDI player, the sound source that project builds read, where its status
// goes (the status moves the hello generation) and how it asks for a project rebuild. Made by the
// server's shared state; the callbacks may be called from any thread.
struct Link {
  std::shared_ptr<Guarded<audio::AudioState>> audio;
  std::shared_ptr<audio::SoundSource> sound;
  // Puts the update into the ring to the audio thread; false (the update left in place) when the
  // ring is full or its lock is broken.
  std::function<bool(project::ProjectUpdate&)> hand_over;
  std::function<void(protocol::SoundFontInfo)> set_status;
  std::function<void()> rebuild;
  std::uint64_t memory = std::numeric_limits<std::uint64_t>::max();  // bytes a bank may take while it loads
};

// Takes an uploaded bank; reports only through the status, then asks for a project rebuild, then
// (when the bank plays) writes the cache file.
void upload(const Link& link, std::span<const std::uint8_t> bytes);
// Installs the cached bank when there is one, then asks for a project rebuild; else nothing.
void load_cached(const Link& link);
// Reads SoundFont 2 bytes and installs the bank; the error text when it cannot.
std::expected<void, std::string> install(const Link& link, std::span<const std::uint8_t> bytes);
// "gm.sf2" in the local data folder's "orvalune-native-engine"; none without that folder.
std::optional<std::filesystem::path> cache_file();

}  // namespace native_engine::soundfont
