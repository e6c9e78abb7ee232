#include "jobs/page_folder.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "jobs/temp_file.hpp"

namespace native_engine::video {

std::expected<TempDir, std::string> TempDir::make(std::string_view name) {
  auto root = paths::private_temp_root();
  if (!root) return std::unexpected(std::move(root.error()));
  auto path = *root / jobs::next_temp_name(name);
  // mkdir fails on anything that already has the name, a link included, so it is never followed.
  if (::mkdir(path.c_str(), 0700) != 0)
    return std::unexpected(
        text::fill("the job's folder {} cannot be made: {}", path.string(), std::generic_category().message(errno)));
  return TempDir(std::move(path));
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir::~TempDir() {
  if (path_.empty()) return;  // moved from
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace native_engine::video
