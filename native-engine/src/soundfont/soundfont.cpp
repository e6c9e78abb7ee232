#include "soundfont/soundfont.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <new>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "binary_reader.hpp"
#include "base/guarded.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "soundfont/sf3.hpp"
#include "soundfont_bank.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"

namespace native_engine::soundfont {
namespace {

using Status = protocol::SoundFontInfo;

// Serialises everything that decides which bank is installed and what the cache file holds
// (conversion, install, cache write, start-up load), so that the bank installed last is also the
// one kept, and two uploads never write the cache file at once. The outermost lock of the engine's
// lock table (server.hpp, at `Shared`): taken before the audio state's (and under it the sound
// source's), the settings' and (for the rebuild after an upload) the project's, never while
// holding another.
Guarded<std::monostate> bank_work;

// Hands the update to the audio thread, waiting up to two seconds for room in the ring (an output
// that runs drains it every buffer); false when it never found room.
bool hand_over_waiting(const Link& link, project::ProjectUpdate& update) {
  for (int tries = 0; tries < 200; ++tries) {
    if (link.hand_over(update)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

Status failed(std::string message) { return {Status::Failed{std::move(message)}}; }

// The live General MIDI player for the bank at `rate`; none, with its text on standard error, when
// the synthesizer refuses the rate.
std::unique_ptr<gm::GmPlayer> live_player(const std::shared_ptr<const keldra::SoundFont>& font, std::uint32_t rate) {
  auto made = gm::GmPlayer::create(font, rate);
  if (made) return std::make_unique<gm::GmPlayer>(std::move(*made));
  log::failure("gm", made.error());
  return nullptr;
}

// Hands the bank to project builds and, with a live player built here for the output's rate, to
// the audio thread. The rate is read again once the player is handed over: an output that opened
// at another rate meanwhile takes the bank but not the player, so one is built for its rate.
std::expected<void, std::string> hand_over_bank(const Link& link, const std::shared_ptr<const keldra::SoundFont>& font) {
  // A broken audio state takes no bank, whichever way the bank would travel.
  if (link.audio->is_broken()) return std::unexpected(std::string("The engine is not running"));
  auto rate = link.sound->get().rate;
  auto player = live_player(font, rate);  // what can fail is done before anything changes
  if (auto current = link.sound->current.lock()) (*current)->font = font;
  while (true) {
    project::ProjectUpdate update{project::ProjectUpdate::Gm{std::move(player), font, rate}};
    if (hand_over_waiting(link, update)) {
      const auto now = link.sound->get().rate;
      if (now == rate) return {};
      rate = now;
    } else {
      // The ring stayed full: under the audio state's lock instead, where the rate is sure. What
      // the swap displaces is freed with `update`, after the lock is let go.
      auto state = link.audio->lock();
      if (!state) return std::unexpected(std::string("The engine is not running"));
      if ((*state)->rate == rate) {
        (*state)->install_font(std::get<project::ProjectUpdate::Gm>(update.kind));
        return {};
      }
      rate = (*state)->rate;
    }
    // The bank is on its way already: without memory for a player at the new rate it goes on
    // without one, as with a rate the synthesizer refuses.
    try {
      player = live_player(font, rate);
    } catch (const std::bad_alloc&) {
      log::failure("gm", "The SoundFont does not play: there is not enough memory for its player");
    }
  }
}

std::expected<void, std::string> install_bank(const Link& link, const std::shared_ptr<const keldra::SoundFont>& font) {
  if (auto handed = hand_over_bank(link, font); !handed) return handed;
  log::info("gm", text::fill("SoundFont ready · {} sounds", font->presets().size()));
  return {};
}

// A SoundFont 2 file of `size` bytes held beside the bank read from it: past the memory a bank may
// take, the refusal.
std::optional<std::string> past_memory(const Link& link, std::uint64_t size) {
  if (size <= link.memory / 2) return std::nullopt;
  return sf3::needs_more_memory(link.memory);
}

// What a bank that plays keeps for the next start: the SoundFont 2 file as it came, or, for a
// converted bank, the pieces its file is written from (its points are the bank's by then).
struct ToKeep {
  std::span<const std::uint8_t> file;
  std::optional<sf3::Converted> pieces;
  std::shared_ptr<const keldra::SoundFont> font;
};

// Writes the cache file; a failure (no memory left for the file's bytes included) costs only the
// cache.
void keep(const ToKeep& kept) noexcept {
  try {
    auto path = cache_file();
    if (!path) return;
    auto written = kept.pieces ? paths::replace_file(*path, sf3::write_file(kept.pieces->info, kept.font->wave_data(),
                                                                             kept.pieces->presets))
                               : paths::replace_file(*path, kept.file);
    if (!written) log::failure("gm", text::fill("could not keep the SoundFont for next time: {}", written.error()));
  } catch (const std::bad_alloc&) {
    log::failure("gm", "could not keep the SoundFont for next time: there is not enough memory");
  } catch (...) {
    log::failure("gm", "could not keep the SoundFont for next time: its file could not be made");
  }
}

// Converts and installs an upload; what to keep of it, or why it fails. An SF3 bank is made from
// its decoded points as they are.
std::expected<ToKeep, std::string> take_upload(const Link& link, std::span<const std::uint8_t> bytes) {
  auto converted = sf3::decode_or_none(bytes, {.memory = link.memory});
  if (!converted) return std::unexpected(converted.error());
  if (!*converted) {
    if (auto refused = past_memory(link, bytes.size())) return std::unexpected(*refused);
    if (auto installed = install(link, bytes); !installed) return std::unexpected(installed.error());
    return ToKeep{bytes, std::nullopt, nullptr};
  }
  auto& pieces = **converted;
  keldra::BinaryReader info(pieces.info), presets(pieces.presets);
  auto bank = keldra::SoundFont::create(info, std::move(pieces.points), presets);
  if (!bank) return std::unexpected(text::fill("The SoundFont does not load: {}", bank.error().text()));
  auto font = std::make_shared<const keldra::SoundFont>(std::move(*bank));
  if (auto installed = install_bank(link, font); !installed) return std::unexpected(installed.error());
  return ToKeep{{}, std::move(pieces), std::move(font)};
}

std::expected<void, std::string> take_cached(const Link& link, const std::filesystem::path& file) {
  std::error_code error;
  const auto size = std::filesystem::file_size(file, error);
  if (!error)
    if (auto refused = past_memory(link, size)) return std::unexpected(*refused);
  auto bytes = paths::read_whole(file);
  if (!bytes) return std::unexpected(text::fill("The cached SoundFont does not read: {}", bytes.error()));
  return install(link, *bytes);
}

// Runs one of the steps above under the work lock. Whatever it throws (no memory left for the
// conversion, the bank or its player) ends as its failure, so that the work lock is never left
// broken; what the step took is freed on the way out.
template <class Step>
auto taken(Step&& step) noexcept -> decltype(step()) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("The SoundFont does not load: there is not enough memory for it"));
  } catch (const std::exception& error) {
    return std::unexpected(text::fill("The SoundFont does not load: {}", error.what()));
  } catch (...) {
    return std::unexpected(std::string("The SoundFont does not load: its reading failed"));
  }
}

}  // namespace

std::optional<std::filesystem::path> cache_file() {
  auto folder = paths::data_folder();
  if (!folder) return std::nullopt;
  return *folder / "orvalune-native-engine" / "gm.sf2";
}

std::expected<void, std::string> install(const Link& link, std::span<const std::uint8_t> bytes) {
  keldra::BinaryReader reader(bytes);
  auto bank = keldra::SoundFont::create(reader);
  if (!bank) return std::unexpected(text::fill("The SoundFont does not load: {}", bank.error().text()));
  return install_bank(link, std::make_shared<const keldra::SoundFont>(std::move(*bank)));
}

void upload(const Link& link, std::span<const std::uint8_t> bytes) {
  link.set_status({Status::Loading{}});
  auto work = bank_work.lock();
  auto taken_upload = work ? taken([&] { return take_upload(link, bytes); })
                           : std::unexpected(std::string("The engine is not running"));
  // The status is written under the same lock, so the last status is the installed bank's. The
  // bank plays from here: pages and General MIDI lanes have it before its file is written for the
  // next start, which the lock still covers, so the file kept is the bank installed last.
  link.set_status(taken_upload ? Status{Status::Ready{}} : failed(std::move(taken_upload.error())));
  threads::guarded_entry("gm", "the project rebuild", [&] { link.rebuild(); });
  if (taken_upload) keep(*taken_upload);
}

void load_cached(const Link& link) {
  auto file = cache_file();
  if (!file) return;
  // Under the work lock no write of this process is under way.
  if (auto work = bank_work.lock()) paths::remove_left_temporaries(*file);
  std::error_code error;
  if (!std::filesystem::is_regular_file(*file, error)) return;
  link.set_status({Status::Loading{}});
  {
    auto work = bank_work.lock();
    auto taken_cache = work ? taken([&] { return take_cached(link, *file); })
                            : std::unexpected(std::string("The engine is not running"));
    link.set_status(taken_cache ? Status{Status::Ready{}} : failed(std::move(taken_cache.error())));
  }
  link.rebuild();
}

}  // namespace native_engine::soundfont
