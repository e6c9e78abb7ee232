/*
 * Works out per-user folders from environment variables, finds the program's folder through /proc,
 * and provides a temporary root closed to other users. Variables pass through one filter that
 * accepts absolute paths only. Just the temporary root keeps state between calls: the folder it
 * made, guarded by a mutex.
 */
#include "paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace native_engine::paths {
namespace {

std::optional<std::filesystem::path> absolute_variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  std::filesystem::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

// With HOME=/home/user and XDG_CONFIG_HOME unset, empty or relative, ".config" gives
// /home/user/.config. The folder is not created or checked for existence.
std::optional<std::filesystem::path> xdg_folder(const char* variable, const char* below_home) {
  if (auto folder = absolute_variable(variable)) return folder;
  if (auto home = absolute_variable("HOME")) return *home / below_home;
  return std::nullopt;
}

bool is_private_folder(const std::filesystem::path& folder) {
  struct stat info {};
  // `lstat` does not follow a link, so a symlink is refused even if it leads to a private folder.
  // Mode 0700 passes; 0750 leaves 050 under the mask and fails.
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
  if (auto runtime = absolute_variable("XDG_RUNTIME_DIR"); runtime && is_private_folder(*runtime)) return *runtime;
  static std::mutex made_lock;
  static std::optional<std::filesystem::path> made;
  std::lock_guard guard(made_lock);
  // Checked again on each call, so a folder that was removed or opened to others is replaced by a
  // new one.
  if (made && is_private_folder(*made)) return *made;
  auto base = absolute_variable("TMPDIR").value_or("/tmp");
  std::string pattern = (base / "orvalune-XXXXXX").string();
  // `mkdtemp` writes the chosen name over the X's in `pattern` and creates the folder with mode
  // 0700.
  if (!::mkdtemp(pattern.data())) return std::unexpected(std::string("The temporary folder cannot be made: ") + std::strerror(errno));
  made = pattern;
  return *made;
}

}  // namespace native_engine::paths
