// soundfont: the engine's SoundFont service. An uploaded bank (SoundFont 2, or SF3 converted to
// SoundFont 2) is read, installed into the audio state (which rebuilds the live General MIDI
// player) and kept as "gm.sf2" in the local data folder "orvalune-native-engine" for the next
// start, where `load_cached` installs it again. Progress shows as the SoundFont status of `hello`.
//
// Threads: `upload` on a blocking-pool thread, `load_cached` on a start-up thread; both may take
// long. They run one at a time (conversion, install and the cache write of one bank finish before
// the next begins), so the bank installed last is the one kept; each sets "loading" before it
// waits its turn. The cache file is replaced whole through a temporary file in its folder.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "protocol.hpp"

namespace native_engine::server {
class Shared;
}

namespace native_engine::soundfont {

// Takes an uploaded bank; reports only through the status, then asks for a project rebuild.
void upload(server::Shared& shared, std::span<const std::uint8_t> bytes);
// Installs the cached bank when there is one, then asks for a project rebuild; else nothing.
void load_cached(server::Shared& shared);
// Reads SoundFont 2 bytes and installs the bank; the error text when it cannot.
std::expected<void, std::string> install(server::Shared& shared, std::span<const std::uint8_t> bytes);
// Replaces the status under the settings lock and moves the hello generation.
void set_status(server::Shared& shared, protocol::SoundFontInfo status);
// "gm.sf2" in the local data folder's "orvalune-native-engine"; none without that folder.
std::optional<std::filesystem::path> cache_file();

}  // namespace native_engine::soundfont
