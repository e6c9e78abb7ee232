/*
 * Reads a file through a descriptor held from open to destruction; each successful read starts at
 * the stored position and advances it by the bytes delivered.
 */
#include "decode/file_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace native_engine::audio_file {

std::expected<std::unique_ptr<FileSource>, std::string> FileSource::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // Saved first, since close may overwrite errno.
    const int error = errno;
    ::close(fd);
    return std::unexpected(std::string(std::strerror(error)));
  }
  return std::unique_ptr<FileSource>(new FileSource(fd, static_cast<std::uint64_t>(info.st_size)));
}

FileSource::~FileSource() { ::close(fd_); }

std::optional<std::size_t> FileSource::read(std::span<std::uint8_t> out) {
  if (out.empty()) return 0;
  // pread keeps the position ours, so a seek is only a number and never fails on its own.
  const auto limit = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  // A position at or past the largest off_t reads as end of file; beyond it, the cast below could
  // turn negative and make pread fail.
  if (position_ >= limit) return 0;
  for (;;) {
    const auto got = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(position_));
    if (got >= 0) {
      position_ += static_cast<std::uint64_t>(got);
      return static_cast<std::size_t>(got);
    }
    // A call interrupted by a signal is retried; any other error leaves the position unchanged.
    if (errno != EINTR) return std::nullopt;
  }
}

bool FileSource::seek(std::uint64_t position) {
  position_ = position;
  return true;
}

}  // namespace native_engine::audio_file
