// page_folder: `TempDir`, the private folder of one render or page job (the browser's profile,
// the mix, the stems, the video), named like a `TempFile` so that no other job of any running
// engine gets the same, and removed with everything in it when its holder goes.
//
// Threads: the job's own thread. Blocking file-system calls.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace native_engine::video {

class TempDir {
public:
  // Makes "orvalune-{process id}-{counter}-{name}" in the private temporary root with mode 0700.
  // A folder or anything else already there fails the call (nothing planted is ever used), with
  // "the job's folder {} cannot be made: {}".
  static std::expected<TempDir, std::string> make(std::string_view name);

  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&&) = delete;
  // Removes the folder with its content; a failure is ignored.
  ~TempDir();

  const std::filesystem::path& path() const noexcept { return path_; }

private:
  explicit TempDir(std::filesystem::path path) noexcept : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace native_engine::video
