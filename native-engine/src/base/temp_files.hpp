// temp_files: files made new in one of the engine's private folders (`paths::private_temp_root`,
// `paths::job_files_root`), so that no other user can read them, swap them for a link or plant
// one first.
//
// Threads: any. Blocking file-system calls; allocates.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace native_engine::temp_files {

// An open descriptor to a file that was just made; closed (not removed) when it goes.
class CreatedFile {
public:
  CreatedFile(std::filesystem::path path, int fd) noexcept : path_(std::move(path)), fd_(fd) {}
  CreatedFile(CreatedFile&& other) noexcept;
  CreatedFile& operator=(CreatedFile&& other) noexcept;
  ~CreatedFile();

  const std::filesystem::path& path() const noexcept { return path_; }
  int fd() const noexcept { return fd_; }

private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// Makes the file `name` in `folder` (a private one): opened for reading and writing with O_CREAT,
// O_EXCL and O_NOFOLLOW and mode 0600, so an existing file or link of that name fails the call.
// `name` is one path component. Fails with a sentence that ends in the system's text.
std::expected<CreatedFile, std::string> create(const std::filesystem::path& folder, std::string_view name);

}  // namespace native_engine::temp_files
