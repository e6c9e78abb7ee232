#include "soundfont.hpp"

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include "binary_reader.hpp"
#include "guarded.hpp"
#include "log.hpp"
#include "paths.hpp"
#include "server.hpp"
#include "sf3.hpp"
#include "soundfont_bank.hpp"
#include "text.hpp"

namespace native_engine::soundfont {
namespace {

using Status = protocol::SoundFontInfo;

// Serialises everything that decides which bank is installed and what the cache file holds
// (conversion, install, cache write, start-up load), so that the bank installed last is also the
// one kept, and two uploads never write the cache file at once. Outermost lock: taken before the
// audio state's and the settings' locks, never while holding another.
Guarded<std::monostate> bank_work;

// Keeps the bank for the next start; a failure costs only the cache.
void keep(std::span<const std::uint8_t> bytes) {
  auto file = cache_file();
  if (!file) return;
  auto kept = paths::replace_file(*file, bytes);
  if (!kept) log::failure("gm", text::fill("could not keep the SoundFont for next time: {}", kept.error()));
}

// Converts, installs and keeps an upload; the status it ends with.
Status take_upload(server::Shared& shared, std::span<const std::uint8_t> bytes) {
  auto converted = sf3::convert_or_none(bytes);
  if (!converted) return {Status::Failed{converted.error()}};
  const std::span<const std::uint8_t> sf2 = *converted ? std::span<const std::uint8_t>(**converted) : bytes;
  if (auto installed = install(shared, sf2); !installed) return {Status::Failed{installed.error()}};
  keep(sf2);
  return {Status::Ready{}};
}

Status take_cached(server::Shared& shared, const std::filesystem::path& file) {
  auto bytes = paths::read_whole(file);
  if (!bytes) return {Status::Failed{text::fill("The cached SoundFont does not read: {}", bytes.error())}};
  if (auto installed = install(shared, *bytes); !installed) return {Status::Failed{installed.error()}};
  return {Status::Ready{}};
}

}  // namespace

std::optional<std::filesystem::path> cache_file() {
  auto folder = paths::data_folder();
  if (!folder) return std::nullopt;
  return *folder / "orvalune-native-engine" / "gm.sf2";
}

void set_status(server::Shared& shared, Status status) {
  if (auto settings = shared.settings.lock()) (*settings)->soundfont = std::move(status);
  shared.hello_generation->fetch_add(1);
}

std::expected<void, std::string> install(server::Shared& shared, std::span<const std::uint8_t> bytes) {
  keldra::BinaryReader reader(bytes);
  auto bank = keldra::SoundFont::create(reader);
  if (!bank) return std::unexpected(text::fill("The SoundFont does not load: {}", bank.error().text()));
  auto font = std::make_shared<const keldra::SoundFont>(std::move(*bank));
  const auto sounds = font->presets().size();
  {
    auto state = shared.audio->lock();
    if (!state) return std::unexpected(std::string("The engine is not running"));
    (*state)->install_font(std::move(font));
  }
  log::info("gm", text::fill("SoundFont ready · {} sounds", sounds));
  return {};
}

void upload(server::Shared& shared, std::span<const std::uint8_t> bytes) {
  set_status(shared, {Status::Loading{}});
  {
    auto work = bank_work.lock();
    // The status is written under the same lock, so the last status is the installed bank's.
    set_status(shared, work ? take_upload(shared, bytes) : Status{Status::Failed{"The engine is not running"}});
  }
  shared.rebuild_project();
}

void load_cached(server::Shared& shared) {
  auto file = cache_file();
  std::error_code error;
  if (!file || !std::filesystem::is_regular_file(*file, error)) return;
  set_status(shared, {Status::Loading{}});
  {
    auto work = bank_work.lock();
    set_status(shared, work ? take_cached(shared, *file) : Status{Status::Failed{"The engine is not running"}});
  }
  shared.rebuild_project();
}

}  // namespace native_engine::soundfont
