// file_source: a `Source` that reads a file on disk, for readers that decode a path rather than
// bytes already in memory (the separation tool's input song).
//
// Threads: one thread at a time, like the `Reader` that owns it. Reads block on the disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "decode/audio_file.hpp"

namespace native_engine::audio_file {

class FileSource final : public Source {
public:
  // Opens the file for reading. On failure, the system's own text for why (errno's message).
  static std::expected<std::unique_ptr<FileSource>, std::string> open(const std::string& path);

  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  ~FileSource() override;

  std::optional<std::size_t> read(std::span<std::uint8_t> out) override;
  bool seek(std::uint64_t position) override;
  // The file's size when it was opened.
  std::uint64_t size() const override { return size_; }

private:
  FileSource(int fd, std::uint64_t size) noexcept : fd_(fd), size_(size) {}
  int fd_;
  std::uint64_t size_;
  std::uint64_t position_ = 0;
};

}  // namespace native_engine::audio_file
