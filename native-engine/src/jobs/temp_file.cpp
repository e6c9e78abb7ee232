#include "jobs/temp_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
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

std::expected<TempFile, std::string> TempFile::make(std::string_view name) {
  auto file = temp_files::create(next_temp_name(name));
  if (!file) return std::unexpected(std::move(file.error()));
  return TempFile(std::move(*file));
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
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
  auto root = paths::private_temp_root();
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
