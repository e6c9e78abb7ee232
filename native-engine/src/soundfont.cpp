#include "soundfont.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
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

std::string system_text(int error) { return std::generic_category().message(error); }

// Closes the descriptor when it goes.
struct FileDescriptor {
  int fd = -1;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return true;
}

// Writes the whole file beside `file` under a temporary name, then renames it over `file`, so the
// cache is either the old bank or the new one, never a torn mix; the system's text on failure.
std::expected<void, std::string> replace_file(const std::filesystem::path& file, std::span<const std::uint8_t> bytes) {
  std::string temporary = file.string() + ".XXXXXX";
  FileDescriptor out{::mkstemp(temporary.data())};
  if (out.fd < 0) return std::unexpected(system_text(errno));
  const bool written = write_all(out.fd, bytes) && ::fsync(out.fd) == 0;
  const int write_error = errno;
  if (written && ::close(std::exchange(out.fd, -1)) == 0 && ::rename(temporary.c_str(), file.c_str()) == 0) {
    // The rename itself survives a crash only once the folder is on disk; failing that is harmless.
    FileDescriptor folder{::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (folder.fd >= 0) ::fsync(folder.fd);
    return {};
  }
  const int error = written ? errno : write_error;
  ::unlink(temporary.c_str());
  return std::unexpected(system_text(error));
}

// Keeps the bank for the next start; a failure costs only the cache.
void keep(std::span<const std::uint8_t> bytes) {
  auto file = cache_file();
  if (!file) return;
  std::error_code error;
  std::filesystem::create_directories(file->parent_path(), error);
  std::expected<void, std::string> kept;
  if (error) kept = std::unexpected(error.message());
  else kept = replace_file(*file, bytes);
  if (!kept) log::failure("gm", text::fill("could not keep the SoundFont for next time: {}", kept.error()));
}

// The whole file, or the system's text.
std::expected<std::vector<std::uint8_t>, std::string> read_whole(const std::filesystem::path& file) {
  FileDescriptor in{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return std::unexpected(system_text(errno));
  struct stat info {};
  if (::fstat(in.fd, &info) != 0) return std::unexpected(system_text(errno));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(std::max<off_t>(info.st_size, 0)));
  std::uint8_t block[1 << 16];
  while (true) {
    const ssize_t got = ::read(in.fd, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(system_text(errno));
    if (got == 0) return bytes;
    bytes.insert(bytes.end(), block, block + got);
  }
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
  auto bytes = read_whole(file);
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
