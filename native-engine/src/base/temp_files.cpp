/*
 * Creates new files exclusively and hands each one out as a move-only owner of its descriptor.
 * Moving leaves the source with -1, so exactly one object closes the descriptor.
 */
#include "base/temp_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace native_engine::temp_files {

CreatedFile::CreatedFile(CreatedFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), fd_(std::exchange(other.fd_, -1)) {}

CreatedFile& CreatedFile::operator=(CreatedFile&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed first, or it would leak when overwritten; the
    // self-check above keeps an object from closing its own.
    if (fd_ >= 0) ::close(fd_);
    path_ = std::exchange(other.path_, {});
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

CreatedFile::~CreatedFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<CreatedFile, std::string> create(const std::filesystem::path& folder, std::string_view name) {
  // Refuses a slash and the dot names, which would lead out of `folder` or name a folder itself.
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
    return std::unexpected("the temporary file name \"" + std::string(name) + "\" is not one file name.");
  auto path = folder / std::string(name);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return std::unexpected("the temporary file " + path.string() + " cannot be made: " +
                           std::generic_category().message(errno));
  return CreatedFile(std::move(path), fd);
}

}  // namespace native_engine::temp_files
