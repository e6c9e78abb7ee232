/*
 * Resolves per-user folders from the environment, and reads or replaces whole files through POSIX
 * descriptors. The folder lookups share one rule: a variable counts only when it holds an absolute
 * path, otherwise the next source is tried. Replacing writes a temporary sibling and renames it
 * over the target. The clean-up recognises such siblings by the same prefix and letter count, so
 * both sides depend on those two definitions.
 */
#include "base/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

namespace native_engine::paths {
namespace {

std::optional<std::filesystem::path> absolute_variable(const char* name) {
  const char* value = std::getenv(name);
  // An empty value counts as unset, and a relative path is refused below because its meaning would
  // change with the working directory.
  if (!value || !*value) return std::nullopt;
  std::filesystem::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> xdg_folder(const char* variable, const char* below_home) {
  if (auto folder = absolute_variable(variable)) return folder;
  if (auto home = absolute_variable("HOME")) return *home / below_home;
  return std::nullopt;
}

// Uses lstat, so a symbolic link is refused even when it points to a private folder. The mask 077
// covers all group and other permissions: mode 0700 passes, 0750 does not.
bool is_private_folder(const std::filesystem::path& folder) {
  struct stat info {};
  return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
         (info.st_mode & 077) == 0;
}

}  // namespace

std::optional<std::filesystem::path> config_folder() { return xdg_folder("XDG_CONFIG_HOME", ".config"); }
std::optional<std::filesystem::path> data_folder() { return xdg_folder("XDG_DATA_HOME", ".local/share"); }

std::optional<std::filesystem::path> program_folder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path();
}

std::expected<std::filesystem::path, std::string> private_temp_root() {
  // A runtime folder that is set but not private is passed over, and the call goes on to the
  // folder made below.
  if (auto runtime = absolute_variable("XDG_RUNTIME_DIR"); runtime && is_private_folder(*runtime)) return *runtime;
  static std::mutex made_lock;
  static std::optional<std::filesystem::path> made;
  // Held over both the check and the making, so two threads calling at once end up with the same
  // folder.
  std::lock_guard guard(made_lock);
  // The remembered folder is checked again on each call; if it was deleted or its mode opened up,
  // a new one is made.
  if (made && is_private_folder(*made)) return *made;
  auto base = absolute_variable("TMPDIR").value_or("/tmp");
  // mkdtemp overwrites the six X in place, so this must be a writable string; afterwards it holds
  // the real name.
  std::string pattern = (base / "orvalune-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return std::unexpected(std::string("The temporary folder cannot be made: ") + std::strerror(errno));
  made = pattern;
  return *made;
}

namespace {

std::string system_text(int error) { return std::generic_category().message(error); }

// Closes the descriptor when it goes.
struct FileDescriptor {
  // -1 means that nothing is held, and the destructor then does nothing.
  int fd = -1;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// The name `replace_file` writes `file` under before it renames it, without mkstemp's six letters.
std::string temporary_prefix(const std::filesystem::path& file) {
  // For "a.json" this gives ".a.json.partial-".
  std::string prefix = ".";
  prefix += file.filename().string();
  prefix += ".partial-";
  return prefix;
}
constexpr std::size_t temporary_letters = 6;

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // write may take only part of the bytes, so the loop goes on with the rest. An interrupted
    // call is repeated; a result of 0 counts as failure, so the loop cannot spin without progress.
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

std::expected<void, std::string> replace_file(const std::filesystem::path& file, std::span<const std::uint8_t> bytes) {
  std::error_code folder_error;
  std::filesystem::create_directories(file.parent_path(), folder_error);
  if (folder_error) return std::unexpected(folder_error.message());
  // The temporary file sits in the target's own folder because rename cannot cross file systems.
  std::string temporary = (file.parent_path() / (temporary_prefix(file) + std::string(temporary_letters, 'X'))).string();
  FileDescriptor out{::mkstemp(temporary.data())};
  if (out.fd < 0) return std::unexpected(system_text(errno));
  // The content is synced before the rename; otherwise a crash could leave the final name on
  // incomplete data.
  const bool written = write_all(out.fd, bytes) && ::fsync(out.fd) == 0;
  const int write_error = errno;
  // The exchange empties `out` before closing, so its destructor cannot close the same number
  // again after another thread has been given it. A failing close also prevents the rename.
  if (written && ::close(std::exchange(out.fd, -1)) == 0 && ::rename(temporary.c_str(), file.c_str()) == 0) {
    // The rename itself survives a crash only once the folder is on disk; failing that is harmless.
    FileDescriptor folder{::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (folder.fd >= 0) ::fsync(folder.fd);
    return {};
  }
  // Picked before unlink, which may change errno: the saved value if writing or syncing failed,
  // else the one from close or rename.
  const int error = written ? errno : write_error;
  ::unlink(temporary.c_str());
  return std::unexpected(system_text(error));
}

void remove_left_temporaries(const std::filesystem::path& file) {
  const auto prefix = temporary_prefix(file);
  // Length, prefix and letters must all fit. For "a" the prefix ".a.partial-" has 11 characters,
  // so only names of 17 can match.
  const auto made_by_mkstemp = [&](const std::string& name) {
    return name.size() == prefix.size() + temporary_letters && name.starts_with(prefix) &&
           std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
  };
  // A folder that cannot be opened sets this error and ends the loop, so a missing folder means
  // nothing to remove.
  std::error_code error;
  for (std::filesystem::directory_iterator entry(file.parent_path(), error), end; !error && entry != end;
       entry.increment(error)) {
    std::error_code ignored;
    if (made_by_mkstemp(entry->path().filename().string()) && entry->is_regular_file(ignored))
      std::filesystem::remove(entry->path(), ignored);
  }
}

std::expected<std::vector<std::uint8_t>, std::string> read_whole(const std::filesystem::path& file) {
  FileDescriptor in{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return std::unexpected(system_text(errno));
  struct stat info {};
  if (::fstat(in.fd, &info) != 0) return std::unexpected(system_text(errno));
  std::vector<std::uint8_t> bytes;
  // The reported size only saves reallocations; reading goes on until read returns 0, so a file
  // that grows meanwhile is still read to its end.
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

}  // namespace native_engine::paths
