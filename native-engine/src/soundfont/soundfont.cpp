#include "soundfont/soundfont.hpp"

#include <algorithm>
#include <chrono>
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

namespace native_engine::soundfont {
namespace {

using Status = protocol::SoundFontInfo;

// Serialises everything that decides which bank is installed and what the cache file holds
// (conversion, install, cache write, start-up load), so that the bank installed last is also the
// one kept, and two uploads never write the cache file at once. Outermost lock: taken before the
// audio state's and the settings' locks, never while holding another.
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

// Keeps the bank for the next start; a failure costs only the cache.
void keep(std::span<const std::uint8_t> bytes) {
  auto file = cache_file();
  if (!file) return;
  auto kept = paths::replace_file(*file, bytes);
  if (!kept) log::failure("gm", text::fill("could not keep the SoundFont for next time: {}", kept.error()));
}

// Converts, installs and keeps an upload; the status it ends with.
Status take_upload(const Link& link, std::span<const std::uint8_t> bytes) {
  auto converted = sf3::convert_or_none(bytes);
  if (!converted) return {Status::Failed{converted.error()}};
  const std::span<const std::uint8_t> sf2 = *converted ? std::span<const std::uint8_t>(**converted) : bytes;
  if (auto installed = install(link, sf2); !installed) return {Status::Failed{installed.error()}};
  keep(sf2);
  return {Status::Ready{}};
}

Status take_cached(const Link& link, const std::filesystem::path& file) {
  auto bytes = paths::read_whole(file);
  if (!bytes) return {Status::Failed{text::fill("The cached SoundFont does not read: {}", bytes.error())}};
  if (auto installed = install(link, *bytes); !installed) return {Status::Failed{installed.error()}};
  return {Status::Ready{}};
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
  // A broken audio state takes no bank, whichever way the bank would travel.
  if (link.audio->is_broken()) return std::unexpected(std::string("The engine is not running"));
  auto font = std::make_shared<const keldra::SoundFont>(std::move(*bank));
  const auto sounds = font->presets().size();
  // The live player is built here, off the audio thread, and travels there through the update
  // ring; the one it replaces comes back through the retired ring to be freed elsewhere.
  std::unique_ptr<gm::GmPlayer> player;
  if (auto made = gm::GmPlayer::create(font, link.sound->get().rate))
    player = std::make_unique<gm::GmPlayer>(std::move(*made));
  else
    log::failure("gm", made.error());
  if (auto current = link.sound->current.lock()) (*current)->font = font;
  project::ProjectUpdate update{project::ProjectUpdate::Gm{std::move(player), std::move(font)}};
  if (!hand_over_waiting(link, update)) {
    // The ring stayed full: swap under the audio state's lock instead, and free the old player
    // after the lock is let go.
    auto& fresh = std::get<project::ProjectUpdate::Gm>(update.kind);
    {
      auto state = link.audio->lock();
      if (!state) return std::unexpected(std::string("The engine is not running"));
      std::swap((*state)->gm, fresh.player);
      std::swap((*state)->font, fresh.font);
      if ((*state)->gm && (*state)->use_gm) (*state)->gm->set_program((*state)->gm_program, (*state)->gm_bank);
    }
  }
  log::info("gm", text::fill("SoundFont ready · {} sounds", sounds));
  return {};
}

void upload(const Link& link, std::span<const std::uint8_t> bytes) {
  link.set_status({Status::Loading{}});
  {
    auto work = bank_work.lock();
    // The status is written under the same lock, so the last status is the installed bank's.
    link.set_status(work ? take_upload(link, bytes) : Status{Status::Failed{"The engine is not running"}});
  }
  link.rebuild();
}

// A write that was killed half way leaves its temporary file ("gm.sf2.XXXXXX") behind for good.
// The caller holds `bank_work`, so no write of this process is under way.
void remove_stale_temporaries(const std::filesystem::path& file) {
  std::error_code error;
  const auto prefix = file.filename().string() + ".";
  for (std::filesystem::directory_iterator entry(file.parent_path(), error), end; !error && entry != end;
       entry.increment(error)) {
    const auto name = entry->path().filename().string();
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix) && entry->is_regular_file(error)) {
      std::error_code ignored;
      std::filesystem::remove(entry->path(), ignored);
    }
  }
}

void load_cached(const Link& link) {
  auto file = cache_file();
  if (!file) return;
  if (auto work = bank_work.lock()) remove_stale_temporaries(*file);
  std::error_code error;
  if (!std::filesystem::is_regular_file(*file, error)) return;
  link.set_status({Status::Loading{}});
  {
    auto work = bank_work.lock();
    link.set_status(work ? take_cached(link, *file) : Status{Status::Failed{"The engine is not running"}});
  }
  link.rebuild();
}

}  // namespace native_engine::soundfont
