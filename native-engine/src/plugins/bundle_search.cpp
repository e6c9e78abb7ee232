#include "plugins/bundle_search.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "base/text.hpp"

namespace native_engine::plugins {

namespace fs = std::filesystem;

namespace {

// A folder as the system knows it, whatever path led there.
using FolderId = std::pair<dev_t, ino_t>;

class Search {
public:
  Search(std::string_view extension, std::vector<fs::path>& found) : extension_(extension), found_(found) {}

  void folder(const fs::path& path, std::size_t depth) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
    if (!seen_.insert(FolderId{info.st_dev, info.st_ino}).second) return;  // reached before: a loop
    std::error_code error;
    fs::directory_iterator entries(path, error);
    if (error) return;
    for (auto entry = entries; entry != fs::directory_iterator(); entry.increment(error)) {
      if (error) break;
      look_at(entry->path(), depth);
    }
  }

private:
  void look_at(const fs::path& path, std::size_t depth) {
    // The type of what the entry leads to; a dangling link leads nowhere.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return;
    const bool is_folder = S_ISDIR(info.st_mode);
    if (path.extension() == extension_) {
      if (is_folder || S_ISREG(info.st_mode)) found_.push_back(path);
      return;
    }
    if (is_folder && depth < max_bundle_depth) folder(path, depth + 1);
  }

  std::string_view extension_;
  std::vector<fs::path>& found_;
  std::set<FolderId> seen_;
};

// The first bytes of every ELF file.
constexpr std::array<char, 4> elf_magic{'\x7f', 'E', 'L', 'F'};

}  // namespace

std::vector<fs::path> find_bundles(const std::vector<fs::path>& folders, std::string_view extension) {
  std::vector<fs::path> found;
  for (const auto& top : folders) Search(extension, found).folder(top, 0);
  return found;
}

std::expected<void, std::string> check_library_file(const fs::path& file, const fs::path& bundle) {
  // As the loader's own texts put it: the file, then why.
  auto refused = [&](std::string_view why) {
    return std::unexpected(text::fill("Could not load {}: {}: {}", bundle.string(), file.string(), why));
  };
  // Without blocking: a FIFO put where a library belongs must not hold the scan.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return refused(std::strerror(errno));
  struct stat info {};
  std::array<char, 4> start{};
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  const bool read = regular && ::read(fd, start.data(), start.size()) == static_cast<ssize_t>(start.size());
  ::close(fd);
  if (!regular) return refused("it is not a regular file");
  if (!read || start != elf_magic) return refused("it is not a shared library");
  return {};
}

}  // namespace native_engine::plugins
