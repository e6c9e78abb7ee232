/*
 * Gives each job file a name built from the process id and a counter, and ties its removal to the
 * holder's destructor. A killed process runs no destructors, so `remove_leftovers` reads the
 * process id back out of the names and deletes the entries whose process is gone. The name format
 * is therefore shared by both sides and must change in both together.
 */
#include "jobs/temp_file.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>
#include <system_error>

#include "base/paths.hpp"
#include "base/text.hpp"

namespace native_engine::jobs {
namespace {

std::atomic<std::uint64_t> name_counter{0};

}  // namespace

std::string next_temp_name(std::string_view name) {
  // Only uniqueness matters, never an order between threads.
  const auto number = name_counter.fetch_add(1, std::memory_order_relaxed);
  return text::fill("orvalune-{}-{}-{}", static_cast<long long>(::getpid()), number, name);
}

void remove_leftovers() {
  auto root = paths::job_files_root();
  if (!root) return;
  // Collected first and removed after the loop, since changing a folder while iterating over it
  // leaves open which entries are still seen.
  std::vector<std::filesystem::path> left;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(*root, error)) {
    const auto name = entry.path().filename().string();
    constexpr std::string_view prefix = "orvalune-";
    if (!name.starts_with(prefix)) continue;
    // In "orvalune-4711-0-mix.wav" the next "-" is at 13 and the prefix is 9 long, so 4
    // characters, "4711", are taken.
    const auto digits = name.substr(prefix.size(), name.find('-', prefix.size()) - prefix.size());
    // Nine digits at most keep the number within a 32-bit pid, and `stol` cannot throw.
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stol(digits));
    // Signal 0 only asks whether the process exists. A refusal such as EPERM still means that it
    // does, so ESRCH alone marks an entry as left over.
    if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;  // its engine runs
    left.push_back(entry.path());
  }
  for (const auto& path : left) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
}

std::expected<TempFile, std::string> TempFile::make(std::string_view name) {
  auto root = paths::job_files_root();
  if (!root) return std::unexpected(std::move(root.error()));
  auto file = temp_files::create(*root, next_temp_name(name));
  if (!file) return std::unexpected(std::move(file.error()));
  return TempFile(std::move(*file));
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    // The file held so far goes first; once its path is overwritten nothing would remove it.
    remove();
    file_ = std::move(other.file_);
  }
  return *this;
}

TempFile::~TempFile() { remove(); }

void TempFile::remove() noexcept {
  if (file_.path().empty()) return;  // moved from
  std::error_code ignored;
  std::filesystem::remove(file_.path(), ignored);
}

std::expected<TempDir, std::string> TempDir::make(std::string_view name) {
  auto root = paths::job_files_root();
  if (!root) return std::unexpected(std::move(root.error()));
  auto path = *root / next_temp_name(name);
  // mkdir fails on anything that already has the name, a link included, so it is never followed.
  if (::mkdir(path.c_str(), 0700) != 0)
    return std::unexpected(
        text::fill("the job's folder {} cannot be made: {}", path.string(), std::generic_category().message(errno)));
  return TempDir(std::move(path));
}

TempDir::~TempDir() {
  if (path_.empty()) return;  // moved from
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace native_engine::jobs
