// temp_file: `TempFile` and `TempDir`, a job's files in the jobs' private folder on disk
// (`paths::job_files_root`) under names that no other job of any running engine can get, removed
// when their holder goes; and the removal of what killed runs left there.
//
// Threads: any; the name counter is one atomic value shared by every job. Blocking file calls.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/temp_files.hpp"

namespace native_engine::jobs {

// "orvalune-{process id}-{counter}-{name}", taking the next value of the process-wide counter.
std::string next_temp_name(std::string_view name);

class TempFile {
public:
  // Makes the file, empty, with mode 0600 (see `temp_files::create`); failing that, a sentence that
  // ends the job. `name` is one file name ("mix.wav").
  static std::expected<TempFile, std::string> make(std::string_view name);

  TempFile(TempFile&&) noexcept = default;
  TempFile& operator=(TempFile&&) noexcept;
  // Removes the file; any failure (already gone) is ignored.
  ~TempFile();

  const std::filesystem::path& path() const noexcept { return file_.path(); }
  // The descriptor opened when the file was made, for reading and writing; valid while this lives.
  int fd() const noexcept { return file_.fd(); }

private:
  explicit TempFile(temp_files::CreatedFile file) noexcept : file_(std::move(file)) {}
  void remove() noexcept;
  temp_files::CreatedFile file_;
};

// Removes what runs of the engine that ended without cleaning up (killed, crashed) left in the
// jobs' folder: every "orvalune-{process id}-..." entry whose process no longer runs. What running
// engines hold stays. Failures are ignored. Called once at the engine's start; blocks while it
// removes.
void remove_leftovers();

// A folder the job has made, removed with everything in it when its holder goes; a failure to
// remove it is ignored.
class TempDir {
public:
  explicit TempDir(std::filesystem::path path) noexcept : path_(std::move(path)) {}
  // Makes "orvalune-{process id}-{counter}-{name}" in the jobs' folder with mode 0700.
  // Anything already there under that name fails the call (nothing planted is ever used), with
  // "the job's folder {} cannot be made: {}".
  static std::expected<TempDir, std::string> make(std::string_view name);
  TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const noexcept { return path_; }

private:
  std::filesystem::path path_;
};

}  // namespace native_engine::jobs
