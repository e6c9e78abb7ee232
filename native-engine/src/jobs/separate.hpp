// separate: the stem-separation job, which drives the separation tool "orvalune-ml".
//
// Threads: any; `sidecar` looks at the disk on each call.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace native_engine::separate {

// The separation tool: "ORVALUNE_ML_BIN" when it names something that exists, else "orvalune-ml"
// beside the program; otherwise the reason why there is none.
std::expected<std::filesystem::path, std::string> sidecar();

}  // namespace native_engine::separate
