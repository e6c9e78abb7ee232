#include "jobs/separate.hpp"

#include <cstdlib>
#include <system_error>

#include "base/paths.hpp"
#include "base/text.hpp"

namespace native_engine::separate {

std::expected<std::filesystem::path, std::string> sidecar() {
  std::error_code ignored;
  if (const char* named = std::getenv("ORVALUNE_ML_BIN")) {
    if (std::filesystem::exists(named, ignored)) return std::filesystem::path(named);
    return std::unexpected(text::fill("ORVALUNE_ML_BIN points at nothing: {}", named));
  }
  auto folder = paths::program_folder();
  if (!folder) return std::unexpected(std::string("cannot find the app itself: the program's folder is unknown"));
  auto tool = *folder / "orvalune-ml";
  if (std::filesystem::exists(tool, ignored)) return tool;
  return std::unexpected(std::string("this Orvalune app cannot separate stems yet: update it"));
}

}  // namespace native_engine::separate
