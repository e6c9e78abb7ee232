#include "soundfont.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "binary_reader.hpp"
#include "log.hpp"
#include "paths.hpp"
#include "server.hpp"
#include "sf3.hpp"
#include "soundfont_bank.hpp"
#include "text.hpp"

namespace native_engine::soundfont {
namespace {

using Status = protocol::SoundFontInfo;

// Writes the bank for the next start; a failure only costs the cache.
void keep(std::span<const std::uint8_t> bytes) {
  auto file = cache_file();
  if (!file) return;
  std::error_code error;
  std::filesystem::create_directories(file->parent_path(), error);
  if (!error) {
    std::ofstream out(*file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) error = std::make_error_code(std::errc::io_error);
  }
  if (error) log::failure("gm", text::fill("could not keep the SoundFont for next time: {}", error.message()));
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
  Status outcome{Status::Ready{}};
  auto converted = sf3::convert_or_none(bytes);
  if (!converted) {
    outcome = {Status::Failed{converted.error()}};
  } else {
    const std::span<const std::uint8_t> sf2 = *converted ? std::span<const std::uint8_t>(**converted) : bytes;
    if (auto installed = install(shared, sf2); !installed) outcome = {Status::Failed{installed.error()}};
    else keep(sf2);
  }
  set_status(shared, std::move(outcome));
  shared.rebuild_project();
}

void load_cached(server::Shared& shared) {
  auto file = cache_file();
  std::error_code error;
  if (!file || !std::filesystem::is_regular_file(*file, error)) return;
  set_status(shared, {Status::Loading{}});
  Status outcome{Status::Ready{}};
  std::ifstream in(*file, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) {
    outcome = {Status::Failed{text::fill("The cached SoundFont does not read: {}", std::generic_category().message(errno))}};
  } else if (auto installed = install(shared, bytes); !installed) {
    outcome = {Status::Failed{installed.error()}};
  }
  set_status(shared, std::move(outcome));
  shared.rebuild_project();
}

}  // namespace native_engine::soundfont
