// separate_assets: what the separation tool needs on disk besides the song: the ONNX Runtime
// library and the model file. Both come from the ML manifest on the download host and are kept,
// verified by their digests, in the local data folder under "orvalune-native-engine/ml/{version}";
// "ORVALUNE_ML_MODELS" with "ORVALUNE_ML_RUNTIME" name them instead, and then nothing is fetched.
//
// Threads: the job's thread, which the manifest read and the downloads block. Jobs that need the
// same missing file at once share one download (see `downloads::fetch_verified_parts`).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "downloads/download_agent.hpp"
#include "jobs/separate_pacer.hpp"

namespace native_engine::separate {

struct Assets {
  std::filesystem::path runtime;  // the ONNX Runtime library file
  std::filesystem::path models;   // the folder that holds "{model}.onnx"
};

// The ML manifest's address on the download host.
std::string manifest_url();

// Where a separation job's downloads come from: the ML manifest's address, and whom the downloads
// trust. The program takes the defaults; a test points both at an HTTPS host of its own.
struct DownloadSettings {
  std::string manifest = manifest_url();
  downloads::Trust trust;
};

// Makes the runtime and the `model` ready, reporting the downloads through the pacer (1 to 9).
// Fails with the manifest's and the downloads' texts, "no folder for the separation models",
// "stem separation does not run on this computer yet" and "no {} model to download".
std::expected<Assets, std::string> assets(const std::string& model, Pacer& pacer,
                                          const DownloadSettings& settings = {});

}  // namespace native_engine::separate
